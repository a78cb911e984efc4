// SPDX-License-Identifier: MIT
// The version Windows shows in Velmora64.dll's properties: the project's,
// in the fixed numbers and in the text fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"

// The version.dll calls used here, declared as the system documents them.
extern "C" {
// The layout must follow the system's structure field for field, because the test reads the
// resource's bytes directly through it. Each Ms or Ls field packs two 16-bit numbers, the first in
// the upper half.
struct FixedFileInfo {
    uint32_t signature;  // 0xFEEF04BD
    uint32_t structureVersion;
    uint32_t fileVersionMs;
    uint32_t fileVersionLs;
    uint32_t productVersionMs;
    uint32_t productVersionLs;
    uint32_t fileFlagsMask;
    uint32_t fileFlags;
    uint32_t fileOs;
    uint32_t fileType;
    uint32_t fileSubtype;
    uint32_t fileDateMs;
    uint32_t fileDateLs;
};
// Thirteen fields of 4 bytes give 52; a field added, dropped or padded stops the build here.
static_assert(sizeof(FixedFileInfo) == 52, "VS_FIXEDFILEINFO is 52 bytes");

__declspec(dllimport) unsigned long __stdcall GetFileVersionInfoSizeW(const wchar_t* file, unsigned long* handle);
__declspec(dllimport) int __stdcall GetFileVersionInfoW(const wchar_t* file, unsigned long handle, unsigned long size,
                                                        void* data);
// On success the buffer pointer is set to a place inside the block, not to a copy, so it is valid
// only as long as the block is.
__declspec(dllimport) int __stdcall VerQueryValueW(const void* block, const wchar_t* subBlock, void** buffer,
                                                   unsigned int* length);
}

namespace {

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint32_t kFileTypeDll = 2;

// Widens character by character, which is right only for ASCII text.
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

TEST(VersionResource, CarriesTheProjectVersion) {
    const std::wstring library = wide(velmora::testing::programDirectory() + "\\Velmora64.dll");
    unsigned long handle = 0;
    // The size is asked for first, so that the block can be allocated to fit. Zero means that no
    // version information was found.
    const unsigned long size = GetFileVersionInfoSizeW(library.c_str(), &handle);
    ASSERT_GT(size, 0u) << "Velmora64.dll has no version resource";
    std::vector<unsigned char> block(size);
    ASSERT_NE(GetFileVersionInfoW(library.c_str(), 0, size, block.data()), 0);

    void* value = nullptr;
    unsigned int length = 0;
    ASSERT_NE(VerQueryValueW(block.data(), L"\\", &value, &length), 0);
    ASSERT_GE(length, sizeof(FixedFileInfo));
    const auto* fixed = static_cast<const FixedFileInfo*>(value);
    EXPECT_EQ(fixed->signature, kFixedFileInfoSignature);
    EXPECT_EQ(fixed->fileType, kFileTypeDll);
    // Version 1.2.3 is expected as 0x00010002 and 0x00030000; the fourth number, in the lowest 16
    // bits, is zero.
    const uint32_t expectedMs = VELMORA_VERSION_MAJOR << 16 | VELMORA_VERSION_MINOR;
    const uint32_t expectedLs = VELMORA_VERSION_PATCH << 16;
    EXPECT_EQ(fixed->fileVersionMs, expectedMs);
    EXPECT_EQ(fixed->fileVersionLs, expectedLs);
    EXPECT_EQ(fixed->productVersionMs, expectedMs);
    EXPECT_EQ(fixed->productVersionLs, expectedLs);

    // String fields are looked up under a table named by language and code page, so the resource
    // must store them under exactly this key. The texts are zero-terminated, which lets a wstring
    // be built from the bare pointer.
    for (const wchar_t* field : {L"FileVersion", L"ProductVersion"}) {
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + field;
        ASSERT_NE(VerQueryValueW(block.data(), path.c_str(), &value, &length), 0) << "no string field";
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), wide(VELMORA_VERSION));
    }
    ASSERT_NE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\OriginalFilename", &value, &length), 0);
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), L"Velmora64.dll");
}

}  // namespace
