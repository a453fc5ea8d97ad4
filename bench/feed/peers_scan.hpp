// The template part of peers.hpp: the scan of one line for key names.
#pragma once

#include <string_view>

namespace feedbench {

template <typename OnSequence>
LineFacts ScanLine(const Target& target, std::string_view line, OnSequence&& onSequence) {
    constexpr std::string_view kKey = "\"key\":\"";
    LineFacts facts;
    if (target.peer == Peer::tessaran) {
        // An overflow line names no key, so there is nothing left to scan.
        if (line == "event: overflow") {
            facts.overflow = true;
            return facts;
        }
        if (!line.starts_with("data:")) {
            return facts;
        }
    } else if (line.find("\"created\":true") != std::string_view::npos) {
        facts.created = true;
    }
    std::size_t at = line.find(kKey);
    // One line can carry several events, so the search resumes at the closing quote of the last
    // name. A name that is not one of our keys is passed over, and one without a closing quote
    // ends the scan.
    while (at != std::string_view::npos) {
        const std::size_t begin = at + kKey.size();
        const std::size_t end = line.find('"', begin);
        if (end == std::string_view::npos) {
            break;
        }
        if (const auto sequence = SequenceOfKey(target, line.substr(begin, end - begin))) {
            onSequence(*sequence);
        }
        // Resuming at the end of the name keeps its own text from being searched again.
        at = line.find(kKey, end);
    }
    return facts;
}

}  // namespace feedbench
