// Cost of one plain-layout info entry through the process-wide logger into its log file, beside
// a raw write(2) of a line of the same length as the baseline, from one thread and from many
// threads at once (figures in real time, so items per second is the throughput of all threads).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/logging/layout.hpp"
#include "platform/logging/logging.hpp"

namespace {

class BenchDir {
  public:
    BenchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "bench-logging-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~BenchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

const BenchDir kDir;

constexpr std::string_view kPath = "/api/get/user-42";
constexpr int kStatus = 200;
constexpr int kMicros = 153;

std::size_t entryLength() {
    fmt::memory_buffer message;
    fmt::format_to(fmt::appender(message), "GET {} -> {} in {}us", kPath, kStatus, kMicros);
    fmt::memory_buffer entry;
    platform::logging::AppendPlain(entry, platform::logging::Level::Info,
                                   std::chrono::system_clock::now(),
                                   std::string_view(message.data(), message.size()));
    return entry.size();
}

void BM_PlainEntryToFile(benchmark::State& state) {
    if (platform::logging::UsesTerminalLayout()) {
        state.SkipWithError("standard error is a terminal: redirect it for the plain layout");
        return;
    }
    static const bool setUp = [] {
        platform::logging::Setup({kDir.File("entries.log"), 0, 0, false, 0});
        return true;
    }();
    benchmark::DoNotOptimize(setUp);
    for (auto _ : state) {
        platform::logging::Infof("GET {} -> {} in {}us", kPath, kStatus, kMicros);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entryLength()));
}
BENCHMARK(BM_PlainEntryToFile)->UseRealTime()->Threads(1)->Threads(8)->Threads(16);

// One descriptor shared by all threads, as the logger shares its file.
int rawFd() {
    static const int fd =
        ::open(kDir.File("raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd;
}

void BM_RawWriteBaseline(benchmark::State& state) {
    const std::string line = std::string(entryLength() - 1, 'x') + "\n";
    const int fd = rawFd();
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RawWriteBaseline)->UseRealTime()->Threads(1)->Threads(8)->Threads(16);

}  // namespace

BENCHMARK_MAIN();
