// SPDX-License-Identifier: MIT
// The simulated bus: frame timing from stuffed bit counts, interframe space,
// arbitration, acknowledgement, listen-only, self-reception and bit-rate
// mismatches.
#include "emulator_fixture.h"

namespace emutest {
namespace {

// These codes go to startChannel as the bit-rate parameter; a bit lasts 1, 2 and 8 us
// respectively.
constexpr uint32_t kCode1M = 0;
constexpr uint32_t kCode500k = 3;
constexpr uint32_t kCode125k = 7;

// Frames with their bit count from start of frame to the end of the
// end-of-frame field, stuff bits included, worked out by hand from the
// frame's bit sequence and CRC.
struct TimedFrame {
    const char* name;
    Frame frame;
    // Interframe space is not included. A standard frame has 44 bits besides data and stuffing, so
    // the first entry is 44 + 16 data bits + 2 stuff bits = 62.
    uint32_t bits;
};

// Other tests pick entries 0, 1 and 2 by index and rely on their 62, 50 and 123 bits, so new
// entries belong at the end. The remote frame stays at 44 bits because its length of 4 announces
// data that it does not carry.
const TimedFrame kTimedFrames[] = {
    {"0x123 with 11 22", Frame{0x123, false, false, 2, {0x11, 0x22}}, 62},
    {"0x000 without data", Frame{0x000, false, false, 0, {}}, 50},
    {"0x7FF with eight FF", Frame{0x7FF, false, false, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, 123},
    {"extended 0x1ABCDEF with 0..7", Frame{0x1ABCDEF, true, false, 8, {0, 1, 2, 3, 4, 5, 6, 7}}, 140},
    {"remote 0x555 of length 4", Frame{0x555, false, true, 4, {}}, 44},
};

class BusTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        openLink();
    }
};

TEST_F(BusTest, FrameArrivesAtTheEndOfItsBitsAtTwoBitRates) {
    struct Rate {
        uint32_t code;
        uint64_t bitTimeNs;
    };
    for (const Rate rate : {Rate{kCode1M, 1000}, Rate{kCode125k, 8000}}) {
        for (const TimedFrame& timed : kTimedFrames) {
            // Resetting for each frame puts the clock and the counters back to zero, which the
            // expected values below assume.
            ASSERT_EQ(vemu_reset("clock=virtual"), 1);
            // The fixture's decoder outlives a reset of the emulator, so it is replaced as well;
            // nothing it kept from the previous round may affect the new timestamps.
            decoders_[0] = HostDecoder{};
            openLink();
            startChannel(0, 0, rate.code);
            startChannel(0, 1, rate.code);
            // Starting away from zero tells a timestamp from a mere duration.
            vemu_advance_time_us(1000);
            ASSERT_EQ(write(0, dataPacket(0, {timed.frame})), 1);
            // For 62 bits this gives 62 us at 1 Mbit/s and 496 us at 125 kbit/s. Both bit times
            // are whole microseconds, so the division loses nothing.
            const uint64_t durationUs = timed.bits * rate.bitTimeNs / 1000;
            // Stops one microsecond short of the end, where the frame must not have arrived yet;
            // the next single microsecond has to deliver it.
            vemu_advance_time_us(durationUs - 1);
            EXPECT_EQ(channelCounters(0, 1).frames_received, 0u) << timed.name << " at code " << rate.code;
            vemu_advance_time_us(1);
            EXPECT_EQ(channelCounters(0, 1).frames_received, 1u) << timed.name << " at code " << rate.code;
            const std::vector<DecodedRecord> frames = drainFrames();
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].timestamp, 1000 + durationUs) << timed.name << " at code " << rate.code;
            EXPECT_EQ(frames[0].channel, 1u);
        }
    }
}

TEST_F(BusTest, QueuedFramesFollowEachOtherAfterThreeBitsOfInterframeSpace) {
    startChannel(0, 0, kCode500k);
    startChannel(0, 1, kCode500k);
    ASSERT_EQ(write(0, dataPacket(1, {kTimedFrames[0].frame, kTimedFrames[1].frame, kTimedFrames[2].frame})), 1);
    vemu_advance_time_us(10000);
    const std::vector<DecodedRecord> frames = drainFrames();
    ASSERT_EQ(frames.size(), 3u);
    uint64_t endBits = 0;
    for (size_t i = 0; i < 3; ++i) {
        // The space comes before every frame but the first: the ends are at 62, then 62 + 3 + 50 =
        // 115, then 115 + 3 + 123 = 241 bits, which is 124, 230 and 482 us.
        endBits += kTimedFrames[i].bits + (i ? 3 : 0);
        EXPECT_EQ(frames[i].timestamp, endBits * 2) << "frame " << i << " (2 us per bit)";
    }
}

// Adds a second adapter to the open link of BusTest, so that two senders can compete while a third
// channel watches. Each adapter has a link of its own, and adapter 1 needs its own open before it
// accepts writes.
class SharedBusTest : public BusTest {
protected:
    // Adapter 1's channel 0 joins adapter 0's bus; all three channels at 1 Mbit/s.
    void SetUp() override {
        BusTest::SetUp();
        ASSERT_EQ(vemu_attach(1, nullptr, 0x03), 1);
        ASSERT_EQ(vemu_wire(1, 0, "a0"), 1);
        openLink(1);
    }
};

TEST_F(SharedBusTest, LowerIdentifierWinsArbitrationAndTheLoserRetries) {
    startChannel(0, 0);
    startChannel(0, 1);
    startChannel(1, 0);
    ASSERT_EQ(write(0, dataPacket(1, {kTimedFrames[2].frame})), 1);  // occupies the bus for 123 us
    // Both rivals are queued while the bus is still busy, so they start together when it falls
    // idle. Without the blocking frame, 0x200 would go out first simply because it was written
    // first.
    vemu_advance_time_us(10);
    ASSERT_EQ(write(0, dataPacket(0, {Frame{0x200, false, false, 1, {0xAA}}})), 1);
    ASSERT_EQ(write(1, dataPacket(0, {Frame{0x100, false, false, 1, {0xBB}}})), 1);
    vemu_advance_time_us(1000);
    std::vector<DecodedRecord> seenByChannel1;
    // Channel 0 receives frames too, so the records are narrowed to one observer before their
    // order is checked.
    for (const DecodedRecord& frame : drainFrames(0))
        if (frame.channel == 1) seenByChannel1.push_back(frame);
    ASSERT_EQ(seenByChannel1.size(), 2u) << "0x7FF is channel 1's own frame; it sees 0x100 and 0x200";
    EXPECT_EQ(seenByChannel1[0].codeWord, 0x100u);
    EXPECT_EQ(seenByChannel1[1].codeWord, 0x200u);
    EXPECT_EQ(channelCounters(0, 0).arbitration_lost, 1u);
    EXPECT_EQ(channelCounters(0, 0).frames_sent, 1u);
    EXPECT_EQ(channelCounters(1, 0).arbitration_lost, 0u);
}

TEST_F(SharedBusTest, SingleShotLoserIsDroppedWithTheLostBitReported) {
    // 0x23 in place of the usual 0x21 makes the channel single-shot: a lost arbitration ends the
    // frame instead of leaving it queued for a retry.
    startChannel(0, 0, kCode1M, 0, 0x23);
    startChannel(0, 1);
    startChannel(1, 0);
    ASSERT_EQ(write(0, dataPacket(1, {kTimedFrames[2].frame})), 1);
    vemu_advance_time_us(10);
    ASSERT_EQ(write(0, dataPacket(0, {Frame{0x200, false, false, 0, {}}})), 1);
    ASSERT_EQ(write(1, dataPacket(0, {Frame{0x100, false, false, 0, {}}})), 1);
    vemu_advance_time_us(1000);
    const std::vector<DecodedRecord> records = drain(0);
    const std::vector<DecodedRecord> lost = withCode(records, RSP_LOST_DETAIL);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].channel, 0u);
    // Positions count from 0. In eleven bits 0x100 is 00100000000 and 0x200 is 01000000000: bit 0
    // agrees and bit 1 differs.
    EXPECT_EQ(lost[0].data[0], 1u) << "0x100 and 0x200 part at the second identifier bit";
    EXPECT_EQ(withCode(records, 0x200).size(), 0u);
    EXPECT_EQ(channelCounters(0, 0).tx_dropped, 1u);
    EXPECT_EQ(channelCounters(0, 0).frames_sent, 0u);
}

TEST_F(SharedBusTest, ListenOnlyChannelReceivesButNeverSendsNorAcknowledges) {
    startChannel(0, 0);
    // The 2 as first mode parameter makes the channel listen-only. Channel 0 of the same adapter
    // is the one that acknowledges adapter 1's frame.
    startChannel(0, 1, kCode1M, 2, 0x21);
    startChannel(1, 0);
    ASSERT_EQ(write(1, dataPacket(0, {kTimedFrames[0].frame})), 1);
    ASSERT_EQ(write(0, dataPacket(1, {kTimedFrames[1].frame})), 1);
    vemu_advance_time_us(1000);
    const std::vector<DecodedRecord> frames = drainFrames(0);
    ASSERT_EQ(frames.size(), 2u) << "both channels of adapter 0 receive 0x123";
    EXPECT_EQ(frames[0].codeWord, 0x123u);
    EXPECT_EQ(frames[1].codeWord, 0x123u);
    EXPECT_EQ(channelCounters(0, 1).tx_dropped, 1u);
    EXPECT_EQ(channelCounters(0, 1).frames_sent, 0u);

    // Alone with a listen-only channel, a single-shot frame gets no acknowledgement.
    ASSERT_EQ(write(1, command(0, CMD_RESET_CHANNEL)), 1);
    ASSERT_EQ(write(0, command(0, CMD_SET_MODE, 0, 0x23)), 1);
    ASSERT_EQ(write(0, dataPacket(0, {kTimedFrames[0].frame})), 1);
    vemu_advance_time_us(1000);
    EXPECT_TRUE(drainFrames(0).empty());
    EXPECT_EQ(channelCounters(0, 0).tx_dropped, 1u);
    // One unacknowledged attempt adds 8, so this value also proves that the frame was not
    // repeated.
    EXPECT_EQ(channelState(0, 0).transmit_errors, 8u);
}

TEST_F(BusTest, SelfReceptionDeliversTheFrameBackToTheSender) {
    // These mode parameters turn on self-reception, which also lets the channel acknowledge its
    // own frame with nobody else on the bus.
    startChannel(0, 0, kCode1M, 4, 0x30);
    ASSERT_EQ(write(0, dataPacket(0, {kTimedFrames[0].frame})), 1);
    vemu_advance_time_us(1000);
    std::vector<DecodedRecord> frames = drainFrames();
    ASSERT_EQ(frames.size(), 1u) << "alone on the bus, acknowledged by itself";
    EXPECT_EQ(frames[0].channel, 0u);
    EXPECT_EQ(frames[0].timestamp, 62u);
    EXPECT_EQ(channelCounters(0, 0).frames_sent, 1u);

    startChannel(0, 1);
    ASSERT_EQ(write(0, dataPacket(0, {kTimedFrames[1].frame})), 1);
    vemu_advance_time_us(1000);
    frames = drainFrames();
    ASSERT_EQ(frames.size(), 2u);
    // With two records the channel numbers add up to 1 only when one is 0 and the other 1; a
    // double delivery to one channel would give 0 or 2.
    EXPECT_EQ(frames[0].channel + frames[1].channel, 1u) << "one record per channel";
    EXPECT_EQ(frames[0].timestamp, frames[1].timestamp);
}

TEST_F(BusTest, MismatchedBitRatesGiveBusErrorsAndUnacknowledgedRetries) {
    startChannel(0, 0, kCode1M);
    startChannel(0, 1, kCode500k);
    ASSERT_EQ(write(0, dataPacket(0, {kTimedFrames[0].frame})), 1);
    vemu_advance_time_us(100000);
    const std::vector<DecodedRecord> records = drain();
    EXPECT_TRUE(drainFrames().empty());
    const std::vector<DecodedRecord> reports = withCode(records, RSP_BUS_ERROR);
    // 17 attempts: the transmit error counter climbs by 8 to 128 (error
    // passive), where the frame is given up; each attempt is reported by the
    // receiver at the wrong rate and by the unacknowledged sender.
    EXPECT_EQ(channelCounters(0, 0).bus_errors, 17u);
    EXPECT_EQ(channelCounters(0, 1).bus_errors, 17u);
    EXPECT_EQ(channelCounters(0, 0).tx_dropped, 1u);
    EXPECT_EQ(channelCounters(0, 1).frames_received, 0u);
    ASSERT_EQ(reports.size(), 34u);
    // One report describes both channels: data[1] and data[3] belong to channel 0, data[5] and
    // data[6] to channel 1. The receiver's report comes first in each attempt, the sender's
    // second.
    EXPECT_EQ(reports[0].data[5] & 0x01, 0x01) << "channel 1 saw an error";
    EXPECT_EQ(reports[0].data[6], 1u) << "channel 1 receive errors";
    EXPECT_EQ(reports[1].data[1] & 0x01, 0x01) << "channel 0 saw an error";
    EXPECT_EQ(reports[1].data[3], 8u) << "channel 0 transmit errors";
    const DecodedRecord& last = reports.back();
    // Sixteen failures make 16 * 8 = 128. The seventeenth leaves the count there, since a missing
    // acknowledgement no longer raises it once the sender is error passive.
    EXPECT_EQ(last.data[3], 128u);
    EXPECT_EQ(last.data[1] & 0x08, 0x08) << "channel 0 error passive";
    EXPECT_EQ(last.data[0] & 0x40, 0x40) << "channel 0 error warning";
    EXPECT_EQ(last.data[6], 17u);
    for (const DecodedRecord& report : reports) EXPECT_EQ(report.channel, 0u);
    // The attempts follow each other at 1 Mbit/s: frame and interframe space.
    EXPECT_EQ(reports.back().timestamp, 17 * 62 + 16 * 3u);
}

}  // namespace
}  // namespace emutest
