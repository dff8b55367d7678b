// What stands at a path that a loader was given for a file, when it is not a file it can
// read. Streams and the model libraries open a folder without complaint and then fail on
// the first read in words that name neither the path nor the folder ("basic_filebuf::
// underflow error reading the file: Is a directory"); a loader asks here first and puts
// the path and this reason in its own error.
#pragma once

#include <filesystem>
#include <string>

namespace quorin::platform {

// Why `path` cannot be read as a file, in words for an error line: "it is a folder", "it
// is not a regular file" (a FIFO, a device or a socket, which a read could wait on
// forever), or the system's words when it cannot be looked at or opened ("Permission
// denied"). Empty for a regular file that opens for reading, and for a path where nothing
// is, which each loader reports in its own words. Never blocks and never throws but
// std::bad_alloc.
std::string file_fault(const std::filesystem::path& path);

}  // namespace quorin::platform
