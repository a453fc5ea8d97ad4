// Baseline for the start-up loader's scale benchmark: what reading every node file costs and
// nothing else. Lists the directory, then threads open, read and close the files (each thread
// takes the next name), summing the bytes so nothing is optimised away.
// Usage: raw_read_loop <directory> <threads>; prints "<files> <bytes> <nanoseconds>".
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

bool listNames(const std::string& directory, std::vector<std::string>& names) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return false;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(fmt::format("{}/{}", directory, name));
        }
    }
    ::closedir(listing);
    return true;
}

// The size of the file, or -1 when it could not be read.
std::int64_t readWhole(const std::string& path, char* buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::int64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, kBufferSize);
        if (got == 0) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            total = -1;
            break;
        }
        total += got;
    }
    ::close(fd);
    return total;
}

// Total bytes of all files, or -1 when one of them could not be read.
std::int64_t readAll(const std::vector<std::string>& paths, unsigned threads) {
    std::atomic<std::size_t> next = 0;
    std::atomic<std::int64_t> bytes = 0;
    std::atomic<bool> failed = false;
    const auto work = [&] {
        std::vector<char> buffer(kBufferSize);
        std::int64_t own = 0;
        for (std::size_t i = next++; i < paths.size(); i = next++) {
            const std::int64_t size = readWhole(paths[i], buffer.data());
            if (size < 0) {
                failed = true;
                return;
            }
            own += size;
        }
        bytes += own;
    };
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back(work);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return failed ? -1 : bytes.load();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: raw_read_loop <directory> <threads>\n", stderr);
        return 2;
    }
    const std::string directory = argv[1];
    const unsigned threads = static_cast<unsigned>(std::max(1, std::stoi(argv[2])));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> paths;
    if (!listNames(directory, paths)) {
        std::perror("raw_read_loop");
        return 1;
    }
    const std::int64_t bytes = readAll(paths, threads);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (bytes < 0) {
        std::perror("raw_read_loop");
        return 1;
    }
    fmt::print("{} {} {}\n", paths.size(), bytes,
               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    return 0;
}
