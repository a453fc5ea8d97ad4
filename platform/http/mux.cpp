/*
 * Keeps a table of patterns sorted by falling length and picks from it what answers a request: a
 * handler, a redirect or a 404. Registration copies the current table under a mutex, adds one
 * entry, sorts, and publishes the copy through an atomic pointer, so lookups read it without a
 * lock. Each lookup loads that pointer once and decides everything on the table it got. A path
 * that is not clean goes to a verbatim subtree if one covers it, and is otherwise redirected.
 */
#include "platform/http/mux.hpp"

#include <algorithm>

#include "platform/process/panic.hpp"
#include "platform/text/url.hpp"

namespace platform::http {
namespace {

constexpr std::string_view kEmptyPattern = "http: invalid pattern: the pattern is empty";
constexpr std::string_view kNilHandler = "http: nil handler";
constexpr std::string_view kMultipleRegistrations = "http: multiple registrations for ";
constexpr std::string_view kNotFound = "404 page not found\n";

// Lexical clean-up of a rooted path; the result ends in "/" only when it is "/".
std::string cleanRooted(std::string_view path) {
    // The first byte is taken to be "/" and skipped, so the caller must root the path. For
    // "/a/./b/../c" the result grows to "/a", then "/a/b", falls back to "/a" and ends as "/a/c".
    std::string out = "/";
    const std::size_t n = path.size();
    std::size_t r = 1;
    while (r < n) {
        if (path[r] == '/') {
            ++r;
            continue;
        }
        if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
            continue;
        }
        // Reading path[r + 1] stays in range, because a "." in last place was already consumed by
        // the test above.
        if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            // Drops the last element: "/a/b" is cut at offset 2 to "/a". For "/a" or "/" the slash
            // is at 0, and keeping one byte leaves the root, so ".." cannot climb above it.
            const std::size_t slash = out.find_last_of('/', out.size() - 1);
            out.resize(std::max<std::size_t>(slash, 1));
            continue;
        }
        if (out.size() != 1) {
            out.push_back('/');
        }
        while (r < n && path[r] != '/') {
            out.push_back(path[r++]);
        }
    }
    return out;
}

// The path arrives decoded and is escaped again for the header; the query is still raw and is
// appended as it came.
void redirect(ResponseWriter& writer, std::string_view path, std::string_view rawQuery) {
    std::string location = text::EscapePath(path);
    if (!rawQuery.empty()) {
        location.push_back('?');
        location.append(rawQuery);
    }
    writer.Header().Set("Location", location);
    writer.WriteHeader(301);
}

void notFound(ResponseWriter& writer) {
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    // Tells browsers to keep to the declared type instead of guessing one from the body.
    writer.Header().Set("X-Content-Type-Options", "nosniff");
    writer.WriteHeader(404);
    writer.Write(kNotFound);
}

// Whether CleanPath would give the path back unchanged.
bool isClean(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    if (path.find("//") != std::string_view::npos || path.find("/./") != std::string_view::npos ||
        path.find("/../") != std::string_view::npos) {
        return false;
    }
    return !path.ends_with("/.") && !path.ends_with("/..");
}

}  // namespace

std::string CleanPath(std::string_view path) {
    if (path.empty()) {
        return "/";
    }
    // Declared out here because path may become a view into it and is read until the end.
    std::string rooted;
    if (path.front() != '/') {
        rooted = "/";
        rooted.append(path);
        path = rooted;
    }
    std::string clean = cleanRooted(path);
    // "/a/b/" keeps its slash, while "/a/b/.." becomes "/a" without one; the root already ends in
    // "/".
    if (path.back() == '/' && clean != "/") {
        clean.push_back('/');
    }
    return clean;
}

ServeMux::ServeMux() : current_(nullptr) {}

ServeMux::~ServeMux() = default;

// The empty test is stored as null, so MayBlock answers false for this pattern.
void ServeMux::Register(std::string_view pattern, Handler handler) {
    Register(pattern, std::move(handler), RequestTest());
}

void ServeMux::Register(std::string_view pattern, Handler handler, RequestTest mayBlock) {
    add(pattern, std::move(handler), std::move(mayBlock), false);
}

// A pattern without a final "/" is registered as an ordinary one.
void ServeMux::RegisterVerbatim(std::string_view pattern, Handler handler, RequestTest mayBlock) {
    add(pattern, std::move(handler), std::move(mayBlock),
        !pattern.empty() && pattern.back() == '/');
}

void ServeMux::add(std::string_view pattern, Handler handler, RequestTest mayBlock, bool verbatim) {
    if (pattern.empty()) {
        throw process::Panic(std::string(kEmptyPattern));
    }
    if (!handler) {
        throw process::Panic(std::string(kNilHandler));
    }
    // Serialises writers, so that two registrations cannot copy the same table and lose one of the
    // entries.
    std::lock_guard lock(registerMutex_);
    auto table = std::make_unique<Table>();
    if (const Table* current = current_.load(std::memory_order_acquire)) {
        table->entries = current->entries;
    }
    if (hasExact(*table, pattern)) {
        throw process::Panic(std::string(kMultipleRegistrations) + std::string(pattern));
    }
    table->entries.push_back(
        {std::string(pattern), std::make_shared<const Handler>(std::move(handler)),
         mayBlock ? std::make_shared<const RequestTest>(std::move(mayBlock)) : nullptr, verbatim});
    // Puts "/a/b" before "/a/", which lets find stop at its first match.
    std::stable_sort(
        table->entries.begin(), table->entries.end(),
        [](const Entry& a, const Entry& b) { return a.pattern.size() > b.pattern.size(); });
    // The release store pairs with the acquire loads: a reader that sees the pointer also sees the
    // sorted entries, so the table must not change after this.
    current_.store(table.get(), std::memory_order_release);
    tables_.push_back(std::move(table));
}

std::optional<std::string> ServeMux::Match(std::string_view path) const {
    const Table* table = current_.load(std::memory_order_acquire);
    if (table == nullptr) {
        return std::nullopt;
    }
    const Entry* entry = find(*table, path);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->pattern;
}

bool ServeMux::MayBlock(const Request& request) const {
    const Table* table = current_.load(std::memory_order_acquire);
    if (table == nullptr) {
        return false;
    }
    // For a path that is not clean, only a verbatim entry can lead to true.
    const Entry* entry = serving(*table, request.Path());
    return entry != nullptr && entry->mayBlock != nullptr && (*entry->mayBlock)(request);
}

void ServeMux::Serve(ResponseWriter& writer, const Request& request) const {
    static const Table kEmpty;
    const Table* current = current_.load(std::memory_order_acquire);
    const Table& table = current != nullptr ? *current : kEmpty;
    const std::string_view path = request.Path();
    // Comes before the redirects, which would otherwise rewrite the segments a verbatim handler
    // wants to see.
    if (const Entry* verbatim = isClean(path) ? nullptr : serving(table, path)) {
        (*verbatim->handler)(writer, request);
        return;
    }
    const bool clean = isClean(path);
    const std::string cleaned = clean ? std::string() : CleanPath(path);
    const std::string_view wanted = clean ? path : std::string_view(cleaned);
    // Tested on the cleaned path and before the plain clean-up redirect, so "/a//b" with "/a/b/"
    // registered gets there in one redirect. An exact "/a/b" takes precedence, but a shorter
    // subtree such as "/" does not.
    if (!hasExact(table, wanted) && hasSubtreeOf(table, wanted)) {
        redirect(writer, std::string(wanted) + "/", request.RawQuery());
        return;
    }
    if (!clean) {
        redirect(writer, cleaned, request.RawQuery());
        return;
    }
    const Entry* entry = find(table, path);
    if (entry == nullptr) {
        notFound(writer);
        return;
    }
    (*entry->handler)(writer, request);
}

Handler ServeMux::AsHandler() const {
    return [this](ResponseWriter& writer, const Request& request) { Serve(writer, request); };
}

const ServeMux::Entry* ServeMux::find(const Table& table, std::string_view path) const {
    for (const Entry& entry : table.entries) {
        const std::string_view pattern = entry.pattern;
        if (pattern == path) {
            return &entry;
        }
        // back() needs a non-empty pattern, which add guarantees.
        if (pattern.back() == '/' && path.starts_with(pattern)) {
            return &entry;
        }
    }
    return nullptr;
}

const ServeMux::Entry* ServeMux::serving(const Table& table, std::string_view path) const {
    if (isClean(path)) {
        return find(table, path);
    }
    for (const Entry& entry : table.entries) {
        // Compares the path as it came: "/v/../x" matches a verbatim "/v/".
        if (entry.verbatim && path.starts_with(entry.pattern)) {
            return &entry;
        }
    }
    return nullptr;
}

bool ServeMux::hasExact(const Table& table, std::string_view path) const {
    return std::any_of(table.entries.begin(), table.entries.end(),
                       [&](const Entry& entry) { return entry.pattern == path; });
}

bool ServeMux::hasSubtreeOf(const Table& table, std::string_view path) const {
    return std::any_of(table.entries.begin(), table.entries.end(), [&](const Entry& entry) {
        const std::string_view pattern = entry.pattern;
        // Compares without building path + "/": for "/a", a pattern of three bytes that starts
        // with "/a" and ends in "/".
        return pattern.size() == path.size() + 1 && pattern.back() == '/' &&
               pattern.starts_with(path);
    });
}

ServeMux& DefaultServeMux() {
    static ServeMux mux;
    return mux;
}

}  // namespace platform::http
