#pragma once
// Header fields of a request or a reply: names compare without regard to letter case, a name
// may carry several values, and the order of arrival is kept. All text lives in one buffer, so
// a map that is cleared and filled again reaches the heap only when it outgrows its capacity.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct HeaderField {
    std::string_view name;
    std::string_view value;
};

class HeaderMap {
  public:
    // Appends a value to the field, keeping the values already present.
    void Add(std::string_view name, std::string_view value);
    // Replaces every value of the field by this one.
    void Set(std::string_view name, std::string_view value);
    void Del(std::string_view name);

    // The first value of the field, or the empty text when it is absent.
    std::string_view Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    std::vector<std::string_view> Values(std::string_view name) const;

    // The fields in order of arrival, one entry per value.
    std::size_t Size() const { return spans_.size(); }
    HeaderField At(std::size_t index) const;

    // Empties the map; a buffer grown beyond a few pages by one huge header is given back.
    void Clear();

  private:
    struct Span {
        std::uint32_t nameOffset;
        std::uint32_t nameLength;
        std::uint32_t valueOffset;
        std::uint32_t valueLength;
    };

    std::string_view nameOf(const Span& span) const;
    std::string_view valueOf(const Span& span) const;

    std::string text_;
    std::vector<Span> spans_;
};

// Comparison of two field names or tokens without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform::http
