// SPDX-License-Identifier: MIT
// Writes and unbuffered reads that wait for their transfer: what each ending
// returns, stalls cleared and retried, and aborts and closes from other
// threads that end the waits, with the completion racing them held at the
// racy point.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "driver_fixture.h"

namespace velmora::usb::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Waits = DriverTest;

const std::vector<uint8_t> kPacketBytes = {0x81, 0x86, 0, 0, 0x40, 8, 0, 0, 0, 0, 0, 0, 0, 0};

// Runs a write on link 0 on its own thread, since it blocks until the test completes or cancels
// its transfer. The packet is copied because the write takes a pointer to bytes it may change. The
// driver and the length are used through the caller's objects, so both must outlive the future.
std::future<int32_t> writeAsync(UsbDriver& driver, uint32_t* length) {
    return std::async(std::launch::async, [&driver, length] {
        std::vector<uint8_t> bytes = kPacketBytes;
        return driver.write(0, bytes.data(), length);
    });
}

TEST_F(Waits, AWriteSendsTheWholePacketOnceAndReportsHowItEnded) {
    struct Case {
        const char* name;
        // The test plays these back in order, one for each time the packet is submitted. A stall
        // is followed by a second entry because the write tries once more; a time-out or an error
        // ends it.
        std::vector<std::pair<TransferStatus, uint32_t>> endings;  // one per submission
        int32_t result;
        // The length is what the bus reported, even on failure: 9 of 14 bytes sent gives the
        // result 0 and the length 9.
        uint32_t reported;
    };
    const Case cases[] = {
        {"sent", {{TransferStatus::Completed, 14}}, 1, 14},
        {"short", {{TransferStatus::Completed, 9}}, 0, 9},
        {"time-out", {{TransferStatus::TimedOut, 0}}, 0, 0},
        {"stall, cleared, sent", {{TransferStatus::Stall, 0}, {TransferStatus::Completed, 14}}, 1, 14},
        {"stall twice", {{TransferStatus::Stall, 0}, {TransferStatus::Stall, 0}}, 0, 0},
        {"error", {{TransferStatus::Error, 0}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransferLayer layer;
        UsbDriver driver(layer);
        layer.addDevice(1, {1});
        ASSERT_TRUE(driver.open(0));
        uint32_t length = 14;
        std::future<int32_t> result = writeAsync(driver, &length);
        for (const auto& [status, actual] : c.endings) {
            ASSERT_TRUE(layer.waitInFlight(kBulkOut, 1));
            ASSERT_TRUE(layer.complete(kBulkOut, status, {}, actual));
        }
        // The result is fetched before the length is read, because the writing thread sets the
        // length and get() waits until it has finished.
        EXPECT_EQ(result.get(), c.result);
        EXPECT_EQ(length, c.reported);
        const std::vector<FakeTransferLayer::Submission> sent = layer.submissions(kBulkOut);
        // As many submissions as endings proves that nothing was retried beyond the list. Each one
        // carries the whole packet, the retry after a stall included.
        ASSERT_EQ(sent.size(), c.endings.size());
        for (const FakeTransferLayer::Submission& submission : sent) {
            EXPECT_EQ(submission.bytes, kPacketBytes);
            EXPECT_EQ(submission.timeoutMs, UsbLink::kWriteTimeoutMs);
        }
        // The halt is cleared after the first stall only, so the case with two stalls also counts
        // 1.
        const bool stalled = c.endings.front().first == TransferStatus::Stall;
        EXPECT_EQ(layer.device(0).clearedHalts.size(), stalled ? 1u : 0u);
    }
}

TEST_F(Waits, WritesGoOutSideBySideAndAnAbortEndsEveryOneThatWaits) {
    layer_.addDevice(1, {1});
    ASSERT_TRUE(driver_->open(0));
    constexpr size_t kWriters = 5;  // one more than the link has transfers for
    uint32_t lengths[kWriters];
    std::vector<std::future<int32_t>> writes;
    for (size_t i = 0; i < kWriters; ++i) {
        lengths[i] = 14;
        writes.push_back(writeAsync(*driver_, &lengths[i]));
    }
    // Four of the five writes are on the bus. The last finds no free transfer and has to queue
    // inside the link.
    ASSERT_TRUE(layer_.waitInFlight(kBulkOut, kWriters - 1));
    // The fifth waits for a transfer, not on the bus.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(2);
    while (driver_->link(0).writersWaiting() == 0 && Clock::now() < limit) std::this_thread::yield();
    ASSERT_EQ(driver_->link(0).writersWaiting(), 1u);
    EXPECT_EQ(layer_.inFlight(kBulkOut), kWriters - 1);
    const Clock::time_point start = Clock::now();
    // The abort must wake both kinds of waiter: those whose transfers it cancels and the one
    // queued for a transfer. Otherwise the queued write would take a freed transfer and go out
    // after the abort.
    EXPECT_EQ(driver_->abortWrite(0), 1);
    for (std::future<int32_t>& write : writes) EXPECT_EQ(write.get(), 0);
    // Taken after all five results, so the limit covers the return of every write and not just of
    // the abort call.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10));
    EXPECT_EQ(layer_.submissions(kBulkOut).size(), kWriters - 1) << "the one that waited never went out";
    // The abort applies to the writes waiting at that moment. It leaves no mark on the link that
    // would fail this later one.
    uint32_t next = 14;
    std::future<int32_t> after = writeAsync(*driver_, &next);
    ASSERT_TRUE(layer_.waitInFlight(kBulkOut, 1));
    layer_.complete(kBulkOut, TransferStatus::Completed, {}, 14);
    EXPECT_EQ(after.get(), 1) << "writes after the abort go out";
}

TEST_F(Waits, ACloseEndsHungTransfersOnOtherThreadsAndReleasesOnlyThen) {
    layer_.addDevice(1, {1});
    ASSERT_TRUE(driver_->open(0));
    uint32_t length = 14;
    // The test never completes this transfer, nor the read's below, so only the close can end the
    // two waits.
    std::future<int32_t> hung = writeAsync(*driver_, &length);
    ASSERT_TRUE(layer_.waitInFlight(kBulkOut, 1));
    std::future<int32_t> reading = std::async(std::launch::async, [this] {
        uint8_t buffer[64];
        uint32_t size = sizeof buffer;
        return driver_->read(0, buffer, &size);  // unbuffered: waits for a packet
    });
    ASSERT_TRUE(layer_.waitInFlight(kBulkIn, 1));
    const Clock::time_point start = Clock::now();
    driver_->close(0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10));
    EXPECT_EQ(hung.get(), 0);
    EXPECT_EQ(reading.get(), 0);
    // close() has already returned, so transfers used by other threads must be freed by then and
    // the event thread stopped.
    EXPECT_EQ(layer_.transfersAllocated(), 0);
    EXPECT_FALSE(layer_.eventsRunning());
}

TEST_F(Waits, AnUnbufferedReadIsOneBulkReadWithTheLinksTimeOut) {
    layer_.addDevice(1, {1});
    ASSERT_TRUE(driver_->open(0));
    struct Case {
        TransferStatus status;
        std::vector<uint8_t> bytes;
        int32_t result;
    };
    // A time-out counts as success if it brought bytes, and as failure if it brought none. An
    // overflow fails and reports length 0 even though a full packet arrived.
    const Case cases[] = {
        {TransferStatus::Completed, records(0, 3), 1},
        {TransferStatus::TimedOut, records(0, 1), 1},
        {TransferStatus::TimedOut, {}, 0},
        {TransferStatus::Overflow, records(0, 4), 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(4096);
        uint32_t length = 4096;
        std::future<int32_t> result =
            std::async(std::launch::async, [&] { return driver_->read(0, buffer.data(), &length); });
        ASSERT_TRUE(layer_.waitInFlight(kBulkIn, 1));
        ASSERT_TRUE(layer_.complete(kBulkIn, c.status, c.bytes));
        EXPECT_EQ(result.get(), c.result);
        EXPECT_EQ(length, c.result ? c.bytes.size() : 0u);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.begin() + length, buffer.begin()));
    }
    // Unlike the buffered upload, a read passes the caller's full 4096 bytes in one transfer. This
    // check stands before the abort below, whose 64-byte read would not match it.
    for (const FakeTransferLayer::Submission& submission : layer_.submissions(kBulkIn)) {
        EXPECT_EQ(submission.length, 4096u);
        EXPECT_EQ(submission.timeoutMs, UsbLink::kReadTimeoutMs);
    }
    // An abort ends one that waits.
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    std::future<int32_t> hung = std::async(std::launch::async, [&] { return driver_->read(0, buffer, &length); });
    ASSERT_TRUE(layer_.waitInFlight(kBulkIn, 1));
    EXPECT_EQ(driver_->abortRead(0), 1);
    EXPECT_EQ(hung.get(), 0);
}

// The write's transfer completes on the bus just as an abort comes: the
// event thread is held with the completion in hand while the abort runs.
TEST_F(Waits, AnAbortRacingACompletionNeitherHangsNorLosesTheResult) {
    layer_.addDevice(1, {1});
    ASSERT_TRUE(driver_->open(0));
    uint32_t length = 14;
    std::future<int32_t> write = writeAsync(*driver_, &length);
    ASSERT_TRUE(layer_.waitInFlight(kBulkOut, 1));
    // Stops the event thread between the end of the transfer and its report to the write, so the
    // abort falls into that gap on every run.
    layer_.holdNextCompletion();
    ASSERT_TRUE(layer_.complete(kBulkOut, TransferStatus::Completed, {}, 14));
    ASSERT_TRUE(layer_.waitHeld());
    // The abort returns while the completion is still held, so it does not wait for the writes it
    // ends.
    EXPECT_EQ(driver_->abortWrite(0), 1);
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << "the write waits for its completion, which is on its way";
    layer_.releaseHeld();
    // The completion's own status decides, not the abort: all 14 bytes were sent, so the write
    // reports success.
    EXPECT_EQ(write.get(), 1) << "the packet went out before the abort";
    // The abort did try to cancel the transfer, which shows that the race took place and the
    // cancel came too late to matter.
    EXPECT_EQ(layer_.cancels(), 1);
}

// An upload completion held while the link closes: the close waits for it,
// it is not resubmitted, and nothing is freed under it.
TEST_F(Waits, ACloseRacingAnUploadCompletionWaitsForItAndSubmitsNothingAfter) {
    layer_.addDevice(1, {1});
    openBuffered();
    layer_.holdNextCompletion();
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(0, 4)));
    ASSERT_TRUE(layer_.waitHeld());
    // Taken while the completion is held, before its transfer could go out again. An equal count
    // after the close proves that it was not resubmitted.
    const size_t submittedBefore = layer_.submissions(kBulkIn).size();
    // The close blocks on the held completion, so it runs on another thread and leaves this one
    // free to release it.
    std::future<void> closing = std::async(std::launch::async, [this] { driver_->close(0); });
    // If the close returned here, the transfer could be freed while the event thread still has its
    // completion in hand.
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    layer_.releaseHeld();
    closing.get();
    EXPECT_EQ(layer_.submissions(kBulkIn).size(), submittedBefore);
    EXPECT_EQ(layer_.transfersAllocated(), 0);
    EXPECT_FALSE(layer_.eventsRunning());
}

}  // namespace
}  // namespace velmora::usb::testing
