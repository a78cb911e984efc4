// SPDX-License-Identifier: MIT
// Configuring, starting and resetting one channel of an open adapter.
#pragma once

#include <cstdint>

#include "link/usb_link.h"
#include "velmora.h"

namespace velmora::control {

constexpr uint32_t kInitPauseMs = 50;
constexpr uint32_t kModePauseMs = 10;

// Mode words of CMD_SET_MODE.
struct ModeWords {
    uint32_t param0;
    uint32_t param1;
};
ModeWords modeWordsForInitMode(uint8_t mode);

// Puts a channel on the bus in a mode, both commands under the ticket's
// open: CMD_SET_MODE, then CMD_SET_BITRATE for the channel's bitrate code,
// then a 10 ms pause. The failed write's result, with STATUS_LINK_FAILED
// reported, when a write fails or is refused; nothing is sent after it.
uint32_t applyMode(const link::WriteTicket& ticket, uint32_t channel, ModeWords mode);

// Each takes an open adapter and a channel 0 or 1 and returns the export's result.
uint32_t initChannel(uint32_t deviceIndex, uint32_t channel, const InitConfig& config);
uint32_t startChannel(uint32_t deviceIndex, uint32_t channel);
uint32_t resetChannel(uint32_t deviceIndex, uint32_t channel);

}  // namespace velmora::control
