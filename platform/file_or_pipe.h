// Reading a file that may be given as a pipe: a FIFO, or a shell's <(...) that arrives as
// /dev/fd/N, whose text another program writes. An ordinary open of a FIFO waits for a
// writer, and an ordinary read for its data, both without end and past any stop; here the
// wait is one that a stop gives up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace quorin::platform {

// Thrown once `stopping` answered true while a pipe was waited on.
class FileReadStopped : public std::runtime_error {
 public:
  FileReadStopped() : std::runtime_error("the read was given up") {}
};

// The whole text of the regular file or pipe at `path`, at most `limit` bytes; a pipe is read
// to its end, however long its writer takes to come, while `stopping` answers false (it is
// asked at least every 50 ms). Throws std::runtime_error with what is wrong in words for an
// error line: "there is no such file", "it is a folder", "it is not a regular file or a pipe"
// (a device or a socket), or the system's words; FileReadStopped as said.
std::string read_file_or_pipe(const std::filesystem::path& path, const std::function<bool()>& stopping,
                              std::size_t limit = SIZE_MAX);

}  // namespace quorin::platform
