#pragma once
// Internal to platform/http: the TLS server context made from a PEM certificate chain and key,
// TLS 1.2 and 1.3 only with the library's default ciphers, and made anew when the files change.
//
// Current() is called once per accepted connection, under the server's lock. It looks at the
// files' stamps at most once a second; when they changed it builds a new context and publishes
// it, or, when the pair does not load (a renewal that has written the certificate but not yet
// the key, say), keeps serving with the previous one and reports once per change on standard
// error. Connections hold the context they were made with, so a replaced one lives on until
// its last connection ends.
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs/fs.hpp"
#include "platform/process/error.hpp"

namespace platform::http::detail {

class TlsFiles {
  public:
    TlsFiles(std::string certFile, std::string keyFile);

    // Loads the pair; the error text names the file and OpenSSL's reason.
    Error Load();
    std::shared_ptr<boost::asio::ssl::context> Current();

  private:
    struct stamps {
        std::optional<fs::FileStamp> cert;
        std::optional<fs::FileStamp> key;
        bool operator==(const stamps&) const = default;
    };
    stamps stampNow() const;

    std::string certFile_;
    std::string keyFile_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    stamps loaded_;
    stamps failed_;  // the stamps of the pair that last failed to load
    std::chrono::steady_clock::time_point nextCheck_;
};

}  // namespace platform::http::detail
