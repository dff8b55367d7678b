#include "app/terminal_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorin::app {
namespace {

// SIGTTOU blocked on this thread for the scope: a background writer on a terminal under
// `stty tostop` then writes instead of being stopped.
class TerminalOutputAllowed {
 public:
  TerminalOutputAllowed() {
    sigset_t terminal_output;
    sigemptyset(&terminal_output);
    sigaddset(&terminal_output, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &terminal_output, &before_);
  }
  ~TerminalOutputAllowed() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  TerminalOutputAllowed(const TerminalOutputAllowed&) = delete;
  TerminalOutputAllowed& operator=(const TerminalOutputAllowed&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

TerminalLines::TerminalLines(int fd) {
  if (fd < 0) return;
  // A description of its own: O_NONBLOCK on the one the program was started with would be
  // the shell's too, whose reads would fail on it. Reopened through the process's link to
  // it, or by the terminal's name where /proc is missing.
  fd_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    char name[256];
    if (::ttyname_r(fd, name, sizeof name) == 0) fd_ = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
}

TerminalLines::~TerminalLines() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  if (writer_.joinable()) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t wrote = ::write(wake_[1], &byte, 1);
    writer_.join();
  }
  for (const int fd : {wake_[0], wake_[1], fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void TerminalLines::show(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || gone_ || ending_) return;
  // Behind a line that waits, this one waits too: lines keep their order.
  if (!waiting_.empty()) {
    if (waiting_.size() + text.size() <= kWaitingLimit) waiting_.append(text);
    return;
  }
  waiting_.assign(text);
  write_waiting();
  if (waiting_.size() > kWaitingLimit) waiting_.clear();
  if (waiting_.empty()) return;
  if (writer_.joinable()) {
    // It sleeps while nothing waits; now it watches the terminal.
    const char byte = 0;
    [[maybe_unused]] const ssize_t wrote = ::write(wake_[1], &byte, 1);
    return;
  }
  try {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category());
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without a writer the line is lost, and so are later ones: their order would not hold.
    waiting_.clear();
    gone_ = true;
  }
}

void TerminalLines::write_waiting() {
  const TerminalOutputAllowed allowed;
  while (!waiting_.empty()) {
    const ssize_t wrote = ::write(fd_, waiting_.data(), waiting_.size());
    if (wrote > 0) {
      waiting_.erase(0, static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    // Held by Ctrl-S, or full: the rest waits for the terminal.
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // EIO once the terminal hung up: nothing goes there any more.
    waiting_.clear();
    gone_ = true;
  }
}

void TerminalLines::run() {
  sigset_t terminal_output;
  sigemptyset(&terminal_output);
  sigaddset(&terminal_output, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &terminal_output, nullptr);
  for (;;) {
    bool waits = false;
    {
      std::lock_guard lock(mutex_);
      if (ending_) return;
      waits = !waiting_.empty() && !gone_;
    }
    // The terminal only while something waits: one that hung up is always ready.
    pollfd ready[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLOUT, 0}};
    if (::poll(ready, waits ? 2 : 1, -1) < 0 && errno != EINTR) return;
    if (ready[0].revents != 0) {
      char drained[64];
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
    }
    std::lock_guard lock(mutex_);
    if (ending_) return;
    if (waits && ready[1].revents != 0 && !gone_) write_waiting();
  }
}

}  // namespace quorin::app
