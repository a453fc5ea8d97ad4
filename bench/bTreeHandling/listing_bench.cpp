// A page of 100 keys from the name index against the tree report, on one million keys named as
// the injector names them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace {

constexpr std::int64_t kKeys = 1000000;

struct store {
    bTreeHandling::btree tree;
    std::vector<std::string> starts;  // names to page on from

    store() {
        for (std::int64_t number = 0; number < kKeys; ++number) {
            const std::string name = fmt::format("System_Name_{}", number);
            const std::int64_t id = keyNameHandling::NewKeyContext(name).first.GetNodeID();
            tree.InsertContainer(bTreeHandling::CreateContainerFromSource(fmt::format(
                R"({{"node_id":{},"orig_key_name":"{}","data_container":[{{"rev_nbr":0,)"
                R"("meta_header":null,"data":{{}}}}]}})",
                id, name)));
        }
        std::mt19937 random(7);
        for (int i = 0; i < 4096; ++i) {
            starts.push_back(fmt::format("System_Name_{}", random() % kKeys));
        }
    }
};

store& sharedStore() {
    static store instance;
    return instance;
}

void ListKeysPage100(benchmark::State& state) {
    store& s = sharedStore();
    std::size_t next = 0;
    for (auto _ : state) {
        const auto page = s.tree.ListKeys("", s.starts[next++ % s.starts.size()], 100);
        benchmark::DoNotOptimize(page.Keys.data());
    }
}

void ListKeysFirstPage100(benchmark::State& state) {
    store& s = sharedStore();
    for (auto _ : state) {
        const auto page = s.tree.ListKeys("System_Name_5", std::nullopt, 100);
        benchmark::DoNotOptimize(page.Keys.data());
    }
}

void TreeReport(benchmark::State& state) {
    store& s = sharedStore();
    for (auto _ : state) {
        const std::string report = s.tree.GetBtreeStruct();
        benchmark::DoNotOptimize(report.data());
    }
}

BENCHMARK(ListKeysPage100);
BENCHMARK(ListKeysFirstPage100);
BENCHMARK(TreeReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
