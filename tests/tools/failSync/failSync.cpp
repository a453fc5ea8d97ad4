// libfailsync.so: an LD_PRELOAD shim that makes one fsync or fdatasync fail with EIO after the
// real call has run, so that the data reaches the disk while the program is told it may not have
// (the case of a failed write-back the kernel reports once).
//
//   FAILSYNC_TRIGGER=<file>   arms the shim while this file exists; the sync that fails removes it,
//                             so exactly one sync fails per creation of the file (required)
//   FAILSYNC_MATCH=<text>     only a sync of a file whose path holds this text fails (default: any)
//   FAILSYNC_CALLS=<names>    "fsync", "fdatasync" or both, comma separated (default: both)
//
// The path of a descriptor is read from /proc/self/fd. A failed sync is told on standard error:
// "failsync: <call> <path>: Input/output error".
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using syncCall = int (*)(int);

// The system's text for EIO (strerror is not thread-safe).
constexpr const char* kEioText = "Input/output error";

syncCall realCall(const char* name) {
    return reinterpret_cast<syncCall>(::dlsym(RTLD_NEXT, name));
}

std::string pathOf(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

bool selected(std::string_view call) {
    const char* calls = std::getenv("FAILSYNC_CALLS");
    if (calls == nullptr || *calls == '\0') {
        return true;
    }
    std::string_view list(calls);
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == call) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// Whether this sync is the one to fail: the trigger file exists and this caller removed it.
bool failsNow(std::string_view call, const std::string& path) {
    const char* trigger = std::getenv("FAILSYNC_TRIGGER");
    if (trigger == nullptr || !selected(call)) {
        return false;
    }
    const char* match = std::getenv("FAILSYNC_MATCH");
    if (match != nullptr && path.find(match) == std::string::npos) {
        return false;
    }
    return ::unlink(trigger) == 0;
}

int syncAndMaybeFail(const char* call, int fd) {
    static const syncCall realFsync = realCall("fsync");
    static const syncCall realFdatasync = realCall("fdatasync");
    const bool data = std::strcmp(call, "fdatasync") == 0;
    const int result = (data ? realFdatasync : realFsync)(fd);
    if (result != 0) {
        return result;
    }
    const std::string path = pathOf(fd);
    if (!failsNow(call, path)) {
        return 0;
    }
    const std::string told = std::string("failsync: ") + call + " " + path + ": " + kEioText + "\n";
    static_cast<void>(::write(STDERR_FILENO, told.data(), told.size()));
    errno = EIO;
    return -1;
}

}  // namespace

extern "C" int fsync(int fd) {
    return syncAndMaybeFail("fsync", fd);
}

extern "C" int fdatasync(int fd) {
    return syncAndMaybeFail("fdatasync", fd);
}
