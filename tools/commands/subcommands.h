// SPDX-License-Identifier: MIT
// The subcommands of the tool, each with its name, options, help texts and
// the function that runs it; main.cpp lists them and dispatches to one.
#pragma once

#include <span>
#include <string_view>

#include "text/command_line.h"

namespace velmora::tool {

struct Subcommand {
    std::string_view name;
    std::string_view arguments;  // after the name, in the usage line
    std::string_view summary;
    std::string_view description;  // the help text's paragraph after the usage line
    std::span<const OptionSpec> options;
    int (*run)(const ParsedArguments& arguments, bool useEmulator);
};

const Subcommand& listCommand();
const Subcommand& dumpCommand();
const Subcommand& sendCommand();
const Subcommand& busloadCommand();
const Subcommand& errorsCommand();
const Subcommand& demoCommand();
const Subcommand& genCommand();
const Subcommand& replayCommand();
const Subcommand& sniffCommand();
const Subcommand& slcanCommand();
const Subcommand& extcapCommand();

}  // namespace velmora::tool
