#include "app/stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorin::app {
namespace {

// What the handler may touch: plain values, set before it is installed and never changed,
// and one lock-free time.
volatile sig_atomic_t g_stop_pipe = -1;
volatile sig_atomic_t g_owner = 0;
// When the first stop signal from outside the process came, on the monotonic clock.
constexpr std::int64_t kNoStopYet = -1;
std::atomic<std::int64_t> g_first_stop{kNoStopYet};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the handler exchanges it");

// Whole lines, each written by the handler in one call.
constexpr char kEndedOnInterrupt[] =
    "Native preview: a second stop signal (SIGINT) ends Quorin at once; each state file is written whole "
    "and renamed into place, so none is half-written\n";
constexpr char kEndedOnTerminate[] =
    "Native preview: a second stop signal (SIGTERM) ends Quorin at once; each state file is written whole "
    "and renamed into place, so none is half-written\n";

// Says so in the log and dies of the signal itself, as a process without a handler would: the
// shell and any supervisor see the signal that ended it. Async-signal-safe throughout.
[[noreturn]] void end_at_once(int signal) {
  const bool interrupt = signal == SIGINT;
  [[maybe_unused]] const ssize_t wrote =
      ::write(STDERR_FILENO, interrupt ? kEndedOnInterrupt : kEndedOnTerminate,
              interrupt ? sizeof kEndedOnInterrupt - 1 : sizeof kEndedOnTerminate - 1);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // The signal is blocked in its own handler; unblocked, the raised one ends the process here.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

extern "C" void on_stop_signal(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  const pid_t self = ::getpid();
  // A child forked but not yet replaced by its program shares the pipe: not its stop.
  if (self == static_cast<pid_t>(g_owner)) {
    // The transport's fatal error quits the shell by a SIGTERM of the process's own: a stop,
    // never a second one.
    const bool own = info != nullptr && info->si_pid == self &&
                     (info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE);
    if (!own) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::int64_t at = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
      std::int64_t first = kNoStopYet;
      // A signal that ran on another thread a moment before this one may have read the clock
      // after it: together all the same.
      if (!g_first_stop.compare_exchange_strong(first, at) && signal != SIGHUP &&
          at - first >= StopSignals::kTogetherNanoseconds)
        end_at_once(signal);
    }
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t wrote = ::write(g_stop_pipe, &byte, 1);
  }
  errno = saved;
}

// To the log; a log that fails loses the line, nothing else.
void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace

void StopRequest::request() {
  std::lock_guard lock(mutex_);
  if (requested_.exchange(true, std::memory_order_acq_rel)) return;
  asked_.notify_all();
  // Under the lock, so that unwatch never returns while its watcher runs.
  for (auto& [id, wake] : watchers_) wake();
}

void StopRequest::wait() const {
  std::unique_lock lock(mutex_);
  asked_.wait(lock, [&] { return requested(); });
}

int StopRequest::watch(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  const int id = ++next_id_;
  if (requested()) wake();
  else watchers_.emplace(id, std::move(wake));
  return id;
}

void StopRequest::unwatch(int id) {
  std::lock_guard lock(mutex_);
  watchers_.erase(id);
}

StopSignals::StopSignals(StopRequest& stop) : stop_(stop) {
  static std::atomic<bool> built{false};
  if (built.exchange(true)) throw std::logic_error("StopSignals: one per process");
  int ends[2];
  // Without a pipe the signals keep their default actions: the program still ends on them.
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  // The handler never waits: a full pipe already holds a wake-up.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  wake_ = ends[1];
  g_stop_pipe = ends[1];
  g_owner = static_cast<sig_atomic_t>(::getpid());
  listener_ = std::thread([this, read_end = ends[0]] {
    // Until the entry sends standard error to the log it is the terminal, which under
    // `stty tostop` stops a background writer unless the writer has SIGTTOU blocked.
    sigset_t terminal_output;
    sigemptyset(&terminal_output);
    sigaddset(&terminal_output, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &terminal_output, nullptr);
    bool stopping = false;
    for (;;) {
      char byte = 0;
      const ssize_t got = ::read(read_end, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (closing_.load(std::memory_order_acquire) || got <= 0) return;
      // Later signals were the handler's to judge.
      if (stopping) continue;
      stopping = true;
      write_all(STDERR_FILENO, std::string("Native preview: stopping on ") + signal_name(byte) + "\n");
      stop_.request();
      if (const auto lines = terminal()) lines->show(kStoppingTerminalLine);
    }
  });
  struct sigaction action {};
  action.sa_sigaction = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted calls of other threads go on where the kernel can restart them.
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // Started under nohup, the program was asked to outlive its terminal.
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &action, nullptr);
}

StopSignals::~StopSignals() {
  if (listener_.joinable()) {
    closing_.store(true, std::memory_order_release);
    const char byte = 0;
    [[maybe_unused]] const ssize_t wrote = ::write(wake_, &byte, 1);
    listener_.join();
  }
}

void StopSignals::tell_terminal(std::shared_ptr<TerminalLines> terminal) {
  std::lock_guard lock(terminal_mutex_);
  terminal_ = std::move(terminal);
}

std::shared_ptr<TerminalLines> StopSignals::terminal() const {
  std::lock_guard lock(terminal_mutex_);
  return terminal_;
}

}  // namespace quorin::app
