// SPDX-License-Identifier: MIT
// A driver over the scripted transfer layer, with helpers that make upload
// records and read what the driver's log wrote.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_transfer_layer.h"
#include "usb_driver.h"

namespace velmora::usb::testing {

// Record n of a stream: 16 bytes that tell it apart from every other.
inline std::vector<uint8_t> records(uint32_t first, uint32_t count) {
    std::vector<uint8_t> bytes;
    for (uint32_t n = first; n < first + count; ++n) {
        for (uint32_t i = 0; i < 16; ++i) bytes.push_back(uint8_t(n * 16 + i));
    }
    return bytes;
}

// What stderr receives while it lives.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    std::string text();

private:
    int saved_;
    int file_;
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Opens link 0 the way the library does and waits for its upload.
    void openBuffered(uint32_t index = 0);
    // Everything the link's reads hand out until one returns nothing.
    std::vector<uint8_t> drain(uint32_t index = 0);

    FakeTransferLayer layer_;
    std::unique_ptr<UsbDriver> driver_;
};

}  // namespace velmora::usb::testing
