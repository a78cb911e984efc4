// SPDX-License-Identifier: MIT
// Writing dump's frames as pcapng.
#include "runtime/pcapng_output.h"

#include <algorithm>
#include <cerrno>

#include "runtime/line_output.h"
#include "runtime/os_network.h"
#include "text/frame_format.h"
#include "text/pcapng_format.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

// Turns frames into pcapng blocks on a file or stdout: the constructor puts out the section header
// and one interface description per channel, and frame() then appends packets that name their
// interface by its position in channels_.
constexpr const char* kStandardOutputName = "-";

}  // namespace

PcapngOutput::PcapngOutput(const std::string& path, const std::vector<ChannelAddress>& channels)
    : stream_(stdout), name_("stdout"), channels_(channels) {
    if (path == kStandardOutputName) {
        // A text-mode stdout on Windows would put 0x0D before each 0x0A byte and break the blocks.
        os::makeBinary(stdout);
    } else {
        stream_ = std::fopen(path.c_str(), "wb");
        if (stream_ == nullptr) throw failure("cannot write pcapng file '" + path + "': " + errnoText(errno));
        name_ = "pcapng file '" + path + "'";
    }
    write(pcapng::sectionHeader("velmora " VELMORA_VERSION));
    for (const ChannelAddress& address : channels_) write(pcapng::interfaceDescription(interfaceName(address)));
    flush();
}

PcapngOutput::~PcapngOutput() {
    if (stream_ != stdout) std::fclose(stream_);
}

void PcapngOutput::frame(int64_t hostUs, ChannelAddress address, const CanFrame& frame) {
    // The address must be among the constructor's channels: with channels {A, B}, a frame of B
    // gets interface 1, the second description written.
    const auto found = std::find(channels_.begin(), channels_.end(), address);
    write(pcapng::enhancedPacket(uint32_t(found - channels_.begin()), uint64_t(hostUs), frame));
}

void PcapngOutput::write(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stream_); }

bool PcapngOutput::flush() { return flushStream(stream_, name_); }

}  // namespace velmora::tool
