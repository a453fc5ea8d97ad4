/*
 * Computes MD5 through OpenSSL's EVP interface and renders digests as text. The algorithm is
 * shared by the whole process, while each thread reuses a context of its own, so concurrent calls
 * share no digest state.
 */
#include "platform/digest/digest.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace platform::digest {
namespace {

// Fetched once: looking the algorithm up by name on every digest costs as much as the digest
// of a short key itself.
const EVP_MD* md5Algorithm() {
    static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return algorithm;
}

struct contextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The context stays owned by its thread and is freed when that ends; callers must not free it.
EVP_MD_CTX* threadContext() {
    thread_local const std::unique_ptr<EVP_MD_CTX, contextDeleter> context(EVP_MD_CTX_new());
    return context.get();
}

}  // namespace

Md5Sum Md5(std::string_view bytes) {
    Md5Sum sum{};
    unsigned int length = 0;
    EVP_MD_CTX* context = threadContext();
    const EVP_MD* algorithm = md5Algorithm();
    // The null checks must precede the EVP calls. Each init starts the context afresh, so
    // leftovers of a failed digest do not reach the next.
    if (context == nullptr || algorithm == nullptr ||
        EVP_DigestInit_ex2(context, algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context, sum.data(), &length) != 1 || length != sum.size()) {
        throw std::runtime_error("MD5 digest failed");
    }
    return sum;
}

std::string ToHex(const Md5Sum& sum) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(sum.size() * 2);
    for (const std::uint8_t byte : sum) {
        // High half first, so 0x3f becomes "3f".
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

}  // namespace platform::digest
