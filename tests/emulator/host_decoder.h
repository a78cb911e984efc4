// SPDX-License-Identifier: MIT
// The host's reading of upload records, written from the link protocol's
// rules independently of the emulator: markers, validity, time deltas, time
// syncs and the three timestamp rules chosen by identity byte 6.
#pragma once

#include <cstdint>
#include <vector>

namespace emutest {

struct DecodedRecord {
    uint32_t codeWord;
    uint8_t info;
    unsigned channel;  // 0 or 1
    uint8_t data[8];
    uint64_t timestamp;
};

class HostDecoder {
public:
    // A host that has decoded before holds a base and a mode byte already.
    explicit HostDecoder(uint8_t modeByte = 0, uint64_t base = 0) : base_(base), modeByte_(modeByte) {}

    // One read's bytes, decoded whole; an identity answer in it sets the
    // timestamp mode for the reads after it, as the host dispatches only
    // once the read is decoded.
    std::vector<DecodedRecord> decodeRead(const uint8_t* bytes, uint32_t length);

private:
    uint64_t base_;
    uint8_t modeByte_;
};

}  // namespace emutest
