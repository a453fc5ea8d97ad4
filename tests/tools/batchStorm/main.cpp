// batch_storm <settings file> run <threads>
//   Opens the store the settings name as the server does (lock, loader, journal replay, journal)
//   and has each thread apply batches of puts to 2 to 4 of 6 shared keys, each put conditioned on
//   the newest revision the thread read of its key. Every committed batch is written to standard
//   output as one line "<batch> <key>,<key>..." once ApplyBatch returned; runs until killed.
// batch_storm <settings file> check <committed file>
//   Opens the store and checks that every batch found in a key's history is in the history of
//   every key it names, and that every batch of the committed file is; prints "ok <batches>" or
//   the first batch found in part, exit status 1.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

constexpr int kKeys = 6;

std::string keyName(int i) {
    return fmt::format("storm/{}", i);
}

void openStore(const std::string& settings) {
    configMap::Settings(settings);
    serdeHandling::UseStorageOptions(serdeHandling::ReadStorageOptions());
    bTreeHandling::UseCompactionOptions(bTreeHandling::ReadCompactionOptions());
    bTreeHandling::KeepCreationTimesRising(true);
    serdeHandling::LockStorage();
    stage0_ext1::initializeBtree();
    if (serdeHandling::StorageOptions().journal) {
        serdeHandling::StartJournal();
    }
}

// A member's text value out of a canonical object {"batch":"...","keys":"..."}.
std::string member(std::string_view data, std::string_view name) {
    const std::string marker = fmt::format("\"{}\":\"", name);
    const std::size_t start = data.find(marker);
    if (start == std::string_view::npos) {
        return "";
    }
    const std::size_t from = start + marker.size();
    return std::string(data.substr(from, data.find('"', from) - from));
}

void storm(int thread) {
    std::mt19937 random(static_cast<unsigned>(::getpid() * 31 + thread));
    std::vector<keyNameHandling::keyContext> keys;
    keys.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        keys.push_back(keyNameHandling::NewKeyContext(keyName(i)).first);
    }
    bTreeHandling::IBtreeController& tree = bTreeHandling::NewBtree();
    for (std::uint64_t n = 0;; ++n) {
        std::vector<int> chosen(kKeys);
        for (int i = 0; i < kKeys; ++i) {
            chosen[i] = i;
        }
        std::shuffle(chosen.begin(), chosen.end(), random);
        chosen.resize(2 + random() % 3);
        std::string names;
        for (const int i : chosen) {
            if (!names.empty()) {
                names += ',';
            }
            names += keyName(i);
        }
        const std::string batch = fmt::format("{}-{}-{}", ::getpid(), thread, n);
        const auto body = platform::json::Canonicalise(
            fmt::format(R"({{"batch":"{}","keys":"{}"}})", batch, names));
        std::vector<bTreeHandling::batchOperation> operations;
        for (const int i : chosen) {
            std::optional<bTreeHandling::revisionStamp> seen;
            if (const auto* node = tree.Get(keys[i])) {
                const auto read = node->ReadRevision(std::nullopt);
                if (read.State == bTreeHandling::revisionState::kFound) {
                    seen = read.Revision.Stamp();
                }
            }
            bTreeHandling::revisionCondition unchanged =
                [seen](
                    const std::optional<bTreeHandling::revisionStamp>& newest) -> platform::Error {
                const bool same = seen.has_value() == newest.has_value() &&
                                  (!seen || (seen->Position == newest->Position &&
                                             seen->Digest == newest->Digest));
                return same ? platform::Error() : platform::Error("changed");
            };
            operations.push_back(
                {&keys[i], false,
                 bTreeHandling::NewDataModel(bTreeHandling::NewMetaData("127.0.0.1:1"), body.bytes),
                 std::move(unchanged)});
        }
        const auto outcome = tree.ApplyBatch(operations);
        if (outcome.Status == bTreeHandling::batchStatus::kCommitted) {
            const std::string line = fmt::format("{} {}\n", batch, names);
            if (::write(1, line.data(), line.size()) < 0) {
                return;
            }
        }
    }
}

int check(const std::string& committedFile) {
    bTreeHandling::IBtreeController& tree = bTreeHandling::NewBtree();
    std::map<std::string, std::set<std::string>> found;  // batch -> keys holding it
    std::map<std::string, std::string> named;            // batch -> the keys it names
    for (int i = 0; i < kKeys; ++i) {
        const auto key = keyNameHandling::NewKeyContext(keyName(i)).first;
        const auto* node = tree.Get(key);
        if (node == nullptr) {
            continue;
        }
        const auto newest = node->ReadRevision(std::nullopt);
        for (std::int64_t n = newest.First; n <= newest.Newest; ++n) {
            const auto read = node->ReadRevision(n);
            const std::string batch = member(read.Revision.Data(), "batch");
            found[batch].insert(keyName(i));
            named[batch] = member(read.Revision.Data(), "keys");
        }
    }
    for (const auto& [batch, holders] : found) {
        std::set<std::string> wanted;
        std::stringstream names(named[batch]);
        for (std::string name; std::getline(names, name, ',');) {
            wanted.insert(name);
        }
        if (wanted != holders) {
            std::cout << "partial batch " << batch << " names " << named[batch] << "\n";
            return 1;
        }
    }
    std::ifstream committed(committedFile);
    std::size_t count = 0;
    for (std::string line; std::getline(committed, line);) {
        const std::string batch = line.substr(0, line.find(' '));
        if (line.find(' ') == std::string::npos) {
            continue;  // a line cut off by the kill
        }
        ++count;
        if (!found.contains(batch)) {
            std::cout << "lost committed batch " << line << "\n";
            return 1;
        }
    }
    std::cout << "ok " << found.size() << " batches, " << count << " committed\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: batch_storm <settings> run <threads> | check <committed file>\n";
        return 2;
    }
    openStore(argv[1]);
    if (std::string(argv[2]) == "check") {
        const int status = check(argv[3]);
        if (serdeHandling::StorageOptions().journal) {
            serdeHandling::StopJournal();
        }
        std::cout.flush();
        platform::process::Exit(status);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < std::stoi(argv[3]); ++t) {
        threads.emplace_back(storm, t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}
