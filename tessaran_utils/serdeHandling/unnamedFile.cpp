/*
 * Writes a document into an unnamed file and gives it its name only once all bytes are in, so no
 * reader of the path meets a partial document.
 */
#include "tessaran_utils/serdeHandling/unnamedFile.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace serdeHandling {
namespace {

constexpr mode_t kNewFileMode = 0660;

bool writeWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write that takes nothing counts as a failure too, otherwise the loop could spin
        // forever.
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

bool LinkNewFile(std::string_view directory, const std::string& path, std::string_view document) {
    const std::string dir(directory);
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode);
    if (fd < 0) {
        return false;
    }
    // Linking by descriptor (AT_EMPTY_PATH) needs a privilege; the /proc link does not.
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    // linkat never replaces an existing name, so a file that appeared at path meanwhile stays
    // untouched and the result is false.
    const bool linked = writeWhole(fd, document) && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD,
                                                             path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    static_cast<void>(::close(fd));
    return linked;
}

}  // namespace serdeHandling
