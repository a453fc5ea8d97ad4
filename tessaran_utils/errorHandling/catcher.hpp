#pragma once
// The error reply of request handling: whoever meets an error reports it here, which writes
// exactly one JSON error envelope and then either tells the caller to stop (middleware) or
// ends the caller with an exception that its Try guard catches (final handlers).
#include <string_view>

#include "essentials/control/control.hpp"
#include "platform/http/response.hpp"
#include "platform/process/error.hpp"
#include "platform/process/panic.hpp"

namespace errorHandling {

// True: a reply has been written and the caller must not go on.
using Result = bool;

// Ends a final handler after its error reply was written; the text is the reported error's.
class ErrorReplied : public platform::process::Panic {
  public:
    using Panic::Panic;
};

// Without an error: false, nothing written. With one: writes statusCode and
// {"status_code":…,"description":…,"original_error_message":…} (an empty description becomes
// "No further description"), then throws ErrorReplied for PanicAfterReply and returns true
// for any other control value. Header fields are left as the caller set them.
Result IfErrBuildJSONAndOrPanic(platform::http::ResponseWriter& writer, const platform::Error& err,
                                int statusCode, std::string_view description,
                                essentials::Control control);

}  // namespace errorHandling
