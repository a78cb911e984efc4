// SPDX-License-Identifier: MIT
// The option parser: long and short forms, attached values, flags, the end
// of options, and its refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/command_line.h"
#include "text/tool_error.h"

namespace velmora::tool {
namespace {

constexpr OptionSpec kSpecs[] = {
    {"bitrate", 'b', "RATE", "bit rate"},
    {"count", 'n', "COUNT", "how many"},
    {"log-format", 'L', "", "log format"},
    {"listen-only", '\0', "", "listen only"},
};

ParsedArguments parse(std::vector<std::string> arguments) { return parseArguments(arguments, kSpecs); }

TEST(CommandLine, ValuesInEveryForm) {
    const std::vector<std::vector<std::string>> forms = {
        {"--bitrate", "1M", "0:1"}, {"--bitrate=1M", "0:1"}, {"-b", "1M", "0:1"}, {"-b1M", "0:1"}, {"0:1", "-b", "1M"}};
    for (const auto& form : forms) {
        const ParsedArguments parsed = parse(form);
        EXPECT_EQ(parsed.value("bitrate"), "1M") << form[0];
        EXPECT_EQ(parsed.positional(), std::vector<std::string>{"0:1"}) << form[0];
    }
}

TEST(CommandLine, BundledShortOptions) {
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
    for (const auto& c : cases) {
        try {
            parse(c.arguments);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const ToolError& error) {
            EXPECT_EQ(error.exitStatus(), kExitUsage);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// A value that may be left out: a separate word is the option's only when
// the option accepts it (here: anything that is no channel and no option).
bool notAChannel(std::string_view word) { return word.find(':') == std::string_view::npos && word.front() != '-'; }
constexpr OptionSpec kOptionalSpecs[] = {
    {"log-format", 'L', "", "log format"},
    {"count", 'n', "COUNT", "how many"},
    {"log-file", 'l', "FILE", "log file", notAChannel},
};

TEST(CommandLine, OptionalValues) {
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::string> value;
        std::vector<std::string> positional;
    } cases[] = {
        {{"-l", "bus.log", "0:1"}, "bus.log", {"0:1"}},
        {{"0:1", "-l", "bus.log"}, "bus.log", {"0:1"}},
        {{"-lbus.log", "0:1"}, "bus.log", {"0:1"}},
        {{"--log-file", "bus.log", "0:1"}, "bus.log", {"0:1"}},
        {{"--log-file=bus.log", "0:1"}, "bus.log", {"0:1"}},
        {{"-Ll", "bus.log", "0:1"}, "bus.log", {"0:1"}},
        {{"-l", "0:1"}, "", {"0:1"}},
        {{"0:1", "-l"}, "", {"0:1"}},
        {{"--log-file", "0:1", "0:0"}, "", {"0:1", "0:0"}},
        {{"-l", "-n", "5", "0:1"}, "", {"0:1"}},
        {{"-Ll", "0:1"}, "", {"0:1"}},
        {{"-n", "5", "0:1"}, std::nullopt, {"0:1"}},
        {{"--", "-l", "x"}, std::nullopt, {"-l", "x"}},
    };
    for (const auto& c : cases) {
        const ParsedArguments parsed = parseArguments(c.arguments, kOptionalSpecs);
        EXPECT_EQ(parsed.value("log-file"), c.value) << c.arguments.front() << " " << c.arguments.back();
        EXPECT_EQ(parsed.positional(), c.positional) << c.arguments.front() << " " << c.arguments.back();
    }
    EXPECT_EQ(parseArguments(std::vector<std::string>{"-Ln", "5", "-l", "x.log"}, kOptionalSpecs).value("count"), "5");
    EXPECT_EQ(optionHelp(kOptionalSpecs).substr(optionHelp(kOptionalSpecs).rfind("  -l")),
              "  -l, --log-file [FILE]   log file\n");
}

TEST(CommandLine, HelpLines) {
    EXPECT_EQ(optionHelp(kSpecs),
              "  -b, --bitrate RATE      bit rate\n"
              "  -n, --count COUNT       how many\n"
              "  -L, --log-format        log format\n"
              "      --listen-only       listen only\n");
}

}  // namespace
}  // namespace velmora::tool
