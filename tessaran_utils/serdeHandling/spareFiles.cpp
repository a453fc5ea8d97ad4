#include "tessaran_utils/serdeHandling/spareFiles.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace serdeHandling {

std::optional<spareFile> sparePool::Take() {
    std::lock_guard lock(mutex_);
    if (atRest_.empty()) {
        return std::nullopt;
    }
    spareFile spare = std::move(atRest_.back());
    atRest_.pop_back();
    return spare;
}

void sparePool::Put(spareFile spare) {
    std::lock_guard lock(mutex_);
    atRest_.push_back(std::move(spare));
}

void sparePool::Retire(int directoryFd, swappedSpare swapped) {
    if (swapped.reusable) {
        const int fd = ::openat(directoryFd, swapped.spare.name.c_str(),
                                O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && ::close(fd) == 0) {
            Put(std::move(swapped.spare));
            return;
        }
    }
    // A spare that stays behind is removed by the next start.
    static_cast<void>(::unlinkat(directoryFd, swapped.spare.name.c_str(), 0));
}

void sparePool::RemoveAll(int directoryFd) noexcept {
    std::lock_guard lock(mutex_);
    for (const spareFile& spare : atRest_) {
        // A spare that stays behind is removed by the next start.
        static_cast<void>(::unlinkat(directoryFd, spare.name.c_str(), 0));
    }
    atRest_.clear();
}

}  // namespace serdeHandling
