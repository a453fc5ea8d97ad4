/*
 * Answers an oversized request body with a fixed 413 error reply whose text names the limit.
 */
#include <fmt/format.h>

#include "essentials/injectJsonRespHeader.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"

namespace finalHandlers {
namespace {

constexpr int kTooLarge = 413;
constexpr const char* kDescription = "Request body too large";
constexpr const char* kExceeds = "The request body exceeds the limit of {} bytes";

}  // namespace

platform::http::Handler NewBodyTooLargeFinalHandler(std::uint64_t maxBodyBytes) {
    // The text is formatted once, when the handler is made, and reused for each request; a limit
    // of 1024 gives "exceeds the limit of 1024 bytes".
    return [message = fmt::format(kExceeds, maxBodyBytes)](platform::http::ResponseWriter& writer,
                                                           const platform::http::Request&) {
        essentials::InjectJSONTypeToHeader(writer);
        // ReturnAfterReply fits here because no Try surrounds the call to take an exception.
        static_cast<void>(errorHandling::IfErrBuildJSONAndOrPanic(
            writer, message, kTooLarge, kDescription, essentials::Control::ReturnAfterReply));
    };
}

}  // namespace finalHandlers
