// SPDX-License-Identifier: MIT
// Writing dump's frames as pcapng.
#include "pcapng_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame_format.h"
#include "os_network.h"
#include "pcapng_format.h"
#include "tool_error.h"

namespace velmora::tool {

namespace {

// Writes frames as a pcapng stream to a file or to stdout. The constructor writes the section
// header and one interface description per channel; frame then names a channel by its position in
// channels_, so that order must stay fixed. write does not look at the result of fwrite; errors
// surface in flush through the stream's error flag.
constexpr const char* kStandardOutputName = "-";

}  // namespace

PcapngOutput::PcapngOutput(const std::string& path, const std::vector<ChannelAddress>& channels)
    : stream_(stdout), name_("stdout"), channels_(channels) {
    if (path == kStandardOutputName) {
        os::makeBinary(stdout);
    } else {
        stream_ = std::fopen(path.c_str(), "wb");
        if (stream_ == nullptr) throw failure("cannot write pcapng file '" + path + "': " + std::strerror(errno));
        name_ = "pcapng file '" + path + "'";
    }
    write(pcapng::sectionHeader("velmora " VELMORA_VERSION));
    for (const ChannelAddress& address : channels_) write(pcapng::interfaceDescription(interfaceName(address)));
    flush();
}

PcapngOutput::~PcapngOutput() {
    // stdout belongs to the process, so only a stream opened here is closed.
    if (stream_ != stdout) std::fclose(stream_);
}

void PcapngOutput::frame(int64_t hostUs, ChannelAddress address, const CanFrame& frame) {
    const auto found = std::find(channels_.begin(), channels_.end(), address);
    write(pcapng::enhancedPacket(uint32_t(found - channels_.begin()), uint64_t(hostUs), frame));
}

void PcapngOutput::write(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stream_); }

bool PcapngOutput::flush() {
    // Cleared so that an old value is not reported. If the error flag stems from an earlier write,
    // errno can stay 0 and EIO stands in.
    errno = 0;
    if (std::fflush(stream_) == 0 && !std::ferror(stream_)) return true;
    const int error = errno;
    // The reader closed the pipe: false tells the caller to stop, while other errors throw.
    if (error == EPIPE) return false;
    throw failure("cannot write " + name_ + ": " + std::strerror(error ? error : EIO));
}

}  // namespace velmora::tool
