// SPDX-License-Identifier: MIT
// The export gate table's machinery: the adapter states a row runs against,
// the records the calls use, and the fixture that runs rows. The table
// itself is in tests/unit/export_gates_test.cpp; each suite adds the rows of
// its own exports through ExportGates::runRows instead of restating them.
#pragma once

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "library_fixture.h"

namespace velmora::testing {

constexpr uint32_t kGateDevice = 3;
inline constexpr uint8_t kGatePattern = 0xA5;
inline constexpr uint16_t kReportPattern = 0xA5A5;

// The adapter state a row runs against. Every state that was answered holds
// two frames waiting on channel 0 and one on channel 1.
enum class Adapter {
    NeverOpened,
    Open,                // answered, both channels present
    OpenNotAnswering,    // reopened without an answer: open flag 1, alive flag 0
    OpenNothingPresent,  // answered, but reported no channel present
    OpenChannel0Only,    // answered, only channel 0 present
    OpenChannel1Only,    // answered, only channel 1 present
    ClosedAfterAnswer,   // answered, then closed: alive and present flags stay
};

// Records the calls read from and write into; refilled before every row.
inline InitConfig gConfig;
inline CanFrame gFrames[2];
inline ErrorInfo gErrorInfo;
inline BoardInfo gBoardInfo;
inline uint16_t gReport;
// Virtual time when the row's call began.
inline uint32_t gCallStartMs;

inline void refillRecords() {
    gConfig = InitConfig{0, 0xFFFFFFFF, 0, 0, 0x00, 0x1C, 0};
    for (auto& frame : gFrames) {
        frame = CanFrame{};
        frame.identifier = 0x123;
        frame.data_length = 1;
    }
    std::memset(&gErrorInfo, kGatePattern, sizeof gErrorInfo);
    std::memset(&gBoardInfo, kGatePattern, sizeof gBoardInfo);
    gReport = kReportPattern;
}

struct GateRow {
    const char* name;
    Adapter adapter;
    uint32_t seed0;  // status words stored before the call
    uint32_t seed1;
    uint32_t (*call)(uint32_t device);
    uint32_t result;
    uint32_t status0;  // status words stored after the call
    uint32_t status1;
    uint32_t writes;  // packets written to the adapter by the call
    bool (*holds)(uint32_t device) = nullptr;
};

inline bool rangeFilterOnChannel1(uint32_t device) { return channelAt(device, 1).rangeFilterFlag == 1; }
inline bool ringsEmpty(uint32_t device) {
    return VCI_GetReceiveNum(4, device, 0) == 0 && VCI_GetReceiveNum(4, device, 1) == 0;
}
inline bool channel0FramesStillWaiting(uint32_t device) { return VCI_GetReceiveNum(4, device, 0) == 2; }
inline bool reportUntouched(uint32_t) { return gReport == kReportPattern; }
inline bool errorInfoUntouched(uint32_t) {
    ErrorInfo pattern;
    std::memset(&pattern, kGatePattern, sizeof pattern);
    return std::memcmp(&gErrorInfo, &pattern, sizeof pattern) == 0;
}

// Refused before any wait, with the frames of both channels still there.
inline bool refusedAtOnceFramesStay(uint32_t device) {
    return VirtualPlatform::instance().nowMs() == gCallStartMs && VCI_GetReceiveNum(4, device, 0) == 2 &&
           VCI_GetReceiveNum(4, device, 1) == 1;
}
// Neither channel got a bit rate or a range filter.
inline bool noChannelSettingStored(uint32_t device) {
    for (uint32_t c = 0; c < kChannelCount; ++c)
        if (channelAt(device, c).frameCapacity != 0 || channelAt(device, c).rangeFilterFlag != 0) return false;
    return true;
}

inline constexpr uint32_t kNotOpen = STATUS_NOT_OPEN;
inline constexpr uint32_t kBadChannel = STATUS_BAD_CHANNEL;
inline constexpr uint32_t kLinkFailed = STATUS_LINK_FAILED;

class ExportGates : public LibraryTest {
protected:
    void prepare(Adapter state) {
        if (state == Adapter::NeverOpened) return;
        if (state == Adapter::OpenNothingPresent) fake(kGateDevice).presenceByte = 0x04;
        if (state == Adapter::OpenChannel0Only) fake(kGateDevice).presenceByte = 0x01;
        if (state == Adapter::OpenChannel1Only) fake(kGateDevice).presenceByte = 0x02;
        openAnswering(kGateDevice);
        const std::vector<std::vector<uint8_t>> frames = {
            uploadRecord(0x100, 1, {1}, 0), uploadRecord(0x101, 1, {2}, 0), uploadRecord(0x200, 1, {3}, 1)};
        if (state == Adapter::OpenNotAnswering) {
            fake(kGateDevice).answersQueries = false;
            ASSERT_EQ(VCI_OpenDevice(4, kGateDevice, 0), 0u);
            // An adapter that has not answered this open keeps none of the
            // frames it uploads; the rows still run against waiting ones.
            deliver(kGateDevice, frames);
            ASSERT_TRUE(ringsEmpty(kGateDevice));
            plantFrames({0x100, 0x101}, {0x200});
        } else {
            deliver(kGateDevice, frames);
        }
        ASSERT_EQ(VCI_GetReceiveNum(4, kGateDevice, 0), 2u);
        ASSERT_EQ(VCI_GetReceiveNum(4, kGateDevice, 1), 1u);
        if (state == Adapter::ClosedAfterAnswer) VCI_CloseDevice(4, kGateDevice);
    }

    // Puts frames with these identifiers into the rings as the poll cycle would.
    static void plantFrames(std::initializer_list<uint32_t> channel0, std::initializer_list<uint32_t> channel1) {
        const std::initializer_list<uint32_t>* identifiers[kChannelCount] = {&channel0, &channel1};
        for (uint32_t c = 0; c < kChannelCount; ++c) {
            ReceiveRing& ring = channelAt(kGateDevice, c).ring;
            for (const uint32_t identifier : *identifiers[c]) {
                *ring.slotToFill() = RingEntry{identifier, 1, {}, 0};
                ring.publishFilled();
            }
        }
    }

    template <size_t N>
    void runRows(const GateRow (&rows)[N]) {
        for (const GateRow& row : rows) {
            SCOPED_TRACE(row.name);
            resetLibrary();
            prepare(row.adapter);
            channelAt(kGateDevice, 0).statusWord.store(row.seed0);
            channelAt(kGateDevice, 1).statusWord.store(row.seed1);
            refillRecords();
            platform().clearCalls();
            gCallStartMs = platform().nowMs();

            EXPECT_EQ(row.call(kGateDevice), row.result);
            EXPECT_EQ(statusWord(kGateDevice, 0), row.status0);
            EXPECT_EQ(statusWord(kGateDevice, 1), row.status1);
            EXPECT_EQ(platform().writesFor(kGateDevice).size(), row.writes);
            if (row.holds != nullptr) {
                EXPECT_TRUE(row.holds(kGateDevice));
            }
        }
    }
};

}  // namespace velmora::testing
