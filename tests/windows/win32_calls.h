// SPDX-License-Identifier: MIT
// The few kernel32 calls the Windows tests make, declared as the system
// documents them.
#pragma once

#include <cstdint>

extern "C" {
using ExceptionFilter = long(__stdcall*)(void* exceptionPointers);

__declspec(dllimport) void* __stdcall LoadLibraryW(const wchar_t* file);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) void* __stdcall GetModuleHandleW(const wchar_t* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) ExceptionFilter __stdcall SetUnhandledExceptionFilter(ExceptionFilter filter);
__declspec(dllimport) int __stdcall TerminateProcess(void* process, unsigned int exitCode);
__declspec(dllimport) void* __stdcall GetCurrentProcess();
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
}

namespace velmora::testing {

// A fault on any thread, the timer's included, ends the process with a
// failure code: wine would otherwise start its debugger on the faulting
// thread and let the test go on as if nothing happened.
inline long __stdcall failOnUnhandledException(void*) {
    TerminateProcess(GetCurrentProcess(), 3);
    return 1;
}

inline void failOnAnyThreadsFault() { SetUnhandledExceptionFilter(failOnUnhandledException); }

}  // namespace velmora::testing
