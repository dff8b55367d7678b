// The MLX back end's one worker thread and its ticketed queues: one chat slot,
// one pending typing prefill, up to 8 queued tasks (compaction, reset, review,
// image inspection, game lease) and bounded unread results. Callers on other
// threads queue by value and get a ticket at once (0: refused); the poll family
// hands results back by value. Every accepted ticket gets exactly one result:
// work the closing worker never ran is answered "worker closed".
//
// Threads: every member may be called from any thread; the model is touched
// only on the worker thread. Lock order: worker mutex, then runtime mutex; the
// worker thread takes the session mutex without the worker mutex.
#pragma once

#include "brain/gemma/gemma_runtime.h"
#include "brain/gemma/gemma_session.h"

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
#include <vector>

namespace quorin {

class GemmaWorker {
 public:
  using Callback = std::function<bool(std::uint64_t ticket, GemmaSession::Event event, std::string_view text,
                                      const GemmaSession::Reply& reply)>;

  struct Result {
    std::uint64_t ticket = 0;
    std::int32_t status = 1;  // 0 ran to its end, 1 stopped, 2 failed
    GemmaSession::Reply reply;
    std::optional<GemmaSession::MemoryReport> memory;
    std::exception_ptr error;
    std::exception_ptr upkeep_error;
  };

  struct TypingRequest {
    std::string text;
    bool idle = false;
    std::uint64_t ticket = 0;
    std::uint64_t limit = 0;
    std::optional<GemmaSession::Live> live;
  };

  struct TypingResult {
    std::uint64_t ticket = 0;
    GemmaSession::Prefill outcome;
    double elapsed_ms = 0;
    std::exception_ptr error;
  };

  struct Task {
    std::int32_t kind = 0;  // 0 compact, 1 reset, 2 review, 3 image, 4 game lease
    std::int32_t count = 8;
    std::optional<std::string> text;
    std::string key;
    std::int32_t review_kind = 0;
    std::vector<std::uint8_t> image;
    std::string command;  // "acquire", "release", anything else a heartbeat
    std::string holder;
    std::string prompt;
    std::string game;
  };

  struct TaskResult {
    std::uint64_t ticket = 0;
    std::int32_t kind = 0;
    GemmaSession::Review review;
    GemmaSession::Inspection inspection;
    std::int32_t status = 200;
    std::string message;
    bool lease_ended = false;
    double elapsed_ms = 0;
    std::exception_ptr error;
  };

  static constexpr std::size_t kInputLimit = 16777216;
  static constexpr std::size_t kTypingLimit = 16;
  static constexpr std::size_t kTaskQueueLimit = 8;
  static constexpr std::size_t kTaskResultLimit = 16;
  static constexpr std::size_t kKeyLimit = 160;

  // Builds the runtime (its configuration check passes through) and starts the thread.
  explicit GemmaWorker(GemmaRuntime::Config config,
                       GemmaRuntime::Loaders loaders = GemmaRuntime::production_loaders());
  GemmaWorker(const GemmaWorker&) = delete;
  GemmaWorker& operator=(const GemmaWorker&) = delete;
  ~GemmaWorker();  // close, join, then free everything

  // std::invalid_argument "Gemma worker input too large"; std::overflow_error "Gemma ticket exhausted".
  std::uint64_t submit(GemmaSession::Chat chat, Callback callback);
  // std::invalid_argument "Gemma typing input too large"; std::overflow_error "Gemma typing ticket exhausted".
  std::uint64_t typing(std::string text, bool idle, std::uint64_t limit, std::optional<GemmaSession::Live> live);
  // std::invalid_argument "Gemma task input too large".
  std::uint64_t task(Task task);
  bool cancel(std::uint64_t ticket);
  bool cancel_idle_typing(std::uint64_t ticket);
  void close();

  std::optional<Result> poll();
  // Blocks until a chat result is posted; nothing when idle and closed.
  std::optional<Result> wait();
  std::optional<TypingResult> poll_typing();
  std::optional<TaskResult> poll_task();

  GemmaRuntime& runtime() { return runtime_; }
  const GemmaRuntime& runtime() const { return runtime_; }

  // Tests only: the next chat and typing tickets.
  void set_next_tickets(std::uint64_t chat, std::uint64_t typing);

 private:
  static GemmaSession::Chat default_chat();
  static std::string typing_key(const std::string& text, const std::optional<GemmaSession::Live>& live);

  void run();
  void run_chat(std::unique_lock<std::mutex>& lock);
  void run_task(std::unique_lock<std::mutex>& lock);
  void run_typing(std::unique_lock<std::mutex>& lock);
  void shut_down(std::unique_lock<std::mutex>& lock);
  bool has_work() const;
  void drop_typing(const char* reason);  // worker mutex held
  void raise_epochs(bool stop);          // worker mutex held

  GemmaRuntime runtime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable chat_done_;
  std::uint32_t chat_state_ = 0;  // 0 idle, 1 queued, 2 running, 3 done
  bool closed_ = false;
  std::uint64_t next_chat_ticket_ = 1;
  GemmaSession::Chat pending_chat_ = default_chat();
  Callback callback_;
  Result result_;
  std::uint64_t next_typing_ticket_ = 1;
  std::optional<TypingRequest> pending_typing_;
  std::deque<TypingResult> typing_results_;
  bool typing_running_ = false;
  std::uint64_t running_typing_ticket_ = 0;
  std::string running_typing_key_;
  std::atomic<bool> prefill_stop_{false};
  std::deque<std::pair<std::uint64_t, Task>> tasks_;
  std::deque<TaskResult> task_results_;
  std::uint64_t next_task_ticket_ = 1;
  std::atomic<bool> chat_cancel_{false};
  std::thread thread_;
};

}  // namespace quorin
