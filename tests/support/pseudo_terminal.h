// A pseudo-terminal for a program under test: the test holds the master end and reads what
// the program shows there; the child takes the other end as its controlling terminal, so that
// closing the master hangs the program up as closing a terminal window does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorin::testing {

class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 ? ::ptsname(master_) : nullptr;
    if (name == nullptr) {
      hang_up();
      return;
    }
    slave_ = name;
    // Read without waiting: what is there is what the terminal showed so far.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PseudoTerminal() { hang_up(); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool opened() const { return master_ >= 0; }

  // In a child after fork: a session of its own, led by the child, whose controlling terminal
  // is this one, on standard input, output and error. Only async-signal-safe calls.
  void become_controlling_terminal() const {
    ::setsid();
    const int slave = ::open(slave_.c_str(), O_RDWR);
    if (slave < 0) ::_exit(126);
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    if (slave > 2) ::close(slave);
    if (master_ >= 0) ::close(master_);
  }

  // Everything the terminal showed until now, with the line discipline's carriage returns
  // taken out; after a hang-up, what it showed until then.
  const std::string& shown() {
    char buffer[4096];
    for (ssize_t got; master_ >= 0 && (got = ::read(master_, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      for (ssize_t i = 0; i < got; ++i)
        if (buffer[i] != '\r') shown_ += buffer[i];
    }
    return shown_;
  }

  // Keys typed at the terminal, as a person types them: "\x1a" is Ctrl-Z, "\x13" Ctrl-S.
  bool type(const std::string& keys) const {
    return master_ >= 0 && ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  // The process group that the terminal's keys go to (its foreground job), -1 when none.
  pid_t foreground() const { return master_ >= 0 ? ::tcgetpgrp(master_) : -1; }

  // True while the terminal holds what its programs write (after Ctrl-S, until Ctrl-Q):
  // it has no room for a byte.
  bool output_held() const {
    const int fd = master_ >= 0 ? ::open(slave_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) return false;
    pollfd wants{fd, POLLOUT, 0};
    const bool held = ::poll(&wants, 1, 0) == 0;
    ::close(fd);
    return held;
  }

  // As `stty tostop` does: a background process that writes here is stopped by SIGTTOU.
  bool stop_background_writers() const {
    termios modes{};
    if (master_ < 0 || ::tcgetattr(master_, &modes) != 0) return false;
    modes.c_lflag |= TOSTOP;
    return ::tcsetattr(master_, TCSANOW, &modes) == 0;
  }

  // Closes the master end: the terminal's session gets SIGHUP, its writes fail from then on.
  void hang_up() {
    if (master_ >= 0) {
      shown();
      ::close(master_);
    }
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slave_;
  std::string shown_;
};

}  // namespace quorin::testing
