// SPDX-License-Identifier: MIT
// The fourteen exports: argument conventions and gates, in the order each
// export applies them, before the work is handed to its room.
//
// Beyond the documented gates, two guards keep outside input from reaching
// memory it must not: a device index of 16 or more gets 0 from every export
// that would touch a slot, and a null record pointer gets 0 at the point
// where the record would first be read or written.
#include <cstdint>

#include "control/channel_control.h"
#include "control/reference.h"
#include "lifecycle/open_close.h"
#include "platform/platform.h"
#include "receive/receive_interface.h"
#include "registry/adapter_table.h"
#include "registry/library_lifetime.h"
#include "registry/queries.h"
#include "transmit/transmit.h"
#include "velmora.h"

using namespace velmora;

namespace {

bool deviceInRange(uint32_t deviceIndex) { return deviceIndex < kDeviceCount; }

bool isOpen(uint32_t deviceIndex) { return adapterAt(deviceIndex).openFlag.load(std::memory_order_relaxed) != 0; }
bool isAlive(uint32_t deviceIndex) { return adapterAt(deviceIndex).aliveFlag.load(std::memory_order_relaxed) == 1; }
bool isPresent(uint32_t deviceIndex, uint32_t channel) {
    return adapterAt(deviceIndex).presentFlags[channel].load(std::memory_order_relaxed) == 1;
}

// The gate shared by the channel-control exports: whether the adapter is open
// and the channel index 0 or 1, each failure reported in channel 0's word.
bool adapterOpenAndChannelValid(uint32_t deviceIndex, uint32_t channelIndex) {
    if (!isOpen(deviceIndex)) {
        reportFailure(deviceIndex, STATUS_NOT_OPEN);
        return false;
    }
    if (channelIndex >= kChannelCount) {
        reportFailure(deviceIndex, STATUS_BAD_CHANNEL);
        return false;
    }
    return true;
}

// Every export but VCI_ReadCANStatus, which touches nothing, runs as one
// counted call: once the library's unload has begun it gives 0 at once, and
// the unload waits for the calls already inside. No exception leaves an
// export: one raised inside its work gives 0.
template <typename Work>
uint32_t guarded(Work&& work) noexcept {
    const registry::ExportCall call;
    if (!call.admitted()) return 0;
    try {
        return work();
    } catch (...) {
        return 0;
    }
}

}  // namespace

extern "C" {

VELMORA_API uint32_t VCI_OpenDevice(uint32_t, uint32_t deviceIndex, uint32_t) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex)) return 0;
        return lifecycle::openDevice(deviceIndex);
    });
}

VELMORA_API uint32_t VCI_CloseDevice(uint32_t, uint32_t deviceIndex) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex)) return 0;
        return lifecycle::closeDevice(deviceIndex);
    });
}

VELMORA_API uint32_t VCI_InitCAN(uint32_t deviceType, uint32_t deviceIndex, uint32_t channelIndex,
                                 const InitConfig* config) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex) || !adapterOpenAndChannelValid(deviceIndex, channelIndex)) return 0;
        if (deviceType == VELMORA_DEVICE_TYPE_NO_INIT_A || deviceType == VELMORA_DEVICE_TYPE_NO_INIT_B) return 1;
        if (config == nullptr) return 0;
        return control::initChannel(deviceIndex, channelIndex, *config);
    });
}

VELMORA_API uint32_t VCI_StartCAN(uint32_t, uint32_t deviceIndex, uint32_t channelIndex) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex) || !adapterOpenAndChannelValid(deviceIndex, channelIndex)) return 0;
        return control::startChannel(deviceIndex, channelIndex);
    });
}

VELMORA_API uint32_t VCI_ResetCAN(uint32_t, uint32_t deviceIndex, uint32_t channelIndex) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex) || !adapterOpenAndChannelValid(deviceIndex, channelIndex)) return 0;
        return control::resetChannel(deviceIndex, channelIndex);
    });
}

VELMORA_API uint32_t VCI_SetReference(uint32_t, uint32_t deviceIndex, uint32_t channelIndex, uint32_t referenceType,
                                      void* data) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex) || !adapterOpenAndChannelValid(deviceIndex, channelIndex)) return 0;
        if (data == nullptr && control::setReferenceReadsData(referenceType)) return 0;
        return control::setReference(deviceIndex, channelIndex, referenceType, data);
    });
}

VELMORA_API uint32_t VCI_GetReference(uint32_t, uint32_t deviceIndex, uint32_t channelIndex, uint32_t referenceType,
                                      void* data) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex) || channelIndex >= kChannelCount) return 0;
        if (!isAlive(deviceIndex)) return 0;
        if (!isPresent(deviceIndex, 1)) return 1;
        if (referenceType != REF_BUS_REPORT || data == nullptr) return 0;
        return control::readBusReport(deviceIndex, channelIndex, static_cast<uint16_t*>(data));
    });
}

VELMORA_API uint32_t VCI_Transmit(uint32_t, uint32_t deviceIndex, uint32_t channelIndex, const CanFrame* frames,
                                  uint32_t count) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex)) return 0;
        if (channelIndex >= kChannelCount) {
            reportFailure(deviceIndex, STATUS_BAD_CHANNEL);
            return 0;
        }
        if (!isAlive(deviceIndex)) return 0;
        if (!isPresent(deviceIndex, 0) && !isPresent(deviceIndex, 1)) return 0;
        if (count == 0 || frames == nullptr) return 0;
        return transmit::transmitFrames(deviceIndex, channelIndex, frames, count);
    });
}

VELMORA_API uint32_t VCI_Receive(uint32_t, uint32_t deviceIndex, uint32_t channelIndex, CanFrame* frames,
                                 uint32_t capacity, int32_t waitTime) {
    return guarded([&]() -> uint32_t {
        const int32_t waitBudget = receive::waitBudgetMs(waitTime);
        if (!deviceInRange(deviceIndex)) return 0;
        // Read before the open gate: a close or reopen that comes after it,
        // at any point, ends the wait.
        const uint32_t openCloseCount = adapterAt(deviceIndex).openCloseCount.load(std::memory_order_acquire);
        platform::pausePoint(platform::PausePoint::kReceiveBeforeOpenGate);
        if (!isOpen(deviceIndex)) {
            reportFailure(deviceIndex, STATUS_NOT_OPEN);
            return 0;
        }
        if (!isAlive(deviceIndex)) return 0;
        if (channelIndex >= kChannelCount) {
            reportFailure(deviceIndex, STATUS_BAD_CHANNEL);
            return 0;
        }
        if (capacity == 0 || frames == nullptr) return 0;
        return receive::receiveFrames(deviceIndex, channelIndex, frames, capacity, waitBudget, openCloseCount);
    });
}

VELMORA_API uint32_t VCI_GetReceiveNum(uint32_t, uint32_t deviceIndex, uint32_t channelIndex) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex)) return 0;
        return receive::waitingFrames(deviceIndex, channelIndex);
    });
}

VELMORA_API uint32_t VCI_ClearBuffer(uint32_t, uint32_t deviceIndex, uint32_t) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex)) return 0;
        receive::clearRings(deviceIndex);
        return 1;
    });
}

VELMORA_API uint32_t VCI_ReadErrInfo(uint32_t, uint32_t deviceIndex, uint32_t channelIndex, ErrorInfo* errorInfo) {
    return guarded([&]() -> uint32_t {
        uint32_t channel = 0;
        if (!deviceInRange(deviceIndex) || !registry::errorInfoChannel(channelIndex, channel)) return 0;
        return registry::readErrorInfo(deviceIndex, channel, errorInfo);
    });
}

VELMORA_API uint32_t VCI_ReadCANStatus(uint32_t, uint32_t, uint32_t, void*) { return 1; }

VELMORA_API uint32_t VCI_ReadBoardInfo(uint32_t, uint32_t deviceIndex, BoardInfo* boardInfo) {
    return guarded([&]() -> uint32_t {
        if (!deviceInRange(deviceIndex) || boardInfo == nullptr) return 0;
        registry::readBoardInfo(deviceIndex, boardInfo);
        return 1;
    });
}

}  // extern "C"
