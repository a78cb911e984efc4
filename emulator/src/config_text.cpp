// SPDX-License-Identifier: MIT
// The configuration text: items parsed and applied to the world in order.
#include "config_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator.h"

namespace vemu {
namespace {

// Offsets into an adapter's identity. The type fills bytes 0 to 4, the mode character sits at byte
// 6 and the serial fills bytes 7 to 15, since 7 + 9 = 16, the whole identity. The type, ts and
// serial properties leave byte 5 alone; the identity property is what overwrites it here.
constexpr size_t kHardwareTypeBytes = 5;
constexpr size_t kModeByte = 6;
constexpr size_t kSerialOffset = 7;
constexpr size_t kSerialBytes = 9;

// The result is a view into the caller's text, so the text must outlive it. Text made of
// whitespace alone gives an empty view.
std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// "key<separator>value" as its trimmed halves; nullopt without the separator.
std::optional<std::pair<std::string_view, std::string_view>> splitPair(std::string_view text, char separator) {
    // The first separator decides, so later ones stay in the value: "shared=lab,mode=group" splits
    // into "shared" and "lab,mode=group".
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{trim(text.substr(0, at)), trim(text.substr(at + 1))};
}

// The result has at least one part: empty text gives one empty part and "a,,b" gives three. Empty
// parts are kept, so the list parsers below refuse a stray comma, while forEachItem and
// applyConfiguration skip empty items themselves.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Decimal, or hexadecimal after 0x.
std::optional<uint64_t> number(std::string_view text) {
    // A bare "0x" is too short for the prefix test and stays decimal; parsing then stops at the x
    // and the text is refused.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops quietly at the first character it cannot use, so the end must be compared
    // as well: "12a" would otherwise read as 12. A value beyond 64 bits shows up in error, and a
    // minus sign is not accepted for an unsigned type.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The limit is inclusive. Callers pass the largest value their field can take, which is what makes
// their later narrowing casts lossless.
std::optional<uint64_t> numberAtMost(std::string_view text, uint64_t limit) {
    const std::optional<uint64_t> value = number(text);
    return value && *value <= limit ? value : std::nullopt;
}

// Writes to out while it parses, so a bad digit can leave the first bytes already replaced.
// Callers therefore parse into a local object and use it only after success. Empty text succeeds
// with a count of 0.
bool hexBytes(std::string_view text, uint8_t* out, size_t maxBytes, size_t& count) {
    if (text.size() % 2 != 0 || text.size() / 2 > maxBytes) return false;
    count = text.size() / 2;
    for (size_t i = 0; i < count; ++i) {
        unsigned value = 0;
        const char* begin = text.data() + 2 * i;
        // Each byte needs exactly two digits. "4g" parses as 4 without an error, and only the end
        // pointer shows that a digit is missing.
        const auto [end, error] = std::from_chars(begin, begin + 2, value, 16);
        if (error != std::errc{} || end != begin + 2) return false;
        out[i] = uint8_t(value);
    }
    return true;
}

// Applies single items to one emulator and keeps no state between them, so what an item can do
// depends on what earlier items left in the world. Each handler returns an empty string for
// success or the reason for refusal, which applyConfiguration prints.
class Configurator {
public:
    explicit Configurator(Emulator& emulator) : emulator_(emulator) {}

    // An empty result means the item was applied; otherwise it says why not.
    std::string apply(std::string_view item) VEMU_REQUIRES(worldLock) {
        const auto pair = splitPair(item, '=');
        if (!pair) return "expected key=value";
        const auto [key, value] = *pair;
        if (key == "adapters") return adapters(value);
        if (key == "attach") return attachList(value);
        if (key == "ts") return timestampModeForAll(value);
        if (key == "clock") return clock(value);
        // The value is only checked here; the item changes nothing in the world that is already
        // running. sharedItem is the way to get the value out of the text.
        if (key == "shared")
            return worldRequest(value) ? std::string{}
                                       : "expected a name of 1 to 31 letters, digits, '.', '_' or '-', then "
                                         "',mode=group' or nothing";
        if (key == "gen") return generator(value);
        // This has to come before the general search for a dot, or "bus.a0" would be taken as a
        // property of an adapter numbered "bus" and refused.
        if (key.starts_with("bus.")) return bus(key.substr(4), value);
        const size_t dot = key.find('.');
        if (dot != std::string_view::npos) {
            // "3.serial" gives index 3 and property "serial". Only the first dot divides the key.
            const std::optional<uint64_t> index = numberAtMost(key.substr(0, dot), kAdapterCount - 1);
            if (!index) return "no adapter index before '.'";
            // The adapter must be attached by the time its property is read, so in a fresh world
            // "adapters=1; 0.serial=42" works and the reverse order loses the serial.
            Adapter* adapter = emulator_.attached(unsigned(*index));
            if (!adapter) return "adapter " + std::to_string(*index) + " is not attached";
            return adapterProperty(*adapter, key.substr(dot + 1), value);
        }
        return "unknown key";
    }

private:
    // Makes the attached set exactly the first count indices: "adapters=2" keeps or attaches 0 and
    // 1 and detaches 2 to 15. Adapters already attached are not attached again, so this item does
    // not touch their settings.
    std::string adapters(std::string_view value) VEMU_REQUIRES(worldLock) {
        const std::optional<uint64_t> count = numberAtMost(value, kAdapterCount);
        if (!count) return "expected a count from 0 to 16";
        for (unsigned index = 0; index < kAdapterCount; ++index) {
            if (index < *count) {
                if (!emulator_.attached(index)) emulator_.attach(index, nullptr, 0x03);
            } else {
                emulator_.detach(index);
            }
        }
        return {};
    }

    // Adds adapters without detaching others. All indices are parsed before the first attach, so
    // "attach=1,99" changes nothing.
    std::string attachList(std::string_view value) VEMU_REQUIRES(worldLock) {
        std::vector<unsigned> indices;
        for (std::string_view part : split(value, ',')) {
            const std::optional<uint64_t> index = numberAtMost(part, kAdapterCount - 1);
            if (!index) return "expected adapter indices 0..15";
            indices.push_back(unsigned(*index));
        }
        // The test is made again for each entry, so an index listed twice is not attached a second
        // time.
        for (unsigned index : indices)
            if (!emulator_.attached(index)) emulator_.attach(index, nullptr, 0x03);
        return {};
    }

    // Reaches only the adapters attached at this moment; one attached by a later item does not get
    // the character. The byte stored is the character itself, so "ts=1" stores 0x31, not 1.
    std::string timestampModeForAll(std::string_view value) VEMU_REQUIRES(worldLock) {
        if (value.size() != 1) return "expected one character";
        for (unsigned index = 0; index < kAdapterCount; ++index)
            if (Adapter* adapter = emulator_.attached(index)) adapter->identity[kModeByte] = uint8_t(value[0]);
        return {};
    }

    std::string clock(std::string_view value) VEMU_REQUIRES(worldLock) {
        if (value != "virtual" && value != "real") return "expected virtual or real";
        // setVirtualTime refuses only a switch to virtual time in a shared world, so "clock=real"
        // does not fail here.
        if (!emulator_.setVirtualTime(value == "virtual")) return "a shared world runs on the wall clock";
        return {};
    }

    // Wires a list such as "0:0,1:0", adapter 0 channel 0 and adapter 1 channel 0, to the named
    // bus. Every pair is checked, including that its adapter is attached, before the first one is
    // wired, so a bad pair leaves the wiring as it was.
    std::string bus(std::string_view name, std::string_view value) VEMU_REQUIRES(worldLock) {
        if (name.empty() || name.size() > VEMU_BUS_NAME_MAX) return "bus names have 1 to 31 characters";
        std::vector<std::pair<unsigned, unsigned>> members;
        for (std::string_view part : split(value, ',')) {
            const auto pair = splitPair(part, ':');
            // A part without a colon leaves both numbers empty, so it ends in the same refusal as
            // a number out of range.
            const std::optional<uint64_t> adapter = pair ? numberAtMost(pair->first, kAdapterCount - 1) : std::nullopt;
            const std::optional<uint64_t> channel = pair ? numberAtMost(pair->second, kChannelCount - 1) : std::nullopt;
            if (!adapter || !channel) return "expected adapter:channel pairs";
            if (!emulator_.attached(unsigned(*adapter)))
                return "adapter " + std::to_string(*adapter) + " is not attached";
            members.emplace_back(unsigned(*adapter), unsigned(*channel));
        }
        for (const auto& [adapter, channel] : members) emulator_.wire(adapter, channel, name);
        return {};
    }

    std::string generator(std::string_view value) VEMU_REQUIRES(worldLock) {
        // These defaults stand for every setting the item leaves out: "gen=rate:50" sends
        // identifier 0x100 with 8 data bytes at 1 Mbit/s on bus "a0". At least one setting is
        // needed, because an empty value splits into one empty part that has no colon.
        Generator settings;
        settings.identifier = 0x100;
        settings.dataLength = 8;
        settings.framesPerSecond = 1000;
        settings.bitTimeNs = bitTimeForRate(1000000);
        std::string busName = "a0";
        for (std::string_view part : split(value, ',')) {
            const auto pair = splitPair(part, ':');
            if (!pair) return "expected key:value settings";
            const auto [key, setting] = *pair;
            std::optional<uint64_t> parsed;
            if (key == "bus") {
                if (setting.empty() || setting.size() > VEMU_BUS_NAME_MAX) return "bad bus name";
                busName = std::string(setting);
                continue;
            }
            if (key == "data") {
                size_t count = 0;
                if (!hexBytes(setting, settings.pattern, 8, count)) return "data takes up to 16 hex digits";
                continue;
            }
            // "max" is stored as a rate of 0, so "rate:0", which goes through the numeric branch
            // below, has the same result.
            if (key == "rate" && setting == "max") {
                settings.framesPerSecond = 0;
                continue;
            }
            // Each branch parses inside its condition, so a known key with a value out of range
            // falls through to the last else. "len:9" is thus reported as a bad setting, just like
            // an unknown key.
            if (key == "id" && (parsed = numberAtMost(setting, kCodeIdentifierMask))) {
                settings.identifier = uint32_t(*parsed);
            } else if (key == "ext" && (parsed = numberAtMost(setting, 1))) {
                settings.extended = *parsed == 1;
            } else if (key == "span" && (parsed = numberAtMost(setting, 0xFFFFFFFF))) {
                settings.identifierSpan = uint32_t(*parsed);
            } else if (key == "len" && (parsed = numberAtMost(setting, 8))) {
                settings.dataLength = uint8_t(*parsed);
            } else if (key == "rate" && (parsed = numberAtMost(setting, 0xFFFFFFFF))) {
                settings.framesPerSecond = uint32_t(*parsed);
            } else if (key == "count" && (parsed = numberAtMost(setting, 0xFFFFFFFF))) {
                settings.count = uint32_t(*parsed);
            } else if (key == "bitrate" && (parsed = numberAtMost(setting, 1000000)) && *parsed >= 1000) {
                settings.bitTimeNs = bitTimeForRate(uint32_t(*parsed));
            } else {
                return "bad generator setting '" + std::string(part) + "'";
            }
        }
        // Checked after the loop because settings come in any order: "id:0x800,ext:1" is valid
        // although the identifier is read before ext. Without ext, 0x7FF is the highest identifier
        // of 11 bits.
        if (!settings.extended && settings.identifier > 0x7FF) return "standard identifiers end at 0x7FF";
        // addGenerator gives back a number, of which 0 means refusal; the number itself is
        // dropped, so the text has no handle for removing the generator.
        return emulator_.addGenerator(settings, busName) ? std::string{} : "generator refused";
    }

    // The fault switches that count the driver calls they apply to.
    static uint32_t* faultCount(Adapter& adapter, std::string_view property) {
        using Switch = uint32_t& (*)(Adapter&);
        // Each entry maps a property name to a function that picks the counter out of a given
        // adapter. The lambdas capture nothing, which is what lets them convert to plain function
        // pointers in a constexpr table.
        static constexpr std::pair<std::string_view, Switch> kFaults[] = {
            {"fail_writes", [](Adapter& a) -> uint32_t& { return a.writing.fail; }},
            {"fail_reads", [](Adapter& a) -> uint32_t& { return a.reading.fail; }},
            {"hang_writes", [](Adapter& a) -> uint32_t& { return a.writing.hang; }},
            {"hang_reads", [](Adapter& a) -> uint32_t& { return a.reading.hang; }},
            {"overreport_reads", [](Adapter& a) -> uint32_t& { return a.overreportReads; }},
        };
        for (const auto& [name, faultSwitch] : kFaults)
            if (name == property) return &faultSwitch(adapter);
        // Null tells adapterProperty that the name is no fault switch, and its chain goes on to
        // the remaining properties.
        return nullptr;
    }

    // Sets one property of an adapter that apply has already found attached. Each branch checks
    // its value before it writes, so a refused item leaves the adapter unchanged.
    std::string adapterProperty(Adapter& adapter, std::string_view property, std::string_view value)
        VEMU_REQUIRES(worldLock) {
        if (property == "type") {
            if (value.empty() || value.size() > kHardwareTypeBytes) return "type has 1 to 5 characters";
            // Padding first clears the rest of a longer earlier type: "AB" is stored as A, B and
            // three spaces. No terminating zero is written.
            std::memset(adapter.identity, ' ', kHardwareTypeBytes);
            std::memcpy(adapter.identity, value.data(), value.size());
        } else if (property == "serial") {
            if (value.empty() || value.size() > kSerialBytes) return "serial has 1 to 9 characters";
            // The serial is right-aligned over zeros: "42" is copied to byte 7 + 9 - 2 = 14 and
            // reads "000000042".
            std::memset(adapter.identity + kSerialOffset, '0', kSerialBytes);
            std::memcpy(adapter.identity + kSerialOffset + kSerialBytes - value.size(), value.data(), value.size());
        } else if (property == "ts") {
            if (value.size() != 1) return "expected one character";
            adapter.identity[kModeByte] = uint8_t(value[0]);
        } else if (property == "identity") {
            size_t count = 0;
            // Parsed into a local buffer because hexBytes may fail halfway; the adapter's identity
            // is replaced only once all its bytes are known.
            uint8_t identity[VEMU_IDENTITY_SIZE];
            if (!hexBytes(value, identity, VEMU_IDENTITY_SIZE, count) || count != VEMU_IDENTITY_SIZE)
                return "identity takes 32 hex digits";
            std::memcpy(adapter.identity, identity, VEMU_IDENTITY_SIZE);
        } else if (property == "presence") {
            const std::optional<uint64_t> presence = numberAtMost(value, 0xFF);
            if (!presence) return "presence is a byte";
            adapter.presence = uint8_t(*presence);
        } else if (property == "answer") {
            // The words are not numbers, so query is empty for them and matters only in the third
            // branch. "always" is stored as 1, the same as "answer=1"; 0 is refused.
            const std::optional<uint64_t> query = numberAtMost(value, 0xFFFFFFFF);
            if (value == "always") {
                adapter.firstAnsweredQuery = 1;
            } else if (value == "never") {
                adapter.firstAnsweredQuery = VEMU_NEVER_ANSWER;
            } else if (query && *query > 0) {
                adapter.firstAnsweredQuery = uint32_t(*query);
            } else {
                return "answer is always, never or the first answered query";
            }
        } else if (uint32_t* fault = faultCount(adapter, property)) {
            // The count replaces the one in force, and 0 is accepted.
            const std::optional<uint64_t> count = numberAtMost(value, 0xFFFFFFFF);
            if (value == "always") {
                *fault = VEMU_ALWAYS;
            } else if (count) {
                *fault = uint32_t(*count);
            } else {
                return "a fault takes a count of calls or always";
            }
        } else if (property == "clock") {
            // Any 64-bit value is taken, so there is no limit to check as for the other numbers.
            const std::optional<uint64_t> time = number(value);
            if (!time) return "clock is a time in microseconds";
            emulator_.setAdapterTime(adapter, *time);
        } else {
            return "unknown adapter property";
        }
        return {};
    }

    Emulator& emulator_;
};

// Calls visit with every non-empty item of the text and its key.
template <typename Visit>
void forEachItem(std::string_view text, Visit visit) {
    for (std::string_view line : split(text, '\n')) {
        for (std::string_view item : split(line, ';')) {
            // An item without '=' is passed on with its whole text as the key, because substr
            // accepts npos as a length.
            if (!item.empty()) visit(item, trim(item.substr(0, item.find('='))));
        }
    }
}

}  // namespace

std::optional<std::string_view> sharedItem(std::string_view text) {
    std::optional<std::string_view> name;
    forEachItem(text, [&](std::string_view item, std::string_view key) {
        // Each match overwrites the one before, which is how the last item wins. "shared=" gives
        // an empty view, which is not the same as nullopt, while a bare "shared" is ignored. The
        // view points into text and must not outlive it.
        if (key == "shared" && item.find('=') != std::string_view::npos) name = trim(item.substr(item.find('=') + 1));
    });
    return name;
}

// Serves both as the check in Configurator::apply and as the parser of the request, so the two
// cannot disagree on what is valid. The character ranges are spelled out, so the locale has no
// influence on them.
std::optional<WorldRequest> worldRequest(std::string_view value) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    };
    const std::vector<std::string_view> parts = split(value, ',');
    // front() is valid because split returns at least one part, even for an empty value.
    const std::string_view name = parts.front();
    if (name.empty() || name.size() > VEMU_BUS_NAME_MAX || !std::all_of(name.begin(), name.end(), allowed))
        return std::nullopt;
    WorldRequest request{std::string(name)};
    for (size_t i = 1; i < parts.size(); ++i) {
        const auto setting = splitPair(parts[i], '=');
        // A trailing comma, as in "lab,", leaves an empty part and refuses the whole request.
        // Repeating mode=group is accepted and changes nothing.
        if (!setting || setting->first != "mode" || setting->second != "group") return std::nullopt;
        request.group = true;
    }
    return request;
}

// Items are compared as trimmed text, not by meaning: "ts=1" and "ts = 1" count as different.
// Order is kept, and an item that stands twice in text is listed twice.
std::string itemsNotIn(std::string_view text, std::string_view applied) {
    std::vector<std::string_view> known;
    forEachItem(applied, [&](std::string_view item, std::string_view) { known.push_back(item); });
    std::string items;
    forEachItem(text, [&](std::string_view item, std::string_view key) {
        if (key == "shared" || std::find(known.begin(), known.end(), item) != known.end()) return;
        if (!items.empty()) items += "; ";
        items += item;
    });
    return items;
}

// A refused item does not stop the ones after it, and what earlier items changed is not undone.
// False therefore means partly applied, not unchanged.
bool applyConfiguration(Emulator& emulator, std::string_view text) {
    Configurator configurator(emulator);
    bool allApplied = true;
    for (std::string_view line : split(text, '\n')) {
        for (std::string_view item : split(line, ';')) {
            if (item.empty()) continue;
            const std::string problem = configurator.apply(item);
            if (problem.empty()) continue;
            allApplied = false;
            // The item is quoted as written apart from the trimmed ends, so the user can find it
            // in the text.
            Emulator::say("ignoring \"" + std::string(item) + "\": " + problem);
        }
    }
    return allApplied;
}

}  // namespace vemu
