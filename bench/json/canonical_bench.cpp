// Canonical encoding of a request-sized object against Boost.JSON's own parse and serialize of
// the same bytes, plus the other paths the store runs per request or per loaded file.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "platform/json/canonical.hpp"
#include "platform/json/document.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"

namespace {

// About 1 KB: members out of order, nested objects and arrays, escapes, integers and fractions.
const std::string kObject = R"({
  "user": {"name": "Jane Example", "email": "jane@example.org", "id": 1234567, "active": true,
           "roles": ["admin", "editor", "viewer"], "score": 98.6, "address": {"street": "12 Long Road",
           "city": "Springfield", "zip": "12345", "geo": {"lat": 47.3769, "lon": 8.5417}}},
  "order_id": "A-2018-000123", "created": "2018-02-17T18:34:00.123+01:00",
  "items": [{"sku": "X-1", "qty": 2, "price": 19.99, "tags": ["red", "large"]},
            {"sku": "Y-22", "qty": 1, "price": 5.5, "tags": []},
            {"sku": "Z-333", "qty": 10, "price": 0.25, "tags": ["bulk"]}],
  "total": 47.47, "currency": "EUR", "paid": false, "notes": "Leave at the door <back> & ring twice",
  "metrics": [1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597],
  "ratios": [0.1, 0.2, 0.30000000000000004, 1e-7, 6.02214076e23, -0.0],
  "flags": {"b": true, "a": false, "c": null}, "version": 3, "comment": "\u00e9t\u00e9 \ud83d\ude00"
})";

void CanonicaliseObject(benchmark::State& state) {
    for (auto _ : state) {
        auto result = platform::json::Canonicalise(kObject);
        benchmark::DoNotOptimize(result.bytes.data());
    }
    // The rate is per input byte, white space included, so it compares directly with the Boost
    // rate below even where the two outputs differ in length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObject.size()));
}
BENCHMARK(CanonicaliseObject);

void BoostParseSerialize(benchmark::State& state) {
    for (auto _ : state) {
        // The parsed value is a temporary, so building and destroying it are timed together with
        // the serialising. Boost.JSON writes members in the order it read them, so this baseline
        // does no sorting.
        auto text = boost::json::serialize(boost::json::parse(kObject));
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObject.size()));
}
BENCHMARK(BoostParseSerialize);

void ReadDynamicValue(benchmark::State& state) {
    for (auto _ : state) {
        auto result = platform::json::ReadValue(kObject);
        // Taking the address is enough to keep the result from being optimised away, without
        // copying the value.
        benchmark::DoNotOptimize(&result.value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObject.size()));
}
BENCHMARK(ReadDynamicValue);

void FindTopLevelMember(benchmark::State& state) {
    // The search runs over the canonical bytes, which are prepared before the loop. "total" occurs
    // only at the top level of kObject, so there is just one member to find.
    const std::string stored = platform::json::Canonicalise(kObject).bytes;
    for (auto _ : state) {
        auto found = platform::json::FindMember(stored, "total");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(FindTopLevelMember);

// A node document as written to disk, decoded into its record with the content kept canonical.
void DecodeNodeDocument(benchmark::State& state) {
    // The wrapper is written by hand around the canonical content; the closing "}]}" ends the
    // revision, the list and the node in that order.
    const std::string document =
        R"({"node_id":14418015260210,"orig_key_name":"System_Name_0","data_container":[{"rev_nbr":0,"meta_header":{"remote_addr":"0.0.0.0:65535","created_at":"1970-01-01T00:00:00.3889558+01:00"},"data":)" +
        platform::json::Canonicalise(kObject).bytes + "}]}";
    // Declared outside the loop, so the same reader object serves every iteration; the nodes used
    // below are reached through its Root(), hence Read has to run first.
    platform::json::Document reader;
    for (auto _ : state) {
        // The targets are declared inside the loop, so each iteration decodes into fresh, empty
        // ones, and the allocations for the strings count as part of decoding.
        std::int64_t nodeId = 0;
        std::string name;
        std::int64_t revNbr = 0;
        std::string remoteAddr;
        platform::text::Time createdAt;
        std::string data;
        // The benchmark's document is valid; the record decoding below reports any fault.
        static_cast<void>(reader.Read(document));
        // The record is decoded from the outside in: plain members go straight into the bound
        // variables, while "data_container" is handed to a function that walks the revisions and
        // calls ReadRecord again for each, which in turn calls readMeta for the header.
        auto error = platform::json::ReadRecord(
            reader.Root(),
            {platform::json::Bind("node_id", nodeId),
             platform::json::Bind("orig_key_name", name),
             {"data_container", platform::json::Kind::kArray, [&](platform::json::Node list) {
                  // Every revision would write into the same variables, the later over the
                  // earlier; this document has only one.
                  for (const platform::json::Node revision : list.Elements()) {
                      // Returns the error of the nested record, so a fault in the header surfaces
                      // through the ReadRecord of the revision.
                      auto readMeta = [&](platform::json::Node meta) {
                          return platform::json::ReadRecord(
                              meta, {platform::json::Bind("remote_addr", remoteAddr),
                                     platform::json::Bind("created_at", createdAt)});
                      };
                      // The first revision that fails ends the walk, and its error becomes the
                      // result of the whole list.
                      if (auto failed = platform::json::ReadRecord(
                              revision, {platform::json::Bind("rev_nbr", revNbr),
                                         {"meta_header", platform::json::Kind::kObject, readMeta},
                                         platform::json::BindObject("data", data)})) {
                          return failed;
                      }
                  }
                  // A default-constructed error means success. The type is spelled out because the
                  // return type is deduced and has to match that of `failed`.
                  return platform::Error();
              }}});
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(data.data());
    }
    // Counts the whole node document, wrapper included, not just the content.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(DecodeNodeDocument);

}  // namespace

BENCHMARK_MAIN();
