// SPDX-License-Identifier: MIT
// dump's pcapng output: a file, or standard output for "-", that gets one
// interface per dumped channel and each frame with its host time.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "text/text_syntax.h"
#include "velmora.h"

namespace velmora::tool {

class PcapngOutput {
public:
    // Writes the section and interface headers at once; throws a failure
    // ToolError when the file cannot be written.
    PcapngOutput(const std::string& path, const std::vector<ChannelAddress>& channels);
    ~PcapngOutput();
    PcapngOutput(const PcapngOutput&) = delete;
    PcapngOutput& operator=(const PcapngOutput&) = delete;

    void frame(int64_t hostUs, ChannelAddress address, const CanFrame& frame);
    // False when the reader of a pipe has gone; throws on other write errors.
    bool flush();
    bool onStandardOutput() const { return stream_ == stdout; }

private:
    void write(const std::string& bytes);

    std::FILE* stream_;
    std::string name_;
    std::vector<ChannelAddress> channels_;
};

}  // namespace velmora::tool
