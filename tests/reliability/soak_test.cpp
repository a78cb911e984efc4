// SPDX-License-Identifier: MIT
// Soak: sixteen emulated adapters, both channels each, receiving at line rate
// at 1 Mbit/s with one consumer thread per channel, for VELMORA_SOAK_SECONDS
// seconds (10 unless set). Every frame carries its sequence number. Per
// channel nothing may be lost, duplicated or reordered, and every host
// timestamp must equal the emulator's true time of the frame's end modulo
// 2^32. That time follows from the emulator's bus model: frames back to back
// from the generator's start, each taking its stuffed bit count (the
// emulator's own count) at 1 us per bit, then 3 bits of interframe space.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "can_frame.h"
#include "reliability_fixture.h"

namespace reliability {
namespace {

constexpr uint32_t kAdapters = VELMORA_MAX_DEVICES;
constexpr uint32_t kInterframeBits = 3;
constexpr uint32_t kFirstIdentifier = 0x200;
// Adapter clocks start a few seconds before the 32-bit microsecond wrap, so
// that every stream crosses it.
constexpr uint64_t kClockBeforeWrapUs = (uint64_t{1} << 32) - 3'000'000;

uint32_t soakSeconds() {
    const char* text = std::getenv("VELMORA_SOAK_SECONDS");
    const unsigned long seconds = text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
    return seconds != 0 ? static_cast<uint32_t>(seconds) : 10;
}

vemu::CanFrame generatedFrame(uint32_t identifier, uint32_t sequence) {
    vemu::CanFrame frame;
    frame.identifier = identifier;
    frame.lengthCode = 8;
    std::memcpy(frame.data, kPattern, sizeof frame.data);
    std::memcpy(frame.data, &sequence, sizeof sequence);
    return frame;
}

// The low 32 bits of each frame's end-of-frame time, for a generator that
// starts at startUs.
std::vector<uint32_t> endTimes(uint32_t identifier, uint64_t startUs, uint32_t count) {
    std::vector<uint32_t> times(count);
    uint64_t end = startUs;
    for (uint32_t sequence = 0; sequence < count; ++sequence) {
        end += (sequence != 0 ? kInterframeBits : 0) + vemu::frameBits(generatedFrame(identifier, sequence));
        times[sequence] = static_cast<uint32_t>(end);
    }
    return times;
}

struct ChannelFigures {
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t foreign = 0;  // not from this channel's generator
    uint64_t timestampsOff = 0;
};

// Takes every frame of one channel and judges it against the expected stream.
void consume(uint32_t device, uint32_t channel, const std::vector<uint32_t>& expectedTimes, Clock::time_point deadline,
             ChannelFigures& figures) {
    const uint32_t identifier = kFirstIdentifier + device;
    const size_t count = expectedTimes.size();
    std::vector<bool> seen(count, false);
    uint64_t next = 0;
    std::vector<CanFrame> batch(2048);
    while (figures.received < count && Clock::now() < deadline) {
        const uint32_t got = VCI_Receive(kDeviceType, device, channel, batch.data(), 2048, kWait50Ms);
        for (uint32_t i = 0; i < got; ++i) {
            const CanFrame& frame = batch[i];
            ++figures.received;
            const uint32_t sequence = sequenceOf(frame);
            if (frame.identifier != identifier || sequence >= count) {
                ++figures.foreign;
                continue;
            }
            if (frame.timestamp != expectedTimes[sequence]) ++figures.timestampsOff;
            if (seen[sequence]) {
                ++figures.duplicated;
            } else if (sequence < next) {
                ++figures.reordered;  // counted lost when it was skipped
                --figures.lost;
            } else {
                figures.lost += sequence - next;
                next = sequence + 1;
            }
            seen[sequence] = true;
        }
    }
    figures.lost += count - next;
}

class Soak : public ReliabilityTest {
protected:
    const char* emulatorConfig() const override { return "adapters=16; clock=virtual"; }
};

TEST_F(Soak, SixteenAdaptersAtLineRateLoseNothing) {
    const uint32_t seconds = soakSeconds();
    // Sixteen opens at once, each on its own thread.
    std::atomic<uint32_t> started{0};
    {
        std::vector<std::thread> openers;
        for (uint32_t device = 0; device < kAdapters; ++device)
            openers.emplace_back([device, &started] {
                openAndStart(device);
                if (!testing::Test::HasFatalFailure()) ++started;
            });
        for (auto& opener : openers) opener.join();
    }
    ASSERT_EQ(started, kAdapters);

    // Streams set up on the frozen virtual clock, so that each one's start
    // is known exactly; the wall clock then carries on from there.
    const uint32_t frameMicros = vemu::frameBits(generatedFrame(kFirstIdentifier, 0)) + kInterframeBits;
    const uint32_t framesPerStream = seconds * 1'000'000 / frameMicros;
    std::vector<std::vector<uint32_t>> expectedTimes;
    for (uint32_t device = 0; device < kAdapters; ++device) {
        ASSERT_EQ(vemu_set_adapter_time_us(device, kClockBeforeWrapUs + device * 100'000), 1);
        const uint64_t startUs = vemu_adapter_time_us(device);
        ASSERT_NE(addGenerator(device, kFirstIdentifier + device, 0, framesPerStream), 0u);
        expectedTimes.push_back(endTimes(kFirstIdentifier + device, startUs, framesPerStream));
    }
    ChannelFigures figures[kAdapters][2];
    const auto deadline = Clock::now() + std::chrono::seconds(seconds) + kPatience;
    std::vector<std::thread> consumers;
    for (uint32_t device = 0; device < kAdapters; ++device)
        for (uint32_t channel = 0; channel < 2; ++channel)
            consumers.emplace_back(consume, device, channel, std::cref(expectedTimes[device]), deadline,
                                   std::ref(figures[device][channel]));
    const auto start = Clock::now();
    ASSERT_EQ(vemu_set_virtual_time(0), 1);
    for (auto& consumer : consumers) consumer.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    ChannelFigures total;
    for (uint32_t device = 0; device < kAdapters; ++device) {
        for (uint32_t channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(testing::Message() << "adapter " << device << " channel " << channel);
            const ChannelFigures& f = figures[device][channel];
            EXPECT_EQ(f.received, framesPerStream);
            EXPECT_EQ(f.lost, 0u);
            EXPECT_EQ(f.duplicated, 0u);
            EXPECT_EQ(f.reordered, 0u);
            EXPECT_EQ(f.foreign, 0u);
            EXPECT_EQ(f.timestampsOff, 0u);
            EXPECT_EQ(channelCounters(device, channel).rx_dropped, 0u) << "the adapter never had to drop";
            EXPECT_EQ(statusWord(device, channel) & STATUS_RX_OVERFLOW, 0u) << "the ring never overflowed";
            total.received += f.received;
            total.lost += f.lost;
            total.duplicated += f.duplicated;
            total.reordered += f.reordered;
            total.timestampsOff += f.timestampsOff;
        }
    }
    std::printf(
        "soak: %u adapters x 2 channels at line rate at 1 Mbit/s for %.1f s: %llu frames "
        "(%u per channel, %.0f frames/s in all), %llu lost, %llu duplicated, %llu reordered, "
        "%llu timestamps off\n",
        kAdapters, elapsed, static_cast<unsigned long long>(total.received), framesPerStream,
        static_cast<double>(total.received) / elapsed, static_cast<unsigned long long>(total.lost),
        static_cast<unsigned long long>(total.duplicated), static_cast<unsigned long long>(total.reordered),
        static_cast<unsigned long long>(total.timestampsOff));
}

}  // namespace
}  // namespace reliability
