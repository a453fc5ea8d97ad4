#pragma once
// Internal to the unit: the flat form in which a Document holds what it read, one entry per
// value or member name in reading order, and the walk over it in canonical member order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/document.hpp"

namespace platform::json {

enum class Tag : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kKey, kArray, kObject };

enum class NumberForm : std::uint8_t {
    kInteger,            // integral literal within the signed 64-bit range; `integer` holds it
    kIntegerOutOfRange,  // integral literal beyond it
    kFraction,           // literal with fraction or exponent
};

struct Entry {
    Tag tag = Tag::kNull;
    NumberForm form = NumberForm::kFraction;
    std::size_t offset = 0;  // string and key: start in Tape::text; object: start in Tape::order
    std::size_t length = 0;  // string and key: bytes; array: elements; object: distinct members
    std::size_t end = 0;     // array and object: index of the first entry after their content
    double number = 0;
    std::int64_t integer = 0;
};

struct Tape {
    std::vector<Entry> entries;
    std::string text;                // the decoded strings and member names, back to back
    std::vector<std::size_t> order;  // per object: its key entries by ascending name, one per name
    std::size_t consumed = 0;

    // Reused between reads: open containers, the keys of open objects, a number's literal split
    // over parts, and the input with lone surrogate escapes replaced.
    struct Open {
        std::size_t entry;
        std::size_t firstKey;
    };
    std::vector<Open> open;
    std::vector<std::size_t> keys;
    std::string literal;
    std::string repaired;

    std::string_view Text(const Entry& entry) const {
        return std::string_view(text).substr(entry.offset, entry.length);
    }
    // Index of the entry after the value that starts at index.
    std::size_t After(std::size_t index) const {
        const Entry& entry = entries[index];
        return entry.tag == Tag::kArray || entry.tag == Tag::kObject ? entry.end : index + 1;
    }
    Node At(std::size_t index) const { return Node(this, index); }
    static const Tape& Of(Node node) { return *node.tape_; }
    static std::size_t IndexOf(Node node) { return node.index_; }

    // Forgets what was read, keeping the memory.
    void Reset() {
        entries.clear();
        text.clear();
        order.clear();
        open.clear();
        keys.clear();
        literal.clear();
        consumed = 0;
    }
};

// Visits the value at `root`, depth first, objects' members in ascending name order, without
// recursion. The visitor has Scalar(const Entry&), BeginArray(), EndArray(), BeginObject(),
// Key(std::string_view) and EndObject().
template <class Visitor>
void WalkCanonical(const Tape& tape, std::size_t root, Visitor& visitor) {
    struct Frame {
        bool object;
        std::size_t next;  // object: position in Tape::order; array: entry index
        std::size_t stop;
    };
    std::vector<Frame> frames;
    const auto enter = [&](std::size_t index) {
        const Entry& entry = tape.entries[index];
        if (entry.tag == Tag::kArray) {
            visitor.BeginArray();
            frames.push_back({false, index + 1, entry.end});
            return;
        }
        if (entry.tag == Tag::kObject) {
            visitor.BeginObject();
            frames.push_back({true, entry.offset, entry.offset + entry.length});
            return;
        }
        visitor.Scalar(entry);
    };
    enter(root);
    while (!frames.empty()) {
        Frame& top = frames.back();
        if (top.next == top.stop) {
            const bool object = top.object;
            frames.pop_back();
            object ? visitor.EndObject() : visitor.EndArray();
            continue;
        }
        if (top.object) {
            const std::size_t key = tape.order[top.next++];
            visitor.Key(tape.Text(tape.entries[key]));
            enter(key + 1);
            continue;
        }
        const std::size_t element = top.next;
        top.next = tape.After(element);
        enter(element);
    }
}

}  // namespace platform::json
