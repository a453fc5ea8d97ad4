#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace keyNameHandling {
namespace {

constexpr const char* kBlankName = "Key name is a empty string";
constexpr std::size_t kIdBytes = 6;

std::int64_t decimalShift(std::uint8_t byte) {
    if (byte >= 100) {
        return 1000;
    }
    return byte >= 10 ? 100 : 10;
}

}  // namespace

void keyContext::defChkSum() {
    keyMd5Hash_ = platform::digest::Md5(keyNameAsString_);
}

// Joins the decimal texts of the first digest bytes and reads the digits as one number; done
// arithmetically, which gives the same value without building the text.
void keyContext::defDataNodeID() {
    std::int64_t id = 0;
    for (std::size_t i = 0; i < kIdBytes; ++i) {
        id = id * decimalShift(keyMd5Hash_[i]) + keyMd5Hash_[i];
    }
    dataNodeID_ = id;
}

std::pair<keyContext, platform::Error> NewKeyContext(std::string_view keyName) {
    keyContext context;
    if (keyName.find_first_not_of(' ') == std::string_view::npos) {
        return {std::move(context), kBlankName};
    }
    context.keyNameAsString_ = std::string(keyName);
    context.defChkSum();
    context.defDataNodeID();
    return {std::move(context), std::nullopt};
}

}  // namespace keyNameHandling
