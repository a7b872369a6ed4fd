// The files a tool reads and writes itself; every failure is a ToolFailure
// naming the file.
#pragma once

#include <cstddef>
#include <string>

namespace xpswm::tools {

// The bytes of a ticket file of at most maxBytes. BadInput when it cannot
// be read, is not a regular file, is empty or too large.
std::string ReadTicketFile(const std::string& path, std::size_t maxBytes = std::size_t{16} << 20);

// BadInput when path cannot be opened for reading or is a folder.
void CheckReadableFile(const std::string& path);

// Usage when OUT cannot be an output: a folder (with or without a trailing
// slash), in a folder that does not exist or is not writable, or "-" while
// standard output is a terminal and binary would land on it.
void CheckOutputPath(const std::string& path);

// True when both name one existing file ("-" never does).
bool SameFile(const std::string& a, const std::string& b);

// Writes text to standard output; OutputClosed when its reader went away,
// Failed on any other error.
void WriteStandardOutput(const std::string& text);

} // namespace xpswm::tools
