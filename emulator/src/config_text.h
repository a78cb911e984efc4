// SPDX-License-Identifier: MIT
// The configuration text of VELMORA_EMULATOR, vemu_reset and vemu_configure:
// items separated by ';' or new lines, each key=value (emulator/README.md).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "emulator.h"

namespace vemu {

// Applies each item in turn; an item it cannot understand is reported on
// stderr and skipped. False when anything was skipped. The caller holds the
// emulator's lock.
bool applyConfiguration(Emulator& emulator, std::string_view text) VEMU_REQUIRES(worldLock);

// The value of the text's last shared= item, if it has one.
std::optional<std::string_view> sharedItem(std::string_view text);

// What a shared= item asks for: "NAME", a world of this user's alone, or
// "NAME,mode=group", one that the users of its group may join as well.
struct WorldRequest {
    std::string name;
    bool group = false;
};
// The request in a shared= item's value; nullopt unless the name has 1 to
// 31 letters, digits, '.', '_' or '-' and any setting after it is mode=group.
std::optional<WorldRequest> worldRequest(std::string_view value);
// The text's items other than shared= that are not among the items of
// applied, joined by "; ".
std::string itemsNotIn(std::string_view text, std::string_view applied);

}  // namespace vemu
