// SPDX-License-Identifier: MIT
// What the user types: channel addresses, frames in cansend syntax, bit
// rates, candump filters, acceptance pairs, counts and send types. Every parser throws a
// usage ToolError whose message names the bad text and what was expected.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// candump's filter on the identifier word: identifier in bits 0..28,
// kFilterExtended and kFilterRemote above. A frame matches when
// (word & mask) == (id & mask); an inverted filter matches the others.
inline constexpr uint32_t kFilterExtended = 0x80000000;
inline constexpr uint32_t kFilterRemote = 0x40000000;
inline constexpr uint32_t kErrorFrameFlag = 0x20000000;

struct FrameFilter {
    uint32_t id;
    uint32_t mask;
    bool inverted;
};

// A comma list of filters and error masks, as candump takes them. A frame
// passes when any filter matches, or with the joiner j in the list when
// every one does; a list that has only an error mask passes no frame.
// errorMask says which error-frame classes are wanted.
struct FilterList {
    std::vector<FrameFilter> filters;
    std::optional<uint32_t> errorMask;
    bool joined = false;
    bool passes(const CanFrame& frame) const;
};

// The identifier word of a frame, as filters see it.
uint32_t filterWord(const CanFrame& frame);

// The adapter's acceptance pair that passes every frame the list passes
// (and possibly more), when one exists: a single filter on one format.
std::optional<AcceptanceFilter> acceptancePairFor(const FilterList& list);

struct SendTypeName {
    std::string_view name;
    uint8_t sendType;
};

std::span<const BitrateName> bitrateNames();
std::span<const SendTypeName> sendTypeNames();

// The bit rate of a timing pair for the adapter's 16 MHz controller clock.
uint32_t bitsPerSecond(uint8_t timing0, uint8_t timing1);

// Text the user gave, as an error message quotes it: in single quotes, at
// most kQuotedCharacters of it (then "..."), each byte that is not printable
// ASCII shown as '?', so that a line of binary junk stays one short line.
inline constexpr size_t kQuotedCharacters = 80;
std::string quotedExcerpt(std::string_view text);

// DEV:CH or the interface name velmoraDEV.CH, for instance 0:1 or velmora0.1.
ChannelAddress parseChannelAddress(std::string_view text);
// cansend syntax: 123#DEADBEEF, 12345678#00 (8 digits: extended), 123#R,
// 123#R4 (remote with a length), 123#11.22 (dots between bytes allowed).
CanFrame parseFrame(std::string_view text);
// A name of bitrateNames() (case does not matter), the same rate in bit/s
// with or without a k or M (500000, 500k, 0.5M, 1000k), or raw bytes 0x00:0x1C.
BusTiming parseBitrate(std::string_view text);
// candump filters: ID:MASK, ID~MASK (inverted), #ERRORMASK and the joiner j,
// comma-separated, all in hex; an identifier of 8 digits (0x not counted)
// is an extended one.
FilterList parseFilterList(std::string_view text);
// The adapter's raw pair CODE:MASK in hex, for instance 0x24600000:0x001FFFFF.
AcceptanceFilter parseAcceptancePair(std::string_view text);
// A decimal number from minimum up; what names the option in the message.
uint32_t parseNumber(std::string_view what, std::string_view text, uint32_t minimum);
// 0..3 or a name of sendTypeNames().
uint8_t parseSendType(std::string_view text);

}  // namespace velmora::tool
