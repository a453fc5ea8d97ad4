// Resident memory of one million nodes as the injector writes them (one revision each), linked
// into a tree the way the start-up loader does it. Prints the resident bytes per node.
// Usage: bench_bTreeHandling_memory [count]
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace {

std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
        }
    }
    return -1;
}

std::string versionText(std::int64_t number) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(number) + 0.99999999,
                      std::chars_format::general);
    return std::string(buffer, result.ptr);
}

std::string injectedDocument(std::int64_t number) {
    const std::string name = fmt::format("System_Name_{}", number);
    const std::int64_t id = keyNameHandling::NewKeyContext(name).first.GetNodeID();
    return fmt::format(
        "{{\"node_id\":{},\"orig_key_name\":\"{}\",\"data_container\":[{{\"rev_nbr\":0,"
        "\"meta_header\":{{\"remote_addr\":\"0.0.0.0:65535\",\"created_at\":\"1970-01-01T00:"
        "00:00.3889558+01:00\"}},\"data\":{{\"system_name\": \"{}\",\"system_number\": {},"
        "\"system_version\": {},\"system_active\": {},\"system_null\": null}}}}]}}",
        id, name, name, number, versionText(number), number % 2 == 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t count = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 1000000;
    bTreeHandling::btree tree;
    // The first node brings in the decoder's reusable memory, which is not the nodes' own.
    tree.InsertContainer(bTreeHandling::CreateContainerFromSource(injectedDocument(count)));
    const std::int64_t before = residentBytes();
    for (std::int64_t number = 0; number < count; ++number) {
        tree.InsertContainer(bTreeHandling::CreateContainerFromSource(injectedDocument(number)));
    }
    const std::int64_t after = residentBytes();
    fmt::print("nodes {} resident_before {} resident_after {} bytes_per_node {:.1f}\n", count,
               before, after, static_cast<double>(after - before) / static_cast<double>(count));
    return 0;
}
