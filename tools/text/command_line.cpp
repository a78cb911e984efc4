// SPDX-License-Identifier: MIT
// Option parsing with getopt_long, and the one-line errors of a bad command line.
#include "text/command_line.h"

#include <getopt.h>

#include <algorithm>

#include "text/tool_error.h"

namespace velmora::tool {

namespace {

constexpr size_t kHelpColumn = 26;

const OptionSpec* findShort(std::span<const OptionSpec> specs, char name) {
    const auto found =
        std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.shortName == name; });
    return found == specs.end() ? nullptr : &*found;
}

// getopt_long's tables: a leading ':' reports a missing value as ':' rather
// than printing a message of its own; long options answer with 256 + index.
struct GetoptTables {
    std::string shortOptions = ":";
    std::vector<std::string> longNames;
    std::vector<option> longOptions;
};

constexpr int kLongOptionBase = 256;

GetoptTables getoptTables(std::span<const OptionSpec> specs) {
    GetoptTables tables;
    for (const OptionSpec& spec : specs) {
        if (spec.shortName == '\0') continue;
        tables.shortOptions += spec.shortName;
        if (!spec.valueName.empty()) tables.shortOptions += spec.takesWord ? "::" : ":";
    }
    tables.longNames.reserve(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        const int kind = specs[i].valueName.empty() ? no_argument
                         : specs[i].takesWord       ? optional_argument
                                                    : required_argument;
        tables.longNames.emplace_back(specs[i].longName);
        tables.longOptions.push_back(
            {tables.longNames.back().c_str(), kind, nullptr, kLongOptionBase + static_cast<int>(i)});
    }
    tables.longOptions.push_back({nullptr, 0, nullptr, 0});
    return tables;
}

const OptionSpec* findLong(std::span<const OptionSpec> specs, std::string_view name) {
    const auto found =
        std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.longName == name; });
    return found == specs.end() ? nullptr : &*found;
}

// getopt_long takes an optional value only when it is joined to its option
// (-lFILE, --log-file=FILE): a separate word that the option accepts is
// joined to it here. Returns whether word i takes word i + 1.
bool joinsNextWord(std::span<const OptionSpec> specs, const std::string& word, const std::string& next) {
    if (word.rfind("--", 0) == 0) {
        const OptionSpec* spec = findLong(specs, std::string_view(word).substr(2));
        return spec && spec->takesWord && spec->takesWord(next);
    }
    if (word.size() < 2 || word[0] != '-') return false;
    // A bundle of short flags (-Ll): only its last letter can take the word.
    for (size_t i = 1; i < word.size(); ++i) {
        const OptionSpec* spec = findShort(specs, word[i]);
        if (spec == nullptr) return false;
        if (spec->valueName.empty()) continue;
        return i + 1 == word.size() && spec->takesWord && spec->takesWord(next);
    }
    return false;
}

std::vector<std::string> withOptionalValuesJoined(std::span<const std::string> arguments,
                                                  std::span<const OptionSpec> specs) {
    std::vector<std::string> words(arguments.begin(), arguments.end());
    for (size_t i = 0; i + 1 < words.size() && words[i] != "--"; ++i) {
        if (!joinsNextWord(specs, words[i], words[i + 1])) continue;
        words[i] += (words[i].rfind("--", 0) == 0 ? "=" : "") + words[i + 1];
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    return words;
}

}  // namespace

bool ParsedArguments::has(std::string_view longName) const { return options_.find(longName) != options_.end(); }

std::optional<std::string> ParsedArguments::value(std::string_view longName) const {
    const auto found = options_.find(longName);
    if (found == options_.end()) return std::nullopt;
    return found->second;
}

ParsedArguments parseArguments(std::span<const std::string> arguments, std::span<const OptionSpec> specs) {
    const GetoptTables tables = getoptTables(specs);
    // getopt_long permutes its argv: it works on copies, behind a program name.
    std::vector<std::string> words{"velmora"};
    const std::vector<std::string> joined = withOptionalValuesJoined(arguments, specs);
    words.insert(words.end(), joined.begin(), joined.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    ParsedArguments parsed;
    opterr = 0;
    optind = 0;  // 0 starts a fresh scan (and resets getopt's state)
    const char* const shortOptions = tables.shortOptions.c_str();
    for (;;) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the tool parses its command line on the main thread, alone
        const int result = getopt_long(argc, argv.data(), shortOptions, tables.longOptions.data(), nullptr);
        if (result == -1) break;
        // The word that getopt_long was looking at when it stopped.
        const std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (result == '?') {
            if (optopt != 0 && optopt < kLongOptionBase) {
                const OptionSpec* flag = findShort(specs, static_cast<char>(optopt));
                throw usageError(flag ? "option '--" + std::string(flag->longName) + "' takes no value"
                                      : "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
            }
            if (optopt >= kLongOptionBase)
                throw usageError("option '--" + std::string(specs[optopt - kLongOptionBase].longName) +
                                 "' takes no value");
            throw usageError("unknown option '" + word.substr(0, word.find('=')) + "'");
        }
        if (result == ':') {
            const OptionSpec* spec = optopt >= kLongOptionBase ? &specs[optopt - kLongOptionBase]
                                                               : findShort(specs, static_cast<char>(optopt));
            // BSD's getopt_long (MinGW's) reports a value given to a flag
            // (--log-format=yes) this way, where glibc's answers '?'.
            if (spec->valueName.empty())
                throw usageError("option '--" + std::string(spec->longName) + "' takes no value");
            throw usageError("option '" + word + "' needs a value (" + std::string(spec->valueName) + ")");
        }
        const OptionSpec* spec =
            result >= kLongOptionBase ? &specs[result - kLongOptionBase] : findShort(specs, static_cast<char>(result));
        parsed.options_[std::string(spec->longName)] = optarg ? optarg : "";
    }
    for (int i = optind; i < argc; ++i) parsed.positional_.emplace_back(argv[i]);
    return parsed;
}

std::string optionHelp(std::span<const OptionSpec> specs) {
    std::string text;
    for (const OptionSpec& spec : specs) {
        std::string left = "  ";
        left += spec.shortName ? std::string("-") + spec.shortName + ", " : std::string("    ");
        left += "--" + std::string(spec.longName);
        if (!spec.valueName.empty()) {
            left += spec.takesWord ? " [" : " ";
            left += spec.valueName;
            if (spec.takesWord) left += ']';
        }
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
