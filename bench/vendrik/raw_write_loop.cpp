// Baseline for the injector's scale benchmark: writes the same node documents to the same file
// names with nothing but open, write and close per file. All names and documents are prepared
// before the timed part (about 450 MB for a million files), so the figure is the file system's
// own rate and no pause for preparation interrupts the writes.
// Usage: raw_write_loop <directory> <count>; prints "<files> <nanoseconds>".
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace {

struct Prepared {
    std::vector<std::string> paths;
    std::vector<std::string> documents;
};

std::string versionText(std::int64_t number) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(number) + 0.99999999,
                      std::chars_format::general);
    return std::string(buffer, result.ptr);
}

Prepared prepare(const std::string& directory, std::int64_t count) {
    Prepared batch;
    batch.paths.reserve(static_cast<std::size_t>(count));
    batch.documents.reserve(static_cast<std::size_t>(count));
    for (std::int64_t number = 0; number < count; ++number) {
        const std::string name = fmt::format("System_Name_{}", number);
        const std::int64_t id = keyNameHandling::NewKeyContext(name).first.GetNodeID();
        batch.paths.push_back(fmt::format("{}/{}.json", directory, id));
        batch.documents.push_back(fmt::format(
            "{{\"node_id\":{},\"orig_key_name\":\"{}\",\"data_container\":[{{\"rev_nbr\":0,"
            "\"meta_header\":{{\"remote_addr\":\"0.0.0.0:65535\",\"created_at\":\"1970-01-01T00:"
            "00:00.3889558+01:00\"}},\"data\":{{\"system_name\": \"{}\",\"system_number\": {},"
            "\"system_version\": {},\"system_active\": {},\"system_null\": null}}}}]}}",
            id, name, name, number, versionText(number), number % 2 == 0));
    }
    return batch;
}

bool writeBatch(const Prepared& batch) {
    for (std::size_t i = 0; i < batch.paths.size(); ++i) {
        const int fd =
            ::open(batch.paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
        if (fd < 0) {
            return false;
        }
        const std::string& document = batch.documents[i];
        const bool whole =
            ::write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
        if (::close(fd) != 0 || !whole) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: raw_write_loop <directory> <count>\n", stderr);
        return 2;
    }
    const std::string directory = argv[1];
    const std::int64_t count = std::stoll(argv[2]);
    const Prepared batch = prepare(directory, count);
    const auto start = std::chrono::steady_clock::now();
    const bool written = writeBatch(batch);
    const std::chrono::nanoseconds timed = std::chrono::steady_clock::now() - start;
    if (!written) {
        std::perror("raw_write_loop");
        return 1;
    }
    fmt::print("{} {}\n", count, timed.count());
    return 0;
}
