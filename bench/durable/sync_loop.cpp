// Baseline for the synced-save benchmark: what a durable node file costs without the server.
// Threads write new files of the given size into a directory the way a synced save does: a
// temporary file written, fdatasync'ed, closed, renamed to its name, then an fsync of the
// directory, every file on its own (nothing shared between threads). With `nosync` the same loop
// without the two syncs: the baseline of unsynced saves of fresh keys (bench/saves).
// Usage: sync_loop <directory> <threads> <seconds> <bytes> [nosync];
// prints "<files> <nanoseconds> <CPU nanoseconds>".
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr mode_t kFileMode = 0660;

struct worker {
    std::uint64_t files = 0;
    int error = 0;
};

bool writeDurably(int directory, const std::string& temporary, const std::string& path,
                  const std::string& content, bool sync) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return false;
    }
    const bool whole =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    const bool synced = whole && (!sync || ::fdatasync(fd) == 0);
    if (::close(fd) != 0 || !synced) {
        errno = errno != 0 ? errno : EIO;
        return false;
    }
    return ::rename(temporary.c_str(), path.c_str()) == 0 && (!sync || ::fsync(directory) == 0);
}

void writeUntil(const std::string& directory, unsigned index, std::size_t bytes, bool sync,
                std::chrono::steady_clock::time_point deadline, worker& result) {
    const int handle = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) {
        result.error = errno;
        return;
    }
    const std::string content(bytes, 'x');
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string name = fmt::format("{}/{}-{}", directory, index, result.files);
        if (!writeDurably(handle, name + ".tmp", name + ".json", content, sync)) {
            result.error = errno;
            break;
        }
        ++result.files;
    }
    ::close(handle);
}

std::chrono::nanoseconds cpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto toDuration = [](const timeval& value) {
        return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
    };
    return toDuration(usage.ru_utime) + toDuration(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const bool sync = argc == 5;
    if (argc != 5 && (argc != 6 || std::string_view(argv[5]) != "nosync")) {
        std::fputs("usage: sync_loop <directory> <threads> <seconds> <bytes> [nosync]\n", stderr);
        return 2;
    }
    const std::string directory = argv[1];
    const auto threads = static_cast<unsigned>(std::stoul(argv[2]));
    const auto duration = std::chrono::seconds(std::stol(argv[3]));
    const std::size_t bytes = std::stoul(argv[4]);
    std::vector<worker> results(threads);
    std::vector<std::thread> running;
    const auto cpuAtStart = cpuTime();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned index = 0; index < threads; ++index) {
        running.emplace_back(writeUntil, std::cref(directory), index, bytes, sync, start + duration,
                             std::ref(results[index]));
    }
    for (auto& thread : running) {
        thread.join();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto cpu = cpuTime() - cpuAtStart;
    std::uint64_t files = 0;
    for (const worker& result : results) {
        if (result.error != 0) {
            fmt::print(stderr, "sync_loop: {}\n", std::generic_category().message(result.error));
            return 1;
        }
        files += result.files;
    }
    fmt::print("{} {} {}\n", files,
               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), cpu.count());
    return 0;
}
