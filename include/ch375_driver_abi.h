// SPDX-License-Identifier: MIT
// Entry points of the adapter's USB driver library (CHUSBDLL64.DLL on
// Windows, libCHUSBDLL64.so on Linux). Every call names the adapter by its
// link index, the device index 0..15. Lengths are in/out 32-bit byte counts.
// The same declarations serve the library, which imports them, and any
// stand-in driver (the adapter emulator, test fakes), which defines them.
#ifndef VELMORA_DRIVER_ABI_H
#define VELMORA_DRIVER_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(VELMORA_BUILDING_DRIVER)
#define CH375_API __declspec(dllexport)
#else
#define CH375_API __declspec(dllimport)
#endif
#define CH375_CALL __stdcall
#else
#if defined(VELMORA_BUILDING_DRIVER)
#define CH375_API __attribute__((visibility("default")))
#else
#define CH375_API
#endif
#define CH375_CALL
#endif

/* Returned by CH375OpenDevice when the adapter cannot be opened. */
#define CH375_INVALID_HANDLE ((void*)(intptr_t)-1)

/* Opens the link; a handle, or CH375_INVALID_HANDLE. */
CH375_API void* CH375_CALL CH375OpenDevice(uint32_t link_index);
CH375_API void CH375_CALL CH375CloseDevice(uint32_t link_index);
/* These return nonzero on success, 0 on failure. */
CH375_API int32_t CH375_CALL CH375SetExclusive(uint32_t link_index, uint32_t exclusive);
CH375_API int32_t CH375_CALL CH375SetBufUpload(uint32_t link_index, uint32_t enable);
CH375_API int32_t CH375_CALL CH375SetBufDownload(uint32_t link_index, uint32_t enable);
/* Writes *length bytes as one packet. */
CH375_API int32_t CH375_CALL CH375WriteData(uint32_t link_index, void* buffer, uint32_t* length);
/* Reads at most *length bytes; on success *length holds the count received. */
CH375_API int32_t CH375_CALL CH375ReadData(uint32_t link_index, void* buffer, uint32_t* length);
CH375_API int32_t CH375_CALL CH375AbortWrite(uint32_t link_index);
CH375_API int32_t CH375_CALL CH375AbortRead(uint32_t link_index);
CH375_API int32_t CH375_CALL CH375AbortInter(uint32_t link_index);

#ifdef __cplusplus
}
#endif

#endif
