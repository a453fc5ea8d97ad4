#pragma once
// Watches configuration sources for changes: pass after pass it compares each source's digest
// with the one it saw last and tells the source to reload when they differ.
#include <chrono>
#include <vector>

#include "platform/digest/digest.hpp"
#include "platform/process/error.hpp"

namespace configPoller {

// A configuration source the poller can watch.
class IUpdateConfig {
  public:
    virtual ~IUpdateConfig() = default;
    // The MD5 digest of the source's current raw content.
    virtual platform::digest::Md5Sum GetMd5Sum() = 0;
    // Reloads the source.
    [[nodiscard]] virtual platform::Error UpdateConfig() = 0;
};

// Takes the first digests and starts the poller task, which runs until the process ends; the
// readers must live as long. Raises "No list of configReaders has been defined!" for an empty list.
void RegisterReaders(int intVal, const std::vector<IUpdateConfig*>& readers);
void RegisterReaders(std::chrono::milliseconds interval,
                     const std::vector<IUpdateConfig*>& readers);

}  // namespace configPoller
