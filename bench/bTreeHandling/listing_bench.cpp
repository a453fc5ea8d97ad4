// A page of 100 keys from the name index against the tree report, on one million keys named as
// the injector names them; and what switching the index on adds to the start, against linking
// the million loaded nodes in the loader's order (median first).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace {

constexpr std::int64_t kKeys = 1000000;

std::string injectedDocument(std::int64_t number) {
    const std::string name = fmt::format("System_Name_{}", number);
    const std::int64_t id = keyNameHandling::NewKeyContext(name).first.GetNodeID();
    return fmt::format(R"({{"node_id":{},"orig_key_name":"{}","data_container":[{{"rev_nbr":0,)"
                       R"("meta_header":null,"data":{{}}}}]}})",
                       id, name);
}

struct store {
    bTreeHandling::btree tree;
    std::vector<std::string> starts;  // names to page on from

    store() {
        for (std::int64_t number = 0; number < kKeys; ++number) {
            tree.InsertContainer(
                bTreeHandling::CreateContainerFromSource(injectedDocument(number)));
        }
        tree.EnableNameIndex();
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

// The documents sorted by node ID, then ordered median first, as the loader links them.
std::vector<std::string> loaderOrder() {
    std::vector<std::pair<std::int64_t, std::string>> byId;
    for (std::int64_t number = 0; number < kKeys; ++number) {
        std::string document = injectedDocument(number);
        byId.emplace_back(bTreeHandling::CreateContainerFromSource(document)->GetID(),
                          std::move(document));
    }
    std::sort(byId.begin(), byId.end());
    std::vector<std::string> order;
    std::vector<std::pair<std::size_t, std::size_t>> ranges{{0, byId.size()}};
    for (std::size_t next = 0; next < ranges.size(); ++next) {
        const auto [begin, end] = ranges[next];
        if (begin == end) {
            continue;
        }
        const std::size_t middle = begin + (end - begin) / 2;
        order.push_back(std::move(byId[middle].second));
        ranges.emplace_back(begin, middle);
        ranges.emplace_back(middle + 1, end);
    }
    return order;
}

std::vector<std::unique_ptr<bTreeHandling::nodeContainer>> decoded(
    const std::vector<std::string>& documents) {
    std::vector<std::unique_ptr<bTreeHandling::nodeContainer>> nodes;
    nodes.reserve(documents.size());
    for (const auto& document : documents) {
        nodes.push_back(bTreeHandling::CreateContainerFromSource(document));
    }
    return nodes;
}

// Linking in the loader's order, index included.
void LinkMillionLoaderOrder(benchmark::State& state) {
    static const std::vector<std::string> order = loaderOrder();
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<bTreeHandling::btree>();
        auto nodes = decoded(order);
        state.ResumeTiming();
        for (auto& node : nodes) {
            tree->InsertContainer(std::move(node));
        }
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
}

// What switching the index on adds to the start: sorting and linking the names of the million
// loaded nodes in bulk.
void EnableIndexMillion(benchmark::State& state) {
    static const std::vector<std::string> order = loaderOrder();
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<bTreeHandling::btree>();
        for (auto& node : decoded(order)) {
            tree->InsertContainer(std::move(node));
        }
        state.ResumeTiming();
        tree->EnableNameIndex();
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(ListKeysPage100);
BENCHMARK(ListKeysFirstPage100);
BENCHMARK(TreeReport)->Unit(benchmark::kMillisecond);
BENCHMARK(LinkMillionLoaderOrder)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(EnableIndexMillion)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
