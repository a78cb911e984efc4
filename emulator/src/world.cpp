// SPDX-License-Identifier: MIT
// Construction of the world: the one instance, reset to the state at load,
// and adapters attached into and detached from their slots.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config_text.h"
#include "emulator.h"

namespace vemu {
namespace {

constexpr uint8_t kDefaultPresence = 0x03;

}  // namespace

Emulator& Emulator::instance() {
    // Never destroyed: the host's poll thread may still read while the
    // process exits.
    static Emulator* const world = new Emulator;
    return *world;
}

Emulator::Emulator() {
    const char* text = std::getenv("VELMORA_EMULATOR");
    reset(text ? text : "");
}

bool Emulator::reset(std::string_view config) {
    for (Adapter& adapter : adapters_) renew(adapter);
    buses_.clear();
    generators_.clear();
    // The clock stands at 0 while the configuration is applied, so that a
    // virtual clock and everything configured start at exactly 0.
    clock_.restart(true);
    virtualTimeChosen_ = false;
    attach(0, nullptr, kDefaultPresence);
    const bool applied = applyConfiguration(*this, config);
    if (!virtualTimeChosen_) clock_.setVirtual(false);
    return applied;
}

void Emulator::renew(Adapter& adapter) {
    // Calls waiting with the world unlocked outlive the slot's renewal: they
    // keep their count and find their epoch moved on, so they give up.
    const LinkDirection writing{0, 0, adapter.writing.hung, adapter.writing.epoch + 1};
    const LinkDirection reading{0, 0, adapter.reading.hung, adapter.reading.epoch + 1};
    const uint32_t blockedWrites = adapter.blockedWrites;
    std::destroy_at(&adapter);
    std::construct_at(&adapter);
    adapter.writing = writing;
    adapter.reading = reading;
    adapter.blockedWrites = blockedWrites;
    waitersWake_.notify_all();
}

void Emulator::setDefaultIdentity(unsigned adapter, uint8_t* identity) const {
    char text[VEMU_IDENTITY_SIZE + 1];
    std::snprintf(text, sizeof text, "VM2CH16%09u", 100000000u + adapter);
    std::memcpy(identity, text, VEMU_IDENTITY_SIZE);
}

bool Emulator::attach(unsigned index, const uint8_t* identity, uint8_t presence) {
    Adapter* adapter = slot(index);
    if (!adapter) return false;
    if (!adapter->attached) {
        renew(*adapter);
        adapter->attached = adapter->plugged = true;
        char ownBus[8];
        std::snprintf(ownBus, sizeof ownBus, "a%u", index);
        for (uint8_t channel = 0; channel < kChannelCount; ++channel) joinBus({uint8_t(index), channel}, ownBus);
    }
    if (identity) {
        std::memcpy(adapter->identity, identity, VEMU_IDENTITY_SIZE);
    } else {
        setDefaultIdentity(index, adapter->identity);
    }
    adapter->presence = presence;
    return true;
}

bool Emulator::detach(unsigned index) {
    Adapter* adapter = attached(index);
    if (!adapter) return false;
    unplug(index);
    for (uint8_t channel = 0; channel < kChannelCount; ++channel) leaveBus({uint8_t(index), channel});
    adapter->attached = false;
    return true;
}

Adapter* Emulator::attached(unsigned index) {
    Adapter* adapter = slot(index);
    return adapter && adapter->attached ? adapter : nullptr;
}

}  // namespace vemu
