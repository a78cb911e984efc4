// SPDX-License-Identifier: MIT
// The library's lifecycle through the real driver and the kernel's USB
// stack, run in the virtual machine against the two gadget adapters (see
// guest/usb_stack_test.sh): closes and reopens with traffic running, a
// process that exits or is killed with its adapters open, transmits racing
// a close, writes the adapter never takes, and an adapter pulled out
// mid-stream. The gadget's control socket tells what reached the adapter.
// Bounds are generous (seconds for what takes milliseconds in a machine
// emulated in software): they tell a hang, not a speed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gadget_control.h"
#include "velmora.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::gadget::answerValues;
using velmora::gadget::controlRequest;

constexpr uint32_t kDeviceType = 4;
constexpr const char* kGadgetSocket = "/run/velmora-gadget.sock";
constexpr const char* kBus = "lab";  // all four channels, see the guest script
constexpr auto kPrompt = 10s;
constexpr auto kPatience = 60s;
constexpr int32_t kWait50Ms = 50 * 20;  // VCI_Receive waits in 1/20 ms
constexpr uint8_t kTiming1M[2] = {0x00, 0x14};

uint32_t sequenceOf(const CanFrame& frame) {
    uint32_t sequence;
    std::memcpy(&sequence, frame.data, sizeof sequence);
    return sequence;
}

template <typename Call>
Clock::duration timed(Call call) {
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
}

template <typename Condition>
bool eventually(Condition condition, Clock::duration patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string gadget(const std::string& request) { return controlRequest(kGadgetSocket, request); }

uint64_t gadgetValue(uint32_t adapter, const std::string& key) {
    const auto values = answerValues(gadget("state " + std::to_string(adapter)));
    const auto found = values.find(key);
    return found == values.end() ? ~0ull : found->second;
}

// An 8-byte peer on the shared bus, its frames numbered from 0.
uint32_t startGenerator(uint32_t identifier, uint32_t framesPerSecond) {
    char request[96];
    std::snprintf(request, sizeof request, "generator %s %X 8 %u 0", kBus, identifier, framesPerSecond);
    const std::string answer = gadget(request);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    return answer.rfind("ok ", 0) == 0 ? static_cast<uint32_t>(std::stoul(answer.substr(3))) : 0;
}

uint64_t generatorSent(uint32_t generator) {
    const std::string answer = gadget("generator-sent " + std::to_string(generator));
    return answer.rfind("ok ", 0) == 0 ? std::stoull(answer.substr(3)) : 0;
}

void stopGenerator(uint32_t generator) { gadget("remove-generator " + std::to_string(generator)); }

// Pulls adapter N out (unbinds its gadget) or puts it back and waits until
// the host has configured it.
void unplug(uint32_t adapter) {
    std::ofstream("/sys/kernel/config/usb_gadget/adapter" + std::to_string(adapter) + "/UDC") << "\n";
}
bool replug(uint32_t adapter) {
    std::ofstream("/sys/kernel/config/usb_gadget/adapter" + std::to_string(adapter) + "/UDC")
        << "dummy_udc." << adapter << "\n";
    return eventually([adapter] { return gadgetValue(adapter, "enabled") == 1; });
}

uint32_t statusWord(uint32_t device) {
    ErrorInfo info{};
    VCI_ReadErrInfo(kDeviceType, device, 0, &info);
    return info.status_word;
}

// Configures a channel for 1 Mbit/s with every frame accepted and puts it
// on the bus.
bool channelStarted(uint32_t device, uint32_t channel) {
    InitConfig config{};
    config.acceptance_mask = 0xFFFFFFFF;
    config.timing0 = kTiming1M[0];
    config.timing1 = kTiming1M[1];
    return VCI_InitCAN(kDeviceType, device, channel, &config) == 1 && VCI_StartCAN(kDeviceType, device, channel) == 1;
}

void startChannel(uint32_t device, uint32_t channel) { ASSERT_TRUE(channelStarted(device, channel)); }

void openAndStart(uint32_t device) {
    ASSERT_EQ(VCI_OpenDevice(kDeviceType, device, 0), 1u);
    startChannel(device, 0);
}

void receiveUntil(uint32_t device, size_t count, std::vector<CanFrame>& frames) {
    const auto deadline = Clock::now() + kPatience;
    std::vector<CanFrame> batch(2048);
    while (frames.size() < count && Clock::now() < deadline) {
        const uint32_t wanted = static_cast<uint32_t>(std::min(batch.size(), count - frames.size()));
        const uint32_t got = VCI_Receive(kDeviceType, device, 0, batch.data(), wanted, kWait50Ms);
        frames.insert(frames.end(), batch.begin(), batch.begin() + got);
    }
}

void receiveWaiting(uint32_t device, std::vector<CanFrame>& frames) {
    std::vector<CanFrame> batch(2048);
    while (const uint32_t got = VCI_Receive(kDeviceType, device, 0, batch.data(), 2048, kWait50Ms))
        frames.insert(frames.end(), batch.begin(), batch.begin() + got);
}

std::vector<uint32_t> sequencesOf(const std::vector<CanFrame>& frames, uint32_t identifier) {
    std::vector<uint32_t> sequences;
    for (const CanFrame& frame : frames)
        if (frame.identifier == identifier) sequences.push_back(sequenceOf(frame));
    return sequences;
}

void expectConsecutive(const std::vector<uint32_t>& sequences) {
    for (size_t k = 1; k < sequences.size(); ++k) {
        ASSERT_EQ(sequences[k], sequences[k - 1] + 1) << "at frame " << k;
    }
}

// A test still running after this is hung: the alarm ends the process, so
// that the guest's script goes on and reports it.
constexpr unsigned kHungTestSeconds = 180;

class KernelUsbStack : public ::testing::Test {
protected:
    // Reopens adapter 1 after a close and receives 100 frames of the stream:
    // the rings start empty, and every frame is one the peer sent after the
    // close (sequence number sentBeforeReopen or later), with no gap.
    void reopenExpectingOnlyNewFrames(uint32_t streamId, uint64_t sentBeforeReopen) {
        EXPECT_LT(timed([] { ASSERT_EQ(VCI_OpenDevice(kDeviceType, 1, 0), 1u); }), kPrompt);
        EXPECT_EQ(VCI_GetReceiveNum(kDeviceType, 1, 0), 0u);
        startChannel(1, 0);
        std::vector<CanFrame> after;
        receiveUntil(1, 100, after);
        ASSERT_EQ(after.size(), 100u);
        const std::vector<uint32_t> sequences = sequencesOf(after, streamId);
        ASSERT_EQ(sequences.size(), after.size());
        EXPECT_GE(sequences.front(), sentBeforeReopen) << "a frame from before the close came after the reopen";
        expectConsecutive(sequences);
    }

    void SetUp() override {
        alarm(kHungTestSeconds);
        for (uint32_t adapter = 0; adapter < 2; ++adapter)
            ASSERT_EQ(gadgetValue(adapter, "enabled"), 1u) << "the gadget adapters are plugged in";
    }
    void TearDown() override {
        for (uint32_t device = 0; device < 2; ++device) VCI_CloseDevice(kDeviceType, device);
        alarm(0);
    }
};

// Adapter 1 closes and reopens while a peer keeps the bus busy at line rate:
// both return promptly, the reopened adapter's rings start empty, and no
// frame from before the close is handed out after the reopen, though the
// adapter still had frames of the old stream queued for upload when the
// host stopped reading.
TEST_F(KernelUsbStack, ReopenWithTrafficRunningShowsNoStaleFrames) {
    constexpr uint32_t kStreamId = 0x321;
    constexpr uint32_t kLineRate = 0;
    const uint32_t generator = startGenerator(kStreamId, kLineRate);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        openAndStart(1);
        std::vector<CanFrame> before;
        receiveUntil(1, 100, before);
        ASSERT_EQ(before.size(), 100u);
        // Frames left unread in the ring and in flight through the close.
        ASSERT_TRUE(eventually([] { return VCI_GetReceiveNum(kDeviceType, 1, 0) >= 20; }));
        EXPECT_LT(timed([] { EXPECT_EQ(VCI_CloseDevice(kDeviceType, 1), 1u); }), kPrompt);
        reopenExpectingOnlyNewFrames(kStreamId, generatorSent(generator));
        VCI_CloseDevice(kDeviceType, 1);
    }
    stopGenerator(generator);
}

// The adapter still holds a backlog of the old stream when the host closes
// it (the host had stopped taking its packets for a while, as a stopped or
// busy application does): after the reopen none of it is handed out.
TEST_F(KernelUsbStack, ReopenShowsNoFrameTheAdapterQueuedBeforeTheClose) {
    constexpr uint32_t kStreamId = 0x323;
    const uint32_t generator = startGenerator(kStreamId, 1000);
    openAndStart(1);
    std::vector<CanFrame> before;
    receiveUntil(1, 50, before);
    ASSERT_EQ(before.size(), 50u);
    ASSERT_EQ(gadget("hold-in 1 1"), "ok");
    ASSERT_TRUE(eventually([] { return gadgetValue(1, "upload_pending") >= 200; }));
    EXPECT_LT(timed([] { EXPECT_EQ(VCI_CloseDevice(kDeviceType, 1), 1u); }), kPrompt);
    const uint64_t sentBeforeReopen = generatorSent(generator);
    ASSERT_EQ(gadget("hold-in 1 0"), "ok");
    reopenExpectingOnlyNewFrames(kStreamId, sentBeforeReopen);
    stopGenerator(generator);
}

// A process that ends with both adapters open and receiving, by exit (the
// library's unload) or by SIGKILL (nothing of ours runs), ends promptly,
// and the adapters open again at once in another process.
TEST_F(KernelUsbStack, ProcessEndingWithAdaptersOpenReleasesThem) {
    const uint32_t generator = startGenerator(0x222, 1000);
    for (const int signal : {0, SIGKILL}) {
        SCOPED_TRACE(signal == 0 ? "exit" : "SIGKILL");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (uint32_t device = 0; device < 2; ++device) {
                if (VCI_OpenDevice(kDeviceType, device, 0) != 1 || !channelStarted(device, 0)) _exit(2);
            }
            CanFrame frame{};
            if (VCI_Receive(kDeviceType, 1, 0, &frame, 1, 20 * 5000) != 1) _exit(3);
            if (write(ready[1], "r", 1) != 1) _exit(4);
            if (signal != 0) pause();
            exit(0);  // the library unloads with both adapters open and polled
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child opened both adapters and received";
        close(ready[0]);
        if (signal != 0) kill(child, signal);
        int status = -1;
        const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, kPrompt);
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "the process did not end";
        if (signal == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        for (uint32_t device = 0; device < 2; ++device) {
            EXPECT_EQ(VCI_OpenDevice(kDeviceType, device, 0), 1u) << "device " << device << " is free again";
            VCI_CloseDevice(kDeviceType, device);
        }
    }
    stopGenerator(generator);
}

// Another thread keeps transmitting on adapter 0 while it is closed: the
// close returns, the transmits fail from then on, and the adapter takes no
// packet after the close.
TEST_F(KernelUsbStack, TransmitRacingCloseWritesNothingOnTheReleasedLink) {
    openAndStart(1);  // acknowledges the frames
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        openAndStart(0);
        std::atomic<bool> running{true};
        std::atomic<uint32_t> calls{0};
        std::atomic<uint32_t> failedAfterClose{0};
        std::atomic<bool> closed{false};
        std::thread sender([&] {
            CanFrame frames[8] = {};
            for (uint32_t k = 0; k < 8; ++k) frames[k].identifier = 0x100 + k;
            while (running) {
                const bool wasClosed = closed.load();
                if (VCI_Transmit(kDeviceType, 0, 0, frames, 8) == 0 && wasClosed) ++failedAfterClose;
                ++calls;
            }
        });
        ASSERT_TRUE(eventually([&] { return calls.load() > static_cast<uint32_t>(round % 3); }));
        EXPECT_LT(timed([] { EXPECT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u); }), kPrompt);
        closed = true;
        // What left the host before the close has reached the gadget by now.
        std::this_thread::sleep_for(300ms);
        const uint64_t packetsAtClose = gadgetValue(0, "out_packets");
        std::this_thread::sleep_for(500ms);
        running = false;
        sender.join();
        EXPECT_EQ(gadgetValue(0, "out_packets"), packetsAtClose) << "packets reached the adapter after its close";
        EXPECT_GT(failedAfterClose.load(), 0u);
    }
}

// The adapter stops taking packets (its bulk-OUT endpoint stays busy): a
// transmit waits in the driver. A close still returns (its own shutdown
// write waits out the driver's 5 s time-out, then the release aborts the
// transmit's), the transmit fails, and once the adapter takes packets again
// neither of the abandoned writes arrives.
TEST_F(KernelUsbStack, CloseEndsAWriteTheAdapterNeverTakes) {
    openAndStart(0);
    ASSERT_EQ(gadget("hold-out 0 1"), "ok");
    const uint64_t packetsBefore = gadgetValue(0, "out_packets");
    std::atomic<int> sent{-1};
    std::thread sender([&] {
        CanFrame frame{};
        frame.identifier = 0x55;
        sent = static_cast<int>(VCI_Transmit(kDeviceType, 0, 0, &frame, 1));
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sent.load(), -1) << "the transmit waits while the adapter takes nothing";
    EXPECT_LT(timed([] { EXPECT_EQ(VCI_CloseDevice(kDeviceType, 0), 1u); }), 30s);
    sender.join();
    EXPECT_EQ(sent.load(), 0);
    ASSERT_EQ(gadget("hold-out 0 0"), "ok");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(gadgetValue(0, "out_packets"), packetsBefore) << "an abandoned write reached the adapter later";
    openAndStart(0);
    CanFrame frame{};
    frame.identifier = 0x56;
    EXPECT_EQ(VCI_Transmit(kDeviceType, 0, 0, &frame, 1), 1u) << "the adapter is usable again";
}

// Adapter 1 is pulled out mid-stream while adapter 0 stays open: sends on
// it fail with the link-failed bit, what was received is still handed out,
// then nothing; after the replug (with or without a close first) it opens
// again and the stream resumes in order with nothing from before.
TEST_F(KernelUsbStack, UnpluggedMidStreamReplugged) {
    constexpr uint32_t kStreamId = 0x3A0;
    openAndStart(0);
    const uint32_t generator = startGenerator(kStreamId, 1000);
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "closed before the reopen" : "reopened while open");
        openAndStart(1);
        std::vector<CanFrame> before;
        receiveUntil(1, 300, before);
        ASSERT_EQ(before.size(), 300u);

        unplug(1);
        CanFrame frame{};
        frame.identifier = 0x55;
        ASSERT_TRUE(eventually([&] { return VCI_Transmit(kDeviceType, 1, 0, &frame, 1) == 0; }, kPrompt));
        EXPECT_NE(statusWord(1) & STATUS_LINK_FAILED, 0u);
        receiveWaiting(1, before);
        EXPECT_EQ(VCI_Receive(kDeviceType, 1, 0, &frame, 1, kWait50Ms), 0u);
        if (closeFirst) {
            EXPECT_LT(timed([] { EXPECT_EQ(VCI_CloseDevice(kDeviceType, 1), 1u); }), kPrompt);
        }

        ASSERT_TRUE(replug(1));
        // The host enumerates the device and udev announces it meanwhile.
        ASSERT_TRUE(eventually([] { return VCI_OpenDevice(kDeviceType, 1, 0) == 1; }));
        startChannel(1, 0);
        std::vector<CanFrame> after;
        receiveUntil(1, 300, after);
        ASSERT_EQ(after.size(), 300u);
        const std::vector<uint32_t> first = sequencesOf(before, kStreamId);
        const std::vector<uint32_t> second = sequencesOf(after, kStreamId);
        ASSERT_EQ(first.size(), before.size());
        ASSERT_EQ(second.size(), after.size());
        expectConsecutive(first);
        expectConsecutive(second);
        EXPECT_GT(second.front(), first.back()) << "nothing from before the unplug comes again";
        for (size_t k = 1; k < after.size(); ++k) EXPECT_GT(after[k].timestamp, after[k - 1].timestamp);
        EXPECT_EQ(VCI_Transmit(kDeviceType, 0, 0, &frame, 1), 1u) << "adapter 0 kept working throughout";
        VCI_CloseDevice(kDeviceType, 1);
    }
    stopGenerator(generator);
}

}  // namespace
