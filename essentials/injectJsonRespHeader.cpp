/*
 * Sets one fixed header on the writer it is given and leaves the status and body to the caller.
 */
#include "essentials/injectJsonRespHeader.hpp"

#include <string_view>

namespace essentials {
namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kJsonType = "application/json";

}  // namespace

void InjectJSONTypeToHeader(platform::http::ResponseWriter& writer) {
    writer.Header().Set(kContentType, kJsonType);
}

}  // namespace essentials
