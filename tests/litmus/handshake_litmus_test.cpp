// SPDX-License-Identifier: MIT
// Litmus tests of the library's three announce-then-look handshakes, each
// run on the helper the library itself uses: the receive ring's hold against
// a discard and against the open's retire, the link's three gates against
// their closers, and the arrival word against a waiting reader. Each round
// runs the helper's two sides at once on two CPUs and looks for the outcome
// the handshake forbids: both sides having looked before the other's store
// was seen. scripts/check-litmus-weakening.sh builds these tests again with
// the helpers' orders weakened and expects them to fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "handover/arrival_word.h"
#include "handover/receive_ring.h"
#include "link/usb_link.h"
#include "litmus_runner.h"

namespace velmora::litmus {
namespace {

// Runs the rounds, prints the figures (the weakening check reads this line)
// and fails on the forbidden outcome.
template <typename Round>
void expectNeverForbidden(const char* name, Round&& round) {
    const Result result = run(round, boundsFromEnvironment());
    std::printf("litmus %s: %llu rounds in %.2f s on %s, ", name, static_cast<unsigned long long>(result.rounds),
                result.seconds, result.pinnedApart ? "two CPUs" : "one CPU");
    if (result.forbiddenRound == 0)
        std::printf("forbidden outcome never seen\n");
    else
        std::printf("forbidden outcome in round %llu\n", static_cast<unsigned long long>(result.forbiddenRound));
    EXPECT_EQ(result.forbiddenRound, 0u) << name << ": the outcome the handshake forbids happened";
    EXPECT_GT(result.rounds, 0u);
}

// A full ring (2047 waiting), a consumer about to copy from its cursor, and
// a VCI_ClearBuffer followed by the poll cycle's next store. Forbidden: the
// consumer holds its slots, and the producer, after the discard, finds room
// to fill (it would refill the slots under the copy).
class HoldAgainstDiscard {
public:
    void prepare() {
        if (held_) ring_->release();
        ring_->placeIndices(kFirstSlot + kRingIndexMask, kFirstSlot);
        cursor_ = ring_->cursor();
    }
    void sideA() { held_ = ring_->hold(cursor_); }
    void sideB() {
        ring_->discardWaiting();
        slot_ = ring_->slotToFill();
    }
    bool forbidden() const { return held_ && slot_ != nullptr; }

private:
    static constexpr uint32_t kFirstSlot = 100;
    std::unique_ptr<ReceiveRing> ring_ = std::make_unique<ReceiveRing>();
    ReceiveRing::Cursor cursor_{};
    bool held_ = false;
    RingEntry* slot_ = nullptr;
};

// A consumer about to copy, and the open retiring the ring before it resets
// the indices. Forbidden: the consumer holds its slots, and the open sees
// nothing copied (it would reset the indices under the copy).
class HoldAgainstRetire {
public:
    void prepare() {
        if (held_) ring_->release();
        ring_->placeIndices(kFirstSlot + 5, kFirstSlot);
        cursor_ = ring_->cursor();
    }
    void sideA() { held_ = ring_->hold(cursor_); }
    void sideB() {
        ring_->retire();
        copying_ = ring_->copying();
    }
    bool forbidden() const { return held_ && !copying_; }

private:
    static constexpr uint32_t kFirstSlot = 7;
    std::unique_ptr<ReceiveRing> ring_ = std::make_unique<ReceiveRing>();
    ReceiveRing::Cursor cursor_{};
    bool held_ = false;
    bool copying_ = false;
};

// One of a link's gates, open, with an entrant (a poll cycle visit, a write,
// an abort) and a closer. Forbidden: the entrant passes, and the closer,
// after shutting, finds nobody inside (it would close the link under it).
template <typename Gate>
class EntrantAgainstCloser {
public:
    EntrantAgainstCloser(Gate& gate, decltype(std::declval<Gate&>().value()) openValue)
        : gate_(gate), openValue_(openValue) {}
    void prepare() {
        if (entered_) gate_.leave();
        gate_.open(openValue_);
    }
    void sideA() {
        passed_ = gate_.enter() == openValue_;
        entered_ = true;
    }
    void sideB() {
        gate_.shut();
        sawInside_ = gate_.occupied();
    }
    bool forbidden() const { return passed_ && !sawInside_; }

private:
    Gate& gate_;
    decltype(std::declval<Gate&>().value()) openValue_;
    bool entered_ = false;
    bool passed_ = false;
    bool sawInside_ = false;
};

// A reader about to wait, and the poll cycle announcing a stored frame.
// Forbidden: the reader loads the word from before the move, and the poll
// cycle sees no reader to wake (the reader would sleep through the frame).
class ReaderAgainstArrival {
public:
    void prepare() {
        if (counted_) arrival_.countOut();
        before_ = arrival_.look();
    }
    void sideA() {
        arrival_.countIn();
        counted_ = true;
        seen_ = arrival_.look();
    }
    void sideB() { sawReader_ = arrival_.moveThenLookForReaders(); }
    bool forbidden() const { return seen_ == before_ && !sawReader_; }

private:
    ArrivalWord arrival_;
    bool counted_ = false;
    uint32_t before_ = 0;
    uint32_t seen_ = 0;
    bool sawReader_ = false;
};

TEST(HandshakeLitmus, RingHoldAgainstDiscard) {
    expectNeverForbidden("ring hold against discard", HoldAgainstDiscard());
}

TEST(HandshakeLitmus, RingHoldAgainstRetire) { expectNeverForbidden("ring hold against retire", HoldAgainstRetire()); }

// Each gate of a link as the link holds it.
TEST(HandshakeLitmus, ReadGateVisitAgainstCloser) {
    link::LinkState state{};
    expectNeverForbidden("read gate", EntrantAgainstCloser(state.readGate, 1));
}

TEST(HandshakeLitmus, WriteGateWriterAgainstCloser) {
    link::LinkState state{};
    expectNeverForbidden("write gate", EntrantAgainstCloser(state.writeGate, 0x5EED));
}

TEST(HandshakeLitmus, AbortGateAborterAgainstDriverClose) {
    link::LinkState state{};
    expectNeverForbidden("abort gate", EntrantAgainstCloser(state.abortGate, 1));
}

TEST(HandshakeLitmus, ArrivalWordReaderAgainstAnnouncer) {
    expectNeverForbidden("arrival word", ReaderAgainstArrival());
}

}  // namespace
}  // namespace velmora::litmus
