#include "app/stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quorin::app {
namespace {

// What the handler may touch: plain values, set before it is installed and never changed.
volatile sig_atomic_t g_stop_pipe = -1;
volatile sig_atomic_t g_owner = 0;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  // A child forked but not yet replaced by its program shares the pipe: not its stop.
  if (::getpid() == static_cast<pid_t>(g_owner)) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(g_stop_pipe, &byte, 1);
  }
  errno = saved;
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
    for (;;) {
      char byte = 0;
      const ssize_t got = ::read(read_end, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (closing_.load(std::memory_order_acquire) || got <= 0) return;
      stop_.request();
    }
  });
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted calls of other threads go on where the kernel can restart them.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

StopSignals::~StopSignals() {
  if (!listener_.joinable()) return;
  closing_.store(true, std::memory_order_release);
  const char byte = 0;
  [[maybe_unused]] const ssize_t wrote = ::write(wake_, &byte, 1);
  listener_.join();
}

}  // namespace quorin::app
