// SPDX-License-Identifier: MIT
// The traffic generator: a peer node that sends at a rate or back to back,
// with sequence numbers, cycling identifiers and a frame count.
#include "emulator_fixture.h"

namespace emutest {
namespace {

// Exercises emulated peer nodes that put frames on a named bus while two channels of adapter 0
// listen. SetUp opens the link and starts both channels with their default settings, and a test
// then adds a generator, moves the virtual clock and compares what the channels received. Nothing
// is sent until the clock moves, so each expected timestamp can be stated to the microsecond.
// Generator ids start at nonzero values, with 0 meaning refused. The last test uses the plain
// fixture, with no link opened, and checks how many generators can exist and how their slots are
// taken again.
class GeneratorTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        openLink();
        startChannel(0, 0);
        startChannel(0, 1);
    }

    // Drains the frames of both channels and keeps those of one. The others are consumed too, so a
    // second call for the other channel would not find them; a test that needs both compares
    // counters instead.
    std::vector<DecodedRecord> channelFrames(unsigned channel) {
        std::vector<DecodedRecord> frames;
        for (const DecodedRecord& frame : drainFrames())
            if (frame.channel == channel) frames.push_back(frame);
        return frames;
    }
};

TEST_F(GeneratorTest, SendsAtItsRateOnExactTimesAndStopsAfterItsCount) {
    // The arguments after the pattern are frames per second, frame count and bit rate. 1000 per
    // second means a start every 1000 us, and the 20000 us below leave room for about twenty
    // frames, so receiving five shows that the count ended the run.
    const uint32_t id = vemu_add_generator("a0", 0x100, 0, 1, 0, nullptr, 1000, 5, 1000000);
    ASSERT_NE(id, 0u);
    vemu_advance_time_us(20000);
    const std::vector<DecodedRecord> frames = channelFrames(1);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t k = 0; k < frames.size(); ++k) {
        // Timestamps mark the end of a frame. At 1 Mbit/s a bit lasts 1 us, so the frame with k =
        // 2 starts at 2000 and is stamped 2048.
        EXPECT_EQ(frames[k].timestamp, k * 1000 + 48) << "a 48-bit frame every millisecond";
        EXPECT_EQ(frames[k].codeWord, 0x100u);
    }
    EXPECT_EQ(vemu_generator_sent(id), 5u);
    EXPECT_EQ(channelCounters(0, 0).frames_received, 5u) << "both channels hear the peer";
}

TEST_F(GeneratorTest, BackToBackAtLineRateWithSequenceNumbersAndCycledIdentifiers) {
    const uint8_t pattern[8] = {0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    // A rate of 0 means back to back: a frame follows as soon as the bus is free again.
    ASSERT_NE(vemu_add_generator("a0", 0x100, 0, 3, 8, pattern, 0, 10, 1000000), 0u);
    vemu_advance_time_us(5000);
    const std::vector<DecodedRecord> frames = channelFrames(0);
    // End times from each frame's own stuffed length plus 3 bits between.
    const uint64_t ends[] = {118, 236, 354, 472, 590, 707, 827, 944, 1062, 1180};
    // Frame 0 ends at 118. Frame 1 has 115 bits and starts after the 3-bit gap, so it ends at 118
    // + 3 + 115 = 236.
    ASSERT_EQ(frames.size(), std::size(ends));
    for (uint32_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].timestamp, ends[k]) << "frame " << k;
        EXPECT_EQ(frames[k].codeWord, 0x100 + k % 3);
        EXPECT_EQ(frames[k].info, 8);
        // The sequence number replaces the start of the pattern, while bytes 4 to 7 keep what the
        // caller gave.
        const uint8_t data[8] = {uint8_t(k), 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
        EXPECT_EQ(0, std::memcmp(frames[k].data, data, 8)) << "frame " << k;
    }
}

TEST_F(GeneratorTest, ExtendedShortFramesCarryTheirSequenceInTheirLength) {
    ASSERT_NE(vemu_add_generator("a0", 0x1000000, 1, 2, 2, nullptr, 0, 4, 1000000), 0u);
    vemu_advance_time_us(2000);
    const std::vector<DecodedRecord> frames = channelFrames(1);
    const uint64_t bits[] = {90, 89, 90, 88};
    ASSERT_EQ(frames.size(), 4u);
    uint64_t end = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        // No gap precedes the first frame. The ends come out as 90, 90 + 3 + 89 = 182, then 275
        // and 366.
        end += bits[k] + (k ? 3 : 0);
        EXPECT_EQ(frames[k].timestamp, end);
        // Bit 29 of the code word marks an extended identifier, so the two cycled ones read
        // 0x21000000 and 0x21000001.
        EXPECT_EQ(frames[k].codeWord, 0x20000000u | (0x1000000 + k % 2));
        EXPECT_EQ(frames[k].data[0], k);
        EXPECT_EQ(frames[k].data[2], 0) << "only two data bytes travel";
    }
}

TEST_F(GeneratorTest, RemovedGeneratorStopsAndUnknownIdsAreRefused) {
    // A count of 0 sets no limit. At 100 frames per second the starts fall at 0, 10000, 20000 and
    // 30000 us, which makes four within 35000 us.
    const uint32_t id = vemu_add_generator("a0", 0x10, 0, 1, 1, nullptr, 100, 0, 1000000);
    vemu_advance_time_us(35000);
    EXPECT_EQ(vemu_generator_sent(id), 4u);
    ASSERT_EQ(vemu_remove_generator(id), 1);
    vemu_advance_time_us(100000);
    // Removal stops the sending but leaves the total readable, although the id can't be removed a
    // second time.
    EXPECT_EQ(vemu_generator_sent(id), 4u);
    EXPECT_EQ(vemu_remove_generator(id), 0);
    EXPECT_EQ(vemu_remove_generator(99), 0);
    struct Refused {
        const char* name;
        const char* bus;
        uint32_t identifier, extended, length, bitrate;
    };
    // Each row breaks one argument and keeps the others valid, so a refusal can only come from
    // that argument.
    const Refused refused[] = {
        {"no bus", nullptr, 0x10, 0, 1, 1000000},
        {"standard identifier above 0x7FF", "a0", 0x800, 0, 1, 1000000},
        {"nine data bytes", "a0", 0x10, 0, 9, 1000000},
        {"bit rate 0", "a0", 0x10, 0, 1, 0},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(vemu_add_generator(r.bus, r.identifier, r.extended, 1, r.length, nullptr, 0, 1, r.bitrate), 0u)
            << r.name;
}

TEST_F(GeneratorTest, PeerAcknowledgesAChannelAloneAndIsHeardByListenOnly) {
    ASSERT_EQ(write(0, command(1, CMD_RESET_CHANNEL)), 1);
    // Channel 1 comes back in mode 2, listen-only, and so gives no acknowledgement. That leaves
    // the generator's node as the only one that can acknowledge channel 0's frame.
    startChannel(0, 1, 0, 2, 0x21);
    ASSERT_NE(vemu_add_generator("a0", 0x700, 0, 1, 1, nullptr, 100, 1, 1000000), 0u);
    ASSERT_EQ(write(0, dataPacket(0, {Frame{0x123, false, false, 1, {7}}})), 1);
    vemu_advance_time_us(1000);
    EXPECT_EQ(channelCounters(0, 0).frames_sent, 1u) << "the generator's node acknowledges";
    EXPECT_EQ(channelCounters(0, 0).bus_errors, 0u);
    const std::vector<DecodedRecord> heard = channelFrames(1);
    ASSERT_EQ(heard.size(), 2u);
    // 0x123 would win arbitration against 0x700 if both started together. It comes second because
    // the peer's frame already holds the bus.
    EXPECT_EQ(heard[0].codeWord, 0x700u) << "the peer took the idle bus before the write";
    EXPECT_EQ(heard[1].codeWord, 0x123u);
}

TEST_F(GeneratorTest, PeerAtAnotherBitRateCausesBusErrorsInsteadOfFrames) {
    ASSERT_NE(vemu_add_generator("a0", 0x100, 0, 1, 8, nullptr, 1000, 3, 500000), 0u);
    vemu_advance_time_us(10000);
    const std::vector<DecodedRecord> records = drain();
    EXPECT_TRUE(drainFrames().empty());
    // A receiver at 1 Mbit/s can't read a 500 kbit/s frame, so each of the three frames gives one
    // error record on each of the two channels.
    EXPECT_EQ(withCode(records, RSP_BUS_ERROR).size(), 6u) << "three frames, two channels";
    EXPECT_EQ(channelState(0, 0).receive_errors, 3u);
    EXPECT_EQ(channelState(0, 1).receive_errors, 3u);
}

TEST_F(GeneratorTest, PeerOnAnotherBusIsNotHeard) {
    ASSERT_NE(vemu_add_generator("elsewhere", 0x100, 0, 1, 8, nullptr, 0, 50, 1000000), 0u);
    vemu_advance_time_us(10000);
    // No record of any kind may arrive, which rules out error reports as well as frames.
    EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace emutest

namespace emutest {
namespace {

TEST_F(EmulatorTest, SixtyFourGeneratorsRunAtOnceAndARemovedOnesSlotServesAgain) {
    std::vector<uint32_t> ids;
    // All 64 send at 10 frames per second without a limit. Even one after another, 64 frames of 48
    // bits with 3 between take 3264 us, far less than the 100000 us period.
    for (int i = 0; i < 64; ++i) ids.push_back(vemu_add_generator("a0", 0x100, 0, 1, 0, nullptr, 10, 0, 1000000));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
    EXPECT_EQ(vemu_add_generator("a0", 0x100, 0, 1, 0, nullptr, 10, 0, 1000000), 0u) << "a 65th";
    vemu_advance_time_us(150000);
    // The starts at 0 and 100000 us lie within the 150000 us, the third at 200000 does not.
    EXPECT_EQ(vemu_generator_sent(ids[5]), 2u);
    ASSERT_EQ(vemu_remove_generator(ids[5]), 1);
    EXPECT_EQ(vemu_generator_sent(ids[5]), 2u) << "readable until the slot serves again";
    const uint32_t again = vemu_add_generator("a0", 0x200, 0, 1, 0, nullptr, 10, 0, 1000000);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), again), 0) << "a new id";
    // Since the other 63 slots are taken, the new generator must use the freed one, and the old
    // id's total goes with it.
    EXPECT_EQ(vemu_generator_sent(ids[5]), 0u);
    EXPECT_EQ(vemu_remove_generator(ids[5]), 0) << "the old id names nothing now";
    vemu_advance_time_us(50000);
    // The new generator sends at once, at 150000 us, and its next frame is due 100000 us later,
    // beyond this advance.
    EXPECT_EQ(vemu_generator_sent(again), 1u);
}

}  // namespace
}  // namespace emutest
