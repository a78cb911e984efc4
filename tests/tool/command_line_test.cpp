// SPDX-License-Identifier: MIT
// The option parser: long and short forms, attached values, flags, the end
// of options, and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "tool_error.h"

namespace velmora::tool {
namespace {

// Runs short argument lists through parseArguments against one shared table of four options and
// compares what comes back: values, flags, positional arguments and refusal texts. The same table
// also feeds the help text. Two of its options take a value and two are flags, one of them without
// a short letter. The expected messages and help lines repeat the table's names and value words,
// so a change in the table has to be followed there.
constexpr OptionSpec kSpecs[] = {
    {"bitrate", 'b', "RATE", "bit rate"},
    {"count", 'n', "COUNT", "how many"},
    {"log-format", 'L', "", "log format"},
    {"listen-only", '\0', "", "listen only"},
};

ParsedArguments parse(std::vector<std::string> arguments) { return parseArguments(arguments, kSpecs); }

TEST(CommandLine, ValuesInEveryForm) {
    // The last form puts the positional argument first, so options must still be recognised after
    // it.
    const std::vector<std::vector<std::string>> forms = {
        {"--bitrate", "1M", "0:1"}, {"--bitrate=1M", "0:1"}, {"-b", "1M", "0:1"}, {"-b1M", "0:1"}, {"0:1", "-b", "1M"}};
    for (const auto& form : forms) {
        const ParsedArguments parsed = parse(form);
        EXPECT_EQ(parsed.value("bitrate"), "1M") << form[0];
        EXPECT_EQ(parsed.positional(), std::vector<std::string>{"0:1"}) << form[0];
    }
}

TEST(CommandLine, BundledShortOptions) {
    // In "-Ln5" the flag L is followed by n, which takes the rest of the word, 5, as its value. In
    // "-Ln" nothing is left, so the next argument is taken instead.
    const std::vector<std::vector<std::string>> forms = {
        {"-Ln", "5", "0:1"}, {"-Ln5", "0:1"}, {"0:1", "-L", "-n5"}, {"-n", "5", "-L", "0:1"}};
    for (const auto& form : forms) {
        const ParsedArguments parsed = parse(form);
        EXPECT_TRUE(parsed.has("log-format")) << form[0];
        EXPECT_EQ(parsed.value("count"), "5") << form[0];
        EXPECT_EQ(parsed.positional(), std::vector<std::string>{"0:1"}) << form[0];
    }
    // Parsing twice in one process starts afresh.
    EXPECT_FALSE(parse({"0:1"}).has("log-format"));
}

TEST(CommandLine, FlagsPositionalAndTheEndOfOptions) {
    // The "-n" and "x" after "--" are positional, so count keeps the 5 given before it.
    const ParsedArguments parsed = parse({"-L", "0:0", "--listen-only", "-n", "5", "0:1", "--", "-n", "x"});
    EXPECT_TRUE(parsed.has("log-format"));
    EXPECT_TRUE(parsed.has("listen-only"));
    EXPECT_FALSE(parsed.has("bitrate"));
    EXPECT_EQ(parsed.value("bitrate"), std::nullopt);
    EXPECT_EQ(parsed.value("count"), "5");
    EXPECT_EQ(parsed.positional(), (std::vector<std::string>{"0:0", "0:1", "-n", "x"}));
    EXPECT_EQ(parse({"-"}).positional(), std::vector<std::string>{"-"});
    EXPECT_EQ(parse({"-n", "1", "-n", "2"}).value("count"), "2");  // the last one counts
}

TEST(CommandLine, Refusals) {
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--bitrate"}, "option '--bitrate' needs a value (RATE)"},
        {{"0:1", "-n"}, "option '-n' needs a value (COUNT)"},
        {{"--log-format=yes"}, "option '--log-format' takes no value"},
        {{"-Lx"}, "unknown option '-x'"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
        {{"-Lb"}, "option '-Lb' needs a value (RATE)"},
    };
    // For an unknown letter in a bundle the message names that letter alone, "-x" for "-Lx", but
    // for a missing value it quotes the whole word, "-Lb".
    for (const auto& c : cases) {
        try {
            parse(c.arguments);
            // This records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const ToolError& error) {
            EXPECT_EQ(error.exitStatus(), kExitUsage);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(CommandLine, HelpLines) {
    // The option without a short letter gets spaces in its place, which keeps the long names in
    // one column.
    EXPECT_EQ(optionHelp(kSpecs),
              "  -b, --bitrate RATE      bit rate\n"
              "  -n, --count COUNT       how many\n"
              "  -L, --log-format        log format\n"
              "      --listen-only       listen only\n");
}

}  // namespace
}  // namespace velmora::tool
