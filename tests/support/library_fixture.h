// SPDX-License-Identifier: MIT
// A gtest fixture for the library on the virtual platform: every test starts
// from a freshly loaded library (zero table, no timer, time 0) and 16
// attached adapters that answer their queries.
#pragma once

#include <gtest/gtest.h>

#include <new>

#include "link/usb_link.h"
#include "registry/adapter_table.h"
#include "registry/library_lifetime.h"
#include "velmora.h"
#include "virtual_platform.h"

namespace velmora::testing {

inline void resetLibrary() {
    VirtualPlatform::instance().clearHooks();
    // A test that played the unload leaves the library refusing calls.
    new (&registry::gLibrary) registry::LibraryState{};
    for (uint32_t device = 0; device < kDeviceCount; ++device) VCI_CloseDevice(0, device);
    VirtualPlatform::instance().reset();
    new (&gAdapterTable) AdapterTable{};
    for (uint32_t device = 0; device < kDeviceCount; ++device) new (&link::linkAt(device)) link::LinkState{};
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { resetLibrary(); }
    void TearDown() override { resetLibrary(); }

    VirtualPlatform& platform() { return VirtualPlatform::instance(); }
    FakeAdapter& fake(uint32_t device) { return platform().adapter(device); }

    // Opens an answering adapter and forgets the calls the open made.
    void openAnswering(uint32_t device) {
        ASSERT_EQ(VCI_OpenDevice(4, device, 0), 1u);
        platform().clearCalls();
    }

    ErrorInfo errorInfo(uint32_t device, uint32_t channel) {
        ErrorInfo info{};
        EXPECT_EQ(VCI_ReadErrInfo(4, device, channel, &info), 1u);
        return info;
    }
    // The status word as stored, without the read's own STATUS_NOT_OPEN renewal.
    uint32_t statusWord(uint32_t device, uint32_t channel) { return channelAt(device, channel).statusWord.load(); }

    // Queues records for the adapter and lets one poll cycle deliver them.
    void deliver(uint32_t device, const std::vector<std::vector<uint8_t>>& records) {
        for (const auto& record : records) platform().queueUpload(device, record);
        platform().advanceMs(1);
    }
};

}  // namespace velmora::testing
