#pragma once
// The version endpoint: fixed program information as indented JSON.
#include <array>
#include <string_view>
#include <utility>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace versionInfo {

// Replies 200 with the version record, labelled "application/json"; query and body are
// ignored.
void VerInfoFinalHandler(platform::http::ResponseWriter& writer,
                         const platform::http::Request& request);

// The fields of the version record as (JSON key, value), in the record's order.
std::array<std::pair<std::string_view, std::string_view>, 6> RecordFields();

}  // namespace versionInfo
