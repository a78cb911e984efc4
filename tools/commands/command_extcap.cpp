// SPDX-License-Identifier: MIT
// velmora extcap: Wireshark's external capture interface. Wireshark runs
// the launcher in its extcap folder to list the channels, their link type
// and settings, and to capture one: the capture is dump's pcapng output
// written to the pipe Wireshark names.
#include <cstdio>
#include <string>
#include <vector>

#include "commands/shared_options.h"
#include "commands/subcommands.h"
#include "runtime/adapter_session.h"
#include "runtime/driver_library.h"
#include "runtime/os_network.h"
#include "text/frame_format.h"
#include "text/status_text.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

// Builds the reply to --extcap-interfaces: one extcap line, then an interface line for each
// channel of each adapter that answers. With no adapter answering, the extcap line stands alone,
// which is still a complete reply.
std::string interfacesText(const VelmoraExports& vci) {
    std::string text = "extcap {version=" VELMORA_VERSION "}{help=velmora extcap --help}\n";
    for (const AnsweringAdapter& adapter : answeringAdapters(vci)) {
        for (const uint32_t channel : adapter.channels) {
            // The name goes out as the interface's value, and Wireshark hands that value back in
            // --extcap-interface. It must therefore stay in a form parseChannelAddress accepts, or
            // the listed channel could not be configured or captured.
            const std::string name = interfaceName({adapter.device, channel});
            text += "interface {value=" + name + "}{display=CAN " + name + " (adapter " +
                    std::to_string(adapter.device) + ", serial " + serialNumberText(adapter.board) + ", channel " +
                    std::to_string(channel) + ")}\n";
        }
    }
    return text;
}

// Each arg line describes one control in Wireshark's options dialog, and its call is the option
// passed back with --capture. The names must match entries of kExtcapOptions and the ones
// capture() reads.
std::string configText() {
    std::string text =
        "arg {number=0}{call=--bitrate}{display=Bit rate}{tooltip=The channel's bit rate}{type=selector}\n";
    // The selector's choices tie themselves to the bit rate through arg=0, the number given above.
    // For the name 500k the line is value {arg=0}{value=500k}{display=500kbit/s}{default=true};
    // every other name gets default=false, so at most one kind of entry is preselected.
    for (const BitrateName& rate : bitrateNames())
        text += "value {arg=0}{value=" + std::string(rate.name) + "}{display=" + std::string(rate.name) + "bit/s}" +
                (rate.name == "500k" ? "{default=true}" : "{default=false}") + "\n";
    text +=
        "arg {number=1}{call=--listen-only}{display=Listen only}{tooltip=Receive without acknowledging or "
        "sending}{type=boolflag}\n"
        "arg {number=2}{call=--filter}{display=Filters}{tooltip=candump filters, comma-separated: ID:MASK, "
        "ID~MASK}{type=string}\n";
    return text;
}

// The capture is dump with its pcapng on the pipe, which becomes standard
// output; error frames included, as Wireshark decodes them.
int capture(const ParsedArguments& arguments, const std::string& interface, bool useEmulator) {
    // Translates the extcap options into a dump command line, parses it with dump's own option
    // table and runs dump in this process, so both commands share one capture path.
    const auto fifo = arguments.value("fifo");
    if (!fifo) throw usageError("--capture needs --fifo PATH");
    std::vector<std::string> dump = {interface, "-w", "-", "-e"};
    // With no bit rate given, nothing is added and dump's own default applies.
    if (const auto rate = arguments.value("bitrate")) dump.insert(dump.end(), {"--bitrate", *rate});
    if (arguments.has("listen-only")) dump.push_back("--listen-only");
    const auto filter = arguments.value("filter");
    const auto captureFilter = arguments.value("extcap-capture-filter");
    // An empty filter counts as not given, since a dialog field left blank may arrive as an empty
    // value. With --filter "" and --extcap-capture-filter 123:7FF, dump gets --filter 123:7FF;
    // when both hold text, --filter wins and the two are not combined.
    if (filter && !filter->empty()) {
        dump.insert(dump.end(), {"--filter", *filter});
    } else if (captureFilter && !captureFilter->empty()) {
        dump.insert(dump.end(), {"--filter", *captureFilter});
    }
    const Subcommand& command = dumpCommand();
    // Parsed before the redirection, so an argument dump's parser refuses ends the command before
    // standard output is moved to the pipe.
    const ParsedArguments dumpArguments = parseArguments(dump, command.options);
    std::string error;
    // This has to come before run: dump was told to write to "-", so whatever standard output is
    // at that moment receives the pcapng data. From here on, stray text on stdout would corrupt
    // the capture.
    if (!os::redirectStandardOutput(*fifo, error)) throw failure("cannot write " + *fifo + ": " + error);
    return command.run(dumpArguments, useEmulator);
}

// Answers one query per run, the first that matches in the order below. Only the channel listing
// opens the driver here; link type and settings are answered from constants, so they work with no
// adapter plugged in.
int runExtcap(const ParsedArguments& arguments, bool useEmulator) {
    if (arguments.has("extcap-interfaces")) {
        const DriverLibrary driver(useEmulator);
        std::fputs(interfacesText(driver.vci()).c_str(), stdout);
        return 0;
    }
    const auto interface = arguments.value("extcap-interface");
    if (!interface) throw usageError("missing --extcap-interfaces or --extcap-interface velmoraD.C");
    // The parsed address is dropped: the call is there for its check of the name, made before any
    // of the queries below is answered.
    parseChannelAddress(*interface);
    if (arguments.has("extcap-dlts")) {
        std::printf("dlt {number=227}{name=CAN_SOCKETCAN}{display=SocketCAN}\n");
        return 0;
    }
    if (arguments.has("extcap-config")) {
        std::fputs(configText().c_str(), stdout);
        return 0;
    }
    if (arguments.has("capture")) return capture(arguments, *interface, useEmulator);
    throw usageError("with --extcap-interface, one of --extcap-dlts, --extcap-config or --capture");
}

// The first six names and the capture filter are fixed by Wireshark's extcap protocol and cannot
// be renamed freely. extcap-version must be listed for the parser to accept it, though runExtcap
// never reads it.
constexpr OptionSpec kExtcapOptions[] = {
    {"extcap-interfaces", '\0', "", "list the channels of the adapters that answer"},
    {"extcap-version", '\0', "VERSION", "Wireshark's version (accepted, not needed)"},
    {"extcap-interface", '\0', "velmoraD.C", "the channel the next option is about"},
    {"extcap-dlts", '\0', "", "its link type: SocketCAN (227)"},
    {"extcap-config", '\0', "", "its settings: bit rate, listen-only, filters"},
    {"capture", '\0', "", "capture it into --fifo as pcapng until Wireshark stops"},
    {"fifo", '\0', "PATH", "the pipe Wireshark reads"},
    {"extcap-capture-filter", '\0', "FILTERS", "candump filters, when --filter gives none"},
    kBitrateOption,
    kListenOnlyOption,
    {"filter", 'f', "FILTERS", "candump filters, as for dump"},
};

constexpr Subcommand kExtcap{"extcap",
                             "",
                             "Wireshark's external capture interface (run by its launcher)",
                             "Speaks Wireshark's extcap interface: Wireshark runs the launcher that the packages\n"
                             "put in its extcap folder (velmora-extcap), which runs this. Each channel of each\n"
                             "adapter that answers is an interface named velmoraD.C; a capture writes pcapng\n"
                             "of link type SocketCAN, error frames included, into the pipe Wireshark gives.",
                             kExtcapOptions,
                             runExtcap};

}  // namespace

const Subcommand& extcapCommand() { return kExtcap; }

}  // namespace velmora::tool
