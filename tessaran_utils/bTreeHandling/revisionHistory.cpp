/*
 * Reads a revision's summary from the held list on demand, copying no content: Size is just the
 * length of the stored data, and a revision without metadata leaves both text views empty.
 */
#include "tessaran_utils/bTreeHandling/revisionHistory.hpp"

#include "tessaran_utils/bTreeHandling/metaData.hpp"

namespace bTreeHandling {

std::int64_t RevisionHistory::First() const {
    return list_ ? list_->FirstNumber() : 0;
}

revisionSummary RevisionHistory::At(std::size_t position) const {
    const revisionPieces pieces = list_->At(position);
    revisionSummary summary{pieces.revNbr, {}, {}, pieces.data.size()};
    if (!pieces.meta.empty()) {
        const encodedMetaParts meta = splitEncodedMeta(pieces.meta);
        summary.CreatedAt = meta.createdAt;
        summary.RemoteAddr = meta.remoteAddr;
    }
    return summary;
}

}  // namespace bTreeHandling
