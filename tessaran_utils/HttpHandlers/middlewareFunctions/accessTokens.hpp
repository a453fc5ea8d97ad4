#pragma once
// Access tokens: the token file and the guard that asks every request for
// "Authorization: Bearer <token>".
//
// The file holds one token a line, optionally followed by a blank and "read" for a token that
// may use only GET routes; empty lines and lines starting with "#" are skipped. Only SHA-256
// digests of the tokens are kept, and a presented token is compared with every one of them in
// constant time, so neither the match nor its position shows in the timing. Tokens never reach
// the log: entries name a token by its line in the file.
//
// The file is looked at again at most once a second, on the request path: one request takes
// the check (the others go on with the published set) and reloads when the file's stamp
// changed. The set is published whole as a shared reference; the lock around it is held only
// to copy or replace that reference.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/http/handler.hpp"

namespace middlewareFunctions {

struct tokenEntry {
    std::array<unsigned char, 32> digest;
    bool readOnly;
    int line;  // in the file, from 1
};

// The entries of a token file's content; lines that are neither a token nor a token and
// "read" are skipped and their numbers added to `skipped`.
std::vector<tokenEntry> ParseTokenFile(std::string_view content, std::vector<int>& skipped);

class AccessTokens {
  public:
    // Reads the file; raises platform::process::Panic when it cannot be read.
    explicit AccessTokens(std::string path,
                          std::chrono::steady_clock::duration recheck = std::chrono::seconds(1));

    // The matching entry, or nullopt for a token that is not in the file.
    std::optional<tokenEntry> Find(std::string_view token);

  private:
    using tokenSet = std::vector<tokenEntry>;
    void reloadIfChanged();
    // The system's reason when the file could not be read.
    [[nodiscard]] platform::Error load();

    std::string path_;
    std::chrono::steady_clock::duration recheck_;
    std::shared_ptr<const tokenSet> current() const;

    mutable std::mutex publish_;
    std::shared_ptr<const tokenSet> tokens_;  // guarded by publish_
    std::atomic<std::int64_t> nextCheck_;     // steady clock, nanoseconds
    std::atomic<bool> checking_ = false;
    std::optional<platform::fs::FileStamp> stamp_;  // only the checking request touches it
};

// Refuses a request without a known token with 401 ("WWW-Authenticate: Bearer") and one with
// a read-only token on a writing route with 403, both with the JSON error envelope.
platform::http::Handler MWareCheckAccessToken(AccessTokens& tokens, bool writingRoute,
                                              platform::http::Handler next);

}  // namespace middlewareFunctions
