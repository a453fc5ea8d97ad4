// HTTP/1 request parsing as a connection does it. The first byte chooses how many bytes arrive
// at a time: requests split anywhere parse as they do when all bytes arrive at once (or are
// still waiting for more), and every field received can be looked up by its name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/http/detail/request_parser.hpp"

namespace {

struct Parsed {
    std::vector<std::string> requests;  // method, target, header fields and body of each
    unsigned refusal = 0;
};

Parsed parse(std::string_view bytes, std::size_t arrival) {
    Parsed parsed;
    parsed.refusal = platform::http::detail::ParseRequests(
        bytes, arrival, [&parsed](const platform::http::Request& request) {
            FUZZ_CHECK(!request.Method().empty());
            FUZZ_CHECK(request.Version() == 10 || request.Version() == 11);
            std::string seen = std::string(request.Method()) + ' ' + std::string(request.Target());
            const platform::http::HeaderMap& header = request.Header();
            for (std::size_t i = 0; i < header.Size(); ++i) {
                const platform::http::HeaderField field = header.At(i);
                FUZZ_CHECK(header.Has(field.name));
                FUZZ_CHECK(header.Values(field.name).size() >= 1);
                seen += '\n' + std::string(field.name) + ": " + std::string(field.value);
            }
            seen += "\n\n" + std::string(request.Body());
            parsed.requests.push_back(std::move(seen));
        });
    return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const Parsed whole = parse(bytes, bytes.size());
    FUZZ_CHECK(whole.refusal == 0 || whole.refusal == 400 || whole.refusal == 431);
    if (data[0] == 0) {
        return 0;
    }
    // A parser that lacks the rest of a header waits for its end before it looks at the header
    // again, so a split request may still be waiting where the whole one was refused already.
    const Parsed split = parse(bytes, data[0]);
    FUZZ_CHECK(split.requests.size() <= whole.requests.size());
    FUZZ_CHECK(std::equal(split.requests.begin(), split.requests.end(), whole.requests.begin()));
    const bool same =
        split.requests.size() == whole.requests.size() && split.refusal == whole.refusal;
    FUZZ_CHECK(same || split.refusal == 0);
    return 0;
}
