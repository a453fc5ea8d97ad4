#include "utils/configPoller/configPoller.hpp"

#include <exception>
#include <memory>
#include <thread>

#include "platform/logging/logging.hpp"
#include "platform/process/panic.hpp"
#include "platform/process/process.hpp"

namespace configPoller {
namespace {

constexpr const char* kNoReaders = "No list of configReaders has been defined!";
constexpr const char* kCheckFailed = "The config poller could not check a config source -> {}";

struct confgReaderContainer {
    IUpdateConfig* confReader;
    platform::digest::Md5Sum checksum;
};

class configPoller {
  public:
    explicit configPoller(std::chrono::milliseconds interval) : interval_(interval) {}

    void add(IUpdateConfig* reader) { readers_.push_back({reader, reader->GetMd5Sum()}); }

    [[noreturn]] void observeChanges() {
        for (;;) {
            for (auto& container : readers_) {
                checkOne(container);
            }
            if (interval_.count() > 0) {
                std::this_thread::sleep_for(interval_);
            }
        }
    }

  private:
    // A source that became unreadable must not end the poller: it is logged and tried again
    // on the next pass, the previous checksum kept.
    static void checkOne(confgReaderContainer& container) {
        try {
            const auto current = container.confReader->GetMd5Sum();
            if (current == container.checksum) {
                return;
            }
            // An error result changes nothing: the new digest is stored all the same, so a source
            // that keeps failing is not reloaded on every pass.
            static_cast<void>(container.confReader->UpdateConfig());
            container.checksum = current;
        } catch (const platform::process::Panic& e) {
            platform::logging::Warningf(platform::logging::Reason{e.Reason()}, kCheckFailed,
                                        e.what());
        } catch (const std::exception& e) {
            platform::logging::Warningf(kCheckFailed, e.what());
        }
    }

    std::vector<confgReaderContainer> readers_;
    std::chrono::milliseconds interval_;
};

}  // namespace

void RegisterReaders(int intVal, const std::vector<IUpdateConfig*>& readers) {
    RegisterReaders(std::chrono::seconds(intVal), readers);
}

void RegisterReaders(std::chrono::milliseconds interval,
                     const std::vector<IUpdateConfig*>& readers) {
    if (readers.empty()) {
        throw platform::process::Panic(kNoReaders);
    }
    auto poller = std::make_shared<configPoller>(interval);
    for (IUpdateConfig* reader : readers) {
        poller->add(reader);
    }
    platform::process::Spawn([poller] { poller->observeChanges(); }).detach();
}

}  // namespace configPoller
