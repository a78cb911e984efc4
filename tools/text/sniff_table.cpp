// SPDX-License-Identifier: MIT
// The per-identifier table of velmora sniff and its two renderings.
#include "text/sniff_table.h"

#include <algorithm>
#include <cstdio>

#include "text/frame_format.h"

namespace velmora::tool {

namespace {

// Collects frames per channel and identifier and renders them as text rows. add() updates the live
// map entries_; refresh() turns its counts into rates and copies it to shown_; lines() reads only
// that copy. New frames therefore stay out of the rows until the next refresh(), and size(), which
// counts live entries, can exceed the number of rows.
constexpr uint8_t kMaxDataBytes = 8;
constexpr const char* kReverse = "\x1b[7m";
constexpr const char* kNormal = "\x1b[0m";

}  // namespace

void SniffTable::add(ChannelAddress address, const CanFrame& frame) {
    Entry& entry = entries_[Key{address.device, address.channel, frame.extended_flag != 0, frame.identifier}];
    const uint8_t length = std::min(frame.data_length, kMaxDataBytes);
    // A first frame has nothing to compare with and marks nothing. Marks are ORed in, so a byte
    // that changes and changes back stays marked. Growing from 2 to 4 bytes marks bytes 2 and 3
    // whatever their values.
    if (entry.count > 0)
        for (uint8_t i = 0; i < length; ++i)
            if (i >= entry.last.data_length || frame.data[i] != entry.last.data[i]) entry.changed |= uint8_t(1u << i);
    entry.last = frame;
    ++entry.count;
}

void SniffTable::refresh(double seconds) {
    for (auto& [key, entry] : entries_) {
        // 150 frames now against 100 at the last refresh, over 0.5 s, give 100/s.
        entry.rate = seconds > 0 ? double(entry.count - entry.countAtRefresh) / seconds : 0;
        entry.countAtRefresh = entry.count;
    }
    // Copy before clearing the marks, or lines() would never show a change.
    shown_ = entries_;
    for (auto& [key, entry] : entries_) entry.changed = 0;
}

std::vector<std::string> SniffTable::lines(bool highlight) const {
    std::vector<std::string> result;
    for (const auto& [key, entry] : shown_) {
        const auto [device, channel, extended, identifier] = key;
        const CanFrame& frame = entry.last;
        char head[64];
        std::snprintf(head, sizeof head, extended ? "%s  %08X  [%u] " : "%s  %03X       [%u] ",
                      interfaceName({device, channel}).c_str(), identifier, unsigned(frame.data_length));
        std::string line = head;
        const uint8_t length = std::min(frame.data_length, kMaxDataBytes);
        for (uint8_t i = 0; i < kMaxDataBytes; ++i) {
            if (frame.remote_flag || i >= length) {
                // Same width as a shown byte, including the column for '*' in plain mode, so the
                // tail stays aligned.
                line += highlight ? "   " : "    ";
                continue;
            }
            char byte[4];
            std::snprintf(byte, sizeof byte, "%02X", frame.data[i]);
            const bool changed = entry.changed & (1u << i);
            if (highlight && changed) {
                line += std::string(" ") + kReverse + byte + kNormal;
            } else {
                line += std::string(" ") + byte + (changed ? "*" : "");
                if (!changed && !highlight) line += " ";
            }
        }
        if (frame.remote_flag) line += " remote";
        char tail[64];
        std::snprintf(tail, sizeof tail, "  count %llu  rate %.0f/s", static_cast<unsigned long long>(entry.count),
                      entry.rate);
        result.push_back(line + tail);
    }
    return result;
}

}  // namespace velmora::tool
