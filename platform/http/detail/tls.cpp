#include "platform/http/detail/tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/process/process.hpp"

namespace platform::http::detail {
namespace {

namespace ssl = boost::asio::ssl;

constexpr auto kRecheck = std::chrono::seconds(1);
constexpr std::string_view kReloadFailed =
    "http: TLS certificate {} and key {} not loaded, the previous pair stays in use: {}\n";
constexpr std::string_view kKeyEncrypted =
    "tls key {}: the key is encrypted with a passphrase, which cannot be given; use an unencrypted "
    "key";

// Called by OpenSSL in place of its terminal prompt when a key is encrypted: no passphrase is
// given, and the flag records why the key was refused.
int refusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
    *static_cast<bool*>(asked) = true;
    return 0;
}

// Takes the oldest error from OpenSSL's queue, which belongs to the thread, then empties it so
// that leftovers are not reported as the reason for a later failure.
std::string reasonOf(const boost::system::error_code& ec) {
    const unsigned long queued = ERR_get_error();
    ERR_clear_error();
    if (queued != 0) {
        char text[256];
        ERR_error_string_n(queued, text, sizeof text);
        return text;
    }
    return ec.message();
}

}  // namespace

TlsFiles::TlsFiles(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

TlsFiles::stamps TlsFiles::stampNow() const {
    return {fs::StampOf(certFile_), fs::StampOf(keyFile_)};
}

Error TlsFiles::Load() {
    // Stamped before reading, so that a change while reading is seen at the next check.
    const stamps now = stampNow();
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
    boost::system::error_code ec;
    if (context->use_certificate_chain_file(certFile_, ec); ec) {
        return fmt::format("tls certificate {}: {}", certFile_, reasonOf(ec));
    }
    bool passphraseAsked = false;
    SSL_CTX_set_default_passwd_cb(context->native_handle(), refusePassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(context->native_handle(), &passphraseAsked);
    context->use_private_key_file(keyFile_, ssl::context::pem, ec);
    // Taken off at once: the flag lives on this frame, and the context deletes what it finds there.
    SSL_CTX_set_default_passwd_cb_userdata(context->native_handle(), nullptr);
    SSL_CTX_set_default_passwd_cb(context->native_handle(), nullptr);
    if (ec && passphraseAsked) {
        ERR_clear_error();
        return fmt::format(kKeyEncrypted, keyFile_);
    }
    if (ec) {
        return fmt::format("tls key {}: {}", keyFile_, reasonOf(ec));
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        return fmt::format("tls key {}: {}", keyFile_, reasonOf({}));
    }
    context_ = std::move(context);
    loaded_ = now;
    nextCheck_ = std::chrono::steady_clock::now() + kRecheck;
    return std::nullopt;
}

std::shared_ptr<ssl::context> TlsFiles::Current() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCheck_) {
        return context_;
    }
    nextCheck_ = now + kRecheck;
    const stamps seen = stampNow();
    // Say the certificate is renewed before the key: the new certificate with the old key fails
    // once and is remembered in failed_, so later checks return here. Once the key changes too,
    // the stamps match neither record and the pair is loaded.
    if (seen == loaded_ || seen == failed_) {
        return context_;
    }
    if (Error failed = Load()) {
        // These stamps were taken before Load read the files, so a change made meanwhile differs
        // from them and is tried at the next check.
        failed_ = seen;
        process::WriteStderr(fmt::format(kReloadFailed, certFile_, keyFile_, *failed));
    }
    return context_;
}

}  // namespace platform::http::detail
