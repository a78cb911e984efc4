// SPDX-License-Identifier: MIT
// The identifier, length and data sequences of velmora gen.
#include "text/frame_generator.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "text/tool_error.h"

namespace velmora::tool {

namespace {

// Turns the r, i or fixed option texts into modes, refuses settings that contradict each other,
// and then makes one frame per call. FrameGenerator's constructor and next() check nothing
// themselves, so validate has to run before them. Two sources drive the frames: a 64-bit random
// generator seeded by the caller, and one counter shared by incrementing identifiers, lengths and
// data, which therefore advance together.
constexpr uint32_t kMaxStandardId = 0x7FF;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;
constexpr uint8_t kMaxLength = 8;

// The whole text has to be a number: a sign, a 0x prefix, a trailing character or a value beyond
// 64 bits gives false.
bool parseWhole(std::string_view text, int base, uint64_t& value) {
    if (text.empty() || text.front() == '-' || text.front() == '+') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

GeneratorMode parseGeneratorMode(std::string_view what, std::string_view text, uint64_t largest) {
    if (text == "r") return {GeneratorMode::Random};
    if (text == "i") return {GeneratorMode::Incrementing};
    GeneratorMode mode{GeneratorMode::Fixed};
    const bool isData = what == "data";
    const bool isLength = what == "length";
    bool good = parseWhole(text, isLength ? 10 : 16, mode.value) && mode.value <= largest;
    if (isData) {
        // Bytes as written: 1122 is 11 then 22.
        good = good && text.size() % 2 == 0 && text.size() <= 2 * size_t{kMaxLength};
        // Counted from the digits, not from the value, so that leading zeros stay: 0011 is two
        // bytes.
        mode.dataBytes = text.size() / 2;
        mode.value = 0;
        for (size_t i = 0; good && i < mode.dataBytes; ++i) {
            uint64_t byte = 0;
            parseWhole(text.substr(2 * i, 2), 16, byte);
            // The first byte written lands in the lowest bits, where next() takes data[0] from:
            // 1122 becomes 0x2211.
            mode.value |= byte << (8 * i);
        }
    }
    if (!good)
        throw usageError("bad " + std::string(what) + " '" + std::string(text) +
                         "': expected r (random), i (incrementing) or " +
                         (isLength ? "a length 0..8"
                          : isData ? "up to 8 hex bytes"
                                   : "a hex identifier"));
    return mode;
}

void validate(const GeneratorSettings& settings) {
    // With mix a larger identifier passes, since next() cuts it to 11 bits for a standard frame:
    // 0x12345 goes out as 0x345.
    if (settings.identifiers.kind == GeneratorMode::Fixed && !settings.extended && !settings.mix &&
        settings.identifiers.value > kMaxStandardId)
        throw usageError("identifier above 7FF: add -e for extended identifiers");
    if (settings.data.kind == GeneratorMode::Fixed && settings.lengths.kind == GeneratorMode::Fixed &&
        settings.lengths.value != settings.data.dataBytes)
        throw usageError("the fixed data has " + std::to_string(settings.data.dataBytes) + " bytes, the length is " +
                         std::to_string(settings.lengths.value));
}

FrameGenerator::FrameGenerator(const GeneratorSettings& settings, uint64_t seed) : settings_(settings), random_(seed) {}

// The order of the random draws (format, identifier, length, data) decides which frames a seed
// gives; a draw added or moved changes the later ones.
CanFrame FrameGenerator::next() {
    CanFrame frame{};
    frame.extended_flag = settings_.extended;
    frame.remote_flag = settings_.remote;
    if (settings_.mix) {
        frame.extended_flag = random_() & 1;
        frame.remote_flag = (random_() & 3) == 0;
    }
    // Both limits are all ones in binary, so they serve as masks: random bits cover the range
    // evenly, and the counter wraps from 0x7FF to 0.
    const uint32_t largestId = frame.extended_flag ? kMaxExtendedId : kMaxStandardId;
    switch (settings_.identifiers.kind) {
    case GeneratorMode::Random:
        frame.identifier = static_cast<uint32_t>(random_() & largestId);
        break;
    case GeneratorMode::Incrementing:
        frame.identifier = static_cast<uint32_t>(sequence_ & largestId);
        break;
    case GeneratorMode::Fixed:
        frame.identifier = static_cast<uint32_t>(settings_.identifiers.value & largestId);
        break;
    }
    switch (settings_.lengths.kind) {
    case GeneratorMode::Random:
        frame.data_length = static_cast<uint8_t>(random_() % (kMaxLength + 1));
        break;
    case GeneratorMode::Incrementing:
        frame.data_length = static_cast<uint8_t>(sequence_ % (kMaxLength + 1));
        break;
    case GeneratorMode::Fixed:
        frame.data_length = static_cast<uint8_t>(settings_.lengths.value);
        break;
    }
    // Fixed data brings its own length unless one was fixed too; the length chosen above is then
    // dropped.
    if (settings_.data.kind == GeneratorMode::Fixed && settings_.lengths.kind != GeneratorMode::Fixed)
        frame.data_length = static_cast<uint8_t>(settings_.data.dataBytes);
    uint64_t data = 0;
    switch (settings_.data.kind) {
    case GeneratorMode::Random:
        data = random_();
        break;
    case GeneratorMode::Incrementing:
        data = sequence_;
        break;
    case GeneratorMode::Fixed:
        data = settings_.data.value;
        break;
    }
    // A remote frame keeps its length but gets no data. Otherwise the low byte goes first: counter
    // 0x0102 at length 2 gives 02 01.
    if (!frame.remote_flag)
        for (uint8_t i = 0; i < frame.data_length; ++i) frame.data[i] = static_cast<uint8_t>(data >> (8 * i));
    ++sequence_;
    return frame;
}

}  // namespace velmora::tool
