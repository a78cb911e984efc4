// SPDX-License-Identifier: MIT
// A check of the gadget alone, with libusb and none of the project's
// driver: every device with the adapter's IDs is opened, its interface's
// endpoints are taken from its descriptors, an identity query is written on
// bulk OUT and the answers are read in 64-byte bulk-IN transfers. One line
// per adapter: "probe BUS-PORTS serial SERIAL type TYPE presence 0xPP".
// Exits 1 when a device does not answer, or no device has the IDs.
//   velmora_usb_probe VID:PID
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Walks libusb's device list and runs one query and answer exchange with each device whose IDs
// match the command line. For each match the bulk endpoints are looked up first, then the
// interface is claimed, the query written, and incoming packets cut into 16-byte records until the
// presence record arrives. The exit status is 0 only if at least one device matched and all
// matches answered.
constexpr uint32_t kQueryInfo = 0x40000086;  // also the code of the first identity answer
constexpr uint32_t kInfoHigh = 0x40000087;
constexpr uint32_t kPresence = 0x4000008B;
constexpr int kPacketBytes = 64;
constexpr int kRecordBytes = 16;
constexpr unsigned kTransferTimeoutMs = 200;
constexpr auto kAnswerPatience = std::chrono::seconds(10);

// Zero means "not found": address 0 belongs to the control endpoint, so no bulk endpoint can have
// it, and probe() tests for it before opening the device.
struct Endpoints {
    int interfaceNumber = -1;
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
};

Endpoints endpointsOf(libusb_device* device) {
    Endpoints found;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return found;
    const libusb_interface_descriptor& interface = config->interface[0].altsetting[0];
    found.interfaceNumber = interface.bInterfaceNumber;
    for (int k = 0; k < interface.bNumEndpoints; ++k) {
        const libusb_endpoint_descriptor& endpoint = interface.endpoint[k];
        // Drops the interrupt endpoint, whose IN bit would otherwise make it overwrite bulkIn. Of
        // the bulk ones, bit 7 decides: 0x81 goes to bulkIn, 0x02 to bulkOut.
        if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0 ? found.bulkIn : found.bulkOut) =
            endpoint.bEndpointAddress;
    }
    libusb_free_config_descriptor(config);
    return found;
}

uint32_t le32(const uint8_t* bytes) {
    // The top byte is widened before its shift, since 0x80 or more would reach the sign bit of an
    // int. Bytes 86 00 00 40 give 0x40000086.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::string location(libusb_device* device) {
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string text = std::to_string(libusb_get_bus_number(device)) + "-";
    // Ports 1 and 4 on bus 2 give "2-1.4"; a negative depth, libusb's error result, leaves just
    // "2-".
    for (int k = 0; k < depth; ++k) text += (k > 0 ? "." : "") + std::to_string(ports[k]);
    return text;
}

// Queries one adapter and prints its line; false when it does not answer.
bool probe(libusb_device* device) {
    const std::string where = location(device);
    const Endpoints endpoints = endpointsOf(device);
    libusb_device_handle* handle = nullptr;
    // The order matters: handle stays null until the open succeeds, which is how the failure
    // branch knows whether there is anything to close.
    if (endpoints.bulkIn == 0 || endpoints.bulkOut == 0 || libusb_open(device, &handle) != 0 ||
        libusb_claim_interface(handle, endpoints.interfaceNumber) != 0) {
        std::printf("probe %s: cannot open and claim it (bulk in 0x%02X, out 0x%02X)\n", where.c_str(),
                    endpoints.bulkIn, endpoints.bulkOut);
        if (handle != nullptr) libusb_close(handle);
        return false;
    }
    uint8_t query[14] = {0x81};
    std::memcpy(query + 1, &kQueryInfo, 4);
    query[5] = 8;
    int moved = 0;
    bool answered = libusb_bulk_transfer(handle, endpoints.bulkOut, query, sizeof query, &moved, 1000) == 0 &&
                    moved == static_cast<int>(sizeof query);
    uint8_t identity[16] = {};
    int presence = -1;
    bool oddLength = false;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerPatience;
    while (answered && presence < 0 && std::chrono::steady_clock::now() < deadline) {
        uint8_t packet[kPacketBytes];
        const int result =
            libusb_bulk_transfer(handle, endpoints.bulkIn, packet, sizeof packet, &moved, kTransferTimeoutMs);
        // A time-out only means silence so far, and it may still have delivered bytes, so it falls
        // through to the parsing; other errors end the wait.
        if (result != 0 && result != LIBUSB_ERROR_TIMEOUT) break;
        // Stays set once seen: 48 bytes are three whole records, 20 leave 4 over and fail the
        // probe even if the presence record came.
        oddLength = oddLength || moved % kRecordBytes != 0;
        for (int offset = 0; offset + kRecordBytes <= moved; offset += kRecordBytes) {
            const uint8_t* record = packet + offset;
            const uint32_t code = le32(record);
            // The two halves fill identity at 0 and 8. The presence record ends the outer loop, so
            // they count only when they come before it or in the same packet.
            if (code == kQueryInfo) std::memcpy(identity, record + 5, 8);
            if (code == kInfoHigh) std::memcpy(identity + 8, record + 5, 8);
            if (code == kPresence) presence = record[6];
        }
    }
    libusb_release_interface(handle, endpoints.interfaceNumber);
    libusb_close(handle);
    // A presence byte is 0 to 255, so -1 can only mean that none arrived.
    if (presence < 0 || oddLength) {
        std::printf("probe %s: %s\n", where.c_str(), oddLength ? "a transfer ended inside a record" : "no answer");
        return false;
    }
    // identity has no terminating zero, so the precisions bound the reads: type is bytes 0 to 4,
    // serial bytes 7 to 15, the array's last.
    std::printf("probe %s serial %.9s type %.5s presence 0x%02X\n", where.c_str(),
                reinterpret_cast<const char*>(identity + 7), reinterpret_cast<const char*>(identity), presence);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned vendor = 0, product = 0;
    if (argc != 2 || std::sscanf(argv[1], "%x:%x", &vendor, &product) != 2) {
        std::fprintf(stderr, "usage: velmora_usb_probe VID:PID\n");
        return 2;
    }
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return 1;
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    int matching = 0, answered = 0;
    // A negative count, libusb's error result, skips the loop and ends in exit status 1 with
    // nothing matched.
    for (ssize_t k = 0; k < count; ++k) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[k], &descriptor) != 0 || descriptor.idVendor != vendor ||
            descriptor.idProduct != product)
            continue;
        ++matching;
        answered += probe(devices[k]) ? 1 : 0;
    }
    libusb_free_device_list(devices, 1);
    libusb_exit(context);
    std::printf("probe: %d of %d devices %04x:%04x answered\n", answered, matching, vendor, product);
    return matching > 0 && answered == matching ? 0 : 1;
}
