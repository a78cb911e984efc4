// SPDX-License-Identifier: MIT
// Upload timestamps: in each of the three modes, the host's rebuilt time of
// every frame equals the emulator's true time of its end of frame, modulo
// 2^32, whatever the gaps between frames, the reads and other records.
#include "emulator_fixture.h"

namespace emutest {
namespace {

const Frame kProbe{0x123, false, false, 2, {0x11, 0x22}};
constexpr uint64_t kProbeUs = 62;  // at 1 Mbit/s
constexpr uint64_t kInterframeUs = 3;

struct Mode {
    const char* name;
    uint8_t identityByte;
};
const Mode kModes[] = {{"accumulate", '6'}, {"offset", '5'}, {"seconds", 'x'}};

// What happens before the next probe frame is written.
struct Step {
    uint64_t gapUs;   // virtual time that passes first
    bool readBefore;  // the host reads what is pending before the frame
    bool response;    // the adapter also uploads a response just before
    bool injected;    // raw frame and response records with arbitrary deltas are injected
};

const Step kSteps[] = {
    {100, true, false, false},     {70, false, false, false},           {63, false, true, false},
    {999000, true, false, false},  {2500000, false, false, false},      {1, false, false, false},
    {1999999, true, false, false}, {3600000000ull, false, true, false}, {300, true, false, true},
    {5000, false, false, true},    {2097151, true, false, false},       {2097152, false, false, false},
    {1000000, true, true, false},  {12, false, false, false},
};

class TimestampTest : public EmulatorTest, public ::testing::WithParamInterface<Mode> {
protected:
    void openWithMode(uint8_t identityByte, uint64_t adapterStartUs) {
        uint8_t identity[16];
        std::memcpy(identity, adapterState(0).identity, 16);
        identity[6] = identityByte;
        ASSERT_EQ(vemu_attach(0, identity, 0x03), 1);
        ASSERT_EQ(vemu_set_adapter_time_us(0, adapterStartUs), 1);
        openLink();
        ASSERT_EQ(write(0, command(0, CMD_QUERY_INFO)), 1);
        drain();
        startChannel(0, 0);
        startChannel(0, 1);
    }

    // Runs the steps; every frame's and response's host time is checked
    // against the adapter's true time.
    void runSteps() {
        std::vector<uint64_t> expectedFrames, expectedResponses;
        std::vector<DecodedRecord> frames, responses;
        const auto collect = [&] {
            for (const DecodedRecord& record : drain()) {
                if (record.codeWord == RSP_ERROR_DETAIL) responses.push_back(record);
                if (record.codeWord == 0x123) frames.push_back(record);
            }
        };
        uint64_t lastEndUs = 0;
        for (const Step& step : kSteps) {
            vemu_advance_time_us(step.gapUs);
            if (step.readBefore) collect();
            if (step.injected) {
                // Small deltas, so that the emulator must follow what each
                // does to the host's base rather than fall back to a sync.
                Bytes records = uploadRecord(0x456, 0, {}, 1, 40);
                const Bytes response = uploadRecord(0x40000999, 8, {}, 0, 25);
                records.insert(records.end(), response.begin(), response.end());
                ASSERT_EQ(vemu_inject_upload(0, records.data(), 32), 1);
            }
            if (step.response) {
                const uint8_t detail[8] = {0x5A};
                ASSERT_EQ(vemu_send_response(0, 1, RSP_ERROR_DETAIL, detail), 1);
                expectedResponses.push_back(vemu_adapter_time_us(0));
            }
            // A probe written while the previous one is on the bus waits for
            // it and the interframe space.
            const uint64_t startUs = std::max(vemu_adapter_time_us(0), lastEndUs + kInterframeUs);
            lastEndUs = startUs + kProbeUs;
            expectedFrames.push_back(lastEndUs);
            ASSERT_EQ(write(0, dataPacket(0, {kProbe})), 1);
        }
        vemu_advance_time_us(1000);
        collect();
        ASSERT_EQ(frames.size(), expectedFrames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(uint32_t(frames[i].timestamp), uint32_t(expectedFrames[i])) << "frame " << i;
        ASSERT_EQ(responses.size(), expectedResponses.size());
        for (size_t i = 0; i < responses.size(); ++i)
            EXPECT_EQ(uint32_t(responses[i].timestamp), uint32_t(expectedResponses[i])) << "response " << i;
    }
};

TEST_P(TimestampTest, HostTimeOfEveryFrameIsTheTrueTime) {
    openWithMode(GetParam().identityByte, 0);
    runSteps();
}

TEST_P(TimestampTest, HoldsAcrossTheThirtyTwoBitWrapAndLargeHourCounts) {
    openWithMode(GetParam().identityByte, 7 * 3600000000ull + (1ull << 32) - 4000000);
    runSteps();
}

TEST_P(TimestampTest, FramesCloseTogetherNeedNoTimeSync) {
    openWithMode(GetParam().identityByte, 0);
    vemu_advance_time_us(200);
    drain();
    const uint64_t syncsBefore = adapterState(0).time_syncs;
    for (int i = 0; i < 20; ++i) {
        vemu_advance_time_us(5000);
        ASSERT_EQ(write(0, dataPacket(0, {kProbe})), 1);
        if (i % 3 == 0) drain();
    }
    vemu_advance_time_us(1000);
    drain();
    EXPECT_EQ(adapterState(0).time_syncs, syncsBefore) << "100 ms of frames 5 ms apart fit every mode's delta";
}

INSTANTIATE_TEST_SUITE_P(Modes, TimestampTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

TEST_F(EmulatorTest, FramesBeforeAnyIdentityAnswerAreTimedWhateverModeTheHostHolds) {
    for (const uint8_t hostMode : {uint8_t('6'), uint8_t('5'), uint8_t(0)}) {
        ASSERT_EQ(vemu_reset("clock=virtual"), 1);
        HostDecoder host(hostMode, 987654321);
        openLink();
        startChannel(0, 0);
        startChannel(0, 1);
        std::vector<uint64_t> expected;
        std::vector<DecodedRecord> frames;
        for (const uint64_t gap : {10ull, 3000000ull, 250ull, 1500000ull}) {
            vemu_advance_time_us(gap);
            expected.push_back(vemu_adapter_time_us(0) + kProbeUs);
            ASSERT_EQ(write(0, dataPacket(0, {kProbe})), 1);
            vemu_advance_time_us(100);
            const Bytes bytes = readOnce(0);
            for (const DecodedRecord& record : host.decodeRead(bytes.data(), uint32_t(bytes.size())))
                if (record.codeWord == 0x123) frames.push_back(record);
        }
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(uint32_t(frames[i].timestamp), uint32_t(expected[i])) << "host mode " << int(hostMode);
    }
}

TEST_F(EmulatorTest, ChangeOfAnnouncedModeTakesEffectFromTheNextRead) {
    openLink();
    ASSERT_EQ(write(0, command(0, CMD_QUERY_INFO)), 1);
    drain();
    startChannel(0, 0);
    startChannel(0, 1);
    uint8_t identity[16];
    std::memcpy(identity, adapterState(0).identity, 16);
    std::vector<uint64_t> expected;
    for (const uint8_t mode : {uint8_t('5'), uint8_t('x'), uint8_t('6')}) {
        identity[6] = mode;
        ASSERT_EQ(vemu_attach(0, identity, 0x03), 1);
        vemu_advance_time_us(700);
        expected.push_back(vemu_adapter_time_us(0) + kProbeUs);
        ASSERT_EQ(write(0, dataPacket(0, {kProbe})), 1);
        vemu_advance_time_us(100);
        ASSERT_EQ(write(0, command(0, CMD_QUERY_INFO)), 1);
        vemu_advance_time_us(1200000);
        expected.push_back(vemu_adapter_time_us(0) + kProbeUs);
        ASSERT_EQ(write(0, dataPacket(0, {kProbe})), 1);
        vemu_advance_time_us(100);
    }
    std::vector<DecodedRecord> frames;
    for (const DecodedRecord& record : drain())
        if (record.codeWord == 0x123) frames.push_back(record);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(uint32_t(frames[i].timestamp), uint32_t(expected[i])) << i;
}

}  // namespace
}  // namespace emutest
