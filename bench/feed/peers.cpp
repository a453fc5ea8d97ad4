/*
 * Builds the two requests the benchmark sends to either server and turns the key names in their
 * events back into sequence numbers. A key is the prefix followed by a decimal number, so a write
 * appends the number, and reading an event strips the prefix and parses the rest. For etcd keys
 * and values pass through base64 both ways, as its JSON gateway carries bytes; for tessaran they
 * stay plain text. Prefix and paths go into the request as given, so they have to be usable in a
 * URL unescaped.
 */
#include "peers.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace feedbench {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The small document of the other load scripts (bench/keys/post.lua).
constexpr std::string_view kDocument =
    R"({"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"})";

std::string base64(std::string_view text) {
    std::string out;
    out.reserve((text.size() + 2) / 3 * 4);
    // Three bytes make four characters of six bits: "Man" is 0x4D616E, the groups 19, 22, 5 and
    // 46, hence "TWFu". A last group of one byte gives two characters and "==", one of two bytes
    // gives three and "=".
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const std::size_t left = text.size() - i;
        std::uint32_t n = static_cast<unsigned char>(text[i]) << 16U;
        if (left > 1) {
            n |= static_cast<unsigned char>(text[i + 1]) << 8U;
        }
        if (left > 2) {
            n |= static_cast<unsigned char>(text[i + 2]);
        }
        out += kAlphabet[(n >> 18U) & 63U];
        out += kAlphabet[(n >> 12U) & 63U];
        out += left > 1 ? kAlphabet[(n >> 6U) & 63U] : '=';
        out += left > 2 ? kAlphabet[n & 63U] : '=';
    }
    return out;
}

std::optional<std::string> unbase64(std::string_view text) {
    static const std::array<int, 256> kValues = [] {
        std::array<int, 256> values{};
        // Marks bytes outside the alphabet; 0 cannot, since it is the value of 'A'.
        values.fill(-1);
        for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
            values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
        }
        return values;
    }();
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const int value = kValues[static_cast<unsigned char>(c)];
        if (value < 0) {
            return std::nullopt;
        }
        // Only the lowest count bits are still unread. Older ones may shift out at the top, as
        // they were written to the output before.
        bits = (bits << 6U) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> static_cast<unsigned>(count)) & 0xFFU);
        }
    }
    return out;
}

// The smallest key after every key that starts with the prefix (etcd's range_end).
std::string prefixEnd(std::string prefix) {
    // A byte of 0xFF cannot be raised, so it is dropped and the byte before it raised: "a\xFF"
    // ends at "b", and "feed7_" at "feed7`".
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFFU) {
        prefix.pop_back();
    }
    if (!prefix.empty()) {
        prefix.back() = static_cast<char>(prefix.back() + 1);
    }
    return prefix;
}

std::optional<std::uint64_t> sequenceOf(const Target& target, std::string_view key) {
    if (!key.starts_with(target.prefix)) {
        return std::nullopt;
    }
    key.remove_prefix(target.prefix.size());
    std::uint64_t sequence = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), sequence);
    // The number must fill the rest of the key: with the prefix "feed7_", "feed7_12" gives 12,
    // while "feed7_12x" and a bare "feed7_" give nothing.
    if (ec != std::errc() || end != key.data() + key.size()) {
        return std::nullopt;
    }
    return sequence;
}

}  // namespace

std::string WatchRequest(const Target& target) {
    if (target.peer == Peer::tessaran) {
        const std::string since = target.since.empty() ? "" : "&since=" + target.since;
        return fmt::format(
            "GET {}?prefix={}{} HTTP/1.1\r\nHost: {}\r\nAccept: text/event-stream\r\n\r\n",
            target.changesPath, target.prefix, since, target.host);
    }
    // The end of the range is exclusive, which is why it is the first key behind the prefix and
    // not the last one under it.
    const std::string body = fmt::format(R"({{"create_request":{{"key":"{}","range_end":"{}"}}}})",
                                         base64(target.prefix), base64(prefixEnd(target.prefix)));
    return fmt::format(
        "POST /v3/watch HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: "
        "{}\r\n\r\n{}",
        target.host, body.size(), body);
}

std::string WriteRequest(const Target& target, std::uint64_t sequence) {
    const std::string key = fmt::format("{}{}", target.prefix, sequence);
    if (target.peer == Peer::tessaran) {
        return fmt::format(
            "POST {}{} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: "
            "{}\r\n\r\n{}",
            target.addPath, key, target.host, kDocument.size(), kDocument);
    }
    const std::string body =
        fmt::format(R"({{"key":"{}","value":"{}"}})", base64(key), base64(kDocument));
    return fmt::format(
        "POST /v3/kv/put HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: "
        "{}\r\n\r\n{}",
        target.host, body.size(), body);
}

std::optional<std::uint64_t> SequenceOfKey(const Target& target, std::string_view encoded) {
    if (target.peer == Peer::tessaran) {
        return sequenceOf(target, encoded);
    }
    const auto key = unbase64(encoded);
    return key ? sequenceOf(target, *key) : std::nullopt;
}

}  // namespace feedbench
