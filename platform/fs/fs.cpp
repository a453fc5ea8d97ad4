#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::fs {

namespace {

FileContent failure(int number) {
    return {{}, SystemReason(number)};
}

}  // namespace

FileContent ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failure(errno);
    }
    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        content.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int number = errno;
            // Read-only descriptor: closing it cannot lose data, and the read's reason is the one
            // to report.
            static_cast<void>(::close(fd));
            return failure(number);
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    // Read-only descriptor: a failed close loses nothing of what was read.
    static_cast<void>(::close(fd));
    return {std::move(content), std::nullopt};
}

std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    constexpr std::int64_t kNanosPerSecond = 1000000000;
    return FileStamp{
        .modifiedNs =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * kNanosPerSecond + info.st_mtim.tv_nsec,
        .size = static_cast<std::int64_t>(info.st_size),
        .inode = static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace platform::fs
