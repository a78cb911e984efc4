// Configuring, starting and resetting one channel of an open adapter.
#pragma once

#include <cstdint>

#include "velmora.h"

namespace velmora::control {

constexpr uint32_t kInitPauseMs = 50;
constexpr uint32_t kStartPauseMs = 10;

// Mode words of CMD_SET_MODE.
struct ModeWords {
    uint32_t param0;
    uint32_t param1;
};
ModeWords modeWordsForInitMode(uint8_t mode);

// Each takes an open adapter and a channel 0 or 1.
uint32_t initChannel(uint32_t deviceIndex, uint32_t channel, const InitConfig& config);
uint32_t startChannel(uint32_t deviceIndex, uint32_t channel);
uint32_t resetChannel(uint32_t deviceIndex, uint32_t channel);

}  // namespace velmora::control
