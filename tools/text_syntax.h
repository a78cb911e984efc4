// SPDX-License-Identifier: MIT
// What the user types: channel addresses, frames in cansend syntax, bit
// rates, acceptance filters, counts and send types. Every parser throws a
// usage ToolError whose message names the bad text and what was expected.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "velmora.h"

namespace velmora::tool {

// DEV:CH, for instance 0:1.
struct ChannelAddress {
    uint32_t device;
    uint32_t channel;
    bool operator==(const ChannelAddress&) const = default;
};

// A bus-timing register pair and the bit rate it gives.
struct BusTiming {
    uint8_t timing0;
    uint8_t timing1;
    uint32_t bitsPerSecond;
};

struct BitrateName {
    std::string_view name;
    uint8_t timing0;
    uint8_t timing1;
};

// The acceptance code and mask of InitConfig, as the adapter compares them.
struct AcceptanceFilter {
    uint32_t code;
    uint32_t mask;
};

struct SendTypeName {
    std::string_view name;
    uint8_t sendType;
};

std::span<const BitrateName> bitrateNames();
std::span<const SendTypeName> sendTypeNames();

// The bit rate of a timing pair for the adapter's 16 MHz controller clock.
uint32_t bitsPerSecond(uint8_t timing0, uint8_t timing1);

ChannelAddress parseChannelAddress(std::string_view text);
// cansend syntax: 123#DEADBEEF, 12345678#00 (8 digits: extended), 123#R,
// 123#R4 (remote with a length), 123#11.22 (dots between bytes allowed).
CanFrame parseFrame(std::string_view text);
// A name of bitrateNames() (case does not matter) or raw bytes 0x00:0x1C.
BusTiming parseBitrate(std::string_view text);
// CODE:MASK in hex, for instance 0x24600000:0x001FFFFF.
AcceptanceFilter parseFilter(std::string_view text);
// A decimal number from minimum up; what names the option in the message.
uint32_t parseNumber(std::string_view what, std::string_view text, uint32_t minimum);
// 0..3 or a name of sendTypeNames().
uint8_t parseSendType(std::string_view text);

}  // namespace velmora::tool
