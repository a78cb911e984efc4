// SPDX-License-Identifier: MIT
// Snapshots of the emulator's view of an adapter and its channels, for
// tests that drive the emulator directly or through the library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "velmora_emulator.h"

namespace velmora::testing {

inline VemuAdapterState adapterState(uint32_t adapter) {
    VemuAdapterState state{};
    EXPECT_EQ(vemu_adapter_state(adapter, &state), 1);
    return state;
}

inline VemuChannelState channelState(uint32_t adapter, uint32_t channel) {
    VemuChannelState state{};
    EXPECT_EQ(vemu_channel_state(adapter, channel, &state), 1);
    return state;
}

inline VemuChannelCounters channelCounters(uint32_t adapter, uint32_t channel) {
    VemuChannelCounters counters{};
    EXPECT_EQ(vemu_channel_counters(adapter, channel, &counters), 1);
    return counters;
}

}  // namespace velmora::testing
