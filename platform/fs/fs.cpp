/*
 * Reads files through raw POSIX descriptors and takes stamps from stat. Both readers share one
 * loop, which fills the caller's string in place and trims it at the end of the file. Failures
 * come back as values: the readers return the reason from errno, the stamp just nullopt.
 */
#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace platform::fs {

FileContent ReadWholeFile(const std::string& path) {
    FileContent content;
    content.error = ReadWholeFileInto(path, content.bytes);
    if (content.error) {
        content.bytes.clear();
    }
    return content;
}

Error ReadWholeFileInto(const std::string& path, std::string& content) {
    constexpr std::size_t kLeastRoom = 1 << 12;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return SystemReason(errno);
    }
    std::size_t size = 0;
    for (;;) {
        // Room is kept free before each read, so a return of 0 means end of file, not a full
        // buffer. An empty string grows to 4096 bytes, and once those are filled, to 8192.
        if (content.size() - size < kLeastRoom) {
            content.resize(std::max(content.size() * 2, size + kLeastRoom));
        }
        const ssize_t got = ::read(fd, content.data() + size, content.size() - size);
        if (got == 0) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // Saved first, because close may overwrite errno.
            const int number = errno;
            // Read-only descriptor: closing it cannot lose data, and the read's reason is the one
            // to report.
            static_cast<void>(::close(fd));
            return SystemReason(number);
        }
        size += static_cast<std::size_t>(got);
    }
    // Read-only descriptor: a failed close loses nothing of what was read.
    static_cast<void>(::close(fd));
    // Until here the string's length counts room, not data.
    content.resize(size);
    return std::nullopt;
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
