// SPDX-License-Identifier: MIT
// Races played one interleaving at a time: the tests' platform holds a thread
// at one of the library's pause points (or at a tick read) while another
// thread closes, reopens or closes again, then lets it go on. Each race is one
// that a fault in the library's handshakes would lose: a receive that waits
// for ever, a driver call on a closed link, frames of an old open in a new
// ring, a transmit that writes on a link opened after its own was closed.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "wire_bytes.h"

namespace velmora::testing {
namespace {

using platform::PausePoint;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDevice = 4;

// Waits in real time, up to the platform's hang limit, for the condition.
template <typename Condition>
bool awaitCondition(Condition condition) {
    const auto deadline = Clock::now() + kHangLimit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

std::vector<uint8_t> frameRecord(uint32_t identifier) { return uploadRecord(identifier, 1, {0x11}, 0); }

// Data packets (header bit 7 clear, unlike a command's selector) among writes.
size_t dataPackets(const std::vector<std::vector<uint8_t>>& writes) {
    size_t packets = 0;
    for (const auto& write : writes) packets += !write.empty() && (write[0] & 0x80) == 0;
    return packets;
}

class RacePoints : public LibraryTest {
protected:
    void TearDown() override {
        platform().clearHooks();
        if (side_.joinable()) side_.join();
        if (timer_.joinable()) timer_.join();
        EXPECT_EQ(platform().hangs(), 0u) << "a wait had to be cut short";
        LibraryTest::TearDown();
    }

    std::thread side_;   // the other application thread
    std::thread timer_;  // a poll cycle, as the timer's thread runs it
};

// A close at each point of a receive's entry and first look ends its endless
// wait at once: between its load of the open/close count and its open gate
// (the gate refuses it), at the wait's first tick read, and at the second,
// just before the receive loads the arrival word it will sleep on (it looks
// at the count again after that load).
TEST_F(RacePoints, CloseAtEveryPointOfAReceivesEntryEndsItsWait) {
    enum class At { BeforeOpenGate, FirstTickRead, SecondTickRead };
    struct Case {
        const char* name;
        At at;
        uint32_t notOpenBit;
    };
    const Case cases[] = {
        {"between the count's load and the open gate", At::BeforeOpenGate, STATUS_NOT_OPEN},
        {"at the first tick read, where the wait starts", At::FirstTickRead, 0},
        {"at the second tick read, before the arrival word is loaded", At::SecondTickRead, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        openAnswering(kDevice);
        bool closed = false;
        const auto closeOnce = [&] {
            if (closed) return;
            closed = true;
            EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
        };
        uint32_t tickReads = 0;
        if (c.at == At::BeforeOpenGate) {
            platform().onPause([&](PausePoint point) {
                if (point == PausePoint::kReceiveBeforeOpenGate) closeOnce();
            });
        } else {
            const uint32_t closeAt = c.at == At::FirstTickRead ? 1 : 2;
            platform().onTickRead([&, closeAt] {
                if (++tickReads == closeAt) closeOnce();
            });
        }
        // A wait that does not end runs into this bound and ends the test.
        platform().boundTime(60'000);
        const uint32_t start = platform().nowMs();
        CanFrame frames[4];
        EXPECT_EQ(VCI_Receive(4, kDevice, 0, frames, 4, -20), 0u);
        platform().clearHooks();
        EXPECT_TRUE(closed);
        EXPECT_LE(platform().nowMs() - start, 1u) << "the wait ended with the close";
        EXPECT_EQ(statusWord(kDevice, 0) & STATUS_NOT_OPEN, c.notOpenBit);
    }
}

// A transmit held between counting its write in flight and looking at the
// write gate while another thread closes the adapter: the close waits for the
// counted write (aborting it again each millisecond), the write then finds
// the gate shut, and nothing reaches the closed link.
TEST_F(RacePoints, WriteHeldBetweenItsAnnouncementAndTheGateNeverReachesAClosedLink) {
    openAnswering(kDevice);
    std::atomic<std::thread::id> sender{};
    std::atomic<bool> held{false};
    std::atomic<bool> closeReturned{false};
    platform().onPause([&](PausePoint point) {
        if (point != PausePoint::kWriterAnnounced || std::this_thread::get_id() != sender.load() || held) return;
        held = true;
        // Until the close is seen waiting for this write, or has returned.
        EXPECT_TRUE(awaitCondition([&] { return closeReturned || platform().snapshot(kDevice).writeAborts >= 2; }));
    });
    std::atomic<uint32_t> sent{99};
    side_ = std::thread([&] {
        sender = std::this_thread::get_id();
        CanFrame frame{};
        frame.identifier = 0x123;
        sent = VCI_Transmit(4, kDevice, 0, &frame, 1);
    });
    ASSERT_TRUE(awaitCondition([&] { return held.load(); }));
    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    closeReturned = true;
    side_.join();
    EXPECT_EQ(sent.load(), 0u);
    EXPECT_EQ(statusWord(kDevice, 0) & STATUS_LINK_FAILED, STATUS_LINK_FAILED);
    EXPECT_EQ(fake(kDevice).writesWhileClosed, 0u);
    EXPECT_EQ(fake(kDevice).callsWhileClosed, 0u);
    EXPECT_FALSE(fake(kDevice).linkOpen);
}

// Two closes: the first hung in its own shutdown write, the second held
// between finding the poll cycle's read in flight and aborting it. The write
// ends meanwhile and the first close releases the link, but closes the
// driver's link only once the second has made its abort: no abort follows
// the driver's close.
TEST_F(RacePoints, SecondCloseHeldBeforeItsAbortKeepsTheDriversCloseWaiting) {
    openAnswering(kDevice);
    fake(kDevice).hangReads = 1;
    timer_ = std::thread([&] { platform().advanceMs(1); });
    ASSERT_TRUE(platform().awaitHanging(kDevice));
    fake(kDevice).hangWrites = 1;
    std::atomic<uint32_t> firstClose{99};
    side_ = std::thread([&] { firstClose = VCI_CloseDevice(4, kDevice); });
    ASSERT_TRUE(awaitCondition([&] { return platform().snapshot(kDevice).writesHanging == 1; }));

    const std::thread::id second = std::this_thread::get_id();
    bool held = false;
    platform().onPause([&](PausePoint point) {
        if (point != PausePoint::kAbortingInFlight || std::this_thread::get_id() != second || held) return;
        held = true;
        // The first close's write ends as if the driver gave up on it.
        platform().abort(kDevice, false);
        // Until the first close has returned, or waits in the driver's
        // close for this abort (virtual time runs on after its last
        // release step).
        EXPECT_TRUE(awaitCondition([&] {
            if (firstClose.load() != 99) return true;
            for (const DriverCall& call : platform().callsFor(kDevice))
                if (call.name == "bufDownload" && call.value == 0) return platform().nowMs() >= call.atMs + 2;
            return false;
        }));
    });
    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    side_.join();
    timer_.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(firstClose.load(), 1u);
    EXPECT_FALSE(fake(kDevice).linkOpen);
    EXPECT_EQ(fake(kDevice).callsWhileClosed, 0u) << "an abort came after the driver's close";
    EXPECT_EQ(fake(kDevice).readsWhileClosed, 0u);
    EXPECT_EQ(platform().callsFor(kDevice).back().name, "close");
}

// The poll cycle held after reading and decoding nine frames, before storing
// them, while the adapter is reopened, or closed and opened again: the close
// waits until the frames are stored in the old ring, which the open then
// resets; none of them is in the new ring.
TEST_F(RacePoints, FramesReadBeforeAReopenNeverEnterTheNewRing) {
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "closed, then opened" : "reopened");
        resetLibrary();
        openAnswering(kDevice);
        for (uint32_t k = 0; k < 9; ++k) platform().queueUpload(kDevice, frameRecord(0x100 + k));
        std::atomic<bool> held{false};
        platform().onPause([&](PausePoint point) {
            if (point != PausePoint::kPollCycleStoring || held) return;
            held = true;
            // Until a sleep on the other thread waits for this cycle: the
            // close waiting for the visit, or the open's first pause.
            EXPECT_TRUE(awaitCondition([&] { return platform().sleepsWaitingForCallback() != 0; }));
        });
        timer_ = std::thread([&] { platform().advanceMs(1); });
        ASSERT_TRUE(awaitCondition([&] { return held.load(); }));
        if (closeFirst) {
            EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
        }
        ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
        timer_.join();
        platform().clearHooks();

        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 0u) << "frames from before the reopen";
        deliver(kDevice, {frameRecord(0x404)});
        CanFrame frames[16];
        ASSERT_EQ(VCI_Receive(4, kDevice, 0, frames, 16, 0), 1u);
        EXPECT_EQ(frames[0].identifier, 0x404u);
    }
}

// A 60-frame transmit held before its third data packet while another thread
// reopens the adapter, or closes and opens it: the rest of its packets are
// refused, none is written on the new link, and it returns the 8 frames its
// two packets handed over, with STATUS_LINK_FAILED.
TEST_F(RacePoints, TransmitHeldBetweenPacketsNeverWritesUnderTheNextOpen) {
    constexpr uint32_t kFrames = 60;
    constexpr uint32_t kPacketsBeforeTheReopen = 2;
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "closed, then opened" : "reopened");
        resetLibrary();
        openAnswering(kDevice);
        std::vector<CanFrame> frames(kFrames);
        for (uint32_t k = 0; k < kFrames; ++k) frames[k].identifier = 0x200 + k;
        std::atomic<std::thread::id> sender{};
        std::atomic<bool> held{false};
        std::atomic<bool> reopened{false};
        uint32_t packets = 0;  // the sender's own
        platform().onPause([&](PausePoint point) {
            if (point != PausePoint::kTransmitBeforePacket || std::this_thread::get_id() != sender.load()) return;
            if (packets++ != kPacketsBeforeTheReopen) return;
            held = true;
            EXPECT_TRUE(awaitCondition([&] { return reopened.load(); }));
        });
        std::atomic<uint32_t> sent{99};
        side_ = std::thread([&] {
            sender = std::this_thread::get_id();
            sent = VCI_Transmit(4, kDevice, 0, frames.data(), kFrames);
        });
        ASSERT_TRUE(awaitCondition([&] { return held.load(); }));
        platform().clearCalls();
        if (closeFirst) {
            EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
        }
        ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
        reopened = true;
        side_.join();
        platform().clearHooks();

        EXPECT_EQ(sent.load(), kPacketsBeforeTheReopen * 4);
        EXPECT_EQ(statusWord(kDevice, 0) & STATUS_LINK_FAILED, STATUS_LINK_FAILED);
        EXPECT_EQ(dataPackets(platform().writesFor(kDevice)), 0u) << "data written after the link's close";
    }
}

}  // namespace
}  // namespace velmora::testing
