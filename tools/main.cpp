// SPDX-License-Identifier: MIT
// velmora: the command-line tool for the adapters, in can-utils' conventions.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "commands/subcommands.h"
#include "text/tool_error.h"

namespace velmora::tool {
namespace {

// Takes the command line from raw words to a subcommand's exit status. run first removes the
// global emulator option, then answers version and help requests, and only then parses the
// remaining words against the chosen subcommand's option table and calls its run function. Lookup
// and general help share the table kSubcommands. Errors travel as exceptions up to main, which
// prints them on stderr and turns them into an exit status.
constexpr const char* kEmulatorOption = "--emulator";

// The order here is the order in the general help. A subcommand that is not in this table can be
// neither listed nor run.
const Subcommand* const kSubcommands[] = {&listCommand(),    &dumpCommand(),   &sendCommand(),  &genCommand(),
                                          &replayCommand(),  &sniffCommand(),  &slcanCommand(), &extcapCommand(),
                                          &busloadCommand(), &errorsCommand(), &demoCommand()};

std::string generalHelp() {
    std::string text =
        "usage: velmora [--emulator] SUBCOMMAND [OPTIONS] [ARGUMENTS]\n\n"
        "Lists, dumps and sends on USB-to-CAN adapters through libVelmora64.so.\n"
        "DEV:CH names a channel: device index 0..15, channel 0 or 1, for instance 0:1;\n"
        "its name in logs, velmora0.1, is accepted too.\n\n"
        "subcommands:\n";
    for (const Subcommand* command : kSubcommands) {
        std::string line = "  " + std::string(command->name);
        // Pads to a common column: "  sniff" has 7 characters and gets 5 spaces. resize also cuts,
        // so a name needs at most 9 characters to keep a gap before its summary.
        line.resize(12, ' ');
        text += line + std::string(command->summary) + "\n";
    }
    text +=
        "\n  --emulator  (anywhere on the line) use the adapter emulator beside the tool\n"
        "              instead of the system's driver library\n\n"
        "  --version   the tool's version\n\n"
        "Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) stops a command: it closes its adapters\n"
        "(their channels leave the bus) and exits. A second one ends the tool at once\n"
        "with exit status 130, also while a driver call hangs.\n\n"
        "'velmora help SUBCOMMAND' or 'velmora SUBCOMMAND --help' describes one subcommand.\n";
    return text;
}

std::string subcommandHelp(const Subcommand& command) {
    std::string usage = "usage: velmora [--emulator] " + std::string(command.name);
    if (!command.options.empty()) usage += " [OPTIONS]";
    if (!command.arguments.empty()) usage += " " + std::string(command.arguments);
    return usage + "\n\n" + std::string(command.description) + "\n\noptions:\n" + optionHelp(command.options) +
           "  -h, --help              show this help\n\n"
           "Ctrl-C stops the command and closes the adapters; a second Ctrl-C ends the tool\n"
           "at once with exit status 130, also while a driver call hangs.\n";
}

const Subcommand& findSubcommand(const std::string& name) {
    const auto found = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                    [&](const Subcommand* command) { return command->name == name; });
    if (found == std::end(kSubcommands)) throw usageError("unknown subcommand '" + name + "' (see velmora --help)");
    // The first star gives the table's pointer, the second the subcommand it points to.
    return **found;
}

// Looks at whole words before any parsing, so help is shown even when the other arguments are
// wrong. Words after "--" are plain arguments, and a -h there does not ask for help.
bool asksForHelp(const std::vector<std::string>& arguments) {
    const auto end = std::find(arguments.begin(), arguments.end(), "--");
    return std::any_of(arguments.begin(), end, [](const std::string& a) { return a == "--help" || a == "-h"; });
}

int run(std::vector<std::string> arguments) {
    // --emulator is global: taken out wherever it stands before a "--".
    const auto optionsEnd = std::find(arguments.begin(), arguments.end(), "--");
    // remove moves the kept words forward and returns their new end. For "--emulator sniff 0:1"
    // that is index 2 of 3, so one leftover word is erased. The comparison has to come before the
    // erase, which invalidates both iterators; without the option the range is empty and nothing
    // is erased.
    const auto emulatorEnd = std::remove(arguments.begin(), optionsEnd, kEmulatorOption);
    const bool useEmulator = emulatorEnd != optionsEnd;
    arguments.erase(emulatorEnd, optionsEnd);

    if (arguments.empty()) {
        // Help that nobody asked for goes to stderr with the usage status; requested help goes to
        // stdout with status 0.
        std::fputs(generalHelp().c_str(), stderr);
        return kExitUsage;
    }
    if (arguments.front() == "--version" || arguments.front() == "-V") {
        std::fputs("velmora " VELMORA_VERSION "\n", stdout);
        return 0;
    }
    const bool helpWord = arguments.front() == "help";
    if (arguments.front() == "--help" || arguments.front() == "-h" || (helpWord && arguments.size() == 1)) {
        std::fputs(generalHelp().c_str(), stdout);
        return 0;
    }
    if (helpWord && arguments.size() > 2) throw usageError("unexpected argument '" + arguments[2] + "'");
    // Index 1 exists for the help word, because "help" alone has already returned above.
    const Subcommand& command = findSubcommand(arguments[helpWord ? 1 : 0]);
    if (helpWord) {
        std::fputs(subcommandHelp(command).c_str(), stdout);
        return 0;
    }
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (asksForHelp(rest)) {
        std::fputs(subcommandHelp(command).c_str(), stdout);
        return 0;
    }
    // Optional, so that the value can be set inside the try block and used after it. command.run
    // stays outside, so its own errors do not get the hint about --help.
    std::optional<ParsedArguments> parsed;
    try {
        parsed = parseArguments(rest, command.options);
    } catch (const ToolError& error) {
        throw usageError(std::string(error.what()) + "; see velmora " + std::string(command.name) + " --help");
    }
    return command.run(*parsed, useEmulator);
}

}  // namespace
}  // namespace velmora::tool

int main(int argc, char** argv) {
    try {
        return velmora::tool::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const velmora::tool::ToolError& error) {
        // A ToolError with an empty message ends the tool silently, with its exit status alone.
        if (*error.what()) std::fprintf(stderr, "velmora: %s\n", error.what());
        return error.exitStatus();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmora: %s\n", error.what());
        return velmora::tool::kExitFailure;
    }
}
