#include "tessaran_utils/HttpHandlers/finalHandlers/requestKey.hpp"

#include <fmt/format.h>

#include "essentials/trimUrlKeyName.hpp"
#include "platform/text/url.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"

namespace finalHandlers {
namespace {

constexpr const char* kInvalidKey = "Invalid character in key name";
constexpr const char* kBlankKey = "Error by Key to=> ID mapping - Maybe forget the name?";
constexpr const char* kBadEscape = "invalid URL escape \"{}\"";

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first "%" that does not start a valid escape, with what follows it (at most two bytes).
std::string badEscape(std::string_view segment) {
    for (std::size_t i = segment.find('%'); i != std::string_view::npos;
         i = segment.find('%', i + 1)) {
        if (i + 2 >= segment.size() || !isHex(segment[i + 1]) || !isHex(segment[i + 2])) {
            return std::string(segment.substr(i, 3));
        }
    }
    return std::string(segment);
}

}  // namespace

keyNameHandling::keyContext requestKey(platform::http::ResponseWriter& writer,
                                       const platform::http::Request& request,
                                       int blankNameStatus) {
    using essentials::Control;
    const std::string_view segment = essentials::CutKeyFromURL(request.Target());
    const auto name = platform::text::PathUnescape(segment);
    if (!name) {
        errorHandling::IfErrBuildJSONAndOrPanic(writer, fmt::format(kBadEscape, badEscape(segment)),
                                                400, kInvalidKey, Control::PanicAfterReply);
    }
    auto [context, error] = keyNameHandling::NewKeyContext(*name);
    errorHandling::IfErrBuildJSONAndOrPanic(writer, error, blankNameStatus, kBlankKey,
                                            Control::PanicAfterReply);
    return std::move(context);
}

}  // namespace finalHandlers
