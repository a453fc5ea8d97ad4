/*
 * Answers a key listing with one page of keys as JSON. The handler runs inside errorHandling::Try,
 * checks the query, asks the tree for at most limit keys, logs the counts and writes the encoded
 * page. The query checks come first because a refusal leaves by exception, so a refused query
 * never reaches the tree.
 */
#include <fmt/format.h>

#include "essentials/injectJsonRespHeader.hpp"
#include "platform/json/writer.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/listedName.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/requestQuery.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/errorHandling/try.hpp"

namespace finalHandlers {
namespace {

constexpr const char* kPosition = "FinalHandler->KeysFinalHandler()";
constexpr const char* kListed =
    "Key list sent -> (Keys: {}) | (More: {}) -> send back to (Client: {})";

std::string encodePage(const bTreeHandling::keyPage& page) {
    platform::json::Writer json;
    json.BeginObject();
    json.Key("keys");
    json.BeginArray();
    for (const auto& key : page.Keys) {
        json.BeginObject();
        writeKeyName(json, key.KeyName);
        json.Key("revision_count");
        json.Int(static_cast<std::int64_t>(key.Revisions));
        json.EndObject();
    }
    json.EndArray();
    json.Key("more");
    json.Bool(page.More);
    json.EndObject();
    return json.Release();
}

}  // namespace

void KeysFinalHandler(platform::http::ResponseWriter& writer,
                      const platform::http::Request& request) {
    errorHandling::Try(kPosition, writer, [&] {
        essentials::InjectJSONTypeToHeader(writer);
        requireKnownParams(writer, request, {"prefix", "after", "limit"});
        // The check above sees only names that survived parsing; this one reads the raw text, so
        // "limit" without "=" is caught here.
        requireWellFormedQuery(writer, request);
        const std::size_t limit = pageLimit(writer, request);
        // An absent or empty prefix becomes the empty string, while an absent or empty after is
        // passed on as nullopt.
        const std::string_view prefix = firstValue(request, "prefix").value_or("");
        const auto page =
            bTreeHandling::NewBtree().ListKeys(prefix, firstValue(request, "after"), limit);
        platform::logging::Infof(kListed, page.Keys.size(), page.More, request.RemoteAddr());
        writer.Write(encodePage(page));
    });
}

}  // namespace finalHandlers
