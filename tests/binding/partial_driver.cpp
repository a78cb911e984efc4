// SPDX-License-Identifier: MIT
// A driver library that lacks one of the ten functions the library imports,
// the one VELMORA_LACKING_<function> names; with none named, a complete
// driver of one adapter that opens, accepts every write and never uploads
// anything (it never answers).
#include "ch375_driver_abi.h"

extern "C" {
#ifndef VELMORA_LACKING_CH375OpenDevice
CH375_API void* CH375_CALL CH375OpenDevice(uint32_t) {
    static int handle;
    return &handle;
}
#endif
#ifndef VELMORA_LACKING_CH375CloseDevice
CH375_API void CH375_CALL CH375CloseDevice(uint32_t) {}
#endif
#ifndef VELMORA_LACKING_CH375SetExclusive
CH375_API int32_t CH375_CALL CH375SetExclusive(uint32_t, uint32_t) { return 1; }
#endif
#ifndef VELMORA_LACKING_CH375SetBufUpload
CH375_API int32_t CH375_CALL CH375SetBufUpload(uint32_t, uint32_t) { return 1; }
#endif
#ifndef VELMORA_LACKING_CH375SetBufDownload
CH375_API int32_t CH375_CALL CH375SetBufDownload(uint32_t, uint32_t) { return 1; }
#endif
#ifndef VELMORA_LACKING_CH375WriteData
CH375_API int32_t CH375_CALL CH375WriteData(uint32_t, void*, uint32_t*) { return 1; }
#endif
#ifndef VELMORA_LACKING_CH375ReadData
CH375_API int32_t CH375_CALL CH375ReadData(uint32_t, void*, uint32_t* length) {
    *length = 0;
    return 1;
}
#endif
#ifndef VELMORA_LACKING_CH375AbortWrite
CH375_API int32_t CH375_CALL CH375AbortWrite(uint32_t) { return 1; }
#endif
#ifndef VELMORA_LACKING_CH375AbortRead
CH375_API int32_t CH375_CALL CH375AbortRead(uint32_t) { return 1; }
#endif
#ifndef VELMORA_LACKING_CH375AbortInter
CH375_API int32_t CH375_CALL CH375AbortInter(uint32_t) { return 1; }
#endif
}
