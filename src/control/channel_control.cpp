// SPDX-License-Identifier: MIT
// The command sequences of a channel's init, mode change, start and reset.
#include "control/channel_control.h"

#include <iterator>

#include "control/bit_timing.h"
#include "link/download_packets.h"
#include "link/usb_link.h"
#include "platform/platform.h"
#include "registry/adapter_table.h"

namespace velmora::control {

namespace {

// Mode words by InitConfig.mode: normal, listen-only, self-test.
constexpr ModeWords kInitModeWords[] = {{0, 0x21}, {2, 0x21}, {4, 0x30}};

// Records the failure in the status word and still hands the result back, so each caller decides
// whether to stop: applyMode and resetChannel do, initChannel carries on.
uint32_t send(const link::WriteTicket& ticket, uint32_t channel, uint32_t code, uint32_t param0, uint32_t param1) {
    const uint32_t result = link::SendCommand(ticket, channel, code, param0, param1);
    if (result != link::LINK_OK) reportFailure(ticket.deviceIndex, STATUS_LINK_FAILED);
    return result;
}

}  // namespace

ModeWords modeWordsForInitMode(uint8_t mode) {
    // Modes 0 to 2 pick their own entry; 3 and above fall back to entry 0, which keeps the index
    // inside the table.
    return mode < std::size(kInitModeWords) ? kInitModeWords[mode] : kInitModeWords[0];
}

uint32_t initChannel(uint32_t deviceIndex, uint32_t channel, const InitConfig& config) {
    ChannelSlot& slot = channelAt(deviceIndex, channel);
    slot.configuration = config;
    slot.configuredMode.store(config.mode, std::memory_order_relaxed);
    // A mask bit of 1 frees that bit from both tests. In the low four bits, code 0101 with mask
    // 0001 gives must-be-one 0100 and must-be-zero 1010.
    slot.mustBeOneBits.store(config.acceptance_code & ~config.acceptance_mask, std::memory_order_relaxed);
    slot.mustBeZeroBits.store(~config.acceptance_code & ~config.acceptance_mask, std::memory_order_relaxed);
    slot.acceptanceFilterFlag.store(config.filter_flag, std::memory_order_relaxed);
    const BitTiming timing = lookupTimingPair(config.timing0, config.timing1);
    slot.frameCapacity.store(timing.frameCapacity, std::memory_order_relaxed);
    // A failed write is reported in the status word only; the configuration stands.
    send(link::writeTicket(deviceIndex), channel, link::CMD_INIT_CHANNEL, 0, 0);
    // Only stored here: the init command carries no rate, and the adapter gets it when applyMode
    // sends CMD_SET_BITRATE.
    slot.bitrateCode.store(timing.bitrateCode, std::memory_order_relaxed);
    platform::sleepMs(kInitPauseMs);
    return 1;
}

uint32_t applyMode(const link::WriteTicket& ticket, uint32_t channel, ModeWords mode) {
    const ChannelSlot& slot = channelAt(ticket.deviceIndex, channel);
    uint32_t result = send(ticket, channel, link::CMD_SET_MODE, mode.param0, mode.param1);
    if (result != link::LINK_OK) return result;
    const uint32_t bitrateCode = slot.bitrateCode.load(std::memory_order_relaxed);
    // Table code 3 is sent as 3, while a raw pair such as 0x0123 becomes 0x4001C023.
    result = send(ticket, channel, link::CMD_SET_BITRATE, bitrateParameter(bitrateCode), 0);
    if (result != link::LINK_OK) return result;
    platform::sleepMs(kModePauseMs);
    return link::LINK_OK;
}

uint32_t startChannel(uint32_t deviceIndex, uint32_t channel) {
    // Uses the mode byte that initChannel stored, so a channel has to be configured before it is
    // started for its chosen mode to apply.
    const ModeWords mode =
        modeWordsForInitMode(channelAt(deviceIndex, channel).configuredMode.load(std::memory_order_relaxed));
    return applyMode(link::writeTicket(deviceIndex), channel, mode) == link::LINK_OK ? 1 : 0;
}

uint32_t resetChannel(uint32_t deviceIndex, uint32_t channel) {
    if (send(link::writeTicket(deviceIndex), channel, link::CMD_RESET_CHANNEL, 0, 0) != link::LINK_OK) return 0;
    // Reached only once the reset command was written; after a failed write the earlier error
    // information stays readable.
    clearErrorInfo(channelAt(deviceIndex, channel));
    return 1;
}

}  // namespace velmora::control
