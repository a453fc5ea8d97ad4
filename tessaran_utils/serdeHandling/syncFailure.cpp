/*
 * Holds every thread that reports a failed sync, so that no caller goes on to acknowledge its
 * write.
 */
#include "tessaran_utils/serdeHandling/syncFailure.hpp"

#include <unistd.h>

#include <atomic>

#include "platform/logging/logging.hpp"

namespace serdeHandling {
namespace {

constexpr const char* kSyncFailed = "A sync of the storage failed, the server stops -> ({})";

std::atomic_flag stopping;

}  // namespace

void StopAfterFailedSync(std::string_view failure) {
    if (!stopping.test_and_set()) {
        platform::logging::Fatalf(kSyncFailed, failure);
    }
    // A handled signal makes pause return, so the loop keeps the thread from ever leaving this
    // function.
    for (;;) {
        ::pause();
    }
}

void RequireSynced(const platform::Error& failure) {
    if (failure) {
        StopAfterFailedSync(*failure);
    }
}

}  // namespace serdeHandling
