// SPDX-License-Identifier: MIT
// One subcommand's arguments, parsed by getopt_long from a table of the
// options it takes: --name VALUE, --name=VALUE, -n VALUE, -nVALUE, flags,
// bundled short options (-Ln 5), options before and after the positionals,
// and options whose value may be left out.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::tool {

struct OptionSpec {
    std::string_view longName;   // without the dashes
    char shortName;              // '\0' for none
    std::string_view valueName;  // empty for a flag
    std::string_view help;
    // Set: the value may be left out (the option's value is then ""), and a
    // separate word after the option is its value only when this accepts
    // it; otherwise that word is left to the others (-l 0:1 is -l, 0:1).
    bool (*takesWord)(std::string_view word) = nullptr;
};

class ParsedArguments {
public:
    bool has(std::string_view longName) const;
    std::optional<std::string> value(std::string_view longName) const;
    const std::vector<std::string>& positional() const { return positional_; }

private:
    friend ParsedArguments parseArguments(std::span<const std::string>, std::span<const OptionSpec>);
    std::map<std::string, std::string, std::less<>> options_;
    std::vector<std::string> positional_;
};

// Throws a usage ToolError for an unknown option or a missing value.
// "--" ends the options; a lone "-" is positional. A repeated option keeps
// its last value.
ParsedArguments parseArguments(std::span<const std::string> arguments, std::span<const OptionSpec> specs);

// The options part of a help text, one option a line.
std::string optionHelp(std::span<const OptionSpec> specs);

}  // namespace velmora::tool
