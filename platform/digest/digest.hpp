#pragma once
// MD5 digests of byte sequences.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::digest {

using Md5Sum = std::array<std::uint8_t, 16>;

Md5Sum Md5(std::string_view bytes);

// Lower-case hexadecimal form of a digest.
std::string ToHex(const Md5Sum& sum);

}  // namespace platform::digest
