#include "app/main_queue.h"

#include <glib.h>

#include <chrono>
#include <deque>
#include <mutex>

namespace quorin::app {
namespace {

// One queue behind one idle source keeps the order of posts; separate sources would only be
// ordered by GLib's internal list.
struct MainQueue {
  std::mutex mutex;
  std::deque<MainTask> tasks;
  bool scheduled = false;
};

MainQueue& main_queue() {
  static MainQueue* queue = new MainQueue;  // outlives every thread that may still post
  return *queue;
}

gboolean drain(gpointer) {
  MainQueue& queue = main_queue();
  for (;;) {
    MainTask task;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.tasks.empty()) {
        queue.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
    }
    if (task) task();
  }
}

}  // namespace

void post_to_main(MainTask task) {
  MainQueue& queue = main_queue();
  bool schedule = false;
  {
    std::lock_guard lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
    schedule = !queue.scheduled;
    queue.scheduled = true;
  }
  if (schedule) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    // A task may run a nested loop (a modal alert); later posts must still run inside it.
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
}

bool pump_main_until(const std::function<bool()>& done, double seconds) {
  using clock = std::chrono::steady_clock;
  // Beyond a day counts as no limit; the conversion of a larger span would overflow.
  const bool limited = seconds < 86'400;
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(
                         std::chrono::duration<double>(limited ? seconds : 0));
  GMainContext* context = g_main_context_default();
  while (!done()) {
    if (limited && clock::now() >= deadline) return false;
    // A short timeout source bounds each blocking iteration so the deadline is honoured.
    GSource* tick = g_timeout_source_new(20);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr,
                          nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

}  // namespace quorin::app
