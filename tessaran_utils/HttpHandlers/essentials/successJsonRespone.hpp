#pragma once
// The success replies of the add and delete routes: one compact JSON envelope each, written
// with its status. The header fields are the caller's business. The namespace is
// httpEssentials because the top-level unit already owns the name essentials.
#include <cstdint>
#include <string_view>

#include "platform/http/response.hpp"

namespace httpEssentials {

// {"status_code":…,"description":…,"new_revision_number":…}; an empty description becomes
// "Operation successfully finished".
void SendSuccessJSONAdd(platform::http::ResponseWriter& writer, int statusCode,
                        std::int64_t newRevisionNumber, std::string_view description);

// {"status_code":…,"description":…,"key_name":…}; an empty description becomes
// "Operation successfully finished".
void SendSuccessJSONDel(platform::http::ResponseWriter& writer, int statusCode,
                        std::string_view keyName, std::string_view description);

}  // namespace httpEssentials
