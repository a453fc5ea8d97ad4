#pragma once
// The JSON writer: compact (no white space, no final line feed) or indented (each member and
// element on its own line, one tab per level, one blank after each colon, no final line feed).
// Records are written in the order the caller writes their members; dynamic values with their
// objects' members in ascending byte order of the names. Texts are escaped HTML-safe, numbers
// take their shortest form, times their RFC 3339 form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/rfc3339.hpp"

namespace platform::json {

class Value;

enum class Layout : std::uint8_t { kCompact, kIndented };

// Appends text as a quoted JSON string: backslash before '"' and '\'; \n, \r and \t; other
// characters below U+0020 and '<', '>', '&' as \u00xx; U+2028 and U+2029 as \u2028 and \u2029;
// each byte that is not valid UTF-8 as \ufffd; everything else, '/' and non-ASCII included, as
// it is.
void AppendString(std::string& out, std::string_view text);

class Writer {
  public:
    explicit Writer(Layout layout = Layout::kCompact) : layout_(layout) {}

    void BeginObject() { open('{'); }
    void EndObject() { close('}'); }
    void BeginArray() { open('['); }
    void EndArray() { close(']'); }
    // The name of the object member whose value is written next.
    void Key(std::string_view name);

    void Null();
    void Bool(bool value);
    void Int(std::int64_t value);
    // A finite number in its shortest form; a non-finite one throws std::invalid_argument,
    // since JSON has no form for it.
    void Number(double value);
    void String(std::string_view value);
    void Time(const text::Time& value);
    // A value that is already encoded, such as a canonical text, copied as it is.
    void Raw(std::string_view encoded);
    // A dynamic value, walked without recursion.
    void Write(const Value& value);

    const std::string& Text() const { return out_; }
    std::string Release() { return std::move(out_); }

  private:
    void beginValue();
    void open(char bracket);
    void close(char bracket);
    void newLine(std::size_t depth);

    std::string out_;
    Layout layout_;
    std::vector<bool> hasContent_;  // per open container: whether anything was written in it
    bool afterKey_ = false;
};

}  // namespace platform::json
