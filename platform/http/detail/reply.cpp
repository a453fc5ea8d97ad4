/*
 * Turns a response held by a ResponseWriter into HTTP/1.1 bytes, appended to a string whose
 * earlier content stays. AppendReply writes a whole reply and AppendStreamHead only a head; both
 * start from appendHead, which drops the handler's own framing fields so that the caller can state
 * the framing itself. AppendRefusal needs no writer and builds a fixed error reply. Status lines
 * are shared by all threads, while the date text is cached per thread, so neither needs a lock.
 */
#include "platform/http/detail/reply.hpp"

// Boost's string_view needs the stream declarations that this header does not include.
#include <ostream>

#include <boost/beast/http/status.hpp>

#include <array>
#include <charconv>
#include <ctime>

#include "platform/http/header.hpp"

namespace platform::http::detail {
namespace {

namespace beastHttp = boost::beast::http;

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
constexpr int kFirstCode = 100;
constexpr int kLastCode = 999;

// "HTTP/1.1 <code> <reason>\r\n" for every code, built once.
const std::string& statusLine(int code) {
    // Initialisation of a local static is thread-safe, and the table is only read afterwards. The
    // index is not checked: code must lie in 100 to 999, so 200 reads entry 100.
    static const auto lines = [] {
        std::array<std::string, kLastCode - kFirstCode + 1> table;
        for (int c = kFirstCode; c <= kLastCode; ++c) {
            const auto status = beastHttp::int_to_status(static_cast<unsigned>(c));
            std::string reason;
            // A code unknown to Beast keeps an empty reason, but the space after the code stays,
            // as the status line's syntax requires.
            if (status != beastHttp::status::unknown) {
                reason = std::string(beastHttp::obsolete_reason(status));
            }
            table[c - kFirstCode] = "HTTP/1.1 " + std::to_string(c) + " " + reason + "\r\n";
        }
        return table;
    }();
    return lines[code - kFirstCode];
}

// Expects 0 to 99; 7 gives "07".
void appendTwoDigits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// The fixed English names keep the result independent of the locale. tm_wday counts from Sunday
// and tm_mon from January, both from 0, as the tables do; time 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string formatDate(std::time_t now) {
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::string out;
    out.append(kDays[utc.tm_wday]).append(", ");
    appendTwoDigits(out, utc.tm_mday);
    out.append(" ").append(kMonths[utc.tm_mon]).append(" ");
    out.append(std::to_string(utc.tm_year + 1900)).append(" ");
    appendTwoDigits(out, utc.tm_hour);
    out.push_back(':');
    appendTwoDigits(out, utc.tm_min);
    out.push_back(':');
    appendTwoDigits(out, utc.tm_sec);
    out.append(" GMT");
    return out;
}

// The Date value of the current second, formatted once per second and thread.
std::string_view currentDate() {
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        second = now;
        text = formatDate(now);
    }
    // The view points into this thread's text, which a later call may rewrite, so it must be
    // copied at once, as appendHead does.
    return text;
}

// A line break inside a name or value would end the field early and start another one. Each CR and
// LF becomes its own space, so the length stays the same.
void appendSanitized(std::string& out, std::string_view text) {
    for (const char c : text) {
        out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
}

bool isFramingField(std::string_view name) {
    return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
           EqualFold(name, "Connection");
}

void appendNumber(std::string& out, std::size_t value) {
    // The largest 64-bit value has 20 digits, so the conversion always fits and its error code
    // needs no check.
    std::array<char, 24> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), result.ptr);
}

// The status line, the written fields but the framing ones, and Date.
void appendHead(std::string& out, const ResponseWriter& writer) {
    const HeaderMap& header = writer.WrittenHeader();
    out.append(statusLine(writer.Status()));
    for (std::size_t i = 0; i < header.Size(); ++i) {
        const HeaderField field = header.At(i);
        if (isFramingField(field.name)) {
            continue;
        }
        appendSanitized(out, field.name);
        out.append(": ");
        appendSanitized(out, field.value);
        out.append("\r\n");
    }
    // A Date set by the handler wins, so the field is not added a second time.
    if (!header.Has("Date")) {
        out.append("Date: ").append(currentDate()).append("\r\n");
    }
}

}  // namespace

void AppendReply(std::string& out, const ResponseWriter& writer, const ReplyFraming& framing) {
    const int code = writer.Status();
    appendHead(out, writer);
    const bool withBody = StatusAllowsBody(code);
    if (withBody) {
        out.append("Content-Length: ");
        appendNumber(out, writer.Body().size());
        out.append("\r\n");
    }
    if (!framing.keepAlive) {
        out.append("Connection: close\r\n");
    } else if (framing.requestVersion < 11) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    // A reply to HEAD still announces the length of the body it leaves out.
    if (withBody && !framing.headRequest) {
        out.append(writer.Body());
    }
}

// With no length given, the end of the connection marks the end of the body, so the caller must
// close it after the last byte.
void AppendStreamHead(std::string& out, const ResponseWriter& writer) {
    appendHead(out, writer);
    out.append("Connection: close\r\n\r\n");
}

// Any code but 431 is answered as 400. The status text doubles as the body, so a 400 carries
// Content-Length 15.
void AppendRefusal(std::string& out, int statusCode) {
    const std::string_view text = statusCode == 431 ? kHeaderTooLarge : kBadRequest;
    out.append("HTTP/1.1 ").append(text);
    out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
    out.append("Content-Length: ");
    appendNumber(out, text.size());
    out.append("\r\n\r\n").append(text);
}

}  // namespace platform::http::detail
