// SPDX-License-Identifier: MIT
// A frame's bit count on the wire (stuffing over its real CRC) and its
// arbitration key.
#include "can_frame.h"

namespace vemu {
namespace {

constexpr uint16_t kCrcPolynomial = 0x4599;
// CRC delimiter, acknowledgement slot and delimiter, seven end-of-frame bits.
constexpr uint32_t kTrailerBits = 10;

// Feeds bits MSB first through the CRC register and the stuffing rule: after
// five equal bits the sender inserts one of the opposite level.
class StuffedBitCounter {
public:
    void field(uint32_t value, unsigned width, bool coveredByCrc = true) {
        for (unsigned i = width; i-- > 0;) bit((value >> i) & 1u, coveredByCrc);
    }
    uint16_t crc() const { return crc_; }
    uint32_t bits() const { return bits_; }

private:
    void bit(unsigned level, bool coveredByCrc) {
        if (coveredByCrc) {
            const unsigned feedback = level ^ ((crc_ >> 14) & 1u);
            crc_ = uint16_t((crc_ << 1) & 0x7FFF);
            if (feedback) crc_ ^= kCrcPolynomial;
        }
        ++bits_;
        run_ = (level == last_) ? run_ + 1 : 1;
        last_ = level;
        if (run_ == 5) {
            ++bits_;
            last_ = level ^ 1u;
            run_ = 1;
        }
    }

    uint16_t crc_ = 0;
    uint32_t bits_ = 0;
    unsigned last_ = 2;
    unsigned run_ = 0;
};

}  // namespace

uint32_t frameBits(const CanFrame& frame) {
    StuffedBitCounter counter;
    counter.field(0, 1);  // start of frame
    if (frame.extended) {
        counter.field(frame.identifier >> 18, 11);
        counter.field(1, 1);  // substitute remote request
        counter.field(1, 1);  // identifier extension
        counter.field(frame.identifier & 0x3FFFF, 18);
        counter.field(frame.remote ? 1 : 0, 1);
        counter.field(0, 2);  // reserved bits r1, r0
    } else {
        counter.field(frame.identifier & 0x7FF, 11);
        counter.field(frame.remote ? 1 : 0, 1);
        counter.field(0, 1);  // identifier extension
        counter.field(0, 1);  // reserved bit r0
    }
    counter.field(frame.lengthCode & 0x0F, 4);
    for (unsigned i = 0; i < frame.dataBytes(); ++i) counter.field(frame.data[i], 8);
    counter.field(counter.crc(), 15, false);
    return counter.bits() + kTrailerBits;
}

uint32_t arbitrationKey(const CanFrame& frame) {
    const uint32_t remote = frame.remote ? 1 : 0;
    if (frame.extended) {
        const uint32_t base = (frame.identifier >> 18) & 0x7FF;
        return base << 21 | 1u << 20 | 1u << 19 | (frame.identifier & 0x3FFFF) << 1 | remote;
    }
    return (frame.identifier & 0x7FF) << 21 | remote << 20;
}

}  // namespace vemu
