/*
 * Holds one process-wide callback behind a mutex and a flag. Installing swaps the callback and
 * updates the flag under the lock; a mark tests the flag, copies the callback under the lock and
 * calls the copy.
 */
#include "asr/recognition_trace.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace quorin {
namespace {

struct TraceHook {
  std::atomic<bool> installed{false};  // read first, so that a mark costs a load while nothing listens
  std::mutex lock;
  RecognitionTrace trace;
};

TraceHook& hook() {
  static TraceHook h;
  return h;
}

}  // namespace

RecognitionTrace set_recognition_trace(RecognitionTrace trace) {
  TraceHook& h = hook();
  std::lock_guard<std::mutex> guard(h.lock);
  std::swap(h.trace, trace);
  h.installed.store(static_cast<bool>(h.trace), std::memory_order_release);
  return trace;
}

void trace_recognition(const char* mark) {
  TraceHook& h = hook();
  if (!h.installed.load(std::memory_order_acquire)) return;
  // Calling a copy outside the lock lets the callback install or remove a hook without deadlock.
  RecognitionTrace trace;
  {
    std::lock_guard<std::mutex> guard(h.lock);
    trace = h.trace;
  }
  // The hook may have been removed since the flag was read, and calling an empty std::function
  // throws.
  if (!trace) return;
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  trace(mark, static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e6);
}

}  // namespace quorin
