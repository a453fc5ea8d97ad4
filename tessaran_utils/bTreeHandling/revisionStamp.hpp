#pragma once
// What tells a revision apart from every other revision its key ever had under the same number.
// A clear numbers the key's revisions from 0 again, so the number alone would let a client that
// read revision n before the clear take a later revision n for the one it read; a revision built
// later cannot repeat the creation time and client of its metadata together with its content.
// The stamp is taken from what is stored, so it is the same after a restart.
#include <cstdint>
#include <string>

#include "tessaran_utils/bTreeHandling/revisionList.hpp"

namespace bTreeHandling {

struct revisionStamp {
    std::int64_t Position;  // in the node's list, the number a conditional write counts with
    std::string Digest;     // a 64-bit hash of the metadata and the content, 16 hex digits
};

revisionStamp StampOf(std::int64_t position, const revisionPieces& revision);

}  // namespace bTreeHandling
