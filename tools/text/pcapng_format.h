// SPDX-License-Identifier: MIT
// The pcapng capture format as bytes, without any I/O: the section header,
// one interface per channel with link type SocketCAN, and one enhanced
// packet per frame in SocketCAN's 16-byte layout, which Wireshark decodes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora.h"

namespace velmora::tool::pcapng {

// The link type of SocketCAN frames (LINKTYPE_CAN_SOCKETCAN).
inline constexpr uint16_t kLinkTypeSocketCan = 227;
// SocketCAN's flags in the identifier word.
inline constexpr uint32_t kExtendedFlag = 0x80000000;
inline constexpr uint32_t kRemoteFlag = 0x40000000;
inline constexpr uint32_t kErrorFlag = 0x20000000;

// A frame as SocketCAN lays it out: the identifier word big-endian (the
// byte order Wireshark expects for this link type), the length, three
// reserved bytes, eight data bytes. A frame whose identifier carries
// kErrorFrameFlag is an error frame: its classes go into the word as they
// are, with the error flag.
using SocketCanRecord = std::array<uint8_t, 16>;
SocketCanRecord socketCanRecord(const CanFrame& frame);

// The section header block that opens a file (little-endian, length
// unknown), naming the program that wrote it.
std::string sectionHeader(std::string_view application);
// An interface description block: SocketCAN, the interface's name (as
// velmora0.1) and microsecond timestamps.
std::string interfaceDescription(std::string_view name);
// An enhanced packet block of the interface'th interface of the section,
// stamped with host time in microseconds since the epoch.
std::string enhancedPacket(uint32_t interface, uint64_t timestampUs, const CanFrame& frame);

}  // namespace velmora::tool::pcapng
