#pragma once
// The route multiplexer: picks the handler registered for the longest pattern that matches the
// decoded path of a request. A pattern ending in "/" names a subtree and matches every path
// that begins with it; any other pattern matches only itself. Requests for a subtree root
// without its "/" and requests for paths that are not clean are redirected; a path that
// matches nothing gets 404.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::http {

class ServeMux {
  public:
    ServeMux();
    ~ServeMux();
    ServeMux(const ServeMux&) = delete;
    ServeMux& operator=(const ServeMux&) = delete;

    // Registers handler for pattern; an empty pattern, an empty handler and a pattern that is
    // registered already throw platform::process::Panic. Safe while requests are served.
    void Register(std::string_view pattern, Handler handler);
    // Register, with a test of whether the handler may block on a request (see MayBlock).
    void Register(std::string_view pattern, Handler handler, RequestTest mayBlock);
    // Register for a subtree pattern whose paths are served as they come: a path below it that
    // is not clean goes to the handler unchanged instead of being redirected, for names that
    // hold empty, "." or ".." segments.
    void RegisterVerbatim(std::string_view pattern, Handler handler, RequestTest mayBlock);

    // Whether the request goes to a handler registered with a test that says it may block on
    // it; a redirect, a 404 or a handler registered without one never does.
    bool MayBlock(const Request& request) const;

    // The pattern that serves a clean path, if any.
    std::optional<std::string> Match(std::string_view path) const;

    // Serves the request through the matching handler, or writes the redirect or the 404.
    void Serve(ResponseWriter& writer, const Request& request) const;

    // A handler that serves through this multiplexer, which must outlive it.
    Handler AsHandler() const;

  private:
    struct Entry {
        std::string pattern;
        std::shared_ptr<const Handler> handler;
        std::shared_ptr<const RequestTest> mayBlock;  // null: never
        bool verbatim = false;
    };
    // Entries by falling pattern length, so that the first match is the longest.
    struct Table {
        std::vector<Entry> entries;
    };

    const Entry* find(const Table& table, std::string_view path) const;
    // The entry that serves the path: the longest match of a clean path, a verbatim subtree
    // of one that is not clean.
    const Entry* serving(const Table& table, std::string_view path) const;
    void add(std::string_view pattern, Handler handler, RequestTest mayBlock, bool verbatim);
    bool hasExact(const Table& table, std::string_view path) const;
    // Whether path followed by "/" is a registered subtree pattern.
    bool hasSubtreeOf(const Table& table, std::string_view path) const;

    std::mutex registerMutex_;
    // Every table published so far stays alive, so that a reader never sees one freed.
    std::vector<std::unique_ptr<const Table>> tables_;
    std::atomic<const Table*> current_;
};

// The process-wide multiplexer; a server configured without a handler serves through it.
ServeMux& DefaultServeMux();

// The clean form of a path: rooted, single "/" between elements, "." and ".." resolved, and a
// trailing "/" kept.
std::string CleanPath(std::string_view path);

}  // namespace platform::http
