#pragma once
// Key identity: turns a key name into its key context, the name with its MD5 digest and the
// numeric node ID derived from the first six digest bytes. Shared by the server and vendrik,
// which must derive the same ID for the same name.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/digest/digest.hpp"
#include "platform/process/error.hpp"

namespace keyNameHandling {

class IHandelWithIds {
  public:
    virtual ~IHandelWithIds() = default;
    virtual const std::string& GetKeyStrName() const = 0;
    virtual std::int64_t GetNodeID() const = 0;
};

class keyContext final : public IHandelWithIds {
  public:
    const std::string& GetKeyStrName() const override { return keyNameAsString_; }
    std::int64_t GetNodeID() const override { return dataNodeID_; }

  private:
    friend std::pair<keyContext, platform::Error> NewKeyContext(std::string_view keyName);
    void defChkSum();
    void defDataNodeID();

    std::string keyNameAsString_;
    platform::digest::Md5Sum keyMd5Hash_{};
    std::int64_t dataNodeID_ = 0;
};

// Refuses a blank name (empty or spaces only) with "Key name is a empty string"; the context
// returned beside an error is empty and must not be used.
std::pair<keyContext, platform::Error> NewKeyContext(std::string_view keyName);

}  // namespace keyNameHandling
