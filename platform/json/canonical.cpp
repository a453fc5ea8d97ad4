/*
 * Writes a parsed JSON value as canonical text and finds members in such text without parsing it
 * again. Canonicalise reads the input into a Document and passes its root to Canonical, where
 * WalkCanonical drives a CanonicalWriter that appends to a string. The document and the scratch
 * string belong to the thread and are reused, so results are copied out of them. FindMember
 * depends on the writer's form: no white space, and names encoded by AppendString.
 */
#include "platform/json/canonical.hpp"

#include <cstring>

#include "platform/json/tape.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/number.hpp"

namespace platform::json {

namespace {

// Scratch memory kept by a thread between calls only up to this size.
constexpr std::size_t kKeptScratch = 1 << 20;

// Receives the walk's events and appends text for each. It keeps no nesting state: the last
// character written tells whether a comma is due.
class CanonicalWriter {
  public:
    CanonicalWriter(std::string& out, const Tape& tape)
        : out_(out), tape_(tape), start_(out.size()) {}

    void Scalar(const Entry& entry) {
        separate();
        switch (entry.tag) {
            case Tag::kNull:
            case Tag::kKey:
                out_ += "null";
                return;
            case Tag::kFalse:
                out_ += "false";
                return;
            case Tag::kTrue:
                out_ += "true";
                return;
            case Tag::kNumber:
                text::AppendShortest(out_, entry.number);
                return;
            case Tag::kString:
                AppendString(out_, tape_.Text(entry));
                return;
            case Tag::kArray:
            case Tag::kObject:
                return;
        }
    }
    void BeginArray() {
        separate();
        out_ += '[';
    }
    void EndArray() { out_ += ']'; }
    void BeginObject() {
        separate();
        out_ += '{';
    }
    void EndObject() { out_ += '}'; }
    void Key(std::string_view name) {
        separate();
        AppendString(out_, name);
        out_ += ':';
    }

  private:
    // A comma goes before every item that does not open a container or follow a member name.
    void separate() {
        // Text that was in the output before this writer started must not draw a comma, so the
        // first item is recognised by the starting size. After "[1" the last character is "1" and
        // a comma follows; after "[" or a name's ":" none does.
        if (out_.size() == start_) {
            return;
        }
        const char last = out_.back();
        if (last != '[' && last != '{' && last != ':') {
            out_ += ',';
        }
    }

    std::string& out_;
    const Tape& tape_;
    std::size_t start_;
};

// Index after the string that starts with the quote at `at`; npos when it is not closed. A quote
// after an odd number of backslashes is part of the text.
std::size_t skipString(std::string_view text, std::size_t at) {
    std::size_t next = at + 1;
    while (next < text.size()) {
        const void* found = std::memchr(text.data() + next, '"', text.size() - next);
        if (found == nullptr) {
            return std::string_view::npos;
        }
        const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        std::size_t backslashes = 0;
        // The bound stops the count at the opening quote. In "a\"b" the inner quote follows one
        // backslash and is skipped; after two backslashes, which encode one, the quote closes the
        // string.
        while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return quote + 1;
        }
        next = quote + 1;
    }
    return std::string_view::npos;
}

// Index of the ',' or '}' that ends the member value starting at `at`; npos when there is none.
std::size_t skipMemberValue(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        // Strings are skipped whole, so brackets and commas inside them do not count. An unclosed
        // string sets at to npos, which ends the loop. For [1,2],"b":3} the comma at 2 lies at
        // depth 1 and the result is 5.
        if (c == '"') {
            at = skipString(text, at);
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if ((c == ',' || c == '}') && depth == 0) {
            return at;
        }
        ++at;
    }
    return std::string_view::npos;
}

}  // namespace

void AppendCanonical(std::string& out, Node node) {
    CanonicalWriter writer(out, Tape::Of(node));
    WalkCanonical(Tape::Of(node), Tape::IndexOf(node), writer);
}

std::string Canonical(Node node) {
    thread_local std::string scratch;
    scratch.clear();
    AppendCanonical(scratch, node);
    // The copy is made from the length, so the caller does not inherit the capacity that the
    // scratch string has grown to.
    std::string exact(scratch.data(), scratch.size());
    if (scratch.capacity() > kKeptScratch) {
        std::string().swap(scratch);
    }
    return exact;
}

CanonicalResult Canonicalise(std::string_view input) {
    thread_local Document document;
    CanonicalResult result;
    // On an error the other fields of the result keep their defaults.
    result.error = document.Read(input);
    if (!result.error) {
        result.bytes = Canonical(document.Root());
        result.kind = document.Root().Type();
        result.consumed = document.Consumed();
    }
    // Runs after the result is filled, since replacing the document ends the life of the nodes
    // read from it.
    if (input.size() > kKeptScratch) {
        document = Document();
    }
    return result;
}

std::optional<std::string_view> FindMember(std::string_view canonicalObject,
                                           std::string_view name) {
    const std::string_view text = canonicalObject;
    if (text.size() < 2 || text.front() != '{') {
        return std::nullopt;
    }
    // The name is encoded as the writer would encode it, so that keys can be compared as raw
    // bytes, quotes included, without decoding them.
    std::string wanted;
    AppendString(wanted, name);
    std::size_t at = 1;
    while (at < text.size() && text[at] == '"') {
        const std::size_t keyEnd = skipString(text, at);
        if (keyEnd == std::string_view::npos || keyEnd >= text.size() || text[keyEnd] != ':') {
            return std::nullopt;
        }
        const std::size_t valueEnd = skipMemberValue(text, keyEnd + 1);
        if (valueEnd == std::string_view::npos) {
            return std::nullopt;
        }
        if (text.substr(at, keyEnd - at) == wanted) {
            // The result is a view into canonicalObject, which must outlive it. For
            // {"a":1,"b":[2,3]} and the name b, the key starts at 7, its colon is at 10 and the
            // value ends before 16, giving [2,3].
            return text.substr(keyEnd + 1, valueEnd - keyEnd - 1);
        }
        // Steps over the comma to the next key. After the closing brace there is no quote to find,
        // so the loop ends and the name counts as absent.
        at = valueEnd + 1;
    }
    return std::nullopt;
}

}  // namespace platform::json
