// SPDX-License-Identifier: MIT
// The adapter's FunctionFS descriptors and strings, filled in as data.
#include "function_descriptors.h"

#include <endian.h>

#include <cstring>

namespace velmora::gadget {

namespace {

usb_endpoint_descriptor_no_audio endpoint(uint8_t address, uint8_t attributes, uint16_t packetBytes, uint8_t interval) {
    return {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, attributes, htole16(packetBytes), interval};
}

}  // namespace

FunctionDescriptors adapterDescriptors() {
    FunctionDescriptors descriptors{};
    descriptors.head.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    descriptors.head.length = htole32(sizeof descriptors);
    descriptors.head.flags = htole32(FUNCTIONFS_HAS_FS_DESC);
    descriptors.fullSpeedCount = htole32(4);
    descriptors.interface = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 3, USB_CLASS_VENDOR_SPEC, 0, 0, 1};
    // FunctionFS gives each endpoint the controller's address of its kind;
    // the numbers here only name them within the function.
    descriptors.bulkIn = endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, kBulkPacketBytes, 0);
    descriptors.bulkOut = endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, kBulkPacketBytes, 0);
    descriptors.interruptIn =
        endpoint(3 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, kInterruptPacketBytes, kInterruptIntervalMs);
    return descriptors;
}

FunctionStrings adapterStrings() {
    FunctionStrings strings{};
    strings.head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    strings.head.length = htole32(sizeof strings);
    strings.head.str_count = htole32(1);
    strings.head.lang_count = htole32(1);
    strings.language = htole16(kLanguageEnglishUs);
    std::memcpy(strings.interfaceName, kInterfaceName, sizeof kInterfaceName);
    return strings;
}

}  // namespace velmora::gadget
