// SPDX-License-Identifier: MIT
// Opening and closing links: which device an index names, claims and
// kernel drivers, refusals, and the event handling that runs exactly while
// a link is open.
#include <gtest/gtest.h>

#include "driver_fixture.h"

namespace velmora::usb::testing {
namespace {

using Lifecycle = DriverTest;

// Sorted by bus and then port path, index 0 is bus 1 port 1.2, index 1 is bus 1 port 3 and index 2
// is bus 2 port 1, although the devices are added in another order. The hub at bus 1 port 2 takes
// no index, so index 3 names nothing.
TEST_F(Lifecycle, IndicesFollowBusAndPortAndOnlyTableDevicesCount) {
    const size_t second = layer_.addDevice(1, {3});
    layer_.addDevice(1, {2}, 0x1d6b, 0x0003);  // a hub: not an adapter
    const size_t first = layer_.addDevice(1, {1, 2});
    const size_t third = layer_.addDevice(2, {1}, 0x1a86, 0x5537);
    ASSERT_TRUE(driver_->open(0));
    ASSERT_TRUE(driver_->open(1));
    ASSERT_TRUE(driver_->open(2));
    EXPECT_FALSE(driver_->open(3));
    EXPECT_FALSE(driver_->open(16));
    EXPECT_EQ(layer_.device(first).opens, 1);
    EXPECT_EQ(layer_.device(second).opens, 1);
    EXPECT_EQ(layer_.device(third).opens, 1);
    EXPECT_EQ(layer_.device(1).opens, 0);
    // Each link wrote to its own device.
    for (uint32_t index = 0; index < 3; ++index) {
        // The first byte is 0x81, 0x82 or 0x83, so the three links send different packets.
        uint8_t packet[14] = {uint8_t(0x81 + index)};
        uint32_t length = sizeof packet;
        // A write blocks until its transfer ends, so it runs on its own thread while this one
        // completes the transfer. The lambda holds references to locals of this pass, so the join
        // has to come before the pass ends.
        std::thread writer([&] { EXPECT_EQ(driver_->write(index, packet, &length), 1); });
        ASSERT_TRUE(layer_.waitInFlight(kBulkOut, 1));
        ASSERT_TRUE(layer_.complete(kBulkOut, TransferStatus::Completed, {}, 14));
        writer.join();
    }
    EXPECT_EQ(layer_.device(first).claims, 1);
    // With the table cut down to one pair of ids, only the third device counts, so the next open
    // of index 0 lands on it. Link 2 already has that device open, which is why its count goes to
    // 2.
    setenv("VELMORA_USB_IDS", "1a86:5537", 1);
    driver_->close(0);
    ASSERT_TRUE(driver_->open(0));
    EXPECT_EQ(layer_.device(third).opens, 2) << "the table in force at the open decides";
    unsetenv("VELMORA_USB_IDS");
}

TEST_F(Lifecycle, TheEventThreadRunsFromTheFirstOpenToTheLastClose) {
    layer_.addDevice(1, {1});
    layer_.addDevice(1, {2});
    // Nothing sits at index 5, yet the attempt starts the event thread and has to stop it again,
    // giving one start and one stop.
    EXPECT_FALSE(driver_->open(5));
    EXPECT_EQ(layer_.eventStarts(), 1);
    EXPECT_EQ(layer_.eventStops(), 1) << "a failed first open leaves nothing running";
    ASSERT_TRUE(driver_->open(0));
    ASSERT_TRUE(driver_->open(1));
    // This second open adds no count to undo: the single close of link 1 below is enough to end
    // it.
    ASSERT_TRUE(driver_->open(1)) << "an open link opens again at once";
    EXPECT_EQ(layer_.eventStarts(), 2);
    // Buffered upload keeps bulk-in transfers in flight, so each close has transfers to end and
    // free before the counts at the end can be 0.
    driver_->setBufferedUpload(0, 1);
    driver_->setBufferedUpload(1, 1);
    driver_->close(0);
    EXPECT_TRUE(layer_.eventsRunning());
    // Closing a closed link changes nothing. If it were counted, openLinks would fall to 0 and the
    // event thread would stop under link 1.
    driver_->close(0);
    EXPECT_EQ(driver_->openLinks(), 1u);
    driver_->close(1);
    EXPECT_FALSE(layer_.eventsRunning());
    EXPECT_EQ(layer_.eventStops(), 2);
    EXPECT_EQ(layer_.transfersAllocated(), 0);
    EXPECT_EQ(layer_.inFlight(kBulkIn), 0u);
    EXPECT_EQ(layer_.device(0).closes, 1);
    EXPECT_EQ(layer_.device(1).closes, 1);
}

TEST_F(Lifecycle, AKernelDriverIsDetachedForTheClaimAndAttachedAgainAtClose) {
    layer_.addDevice(1, {1});
    layer_.device(0).kernelDriverBound = true;
    ASSERT_TRUE(driver_->open(0));
    EXPECT_EQ(layer_.device(0).detaches, 1);
    EXPECT_TRUE(layer_.device(0).claimed);
    driver_->close(0);
    EXPECT_EQ(layer_.device(0).releases, 1);
    EXPECT_EQ(layer_.device(0).attaches, 1);
    EXPECT_TRUE(layer_.device(0).kernelDriverBound);
}

TEST_F(Lifecycle, RefusedOpensSayWhyInOneLineAndLeaveNothingOpen) {
    struct Case {
        const char* name;
        UsbResult openResult;
        UsbResult claimResult;
        DeviceDescription description;
        // Tested through its first character: an empty line means the log must be empty, otherwise
        // the library prefix is put in front of it.
        const char* line;  // "" for no line
    };
    const Case cases[] = {
        {"no permission", UsbResult::Access, UsbResult::Ok, adapterDescription(), ""},
        {"claimed elsewhere", UsbResult::Ok, UsbResult::Busy, adapterDescription(),
         "link 0 (bus 1 port 4, 4348:5537): in use, its interface is claimed by another program\n"},
        {"no interrupt endpoint",
         UsbResult::Ok,
         UsbResult::Ok,
         {{{0, 0, {{0x82, EndpointKind::Bulk, 64}, {0x02, EndpointKind::Bulk, 64}}}}},
         "link 0 (bus 1 port 4, 4348:5537): refused, its descriptors have no interrupt-in\n"},
        // Its packets would overrun the buffers they are read into.
        {"bulk-in packets bigger than a slot", UsbResult::Ok, UsbResult::Ok, adapterDescription(2048),
         "link 0 (bus 1 port 4, 4348:5537): refused, its descriptors have no bulk-in packet size of 1 to 512 "
         "bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh layer and driver for each case let the counts start at 0. The layer is declared
        // first so that it is destroyed after the driver that uses it.
        FakeTransferLayer layer;
        UsbDriver driver(layer);
        layer.addDevice(1, {4});
        layer.device(0).openResult = c.openResult;
        layer.device(0).claimResult = c.claimResult;
        layer.device(0).description = c.description;
        CapturedLog log;
        EXPECT_FALSE(driver.open(0));
        EXPECT_EQ(log.text(), *c.line ? std::string("libCHUSBDLL64: ") + c.line : "");
        EXPECT_EQ(driver.openLinks(), 0u);
        EXPECT_FALSE(layer.eventsRunning());
        EXPECT_EQ(layer.transfersAllocated(), 0);
        // An open refused with Access never yielded a handle, so there is nothing to close. In the
        // other cases the device was opened before the refusal and must be closed exactly once.
        EXPECT_EQ(layer.device(0).closes, c.openResult == UsbResult::Ok ? 1 : 0);
    }
}

TEST_F(Lifecycle, ExclusiveOffReleasesTheClaimAndOnTakesItAgain) {
    layer_.addDevice(1, {1});
    openBuffered();
    EXPECT_EQ(driver_->setExclusive(0, 0), 1);
    EXPECT_FALSE(layer_.device(0).claimed);
    EXPECT_EQ(layer_.inFlight(kBulkIn), 0u) << "nothing stays in flight on a released interface";
    uint8_t packet[14] = {0x81};
    uint32_t length = sizeof packet;
    // The write runs on the test thread and nobody completes a transfer for it, so it has to fail
    // without waiting on the bus.
    EXPECT_EQ(driver_->write(0, packet, &length), 0);
    EXPECT_EQ(driver_->setExclusive(0, 1), 1);
    EXPECT_TRUE(layer_.device(0).claimed);
    // Taking the claim back also restarts the upload, with no second call of setBufferedUpload.
    EXPECT_TRUE(layer_.waitInFlight(kBulkIn, UsbLink::kUploadTransfers));
}

}  // namespace
}  // namespace velmora::usb::testing
