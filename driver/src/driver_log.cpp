// SPDX-License-Identifier: MIT
// The driver's log lines on stderr, each written whole in one call.
#include "driver_log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace velmora::usb {

void logLine(const char* format, ...) {
    char line[512];
    int length = std::snprintf(line, sizeof line, "libCHUSBDLL64: ");
    va_list arguments;
    va_start(arguments, format);
    const int text = std::vsnprintf(line + length, sizeof line - size_t(length) - 1, format, arguments);
    va_end(arguments);
    if (text > 0) length += std::min(text, int(sizeof line) - length - 2);
    line[length++] = '\n';
    // One write, so that lines of several threads and processes never mix.
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, size_t(length));
}

}  // namespace velmora::usb
