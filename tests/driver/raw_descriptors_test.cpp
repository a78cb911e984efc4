// SPDX-License-Identifier: MIT
// Raw descriptors as sysfs holds them, read into interfaces and endpoints:
// the configuration in force among several, and descriptors cut short,
// of length zero or longer than the bytes, which end the walk unharmed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usb_link.h"
#include "usb_survey.h"

namespace velmora::usb::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// device() copies these bytes and appends configurations to them. Used alone they make the case
// with no configuration.
const Bytes kDevice = {18, 1, 0x10, 0x01, 0xff, 0, 0, 64, 0x48, 0x43, 0x37, 0x55, 0, 1, 0, 0, 0, 1};

// The packet size is stored low byte first: 64 becomes 64, 0. The leading 7 is the descriptor's
// own length, by which a walk finds the next one.
Bytes endpoint(uint8_t address, uint8_t attributes, uint16_t packet) {
    return {7, 5, address, attributes, uint8_t(packet), uint8_t(packet >> 8), 0};
}
const Bytes kBulkIn = endpoint(0x82, 2, 64), kBulkOut = endpoint(0x02, 2, 64), kInterruptIn = endpoint(0x81, 3, 8);

// The endpoint count is written as given and not checked against what follows, so a case may
// announce 3 endpoints and bring only one.
Bytes interface(uint8_t number, uint8_t alternate, uint8_t endpoints) {
    return {9, 4, number, alternate, endpoints, 0xff, 0, 0, 0};
}

// A configuration descriptor and what follows it, its total length filled in.
Bytes configuration(uint8_t value, const std::vector<Bytes>& parts, int totalAdjust = 0) {
    Bytes bytes = {9, 2, 0, 0, 1, value, 0, 0x80, 50};
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    // The adjustment makes the stated total differ from the real size. An interface and one
    // endpoint give 9 + 9 + 7 = 25 bytes, and an adjustment of 200 makes the descriptor claim 225.
    const size_t total = size_t(int(bytes.size()) + totalAdjust);
    bytes[2] = uint8_t(total);
    bytes[3] = uint8_t(total >> 8);
    return bytes;
}

Bytes device(const std::vector<Bytes>& configurations) {
    Bytes bytes = kDevice;
    for (const Bytes& c : configurations) bytes.insert(bytes.end(), c.begin(), c.end());
    return bytes;
}

TEST(RawDescriptors, TheConfigurationInForceIsReadAndWhatEndsTheWalkEarlyLeavesOnlyWholeDescriptors) {
    const Bytes adapter = configuration(1, {interface(0, 0, 3), kBulkIn, kBulkOut, kInterruptIn});
    const Bytes bare = configuration(2, {interface(0, 0, 2), kBulkIn, kBulkOut});
    Bytes cutShort = device({adapter});
    // Removes the last 3 of the 7 bytes of the interrupt-in endpoint. The configuration still
    // states 39 bytes while 36 remain, so both that total and the last descriptor run past the
    // end.
    cutShort.resize(cutShort.size() - 3);
    // A length of 0 gives the walk no step to the next descriptor, so it must stop there. The
    // bulk-in before it counts, and the two endpoints after it are reported missing.
    Bytes zeroLength = device({configuration(1, {interface(0, 0, 3), kBulkIn, Bytes{0, 5}, kBulkOut, kInterruptIn})});
    struct Case {
        const char* name;
        Bytes bytes;
        // Matched against the value inside a configuration, not its position: with the bare one
        // first and the adapter second, 1 still picks the adapter. 0 stands for an unconfigured
        // device, for which the first configuration is read.
        uint8_t inForce;
        bool selects;
        // Compared only when the selection fails, while bulkInPacket is compared only when it
        // succeeds, so the other field of a case is a filler.
        std::string missing;
        uint16_t bulkInPacket;
    };
    const Case cases[] = {
        {"an adapter", device({adapter}), 1, true, "", 64},
        {"the second configuration in force", device({adapter, bare}), 2, false, "interrupt-in", 0},
        {"the first configuration in force", device({bare, adapter}), 1, true, "", 64},
        {"unconfigured: the first one", device({bare, adapter}), 0, false, "interrupt-in", 0},
        {"the last endpoint cut short", cutShort, 1, false, "interrupt-in", 0},
        {"a zero-length descriptor", zeroLength, 1, false, "bulk-out, interrupt-in", 0},
        {"a total length past the bytes", device({configuration(1, {interface(0, 0, 3), kBulkIn}, 200)}), 1, false,
         "bulk-out, interrupt-in", 0},
        {"an alternate setting only", device({configuration(1, {interface(0, 1, 3), kBulkIn, kBulkOut, kInterruptIn})}),
         1, false, "an interface", 0},
        {"no configuration", kDevice, 1, false, "an interface", 0},
        {"nothing", {}, 1, false, "an interface", 0},
        {"a device descriptor of length zero", Bytes{0, 1, 9, 2}, 1, false, "an interface", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterEndpoints endpoints{};
        std::string missing;
        // Both steps are tested as a chain: the raw bytes become a description, and the endpoints
        // are picked from that. Bad bytes therefore show up as a missing endpoint or interface,
        // not as an error of their own.
        EXPECT_EQ(selectEndpoints(describeRawDescriptors(c.bytes, c.inForce), endpoints, missing), c.selects);
        if (c.selects) {
            EXPECT_EQ(endpoints.bulkIn, 0x82);
            EXPECT_EQ(endpoints.bulkOut, 0x02);
            EXPECT_EQ(endpoints.interruptIn, 0x81);
            EXPECT_EQ(endpoints.bulkInPacket, c.bulkInPacket);
        } else {
            EXPECT_EQ(missing, c.missing);
        }
    }
}

}  // namespace
}  // namespace velmora::usb::testing
