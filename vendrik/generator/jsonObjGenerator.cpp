/*
 * Builds the JSON document and file path of one numbered object and writes it to disk. NewWorker
 * constructs the object and runs generateJObj, which derives the key name and node id, fills the
 * path and splices the values into a template split at compile time. WriteIntoTarget later writes
 * the finished bytes and signals the synchroniser. The document lives in a fixed buffer inside the
 * object, whose size is checked at compile time.
 */
#include "vendrik/generator/jsonObjGenerator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/process/error.hpp"
#include "platform/process/process.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace generator {
namespace {

// Filled in by plain substitution: none of the values ever needs escaping.
constexpr std::string_view kDocumentTemplate =
    "{\"node_id\":%v,\"orig_key_name\":\"%v\",\"data_container\":[{\"rev_nbr\":0,"
    "\"meta_header\":{\"remote_addr\":\"0.0.0.0:65535\",\"created_at\":\"1970-01-01T00:00:00."
    "3889558+01:00\"},\"data\":{\"system_name\": \"%v\",\"system_number\": %v,\"system_version\": "
    "%v,\"system_active\": %v,\"system_null\": %v}}]}";
constexpr std::string_view kPlaceholder = "%v";
constexpr std::size_t kPlaceholders = 7;
// An edit that changes the length of the joined literals stops the build here.
static_assert(kDocumentTemplate.size() == 271);

constexpr std::string_view kKeyPrefix = "System_Name_";
constexpr double kVersionOffset = 0.99999999;
constexpr std::string_view kActive = "true";
constexpr std::string_view kInactive = "false";
constexpr std::string_view kNull = "null";

// wPath is used as given, so a trailing slash in it yields a doubled separator.
constexpr std::string_view kSeparator = "/";
constexpr std::string_view kExtension = ".json";
constexpr mode_t kFileMode = 0660;
constexpr std::string_view kWriteFailed = "Write for {} failed: Reason -> [{}]";
constexpr std::string_view kStepFailed = "{} {}: {}";
constexpr std::string_view kShortWrite = "short write";
constexpr std::string_view kLogPrefix = "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ";

using TemplatePieces = std::array<std::string_view, kPlaceholders + 1>;

// The fixed text around the placeholders, split once at compile time.
constexpr TemplatePieces splitTemplate() {
    TemplatePieces pieces{};
    std::string_view rest = kDocumentTemplate;
    for (std::size_t i = 0; i < kPlaceholders; ++i) {
        const std::size_t at = rest.find(kPlaceholder);
        pieces[i] = rest.substr(0, at);
        rest.remove_prefix(at + kPlaceholder.size());
    }
    pieces[kPlaceholders] = rest;
    return pieces;
}
constexpr TemplatePieces kPieces = splitTemplate();
// Fails the build if the template holds more placeholders than kPlaceholders, which would
// otherwise leave a raw %v in the document.
static_assert(kPieces[kPlaceholders].find(kPlaceholder) == std::string_view::npos);

// digits10 is 18 for a 64-bit integer, while the longest value has 19 digits and a minus sign,
// hence 20 characters.
constexpr std::size_t kMaxIntegerSize = std::numeric_limits<std::int64_t>::digits10 + 2;
constexpr std::size_t kMaxKeySize = kKeyPrefix.size() + kMaxIntegerSize;
// The sum is 271 + 20 + 64 + 20 + 32 + 5 + 4 = 416 bytes, within the 512 of the buffer. Since put
// checks no bounds, this assertion guards jObj_; it relies on the key name being no longer than
// kMaxKeySize. A new or longer value must be added here.
static_assert(kDocumentTemplate.size() + kMaxIntegerSize + 2 * kMaxKeySize + kMaxIntegerSize +
                  kMaxShortestSize + kInactive.size() + kNull.size() <=
              kMaxDocumentSize);

using IntegerText = std::array<char, kMaxIntegerSize>;

// The returned view points into out, so the caller's buffer must outlive it; keyName and
// FormatShortest work the same way. The buffer fits every value, so the error code is not looked
// at.
std::string_view formatInteger(std::int64_t value, IntegerText& out) {
    const auto result = std::to_chars(out.data(), out.data() + out.size(), value);
    return {out.data(), static_cast<std::size_t>(result.ptr - out.data())};
}

using KeyText = std::array<char, kMaxKeySize>;

std::string_view keyName(std::int64_t objNbr, KeyText& out) {
    kKeyPrefix.copy(out.data(), kKeyPrefix.size());
    const auto result =
        std::to_chars(out.data() + kKeyPrefix.size(), out.data() + out.size(), objNbr);
    return {out.data(), static_cast<std::size_t>(result.ptr - out.data())};
}

// Returns the position after the copied text, which lets generateJObj chain the calls.
char* put(char* out, std::string_view text) {
    return std::copy(text.begin(), text.end(), out);
}

// The system's text for an error number in the lower-case form of the messages: "no such file
// or directory".
std::string errorText(int number) {
    std::string text = platform::SystemReason(number);
    // A message that opens with two capitals, as an acronym does, keeps them. The casts matter
    // because isupper is undefined for negative char values.
    if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
        !std::isupper(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// The number comes in as an argument so that errno is read before the formatting can change it.
[[nodiscard]] platform::Error stepFailed(std::string_view step, const std::string& path,
                                         int number) {
    return fmt::format(kStepFailed, step, path, errorText(number));
}

[[nodiscard]] platform::Error writeAll(int fd, std::string_view bytes, const std::string& path) {
    // write may accept only part of the bytes, so the loop goes on with the rest until none are
    // left.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return stepFailed("write", path, errno);
        }
        // Without this case a write that makes no progress would repeat forever.
        if (written == 0) {
            return fmt::format(kStepFailed, "write", path, kShortWrite);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

// One open, write and close; the first failing step is the error. A file that could not be
// written whole is removed, because a truncated document would stop the server's next start.
[[nodiscard]] platform::Error writeFile(const std::string& path, std::string_view bytes) {
    // O_TRUNC empties an existing file at once, so its old content is gone even if the write then
    // fails. The process umask still applies to the mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return stepFailed("open", path, errno);
    }
    platform::Error failure = writeAll(fd, bytes, path);
    // close stands first in the condition so that it runs after a failed write too. Its own error,
    // which can be a delayed write error, counts only when no earlier one is held.
    if (::close(fd) != 0 && !failure) {
        failure = stepFailed("close", path, errno);
    }
    if (failure) {
        // The error of the write is the one to report; a failed removal leaves only the file
        // that error names.
        static_cast<void>(::unlink(path.c_str()));
    }
    return failure;
}

// The plain logger: local date and time, the message, a line feed, in one write.
void logLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    fmt::memory_buffer line;
    fmt::format_to(fmt::appender(line), kLogPrefix, local.tm_year + 1900, local.tm_mon + 1,
                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    line.append(message);
    line.push_back('\n');
    platform::process::WriteStderr({line.data(), line.size()});
}

}  // namespace

std::string_view FormatShortest(double value, std::array<char, kMaxShortestSize>& out) {
    // Without a precision argument to_chars picks the shortest text that reads back as the same
    // double. That takes at most 24 characters, so the buffer suffices.
    const auto result =
        std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::general);
    return {out.data(), static_cast<std::size_t>(result.ptr - out.data())};
}

// The path is copied, but only the address of syncer is kept, so the synchroniser must outlive the
// worker.
JObjGenerator::JObjGenerator(std::int64_t objNbr, const std::string& wPath,
                             utils::ParaController& syncer)
    : objNbr_(objNbr), wPath_(wPath), syncer_(&syncer) {}

// Meant to run once per object, as NewWorker does: fullPath_ is appended to and not cleared first.
void JObjGenerator::generateJObj() {
    KeyText keyBuffer;
    // The generated name is never blank, so the key context is always filled in.
    const keyNameHandling::keyContext key =
        keyNameHandling::NewKeyContext(keyName(objNbr_, keyBuffer)).first;
    IntegerText nodeIdBuffer;
    const std::string_view nodeId = formatInteger(key.GetNodeID(), nodeIdBuffer);

    fullPath_.reserve(wPath_.size() + kSeparator.size() + nodeId.size() + kExtension.size());
    fullPath_.append(wPath_).append(kSeparator).append(nodeId).append(kExtension);

    IntegerText numberBuffer;
    std::array<char, kMaxShortestSize> versionBuffer;
    // The order must follow the placeholders in the template. Object 0 gives the name
    // System_Name_0 twice, number 0, version 0.99999999, true because 0 is even, and null. The
    // views refer to local buffers, so they are copied into jObj_ before this method returns.
    const std::array<std::string_view, kPlaceholders> values = {
        nodeId,
        key.GetKeyStrName(),
        key.GetKeyStrName(),
        formatInteger(objNbr_, numberBuffer),
        FormatShortest(static_cast<double>(objNbr_) + kVersionOffset, versionBuffer),
        objNbr_ % 2 == 0 ? kActive : kInactive,
        kNull,
    };
    char* out = jObj_.data();
    for (std::size_t i = 0; i < kPlaceholders; ++i) {
        out = put(out, kPieces[i]);
        out = put(out, values[i]);
    }
    // There is one more piece than there are values: the closing text after the last placeholder.
    out = put(out, kPieces[kPlaceholders]);
    jObjSize_ = static_cast<std::size_t>(out - jObj_.data());
}

bool JObjGenerator::WriteIntoTarget() {
    const platform::Error failure = writeFile(fullPath_, Document());
    if (failure) {
        logLine(fmt::format(kWriteFailed, fullPath_, *failure));
    }
    // Reached after a reported write failure as well, so that a waiter on the group is not held up
    // by it.
    syncer_->Wg.Done();
    return !failure;
}

JObjGenerator NewWorker(std::int64_t objNbr, const std::string& wPath,
                        utils::ParaController& syncer) {
    JObjGenerator worker(objNbr, wPath, syncer);
    worker.generateJObj();
    // The worker can be returned by value because it stores the document's size and not a view; a
    // view from Document belongs to the object it was taken from.
    return worker;
}

}  // namespace generator
