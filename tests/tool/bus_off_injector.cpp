// SPDX-License-Identifier: MIT
// A fault injector for the tool's process tests: loaded in the emulator's
// place (VELMORA_EMULATOR_LIBRARY), it brings the emulator along and, as
// VELMORA_TEST_BUS_OFF=ADAPTER:CHANNEL:AFTER_MS:RECOVER_MS says, takes the
// channel bus-off after AFTER_MS and reports it recovered RECOVER_MS later,
// from a thread of its own while the tool runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "velmora_emulator.h"

namespace {

constexpr uint32_t kBusErrorReport = 0x40000101;

struct BusOffInjector {
    BusOffInjector() {
        const char* setting = std::getenv("VELMORA_TEST_BUS_OFF");
        unsigned adapter = 0, channel = 0, afterMs = 0, recoverMs = 0;
        if (setting == nullptr || std::sscanf(setting, "%u:%u:%u:%u", &adapter, &channel, &afterMs, &recoverMs) != 4)
            return;
        std::thread([=] {
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            vemu_bus_off(adapter, channel);
            std::this_thread::sleep_for(std::chrono::milliseconds(recoverMs));
            // A bus error report with every bit clear: error-active again.
            const uint8_t clear[8] = {};
            vemu_send_response(adapter, 0, kBusErrorReport, clear);
        }).detach();
    }
};

const BusOffInjector injector;

}  // namespace
