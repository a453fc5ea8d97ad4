/*
 * Stores header fields as offset and length pairs into one growing text, and finds them by
 * scanning the pairs in order. Add only appends, and Del drops pairs but leaves their text behind
 * until Clear. The views handed out point into that text, so they must not be used after a later
 * Add, Set or Clear.
 */
#include "platform/http/header.hpp"

#include <algorithm>

namespace platform::http {

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x == y) {
            continue;
        }
        // Folds ASCII letters only, whatever the locale; other bytes must be identical.
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
    Span span{};
    // Offsets stay valid when text_ moves as it grows, where pointers would not. Adding "Host"
    // with value "a" to an empty map records name 0, 4 and value 4, 1. They are 32 bits wide, so
    // the text must stay below 4 GiB.
    span.nameOffset = static_cast<std::uint32_t>(text_.size());
    span.nameLength = static_cast<std::uint32_t>(name.size());
    text_.append(name);
    span.valueOffset = static_cast<std::uint32_t>(text_.size());
    span.valueLength = static_cast<std::uint32_t>(value.size());
    text_.append(value);
    spans_.push_back(span);
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
    // The field moves to the end of the order, even if it stood first.
    Del(name);
    Add(name, value);
}

void HeaderMap::Del(std::string_view name) {
    std::erase_if(spans_, [&](const Span& span) { return EqualFold(nameOf(span), name); });
}

std::string_view HeaderMap::Get(std::string_view name) const {
    for (const Span& span : spans_) {
        if (EqualFold(nameOf(span), name)) {
            return valueOf(span);
        }
    }
    return {};
}

bool HeaderMap::Has(std::string_view name) const {
    return std::any_of(spans_.begin(), spans_.end(),
                       [&](const Span& span) { return EqualFold(nameOf(span), name); });
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const Span& span : spans_) {
        if (EqualFold(nameOf(span), name)) {
            values.push_back(valueOf(span));
        }
    }
    return values;
}

HeaderField HeaderMap::At(std::size_t index) const {
    // An index past the end throws std::out_of_range.
    const Span& span = spans_.at(index);
    return {nameOf(span), valueOf(span)};
}

void HeaderMap::Clear() {
    // Clearing a string keeps its capacity, so only the swap with an empty one frees the memory. A
    // buffer of up to 16 KiB is kept for the next filling.
    constexpr std::size_t kKeptBytes = 16 * 1024;
    if (text_.capacity() > kKeptBytes) {
        std::string().swap(text_);
        std::vector<Span>().swap(spans_);
        return;
    }
    text_.clear();
    spans_.clear();
}

std::string_view HeaderMap::nameOf(const Span& span) const {
    return std::string_view(text_).substr(span.nameOffset, span.nameLength);
}

std::string_view HeaderMap::valueOf(const Span& span) const {
    return std::string_view(text_).substr(span.valueOffset, span.valueLength);
}

}  // namespace platform::http
