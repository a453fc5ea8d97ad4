/*
 * Appends JSON text to one string, with separators and line breaks derived from a small state.
 * Every value and key passes through beginValue, which decides whether a comma or a new line is
 * due. open and close keep one flag per open container, and the number of flags is the indentation
 * depth. Write drives these same methods from a dynamic value, with its own stack in place of
 * recursion.
 */
#include "platform/json/writer.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "platform/json/value.hpp"
#include "platform/text/number.hpp"
#include "platform/text/text.hpp"

namespace platform::json {

namespace {

constexpr std::string_view kNotFinite = "JSON has no form for the number {}";

constexpr std::array<bool, 128> kNeedsEscape = [] {
    std::array<bool, 128> table{};
    for (std::size_t c = 0; c < 0x20; ++c) {
        table[c] = true;
    }
    for (const char c : {'"', '\\', '<', '>', '&'}) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
    }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t plainFrom = 0;
    std::size_t at = 0;
    // Bytes from plainFrom up to at need no change and are not yet copied. Each escape flushes
    // this run first, then moves plainFrom past the replaced bytes, so plain text is copied in
    // blocks.
    const auto flush = [&] { out.append(text.data() + plainFrom, at - plainFrom); };
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (!kNeedsEscape[c]) {
                ++at;
                continue;
            }
            flush();
            appendEscape(out, c);
            plainFrom = ++at;
            continue;
        }
        const auto codePoint = text::DecodeUtf8(text.substr(at));
        if (!codePoint) {
            flush();
            out += "\\ufffd";
            // Only one byte is skipped, so a valid sequence starting right after a bad byte is
            // still kept.
            plainFrom = ++at;
            continue;
        }
        if (codePoint->value == 0x2028 || codePoint->value == 0x2029) {
            flush();
            out += codePoint->value == 0x2028 ? "\\u2028" : "\\u2029";
            at += codePoint->length;
            plainFrom = at;
            continue;
        }
        at += codePoint->length;
    }
    flush();
    out += '"';
}

void Writer::Key(std::string_view name) {
    beginValue();
    AppendString(out_, name);
    out_ += layout_ == Layout::kIndented ? ": " : ":";
    afterKey_ = true;
}

void Writer::Null() {
    beginValue();
    out_ += "null";
}

void Writer::Bool(bool value) {
    beginValue();
    out_ += value ? "true" : "false";
}

void Writer::Int(std::int64_t value) {
    beginValue();
    // The longest 64-bit value, the minimum, takes 20 characters with its sign, so the conversion
    // cannot run out of room.
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::Number(double value) {
    // Checked before beginValue, so a throw adds no comma and leaves the state as it was.
    if (!std::isfinite(value)) {
        throw std::invalid_argument(fmt::format(kNotFinite, value));
    }
    beginValue();
    text::AppendShortest(out_, value);
}

void Writer::String(std::string_view value) {
    beginValue();
    AppendString(out_, value);
}

void Writer::Time(const text::Time& value) {
    beginValue();
    out_ += '"';
    text::AppendRfc3339(out_, value);
    out_ += '"';
}

void Writer::Raw(std::string_view encoded) {
    beginValue();
    out_ += encoded;
}

void Writer::Write(const Value& value) {
    struct Frame {
        const Value* container;
        std::size_t next;
    };
    // Frames point into the value being written, which must not change during the walk.
    std::vector<Frame> frames;
    const auto enter = [&](const Value& item) {
        switch (item.Type()) {
            case Kind::kNull:
                return Null();
            case Kind::kBool:
                return Bool(item.AsBool());
            case Kind::kNumber:
                return Number(item.AsNumber());
            case Kind::kString:
                return String(item.AsString());
            case Kind::kArray:
                BeginArray();
                return frames.push_back({&item, 0});
            case Kind::kObject:
                BeginObject();
                return frames.push_back({&item, 0});
        }
    };
    enter(value);
    while (!frames.empty()) {
        Frame& top = frames.back();
        const Value& container = *top.container;
        if (container.Type() == Kind::kArray) {
            const Array& elements = container.AsArray();
            if (top.next == elements.size()) {
                frames.pop_back();
                EndArray();
                continue;
            }
            // The position advances before enter, whose push_back may reallocate the frames and
            // invalidate top; top must not be used after the call.
            enter(elements[top.next++]);
            continue;
        }
        const Object& members = container.AsObject();
        if (top.next == members.Size()) {
            frames.pop_back();
            EndObject();
            continue;
        }
        const Member& member = *(members.begin() + static_cast<std::ptrdiff_t>(top.next++));
        Key(member.name);
        enter(member.value);
    }
}

void Writer::beginValue() {
    // The key has already written the comma and line break for its member, so its value follows
    // directly.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // No container is open: a root value gets neither comma nor line break.
    if (hasContent_.empty()) {
        return;
    }
    if (hasContent_.back()) {
        out_ += ',';
    }
    hasContent_.back() = true;
    newLine(hasContent_.size());
}

void Writer::open(char bracket) {
    beginValue();
    out_ += bracket;
    hasContent_.push_back(false);
}

void Writer::close(char bracket) {
    // An empty container closes on the same line, as {} or []. Otherwise the flag is popped first,
    // so the bracket is indented one level less than the content: [1] in the indented layout is
    // "[", a line with one tab and 1, then "]" at the margin.
    const bool hadContent = hasContent_.back();
    hasContent_.pop_back();
    if (hadContent) {
        newLine(hasContent_.size());
    }
    out_ += bracket;
}

void Writer::newLine(std::size_t depth) {
    if (layout_ != Layout::kIndented) {
        return;
    }
    out_ += '\n';
    out_.append(depth, '\t');
}

}  // namespace platform::json
