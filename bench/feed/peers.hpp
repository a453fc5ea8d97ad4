// What differs between the two servers the feed benchmark drives: the request that opens a watch,
// the request that stores one key, and what a line of the watch's body says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace feedbench {

enum class Peer { tessaran, etcd };

struct Target {
    Peer peer = Peer::tessaran;
    std::string host = "127.0.0.1";
    std::string changesPath = "/changes";
    std::string addPath = "/add/";
    // Every key written is <prefix><sequence number>; watchers follow the keys under the prefix.
    std::string prefix;
    // tessaran: the position the watchers follow from (none: the oldest held).
    std::string since;
};

std::string WatchRequest(const Target& target);
std::string WriteRequest(const Target& target, std::uint64_t sequence);

// What one line of a watch's body carries.
struct LineFacts {
    bool created = false;   // etcd: the watch is in place
    bool overflow = false;  // tessaran: the stream ends for a slow reader
};

// Calls onSequence(n) for every event of a key <prefix><n> the line holds; returns the other facts.
template <typename OnSequence>
LineFacts ScanLine(const Target& target, std::string_view line, OnSequence&& onSequence);

// The sequence number of a key as an event names it (base64 for etcd), if it is one of ours.
std::optional<std::uint64_t> SequenceOfKey(const Target& target, std::string_view encoded);

}  // namespace feedbench

#include "peers_scan.hpp"
