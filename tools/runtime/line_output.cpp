// SPDX-License-Identifier: MIT
// Writing and flushing the tool's output, and what a failed write says.
#include "runtime/line_output.h"

#include <cerrno>

#include "text/tool_error.h"

namespace velmora::tool {

bool flushStream(std::FILE* stream, const std::string& name) {
    errno = 0;
    if (std::fflush(stream) == 0 && !std::ferror(stream)) return true;
    const int error = errno;
    if (error == EPIPE) return false;
    throw failure("cannot write " + name + ": " + errnoText(error ? error : EIO));
}

void printLine(std::FILE* stream, const std::string& line) {
    LineOutput output(stream, stream == stdout ? "stdout" : "stderr");
    output.write(line);
    output.flush();
}

void LineOutput::write(const std::string& line) {
    std::fputs(line.c_str(), stream_);
    std::fputc('\n', stream_);
}

}  // namespace velmora::tool
