// SPDX-License-Identifier: MIT
// The ten driver entry points, each one locked step of the emulated world.
#include "driver_abi.h"
#include "emulator.h"

namespace {

using vemu::Emulator;

std::unique_lock<std::mutex> lockWorld() { return std::unique_lock<std::mutex>(Emulator::instance().mutex()); }

// Any non-null value other than the failure handle will do: the host names
// the adapter by its index in every later call.
void* handleOf(uint32_t link) { return reinterpret_cast<void*>(uintptr_t(link) + 1); }

}  // namespace

extern "C" {

CH375_API void* CH375_CALL CH375OpenDevice(uint32_t link_index) {
    auto lock = lockWorld();
    return Emulator::instance().open(link_index) ? handleOf(link_index) : CH375_INVALID_HANDLE;
}

CH375_API void CH375_CALL CH375CloseDevice(uint32_t link_index) {
    auto lock = lockWorld();
    Emulator::instance().close(link_index);
}

CH375_API int32_t CH375_CALL CH375SetExclusive(uint32_t link_index, uint32_t exclusive) {
    auto lock = lockWorld();
    return Emulator::instance().setFlag(VEMU_CALL_SET_EXCLUSIVE, link_index, exclusive);
}

CH375_API int32_t CH375_CALL CH375SetBufUpload(uint32_t link_index, uint32_t enable) {
    auto lock = lockWorld();
    return Emulator::instance().setFlag(VEMU_CALL_SET_BUF_UPLOAD, link_index, enable);
}

CH375_API int32_t CH375_CALL CH375SetBufDownload(uint32_t link_index, uint32_t enable) {
    auto lock = lockWorld();
    return Emulator::instance().setFlag(VEMU_CALL_SET_BUF_DOWNLOAD, link_index, enable);
}

CH375_API int32_t CH375_CALL CH375WriteData(uint32_t link_index, void* buffer, uint32_t* length) {
    auto lock = lockWorld();
    return Emulator::instance().write(lock, link_index, static_cast<const uint8_t*>(buffer), length);
}

CH375_API int32_t CH375_CALL CH375ReadData(uint32_t link_index, void* buffer, uint32_t* length) {
    auto lock = lockWorld();
    return Emulator::instance().read(lock, link_index, static_cast<uint8_t*>(buffer), length);
}

CH375_API int32_t CH375_CALL CH375AbortWrite(uint32_t link_index) {
    auto lock = lockWorld();
    return Emulator::instance().abort(VEMU_CALL_ABORT_WRITE, link_index);
}

CH375_API int32_t CH375_CALL CH375AbortRead(uint32_t link_index) {
    auto lock = lockWorld();
    return Emulator::instance().abort(VEMU_CALL_ABORT_READ, link_index);
}

CH375_API int32_t CH375_CALL CH375AbortInter(uint32_t link_index) {
    auto lock = lockWorld();
    return Emulator::instance().abort(VEMU_CALL_ABORT_INTER, link_index);
}

}  // extern "C"
