#pragma once
// The version endpoint: fixed program information as indented JSON.
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace versionInfo {

// Replies 200 with the version record, labelled "application/json"; query and body are
// ignored.
void VerInfoFinalHandler(platform::http::ResponseWriter& writer,
                         const platform::http::Request& request);

}  // namespace versionInfo
