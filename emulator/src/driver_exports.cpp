// SPDX-License-Identifier: MIT
// Driver exports: the ten CH375 entry points and the link behind them
// (open, close, flags, aborts, writes and reads), each call one locked step
// of the world and one entry in the adapter's log.
#include <algorithm>
#include <cstring>

#include "ch375_driver_abi.h"
#include "emulator.h"
#include "shared_world.h"

namespace vemu {

void Emulator::logCall(Adapter& adapter, uint32_t call, uint32_t argument, int32_t result, uint32_t length,
                       uint32_t packet, const uint8_t* bytes) {
    VemuLogEntry entry{};
    entry.time_us = adapterTimeUs(adapter, state_->clock.nowNs());
    entry.call = call;
    entry.argument = argument;
    entry.result = result;
    entry.length = length;
    entry.packet = packet;
    if (bytes) std::memcpy(entry.bytes, bytes, std::min<uint32_t>(length, VEMU_LOG_PACKET_BYTES));
    adapter.log.append(entry);
}

bool Emulator::open(uint32_t link) {
    Adapter* adapter = slot(link);
    if (!adapter) return false;
    // In a shared world a link open in another live process is exclusive.
    if (adapter->open && adapter->owner != me() && shared_ && !shared_->alive(adapter->owner))
        shared_->release(adapter->owner);
    const bool ok = adapter->present() && (!adapter->open || adapter->owner == me());
    if (ok) {
        adapter->open = true;
        adapter->owner = me();
        adapter->queries = adapter->answers = 0;
        adapter->upload.clear();
    }
    logCall(*adapter, VEMU_CALL_OPEN, link, ok ? 1 : 0);
    return ok;
}

void Emulator::close(uint32_t link) {
    Adapter* adapter = slot(link);
    if (!adapter) return;
    if (adapter->owner != me()) {
        logCall(*adapter, VEMU_CALL_CLOSE, link, 0);
        return;  // another process's link
    }
    adapter->open = false;
    adapter->owner = 0;
    ++adapter->writing.epoch;
    ++adapter->reading.epoch;
    notifyWaiters();
    logCall(*adapter, VEMU_CALL_CLOSE, link, 0);
}

int32_t Emulator::setFlag(uint32_t call, uint32_t link, uint32_t value) {
    Adapter* adapter = slot(link);
    if (!adapter) return 0;
    const int32_t result = adapter->present() ? 1 : 0;
    if (result) {
        uint32_t& flag = call == VEMU_CALL_SET_EXCLUSIVE    ? adapter->exclusive
                         : call == VEMU_CALL_SET_BUF_UPLOAD ? adapter->bufferedUpload
                                                            : adapter->bufferedDownload;
        flag = value;
    }
    logCall(*adapter, call, value, result);
    return result;
}

int32_t Emulator::abort(uint32_t call, uint32_t link) {
    Adapter* adapter = slot(link);
    if (!adapter) return 0;
    const int32_t result = adapter->present() ? 1 : 0;
    if (call == VEMU_CALL_ABORT_WRITE) ++adapter->writing.epoch;
    if (call == VEMU_CALL_ABORT_READ) ++adapter->reading.epoch;
    notifyWaiters();
    logCall(*adapter, call, 0, result);
    return result;
}

int32_t Emulator::write(LockedWorld& lock, uint32_t link, const uint8_t* bytes, uint32_t* length) {
    Adapter* adapter = slot(link);
    if (!adapter) return 0;
    const WorldState* const world = state_;
    const uint32_t size = length ? *length : 0;
    bool failed = !transferAllowed(lock, link, Direction::Write, length && (bytes || size == 0));
    uint32_t packet = VEMU_PACKET_NONE;
    if (!failed) {
        packet = size > 0 && (bytes[0] & kPacketCommandBit) ? handleCommand(link, bytes, size)
                                                            : handleData(lock, link, bytes, size, failed);
    }
    // A call that waited and found the world gone, or not had again, leaves
    // no trace.
    if (!lock.held() || state_ != world) return 0;
    if (failed) {
        logCall(*adapter, VEMU_CALL_WRITE, size, 0, size, VEMU_PACKET_NONE, bytes);
        return 0;
    }
    ++adapter->writes;
    logCall(*adapter, VEMU_CALL_WRITE, size, 1, size, packet, bytes);
    return 1;
}

int32_t Emulator::read(LockedWorld& lock, uint32_t link, uint8_t* buffer, uint32_t* length) {
    Adapter* adapter = slot(link);
    if (!adapter) return 0;
    const WorldState* const world = state_;
    const uint32_t asked = length ? *length : 0;
    if (!transferAllowed(lock, link, Direction::Read, length && (buffer || asked == 0))) {
        if (lock.held() && state_ == world) logCall(*adapter, VEMU_CALL_READ, asked, 0);
        return 0;
    }
    *length = reportedLength(*adapter, adapter->upload.handOut(buffer, asked), asked);
    ++adapter->reads;
    logCall(*adapter, VEMU_CALL_READ, asked, 1, *length);
    return 1;
}

}  // namespace vemu

namespace {

using vemu::Direction;
using vemu::Emulator;
using vemu::LockedWorld;
using vemu::Waiter;

// Any non-null value other than the failure handle will do: the host names
// the adapter by its index in every later call.
// NOLINTNEXTLINE(performance-no-int-to-ptr): a handle is a token, never dereferenced
void* handleOf(uint32_t link) { return reinterpret_cast<void*>(uintptr_t(link) + 1); }

}  // namespace

extern "C" {

// Every call fails as a driver call to a device that does not answer when
// its world cannot be had (a stopped member of a shared world holds it).
CH375_API void* CH375_CALL CH375OpenDevice(uint32_t linkIndex) {
    LockedWorld world;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the failure handle of the driver ABI is -1 in a pointer
    if (!world.enter()) return CH375_INVALID_HANDLE;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the failure handle of the driver ABI is -1 in a pointer
    return world->open(linkIndex) ? handleOf(linkIndex) : CH375_INVALID_HANDLE;
}

CH375_API void CH375_CALL CH375CloseDevice(uint32_t linkIndex) {
    // The process's own waiting transfers end first, whatever the world does.
    Emulator::instance().abortInProcess(linkIndex, Direction::Read);
    Emulator::instance().abortInProcess(linkIndex, Direction::Write);
    LockedWorld world;
    if (!world.enter()) {
        Emulator::instance().closeLater(linkIndex);
        return;
    }
    world->close(linkIndex);
}

CH375_API int32_t CH375_CALL CH375SetExclusive(uint32_t linkIndex, uint32_t exclusive) {
    LockedWorld world;
    if (!world.enter()) return 0;
    return world->setFlag(VEMU_CALL_SET_EXCLUSIVE, linkIndex, exclusive);
}

CH375_API int32_t CH375_CALL CH375SetBufUpload(uint32_t linkIndex, uint32_t enable) {
    LockedWorld world;
    if (!world.enter()) return 0;
    return world->setFlag(VEMU_CALL_SET_BUF_UPLOAD, linkIndex, enable);
}

CH375_API int32_t CH375_CALL CH375SetBufDownload(uint32_t linkIndex, uint32_t enable) {
    LockedWorld world;
    if (!world.enter()) return 0;
    return world->setFlag(VEMU_CALL_SET_BUF_DOWNLOAD, linkIndex, enable);
}

CH375_API int32_t CH375_CALL CH375WriteData(uint32_t linkIndex, void* buffer, uint32_t* length) {
    LockedWorld world;
    if (!world.enter(Waiter(linkIndex, Direction::Write))) return 0;
    return world->write(world, linkIndex, static_cast<const uint8_t*>(buffer), length);
}

CH375_API int32_t CH375_CALL CH375ReadData(uint32_t linkIndex, void* buffer, uint32_t* length) {
    LockedWorld world;
    if (!world.enter(Waiter(linkIndex, Direction::Read))) return 0;
    return world->read(world, linkIndex, static_cast<uint8_t*>(buffer), length);
}

CH375_API int32_t CH375_CALL CH375AbortWrite(uint32_t linkIndex) {
    Emulator::instance().abortInProcess(linkIndex, Direction::Write);
    LockedWorld world;
    if (!world.enter()) return 0;
    return world->abort(VEMU_CALL_ABORT_WRITE, linkIndex);
}

CH375_API int32_t CH375_CALL CH375AbortRead(uint32_t linkIndex) {
    Emulator::instance().abortInProcess(linkIndex, Direction::Read);
    LockedWorld world;
    if (!world.enter()) return 0;
    return world->abort(VEMU_CALL_ABORT_READ, linkIndex);
}

CH375_API int32_t CH375_CALL CH375AbortInter(uint32_t linkIndex) {
    LockedWorld world;
    if (!world.enter()) return 0;
    return world->abort(VEMU_CALL_ABORT_INTER, linkIndex);
}

}  // extern "C"
