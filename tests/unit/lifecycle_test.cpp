// SPDX-License-Identifier: MIT
// Closing, reopening and unloading under a driver that behaves as real ones
// do: a read that ends only when aborted, a write that hangs, and another
// thread inside VCI_Receive when the adapter is reopened, closed or cleared.
// A poll cycle runs on a thread of its own here, as on the timer's thread;
// the virtual platform counts every wait it had to cut short.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "link/usb_link.h"
#include "wire_bytes.h"

namespace velmora::testing {
namespace {

constexpr uint32_t kDevice = 6;
constexpr uint32_t kOther = 9;

struct Call {
    std::string name;
    uint32_t value;
    bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Call& call) { return out << call.name << "(" << call.value << ")"; }

const std::vector<Call> kCloseCalls = {{"write", 14},    {"abortWrite", 0}, {"abortRead", 0},   {"abortInter", 0},
                                       {"exclusive", 0}, {"bufUpload", 0},  {"bufDownload", 0}, {"close", 0}};

std::vector<uint8_t> frameRecord(uint32_t identifier, uint8_t sequence) {
    return uploadRecord(identifier, 1, {sequence}, 0);
}

class Lifecycle : public LibraryTest {
protected:
    void TearDown() override {
        if (timer_.joinable()) timer_.join();
        if (sender_.joinable()) sender_.join();
        EXPECT_EQ(platform().hangs(), 0u) << "the library waited for a transfer it had not ended";
        LibraryTest::TearDown();
    }

    // One poll cycle on its own thread, as the timer thread runs it; returns
    // once that cycle hangs in the adapter's read.
    void hangAReadOf(uint32_t device) {
        fake(device).hangReads = 1;
        timer_ = std::thread([this] { platform().advanceMs(1); });
        ASSERT_TRUE(platform().awaitHanging(device));
    }

    // The driver calls other than reads, by name and flag value.
    std::vector<Call> callList(uint32_t device) {
        std::vector<Call> out;
        for (const auto& call : platform().callsFor(device)) out.push_back({call.name, call.value});
        return out;
    }

    std::thread timer_;
    std::thread sender_;
};

// The close sends what ends the hung read before it waits for it, keeps the
// driver-call order, and returns within the abort and one poll period; the
// other adapter is still polled and closes at once.
TEST_F(Lifecycle, CloseEndsAHungReadBeforeWaitingForIt) {
    openAnswering(kDevice);
    openAnswering(kOther);
    hangAReadOf(kDevice);
    platform().clearCalls();
    const uint32_t start = platform().nowMs();

    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    EXPECT_LE(platform().nowMs() - start, 2u);
    EXPECT_EQ(callList(kDevice), kCloseCalls);
    timer_.join();
    EXPECT_TRUE(platform().timerRunning()) << "the other adapter is still polled";

    platform().clearCalls();
    EXPECT_EQ(VCI_CloseDevice(4, kOther), 1u);
    EXPECT_EQ(callList(kOther), kCloseCalls);
    EXPECT_FALSE(platform().timerRunning());
    platform().advanceMs(5);
    EXPECT_EQ(fake(kDevice).readsWhileClosed, 0u);
    EXPECT_EQ(fake(kOther).readsWhileClosed, 0u);
}

// The last close stops the timer only after the hung read was aborted, so the
// stop does not wait for ever on the cycle inside it.
TEST_F(Lifecycle, LastCloseStopsTheTimerAfterTheAbort) {
    openAnswering(kDevice);
    hangAReadOf(kDevice);
    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    timer_.join();
    EXPECT_FALSE(platform().timerRunning());
    EXPECT_FALSE(link::linkAt(kDevice).readGate.occupied());
}

// A reopen adds an abort only because a read is in flight, then closes and
// opens the link and answers again.
TEST_F(Lifecycle, ReopenAbortsTheReadInFlightFirst) {
    openAnswering(kDevice);
    hangAReadOf(kDevice);
    platform().clearCalls();

    EXPECT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
    const std::vector<Call> calls = callList(kDevice);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<Call>(calls.begin(), calls.begin() + 3),
              (std::vector<Call>{{"abortRead", 0}, {"close", 0}, {"open", 0}}));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{"abortRead", 0}), 1);
    EXPECT_EQ(fake(kDevice).readsWhileClosed, 0u);
}

// An adapter that never answered is closed without a shutdown command, but
// its link is released as an open adapter's is: the aborts end the read in
// flight before the close waits for it.
TEST_F(Lifecycle, CloseOfAnUnansweredAdapterReleasesItsLinkAroundAReadInFlight) {
    fake(kDevice).answersQueries = false;
    ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 0u);
    hangAReadOf(kDevice);
    platform().clearCalls();
    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    EXPECT_EQ(callList(kDevice), std::vector<Call>(kCloseCalls.begin() + 1, kCloseCalls.end()));
    timer_.join();
    EXPECT_FALSE(fake(kDevice).linkOpen);
    EXPECT_EQ(fake(kDevice).readsWhileClosed, 0u);
    EXPECT_EQ(fake(kDevice).callsWhileClosed, 0u);
    EXPECT_FALSE(platform().timerRunning());
}

// Unloading the library with adapters open and a read hung: the read is
// aborted, the timer stopped, and nothing else is done to the links.
TEST_F(Lifecycle, UnloadWithAHungReadFinishes) {
    openAnswering(kDevice);
    openAnswering(kOther);
    hangAReadOf(kDevice);
    platform().clearCalls();

    platform().unload();
    timer_.join();
    EXPECT_FALSE(platform().timerRunning());
    EXPECT_EQ(callList(kDevice), (std::vector<Call>{{"abortRead", 0}}));
    EXPECT_TRUE(callList(kOther).empty());
    platform().clearCalls();
    platform().advanceMs(3);
    EXPECT_TRUE(platform().calls().empty()) << "nothing is read after the unload";
}

// The library's unload while another thread waits in an endless
// VCI_Receive: the wait ends with 0 before the unload returns, and from then
// on every export gives its failure result at once and touches nothing
// (VCI_ReadCANStatus, which touches nothing anyway, its 1).
TEST_F(Lifecycle, UnloadEndsAnEndlessReceiveAndRefusesLaterCalls) {
    openAnswering(kDevice);
    std::atomic<uint32_t> received{99};
    sender_ = std::thread([&] {
        CanFrame frames[4];
        received = VCI_Receive(4, kDevice, 0, frames, 4, -20);
    });
    while (adapterAt(kDevice).channels[0].arrival.readersWaiting() == 0) std::this_thread::yield();
    platform().boundTime(60'000);
    // The unload's wait for calls inside is bounded in virtual time, which
    // passes at once; hold the unloader's clock until the receive has
    // returned, as real time would let it.
    const std::thread::id unloader = std::this_thread::get_id();
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    platform().onTickRead([&] {
        if (std::this_thread::get_id() != unloader) return;
        while (received.load() == 99 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    });

    platform().unload();
    platform().clearHooks();
    EXPECT_EQ(registry::gLibrary.callsInside.load(), 0u) << "the unload returned with a call inside";
    sender_.join();
    EXPECT_EQ(received.load(), 0u);
    EXPECT_FALSE(platform().timerRunning());

    platform().clearCalls();
    const uint32_t statusBefore = statusWord(kDevice, 0);
    InitConfig config{};
    CanFrame frame{};
    ErrorInfo info{};
    BoardInfo board{};
    uint32_t word = 0x001C0011;
    uint16_t report = 0;
    struct Case {
        const char* call;
        uint32_t result;
        uint32_t expected;
    };
    const Case cases[] = {
        {"OpenDevice", VCI_OpenDevice(4, kOther, 0), 0},
        {"CloseDevice", VCI_CloseDevice(4, kDevice), 0},
        {"InitCAN", VCI_InitCAN(4, kDevice, 0, &config), 0},
        {"StartCAN", VCI_StartCAN(4, kDevice, 0), 0},
        {"ResetCAN", VCI_ResetCAN(4, kDevice, 0), 0},
        {"Transmit", VCI_Transmit(4, kDevice, 0, &frame, 1), 0},
        {"Receive", VCI_Receive(4, kDevice, 0, &frame, 1, -20), 0},
        {"GetReceiveNum", VCI_GetReceiveNum(4, kDevice, 0), 0},
        {"ClearBuffer", VCI_ClearBuffer(4, kDevice, 0), 0},
        {"ReadErrInfo", VCI_ReadErrInfo(4, kDevice, 0, &info), 0},
        {"ReadBoardInfo", VCI_ReadBoardInfo(4, kDevice, &board), 0},
        {"GetReference", VCI_GetReference(4, kDevice, 0, REF_BUS_REPORT, &report), 0},
        {"SetReference", VCI_SetReference(4, kDevice, 0, REF_TIMING_WORD, &word), 0},
        {"ReadCANStatus", VCI_ReadCANStatus(4, kDevice, 0, nullptr), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.call;
    EXPECT_TRUE(platform().calls().empty()) << "a call after the unload reached the driver";
    EXPECT_EQ(statusWord(kDevice, 0), statusBefore);
    EXPECT_EQ(adapterAt(kDevice).openFlag.load(), 1u) << "nothing was changed";
}

// An unload while a transmit is inside the library (held between packets):
// the unload waits until it has left, and the transmit's next packet is
// refused, since the unload shut the gates. The transmit goes on only once
// the unload has looked at the clock twice while waiting (virtual time would
// run out the unload's patience long before a thread could look at it).
TEST_F(Lifecycle, UnloadWaitsForACallStillInsideTheLibrary) {
    openAnswering(kDevice);
    std::atomic<std::thread::id> senderId{};
    std::atomic<bool> held{false};
    std::atomic<bool> go{false};
    std::atomic<bool> released{false};
    platform().onPause([&](platform::PausePoint point) {
        if (point != platform::PausePoint::kTransmitBeforePacket || std::this_thread::get_id() != senderId.load())
            return;
        held = true;
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        while (!go && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        released = true;
    });
    std::atomic<uint32_t> sent{99};
    sender_ = std::thread([&] {
        senderId = std::this_thread::get_id();
        CanFrame frame{};
        sent = VCI_Transmit(4, kDevice, 0, &frame, 1);
    });
    while (!held) std::this_thread::yield();
    const std::thread::id unloader = std::this_thread::get_id();
    uint32_t ticksRead = 0;
    platform().onTickRead([&] {
        if (std::this_thread::get_id() != unloader || !registry::unloading() || ++ticksRead != 3) return;
        go = true;
        while (registry::gLibrary.callsInside.load() != 0) std::this_thread::yield();
    });
    platform().unload();
    EXPECT_TRUE(released.load()) << "the unload returned while a call was inside";
    EXPECT_EQ(registry::gLibrary.callsInside.load(), 0u);
    go = true;
    sender_.join();
    EXPECT_EQ(sent.load(), 0u);
    EXPECT_EQ(platform().writesFor(kDevice).size(), 0u);
}

// A transmit whose write hangs when the adapter is closed: the close's abort
// ends it, the close waits for it, and nothing is written after the link's
// close.
TEST_F(Lifecycle, CloseEndsAHungWriteAndWaitsForIt) {
    openAnswering(kDevice);
    fake(kDevice).hangWrites = 1;
    std::atomic<uint32_t> sent{99};
    sender_ = std::thread([&] {
        CanFrame frame{};
        frame.identifier = 0x123;
        sent = VCI_Transmit(4, kDevice, 0, &frame, 1);
    });
    ASSERT_TRUE(platform().awaitHanging(kDevice));
    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    EXPECT_EQ(link::linkAt(kDevice).writeGate.entrants(), 0u) << "the close returned with a write in flight";
    sender_.join();
    EXPECT_EQ(sent.load(), 0u);
    EXPECT_EQ(statusWord(kDevice, 0), STATUS_LINK_FAILED);
    const auto calls = platform().callsFor(kDevice);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().name, "close");
    EXPECT_EQ(fake(kDevice).writesWhileClosed, 0u);
}

// A driver on which every write hangs until aborted: a close is inside its
// own shutdown write, which nothing on its thread can abort. A close of the
// same adapter from another thread ends it (it aborts every write in flight
// each millisecond until none is), and the first close then runs its release
// in the usual order; no driver call, not even the other's abort, follows the
// link's close.
TEST_F(Lifecycle, CloseHungInItsOwnShutdownWriteIsEndedByAnotherClose) {
    openAnswering(kDevice);
    fake(kDevice).hangWrites = UINT32_MAX;
    std::atomic<uint32_t> firstClose{99};
    sender_ = std::thread([&] { firstClose = VCI_CloseDevice(4, kDevice); });
    ASSERT_TRUE(platform().awaitHanging(kDevice));

    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    sender_.join();
    fake(kDevice).hangWrites = 0;
    EXPECT_EQ(firstClose.load(), 1u);
    // The first close's sequence, with the other close's write aborts
    // somewhere after its write and none after the link's close.
    const std::vector<Call> calls = callList(kDevice);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), kCloseCalls.front());
    EXPECT_EQ(calls.back(), kCloseCalls.back());
    EXPECT_GE(std::count(calls.begin(), calls.end(), Call{"abortWrite", 0}), 2);
    const auto withoutWriteAborts = [](std::vector<Call> list) {
        std::erase(list, Call{"abortWrite", 0});
        return list;
    };
    EXPECT_EQ(withoutWriteAborts(calls), withoutWriteAborts(kCloseCalls));
    EXPECT_FALSE(fake(kDevice).linkOpen);
    EXPECT_EQ(fake(kDevice).writesWhileClosed, 0u);
    EXPECT_FALSE(platform().timerRunning());
}

// The same for an open inside its own identity query: a close from another
// thread aborts the query's write, and the open fails with STATUS_OPEN_FAILED.
TEST_F(Lifecycle, OpenHungInItsQueryWriteIsEndedByAClose) {
    fake(kDevice).hangWrites = UINT32_MAX;
    std::atomic<uint32_t> opened{99};
    sender_ = std::thread([&] { opened = VCI_OpenDevice(4, kDevice, 0); });
    ASSERT_TRUE(platform().awaitHanging(kDevice));

    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    sender_.join();
    fake(kDevice).hangWrites = 0;
    EXPECT_EQ(opened.load(), 0u);
    EXPECT_EQ(statusWord(kDevice, 0) & STATUS_OPEN_FAILED, STATUS_OPEN_FAILED);
    EXPECT_GE(fake(kDevice).writeAborts, 1u);
    EXPECT_FALSE(platform().timerRunning());
}

class ReceiveAcrossReopen : public Lifecycle {
protected:
    void SetUp() override {
        Lifecycle::SetUp();
        openAnswering(kDevice);
        // Five frames received, so the read index is no longer where a
        // fresh ring starts.
        for (uint8_t k = 0; k < 5; ++k) platform().queueUpload(kDevice, frameRecord(0x100 + k, k));
        platform().advanceMs(1);
        CanFrame frames[5];
        ASSERT_EQ(VCI_Receive(4, kDevice, 0, frames, 5, 0), 5u);
    }
};

// A reopen or a close at a chosen millisecond of an endless wait ends it, and
// nothing from before the reopen is handed out; the count stays exact.
TEST_F(ReceiveAcrossReopen, ReopenOrCloseEndsAnEndlessWait) {
    for (const bool reopen : {true, false}) {
        SCOPED_TRACE(reopen ? "reopen" : "close");
        const uint32_t at = platform().nowMs() + 7;
        bool done = false;
        platform().onTick([&](uint32_t now) {
            if (now != at || done) return;
            done = true;
            if (reopen) {
                ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
                platform().queueUpload(kDevice, frameRecord(0x404, 40));
            } else {
                VCI_CloseDevice(4, kDevice);
            }
        });
        CanFrame frames[4] = {};
        EXPECT_EQ(VCI_Receive(4, kDevice, 0, frames, 4, -20), 0u);
        platform().onTick(nullptr);
        EXPECT_TRUE(done);
        if (!reopen) continue;
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 1u);
        ASSERT_EQ(VCI_Receive(4, kDevice, 0, frames, 4, 0), 1u);
        EXPECT_EQ(frames[0].identifier, 0x404u);
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 0u);
    }
}

// A close between the receive's gates and its wait, played at the receive's
// first look at the tick count, ends the wait.
TEST_F(ReceiveAcrossReopen, CloseRightAfterTheGatesEndsTheWait) {
    bool closed = false;
    platform().onTickRead([&] {
        if (closed) return;
        closed = true;
        VCI_CloseDevice(4, kDevice);
    });
    platform().boundTime(60'000);
    CanFrame frames[4];
    EXPECT_EQ(VCI_Receive(4, kDevice, 0, frames, 4, -20), 0u);
    platform().onTickRead(nullptr);
    EXPECT_TRUE(closed);
}

// A receive whose count load and open gate both fall inside a close: played
// at the close's wake of a reader waiting on the other channel, after the
// close has moved the count. The close stores the open flag before it moves
// the count, so that receive is refused at the gate; in the other order it
// would pass the gate with the moved count and wait out its whole budget.
TEST_F(ReceiveAcrossReopen, ReceiveInsideACloseIsRefusedAtTheGate) {
    ASSERT_EQ(statusWord(kDevice, 0), 0u);
    std::atomic<uint32_t> waiterResult{99};
    sender_ = std::thread([&] {
        CanFrame frame{};
        waiterResult = VCI_Receive(4, kDevice, 1, &frame, 1, -20);
    });
    while (adapterAt(kDevice).channels[1].arrival.readersWaiting() == 0) std::this_thread::yield();
    bool played = false;
    uint32_t inside = 99;
    platform().onWake([&] {
        if (played) return;
        played = true;
        CanFrame frame{};
        inside = VCI_Receive(4, kDevice, 0, &frame, 1, 50);
    });
    platform().boundTime(60'000);

    EXPECT_EQ(VCI_CloseDevice(4, kDevice), 1u);
    sender_.join();
    platform().onWake(nullptr);
    ASSERT_TRUE(played);
    EXPECT_EQ(inside, 0u);
    EXPECT_EQ(statusWord(kDevice, 0) & STATUS_NOT_OPEN, STATUS_NOT_OPEN) << "the receive passed the open gate";
    EXPECT_EQ(waiterResult.load(), 0u);
}

// Another thread reopens the adapter or clears its buffer while this one is
// inside VCI_Receive, copying a long run of frames: whatever the receive
// hands out comes in order, and once both have returned nothing discarded is
// left to count or hand out. Without the ring's epoch the receive would
// store its older read index over the clear and expose the discarded run.
TEST_F(ReceiveAcrossReopen, ReopenAndClearFromAnotherThreadExposeNoDiscardedFrame) {
    constexpr int kRounds = 150;
    constexpr uint32_t kFrames = 1500;
    std::vector<CanFrame> frames(kFrames);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        for (uint32_t k = 0; k < kFrames; ++k)
            platform().queueUpload(kDevice,
                                   uploadRecord(k, 8, {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)}, 0));
        platform().advanceMs(kFrames / 256 + 1);
        ASSERT_EQ(VCI_GetReceiveNum(4, kDevice, 0), kFrames);
        const bool reopen = round % 4 == 0;
        std::atomic<bool> started{false};
        uint32_t copied = 0;
        std::thread receiver([&] {
            started = true;
            copied = VCI_Receive(4, kDevice, 0, frames.data(), kFrames, 0);
        });
        while (!started) std::this_thread::yield();
        // Let the copy get under way on some rounds, not on others.
        for (int spin = 0; spin < round % 7 * 50; ++spin) std::this_thread::yield();
        if (reopen)
            ASSERT_EQ(VCI_OpenDevice(4, kDevice, 0), 1u);
        else
            EXPECT_EQ(VCI_ClearBuffer(4, kDevice, 0), 1u);
        receiver.join();

        for (uint32_t i = 0; i < copied; ++i) ASSERT_EQ(frames[i].identifier, i) << "out of order";
        EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 0u);
        CanFrame rest[8];
        EXPECT_EQ(VCI_Receive(4, kDevice, 0, rest, 8, 0), 0u);
    }
}

}  // namespace
}  // namespace velmora::testing
