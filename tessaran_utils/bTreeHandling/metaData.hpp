#pragma once
// The metadata of a revision: the client's address and when the revision was built.
#include <string>
#include <string_view>

#include "platform/text/rfc3339.hpp"

namespace bTreeHandling {

struct MetaData {
    std::string RemoteAddr;          // the client's address as the HTTP server reports it
    platform::text::Time CreatedAt;  // local time with its zone offset
};

// Metadata of a revision built now for the client at remoteAddr.
MetaData NewMetaData(std::string_view remoteAddr);

// Creation times that rise (set at start-up where entity tags are handed out: a tag holds the
// creation time in its hash, and a clear numbers a key's revisions from 0 again). Then every
// revision built gets a creation time later than any built before in the process, and than the
// floors raised: the newest creation time loaded, and the storage directory's last change (a
// clear removes a node file), so that a clock set back across a restart cannot bring a creation
// time, and with it a tag, back. A time that would not rise is taken one nanosecond past the
// newest.
void KeepCreationTimesRising(bool rising);
// A creation time that revisions built from now on follow (when they rise).
void RaiseCreationFloor(const platform::text::Time& floor);

// The stored form of metadata: the encoded creation time and the encoded remote address, two
// JSON strings back to back; the fixed member names are added when a document is written. The
// time comes first because its text never holds a quote, so the two are told apart quickly.
void appendEncodedMeta(std::string& out, std::string_view remoteAddr,
                       const platform::text::Time& createdAt);

struct encodedMetaParts {
    std::string_view remoteAddr;  // JSON string
    std::string_view createdAt;   // JSON string
};

// The two parts of metadata stored by appendEncodedMeta.
encodedMetaParts splitEncodedMeta(std::string_view meta);

}  // namespace bTreeHandling
