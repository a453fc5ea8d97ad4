/*
 * Parses command-line options into cells shared with the caller. String and Int64 register an
 * option with a setter that captures its cell; Parse walks the arguments from the front, and
 * parseOne looks up each option and runs its setter, so the new value shows through the pointer
 * handed out at registration. Options must therefore be defined before Parse runs. Bad arguments
 * come back as a ParseOutcome, which ParseOrExit turns into a report and an exit.
 */
#include "platform/flag/flag.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/process/panic.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace platform::flag {
namespace {

constexpr int kExitUsage = 2;

constexpr char kUsageHeader[] = "Usage of {}:\n";
constexpr char kUsageEntry[] = "  -{} {}\n    \t{}{}\n";
// A text default is shown quoted, an integer as it is.
constexpr char kDefaultPart[] = " (default {})";

constexpr char kBadSyntax[] = "bad flag syntax: {}";
constexpr char kNotDefined[] = "flag provided but not defined: -{}";
constexpr char kInvalidValue[] = "invalid value {} for flag -{}: {}";
constexpr char kNeedsArgument[] = "flag needs an argument: -{}";
constexpr char kRedefined[] = "flag redefined: {}";

constexpr char kParseError[] = "parse error";
constexpr char kOutOfRange[] = "value out of range";

// "0x" selects hexadecimal and a leading "0" octal; a lone "0" is just zero.
unsigned takeBase(std::string_view& digits) {
    // A digit must follow the prefix: "0x" alone falls through to octal, where the leftover "x" is
    // a parse error.
    if (digits.size() >= 3 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        return 16;
    }
    if (digits.size() >= 2 && digits[0] == '0') {
        digits.remove_prefix(1);
        return 8;
    }
    return 10;
}

// A malformed text is a parse error even when its digits alone would overflow.
std::pair<std::int64_t, Error> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const unsigned base = takeBase(text);
    const char* const end = text.data() + text.size();
    std::uint64_t magnitude = 0;
    const auto [stop, status] =
        std::from_chars(text.data(), end, magnitude, static_cast<int>(base));
    // On overflow from_chars still moves stop past all the digits, so a long number followed by
    // "z" is caught here and not reported as out of range.
    if (text.empty() || stop != end || status == std::errc::invalid_argument) {
        return {0, kParseError};
    }
    // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
    // is not.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (status == std::errc::result_out_of_range || magnitude > limit) {
        return {0, kOutOfRange};
    }
    // Negating while still unsigned wraps instead of overflowing, which lets a magnitude of 2^63
    // through.
    return {
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude),
        std::nullopt};
}

bool isOption(std::string_view argument) {
    // A lone "-" counts as a plain argument and ends the options. parseOne relies on the second
    // character being there.
    return argument.size() >= 2 && argument.front() == '-';
}

ParseOutcome malformed(std::string message) {
    return {ParseStatus::Malformed, std::move(message)};
}

}  // namespace

FlagSet::FlagSet(std::string programName) : programName_(std::move(programName)) {}

std::shared_ptr<std::string> FlagSet::String(std::string name, std::string defaultValue,
                                             std::string usage) {
    // Must be built before defaultValue is moved into the cell.
    std::string defaultPart =
        defaultValue.empty() ? "" : fmt::format(kDefaultPart, text::Quote(defaultValue));
    auto cell = std::make_shared<std::string>(std::move(defaultValue));
    // The setter shares ownership of the cell, so it stays valid even if the caller drops its
    // pointer.
    define(std::move(name), {"string", std::move(usage), std::move(defaultPart),
                             [cell](std::string_view value) -> Error {
                                 cell->assign(value);
                                 return std::nullopt;
                             }});
    return cell;
}

std::shared_ptr<std::int64_t> FlagSet::Int64(std::string name, std::int64_t defaultValue,
                                             std::string usage) {
    auto cell = std::make_shared<std::int64_t>(defaultValue);
    std::string defaultPart = defaultValue == 0 ? "" : fmt::format(kDefaultPart, defaultValue);
    define(std::move(name), {"int", std::move(usage), std::move(defaultPart),
                             [cell](std::string_view value) -> Error {
                                 const auto [parsed, error] = parseInteger(value);
                                 // A refused value leaves the cell as it was.
                                 if (!error) {
                                     *cell = parsed;
                                 }
                                 return error;
                             }});
    return cell;
}

void FlagSet::define(std::string name, Option option) {
    if (options_.contains(name)) {
        throw process::Panic(fmt::format(kRedefined, name));
    }
    options_.emplace(std::move(name), std::move(option));
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& arguments) {
    // Cleared first, so a malformed run or a request for help leaves no arguments of an earlier
    // run behind. Options set before the stop keep their new values.
    remaining_.clear();
    std::size_t next = 0;
    while (next < arguments.size() && isOption(arguments[next])) {
        const std::string_view argument = arguments[next++];
        // The "--" is consumed too and does not appear among the remaining arguments.
        if (argument == "--") {
            break;
        }
        ParseOutcome outcome = parseOne(argument, arguments, next);
        if (outcome.status != ParseStatus::Parsed) {
            return outcome;
        }
    }
    remaining_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
    return {ParseStatus::Parsed, ""};
}

ParseOutcome FlagSet::parseOne(std::string_view argument, const std::vector<std::string>& arguments,
                               std::size_t& next) {
    // One or two dashes name the same option; a third is bad syntax.
    std::string_view name = argument.substr(argument[1] == '-' ? 2 : 1);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
        return malformed(fmt::format(kBadSyntax, argument));
    }
    std::optional<std::string_view> value;
    // Only the first "=" splits: "-config=a=b" gives "a=b", and "-config=" gives an empty value
    // without taking the next argument.
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
    }
    const auto found = options_.find(name);
    if (found == options_.end()) {
        // Reached only when the program defines no option of that name itself.
        if (name == "h" || name == "help") {
            return {ParseStatus::HelpRequested, ""};
        }
        return malformed(fmt::format(kNotDefined, name));
    }
    if (!value) {
        // Parse has already moved next past the option. The following argument is taken even if it
        // starts with a dash, so "-port -5" sets -5, and advancing next keeps Parse from reading
        // it again.
        if (next == arguments.size()) {
            return malformed(fmt::format(kNeedsArgument, name));
        }
        value = arguments[next++];
    }
    if (const Error error = found->second.set(*value)) {
        return malformed(fmt::format(kInvalidValue, text::Quote(*value), name, *error));
    }
    return {ParseStatus::Parsed, ""};
}

void FlagSet::ParseOrExit(const std::vector<std::string>& arguments) {
    const ParseOutcome outcome = Parse(arguments);
    if (outcome.status == ParseStatus::Parsed) {
        return;
    }
    // A request for help prints the usage alone but exits with the same status.
    std::string report = outcome.status == ParseStatus::Malformed ? outcome.message + "\n" : "";
    process::WriteStderr(report + Usage());
    process::Exit(kExitUsage);
}

std::string FlagSet::Usage() const {
    std::string listing = fmt::format(kUsageHeader, programName_);
    for (const auto& [name, option] : options_) {
        fmt::format_to(std::back_inserter(listing), kUsageEntry, name, option.typeWord,
                       option.usage, option.defaultPart);
    }
    return listing;
}

}  // namespace platform::flag
