// SPDX-License-Identifier: MIT
// The library's exports, loaded at run time, and in emulator mode the
// emulator's configuration calls.
#pragma once

#include <string>

#include "velmora.h"
#include "velmora_emulator.h"

namespace velmora::tool {

// The exports the tool calls.
struct VelmoraExports {
    decltype(&VCI_OpenDevice) openDevice;
    decltype(&VCI_CloseDevice) closeDevice;
    decltype(&VCI_InitCAN) initCan;
    decltype(&VCI_StartCAN) startCan;
    decltype(&VCI_ResetCAN) resetCan;
    decltype(&VCI_Transmit) transmit;
    decltype(&VCI_Receive) receive;
    decltype(&VCI_ReadErrInfo) readErrInfo;
    decltype(&VCI_ReadBoardInfo) readBoardInfo;
    decltype(&VCI_GetReference) getReference;
    // Not an export: why an adapter does not open, seen from its USB side
    // (usb_adapters.h); null when the library's driver is the emulator.
    std::string (*explainOpenFailure)(uint32_t device);
};

// The emulator's calls that the demo uses to set up its bus.
struct EmulatorControl {
    decltype(&vemu_reset) reset;
    decltype(&vemu_channel_bus) channelBus;
    decltype(&vemu_add_generator) addGenerator;
    decltype(&vemu_remove_generator) removeGenerator;
    decltype(&vemu_generator_sent) generatorSent;
};

// Where an emulator process lives when VELMORA_EMULATOR does not say: in
// the default shared world, to meet the tool's other processes, or in a
// world of its own (the demo, which resets the emulator to its own bus).
enum class EmulatorWorld { kDefaultShared, kOwn };

class DriverLibrary {
public:
    // With useEmulator the emulator beside the tool (or the file named by
    // VELMORA_EMULATOR_LIBRARY) is loaded first and serves as the library's
    // driver; otherwise the library finds the system's driver library.
    // Throws a failure ToolError naming the file that did not load.
    explicit DriverLibrary(bool useEmulator, EmulatorWorld world = EmulatorWorld::kDefaultShared);

    const VelmoraExports& vci() const { return exports_; }
    // Throws when the tool runs without --emulator.
    EmulatorControl emulatorControl() const;

private:
    VelmoraExports exports_{};
    void* emulator_ = nullptr;
    std::string emulatorFile_;
};

}  // namespace velmora::tool
