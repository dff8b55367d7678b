// The GGUF back end's one worker thread and its ticketed queues: one chat
// slot, one pending typing prefill, up to 8 queued tasks (compaction, reset,
// review, image inspection, game lease) and bounded unread results. Callers
// on other threads queue by value and get a ticket at once (0: refused); the
// poll family hands results back by value. Every accepted ticket gets exactly
// one result, "worker closed" for work the closing worker never ran.
//
// Threads: every member may be called from any thread; the model is touched
// only on the worker thread. Lock order: worker mutex, then runtime mutex.
#pragma once

#include "brain/api/backend.h"
#include "brain/llama/llama_runtime.h"
#include "brain/llama/llama_session.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quorin::llama {

class Worker {
 public:
  using Task = brain::WorkerTask;
  using TaskResult = brain::WorkerTaskResult;
  using TypingResult = brain::WorkerTyping;
  using Callback = std::function<bool(std::uint64_t ticket, Session::Event event, std::string_view text,
                                      const Session::Reply& reply)>;

  struct ChatResult {
    std::uint64_t ticket = 0;
    std::int32_t status = 1;  // 0 finished, 1 cancelled, 2 failed
    Session::Reply reply;
    std::optional<Session::MemoryReport> memory;
    std::exception_ptr exception;
    std::exception_ptr upkeep_exception;
  };

  static constexpr std::size_t kInputLimit = 16777216;
  static constexpr std::size_t kTypingLimit = 16;
  static constexpr std::size_t kTaskQueueLimit = 8;
  static constexpr std::size_t kTaskResultLimit = 16;
  static constexpr std::size_t kKeyLimit = 160;

  // Builds the runtime (its checks pass through) and starts the thread.
  explicit Worker(Runtime::Config config);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();  // close, join, then free everything

  // std::invalid_argument "Gemma worker input too large"; std::overflow_error "Gemma ticket exhausted".
  std::uint64_t submit(Session::Chat chat, Callback callback);
  // std::invalid_argument "Gemma typing input too large"; std::overflow_error "Gemma typing ticket exhausted".
  std::uint64_t typing(std::string text, bool idle, std::size_t stable, std::optional<Session::TypingLive> live);
  // std::invalid_argument "Gemma task input too large".
  std::uint64_t task(Task task);
  bool cancel(std::uint64_t ticket);
  bool cancel_idle_typing(std::uint64_t ticket);
  void close();

  std::optional<ChatResult> poll();
  // Blocks until a chat result is stored; nothing when idle and closed.
  std::optional<ChatResult> wait();
  std::optional<TypingResult> poll_typing();
  std::optional<TaskResult> poll_task();

  // Raises the loaded session's upkeep counter: a running inspection stops.
  void cancel_image();
  Runtime& runtime() { return runtime_; }
  const Runtime& runtime() const { return runtime_; }

  // Tests only: the next chat and typing tickets.
  void set_next_tickets(std::uint64_t chat, std::uint64_t typing);

 private:
  struct TypingRequest {
    std::string text;
    bool idle = false;
    std::uint64_t ticket = 0;
    std::size_t stable = 0;
    std::optional<Session::TypingLive> live;
  };

  static Session::Chat default_chat();
  static std::string request_key(const std::string& text, const std::optional<Session::TypingLive>& live);

  void run();
  void run_chat(std::unique_lock<std::mutex>& lock);
  void run_task(std::unique_lock<std::mutex>& lock);
  void run_typing(std::unique_lock<std::mutex>& lock);
  void shut_down(std::unique_lock<std::mutex>& lock);
  void idle_upkeep(std::unique_lock<std::mutex>& lock);
  bool has_work() const;
  void drop_typing(const char* reason);  // mutex held
  void stop_chat();                      // mutex held
  void raise_session();

  std::atomic<bool> interrupt_{false};
  Runtime runtime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable chat_done_;
  std::int32_t state_ = 0;  // 0 idle, 1 queued, 2 running, 3 done
  bool closed_ = false;
  std::uint64_t next_chat_ = 1;
  Session::Chat chat_ = default_chat();
  Callback callback_;
  ChatResult result_;
  std::uint64_t next_typing_ = 1;
  std::optional<TypingRequest> pending_typing_;
  std::deque<TypingResult> typing_results_;
  bool typing_running_ = false;
  std::uint64_t running_ticket_ = 0;
  std::string running_key_;
  std::atomic<bool> prefill_stop_{false};
  std::deque<std::pair<std::uint64_t, Task>> tasks_;
  std::deque<TaskResult> task_results_;
  std::uint64_t next_task_ = 1;
  std::atomic<bool> chat_cancel_{false};
  std::thread thread_;
};

}  // namespace quorin::llama
