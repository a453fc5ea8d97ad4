/*
 * Reads a libpq connection string from a file and hands it out only if it passes every check.
 * ReadConninfoFile opens the file once and runs the type, mode and size checks on that descriptor,
 * then readAll, trimmed and parses work on the content. Each refusal returns an empty string
 * beside an error that names the path.
 */
#include "tessaran_utils/serdeHandling/conninfoFile.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string_view>

namespace serdeHandling {
namespace {

// A connection string is a line or a few; anything larger is not one.
constexpr off_t kLargestFile = 64 * 1024;
constexpr std::string_view kBlanks = " \t\r\n";

constexpr const char* kUnreadable = "Can not read the PostgreSQL connection file {} -> {}";
constexpr const char* kNotRegular = "The PostgreSQL connection file {} is not a regular file";
// The number in the text repeats kLargestFile; change both together.
constexpr const char* kTooLarge =
    "The PostgreSQL connection file {} is larger than 65536 bytes: it holds no connection string";
constexpr const char* kReadableByOthers =
    "The PostgreSQL connection file {} may be read by others (mode {:04o}): allow its owner only "
    "(chmod 600)";
constexpr const char* kEmpty = "The PostgreSQL connection file {} holds no connection string";
// libpq's own reason may quote a part of the string, a password among them.
constexpr const char* kUnparsable =
    "The PostgreSQL connection file {} holds no valid libpq connection string";

// Closes the descriptor on every return path; copying is deleted because two owners would close it
// twice.
class fileDescriptor {
  public:
    explicit fileDescriptor(int fd) : fd_(fd) {}
    fileDescriptor(const fileDescriptor&) = delete;
    fileDescriptor& operator=(const fileDescriptor&) = delete;
    ~fileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int Get() const { return fd_; }

  private:
    int fd_;
};

// For " a=b\n" the last non-blank is at 3, so the text is cut from 4 on, then the leading blank
// goes, leaving "a=b". A text of blanks only becomes empty.
std::string trimmed(std::string text) {
    const std::size_t last = text.find_last_not_of(kBlanks);
    text.erase(last == std::string::npos ? 0 : last + 1);
    text.erase(0, text.find_first_not_of(kBlanks));
    return text;
}

// Checks the syntax only; no connection is made. libpq allocates both the option list and the
// error text, so both are freed here.
bool parses(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    PQfreemem(error);
    if (options == nullptr) {
        return false;
    }
    PQconninfoFree(options);
    return true;
}

// Reads at most `size` bytes, the size seen by fstat, so a file that grows meanwhile is not read
// further.
std::pair<std::string, platform::Error> readAll(int fd, const std::string& path, off_t size) {
    std::string content(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return {"", fmt::format(kUnreadable, path, platform::SystemReason(errno))};
        }
        // The file ended early because it shrank after fstat; the resize below drops the unread
        // zero bytes.
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    content.resize(done);
    return {std::move(content), std::nullopt};
}

}  // namespace

std::pair<std::string, platform::Error> ReadConninfoFile(const std::string& path) {
    // O_NOCTTY keeps a terminal named by the path from becoming the controlling terminal of the
    // process.
    const fileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.Get() < 0) {
        return {"", fmt::format(kUnreadable, path, platform::SystemReason(errno))};
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // path is replaced in between.
    if (::fstat(file.Get(), &info) != 0) {
        return {"", fmt::format(kUnreadable, path, platform::SystemReason(errno))};
    }
    if (!S_ISREG(info.st_mode)) {
        return {"", fmt::format(kNotRegular, path)};
    }
    // Any permission bit for others refuses the file: 0644 is refused, 0640 passes, as group bits
    // are not tested.
    if ((info.st_mode & S_IRWXO) != 0) {
        return {"", fmt::format(kReadableByOthers, path, info.st_mode & 07777)};
    }
    // Exactly 65536 bytes still pass. The limit also bounds the buffer that readAll allocates up
    // front.
    if (info.st_size > kLargestFile) {
        return {"", fmt::format(kTooLarge, path)};
    }
    auto [content, error] = readAll(file.Get(), path, info.st_size);
    if (error) {
        return {"", error};
    }
    std::string conninfo = trimmed(std::move(content));
    if (conninfo.empty()) {
        return {"", fmt::format(kEmpty, path)};
    }
    if (!parses(conninfo)) {
        return {"", fmt::format(kUnparsable, path)};
    }
    return {std::move(conninfo), std::nullopt};
}

}  // namespace serdeHandling
