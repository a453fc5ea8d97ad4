/*
 * Reads one JSON value from text into a flat tape of entries and answers the queries of nodes from
 * that tape. Read rewrites lone surrogate escapes, then runs the Boost tokenizer with TapeBuilder
 * as its handler. If the shallow limit is exceeded, the partial tape is dropped and FlatReader
 * reads the same source again, feeding the same kind of handler. Entries stand in reading order, a
 * container before its contents, and closing a container fills in its length and the index just
 * past it. A node is only a tape pointer and an index, so it depends on the tape staying as it was
 * read.
 */
#include "platform/json/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/json/tape.hpp"
#include "platform/text/text.hpp"

namespace platform::json {

namespace {

constexpr std::string_view kEmptyInput = "empty JSON input";
constexpr std::string_view kTruncated = "unexpected end of JSON input";
constexpr std::string_view kTooDeep = "JSON nested deeper than 10000 levels";
constexpr std::string_view kNumberRange = "JSON number outside the range of a double";
constexpr std::string_view kInvalid = "invalid JSON: {}";

// The tokenizer recurses once per nesting level. Inputs are read with this limit first (a few
// kilobytes of stack); only deeper ones are read again by the flat reader, which keeps its open
// containers in memory, so the caller's stack size never matters.
constexpr std::size_t kShallowDepth = 128;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

using boost::json::error_code;
using boost::json::string_view;

// Returns the position of the first byte from `from` on that starts no valid sequence, or npos.
// `from` must lie on a character boundary, or a continuation byte would count as invalid.
std::size_t firstInvalidUtf8(std::string_view text, std::size_t from) {
    std::size_t at = from;
    while (at < text.size()) {
        std::uint64_t word = 0;
        // Eight bytes whose top bits are all clear are plain ASCII and are skipped at once. memcpy
        // lets the word be read from an unaligned position.
        if (at + sizeof word <= text.size()) {
            std::memcpy(&word, text.data() + at, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                at += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const auto codePoint = text::DecodeUtf8(text.substr(at));
        if (!codePoint) {
            return at;
        }
        at += codePoint->length;
    }
    return std::string_view::npos;
}

// Replaces each byte from `from` on that is not part of a valid UTF-8 sequence with U+FFFD.
void repairUtf8(std::string& text, std::size_t from) {
    const std::size_t bad = firstInvalidUtf8(text, from);
    if (bad == std::string_view::npos) {
        return;
    }
    // The tail is copied because text is rebuilt in place while the loop still reads the old
    // bytes. The bytes 61 FF 62 become 61 EF BF BD 62: each bad byte grows to three, so the length
    // must be taken after the repair.
    const std::string tail = text.substr(bad);
    text.resize(bad);
    std::string_view rest(tail);
    while (!rest.empty()) {
        const auto codePoint = text::DecodeUtf8(rest);
        if (!codePoint) {
            text += kReplacement;
            rest.remove_prefix(1);
            continue;
        }
        text.append(rest.data(), codePoint->length);
        rest.remove_prefix(codePoint->length);
    }
}

std::optional<unsigned> hexUnit(std::string_view input, std::size_t at) {
    if (at + 4 > input.size()) {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(input.data() + at, input.data() + at + 4, value, 16);
    // from_chars stops at the first character that is not a hex digit and still reports success:
    // "12G4" yields 0x12 with end two places short. The comparison of end refuses such input.
    if (ec != std::errc() || end != input.data() + at + 4) {
        return std::nullopt;
    }
    return value;
}

bool isHighSurrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// `at` may equal the input's size, where substr gives an empty view, but must not exceed it, since
// substr would throw. The caller has just read a full escape ending at `at`, which ensures this.
bool startsLowSurrogateEscape(std::string_view input, std::size_t at) {
    if (input.substr(at, 2) != "\\u") {
        return false;
    }
    const auto unit = hexUnit(input, at + 2);
    return unit && isLowSurrogate(*unit);
}

// The tokenizer refuses escapes of lone surrogates; each is rewritten as \ufffd, which has the
// same length, so positions in the input stay as they are. A backslash outside a string is a
// syntax error anyway, so pairing backslashes from the start follows the strings' escapes.
std::string_view replaceLoneSurrogates(std::string_view input, std::string& copy) {
    // The copy is made only at the first replacement, and the result views it from then on, so
    // `copy` must outlive the returned view. The scan itself keeps reading the unchanged input.
    bool copied = false;
    std::size_t at = input.find('\\');
    while (at != std::string_view::npos && at + 1 < input.size()) {
        std::size_t next = at + 2;
        const auto unit = input[at + 1] == 'u' ? hexUnit(input, at + 2) : std::nullopt;
        if (unit) {
            next = at + 6;
            const bool paired = isHighSurrogate(*unit) && startsLowSurrogateEscape(input, next);
            if (paired) {
                next += 6;
            } else if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
                if (!copied) {
                    copy.assign(input);
                    copied = true;
                }
                copy.replace(at + 2, 4, "fffd");
            }
        }
        at = input.find('\\', next);
    }
    return copied ? std::string_view(copy) : input;
}

bool hasFractionOrExponent(std::string_view literal) {
    return literal.find_first_of(".eE") != std::string_view::npos;
}

// For a literal whose value does not fit a double: whether it lies below one, so that it
// underflows to zero, rather than above the largest double.
bool isBelowOne(std::string_view literal) {
    // Compares the power of ten of the digits with that of the exponent, without computing the
    // value. For 1e-400 the order is 1 and the sum 1 - 400 is not positive, so the answer is true;
    // for 1e400 the sum is 401 and the answer false. The literal must not be empty.
    std::size_t at = literal.front() == '-' ? 1 : 0;
    long order = 0;
    bool seenDigit = false;
    for (; at < literal.size() && literal[at] >= '0' && literal[at] <= '9'; ++at) {
        seenDigit = seenDigit || literal[at] != '0';
        order += seenDigit ? 1 : 0;
    }
    if (order == 0 && at < literal.size() && literal[at] == '.') {
        for (++at; at < literal.size() && literal[at] == '0'; ++at) {
            --order;
        }
        --order;
    }
    const std::size_t exponentAt = literal.find_first_of("eE");
    if (exponentAt == std::string_view::npos) {
        return order <= 0;
    }
    std::size_t digit = exponentAt + 1;
    const bool negative = digit < literal.size() && literal[digit] == '-';
    if (digit < literal.size() && (literal[digit] == '-' || literal[digit] == '+')) {
        ++digit;
    }
    // Reading of exponent digits stops once this bound is reached, so an exponent thousands of
    // digits long does not keep growing.
    constexpr long kSaturation = 1'000'000'000;
    long exponent = 0;
    for (; digit < literal.size() && exponent < kSaturation; ++digit) {
        exponent = exponent * 10 + (literal[digit] - '0');
    }
    return order + (negative ? -exponent : exponent) <= 0;
}

// The handler of the tokenizer: appends what it reports to the tape.
class TapeBuilder {
  public:
    // The tokenizer requires these four limits of its handler; at the largest size_t they impose
    // no bound of their own.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    explicit TapeBuilder(Tape& tape) : tape_(tape) {}

    const Error& Failure() const { return failure_; }
    // The next string the tokenizer reports is a member name (the flat reader hands names over
    // as values of their own).
    void ExpectKey() { keyNext_ = true; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_array_begin(error_code&) {
        openContainer(Tag::kArray);
        return true;
    }
    // The end index is one past the last entry of the contents. In [1,[2]] the entries are outer
    // array 0, number 1, inner array 2 and number 3, so both arrays end at 4, with lengths 2 and
    // 1.
    bool on_array_end(std::size_t count, error_code&) {
        const Tape::Open open = tape_.open.back();
        tape_.open.pop_back();
        Entry& entry = tape_.entries[open.entry];
        entry.length = count;
        entry.end = tape_.entries.size();
        return true;
    }
    bool on_object_begin(error_code&) {
        openContainer(Tag::kObject);
        return true;
    }
    // The reported count is ignored because it includes repeated names; the length is what
    // orderMembers leaves. For {"b":1,"a":2,"b":3} the key entries are 1, 3 and 5, the order
    // becomes 3, 5 and the length 2, while all entries stay on the tape.
    bool on_object_end(std::size_t, error_code&) {
        const Tape::Open open = tape_.open.back();
        tape_.open.pop_back();
        // Objects nested in this one have closed already and taken their keys off the list, so
        // everything from firstKey on belongs to this object. Since the keys move to `order` only
        // at the close, each object's slice there is contiguous.
        const std::size_t first = tape_.order.size();
        tape_.order.insert(tape_.order.end(),
                           tape_.keys.begin() + static_cast<std::ptrdiff_t>(open.firstKey),
                           tape_.keys.end());
        tape_.keys.resize(open.firstKey);
        orderMembers(first);
        Entry& entry = tape_.entries[open.entry];
        entry.offset = first;
        entry.length = tape_.order.size() - first;
        entry.end = tape_.entries.size();
        return true;
    }

    bool on_string_part(string_view part, std::size_t, error_code&) {
        appendText(part);
        return true;
    }
    bool on_string(string_view part, std::size_t size, error_code& ec) {
        // Set only by the flat reader. Clearing the flag before passing the text on makes the next
        // string an ordinary value again.
        if (keyNext_) {
            keyNext_ = false;
            return on_key(part, size, ec);
        }
        finishText(part, Tag::kString);
        return true;
    }
    bool on_key_part(string_view part, std::size_t, error_code&) {
        appendText(part);
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) {
        // Recorded before finishText pushes the entry, so the current size is the index the key is
        // about to get.
        tape_.keys.push_back(tape_.entries.size());
        finishText(part, Tag::kKey);
        return true;
    }

    bool on_number_part(string_view part, error_code&) {
        tape_.literal.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t value, string_view part, error_code&) {
        const std::string_view literal = takeLiteral(part);
        // The literal -0 arrives as the integer 0, and only its text still shows the sign. This
        // must be settled before pushNumber clears the buffer that the literal may view.
        const bool negativeZero = value == 0 && literal.front() == '-';
        Entry& entry = pushNumber(negativeZero ? -0.0 : static_cast<double>(value));
        entry.form = NumberForm::kInteger;
        entry.integer = value;
        return true;
    }
    // Called for integers above the signed 64-bit maximum, such as 9223372036854775808; they keep
    // only their double value and give no Integer().
    bool on_uint64(std::uint64_t value, string_view part, error_code&) {
        takeLiteral(part);
        pushNumber(static_cast<double>(value)).form = NumberForm::kIntegerOutOfRange;
        return true;
    }
    // The tokenizer's own double is ignored and the literal converted again, for correct rounding.
    bool on_double(double, string_view part, error_code& ec) {
        const std::string_view literal = takeLiteral(part);
        double value = 0;
        const auto [end, status] =
            std::from_chars(literal.data(), literal.data() + literal.size(), value);
        // from_chars reports overflow and underflow with the same code, so isBelowOne tells them
        // apart: -1e-400 becomes -0.0, while 1e400 is refused.
        if (status == std::errc::result_out_of_range && isBelowOne(literal)) {
            value = literal.front() == '-' ? -0.0 : 0.0;
        } else if (status != std::errc() || end != literal.data() + literal.size()) {
            failure_ = std::string(kNumberRange);
            // The error code stops the tokenizer, while failure_ carries the message that Read
            // reports in preference to it.
            ec = boost::json::error::exception;
            return false;
        }
        // The right side of an assignment is evaluated first since C++17, so the literal is
        // examined before pushNumber clears its buffer. An integer too long for 64 bits also
        // arrives here and, having no fraction or exponent, is marked as out of range.
        pushNumber(value).form =
            hasFractionOrExponent(literal) ? NumberForm::kFraction : NumberForm::kIntegerOutOfRange;
        return true;
    }

    bool on_bool(bool value, error_code&) {
        push(value ? Tag::kTrue : Tag::kFalse);
        return true;
    }
    bool on_null(error_code&) {
        push(Tag::kNull);
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

  private:
    Entry& push(Tag tag) {
        Entry& entry = tape_.entries.emplace_back();
        entry.tag = tag;
        return entry;
    }

    void openContainer(Tag tag) {
        // Both sizes are taken before the push: the first is the index of the container's own
        // entry, the second the place where its member names will begin.
        tape_.open.push_back({tape_.entries.size(), tape_.keys.size()});
        push(tag);
    }

    Entry& pushNumber(double value) {
        Entry& entry = push(Tag::kNumber);
        entry.number = value;
        // takeLiteral treats an empty buffer as a number that came in one piece, so leftovers here
        // would be joined to the next number.
        tape_.literal.clear();
        return entry;
    }

    // The whole literal of a number; a view of `part` unless it arrived in pieces.
    std::string_view takeLiteral(string_view part) {
        if (tape_.literal.empty()) {
            return {part.data(), part.size()};
        }
        tape_.literal.append(part.data(), part.size());
        return tape_.literal;
    }

    void appendText(string_view part) {
        if (!inText_) {
            textStart_ = tape_.text.size();
            inText_ = true;
        }
        tape_.text.append(part.data(), part.size());
    }

    void finishText(string_view part, Tag tag) {
        // appendText runs even for an empty part, so that an empty text gets its own start. The
        // repair waits for the whole text, as a multi-byte character may be split between parts,
        // and comes before the length is measured because it can lengthen the text.
        appendText(part);
        inText_ = false;
        repairUtf8(tape_.text, textStart_);
        Entry& entry = push(tag);
        entry.offset = textStart_;
        entry.length = tape_.text.size() - textStart_;
    }

    // Sorts the object's keys from `first` on by name and keeps only the last one read of each
    // name; among equal names the entry index gives the reading order.
    void orderMembers(std::size_t first) {
        auto& order = tape_.order;
        const auto name = [this](std::size_t key) { return tape_.Text(tape_.entries[key]); };
        const auto strictlyAscending = [&](std::size_t left, std::size_t right) {
            return name(left) < name(right);
        };
        const auto begin = order.begin() + static_cast<std::ptrdiff_t>(first);
        // Names already strictly ascending hold no repeats either, so neither sorting nor dropping
        // is needed.
        if (std::adjacent_find(begin, order.end(), [&](std::size_t left, std::size_t right) {
                return !strictlyAscending(left, right);
            }) == order.end()) {
            return;
        }
        std::sort(begin, order.end(), [&](std::size_t left, std::size_t right) {
            const int compared = name(left).compare(name(right));
            return compared < 0 || (compared == 0 && left < right);
        });
        std::size_t kept = first;
        // Equal names are now neighbours in reading order, so an entry is dropped when its
        // successor has the same name. `kept` never passes `at`, so writing does not disturb the
        // names still to be compared.
        for (std::size_t at = first; at < order.size(); ++at) {
            const bool replacedLater =
                at + 1 < order.size() && name(order[at]) == name(order[at + 1]);
            if (!replacedLater) {
                order[kept++] = order[at];
            }
        }
        order.resize(kept);
    }

    Tape& tape_;
    Error failure_;
    bool inText_ = false;
    bool keyNext_ = false;
    // Meaningful only while inText_ is set and until finishText has stored it in the entry.
    std::size_t textStart_ = 0;
};

[[nodiscard]] Error describe(const error_code& ec) {
    if (ec == boost::json::error::incomplete) {
        return std::string(kTruncated);
    }
    // The shallow pass's depth error leads to a second read instead of a message, so this text is
    // reached only from the flat reader, whose limit is kMaxDepth.
    if (ec == boost::json::error::too_deep) {
        return std::string(kTooDeep);
    }
    return fmt::format(kInvalid, ec.message());
}

struct Outcome {
    std::size_t consumed = 0;
    error_code ec;
    Error failure;  // the handler's own
};

Outcome tokenize(Tape& tape, std::string_view source) {
    boost::json::parse_options options;
    options.max_depth = kShallowDepth;
    // Invalid bytes are let through here because finishText repairs them.
    options.allow_invalid_utf8 = true;
    boost::json::basic_parser<TapeBuilder> parser(options, tape);
    Outcome outcome;
    // The first argument says that no more input will come, so a value cut short is reported as
    // incomplete. Parsing stops after one value and leaves the rest unread.
    outcome.consumed = parser.write_some(false, source.data(), source.size(), outcome.ec);
    outcome.failure = parser.handler().Failure();
    return outcome;
}

bool isWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads like tokenize with the limit kMaxDepth, but walks arrays and objects itself with an
// explicit stack and hands only scalars and member names to the tokenizer, so that no native
// frame is spent per nesting level. Faults are reported with the tokenizer's own error codes.
class FlatReader {
  public:
    FlatReader(Tape& tape, std::string_view source) : parser_(options(), tape), source_(source) {}

    Outcome Run() {
        // Each step starts with at_ on a character that is not white space or at the end of the
        // source; every method that advances at_ restores this.
        State state = State::kValue;
        skipWhitespace();
        while (state != State::kDone && !outcome_.ec) {
            state = step(state);
        }
        outcome_.consumed = at_;
        outcome_.failure = parser_.handler().Failure();
        return outcome_;
    }

  private:
    enum class State { kValue, kKey, kAfterValue, kDone };
    struct Open {
        bool object;
        // Counted for arrays only; it stays 0 for objects, whose handler ignores it.
        std::size_t count;
    };

    static boost::json::parse_options options() {
        boost::json::parse_options options;
        options.allow_invalid_utf8 = true;
        return options;
    }

    State step(State state) {
        // The input may end only after a complete top-level value; in any other state something is
        // still due. The check also lets the methods below read source_[at_] without testing the
        // bounds.
        if (at_ == source_.size()) {
            if (state == State::kAfterValue && open_.empty()) {
                return State::kDone;
            }
            return fail(boost::json::error::incomplete);
        }
        switch (state) {
            case State::kValue:
                return value();
            case State::kKey:
                return key();
            case State::kAfterValue:
                return afterValue();
            case State::kDone:
                break;
        }
        return State::kDone;
    }

    State value() {
        const char c = source_[at_];
        if (c != '[' && c != '{') {
            return scalar() ? State::kAfterValue : State::kDone;
        }
        // Checked before the push, so 10000 open containers are accepted and the next one is
        // refused.
        if (open_.size() == kMaxDepth) {
            return fail(boost::json::error::too_deep);
        }
        const bool object = c == '{';
        if (object) {
            handler().on_object_begin(outcome_.ec);
        } else {
            handler().on_array_begin(outcome_.ec);
        }
        open_.push_back({object, 0});
        ++at_;
        skipWhitespace();
        // A closing bracket is accepted here only directly after the opening one. In [1,] the
        // comma leads back to value(), where the tokenizer refuses the bracket.
        if (at_ < source_.size() && source_[at_] == (object ? '}' : ']')) {
            return close();
        }
        return object ? State::kKey : element();
    }

    State key() {
        // Without this test the tokenizer would accept any scalar, such as a number, as a member
        // name.
        if (source_[at_] != '"') {
            return fail(boost::json::error::syntax);
        }
        handler().ExpectKey();
        if (!scalar()) {
            return State::kDone;
        }
        if (at_ == source_.size()) {
            return fail(boost::json::error::incomplete);
        }
        if (source_[at_] != ':') {
            return fail(boost::json::error::syntax);
        }
        ++at_;
        skipWhitespace();
        return State::kValue;
    }

    State afterValue() {
        // With nothing open the top-level value is complete, and whatever follows it stays unread.
        if (open_.empty()) {
            return State::kDone;
        }
        const char c = source_[at_];
        const bool object = open_.back().object;
        if (c == ',') {
            ++at_;
            skipWhitespace();
            return object ? State::kKey : element();
        }
        if (c != (object ? '}' : ']')) {
            return fail(boost::json::error::syntax);
        }
        return close();
    }

    State element() {
        // Counts an element when it is about to be read: [4,5] reaches 1 at the opening and 2 at
        // the comma. An empty array goes straight to close() with 0.
        ++open_.back().count;
        return State::kValue;
    }

    State close() {
        const Open done = open_.back();
        open_.pop_back();
        if (done.object) {
            handler().on_object_end(done.count, outcome_.ec);
        } else {
            handler().on_array_end(done.count, outcome_.ec);
        }
        ++at_;
        skipWhitespace();
        return State::kAfterValue;
    }

    // Reads one scalar (or member name) with the tokenizer, and the white space after it.
    bool scalar() {
        // Resetting readies the tokenizer for a new value but keeps the handler, so successive
        // scalars go on filling the same tape.
        parser_.reset();
        at_ += parser_.write_some(false, source_.data() + at_, source_.size() - at_, outcome_.ec);
        return !outcome_.ec;
    }

    void skipWhitespace() {
        while (at_ < source_.size() && isWhitespace(source_[at_])) {
            ++at_;
        }
    }

    State fail(boost::json::error code) {
        // Run stops on the error code or on kDone, so nothing is read after a fault.
        outcome_.ec = code;
        return State::kDone;
    }

    TapeBuilder& handler() { return parser_.handler(); }

    boost::json::basic_parser<TapeBuilder> parser_;
    std::string_view source_;
    std::size_t at_ = 0;
    std::vector<Open> open_;
    Outcome outcome_;
};

Kind kindOf(Tag tag) {
    switch (tag) {
        case Tag::kNull:
        case Tag::kKey:
            return Kind::kNull;
        case Tag::kFalse:
        case Tag::kTrue:
            return Kind::kBool;
        case Tag::kNumber:
            return Kind::kNumber;
        case Tag::kString:
            return Kind::kString;
        case Tag::kArray:
            return Kind::kArray;
        case Tag::kObject:
            return Kind::kObject;
    }
    return Kind::kNull;
}

}  // namespace

Document::Document() : tape_(std::make_unique<Tape>()) {
    // Gives Root an entry to point to before the first read.
    tape_->entries.emplace_back();
}
// The destructor and the moves are defined here because the header only declares Tape, and
// unique_ptr needs the complete type to delete it. A document moved from holds no tape and may
// only be destroyed or assigned to.
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Error Document::Read(std::string_view input) {
    Tape& tape = *tape_;
    tape.Reset();
    // A failed read drops what was built so far and leaves a single fresh entry, so Root still has
    // something to point to.
    const auto fail = [&tape](Error error) {
        tape.Reset();
        tape.entries.emplace_back();
        return error;
    };
    if (input.empty()) {
        return fail(std::string(kEmptyInput));
    }
    const std::string_view source = replaceLoneSurrogates(input, tape.repaired);
    Outcome outcome = tokenize(tape, source);
    if (outcome.ec == boost::json::error::too_deep) {
        tape.Reset();
        outcome = FlatReader(tape, source).Run();
    }
    // Tested before the error code because a number out of range sets both, and the handler's
    // message is the more exact one.
    if (outcome.failure) {
        return fail(std::move(outcome.failure));
    }
    if (outcome.ec) {
        return fail(describe(outcome.ec));
    }
    // Valid for the original input too, since rewriting surrogate escapes keeps every position.
    tape.consumed = outcome.consumed;
    return std::nullopt;
}

std::size_t Document::Consumed() const {
    return tape_->consumed;
}

Node Document::Root() const {
    return tape_->At(0);
}

Kind Node::Type() const {
    return kindOf(tape_->entries[index_].tag);
}

bool Node::Bool() const {
    return tape_->entries[index_].tag == Tag::kTrue;
}

double Node::Number() const {
    return tape_->entries[index_].number;
}

bool Node::IsIntegral() const {
    // Also true for integers beyond 64 bits: for 12345678901234567890 this holds although
    // Integer() gives nullopt.
    return tape_->entries[index_].form != NumberForm::kFraction;
}

std::optional<std::int64_t> Node::Integer() const {
    const Entry& entry = tape_->entries[index_];
    if (entry.form != NumberForm::kInteger) {
        return std::nullopt;
    }
    return entry.integer;
}

std::string_view Node::String() const {
    return tape_->Text(tape_->entries[index_]);
}

std::size_t Node::Size() const {
    // For an object this counts distinct names, so it can be smaller than the number of members
    // that Members() walks.
    return tape_->entries[index_].length;
}

Node::ElementRange Node::Elements() const {
    const std::size_t end = tape_->entries[index_].end;
    // The first element directly follows the array's own entry; in an empty array that index
    // already equals the end.
    return {ElementIterator(tape_, index_ + 1), ElementIterator(tape_, end)};
}

Node::MemberRange Node::Members() const {
    const std::size_t end = tape_->entries[index_].end;
    return {MemberIterator(tape_, index_ + 1), MemberIterator(tape_, end)};
}

Node::ElementIterator& Node::ElementIterator::operator++() {
    index_ = tape_->After(index_);
    return *this;
}

NodeMember Node::MemberIterator::operator*() const {
    return {tape_->Text(tape_->entries[index_]), tape_->At(index_ + 1)};
}

Node::MemberIterator& Node::MemberIterator::operator++() {
    // index_ stands on a key and its value comes right after it, so moving past the value, nested
    // contents included, reaches the next key or the end.
    index_ = tape_->After(index_ + 1);
    return *this;
}

}  // namespace platform::json
