// SPDX-License-Identifier: MIT
// What the sending subcommands (send, gen, replay) share: sending on a
// started channel, waiting for the adapter to send what it still holds, and
// the failure of a command stopped before all of its frames went.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/adapter_session.h"
#include "runtime/driver_library.h"
#include "text/text_syntax.h"
#include "text/tool_error.h"

namespace velmora::tool {

// Sends count frames on a channel in one call; throws a failure saying how
// many had gone before (sentBefore) and the decoded status when it fails.
void transmitFrames(const VelmoraExports& vci, const OpenAdapter& adapter, ChannelAddress address,
                    const CanFrame* frames, uint32_t count, uint64_t sentBefore);
// After the last write the adapter may still hold frames that closing would
// drop: waits long enough for them to go out (Ctrl-C ends the wait).
void waitForTheAdapterToSend(uint64_t framesSent, uint32_t bitsPerSecond);
// The failure of a command that Ctrl-C or SIGTERM stopped before all of its
// frames were sent.
ToolError interruptedAfter(uint64_t sent, uint64_t total, const std::string& where);

}  // namespace velmora::tool
