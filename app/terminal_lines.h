// The terminal the program was started on, for the few lines its person reads there (the
// address that opens the jar, the alerts of a run without windows, the usage, the stop
// notice), written so that no line ever holds the program: through an open file description
// of the program's own that never waits (the one it shares with the shell stays blocking, as
// the shell's reads expect), with SIGTTOU blocked while it writes, so that a terminal that
// stops background writers (`stty tostop`) lets the line through rather than stopping the
// program. What a terminal held by Ctrl-S cannot take now waits, in order, and a thread of
// its own writes it once the terminal takes output again, as any program's output shows after
// Ctrl-Q; what still waits when the program ends is lost, as is everything once the terminal
// hung up. Every such line is in the log as well.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorin::app {

class TerminalLines {
 public:
  // The terminal that `fd` is open on; `fd` stays the caller's. With a negative `fd`, or
  // without a way to open the terminal anew, every line goes nowhere.
  explicit TerminalLines(int fd);
  ~TerminalLines();
  TerminalLines(const TerminalLines&) = delete;
  TerminalLines& operator=(const TerminalLines&) = delete;

  // Any thread; never waits for the terminal. A line that would make what waits longer
  // than kWaitingLimit is dropped.
  void show(std::string_view text);

  static constexpr std::size_t kWaitingLimit = 16384;

 private:
  // Under mutex_: writes what waits, as far as the terminal takes it now.
  void write_waiting();
  void run();

  int fd_ = -1;
  int wake_[2] = {-1, -1};  // show() and the destructor wake the writer through it
  std::mutex mutex_;
  std::string waiting_;
  bool gone_ = false;    // the terminal hung up, or the writer could not start
  bool ending_ = false;
  std::thread writer_;   // started once a line has to wait
};

}  // namespace quorin::app
