// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <algorithm>

#include "tool_error.h"

namespace velmora::tool {

namespace {

// Turns a command's argument strings into options and positionals by means of an OptionSpec table,
// and lays the same table out as help text. parseArguments looks an option up by its long or short
// name but stores it under the long name, so has and value take the long name however the user
// wrote it. A usage error is thrown before any result reaches the caller.
constexpr size_t kHelpColumn = 26;

const OptionSpec* findLong(std::span<const OptionSpec> specs, std::string_view name) {
    const auto found =
        std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.longName == name; });
    return found == specs.end() ? nullptr : &*found;
}

const OptionSpec* findShort(std::span<const OptionSpec> specs, char name) {
    const auto found =
        std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.shortName == name; });
    return found == specs.end() ? nullptr : &*found;
}

}  // namespace

bool ParsedArguments::has(std::string_view longName) const { return options_.find(longName) != options_.end(); }

std::optional<std::string> ParsedArguments::value(std::string_view longName) const {
    const auto found = options_.find(longName);
    if (found == options_.end()) return std::nullopt;
    return found->second;
}

ParsedArguments parseArguments(std::span<const std::string> arguments, std::span<const OptionSpec> specs) {
    ParsedArguments parsed;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            parsed.positional_.insert(parsed.positional_.end(), arguments.begin() + i + 1, arguments.end());
            break;
        }
        // A lone '-' is a positional, while '-5' is looked up as an option, so a negative number
        // can be a positional only after '--'.
        if (argument.size() < 2 || argument[0] != '-') {
            parsed.positional_.push_back(argument);
            continue;
        }
        const OptionSpec* spec = nullptr;
        std::optional<std::string> attached;
        if (argument[1] == '-') {
            const size_t equals = argument.find('=');
            // For '--count=5' equals is 7 and the name is the 5 characters from index 2. Without
            // '=' the huge count npos - 2 is cut at the end of the string.
            spec = findLong(specs, std::string_view(argument).substr(2, equals - 2));
            if (equals != std::string::npos) attached = argument.substr(equals + 1);
        } else {
            spec = findShort(specs, argument[1]);
            // '-n5' carries the value 5. '-tv' is not two flags but t with the attached text v,
            // which a flag refuses below.
            if (argument.size() > 2) attached = argument.substr(2);
        }
        if (spec == nullptr) throw usageError("unknown option '" + argument + "'");
        if (spec->valueName.empty()) {
            if (attached) throw usageError("option '--" + std::string(spec->longName) + "' takes no value");
            parsed.options_[std::string(spec->longName)] = "";
            continue;
        }
        if (!attached) {
            if (i + 1 == arguments.size())
                throw usageError("option '" + argument + "' needs a value (" + std::string(spec->valueName) + ")");
            // The next argument is taken even if it starts with a dash, and ++i keeps the loop
            // from reading it again.
            attached = arguments[++i];
        }
        // A repeated option keeps its last value.
        parsed.options_[std::string(spec->longName)] = *attached;
    }
    return parsed;
}

std::string optionHelp(std::span<const OptionSpec> specs) {
    std::string text;
    for (const OptionSpec& spec : specs) {
        std::string left = "  ";
        left += spec.shortName ? std::string("-") + spec.shortName + ", " : std::string("    ");
        left += "--" + std::string(spec.longName);
        if (!spec.valueName.empty()) left += " " + std::string(spec.valueName);
        // '  -n, --count COUNT' has 19 characters and is padded to 26; a left part of 30 grows to
        // 32, so at least two spaces precede the help.
        left.resize(std::max(left.size() + 2, kHelpColumn), ' ');
        // A help text of several lines continues in the help column.
        std::string help(spec.help);
        for (size_t newline = help.find('\n'); newline != std::string::npos; newline = help.find('\n', newline + 1))
            help.insert(newline + 1, kHelpColumn, ' ');
        text += left + help + "\n";
    }
    return text;
}

}  // namespace velmora::tool
