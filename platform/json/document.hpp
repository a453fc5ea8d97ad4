#pragma once
// A JSON value read from the start of an input, held in a compact form that can be walked
// (Node) without building a tree of values: the base of record decoding, of canonical encoding
// and of the dynamic value model.
//
// Reading rules: exactly one value is read and whatever follows it is left unread; an empty
// input is an error; nesting is limited to 10000 levels; bytes that are not valid UTF-8 inside
// strings and lone surrogate escapes become U+FFFD; numbers are converted from their literal
// with correct rounding, and a number outside the range of a double is an error (one too small
// to be told from zero reads as zero).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/json/kind.hpp"
#include "platform/process/error.hpp"

namespace platform::json {

inline constexpr std::size_t kMaxDepth = 10000;

struct Tape;
class Node;

class Document {
  public:
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    // Reads one value from the start of input, replacing what was read before; the memory of
    // earlier reads is reused.
    [[nodiscard]] Error Read(std::string_view input);

    // Bytes of the input taken by the last successful read: the value and the white space
    // around it.
    std::size_t Consumed() const;
    // The value read (null before the first successful read and after a failed one); valid
    // until the next Read or the end of the document.
    Node Root() const;

  private:
    std::unique_ptr<Tape> tape_;
};

class Node {
  public:
    class ElementIterator;
    class MemberIterator;
    struct ElementRange;
    struct MemberRange;

    Kind Type() const;

    // Each accessor requires the node to be of its kind.
    bool Bool() const;
    double Number() const;
    // Whether the number's literal has neither fraction nor exponent ("7", not "7.0" or "7e0").
    bool IsIntegral() const;
    // The value of an integral literal within the signed 64-bit range.
    std::optional<std::int64_t> Integer() const;
    std::string_view String() const;
    // Elements of an array; members of an object, one per name.
    std::size_t Size() const;

    // The elements of an array in order.
    ElementRange Elements() const;
    // The members of an object in the order they were read, names repeated included.
    MemberRange Members() const;

  private:
    friend struct Tape;
    Node(const Tape* tape, std::size_t index) : tape_(tape), index_(index) {}

    const Tape* tape_;
    std::size_t index_;
};

struct NodeMember {
    std::string_view name;
    Node value;
};

class Node::ElementIterator {
  public:
    Node operator*() const { return Node(tape_, index_); }
    ElementIterator& operator++();
    bool operator==(const ElementIterator& other) const { return index_ == other.index_; }

  private:
    friend class Node;
    ElementIterator(const Tape* tape, std::size_t index) : tape_(tape), index_(index) {}
    const Tape* tape_;
    std::size_t index_;
};

class Node::MemberIterator {
  public:
    NodeMember operator*() const;
    MemberIterator& operator++();
    bool operator==(const MemberIterator& other) const { return index_ == other.index_; }

  private:
    friend class Node;
    MemberIterator(const Tape* tape, std::size_t index) : tape_(tape), index_(index) {}
    const Tape* tape_;
    std::size_t index_;
};

struct Node::ElementRange {
    ElementIterator first;
    ElementIterator last;
    ElementIterator begin() const { return first; }
    ElementIterator end() const { return last; }
};

struct Node::MemberRange {
    MemberIterator first;
    MemberIterator last;
    MemberIterator begin() const { return first; }
    MemberIterator end() const { return last; }
};

}  // namespace platform::json
