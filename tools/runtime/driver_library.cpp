// SPDX-License-Identifier: MIT
// Finding and loading the library (and the emulator in its place) at run time.
#include "runtime/driver_library.h"

#include "runtime/os_services.h"
#include "runtime/usb_adapters.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

constexpr const char* kEmulatorOverride = "VELMORA_EMULATOR_LIBRARY";
// The functions the library imports from the driver library, all bound when
// it loads.
constexpr const char* kDriverFunctions[] = {
    "CH375OpenDevice", "CH375CloseDevice", "CH375SetExclusive", "CH375SetBufUpload", "CH375SetBufDownload",
    "CH375WriteData",  "CH375ReadData",    "CH375AbortWrite",   "CH375AbortRead",    "CH375AbortInter",
};

void* load(const std::string& file, bool exportSymbols) {
    std::string error;
    void* library = os::loadLibrary(file, exportSymbols, error);
    if (library == nullptr) throw failure("cannot load " + file + ": " + error);
    return library;
}

template <typename Function>
void resolve(void* library, const std::string& file, const char* name, Function& function) {
    void* symbol = os::findSymbol(library, name);
    if (symbol == nullptr) throw failure(file + " has no " + name);
    function = reinterpret_cast<Function>(symbol);
}

// A driver library that lacks one of them makes the library's load fail:
// say which library lacks which function, before the loader's own words.
void requireDriverFunctions(void* driver, const std::string& file, const std::string& libraryName) {
    for (const char* name : kDriverFunctions)
        if (os::findSymbol(driver, name) == nullptr)
            throw failure("the adapters' USB driver library " + file + " has no " + name + ", which " + libraryName +
                          " needs");
}

}  // namespace

DriverLibrary::DriverLibrary(bool useEmulator, EmulatorWorld world) {
    const std::string libraryName = os::libraryFileName();
    std::string libraryFile = os::bundledLibraryFile();
    void* library = nullptr;
    if (useEmulator) {
        emulatorFile_ = os::environmentVariable(kEmulatorOverride).value_or(os::bundledEmulatorFile());
        emulator_ = load(emulatorFile_, true);
        requireDriverFunctions(emulator_, emulatorFile_, libraryName);
        // Without VELMORA_EMULATOR the tool's processes meet in the emulator's default shared world.
        if (world == EmulatorWorld::kDefaultShared) {
            int32_t (*joinDefaultWorld)() = nullptr;
            resolve(emulator_, emulatorFile_, "vemu_join_default_world", joinDefaultWorld);
            joinDefaultWorld();
        }
        // A shared world asked for and not entered is no world to send into
        // or listen in; the emulator has said which and why, in one line.
        int32_t (*worldError)(char*, uint32_t) = nullptr;
        resolve(emulator_, emulatorFile_, "vemu_world_error", worldError);
        if (worldError(nullptr, 0)) throw reportedFailure();
        library = load(libraryFile, false);
    } else {
        // The library cannot load without the driver library: when that is
        // missing, it is what the user has to install, so it is named first.
        std::string error;
        void* driver = os::loadLibrary(os::driverFileName(), false, error);
        if (driver == nullptr)
            throw failure("cannot load the adapters' USB driver library " + std::string(os::driverFileName()) +
                          ", which " + libraryName + " needs (is the driver installed?): " + error);
        requireDriverFunctions(driver, os::driverFileName(), libraryName);
        // Not found by the search (as when the tool runs from its build
        // tree): the one beside the tool, whose error is the telling one.
        library = os::loadLibrary(libraryName, false, error);
        if (library != nullptr) {
            libraryFile = libraryName;
        } else if ((library = os::loadLibrary(libraryFile, false, error)) == nullptr) {
            throw failure("cannot load " + libraryName + " by the library search nor as " + libraryFile + ": " + error);
        }
    }
    resolve(library, libraryFile, "VCI_OpenDevice", exports_.openDevice);
    resolve(library, libraryFile, "VCI_CloseDevice", exports_.closeDevice);
    resolve(library, libraryFile, "VCI_InitCAN", exports_.initCan);
    resolve(library, libraryFile, "VCI_StartCAN", exports_.startCan);
    resolve(library, libraryFile, "VCI_ResetCAN", exports_.resetCan);
    resolve(library, libraryFile, "VCI_Transmit", exports_.transmit);
    resolve(library, libraryFile, "VCI_Receive", exports_.receive);
    resolve(library, libraryFile, "VCI_ReadErrInfo", exports_.readErrInfo);
    resolve(library, libraryFile, "VCI_ReadBoardInfo", exports_.readBoardInfo);
    resolve(library, libraryFile, "VCI_GetReference", exports_.getReference);
    // The emulator's adapters have no USB side to look at.
    if (os::findSymbol(library, "vemu_reset") == nullptr) exports_.explainOpenFailure = usbOpenFailureCause;
}

EmulatorControl DriverLibrary::emulatorControl() const {
    if (emulator_ == nullptr) throw usageError("this needs the emulator: add --emulator");
    EmulatorControl control{};
    resolve(emulator_, emulatorFile_, "vemu_reset", control.reset);
    resolve(emulator_, emulatorFile_, "vemu_channel_bus", control.channelBus);
    resolve(emulator_, emulatorFile_, "vemu_add_generator", control.addGenerator);
    resolve(emulator_, emulatorFile_, "vemu_remove_generator", control.removeGenerator);
    resolve(emulator_, emulatorFile_, "vemu_generator_sent", control.generatorSent);
    return control;
}

}  // namespace velmora::tool
