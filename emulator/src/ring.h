// SPDX-License-Identifier: MIT
// A fixed-capacity FIFO over an inline array: the emulator's queues never
// allocate once they exist.
#pragma once

#include <array>
#include <cstddef>

#include "world_layout.h"

namespace vemu {

template <typename T, size_t Capacity>
class Ring {
public:
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == Capacity; }
    size_t size() const { return size_; }
    static constexpr size_t capacity() { return Capacity; }

    T& front() { return slots_[head_]; }
    const T& front() const { return slots_[head_]; }

    // Both return false and change nothing when the ring is full.
    bool pushBack(const T& value) {
        if (full()) return false;
        slots_[(head_ + size_) % Capacity] = value;
        ++size_;
        return true;
    }
    bool pushFront(const T& value) {
        if (full()) return false;
        head_ = (head_ + Capacity - 1) % Capacity;
        slots_[head_] = value;
        ++size_;
        return true;
    }
    void popFront() {
        head_ = (head_ + 1) % Capacity;
        --size_;
    }
    void clear() { head_ = size_ = 0; }
    // Its indices in range, as a writer that died in the middle of an update
    // or bytes from anywhere may leave them otherwise.
    bool valid() const { return head_ < Capacity && size_ <= Capacity; }
    // Back in range after a writer died in the middle of an update.
    void repair() {
        head_ %= Capacity;
        size_ = size_ > Capacity ? Capacity : size_;
    }

private:
    friend struct Layout<Ring>;

    std::array<T, Capacity> slots_{};
    size_t head_ = 0;
    size_t size_ = 0;
};

template <typename T, size_t Capacity>
struct Layout<Ring<T, Capacity>> {
    using Type = Ring<T, Capacity>;
    static constexpr LayoutField kFields[] = {VEMU_FIELD(Type, slots_), VEMU_FIELD(Type, head_),
                                              VEMU_FIELD(Type, size_)};
};

}  // namespace vemu
