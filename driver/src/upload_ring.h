// SPDX-License-Identifier: MIT
// A link's upload ring: the bytes its bulk-in transfers brought, held as
// whole 16-byte upload records between the event thread (the one producer)
// and CH375ReadData (the one consumer), without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace velmora::usb {

constexpr uint32_t kRecordBytes = 16;

class UploadRing {
public:
    // 4096 records: a quarter of a second of both channels at line rate.
    static constexpr uint32_t kCapacity = 65536;
    static_assert((kCapacity & (kCapacity - 1)) == 0 && kCapacity % kRecordBytes == 0);

    // Producer: stores the whole records of bytes[0..length) that fit and
    // returns how many bytes were stored; the rest (the newest) is dropped by
    // the caller's count. length must be a multiple of kRecordBytes.
    uint32_t push(const uint8_t* bytes, uint32_t length) {
        const uint32_t tail = tail_.load(std::memory_order_relaxed);
        // Acquire: the consumer's copy out of the slots it released is done.
        const uint32_t head = head_.load(std::memory_order_acquire);
        const uint32_t room = kCapacity - (tail - head);
        const uint32_t stored = length <= room ? length : room - room % kRecordBytes;
        copyIn(tail, bytes, stored);
        // Release: the bytes are in place before the consumer sees the tail.
        tail_.store(tail + stored, std::memory_order_release);
        return stored;
    }

    // Consumer: moves out whole records, at most capacity bytes of them.
    uint32_t pop(uint8_t* out, uint32_t capacity) {
        const uint32_t head = head_.load(std::memory_order_relaxed);
        // Acquire: pairs with push()'s release, so the bytes are there.
        const uint32_t tail = tail_.load(std::memory_order_acquire);
        const uint32_t available = tail - head;
        const uint32_t wanted = capacity - capacity % kRecordBytes;
        const uint32_t taken = available < wanted ? available : wanted;
        copyOut(head, out, taken);
        // Release: the slots are read before the producer may reuse them.
        head_.store(head + taken, std::memory_order_release);
        return taken;
    }

    uint32_t size() const { return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire); }

    // Only while neither side runs (no transfer in flight, no reader).
    void clear() {
        head_.store(0, std::memory_order_relaxed);
        tail_.store(0, std::memory_order_relaxed);
    }

private:
    void copyIn(uint32_t at, const uint8_t* bytes, uint32_t length) {
        const uint32_t offset = at & (kCapacity - 1);
        const uint32_t first = length < kCapacity - offset ? length : kCapacity - offset;
        std::memcpy(bytes_ + offset, bytes, first);
        std::memcpy(bytes_, bytes + first, length - first);
    }
    void copyOut(uint32_t at, uint8_t* out, uint32_t length) const {
        const uint32_t offset = at & (kCapacity - 1);
        const uint32_t first = length < kCapacity - offset ? length : kCapacity - offset;
        std::memcpy(out, bytes_ + offset, first);
        std::memcpy(out + first, bytes_, length - first);
    }

    // Free-running byte counts; their difference is the fill.
    alignas(64) std::atomic<uint32_t> head_{0};
    alignas(64) std::atomic<uint32_t> tail_{0};
    alignas(64) uint8_t bytes_[kCapacity];
};

}  // namespace velmora::usb
