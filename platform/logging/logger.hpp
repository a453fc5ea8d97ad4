#pragma once
// A leveled logger: entries are formatted outside the lock and written whole, one write per
// destination, while the lock is held. The process-wide logger of logging.hpp is one of these.
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/logging/logfile.hpp"
#include "platform/logging/logging.hpp"

namespace platform::logging {

class Logger {
  public:
    // Until then entries go to standard error.
    void Setup(const FileOptions& options, Clock clock = std::chrono::system_clock::now);
    void Write(Level level, std::string_view message);

  private:
    std::mutex mutex_;
    std::unique_ptr<RotatingFile> file_;
    bool toConsole_ = false;
};

}  // namespace platform::logging
