#pragma once
// Internal to the unit: the routes of the interface, one function per method and resource. Each
// writes its whole reply; an error reply ends it by `replied` (see apiErrors.hpp).
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace restApi {

using writerRef = platform::http::ResponseWriter&;
using requestRef = const platform::http::Request&;

// <api>keys/<key>
void getKey(writerRef writer, requestRef request, std::string_view rawKey);
void putKey(writerRef writer, requestRef request, std::string_view rawKey);
void deleteKey(writerRef writer, requestRef request, std::string_view rawKey);
// <api>keys and <api>keys/<key>/revisions
void listKeys(writerRef writer, requestRef request);
void listRevisions(writerRef writer, requestRef request, std::string_view rawKey);
// <api>keys/<key>/compact
void compactKey(writerRef writer, requestRef request, std::string_view rawKey);
// <api>txn
void applyTxn(writerRef writer, requestRef request);

}  // namespace restApi
