// SPDX-License-Identifier: MIT
// A gate of a link and the mark of those inside it: the handshake by which
// whoever shuts the gate learns whether a transfer (or an abort) got through
// before it, and may wait for it to leave.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace velmora::link {

// Who may be inside a gate at once: the poll cycle alone, or any number of
// threads (writers, aborting closers).
enum class Entrants : uint8_t { kOne, kMany };

// The handshake: an entrant marks itself inside, then looks at the gate, and
// goes on only when it is open; a closer shuts the gate, then looks at the
// mark, and waits while anyone is inside. The reorder these orders forbid is
// each side's load overtaking its own store while that store still waits in
// the CPU's store buffer (store buffering, the one reorder x86 makes): then
// both could look before either's store is seen, the entrant would pass a
// gate already shut and the closer, finding nobody inside, would close or
// reset the link under it. Sequentially consistent on both sides: at least
// one sees the other. The one entrant's mark is a plain store, as is every
// shut and open, and depends on its order alone; a counted entrant's mark is
// a read-modify-write, which x86 makes a full barrier whatever order it
// names. Zero at load: shut, nobody inside.
template <typename Value, Entrants kEntrants>
class TransferGate {
public:
    // Entrant: marks itself inside, then looks at the gate: the value it is
    // open at, 0 when it is shut. `between` runs between the two (the tests'
    // pause points). leave() follows, whatever the gate said.
    template <typename Between>
    [[nodiscard]] Value enter(Between&& between) noexcept {
        if constexpr (kEntrants == Entrants::kOne)
            inside_.store(1, kMarkOrder);
        else
            inside_.fetch_add(1, kMarkOrder);
        between();
        return value_.load(kLookOrder);
    }
    [[nodiscard]] Value enter() noexcept {
        return enter([] {});
    }
    // Entrant, done. Release: what it did inside is done before a closer
    // that sees it gone goes on.
    void leave() noexcept {
        if constexpr (kEntrants == Entrants::kOne)
            inside_.store(0, std::memory_order_release);
        else
            inside_.fetch_sub(1, std::memory_order_release);
    }
    // Any thread: the gate's value now (an entrant looking again, inside).
    Value value() const noexcept { return value_.load(kLookOrder); }

    // Opener: entrants pass from now on, under this nonzero value.
    void open(Value value) noexcept { value_.store(value, kGateOrder); }
    // Closer: no entrant passes after this; then it looks with occupied().
    void shut() noexcept { value_.store(0, kGateOrder); }
    // Closer, after shut: whether an entrant is still inside.
    bool occupied() const noexcept { return inside_.load(kLookOrder) != 0; }
    uint32_t entrants() const noexcept { return inside_.load(kLookOrder); }
    // The child of a fork: the entrants inside were the parent's threads.
    void forgetEntrants() noexcept { inside_.store(0, std::memory_order_relaxed); }

private:
    static constexpr std::memory_order kMarkOrder = std::memory_order_seq_cst;  // the entrant's mark
    static constexpr std::memory_order kGateOrder = std::memory_order_seq_cst;  // shut and open
    static constexpr std::memory_order kLookOrder = std::memory_order_seq_cst;  // the loads after either

    using Mark = std::conditional_t<kEntrants == Entrants::kOne, uint8_t, uint32_t>;
    std::atomic<Value> value_;
    std::atomic<Mark> inside_;
};

}  // namespace velmora::link
