// SPDX-License-Identifier: MIT
// The frames of velmora gen: identifier, length and data each fixed,
// incrementing or random, in one format or a mix.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>

#include "velmora.h"

namespace velmora::tool {

struct GeneratorMode {
    enum Kind { Random, Incrementing, Fixed } kind = Random;
    uint64_t value = 0;    // Fixed: the identifier, the length or the data bytes
    size_t dataBytes = 0;  // Fixed data: how many bytes were given
};

// r, i or a fixed value: hex for identifiers and data, decimal 0..8 for
// lengths; what names the option in the message, largest the largest value.
GeneratorMode parseGeneratorMode(std::string_view what, std::string_view text, uint64_t largest);

struct GeneratorSettings {
    GeneratorMode identifiers;
    GeneratorMode lengths;
    GeneratorMode data;
    bool extended = false;
    bool remote = false;
    bool mix = false;
};

// Throws a usage ToolError for settings that contradict each other: a fixed
// standard identifier above 7FF, fixed data and a fixed length that differ.
void validate(const GeneratorSettings& settings);

class FrameGenerator {
public:
    FrameGenerator(const GeneratorSettings& settings, uint64_t seed);
    CanFrame next();

private:
    GeneratorSettings settings_;
    std::mt19937_64 random_;
    uint64_t sequence_ = 0;
};

}  // namespace velmora::tool
