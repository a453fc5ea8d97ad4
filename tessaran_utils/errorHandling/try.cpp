/*
 * Turns an exception that left a handler's body into a logged warning and, if no reply has begun,
 * a 500 error envelope.
 */
#include "tessaran_utils/errorHandling/try.hpp"

#include <string>

#include "platform/logging/logging.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"

namespace errorHandling::detail {
namespace {

constexpr std::string_view kUnknownPosition = "Unknown Position!";
constexpr std::string_view kUnknownException = "Unknown exception";
constexpr int kInternalError = 500;
constexpr std::string_view kRecovered =
    "A PANIC was recovered: Position-> {} | (Orig Err Message)-> {}";

// Rethrows the stored exception to learn its type: what() for std::exception and its descendants,
// a fixed text for anything else, such as a thrown int.
std::string textOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return std::string(kUnknownException);
    }
}

}  // namespace

void recover(std::string_view position, platform::http::ResponseWriter& writer,
             std::exception_ptr failure) {
    const std::string text = textOf(std::move(failure));
    if (writer.Status() == 0) {
        // ReturnAfterReply matters here: PanicAfterReply would throw ErrorReplied out of Try's
        // catch block and skip the warning below.
        IfErrBuildJSONAndOrPanic(writer, text, kInternalError, {},
                                 essentials::Control::ReturnAfterReply);
    }
    platform::logging::Warningf(kRecovered, position.empty() ? kUnknownPosition : position, text);
}

}  // namespace errorHandling::detail
