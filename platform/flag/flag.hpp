#pragma once
// Command-line options of the programs: text and signed 64-bit integer options written as
// -name=value or -name value with one or two dashes, parsed up to the first argument that is not
// an option, and the usage listing shown on a malformed command line or a request for help.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/error.hpp"

namespace platform::flag {

enum class ParseStatus : std::uint8_t { Parsed, HelpRequested, Malformed };

struct ParseOutcome {
    ParseStatus status;
    std::string message;  // the error line without its line feed; empty unless Malformed
};

class FlagSet {
  public:
    // programName is argv[0] as invoked; it heads the usage listing.
    explicit FlagSet(std::string programName);

    // Define an option and return its value cell, which holds the default until a parse sets
    // it. The cells are shared so that they may outlive the set. Defining a name twice throws.
    std::shared_ptr<std::string> String(std::string name, std::string defaultValue,
                                        std::string usage);
    std::shared_ptr<std::int64_t> Int64(std::string name, std::int64_t defaultValue,
                                        std::string usage);

    // Parses the arguments after argv[0] into the cells; writes nothing.
    ParseOutcome Parse(const std::vector<std::string>& arguments);

    // Parse for the programs: on a malformed command line writes the message and the usage
    // listing, on a help request the listing alone, to standard error and exits with status 2.
    void ParseOrExit(const std::vector<std::string>& arguments);

    // The arguments from the first one that is not an option on ("--" itself is dropped).
    const std::vector<std::string>& Remaining() const { return remaining_; }

    std::string Usage() const;

  private:
    struct Option {
        std::string_view typeWord;
        std::string usage;
        std::string defaultPart;  // " (default ...)" or empty for a zero default
        std::function<Error(std::string_view)> set;
    };

    void define(std::string name, Option option);
    ParseOutcome parseOne(std::string_view argument, const std::vector<std::string>& arguments,
                          std::size_t& next);

    std::string programName_;
    std::map<std::string, Option, std::less<>> options_;  // ordered by name for the listing
    std::vector<std::string> remaining_;
};

}  // namespace platform::flag
