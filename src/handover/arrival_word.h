// SPDX-License-Identifier: MIT
// A channel's arrival word: what a VCI_Receive waiting for a first frame
// sleeps on, the count of readers waiting on it, and the handshake between
// them and whoever makes a change such a reader must see.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora {

// The handshake: the changer (the poll cycle after storing frames; close,
// reopen and clear) makes its change, moves the word, then looks at the
// count, and makes the wake call when a reader is counted. The reader counts
// itself in, then loads the word, then looks at its condition (the ring, the
// close count), and sleeps only while the word still holds what it loaded.
// The reorder these orders forbid is each side's load overtaking its own
// move while that waits in the CPU's store buffer (store buffering): then
// the changer could see nobody counted while the reader loads the word from
// before the move and misses the change, and the reader would sleep through
// it, to the end of its wait (without end for an endless one). Sequentially
// consistent on both sides: either the changer sees the reader and wakes it,
// or the reader's load sees the moved word and, through it, the change. Both
// moves are read-modify-writes (several changers move the word, several
// readers count themselves), which x86 makes full barriers whatever order
// they name.
class alignas(64) ArrivalWord {
public:
    // Changer, after its change: moves the word, then looks for readers.
    // True when one is counted: the caller makes the wake call.
    [[nodiscard]] bool moveThenLookForReaders() noexcept {
        word_.fetch_add(1, kMoveOrder);
        return readers_.load(kLookOrder) != 0;
    }
    // Reader: counts itself in before its first load of the word, and out
    // after its last wait.
    void countIn() noexcept { readers_.fetch_add(1, kMoveOrder); }
    void countOut() noexcept { readers_.fetch_sub(1, kMoveOrder); }
    // Reader, counted in: the word as it is now, loaded before the reader
    // looks at its condition and then waits while the word still holds it.
    uint32_t look() const noexcept { return word_.load(kLookOrder); }

    // The word itself, for the platform's wait and wake calls.
    std::atomic<uint32_t>& word() noexcept { return word_; }
    const std::atomic<uint32_t>& word() const noexcept { return word_; }
    uint32_t readersWaiting() const noexcept { return readers_.load(std::memory_order_relaxed); }
    // The child of a fork: the readers counted were the parent's threads.
    void forgetReaders() noexcept { readers_.store(0, std::memory_order_relaxed); }

private:
    static constexpr std::memory_order kMoveOrder = std::memory_order_seq_cst;  // the word's move, the count's
    static constexpr std::memory_order kLookOrder = std::memory_order_seq_cst;  // the loads after either

    std::atomic<uint32_t> word_;
    std::atomic<uint32_t> readers_;
};

}  // namespace velmora
