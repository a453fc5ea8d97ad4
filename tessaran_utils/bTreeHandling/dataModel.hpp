#pragma once
// A revision: its number, metadata and content, the content kept in the canonical encoding
// that a read returns. DataModel is a shared, read-only handle; it stays valid after the node's
// revisions were cleared.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/process/error.hpp"
#include "tessaran_utils/bTreeHandling/metaData.hpp"
#include "tessaran_utils/bTreeHandling/revisionList.hpp"
#include "tessaran_utils/bTreeHandling/revisionStamp.hpp"

namespace bTreeHandling {

class DataModel {
  public:
    // An empty handle, as returned beside an error; it must not be read.
    DataModel() = default;

    std::int64_t RevNbr() const { return pieces().revNbr; }
    // What a conditional write compares with (see revisionStamp).
    revisionStamp Stamp() const { return StampOf(static_cast<std::int64_t>(index_), pieces()); }
    // The canonical content: an object, or null when the client's body was null.
    std::string_view Data() const { return pieces().data; }

    // The canonical encoding of the top-level member of Data named exactly `name`; the view
    // lives as long as this handle. Not found, also in a null content, is an error.
    std::pair<std::string_view, platform::Error> Search(std::string_view name) const;

  private:
    friend DataModel NewDataModel(const MetaData& meta, std::string_view canonicalData);
    friend class nodeContainer;
    friend class btree;
    DataModel(revisionListRef list, std::size_t index) : list_(std::move(list)), index_(index) {}
    revisionPieces pieces() const { return list_->At(index_); }

    revisionListRef list_;
    std::size_t index_ = 0;
};

// A new revision with the metadata and content, which must be the canonical encoding of an
// object or of null (platform::json::Canonicalise of the request body). Its number is given
// when it is appended.
DataModel NewDataModel(const MetaData& meta, std::string_view canonicalData);

}  // namespace bTreeHandling
