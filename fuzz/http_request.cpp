// HTTP/1 request parsing as a connection does it. The first byte chooses how many bytes arrive
// at a time, so that requests split anywhere are parsed too; every request handed out is whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/http/detail/request_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t arrival = data[0] == 0 ? size : data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t requests = 0;
    const unsigned refusal = platform::http::detail::ParseRequests(
        bytes, arrival, [&requests](const platform::http::Request& request) {
            ++requests;
            FUZZ_CHECK(!request.Method().empty());
            FUZZ_CHECK(request.Version() == 10 || request.Version() == 11);
            FUZZ_CHECK(request.Target().size() >= request.RawQuery().size());
        });
    FUZZ_CHECK(refusal == 0 || refusal == 400 || refusal == 431);
    FUZZ_CHECK(requests <= bytes.size());
    return 0;
}
