// SPDX-License-Identifier: MIT
// What velmora sniff shows: one line per channel and identifier with its
// count, its rate and its last data, the bytes that changed marked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "text/text_syntax.h"
#include "velmora.h"

namespace velmora::tool {

class SniffTable {
public:
    void add(ChannelAddress address, const CanFrame& frame);
    // Ends a refresh period of the given length: rates are taken over it and
    // the change marks start afresh.
    void refresh(double seconds);
    // The lines sorted by channel and identifier. highlight: changed bytes in
    // reverse video (a terminal); otherwise each is followed by '*'.
    std::vector<std::string> lines(bool highlight) const;
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        CanFrame last{};
        uint8_t changed = 0;  // bit i: data byte i changed in this period
        uint64_t count = 0;
        uint64_t countAtRefresh = 0;
        double rate = 0;
    };
    // channel, then standard before extended, then identifier
    using Key = std::tuple<uint32_t, uint32_t, bool, uint32_t>;
    std::map<Key, Entry> entries_;
    std::map<Key, Entry> shown_;  // as of the last refresh
};

}  // namespace velmora::tool
