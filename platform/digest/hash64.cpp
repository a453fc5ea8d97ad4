/*
 * Hashes a byte sequence by folding it word by word into one state, then mixing that state once
 * more at the end.
 */
#include "platform/digest/hash64.hpp"

#include <bit>
#include <cstring>

namespace platform::digest {
namespace {

constexpr std::uint64_t kFold = 0x9E3779B97F4A7C15ULL;  // odd
constexpr std::uint64_t kLength = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kStart = 0x243F6A8885A308D3ULL;  // the empty input does not hash to 0

// size must not exceed 8; bytes not copied stay zero, so "ab" reads as 0x6261 on either byte
// order.
std::uint64_t littleEndianWord(const char* at, std::size_t size) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, size);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

std::uint64_t fold(std::uint64_t state, std::uint64_t word) {
    state = (state ^ word) * kFold;
    // The product carries changes only towards higher bits; the shift brings them back down.
    return state ^ (state >> 29);
}

std::uint64_t finalise(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

std::uint64_t Hash64(std::string_view bytes, std::uint64_t seed) {
    // Without the length, "a" and "a" plus a zero byte would both fold 0x61 and collide.
    std::uint64_t state = kStart ^ seed ^ (bytes.size() * kLength);
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        state = fold(state, littleEndianWord(bytes.data() + at, 8));
    }
    if (at < bytes.size()) {
        state = fold(state, littleEndianWord(bytes.data() + at, bytes.size() - at));
    }
    return finalise(state);
}

}  // namespace platform::digest
