#include "platform/digest/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform::digest {

Md5Sum Md5(std::string_view bytes) {
    Md5Sum sum{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), sum.data(), &length, EVP_md5(), nullptr) != 1 ||
        length != sum.size()) {
        throw std::runtime_error("MD5 digest failed");
    }
    return sum;
}

std::string ToHex(const Md5Sum& sum) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(sum.size() * 2);
    for (const std::uint8_t byte : sum) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

}  // namespace platform::digest
