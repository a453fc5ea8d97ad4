// Baseline for the key routes' POST benchmark: what a stored revision costs on disk and nothing
// else. Threads pick node files of a directory at random and rewrite each whole, through a new
// temporary file in the same directory that is renamed over it. Every rewrite of a file makes it
// longer by the given number of bytes, as appended revisions make node files grow.
// Usage: rewrite_loop <directory> <threads> <seconds> <growth-bytes>;
// prints "<rewrites> <nanoseconds> <CPU nanoseconds>" of the timed part.
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// 64 KiB. Growth beyond this repeats the same chunk in the gathered write, so each thread needs
// only one small filler buffer however long the files get.
constexpr std::size_t kFillerChunk = 1 << 16;
constexpr mode_t kFileMode = 0660;

// One file shared by all threads. Path and content are set before the threads start and only read
// afterwards; the counter is the only member that changes, so no lock is needed. The atomic makes
// the type impossible to copy or move, which is why the list holds pointers.
struct nodeFile {
    std::string path;
    std::string content;
    std::atomic<std::uint64_t> rewrites{0};
};

struct settings {
    std::filesystem::path directory;
    unsigned threads = 0;
    std::chrono::seconds duration{0};
    std::size_t growth = 0;
};

std::vector<std::unique_ptr<nodeFile>> readNodeFiles(const std::filesystem::path& directory) {
    std::vector<std::unique_ptr<nodeFile>> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        // Temporary files end in ".tmp", so any found in the directory are not taken for node
        // files.
        if (!entry.is_regular_file() || entry.path().extension() != ".json") {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        auto file = std::make_unique<nodeFile>();
        file->path = entry.path().string();
        file->content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        files.push_back(std::move(file));
    }
    return files;
}

// The node file's bytes followed by `extra` filler bytes (at most IOV_MAX - 1 chunks of them),
// in one gathered write.
bool writeContent(int fd, const std::string& content, std::size_t extra,
                  const std::string& filler) {
    std::vector<iovec> pieces;
    // iovec has no const variant; writev only reads from the buffers, so the cast does not lead to
    // a modification.
    pieces.push_back({const_cast<char*>(content.data()), content.size()});
    std::size_t total = content.size();
    // The pieces all point at the same filler. An `extra` of 150000 becomes 65536, 65536 and 18928
    // bytes. The bound on the count keeps writev from rejecting the list; `total` holds what was
    // really queued, so the check below still fits if the bound cuts the loop short.
    for (std::size_t left = extra; left > 0 && pieces.size() < IOV_MAX;) {
        const std::size_t piece = std::min(left, filler.size());
        pieces.push_back({const_cast<char*>(filler.data()), piece});
        total += piece;
        left -= piece;
    }
    const ssize_t written = ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
    // A short write counts as a failure, as does -1, which can never equal the total.
    return written == static_cast<ssize_t>(total);
}

bool rewrite(nodeFile& file, const std::string& temporary, std::size_t growth,
             const std::string& filler) {
    // fetch_add hands each rewrite its own number, even when two threads pick the same file. The
    // length follows from that number, not from the file on disk: with a growth of 100 the first
    // rewrite adds 100 bytes to the loaded content, the second 200. Relaxed order is enough
    // because no other data depends on the counter.
    const std::uint64_t earlier = file.rewrites.fetch_add(1, std::memory_order_relaxed);
    // O_EXCL makes the open fail if the name already exists, instead of writing into another file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return false;
    }
    const bool whole = writeContent(fd, file.content, growth * (earlier + 1), filler);
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    if (::close(fd) != 0 || !whole) {
        // A short write leaves errno alone; the unlink must not replace the reason.
        const int failure = whole || errno != 0 ? errno : EIO;
        ::unlink(temporary.c_str());
        // The caller reads the reason from errno, which unlink may have changed.
        errno = failure;
        return false;
    }
    // Within one directory the rename replaces the node file in one step, so its name refers to
    // either the old or the new file and never to a partly written one.
    return ::rename(temporary.c_str(), file.path.c_str()) == 0;
}

// Each thread writes to its own result, and main reads it only after the join, so plain members
// are enough.
struct worker {
    std::uint64_t rewrites = 0;
    int error = 0;
};

void rewriteUntil(const settings& given, std::vector<std::unique_ptr<nodeFile>>& files,
                  unsigned index, std::chrono::steady_clock::time_point deadline, worker& result) {
    const std::string filler(kFillerChunk, ' ');
    // Seeded from the index alone, so threads draw different sequences and a repeated run draws
    // the same ones. Adding 1 keeps thread 0 from a seed of zero.
    std::mt19937_64 random(0x9e3779b97f4a7c15ULL * (index + 1));
    // Both bounds are inclusive. An empty list would make the upper bound wrap around; main
    // returns before starting threads in that case.
    std::uniform_int_distribution<std::size_t> pick(0, files.size() - 1);
    const std::string prefix = (given.directory / fmt::format(".rewrite-{}-", index)).string();
    // The deadline is checked only between rewrites, so the last one may run past it; main
    // measures the time after the joins and so includes it.
    while (std::chrono::steady_clock::now() < deadline) {
        // Thread index and running count keep names apart between threads, such as
        // ".rewrite-2-0.tmp" for the first file of thread 2.
        const std::string temporary = fmt::format("{}{}.tmp", prefix, result.rewrites);
        if (!rewrite(*files[pick(random)], temporary, given.growth, filler)) {
            // errno belongs to the thread, so it has to be copied here for main to report it.
            result.error = errno;
            return;
        }
        ++result.rewrites;
    }
}

std::optional<settings> parseArguments(int argc, char** argv) {
    if (argc != 5) {
        return std::nullopt;
    }
    settings given;
    given.directory = argv[1];
    given.threads = static_cast<unsigned>(std::stoul(argv[2]));
    given.duration = std::chrono::seconds(std::stol(argv[3]));
    given.growth = std::stoul(argv[4]);
    // A growth of 0 is accepted and rewrites the files at their loaded size.
    if (given.threads == 0 || given.duration.count() <= 0) {
        return std::nullopt;
    }
    return given;
}

std::chrono::nanoseconds cpuTime() {
    // RUSAGE_SELF covers all threads of the process, including those already joined.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto toDuration = [](const timeval& value) {
        return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
    };
    return toDuration(usage.ru_utime) + toDuration(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = parseArguments(argc, argv);
    if (!given) {
        std::fputs("usage: rewrite_loop <directory> <threads> <seconds> <growth-bytes>\n", stderr);
        return 2;
    }
    // Loading happens before either clock is read, so it counts neither as elapsed nor as CPU
    // time.
    auto files = readNodeFiles(given->directory);
    if (files.empty()) {
        fmt::print(stderr, "rewrite_loop: no node files in {}\n", given->directory.string());
        return 1;
    }
    // Sized up front and never resized, since the threads hold references to its elements.
    std::vector<worker> results(given->threads);
    std::vector<std::thread> threads;
    const auto cpuAtStart = cpuTime();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + given->duration;
    for (unsigned index = 0; index < given->threads; ++index) {
        // std::thread copies its arguments unless they are wrapped; the wrapped objects stay alive
        // because main joins every thread before leaving.
        threads.emplace_back(rewriteUntil, std::cref(*given), std::ref(files), index, deadline,
                             std::ref(results[index]));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // User and system time summed over the threads, so with several of them it can exceed the
    // elapsed time.
    const auto cpu = cpuTime() - cpuAtStart;
    std::uint64_t rewrites = 0;
    for (const worker& result : results) {
        // One failed thread voids the run: the reason is printed and no figures are.
        if (result.error != 0) {
            fmt::print(stderr, "rewrite_loop: {}\n", std::generic_category().message(result.error));
            return 1;
        }
        rewrites += result.rewrites;
    }
    fmt::print("{} {} {}\n", rewrites,
               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), cpu.count());
    return 0;
}
