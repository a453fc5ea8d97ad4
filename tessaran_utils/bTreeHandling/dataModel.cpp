/*
 * Implements the parts of a revision handle that need the JSON and metadata encodings. A new
 * revision is built as a list of its own with a single entry, numbered 0 for the time being, and
 * the handle points at index 0 of it.
 */
#include "tessaran_utils/bTreeHandling/dataModel.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/json/canonical.hpp"

namespace bTreeHandling {
namespace {

// Two zero-width spaces (U+200B) stand between "values " and "map".
constexpr const char* kNoSuchMember =
    "There is no element in the values \u200b\u200bmap with this name -> {}";

}  // namespace

std::pair<std::string_view, platform::Error> DataModel::Search(std::string_view name) const {
    const auto member = platform::json::FindMember(Data(), name);
    if (!member) {
        return {{}, fmt::format(kNoSuchMember, name)};
    }
    // The member is returned still encoded, so a string value keeps its quotes.
    return {*member, std::nullopt};
}

DataModel NewDataModel(const MetaData& meta, std::string_view canonicalData) {
    std::string encodedMeta;
    appendEncodedMeta(encodedMeta, meta.RemoteAddr, meta.CreatedAt);
    return DataModel(revisionList::Appended(nullptr, {0, encodedMeta, canonicalData}), 0);
}

std::string_view DataModel::CreatedAt() const {
    const revisionPieces revision = pieces();
    // A revision without metadata gives an empty view; otherwise the view is a JSON string
    // including its quotes.
    return revision.meta.empty() ? std::string_view() : splitEncodedMeta(revision.meta).createdAt;
}

}  // namespace bTreeHandling
