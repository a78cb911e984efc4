// SPDX-License-Identifier: MIT
// The real driver library through libusb against emulated adapters: USB
// transfers of each kind, bad device input, devices that vanish at submit
// and at reap, hung and racing discards, slow devices, and what is left of
// the driver after the last close. Correctness only: libusb spins here.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "ch375_driver_abi.h"
#include "usb_host_control.h"

namespace velmora::usb::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Exercises the CH375 calls directly, with faults ordered from the device process through
// hostCommand and their effect read back through hostState. Most tests follow one path:
// openBuffered, an optional fault, write of this query, readUntilPresence, checks on the bytes,
// closeLink. Uploads are treated as a stream of 16-byte records, so the helpers step by 16 from an
// aligned offset. There is no fixture that resets the adapters, so a test has to undo its own
// faults and replug what it pulled out.
constexpr uint8_t kQuery[14] = {0x81, 0x86, 0, 0, 0x40, 8};
constexpr uint32_t kPresence = 0x4000008B;
constexpr uint32_t kIdentity = 0x40000086;

// Little-endian: the bytes 8B 00 00 40 give 0x4000008B. Each byte is widened first, because a
// promoted int could overflow at the shift by 24.
uint32_t codeOf(const uint8_t* record) {
    return uint32_t(record[0]) | uint32_t(record[1]) << 8 | uint32_t(record[2]) << 16 | uint32_t(record[3]) << 24;
}

// The driver reports the length it took in size, so a partial write counts as a failure too.
bool write(uint32_t link, const uint8_t* bytes, uint32_t length) {
    uint32_t size = length;
    return CH375WriteData(link, const_cast<uint8_t*>(bytes), &size) == 1 && size == length;
}

// Reads until a presence answer came (or 3 s passed); every read's bytes.
std::vector<uint8_t> readUntilPresence(uint32_t link) {
    std::vector<uint8_t> all;
    const Clock::time_point end = Clock::now() + milliseconds(3000);
    while (Clock::now() < end) {
        uint8_t buffer[4096];
        uint32_t length = sizeof buffer;
        if (CH375ReadData(link, buffer, &length) != 1) break;
        all.insert(all.end(), buffer, buffer + length);
        // Scans again from the first byte, which keeps the steps on record boundaries even if a
        // read ended inside a record; an incomplete tail is left for the next round.
        for (size_t at = 0; at + 16 <= all.size(); at += 16) {
            if (codeOf(&all[at]) == kPresence) return all;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return all;
}

// A failed ASSERT leaves only this helper, not the test that called it.
void openBuffered(uint32_t link) {
    ASSERT_NE(CH375OpenDevice(link), CH375_INVALID_HANDLE);
    ASSERT_EQ(CH375SetBufUpload(link, 1), 1);
    ASSERT_EQ(CH375SetExclusive(link, 1), 1);
}

// Aborts both directions, then undoes openBuffered in reverse. Results are ignored because it also
// runs on a link whose device has vanished.
void closeLink(uint32_t link) {
    CH375AbortWrite(link);
    CH375AbortRead(link);
    CH375SetExclusive(link, 0);
    CH375SetBufUpload(link, 0);
    CH375CloseDevice(link);
}

bool hasRecord(const std::vector<uint8_t>& bytes, size_t from, uint32_t code) {
    for (size_t at = from; at + 16 <= bytes.size(); at += 16) {
        if (codeOf(&bytes[at]) == code) return true;
    }
    return false;
}

// Every 16 bytes a valid upload record: byte 15 bit 7, one channel marker.
void expectWholeRecords(const std::vector<uint8_t>& bytes, size_t from) {
    // Must be fatal: with a partial record at the end, the accesses to at + 13 up to at + 15 could
    // run past the vector.
    ASSERT_EQ(bytes.size() % 16, 0u);
    for (size_t at = from; at < bytes.size(); at += 16) {
        EXPECT_TRUE(bytes[at + 15] & 0x80) << "record at " << at;
        // Comparing the two bits as bool acts as an exclusive or: exactly one of bytes 13 and 14
        // has bit 7 set.
        EXPECT_NE(bool(bytes[at + 13] & 0x80), bool(bytes[at + 14] & 0x80)) << "record at " << at;
    }
}

TEST(UsbTransfers, AQueryIsAnsweredInWholeRecordsOverPacketSizedTransfers) {
    openBuffered(0);
    EXPECT_EQ(hostState(0)["claimed"], 1);
    ASSERT_TRUE(write(0, kQuery, sizeof kQuery));
    const std::vector<uint8_t> answer = readUntilPresence(0);
    expectWholeRecords(answer, 0);
    ASSERT_GE(answer.size(), 48u);
    EXPECT_TRUE(hasRecord(answer, 0, kIdentity));
    closeLink(0);
}

// A fault on the next bulk-in URBs, then a query: what the fault brings is
// whole records or nothing, and the answer behind it arrives intact.
TEST(UsbTransfers, BadDeviceInputNeverBreaksTheRecordStream) {
    std::vector<uint8_t> twoRecords(32);
    // Counting bytes expose any shift or loss. Read as codes, the two records give 0x03020100 and
    // 0x13121110, so neither is taken for the presence answer that ends the reading.
    for (size_t i = 0; i < 32; ++i) twoRecords[i] = uint8_t(i);
    twoRecords[15] = twoRecords[31] = 0x80;
    twoRecords[14] = twoRecords[30] = 0x80;
    twoRecords[13] = twoRecords[29] = 0x00;
    std::string hex;
    for (uint8_t byte : twoRecords) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    struct Case {
        const char* name;
        std::string fault;
        size_t leading;  // bytes of the fault's own before the answer
        long clearHalts;
    };
    // The odd length injects 32 + 5 = 37 bytes but expects 32 back: the last five form no whole
    // record and must not shift the answer behind them.
    const Case cases[] = {
        {"zero-length packets", "zlp-in 0 3", 0, 0},
        {"a stall, cleared and retried", "stall-in 0 1", 0, 1},
        {"babble", "babble-in 0 2", 0, 0},
        {"a short packet", "inject-in 0 " + hex, 32, 0},
        {"an odd length", "inject-in 0 " + hex + "a5a5a5a5a5", 32, 0},
        {"a slow device", "slow 0 20000", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openBuffered(0);
        // The counter runs on across the cases, so each one compares the difference.
        const long clearedBefore = hostState(0)["clear_halts"];
        ASSERT_EQ(hostCommand(c.fault), "ok");
        // Gives the fault time to reach the waiting reads before the query, so that injected bytes
        // come ahead of the answer.
        std::this_thread::sleep_for(milliseconds(50));
        ASSERT_TRUE(write(0, kQuery, sizeof kQuery));
        const std::vector<uint8_t> read = readUntilPresence(0);
        // With injected records this is 32 + 48 = 80 bytes; it also keeps the comparison below
        // inside the vector.
        ASSERT_GE(read.size(), c.leading + 48);
        EXPECT_TRUE(std::equal(twoRecords.begin(), twoRecords.begin() + long(c.leading), read.begin()));
        EXPECT_TRUE(hasRecord(read, c.leading, kIdentity));
        expectWholeRecords(read, c.leading);
        EXPECT_EQ(hostState(0)["clear_halts"] - clearedBefore, c.clearHalts);
        // Only the slow case changes this setting; resetting it every time keeps the next case at
        // normal speed.
        ASSERT_EQ(hostCommand("slow 0 0"), "ok");
        closeLink(0);
    }
}

TEST(UsbTransfers, ADeviceGoneAtSubmitFailsTheCallAtOnceAndOpensAgainAfterAReplug) {
    ASSERT_NE(CH375OpenDevice(1), CH375_INVALID_HANDLE);  // unbuffered: nothing in flight
    ASSERT_EQ(hostCommand("unplug 1"), "ok");
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(write(1, kQuery, sizeof kQuery));
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(CH375ReadData(1, buffer, &length), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    CH375CloseDevice(1);
    EXPECT_EQ(CH375OpenDevice(1), CH375_INVALID_HANDLE) << "nothing at index 1";
    ASSERT_EQ(hostCommand("replug 1"), "ok");
    openBuffered(1);
    ASSERT_TRUE(write(1, kQuery, sizeof kQuery));
    EXPECT_GE(readUntilPresence(1).size(), 48u);
    closeLink(1);
}

TEST(UsbTransfers, ADeviceGoneAtReapFailsReadsAndWrites) {
    openBuffered(0);
    ASSERT_EQ(hostCommand("vanish-at-reap 0"), "ok");
    const Clock::time_point end = Clock::now() + milliseconds(2000);
    int32_t result = 1;
    // Reads may still succeed until the loss is reported. If that takes over 2 s, result stays 1
    // and the check after the loop fails.
    while (result == 1 && Clock::now() < end) {
        uint8_t buffer[4096];
        uint32_t length = sizeof buffer;
        result = CH375ReadData(0, buffer, &length);
    }
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(write(0, kQuery, sizeof kQuery));
    closeLink(0);
    // Later tests use adapter 0 as well, so it has to be plugged in again.
    ASSERT_EQ(hostCommand("replug 0"), "ok");
}

TEST(UsbTransfers, AHungWriteEndsAtAnAbortFromAnotherThread) {
    openBuffered(0);
    ASSERT_EQ(hostCommand("hold-out 0 1"), "ok");
    std::future<bool> hung = std::async(std::launch::async, [] { return write(0, kQuery, sizeof kQuery); });
    EXPECT_EQ(hung.wait_for(milliseconds(100)), std::future_status::timeout);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(CH375AbortWrite(0), 1);
    EXPECT_FALSE(hung.get());
    // Ends with the discard's round trip; libusb spinning under umockdev
    // makes that slower than on a kernel, never unbounded.
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    ASSERT_EQ(hostCommand("hold-out 0 0"), "ok");
    EXPECT_TRUE(write(0, kQuery, sizeof kQuery)) << "writes go out after the abort";
    closeLink(0);
}

TEST(UsbTransfers, ADiscardThatComesJustAfterTheCompletionKeepsItsResult) {
    openBuffered(0);
    ASSERT_EQ(hostCommand("hold-out 0 1"), "ok");
    std::future<bool> writing = std::async(std::launch::async, [] { return write(0, kQuery, sizeof kQuery); });
    std::this_thread::sleep_for(milliseconds(50));
    // Has to be set while the write is held and before the abort, whose discard it affects.
    ASSERT_EQ(hostCommand("discard-race 0"), "ok");
    CH375AbortWrite(0);
    // An abort does not turn a finished transfer into a failure: the write still reports its full
    // length.
    EXPECT_TRUE(writing.get()) << "the packet was sent before the discard";
    ASSERT_EQ(hostCommand("hold-out 0 0"), "ok");
    closeLink(0);
}

TEST(UsbTransfers, TheLastCloseLeavesNoThreadDescriptorClaimOrUrb) {
    // Taken before the first open, as the counts cover the whole process and must return to
    // exactly these values.
    const size_t threads = threadCount();
    const size_t descriptors = descriptorCount();
    openBuffered(0);
    openBuffered(1);
    EXPECT_GT(threadCount(), threads);
    // An open buffered link keeps reads queued without a caller asking, which is why the zero
    // after the close means something.
    EXPECT_GE(hostState(0)["in_flight"], 8);
    closeLink(0);
    EXPECT_GT(threadCount(), threads) << "link 1 is still open";
    closeLink(1);
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(descriptorCount(), descriptors);
    for (uint32_t adapter : {0u, 1u}) {
        std::map<std::string, long> state = hostState(adapter);
        EXPECT_EQ(state["claimed"], 0) << adapter;
        EXPECT_EQ(state["in_flight"], 0) << adapter;
    }
}

TEST(UsbKernelDriver, IsDetachedAtOpenAndAttachedAgainAtClose) {
    ASSERT_EQ(hostState(0)["kernel_driver"], 1);
    openBuffered(0);
    EXPECT_EQ(hostState(0)["kernel_driver"], 0);
    // An absolute count, unlike the clear_halts difference above, so adapter 0 must not have been
    // detached earlier in the same device process.
    EXPECT_EQ(hostState(0)["detaches"], 1);
    closeLink(0);
    EXPECT_EQ(hostState(0)["kernel_driver"], 1);
    EXPECT_EQ(hostState(0)["attaches"], 1);
}

}  // namespace
}  // namespace velmora::usb::testing
