/*
 * Turns the key segment of the request target into a key context, with one guard for a bad URL
 * escape and one for a name that NewKeyContext rejects. The caller picks the status of the second.
 */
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

}  // namespace

keyNameHandling::keyContext requestKey(platform::http::ResponseWriter& writer,
                                       const platform::http::Request& request,
                                       int blankNameStatus) {
    using essentials::Control;
    // The segment is cut out before it is decoded, so an escaped slash (%2F) ends up in the name
    // instead of acting as a separator.
    const std::string_view segment = essentials::CutKeyFromURL(request.OriginTarget());
    const auto name = platform::text::PathUnescape(segment);
    if (!name) {
        errorHandling::IfErrBuildJSONAndOrPanic(
            writer, fmt::format(kBadEscape, platform::text::FirstInvalidEscape(segment)), 400,
            kInvalidKey, Control::PanicAfterReply);
    }
    auto [context, error] = keyNameHandling::NewKeyContext(*name);
    errorHandling::IfErrBuildJSONAndOrPanic(writer, error, blankNameStatus, kBlankKey,
                                            Control::PanicAfterReply);
    // The move is spelled out because a structured binding is not moved implicitly on return.
    return std::move(context);
}

}  // namespace finalHandlers
