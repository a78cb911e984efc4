// SPDX-License-Identifier: MIT
// Buffered upload: packet-sized transfers kept in flight, what each kind of
// completion does to the ring, a ring that fills, and a device that goes.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver_fixture.h"

namespace velmora::usb::testing {
namespace {

using Upload = DriverTest;

// Packets of 4 records are completed one after another, and the ring must return them as one
// unbroken run. The 20 packets carry records 0 to 79, the last one starting at 19 * 4 = 76.
TEST_F(Upload, KeepsPacketSizedTransfersInFlightAndHandsOutWhatTheyBroughtInOrder) {
    layer_.addDevice(1, {1});
    openBuffered();
    // Each buffered transfer asks for one packet and has a time-out of 0. An unbuffered read
    // instead submits the caller's whole length with the link's read time-out.
    for (const FakeTransferLayer::Submission& submission : layer_.submissions(kBulkIn)) {
        EXPECT_EQ(submission.length, kPacket);
        EXPECT_EQ(submission.timeoutMs, 0u);
    }
    uint8_t buffer[4096];
    uint32_t length = sizeof buffer;
    // Idle is a success with length 0. A stopped upload returns 0 instead, so a caller must look
    // at the result and not only at the length.
    EXPECT_EQ(driver_->read(0, buffer, &length), 1);
    EXPECT_EQ(length, 0u) << "an idle link reads 0 bytes at once";

    for (uint32_t packet = 0; packet < 20; ++packet) {
        // A completed transfer is submitted again on the event thread, so the loop waits until one
        // is in flight before it completes the next.
        ASSERT_TRUE(layer_.waitInFlight(kBulkIn, 1));
        ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(packet * 4, 4)));
    }
    layer_.settle();
    EXPECT_EQ(layer_.inFlight(kBulkIn), UsbLink::kUploadTransfers) << "each completed transfer goes out again";
    EXPECT_EQ(drain(), records(0, 80));
}

TEST_F(Upload, ReadsHandOutWholeRecordsOnly) {
    layer_.addDevice(1, {1});
    openBuffered();
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(0, 4)));
    layer_.settle();
    uint8_t buffer[64];
    // Four records of 16 bytes are waiting. A buffer of 40 bytes has room for two, so 32 bytes are
    // handed out and the last 8 stay unused.
    uint32_t length = 40;
    ASSERT_EQ(driver_->read(0, buffer, &length), 1);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 32), records(0, 2));
    // Less than one record fits, so the read succeeds with 0 bytes although two records are
    // waiting. They stay in the ring for the next read.
    length = 15;
    ASSERT_EQ(driver_->read(0, buffer, &length), 1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(drain(), records(2, 2));
}

// One completion of each kind, between two good packets.
TEST_F(Upload, EachKindOfCompletionLeavesTheRingWholeAndTheTransferGoingOrNot) {
    struct Case {
        const char* name;
        TransferStatus status;
        std::vector<uint8_t> bytes;
        // Replaces the length that the transfer reports. At 100 it exceeds the 64 bytes of the
        // packet, and then nothing of that packet may be stored.
        std::optional<uint32_t> reported;
        std::vector<uint8_t> stored;  // what the middle completion adds
        bool clearsHalt;
    };
    // Three records are 48 bytes. Cut to 37 they hold two whole records, 32 bytes, and a fragment
    // of 5 that is dropped and counted.
    std::vector<uint8_t> odd = records(10, 3);
    odd.resize(37);
    const Case cases[] = {
        {"full packet", TransferStatus::Completed, records(10, 4), {}, records(10, 4), false},
        {"short packet", TransferStatus::Completed, records(10, 1), {}, records(10, 1), false},
        {"zero-length packet", TransferStatus::Completed, {}, {}, {}, false},
        {"odd length", TransferStatus::Completed, odd, {}, records(10, 2), false},
        {"over-reported length", TransferStatus::Completed, records(10, 4), 100, {}, false},
        {"stall", TransferStatus::Stall, records(10, 4), {}, {}, true},
        {"babble", TransferStatus::Overflow, records(10, 4), {}, {}, false},
        {"transfer error", TransferStatus::Error, records(10, 4), {}, {}, false},
        {"spurious cancel", TransferStatus::Cancelled, records(10, 4), {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransferLayer layer;
        UsbDriver driver(layer);
        layer.addDevice(1, {1});
        ASSERT_TRUE(driver.open(0));
        ASSERT_EQ(driver.setBufferedUpload(0, 1), 1);
        ASSERT_TRUE(layer.complete(kBulkIn, TransferStatus::Completed, records(0, 4)));
        // The failing kinds carry a full packet too, so that bytes stored by mistake would appear
        // between the two good packets.
        ASSERT_TRUE(layer.complete(kBulkIn, c.status, c.bytes, c.reported));
        ASSERT_TRUE(layer.complete(kBulkIn, TransferStatus::Completed, records(20, 4)));
        layer.settle();
        std::vector<uint8_t> expected = records(0, 4);
        expected.insert(expected.end(), c.stored.begin(), c.stored.end());
        const std::vector<uint8_t> tail = records(20, 4);
        expected.insert(expected.end(), tail.begin(), tail.end());
        std::vector<uint8_t> read;
        // Reads until one succeeds with length 0, which with a 4096-byte buffer means that no
        // whole record is left.
        for (;;) {
            uint8_t buffer[4096];
            uint32_t length = sizeof buffer;
            ASSERT_EQ(driver.read(0, buffer, &length), 1);
            if (length == 0) break;
            EXPECT_EQ(length % 16, 0u);
            read.insert(read.end(), buffer, buffer + length);
        }
        EXPECT_EQ(read, expected);
        // A cancelled transfer goes out again as well, because no abort or close asked for the
        // cancel.
        EXPECT_EQ(layer.inFlight(kBulkIn), UsbLink::kUploadTransfers) << "the transfer went out again";
        EXPECT_EQ(layer.device(0).clearedHalts, c.clearsHalt ? std::vector<uint8_t>{kBulkIn} : std::vector<uint8_t>{});
        const LinkCounters& counters = driver.link(0).counters();
        EXPECT_EQ(counters.zeroLengthPackets, c.bytes.empty() && c.status == TransferStatus::Completed ? 1u : 0u);
        // The names are compared as strings, since == on two char pointers would compare
        // addresses.
        EXPECT_EQ(counters.fragmentBytes, c.name == std::string("odd length") ? 5u : 0u);
        EXPECT_EQ(counters.stalls, c.status == TransferStatus::Stall ? 1u : 0u);
        // A length above the packet size is counted as babble even when the status is Completed.
        EXPECT_EQ(counters.babbles, c.status == TransferStatus::Overflow || c.reported ? 1u : 0u);
        EXPECT_EQ(counters.errors, c.status == TransferStatus::Error ? 1u : 0u);
        driver.close(0);
        EXPECT_EQ(layer.transfersAllocated(), 0);
    }
}

TEST_F(Upload, AStallIsClearedAndRetriedOnceThenTheTransferIsGivenUp) {
    layer_.addDevice(1, {1});
    openBuffered();
    // Without a chosen position, complete() ends the oldest transfer in flight. The halt is
    // cleared and the transfer goes out again behind the others.
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Stall));
    layer_.settle();
    EXPECT_EQ(layer_.inFlight(kBulkIn), UsbLink::kUploadTransfers);
    // The retried one (now the newest in flight) stalls again.
    for (uint32_t i = 0; i < UsbLink::kUploadTransfers - 1; ++i)
        ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(i, 1)));
    layer_.settle();
    CapturedLog log;
    // The others have completed and gone out behind it, so the retried transfer is now the oldest.
    // Their good packets in between do not earn it a second retry.
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Stall));
    layer_.settle();
    EXPECT_EQ(layer_.inFlight(kBulkIn), UsbLink::kUploadTransfers - 1);
    // The second stall gives the transfer up without clearing the halt again.
    EXPECT_EQ(layer_.device(0).clearedHalts.size(), 1u);
    EXPECT_NE(log.text().find("stalls again"), std::string::npos) << log.text();
    EXPECT_EQ(drain(), records(0, UsbLink::kUploadTransfers - 1));
}

TEST_F(Upload, TransfersThatKeepFailingAreGivenUpAndReadsThenFail) {
    layer_.addDevice(1, {1});
    openBuffered();
    CapturedLog log;
    // Each failed transfer goes out again behind the others, so ending the oldest spreads the
    // failures evenly. Every transfer reaches its limit of consecutive errors in the last round,
    // and none is left.
    for (uint32_t i = 0; i < UsbLink::kUploadTransfers * UsbLink::kMaxConsecutiveErrors; ++i) {
        ASSERT_TRUE(layer_.waitInFlight(kBulkIn, 1));
        ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Error)) << i;
    }
    layer_.settle();
    EXPECT_EQ(layer_.inFlight(kBulkIn), 0u);
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(driver_->read(0, buffer, &length), 0) << "an upload that has stopped is a failed read";
    EXPECT_NE(log.text().find("keep failing"), std::string::npos);
}

TEST_F(Upload, AFullRingDropsTheNewestWholeRecordsCountsThemAndSaysSoOnce) {
    layer_.addDevice(1, {1});
    openBuffered();
    // Counted in packets of 4 records, 64 bytes each, so this many packets fill an empty ring
    // exactly.
    constexpr uint32_t kPackets = UploadRing::kCapacity / 64;
    CapturedLog log;
    // One packet of 3 records first, so that the ring fills mid-packet.
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(0, 3)));
    for (uint32_t packet = 0; packet < kPackets + 2; ++packet) {
        ASSERT_TRUE(layer_.waitInFlight(kBulkIn, 1));
        ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(3 + packet * 4, 4)));
    }
    layer_.settle();
    const uint32_t kept = UploadRing::kCapacity / 16;
    // With the 3 records in front, the ring has room for just one record when packet number
    // kPackets arrives. Three of its records are dropped, then 4 from each of the last two
    // packets: 11 records, or 176 bytes.
    EXPECT_EQ(driver_->link(0).counters().droppedBytes, (3 + (kPackets + 2) * 4 - kept) * 16ull);
    EXPECT_EQ(drain(), records(0, kept)) << "the oldest records stay, in order and whole";
    const std::string text = log.text();
    EXPECT_NE(text.find("upload ring full"), std::string::npos);
    // The first and last match are the same place, so the text occurs once although three packets
    // lost records.
    EXPECT_EQ(text.find("upload ring full"), text.rfind("upload ring full")) << "one line per overflow";
    // Room again: new records are stored.
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(9000, 2)));
    layer_.settle();
    // The drain above emptied the ring, so storing resumes by itself after an overflow, with no
    // restart of the upload.
    EXPECT_EQ(drain(), records(9000, 2));
}

TEST_F(Upload, ADeviceThatGoesFailsEveryCallOnceItsRecordsAreReadAndOpensAgainAfterAReplug) {
    const size_t adapter = layer_.addDevice(1, {2});
    openBuffered();
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(0, 2)));
    layer_.settle();
    {
        CapturedLog log;
        layer_.unplug(adapter);
        layer_.settle();
        EXPECT_NE(log.text().find("link 0 (bus 1 port 2, 4348:5537): the device is gone"), std::string::npos)
            << log.text();
    }
    EXPECT_EQ(layer_.inFlight(kBulkIn), 0u);
    // The drain has to come before the failing read below: while records are left, reads on a gone
    // device still succeed.
    EXPECT_EQ(drain(), records(0, 2)) << "what came before the unplug is handed out";
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(driver_->read(0, buffer, &length), 0);
    length = 14;
    EXPECT_EQ(driver_->write(0, buffer, &length), 0);
    EXPECT_EQ(driver_->setBufferedUpload(0, 1), 0);
    EXPECT_EQ(driver_->abortRead(0), 0);
    // Opening an open link normally succeeds at once. A link marked gone does not count as open,
    // so the device is looked for again and not found.
    EXPECT_FALSE(driver_->open(0)) << "nothing is there to open";
    layer_.replug(adapter);
    // No close is needed in between: the open itself replaces the link to the device that went.
    ASSERT_TRUE(driver_->open(0));
    ASSERT_EQ(driver_->setBufferedUpload(0, 1), 1);
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(7, 1)));
    layer_.settle();
    EXPECT_EQ(drain(), records(7, 1));
    driver_->close(0);
    EXPECT_EQ(layer_.transfersAllocated(), 0);
}

// The first transfer to see the device go marks it gone while the others
// are still in flight: from then on a read fails, on the idle path too.
TEST_F(Upload, AReadFailsOnceOneTransferSawTheDeviceGoWhileOthersAreStillInFlight) {
    layer_.addDevice(1, {1});
    openBuffered();
    // Only one transfer reports the loss. The ring is empty, so the read below takes the idle
    // path, which would return success with 0 bytes if it did not check for a gone device.
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::NoDevice));
    layer_.settle();
    ASSERT_TRUE(driver_->link(0).isGone());
    ASSERT_GT(layer_.inFlight(kBulkIn), 0u) << "the window this test is about";
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(driver_->read(0, buffer, &length), 0);
    EXPECT_EQ(length, 0u);
}

TEST_F(Upload, ADeviceGoneAtSubmitIsGoneToo) {
    layer_.addDevice(1, {1});
    ASSERT_TRUE(driver_->open(0));
    // The device is lost while the upload starts, so the failed submission itself must mark the
    // link gone. No completion will come to do it.
    layer_.failSubmissions(UsbResult::NoDevice, 1);
    driver_->setBufferedUpload(0, 1);
    EXPECT_TRUE(driver_->link(0).isGone());
    uint8_t buffer[16];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(driver_->read(0, buffer, &length), 0);
}

// With no transfer in flight to report it, the next read's submissions see it.
TEST_F(Upload, ADeviceGoneWhileReadsWereAbortedIsGoneAtTheNextReadAndOpensAnewAfterAReplug) {
    layer_.addDevice(1, {1});
    openBuffered();
    // After the abort no transfer is in flight, so the unplug below goes unnoticed until something
    // is submitted again.
    EXPECT_EQ(driver_->abortRead(0), 1);
    layer_.settle();
    ASSERT_EQ(layer_.inFlight(kBulkIn), 0u);
    layer_.unplug(0);
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    {
        CapturedLog log;
        // The read tries to restart the transfers the abort ended, and their failed submission
        // marks the link gone.
        EXPECT_EQ(driver_->read(0, buffer, &length), 0);
        EXPECT_NE(log.text().find("the device is gone"), std::string::npos);
    }
    EXPECT_TRUE(driver_->link(0).isGone());
    layer_.replug(0);
    ASSERT_TRUE(driver_->open(0));
    EXPECT_EQ(layer_.device(0).opens, 2) << "the replugged adapter is opened anew, not the old handle kept";
}

// A slot given up after failing again and again goes out afresh once reads are restarted.
TEST_F(Upload, ReadsRestartedAfterAnAbortGiveEveryTransferItsFullCountOfFailuresAgain) {
    layer_.addDevice(1, {1});
    openBuffered();
    CapturedLog log;
    for (uint32_t i = 0; i < UsbLink::kMaxConsecutiveErrors; ++i) {
        // The last argument picks the newest transfer in flight. A failed transfer goes out again
        // as the newest, so the same one fails each time while the others are left alone.
        ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Error, {}, {}, UsbLink::kUploadTransfers - 1));
        // The failed transfer must be back in flight before the next pass, or that position would
        // not name it.
        layer_.settle();
    }
    ASSERT_EQ(layer_.inFlight(kBulkIn), UsbLink::kUploadTransfers - 1) << "one transfer given up";
    EXPECT_EQ(driver_->abortRead(0), 1);
    layer_.settle();
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    // The restart submits every transfer again, including the one given up, so the full number is
    // in flight.
    ASSERT_EQ(driver_->read(0, buffer, &length), 1);
    ASSERT_EQ(layer_.inFlight(kBulkIn), UsbLink::kUploadTransfers);
    // The oldest each time: each transfer once, as each goes out again behind the others.
    for (uint32_t i = 0; i < UsbLink::kUploadTransfers; ++i) {
        ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Error));
        layer_.settle();
    }
    // Had the old count been kept, the transfer given up earlier would drop out at this first new
    // failure.
    EXPECT_EQ(layer_.inFlight(kBulkIn), UsbLink::kUploadTransfers) << "one failure each is far from giving up";
}

TEST_F(Upload, AnAbortOfReadsCancelsTheTransfersAndTheNextReadStartsThemAgain) {
    layer_.addDevice(1, {1});
    openBuffered();
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(0, 1)));
    layer_.settle();
    EXPECT_EQ(driver_->abortRead(0), 1);
    layer_.settle();
    EXPECT_EQ(layer_.inFlight(kBulkIn), 0u);
    // An abort leaves the stored records in the ring. The reads made by this drain hand them out
    // and also restart the transfers, which the next line waits for.
    EXPECT_EQ(drain(), records(0, 1));
    ASSERT_TRUE(layer_.waitInFlight(kBulkIn, UsbLink::kUploadTransfers));
    ASSERT_TRUE(layer_.complete(kBulkIn, TransferStatus::Completed, records(1, 1)));
    layer_.settle();
    EXPECT_EQ(drain(), records(1, 1));
}

}  // namespace
}  // namespace velmora::usb::testing
