// The key store's hot paths against baselines run side by side: encoding a node document of 100
// revisions (against Boost.JSON serialising the same document and a plain copy of its bytes),
// deriving a node ID (against a bare MD5 of the same name), and a read of one member.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/digest/digest.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace {

// Also fixes the ranges in the document: at 100 revisions the last index is 99, so the ports run
// from 40000 to 40099 and the IDs from 1000 to 1099.
constexpr int kRevisions = 100;

// A stored document of 100 revisions of a realistic content of about 250 bytes each.
std::string hundredRevisions() {
    std::string revisions;
    for (int i = 0; i < kRevisions; ++i) {
        fmt::format_to(
            std::back_inserter(revisions),
            R"({}{{"rev_nbr":{},"meta_header":{{"remote_addr":"192.168.17.{}:{}",)"
            R"("created_at":"2018-02-17T18:34:{:02}.{}+01:00"}},"data":{{"active":true,)"
            R"("address":{{"city":"Springfield","street":"12 Long Road","zip":"12345"}},)"
            R"("email":"jane@example.org","id":{},"name":"Jane Example","notes":)"
            R"("Leave at the door \u003cback\u003e \u0026 ring twice","roles":["admin","editor"],)"
            R"("score":98.6,"version":{}}}}})",
            i == 0 ? "" : ",", i, i % 250, 40000 + i, i % 60, 123456789 - i, 1000 + i, i);
    }
    return fmt::format(
        R"({{"node_id":14418015260210,"orig_key_name":"abc","data_container":[{}]}})", revisions);
}

const std::string& document() {
    // Built on the first call and kept, so the benchmarks that parse, copy or measure the document
    // share the same bytes.
    static const std::string text = hundredRevisions();
    return text;
}

void MarshalNode100Revisions(benchmark::State& state) {
    const auto node = bTreeHandling::CreateContainerFromSource(document());
    // Marshal is called through the serialisation interface. The reference borrows from `node`,
    // which has to outlive the loop.
    const serdeHandling::IHandelSerialization& stored = *node;
    for (auto _ : state) {
        std::string out = stored.Marshal();
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the source document's size, not that of `out`, so the encode, Boost and copy rates
    // share one denominator.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(MarshalNode100Revisions);

void BoostSerialize100Revisions(benchmark::State& state) {
    // Parsed once, ahead of the loop, so that only serialising is timed.
    const boost::json::value value = boost::json::parse(document());
    for (auto _ : state) {
        std::string out = boost::json::serialize(value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BoostSerialize100Revisions);

void CopyDocumentBytes(benchmark::State& state) {
    const std::string& source = document();
    for (auto _ : state) {
        // One allocation and one copy of the bytes, with no encoding work: the floor for the two
        // benchmarks above.
        std::string out(source);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(CopyDocumentBytes);

void ReadNewestRevisionMember(benchmark::State& state) {
    const auto node = bTreeHandling::CreateContainerFromSource(document());
    for (auto _ : state) {
        // Both the lookup of the revision and the search for the member are inside the timed loop;
        // only decoding the document is left out.
        const auto [model, error] = node->GetModelOrDefault(std::nullopt);
        const auto [value, searchError] = model.Search("score");
        benchmark::DoNotOptimize(value.data());
    }
}
BENCHMARK(ReadNewestRevisionMember);

void NewKeyContext(benchmark::State& state) {
    std::int64_t number = 0;
    for (auto _ : state) {
        // The mask cycles through 65536 names: number 65536 gives "System_Name_0" again.
        // Formatting the name is part of the timed work.
        const std::string name = fmt::format("System_Name_{}", number++ & 0xffff);
        auto context = keyNameHandling::NewKeyContext(name);
        benchmark::DoNotOptimize(context.first.GetNodeID());
    }
}
BENCHMARK(NewKeyContext);

void BareMd5(benchmark::State& state) {
    std::int64_t number = 0;
    for (auto _ : state) {
        // Same names and same formatting cost as in NewKeyContext, so the difference between the
        // two results is what deriving the ID adds to the hash.
        const std::string name = fmt::format("System_Name_{}", number++ & 0xffff);
        auto digest = platform::digest::Md5(name);
        benchmark::DoNotOptimize(digest.data());
    }
}
BENCHMARK(BareMd5);

}  // namespace

BENCHMARK_MAIN();
