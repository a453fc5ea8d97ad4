/*
 * Checks how FlagSet reads a command line, prints its usage text and ends the process on a bad
 * line. The in-process tests work from tables: a fresh option set parses each row's arguments, and
 * status, message and stored values are compared with the row. ParseOrExit may end the process it
 * runs in, so its tests fork a child, catch both output streams in pipes and judge the wait
 * status.
 */
#include "platform/flag/flag.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/process/panic.hpp"

namespace {

using platform::flag::FlagSet;
using platform::flag::ParseStatus;
using Args = std::vector<std::string>;

// Options are listed by name, so objects comes first although target is registered first.
constexpr char kVendrikUsage[] =
    "Usage of ./vendrik:\n"
    "  -objects int\n"
    "    \tHow many json objects should be generated (default 1)\n"
    "  -target string\n"
    "    \tThe path to the warehouse folder (default \"/home/tessaran/tessaran/warehouse\")\n";

// The option set of the injector tool, the richer of the two programs' command lines.
struct VendrikFlags {
    // Has to stay the first member: the initializers of target and objects call into it, and
    // members are built in declaration order.
    FlagSet flags{"./vendrik"};
    std::shared_ptr<std::string> target = flags.String(
        "target", "/home/tessaran/tessaran/warehouse", "The path to the warehouse folder");
    std::shared_ptr<std::int64_t> objects =
        flags.Int64("objects", 1, "How many json objects should be generated");
};

// One table row, filled by position. Target and objects are compared for failing rows too,
// remaining only when the status is Parsed.
struct ParseCase {
    Args arguments;
    ParseStatus status;
    std::string message;
    std::string target;
    std::int64_t objects;
    Args remaining;
};

constexpr char kWarehouse[] = "/home/tessaran/tessaran/warehouse";
constexpr auto kOk = ParseStatus::Parsed;
constexpr auto kHelp = ParseStatus::HelpRequested;
constexpr auto kBad = ParseStatus::Malformed;

TEST(FlagSet, ParsesTheCommandLine) {
    // An option without = takes the next argument whole, so -target -objects=9 stores the text
    // -objects=9 and leaves objects at 1. The last of repeated options wins. Parsing stops at the
    // first plain argument or lone dash, which stays in the remainder, or at --, which is dropped;
    // in -objects=4 -- -- only the first one goes. Values set before a stop are kept, as
    // -objects=3 -h=1 shows.
    const std::vector<ParseCase> cases = {
        {{}, kOk, "", kWarehouse, 1, {}},
        {{"-objects=5"}, kOk, "", kWarehouse, 5, {}},
        {{"--objects=5"}, kOk, "", kWarehouse, 5, {}},
        {{"-objects", "5"}, kOk, "", kWarehouse, 5, {}},
        {{"--target", "/x", "-objects=7"}, kOk, "", "/x", 7, {}},
        {{"-target="}, kOk, "", "", 1, {}},
        {{"-target=a=b"}, kOk, "", "a=b", 1, {}},
        {{"-target", "-objects=9"}, kOk, "", "-objects=9", 1, {}},
        {{"-objects=2", "-objects=3"}, kOk, "", kWarehouse, 3, {}},
        {{"run", "-objects=5"}, kOk, "", kWarehouse, 1, {"run", "-objects=5"}},
        {{"-objects=2", "x", "-objects=5"}, kOk, "", kWarehouse, 2, {"x", "-objects=5"}},
        {{"-", "-objects=5"}, kOk, "", kWarehouse, 1, {"-", "-objects=5"}},
        {{"", "-objects=5"}, kOk, "", kWarehouse, 1, {"", "-objects=5"}},
        {{"--", "-objects=5"}, kOk, "", kWarehouse, 1, {"-objects=5"}},
        {{"-objects=4", "--", "--"}, kOk, "", kWarehouse, 4, {"--"}},
        {{"x", "-nope"}, kOk, "", kWarehouse, 1, {"x", "-nope"}},
        {{"-h"}, kHelp, "", kWarehouse, 1, {}},
        {{"-help"}, kHelp, "", kWarehouse, 1, {}},
        {{"--help"}, kHelp, "", kWarehouse, 1, {}},
        {{"-objects=3", "-h=1"}, kHelp, "", kWarehouse, 3, {}},
        {{"---x"}, kBad, "bad flag syntax: ---x", kWarehouse, 1, {}},
        {{"-=x"}, kBad, "bad flag syntax: -=x", kWarehouse, 1, {}},
        {{"--=x"}, kBad, "bad flag syntax: --=x", kWarehouse, 1, {}},
        {{"-port=80"}, kBad, "flag provided but not defined: -port", kWarehouse, 1, {}},
        {{"--port", "80"}, kBad, "flag provided but not defined: -port", kWarehouse, 1, {}},
        {{"-objects"}, kBad, "flag needs an argument: -objects", kWarehouse, 1, {}},
        {{"--target"}, kBad, "flag needs an argument: -target", kWarehouse, 1, {}},
        {{"-objects=abc"},
         kBad,
         "invalid value \"abc\" for flag -objects: parse error",
         kWarehouse,
         1,
         {}},
        {{"-objects", "a\tb\"c"},
         kBad,
         R"(invalid value "a\tb\"c" for flag -objects: parse error)",
         kWarehouse,
         1,
         {}},
        {{"-objects=9223372036854775808"},
         kBad,
         "invalid value \"9223372036854775808\" for flag -objects: value out of range",
         kWarehouse,
         1,
         {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // Parsed values live behind the set's pointers, so a shared set would carry them into the
        // next row.
        VendrikFlags v;
        const auto outcome = v.flags.Parse(c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(*v.target, c.target);
        EXPECT_EQ(*v.objects, c.objects);
        if (c.status == kOk) {
            EXPECT_EQ(v.flags.Remaining(), c.remaining);
        }
    }
}

TEST(FlagSet, ReadsIntegersWithSignAndBasePrefix) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // After an optional sign, a leading 0 selects octal and 0x hexadecimal: 010 is 1 * 8 + 0 = 8,
    // 0x1F is 16 + 15 = 31. The magnitude of kMin, 2^63, is itself one more than kMax, so it is
    // valid only with the minus sign.
    const std::vector<std::pair<std::string, std::int64_t>> valid = {
        {"0", 0},
        {"-0", 0},
        {"+5", 5},
        {"-12", -12},
        {"007", 7},
        {"010", 8},
        {"-010", -8},
        {"0x1F", 31},
        {"0X1f", 31},
        {"+0x10", 16},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"0x7fffffffffffffff", kMax},
        {"-0x8000000000000000", kMin},
        {"0777777777777777777777", kMax},
    };
    for (const auto& [text, expected] : valid) {
        SCOPED_TRACE(text);
        VendrikFlags v;
        EXPECT_EQ(v.flags.Parse({"-objects=" + text}).status, kOk);
        EXPECT_EQ(*v.objects, expected);
    }

    // Syntax outranks range: 99999999999999999999x is a parse error although its digits alone
    // would overflow. 08 fails because octal has no digit 8. 0x8000000000000000 is 2^63, just one
    // past the maximum.
    const std::vector<std::pair<std::string, std::string>> invalid = {
        {"", "parse error"},
        {"+", "parse error"},
        {"-", "parse error"},
        {"--1", "parse error"},
        {" 1", "parse error"},
        {"1 ", "parse error"},
        {"0x", "parse error"},
        {"0x-1", "parse error"},
        {"08", "parse error"},
        {"0b1", "parse error"},
        {"0o7", "parse error"},
        {"1_000", "parse error"},
        {"1.0", "parse error"},
        {"99999999999999999999x", "parse error"},
        {"9223372036854775808", "value out of range"},
        {"-9223372036854775809", "value out of range"},
        {"0x8000000000000000", "value out of range"},
        {"-0x8000000000000001", "value out of range"},
        {"99999999999999999999", "value out of range"},
        {"01000000000000000000000", "value out of range"},
    };
    for (const auto& [text, reason] : invalid) {
        SCOPED_TRACE(text);
        VendrikFlags v;
        // Passed as a separate argument, so texts such as --1 also prove that a value is not
        // mistaken for an option.
        const auto outcome = v.flags.Parse({"-objects", text});
        EXPECT_EQ(outcome.status, kBad);
        EXPECT_EQ(outcome.message, "invalid value \"" + text + "\" for flag -objects: " + reason);
        EXPECT_EQ(*v.objects, 1);
    }
}

// Defining help turns -help into an option that takes a value, here keys. The short -h stays
// undefined and so still asks for help.
TEST(FlagSet, DefinedHelpOptionIsAnOrdinaryOption) {
    FlagSet flags("prog");
    const auto help = flags.String("help", "", "topic");
    EXPECT_EQ(flags.Parse({"-help", "keys"}).status, kOk);
    EXPECT_EQ(*help, "keys");
    EXPECT_EQ(flags.Parse({"-h"}).status, kHelp);
}

TEST(FlagSet, DefiningANameTwiceThrows) {
    FlagSet flags("prog");
    flags.String("config", "", "first");
    EXPECT_THROW(flags.Int64("config", 0, "second"), platform::process::Panic);
}

// The order of registration does not matter. An integer default of 0 is left out while -3 is
// printed, and a string default is quoted with its quote, backslash and newline escaped.
TEST(FlagSet, UsageListsOptionsByName) {
    EXPECT_EQ(VendrikFlags{}.flags.Usage(), kVendrikUsage);

    FlagSet flags("/opt/srv/tessaran");
    flags.String("config", "", "The path to the main configuration file");
    flags.Int64("zero", 0, "no default shown");
    flags.Int64("below", -3, "negative default");
    flags.String("quoted", "a\"b\\c\n", "escaped default");
    EXPECT_EQ(flags.Usage(),
              "Usage of /opt/srv/tessaran:\n"
              "  -below int\n"
              "    \tnegative default (default -3)\n"
              "  -config string\n"
              "    \tThe path to the main configuration file\n"
              "  -quoted string\n"
              "    \tescaped default (default \"a\\\"b\\\\c\\n\")\n"
              "  -zero int\n"
              "    \tno default shown\n");
}

// status is the raw value from waitpid. The initial -1 does not read as a normal exit, so the
// result of a failed pipe call cannot pass the WIFEXITED checks.
struct ChildResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Takes over the descriptor and closes it after end of file or an error. End of file comes only
// once every write end is closed.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Runs ParseOrExit in a child process and collects what it wrote and how it ended; the outputs
// are far smaller than a pipe's buffer, so reading after the child's end cannot block it.
ChildResult parseInChild(const Args& arguments) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // If ParseOrExit returns, the child leaves with _exit(0), which differs from the expected
        // 2 and skips the exit handlers and stdio buffers copied from the test process.
        VendrikFlags v;
        v.flags.ParseOrExit(arguments);
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    ChildResult result;
    ::waitpid(child, &result.status, 0);
    // The child has ended and the parent has closed its own write ends, so drain meets end of file
    // instead of blocking.
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    return result;
}

TEST(FlagSet, ParseOrExitEndsWithStatus2AndReportsOnStderr) {
    // A malformed line gives the message and then the usage, a help request the usage alone. In
    // --help -port the undefined -port is not reported.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"-port=80"}, std::string("flag provided but not defined: -port\n") + kVendrikUsage},
        {{"-objects"}, std::string("flag needs an argument: -objects\n") + kVendrikUsage},
        {{"-h"}, kVendrikUsage},
        {{"--help", "-port"}, kVendrikUsage},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const ChildResult result = parseInChild(arguments);
        ASSERT_TRUE(WIFEXITED(result.status));
        EXPECT_EQ(WEXITSTATUS(result.status), 2);
        EXPECT_EQ(result.err, expected);
        EXPECT_EQ(result.out, "");
    }
}

TEST(FlagSet, ParseOrExitReturnsOnAGoodCommandLine) {
    const ChildResult result = parseInChild({"-objects=3", "rest"});
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    EXPECT_EQ(result.err, "");
}

}  // namespace
