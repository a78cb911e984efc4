// SPDX-License-Identifier: MIT
// Common ground of the reliability tests: the real shared library with its
// real 1 ms poll timer, driving the adapter emulator on the wall clock.
// Every wait has a generous deadline, so that a loaded machine passes; the
// tests judge what arrives, not how quickly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_inspection.h"
#include "velmora.h"
#include "velmora_emulator.h"

namespace reliability {

using velmora::testing::adapterState;
using velmora::testing::channelCounters;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kDeviceType = 4;
constexpr uint32_t kOneMegabit = 1'000'000;
constexpr uint8_t kTiming1M[2] = {0x00, 0x14};
// VCI_Receive waits wait time / 20 milliseconds.
constexpr int32_t kWait50Ms = 50 * 20;
// Long enough for anything a test waits for, on any machine that runs it.
constexpr auto kPatience = 60s;
// The data bytes after a generator's sequence number.
constexpr uint8_t kPattern[8] = {0, 0, 0, 0, 0x5A, 0xC3, 0x0F, 0xF0};

inline uint32_t sequenceOf(const CanFrame& frame) {
    uint32_t sequence;
    std::memcpy(&sequence, frame.data, sizeof sequence);
    return sequence;
}

// Polls a condition every millisecond until it holds or the patience ends.
template <typename Condition>
bool eventually(Condition condition, Clock::duration patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline uint32_t statusWord(uint32_t device, uint32_t channel) {
    ErrorInfo info{};
    EXPECT_EQ(VCI_ReadErrInfo(kDeviceType, device, channel, &info), 1u);
    return info.status_word;
}

// Configures a channel for 1 Mbit/s with every frame accepted and puts it
// on the bus.
inline void startChannel(uint32_t device, uint32_t channel) {
    InitConfig config{};
    config.acceptance_mask = 0xFFFFFFFF;
    config.timing0 = kTiming1M[0];
    config.timing1 = kTiming1M[1];
    ASSERT_EQ(VCI_InitCAN(kDeviceType, device, channel, &config), 1u);
    ASSERT_EQ(VCI_StartCAN(kDeviceType, device, channel), 1u);
}

inline void openAndStart(uint32_t device) {
    ASSERT_EQ(VCI_OpenDevice(kDeviceType, device, 0), 1u);
    startChannel(device, 0);
    startChannel(device, 1);
}

// A peer on the adapter's own bus sending 8-byte frames with sequence
// numbers; frames_per_second 0 is line rate, count 0 is without end.
inline uint32_t addGenerator(uint32_t adapter, uint32_t identifier, uint32_t framesPerSecond, uint32_t count) {
    const std::string bus = "a" + std::to_string(adapter);
    return vemu_add_generator(bus.c_str(), identifier, 0, 1, 8, kPattern, framesPerSecond, count, kOneMegabit);
}

// Removes a generator, lets the frame it may have had on the bus end (within
// 160 bit times, 160 us at 1 Mbit/s) and waits until the host has read all
// that the adapter uploaded.
inline bool stopGenerator(uint32_t generator, uint32_t adapter) {
    if (vemu_remove_generator(generator) != 1) return false;
    std::this_thread::sleep_for(2ms);
    return eventually([adapter] { return adapterState(adapter).upload_pending == 0; });
}

// Appends what VCI_Receive hands out to frames until it holds count frames
// or the patience ends.
inline void receiveUntil(uint32_t device, uint32_t channel, size_t count, std::vector<CanFrame>& frames) {
    const auto deadline = Clock::now() + kPatience;
    std::vector<CanFrame> batch(2048);
    while (frames.size() < count && Clock::now() < deadline) {
        const uint32_t got =
            VCI_Receive(kDeviceType, device, channel, batch.data(),
                        static_cast<uint32_t>(std::min<size_t>(batch.size(), count - frames.size())), kWait50Ms);
        frames.insert(frames.end(), batch.begin(), batch.begin() + got);
    }
}

// Appends what is waiting on a channel to frames, until a receive that
// waits 50 ms finds nothing.
inline void receiveWaiting(uint32_t device, uint32_t channel, std::vector<CanFrame>& frames) {
    std::vector<CanFrame> batch(2048);
    while (const uint32_t got = VCI_Receive(kDeviceType, device, channel, batch.data(), 2048, kWait50Ms))
        frames.insert(frames.end(), batch.begin(), batch.begin() + got);
}

// A thread that receives from one channel for as long as it runs.
class Consumer {
public:
    Consumer(uint32_t device, uint32_t channel) : thread_([this, device, channel] { run(device, channel); }) {}
    ~Consumer() { stop(); }
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    size_t received() const { return count_.load(); }
    // Waits until count frames have arrived or the patience ends.
    bool waitFor(size_t count) const {
        return eventually([&] { return received() >= count; });
    }
    // Ends the thread; the frames are then complete.
    const std::vector<CanFrame>& stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        return frames_;
    }

private:
    void run(uint32_t device, uint32_t channel) {
        std::vector<CanFrame> batch(2048);
        while (running_) {
            const uint32_t got = VCI_Receive(kDeviceType, device, channel, batch.data(), 2048, kWait50Ms);
            frames_.insert(frames_.end(), batch.begin(), batch.begin() + got);
            count_ += got;
        }
    }

    std::atomic<bool> running_{true};
    std::atomic<size_t> count_{0};
    std::vector<CanFrame> frames_;
    std::thread thread_;
};

// Sequence numbers of the frames with the given identifier.
inline std::vector<uint32_t> sequencesOf(const std::vector<CanFrame>& frames, uint32_t identifier) {
    std::vector<uint32_t> sequences;
    for (const CanFrame& frame : frames)
        if (frame.identifier == identifier) sequences.push_back(sequenceOf(frame));
    return sequences;
}

// Threads of this process, from the kernel's status file; the library's
// timer is one thread while it runs. Windows keeps the multimedia timers'
// service thread for the rest of the process once one has run, so only on
// Linux does the count tell whether the timer stopped (the Windows suite
// tests the stop itself).
#ifdef _WIN32
constexpr bool kTimerThreadEnds = false;
#else
constexpr bool kTimerThreadEnds = true;
#endif
inline int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            int count = 0;
            status >> count;
            return count;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

class ReliabilityTest : public ::testing::Test {
protected:
    // The emulator's configuration text for the test.
    virtual const char* emulatorConfig() const { return ""; }

    void SetUp() override {
        ASSERT_EQ(vemu_reset(emulatorConfig()), 1);
        // A sanitizer may start a helper thread with the first thread created;
        // let that happen before the count.
        std::thread([] {}).join();
        threadsBefore_ = threadCount();
    }
    void TearDown() override {
        for (uint32_t device = 0; device < VELMORA_MAX_DEVICES; ++device) VCI_CloseDevice(kDeviceType, device);
        if (kTimerThreadEnds) {
            EXPECT_EQ(threadCount(), threadsBefore_) << "the poll timer stops with the last close";
        }
        vemu_reset(nullptr);
    }

    int threadsBefore_ = 0;
};

}  // namespace reliability
