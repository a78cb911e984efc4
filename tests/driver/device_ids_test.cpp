// SPDX-License-Identifier: MIT
// Which devices are adapters, the order that numbers them, and the
// endpoints an adapter is refused without.
#include <gtest/gtest.h>

#include "device_ids.h"
#include "fake_transfer_layer.h"
#include "usb_link.h"

namespace velmora::usb {
namespace {

// Feeds hand-built values to the functions that decide what counts as an adapter, with no device
// opened. Parsed id tables say which vendor and product pairs match, the ordering step filters a
// device list by such a table and sorts the rest, and endpoint selection picks an interface from a
// description. The tests run loops over case tables or compare whole results, labelling table
// failures with the case. The environment variable is the one piece of state that outlives a test,
// so it is cleared again afterwards.
TEST(IdTable, ParsesItemsAndNamesTheOnesItRejects) {
    struct Case {
        const char* text;
        std::vector<UsbId> table;
        std::vector<std::string> rejected;
    };
    // Both fields are hexadecimal in either case, and a space after the comma is allowed. A
    // repeated pair is kept once, and short fields such as 1:2 give 0x0001 and 0x0002. 12345 is
    // refused because it does not fit 16 bits. Empty items are skipped without being reported,
    // while bad ones are listed in the order of the text and do not stop the good one between
    // them.
    const Case cases[] = {
        {"4348:5537", {{0x4348, 0x5537}}, {}},
        {"1a86:5537, 1A86:E008", {{0x1a86, 0x5537}, {0x1a86, 0xe008}}, {}},
        {"1234:5678,1234:5678", {{0x1234, 0x5678}}, {}},
        {"", {}, {}},
        {"12345:1,xyz:1,1:,4348:5537,:1,4348", {{0x4348, 0x5537}}, {"12345:1", "xyz:1", "1:", ":1", "4348"}},
        {",,1:2,,", {{0x0001, 0x0002}}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> rejected;
        EXPECT_EQ(parseIdTable(c.text, rejected), c.table) << c.text;
        EXPECT_EQ(rejected, c.rejected) << c.text;
    }
}

TEST(IdTable, TheEnvironmentReplacesTheDefaultTable) {
    // A value inherited from the shell would otherwise replace the defaults this first check
    // expects.
    unsetenv("VELMORA_USB_IDS");
    EXPECT_EQ(idTableInForce(), (std::vector<UsbId>{{0x4348, 0x5537}, {0x1a86, 0x5537}}));
    // The changed result within one process shows that the variable is looked up again and not
    // remembered from the first call.
    setenv("VELMORA_USB_IDS", "abcd:0001", 1);
    EXPECT_EQ(idTableInForce(), (std::vector<UsbId>{{0xabcd, 0x0001}}));
    unsetenv("VELMORA_USB_IDS");
}

// The id holds just the bus and the last port, so ports 2 and 1.2 on bus 1 both get 0x10002;
// compare places, not ids. The path must fit the entry's port array, as the copy does not check
// it.
DeviceEntry at(uint8_t bus, std::vector<uint8_t> ports, uint16_t vendor = 0x4348, uint16_t product = 0x5537) {
    DeviceEntry entry{};
    entry.id = uintptr_t(bus) << 16 | uintptr_t(ports.empty() ? 0 : ports.back());
    entry.vendor = vendor;
    entry.product = product;
    entry.bus = bus;
    entry.portDepth = uint8_t(ports.size());
    std::copy(ports.begin(), ports.end(), entry.ports.begin());
    return entry;
}

TEST(LinkIndexOrder, ByBusThenPortPathWhateverTheListOrder) {
    const std::vector<DeviceEntry> devices = {
        at(2, {1}),
        at(1, {3}),
        at(1, {1, 4}),
        at(1, {1}),
        at(1, {2}, 0x1d6b, 0x0002),
        at(1, {1, 2}),
        at(3, {2}, 0x1a86, 0x5537),
    };
    // Seven devices go in and six come out, since 1d6b:0002 is not in the default table. Paths
    // compare port by port and a shorter prefix comes first: 1, 1.2, 1.4, then 3.
    const std::vector<DeviceEntry> adapters = adaptersInIndexOrder(devices, defaultIdTable());
    std::vector<std::string> places;
    for (const DeviceEntry& adapter : adapters) places.push_back(describePlace(adapter));
    EXPECT_EQ(places, (std::vector<std::string>{"bus 1 port 1", "bus 1 port 1.2", "bus 1 port 1.4", "bus 1 port 3",
                                                "bus 2 port 1", "bus 3 port 2"}));
    // Replugged into the same port after the others, it keeps its place.
    std::vector<DeviceEntry> replugged = {devices[1], devices[0], devices[3], devices[5], devices[6], devices[2]};
    // Port 1.4 is now last in the list but still sorts third, after 1 and 1.2, so index 2 must
    // have 4 as its second port.
    EXPECT_EQ(adaptersInIndexOrder(replugged, defaultIdTable())[2].ports[1], 4);
}

TEST(Endpoints, AreReadFromTheDescriptorsAndWhatIsMissingIsNamed) {
    using testing::adapterDescription;
    auto interface = [](uint8_t number, uint8_t alternate, std::vector<EndpointDescription> endpoints) {
        return InterfaceDescription{number, alternate, std::move(endpoints)};
    };
    // The top bit of an address marks the IN direction, so 0x86 is IN and 0x05 is OUT. The
    // interrupt OUT endpoint is there to show that the kind alone does not satisfy the search.
    const EndpointDescription bulkIn{0x86, EndpointKind::Bulk, 64}, bulkOut{0x05, EndpointKind::Bulk, 64},
        interruptIn{0x83, EndpointKind::Interrupt, 8}, interruptOut{0x04, EndpointKind::Interrupt, 8};
    struct Case {
        const char* name;
        DeviceDescription description;
        bool accepted;
        const char* missing;
        AdapterEndpoints endpoints;
    };
    // Alternate settings other than 0 do not count, and a later interface is taken when an earlier
    // one is unsuitable. Packet sizes of 1 to 512 pass, judged on the low 11 bits: 0x1840 masked
    // with 0x7ff is 0x40, which is 64.
    const Case cases[] = {
        {"adapter", adapterDescription(), true, "", {0, 0x82, 0x02, 0x81, 64}},
        {"other numbers", {{interface(1, 0, {interruptIn, bulkOut, bulkIn})}}, true, "", {1, 0x86, 0x05, 0x83, 64}},
        {"no interrupt-in", {{interface(0, 0, {bulkIn, bulkOut, interruptOut})}}, false, "interrupt-in", {}},
        {"only an alternate has it",
         {{interface(0, 0, {bulkIn}), interface(0, 1, {bulkIn, bulkOut, interruptIn})}},
         false,
         "bulk-out, interrupt-in",
         {}},
        {"second interface",
         {{interface(0, 0, {bulkOut}), interface(1, 0, {bulkIn, bulkOut, interruptIn})}},
         true,
         "",
         {1, 0x86, 0x05, 0x83, 64}},
        {"no interface", {}, false, "an interface", {}},
        {"zero packet", {{interface(0, 0, {{0x82, EndpointKind::Bulk, 0}, bulkOut, interruptIn})}}, false, "", {}},
        {"high-speed packets", adapterDescription(512), true, "", {0, 0x82, 0x02, 0x81, 512}},
        {"packets bigger than a slot", adapterDescription(513), false, "bulk-in packet size of 1 to 512 bytes", {}},
        {"super-speed packets", adapterDescription(1024), false, "bulk-in packet size of 1 to 512 bytes", {}},
        {"reserved bits of the packet field", adapterDescription(0x1840), true, "", {0, 0x82, 0x02, 0x81, 64}},
        {"a slot-sized packet on the second interface",
         {{interface(0, 0, {{0x82, EndpointKind::Bulk, 1024}, bulkOut, interruptIn}),
           interface(1, 0, {bulkIn, bulkOut, interruptIn})}},
         true,
         "",
         {1, 0x86, 0x05, 0x83, 64}},
    };
    for (const Case& c : cases) {
        AdapterEndpoints endpoints{};
        std::string missing;
        EXPECT_EQ(selectEndpoints(c.description, endpoints, missing), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(endpoints.interfaceNumber, c.endpoints.interfaceNumber) << c.name;
            EXPECT_EQ(endpoints.bulkIn, c.endpoints.bulkIn) << c.name;
            EXPECT_EQ(endpoints.bulkOut, c.endpoints.bulkOut) << c.name;
            EXPECT_EQ(endpoints.interruptIn, c.endpoints.interruptIn) << c.name;
            EXPECT_EQ(endpoints.bulkInPacket, c.endpoints.bulkInPacket) << c.name;
        } else if (*c.missing) {
            // An empty expected text on a refused case, as for the zero packet, leaves the wording
            // unchecked.
            EXPECT_EQ(missing, c.missing) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmora::usb
