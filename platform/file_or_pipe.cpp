#include "platform/file_or_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quorin::platform {
namespace {

constexpr int kStopLookMs = 50;

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string read_file_or_pipe(const std::filesystem::path& path, const std::function<bool()>& stopping,
                              std::size_t limit) {
  const auto stopped = [&] { return stopping && stopping(); };
  if (stopped()) throw FileReadStopped();
  // Without O_NONBLOCK the open of a FIFO waits for its writer; with it, it returns at once.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) throw std::runtime_error("there is no such file");
    throw std::runtime_error(error_text(errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw std::runtime_error(error_text(errno));
  if (S_ISDIR(info.st_mode)) throw std::runtime_error("it is a folder");
  const bool pipe = S_ISFIFO(info.st_mode);
  if (!pipe && !S_ISREG(info.st_mode)) throw std::runtime_error("it is not a regular file or a pipe");

  std::string text;
  char buffer[65536];
  while (text.size() < limit) {
    if (pipe) {
      // Until a writer has come and gone, a FIFO's read end reports nothing: no data, no
      // hang-up; the wait is cut into looks at the stop.
      pollfd wait{file.get(), POLLIN, 0};
      const int ready = ::poll(&wait, 1, kStopLookMs);
      if (stopped()) throw FileReadStopped();
      if (ready < 0 && errno != EINTR) throw std::runtime_error(error_text(errno));
      if (ready <= 0) continue;
    }
    const ssize_t got = ::read(file.get(), buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::runtime_error(error_text(errno));
    }
    // The end of a file, or of a pipe whose writers have all closed it.
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace quorin::platform
