#pragma once
// Internal to the unit: what a request target below the interface's path names. The key is the
// whole rest of the path after "keys/", "/" included, still percent-encoded; a path ending in
// "/revisions" or "/compact" names that resource of the key before it, so a key whose name ends
// so is written with its last "/" as "%2F".
#include <string>
#include <string_view>

namespace restApi {

enum class resource : unsigned char {
    kUnknown,    // nothing of the interface
    kKeys,       // <api>keys: the listing
    kKey,        // <api>keys/<key>
    kRevisions,  // <api>keys/<key>/revisions
    kCompact,    // <api>keys/<key>/compact
    kTxn,        // <api>txn
};

struct apiTarget {
    resource Resource = resource::kUnknown;
    std::string_view RawKey;  // percent-encoded; a view into the target
};

// The resource of `rawTarget` (its path and query as received) below `apiPath`, which ends in
// "/".
apiTarget parseTarget(std::string_view apiPath, std::string_view rawTarget);

}  // namespace restApi
