// SPDX-License-Identifier: MIT
// What the gadget writes to a FunctionFS ep0 before it can be bound: the
// adapter's interface at full speed (one vendor-specific interface with a
// bulk IN, a bulk OUT and an interrupt IN endpoint, 64-byte bulk packets)
// and its one string. Both in FunctionFS's v2 layout, little-endian.
#pragma once

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <cstddef>
#include <cstdint>

namespace velmora::gadget {

constexpr uint16_t kBulkPacketBytes = 64;
constexpr uint16_t kInterruptPacketBytes = 8;
constexpr uint8_t kInterruptIntervalMs = 1;
constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr char kInterfaceName[] = "CAN adapter";

// The endpoint files FunctionFS creates, in the order of the descriptors
// (ep3, the interrupt endpoint, is never written: the adapter keeps it silent).
constexpr const char* kBulkInFile = "ep1";
constexpr const char* kBulkOutFile = "ep2";

struct __attribute__((packed)) FunctionDescriptors {
    usb_functionfs_descs_head_v2 head;             // 0: magic, length, flags
    uint32_t fullSpeedCount;                       // 12
    usb_interface_descriptor interface;            // 16
    usb_endpoint_descriptor_no_audio bulkIn;       // 25
    usb_endpoint_descriptor_no_audio bulkOut;      // 32
    usb_endpoint_descriptor_no_audio interruptIn;  // 39
};
static_assert(offsetof(FunctionDescriptors, fullSpeedCount) == 12);
static_assert(offsetof(FunctionDescriptors, interface) == 16);
static_assert(offsetof(FunctionDescriptors, bulkIn) == 25);
static_assert(offsetof(FunctionDescriptors, interruptIn) == 39);
static_assert(sizeof(FunctionDescriptors) == 46);

struct __attribute__((packed)) FunctionStrings {
    usb_functionfs_strings_head head;           // 0: magic, length, string count, language count
    uint16_t language;                          // 16
    char interfaceName[sizeof kInterfaceName];  // 18, zero-terminated
};
static_assert(offsetof(FunctionStrings, language) == 16);
static_assert(sizeof(FunctionStrings) == 18 + sizeof kInterfaceName);

FunctionDescriptors adapterDescriptors();
FunctionStrings adapterStrings();

}  // namespace velmora::gadget
