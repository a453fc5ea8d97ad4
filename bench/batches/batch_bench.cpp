// batch_bench <settings file> <part> <count>
//   Opens the store as the server does (lock, loader, replay, journal) and times one part:
//   - singles: <count> rounds of 100 puts to 100 keys, one after the other, each its own append
//   - batches: <count> rounds of one batch of the same 100 puts
//   - history: 100,000 appends to one key (its history, compacted by revisions_keep), untimed,
//     then <count> timed appends to it
//   - fresh: <count> timed appends to a key that had none before
//   Prints "<part> <puts> puts <seconds> s <puts per second>/s"; a clean stop follows.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/json/canonical.hpp"
#include "platform/process/process.hpp"
#include "tessaran/stage0_ext1.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/bTreeHandling/compaction.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "tessaran_utils/serdeHandling/storageDirectory.hpp"
#include "tessaran_utils/serdeHandling/storageOptions.hpp"
#include "utils/configMap/configMap.hpp"

namespace {

constexpr int kBatch = 100;
constexpr int kHistory = 100'000;

bTreeHandling::DataModel revision(int n) {
    const auto body = platform::json::Canonicalise(fmt::format(
        R"({{"n":{},"text":"a document of about a hundred bytes, as a client sends"}})", n));
    return bTreeHandling::NewDataModel(bTreeHandling::NewMetaData("127.0.0.1:1"), body.bytes);
}

keyNameHandling::keyContext key(const std::string& name) {
    return keyNameHandling::NewKeyContext(name).first;
}

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "batch_bench: %s failed\n", what);
        platform::process::Exit(1);
    }
}

double timed(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: batch_bench <settings> singles|batches|history|fresh <count>\n");
        return 2;
    }
    configMap::Settings(argv[1]);
    serdeHandling::UseStorageOptions(serdeHandling::ReadStorageOptions());
    bTreeHandling::UseCompactionOptions(bTreeHandling::ReadCompactionOptions());
    serdeHandling::LockStorage();
    stage0_ext1::initializeBtree();
    if (serdeHandling::StorageOptions().journal) {
        serdeHandling::StartJournal();
    }
    bTreeHandling::IBtreeController& tree = bTreeHandling::NewBtree();
    const std::string part = argv[2];
    const int count = std::stoi(argv[3]);
    std::vector<keyNameHandling::keyContext> keys;
    keys.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        keys.push_back(key(fmt::format("bench/{}", i)));
    }
    int puts = 0;
    double seconds = 0;
    if (part == "singles" || part == "batches") {
        seconds = timed([&] {
            for (int round = 0; round < count; ++round) {
                if (part == "singles") {
                    for (const auto& k : keys) {
                        require(!tree.Append(k, revision(round)).Error, "append");
                    }
                    continue;
                }
                std::vector<bTreeHandling::batchOperation> operations;
                operations.reserve(keys.size());
                for (const auto& k : keys) {
                    operations.push_back({&k, false, revision(round), std::nullopt});
                }
                require(
                    tree.ApplyBatch(operations).Status == bTreeHandling::batchStatus::kCommitted,
                    "batch");
            }
        });
        puts = count * kBatch;
    } else {
        const auto target = key(part == "history" ? "bench/history" : "bench/fresh");
        if (part == "history") {
            for (int i = 0; i < kHistory; ++i) {
                require(!tree.Append(target, revision(i)).Error, "append");
            }
        }
        seconds = timed([&] {
            for (int i = 0; i < count; ++i) {
                require(!tree.Append(target, revision(i)).Error, "append");
            }
        });
        puts = count;
    }
    std::printf("%s %d puts %.3f s %.0f/s\n", part.c_str(), puts, seconds, puts / seconds);
    std::fflush(stdout);
    if (serdeHandling::StorageOptions().journal) {
        serdeHandling::StopJournal();
    }
    platform::process::Exit(0);
}
