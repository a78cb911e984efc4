// SPDX-License-Identifier: MIT
// Output to stdout, stderr or a file, flushed so that a reader of a pipe
// sees it at once. A failed write throws a one-line failure naming the
// stream; a reader that closed the pipe only ends the command, as Ctrl-C does.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace velmora::tool {

// Flushes the stream: false when the reader of a pipe has gone; throws a
// failure naming the stream (name) on any other write error.
bool flushStream(std::FILE* stream, const std::string& name);

// One line to a stream, flushed at once.
void printLine(std::FILE* stream, const std::string& line);

// Lines written to stdout or a file, flushed in batches.
class LineOutput {
public:
    LineOutput(std::FILE* stream, std::string name) : stream_(stream), name_(std::move(name)) {}
    void write(const std::string& line);
    // False when the reader of a pipe has gone (then the command ends).
    bool flush() { return flushStream(stream_, name_); }

private:
    std::FILE* stream_;
    std::string name_;
};

}  // namespace velmora::tool
