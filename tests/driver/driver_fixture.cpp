// SPDX-License-Identifier: MIT
// The driver test fixture and its log capture.
#include "driver_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::usb::testing {

// Points the process's stderr descriptor at an already unlinked temporary file until destruction
// restores it, and gives driver tests a fresh driver, an opened link and a way to empty its reads.
CapturedLog::CapturedLog() {
    char path[] = "/tmp/velmora-driver-log-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
}

CapturedLog::~CapturedLog() {
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
}

std::string CapturedLog::text() {
    std::string result;
    char buffer[4096];
    for (off_t at = 0;;) {
        // Reading at an explicit offset matters because the duplicated descriptor shares its file
        // position with stderr; moving it would shift where the next log line lands.
        const ssize_t got = pread(file_, buffer, sizeof buffer, at);
        if (got <= 0) break;
        result.append(buffer, size_t(got));
        at += got;
    }
    return result;
}

void DriverTest::SetUp() {
    unsetenv("VELMORA_USB_IDS");
    driver_ = std::make_unique<UsbDriver>(layer_);
}

void DriverTest::openBuffered(uint32_t index) {
    ASSERT_TRUE(driver_->open(index));
    ASSERT_EQ(driver_->setBufferedUpload(index, 1), 1);
    ASSERT_EQ(driver_->setBufferedDownload(index, 1), 1);
    ASSERT_EQ(driver_->setExclusive(index, 1), 1);
    // Completions can be scripted only for submitted transfers, so tests start once the full
    // upload set is waiting.
    ASSERT_TRUE(layer_.waitInFlight(kBulkIn, UsbLink::kUploadTransfers));
}

std::vector<uint8_t> DriverTest::drain(uint32_t index) {
    std::vector<uint8_t> all;
    for (;;) {
        uint8_t buffer[4096];
        uint32_t length = sizeof buffer;
        if (driver_->read(index, buffer, &length) != 1 || length == 0) return all;
        all.insert(all.end(), buffer, buffer + length);
    }
}

}  // namespace velmora::usb::testing
