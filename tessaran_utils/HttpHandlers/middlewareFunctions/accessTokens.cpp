/*
 * Guards handlers with access tokens read from a file. The middleware takes the token out of the
 * Authorization header and asks Find, which first gives the file a chance to be reloaded and then
 * searches the set published at that moment. Loading replaces the set only after a successful
 * read: at construction a failure is fatal, later it leaves the old set in use.
 */
#include "tessaran_utils/HttpHandlers/middlewareFunctions/accessTokens.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "essentials/injectJsonRespHeader.hpp"
#include "platform/http/header.hpp"
#include "platform/logging/logging.hpp"
#include "platform/process/panic.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"

namespace middlewareFunctions {
namespace {

constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr std::string_view kReadOnlyMark = "read";
constexpr std::string_view kBearer = "Bearer";
constexpr std::string_view kDescription = "Access denied";
constexpr std::string_view kMissingToken = "Missing or unknown access token";
constexpr std::string_view kReadOnlyToken = "The access token allows only GET routes";
constexpr const char* kCannotRead = "Cannot read access token file -> {}";
constexpr const char* kSkippedLine =
    "Access token file {}: line {} is neither a token nor a "
    "token and \"read\"; it is ignored";
constexpr const char* kReloaded = "Access token file reloaded -> ({}) with {} tokens";
constexpr const char* kReloadFailed =
    "Access token file cannot be read -> ({}); the tokens read before stay in force";
constexpr const char* kRefusedLog = "Request refused - missing or unknown access token -> ({})";
constexpr const char* kReadOnlyLog =
    "Request refused - read-only access token (line {}) on a writing route -> ({})";

std::array<unsigned char, 32> digestOf(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

// "Bearer <token>" with the scheme in any letter case; empty when there is none.
std::string_view bearerToken(std::string_view authorization) {
    // The length test comes first, so that reading the character after the scheme stays in bounds.
    // "bearer  abc " gives "abc"; "Bearer" alone and "Bearer " both give an empty token.
    if (authorization.size() <= kBearer.size() || authorization[kBearer.size()] != ' ' ||
        !platform::http::EqualFold(authorization.substr(0, kBearer.size()), kBearer)) {
        return {};
    }
    std::string_view token = authorization.substr(kBearer.size() + 1);
    while (!token.empty() && token.front() == ' ') {
        token.remove_prefix(1);
    }
    while (!token.empty() && token.back() == ' ') {
        token.remove_suffix(1);
    }
    return token;
}

// The steady clock does not jump when the system time is set, so the interval between checks stays
// true.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns to the caller after replying, unlike the guards that throw, so the caller has to stop by
// itself.
void refuse(platform::http::ResponseWriter& writer, int status, std::string_view message) {
    essentials::InjectJSONTypeToHeader(writer);
    if (status == kUnauthorized) {
        writer.Header().Set("WWW-Authenticate", kBearer);
    }
    static_cast<void>(errorHandling::IfErrBuildJSONAndOrPanic(
        writer, std::string(message), status, kDescription, essentials::Control::ReturnAfterReply));
}

}  // namespace

std::vector<tokenEntry> ParseTokenFile(std::string_view content, std::vector<int>& skipped) {
    std::vector<tokenEntry> entries;
    int number = 0;
    // Each round cuts one line off the front. A last line without a newline is still read, because
    // substr takes the rest when `end` is npos.
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        // Counted before anything is skipped, so empty lines and comments count too and the number
        // matches the line in the file.
        ++number;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        const std::size_t blank = line.find(' ');
        const std::string_view token = line.substr(0, blank);
        const std::string_view rest =
            blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        // A space must be followed by exactly "read": "abc" and "abc read" are accepted, while
        // "abc " with nothing after the space, "abc write" and " abc" are skipped.
        if (token.empty() || (blank != std::string_view::npos && rest != kReadOnlyMark)) {
            skipped.push_back(number);
            continue;
        }
        // After the test above, a space can only mean "read", so its presence alone decides
        // readOnly.
        entries.push_back({digestOf(token), blank != std::string_view::npos, number});
    }
    return entries;
}

AccessTokens::AccessTokens(std::string path, std::chrono::steady_clock::duration recheck)
    : path_(std::move(path)),
      recheck_(recheck),
      nextCheck_(nowNs() + std::chrono::nanoseconds(recheck).count()) {
    if (const platform::Error failure = load()) {
        throw platform::process::Panic(fmt::format(kCannotRead, path_), *failure);
    }
}

platform::Error AccessTokens::load() {
    // Stamped before reading, so that a change while reading is seen at the next check.
    const auto stamp = platform::fs::StampOf(path_);
    const platform::fs::FileContent content = platform::fs::ReadWholeFile(path_);
    // Leaves both stamp_ and tokens_ as they were. After a failed reload the stamp therefore still
    // differs, and the next check tries again.
    if (content.error) {
        return content.error;
    }
    std::vector<int> skipped;
    auto entries = std::make_shared<const tokenSet>(ParseTokenFile(content.bytes, skipped));
    for (const int line : skipped) {
        platform::logging::Warningf(kSkippedLine, path_, line);
    }
    stamp_ = stamp;
    std::lock_guard lock(publish_);
    tokens_ = std::move(entries);
    return std::nullopt;
}

// The returned copy keeps its set alive, so a search can finish on it while a reload publishes
// another.
std::shared_ptr<const AccessTokens::tokenSet> AccessTokens::current() const {
    std::lock_guard lock(publish_);
    return tokens_;
}

void AccessTokens::reloadIfChanged() {
    const std::int64_t now = nowNs();
    // The time is tested first, so the flag is touched only when a check is due. A request that
    // finds the flag already set leaves it alone, since it belongs to another.
    if (now < nextCheck_.load(std::memory_order_relaxed) ||
        checking_.exchange(true, std::memory_order_acquire)) {
        return;
    }
    // Moved on before the file is looked at, so a failed reload also waits a full interval: with
    // one second, a check at 10 s puts the next at 11 s.
    nextCheck_.store(now + std::chrono::nanoseconds(recheck_).count(), std::memory_order_relaxed);
    if (platform::fs::StampOf(path_) != stamp_) {
        if (const platform::Error failure = load()) {
            platform::logging::Warningf(platform::logging::Reason{*failure}, kReloadFailed, path_);
        } else {
            platform::logging::Infof(kReloaded, path_, current()->size());
        }
    }
    // Pairs with the acquire in the exchange, so the next checking request sees stamp_ as this one
    // left it.
    checking_.store(false, std::memory_order_release);
}

std::optional<tokenEntry> AccessTokens::Find(std::string_view token) {
    reloadIfChanged();
    const std::shared_ptr<const tokenSet> tokens = current();
    const auto presented = digestOf(token);
    std::optional<tokenEntry> found;
    // Every entry is compared, whatever matched before.
    for (const tokenEntry& entry : *tokens) {
        const bool same =
            CRYPTO_memcmp(entry.digest.data(), presented.data(), presented.size()) == 0;
        if (same && !found) {
            found = entry;
        }
    }
    return found;
}

// The handler keeps a reference to `tokens`, which must outlive it, but owns its copy of `next`.
platform::http::Handler MWareCheckAccessToken(AccessTokens& tokens, bool writingRoute,
                                              platform::http::Handler next) {
    return [&tokens, writingRoute, next = std::move(next)](platform::http::ResponseWriter& writer,
                                                           const platform::http::Request& request) {
        const std::string_view token = bearerToken(request.Header().Get("Authorization"));
        // An empty token is refused without a search, and so without a look at the file.
        const std::optional<tokenEntry> entry = token.empty() ? std::nullopt : tokens.Find(token);
        if (!entry) {
            refuse(writer, kUnauthorized, kMissingToken);
            platform::logging::Warningf(kRefusedLog, request.RemoteAddr());
            return;
        }
        // Only a writing route cares about the mark; on other routes a read-only token passes like
        // any other.
        if (writingRoute && entry->readOnly) {
            refuse(writer, kForbidden, kReadOnlyToken);
            platform::logging::Warningf(kReadOnlyLog, entry->line, request.RemoteAddr());
            return;
        }
        next(writer, request);
    };
}

}  // namespace middlewareFunctions
