// SPDX-License-Identifier: MIT
// Shared helpers: every test starts from a reset emulator on the virtual
// clock and talks to it as the host would, through the driver entry points.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ch375_driver_abi.h"
#include "emulator_inspection.h"
#include "host_decoder.h"
#include "velmora_emulator.h"
#include "wire_bytes.h"

namespace emutest {

using velmora::testing::adapterState;
using velmora::testing::channelCounters;
using velmora::testing::channelState;

using velmora::testing::CMD_INIT_CHANNEL;
using velmora::testing::CMD_QUERY_INFO;
using velmora::testing::CMD_RESET_CHANNEL;
using velmora::testing::CMD_SET_BITRATE;
using velmora::testing::CMD_SET_MODE;
using velmora::testing::CMD_SHUTDOWN;
using velmora::testing::RSP_BUS_ERROR;
using velmora::testing::RSP_ERROR_DETAIL;
using velmora::testing::RSP_INFO_HIGH;
using velmora::testing::RSP_INFO_LOW;
using velmora::testing::RSP_LOST_DETAIL;
using velmora::testing::RSP_PRESENCE;
using velmora::testing::RSP_TIME_SYNC;

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint32_t identifier = 0;
    bool extended = false;
    bool remote = false;
    // Also set for a remote frame, which carries no data.
    uint8_t length = 0;
    uint8_t data[8] = {};
};

using velmora::testing::appendLe32;

// The command bytes of wire_bytes.h, with the parameters most commands leave 0.
inline Bytes command(unsigned channel, uint32_t code, uint32_t param0 = 0, uint32_t param1 = 0) {
    return velmora::testing::commandBytes(channel, code, param0, param1);
}

// Builds one header byte followed by 13 bytes per frame: identifier, length byte and eight data
// bytes. The count shares the header with the channel bit 0x10, so it has to stay below 16.
inline Bytes dataPacket(unsigned channel, const std::vector<Frame>& frames) {
    // Four frames on channel 1 give 0x04 | 0x10 | 0x20 = 0x34 and a packet of 1 + 4 * 13 = 53
    // bytes.
    Bytes bytes{uint8_t(frames.size() | (channel == 1 ? 0x10 : 0) | 0x20)};
    for (const Frame& frame : frames) {
        // Bit 29 marks an extended frame: 0x1ABCDEF becomes 0x21ABCDEF and goes out as EF CD AB
        // 21.
        appendLe32(bytes, frame.identifier | (frame.extended ? 0x20000000u : 0));
        bytes.push_back(uint8_t(frame.length | (frame.remote ? 0x10 : 0)));
        // Eight bytes go out whatever the length says, which keeps the frames at a fixed size.
        bytes.insert(bytes.end(), frame.data, frame.data + 8);
    }
    return bytes;
}

// Takes its own copy of the packet because the driver wants a writable length and buffer; only the
// result of the call is returned.
inline int32_t write(uint32_t adapter, Bytes bytes) {
    uint32_t length = uint32_t(bytes.size());
    return CH375WriteData(adapter, bytes.data(), &length);
}

// Asks for up to length bytes, which must not exceed the buffer. The driver replaces the length by
// what it reports, and the result is cut to that; when a read over-reports, the tail is the 0xEE
// filling and not records.
inline Bytes readOnce(uint32_t adapter, uint32_t length = 4096) {
    Bytes buffer(4096 + 64, 0xEE);
    uint32_t got = length;
    EXPECT_EQ(CH375ReadData(adapter, buffer.data(), &got), 1);
    buffer.resize(got);
    return buffer;
}

inline std::vector<VemuLogEntry> logOf(uint32_t adapter) {
    std::vector<VemuLogEntry> entries(vemu_log_count(adapter));
    // Cut to the number of entries actually copied, which need not equal the count taken before.
    entries.resize(vemu_log_read(adapter, 0, entries.data(), uint32_t(entries.size())));
    return entries;
}

using velmora::testing::uploadRecord;

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vemu_reset("clock=virtual"), 1); }
    // Runs after a failed assertion too, so faults, wiring and the virtual clock do not leak into
    // the next test.
    void TearDown() override { vemu_reset(nullptr); }

    // Opens the link the way the host does at open.
    static void openLink(uint32_t adapter = 0) {
        ASSERT_NE(CH375OpenDevice(adapter), CH375_INVALID_HANDLE);
        CH375SetBufUpload(adapter, 1);
        CH375SetBufDownload(adapter, 1);
        CH375SetExclusive(adapter, 1);
    }

    // A channel on the bus: mode (param0, param1) and a bit-rate parameter.
    static void startChannel(uint32_t adapter, unsigned channel, uint32_t bitrateParam = 0, uint32_t modeParam0 = 0,
                             uint32_t modeParam1 = 0x21) {
        ASSERT_EQ(write(adapter, command(channel, CMD_SET_MODE, modeParam0, modeParam1)), 1);
        ASSERT_EQ(write(adapter, command(channel, CMD_SET_BITRATE, bitrateParam)), 1);
    }

    // Every record pending now, read 4096 bytes at a time and decoded.
    std::vector<DecodedRecord> drain(uint32_t adapter = 0) {
        std::vector<DecodedRecord> all;
        for (;;) {
            const Bytes bytes = readOnce(adapter);
            if (bytes.empty()) return all;
            const std::vector<DecodedRecord> part = decoders_[adapter].decodeRead(bytes.data(), uint32_t(bytes.size()));
            all.insert(all.end(), part.begin(), part.end());
        }
    }

    // Only the data records (frames) of drain().
    std::vector<DecodedRecord> drainFrames(uint32_t adapter = 0) {
        std::vector<DecodedRecord> frames;
        // Responses have bit 30 set and are discarded for good. A test that needs both kinds calls
        // drain() once and sorts the result itself.
        for (const DecodedRecord& record : drain(adapter))
            if (!(record.codeWord & 0x40000000)) frames.push_back(record);
        return frames;
    }

    static std::vector<DecodedRecord> withCode(const std::vector<DecodedRecord>& records, uint32_t code) {
        std::vector<DecodedRecord> matching;
        for (const DecodedRecord& record : records)
            if (record.codeWord == code) matching.push_back(record);
        return matching;
    }

    // One per adapter, kept from one read to the next. A reset of the emulator in the middle of a
    // test does not touch them.
    HostDecoder decoders_[VEMU_MAX_ADAPTERS];
};

}  // namespace emutest
