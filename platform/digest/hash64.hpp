#pragma once
// A fast 64-bit hash of byte sequences, for telling apart values that are not chosen to
// collide (it is no defence against an adversary; use Md5 or better there). Its results are
// fixed by the algorithm, not by the build or the machine, so they may be stored and compared
// across restarts: every 8 bytes (little-endian, the tail padded with zeros) are folded in by
// an xor and a multiplication by an odd constant, both bijections of the state, and the result
// goes through the splitmix64 finaliser. The length and a seed start the state.
#include <cstdint>
#include <string_view>

namespace platform::digest {

std::uint64_t Hash64(std::string_view bytes, std::uint64_t seed = 0);

}  // namespace platform::digest
