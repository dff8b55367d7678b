// A stop asked for at any moment of the run, the start-up included: a flag that the steps of
// the start look at between them, a wait for whoever has nothing else to do, and watchers
// that wake a loop. StopSignals turns SIGINT, SIGTERM and SIGHUP into one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/terminal_lines.h"

namespace quorin::app {

// The line the log gets when a stop ended the start before the companion served.
inline constexpr const char* kStoppedDuringStartUpLine = "Native preview: stopped during start-up\n";

// The line the log gets when a stop has taken down a run that served, its state on disk.
inline constexpr const char* kStoppedLine = "Native preview: stopped\n";

// What the terminal the program was started on shows when the first stop signal comes.
// True in the foreground and in the background, where Ctrl-C does not reach it.
inline constexpr const char* kStoppingTerminalLine =
    "Quorin is stopping (interrupt or terminate it again to end it at once)\n";

// Thrown by a start-up step that found the stop asked for; what() is "stopped during start-up".
class StartUpStopped : public std::runtime_error {
 public:
  StartUpStopped() : std::runtime_error("stopped during start-up") {}
};

class StopRequest {
 public:
  StopRequest() = default;
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Any thread. The first request counts; later ones change nothing.
  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Throws StartUpStopped once a stop is asked for.
  void check() const {
    if (requested()) throw StartUpStopped();
  }
  // Blocks until a stop is asked for.
  void wait() const;

  // `wake` runs once, on the requesting thread, when the stop is asked for (at once, on this
  // thread, when it already was); it must only hand the news on (post a task, notify). The
  // id is for unwatch, after which `wake` is not running and never runs.
  int watch(std::function<void()> wake);
  void unwatch(int id);

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable asked_;
  std::map<int, std::function<void()>> watchers_;
  int next_id_ = 0;
};

// Makes each SIGINT, SIGTERM and SIGHUP (the terminal closed) a request on `stop`, from the
// moment it is built. Libraries start threads of their own before main runs, so blocking the
// signals in main would leave those threads to die of them; instead a handler on whichever
// thread the signal lands only writes a byte to a pipe (async-signal-safe), and a thread of
// its own reads it, names the signal in the log, asks for the stop and tells the terminal.
// No stop signal is blocked, so the programs the process starts inherit none blocked, and
// exec gives them the default actions back (that thread blocks SIGTTOU for itself and starts
// none). One per process; the handler stays to the end of the process, so a signal that comes
// as it exits does nothing instead of killing it.
//
// Once a stop signal came from outside, a later SIGINT or SIGTERM from outside ends the process
// at once: the handler writes its line to the log and the signal's default action ends it, so
// that nothing that may block runs. Signals that come together are one stop: the hang-up and
// SIGTERM that a shell sends a job stopped with Ctrl-Z wait until it continues and then run
// back to back, while a person's second Ctrl-C comes 80 ms or more after the first; so only a
// signal kTogetherNanoseconds or more after the first ends it. Every state file is written
// whole and then renamed over the old one, so none is left half-written. A hang-up never ends
// it so: one closed terminal sends it more than once (the shell passes it on, the kernel sends
// it again as the shell exits), and supervisors send it right behind SIGTERM. Nor does a
// signal the process sends itself. A SIGHUP that the process was started with ignored
// (nohup) stays ignored.
class StopSignals {
 public:
  explicit StopSignals(StopRequest& stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Signals apart by less than this came together.
  static constexpr long kTogetherNanoseconds = 50'000'000;

  // The terminal the program was started on: the first stop signal says there that Quorin
  // is stopping, as its other lines are written, so that a terminal held by Ctrl-S, or one
  // that stops a background writer, never holds the stop. A notice the terminal cannot take
  // before the program ends is lost, which changes nothing.
  void tell_terminal(std::shared_ptr<TerminalLines> terminal);

 private:
  std::shared_ptr<TerminalLines> terminal() const;

  StopRequest& stop_;
  std::atomic<bool> closing_{false};
  mutable std::mutex terminal_mutex_;
  std::shared_ptr<TerminalLines> terminal_;
  int wake_ = -1;  // the pipe's write end, for the destructor
  std::thread listener_;
};

}  // namespace quorin::app
