/*
 * Sorts a path by its stat type, then proves a regular file readable by opening and closing it.
 */
#include "platform/file_fault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorin::platform {
namespace {

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::string file_fault(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? std::string() : error_text(errno);
  if (S_ISDIR(info.st_mode)) return "it is a folder";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  // If a FIFO has replaced the file since the stat, O_NONBLOCK keeps this open from waiting for a
  // writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // A file removed since the stat counts as absent.
  if (fd < 0) return errno == ENOENT ? std::string() : error_text(errno);
  ::close(fd);
  return {};
}

}  // namespace quorin::platform
