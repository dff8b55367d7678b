// A brain back end's one worker thread and its ticketed queues: one chat slot,
// one pending typing prefill, up to 8 queued tasks (compaction, reset, review,
// image inspection, game lease) and bounded unread results. Callers on other
// threads queue by value and get a ticket at once (0: refused); the poll family
// hands results back by value, already in the interface's records. Every
// accepted ticket gets exactly one result: work the closing worker never ran is
// answered "worker closed".
//
// The back end supplies an Engine: its runtime and session types, its image
// inspection call and, where it has one, its idle upkeep. Both sessions take and
// answer the interface's records and share the calls the worker makes (chat,
// typing, review, compact, upkeep, keep, mutex, raise_interrupts, request_stop).
// WorkerBackend puts the worker behind brain::Backend.
//
// Threads: every member may be called from any thread; the model is touched
// only on the worker thread. Lock order: worker mutex, then runtime mutex; the
// worker thread takes the session mutex without the worker mutex.
#pragma once

#include "brain/api/backend.h"
#include "brain/api/exchange_record.h"
#include "brain/api/game_context.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace quorin::brain {

template <typename Engine>
class Worker {
 public:
  using Runtime = typename Engine::Runtime;
  using Session = typename Engine::Session;
  using Chat = SessionChat;
  using Live = WorkerLive;
  using Callback = std::function<bool(std::uint64_t ticket, typename Session::Event event, std::string_view text,
                                      const typename Session::Reply& reply)>;
  using Result = WorkerResult;
  using TypingResult = WorkerTyping;
  using Task = WorkerTask;
  using TaskResult = WorkerTaskResult;

  static constexpr std::size_t kInputLimit = 16777216;
  static constexpr std::size_t kTypingLimit = 16;
  static constexpr std::size_t kTaskQueueLimit = 8;
  static constexpr std::size_t kTaskResultLimit = 16;
  static constexpr std::size_t kKeyLimit = 160;

  // Builds the runtime from `args` (its configuration check passes through) and starts the thread.
  template <typename... Args>
  explicit Worker(Args&&... args) : runtime_(std::forward<Args>(args)...) {
    try {
      thread_ = std::thread([this] {
        // Named, so that a look at the program's threads tells the brain's from the rest.
        ::pthread_setname_np(::pthread_self(), "quorin-brain");
        run();
      });
    } catch (const std::system_error& error) {
      throw std::system_error(error.code(), "thread constructor failed");
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {  // close, join, then free everything
    close();
    if (thread_.joinable()) thread_.join();
  }

  // std::invalid_argument "Gemma worker input too large"; std::overflow_error "Gemma ticket exhausted".
  std::uint64_t submit(Chat chat, Callback callback) {
    std::size_t total = 0;
    for (const std::size_t size : {chat.turn.size(), chat.context.size(), chat.note.size(), chat.cue.size()}) {
      if (size > kInputLimit) throw std::invalid_argument("Gemma worker input too large");
      total += size;
    }
    if (total > kInputLimit) throw std::invalid_argument("Gemma worker input too large");
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || chat_state_ != 0) return 0;
    if (next_chat_ticket_ == kLastTicket) throw std::overflow_error("Gemma ticket exhausted");
    drop_typing(kReplaced);
    prefill_stop_.store(true);
    chat_ = std::move(chat);
    callback_ = std::move(callback);
    result_ = Result{};
    result_.ticket = next_chat_ticket_++;
    chat_cancel_.store(false);
    chat_state_ = 1;
    interrupt(false);
    idle_stop_.store(true);
    wake_.notify_one();
    return result_.ticket;
  }

  // std::invalid_argument "Gemma typing input too large"; std::overflow_error "Gemma typing ticket exhausted".
  std::uint64_t typing(std::string text, bool idle, std::size_t limit, std::optional<Live> live) {
    if (text.size() > kInputLimit || (live && live->state.size() > kInputLimit)) {
      throw std::invalid_argument("Gemma typing input too large");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return 0;
    if (next_typing_ticket_ == kLastTicket) throw std::overflow_error("Gemma typing ticket exhausted");
    const std::size_t outstanding = typing_results_.size() + (typing_running_ ? 1 : 0) + (pending_typing_ ? 1 : 0);
    if (outstanding >= kTypingLimit) return 0;
    const std::uint64_t ticket = next_typing_ticket_++;
    if (chat_state_ != 0) {
      typing_results_.push_back(refused_typing(ticket, "chat pending"));
      return ticket;
    }
    drop_typing(kReplaced);
    const std::string key = typing_key(text, live);
    // A running idle prefill goes on while the new text extends its own.
    if (!running_typing_key_.empty() && key.compare(0, running_typing_key_.size(), running_typing_key_) != 0) {
      prefill_stop_.store(true);
    }
    if (!idle) interrupt(false);
    idle_stop_.store(true);
    pending_typing_ = TypingRequest{std::move(text), idle, ticket, limit, std::move(live)};
    wake_.notify_one();
    return ticket;
  }

  // std::invalid_argument "Gemma task input too large".
  std::uint64_t task(Task task) {
    if ((task.text && task.text->size() > kInputLimit) || task.key.size() > kKeyLimit) {
      throw std::invalid_argument("Gemma task input too large");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || tasks_.size() >= kTaskQueueLimit || task_results_.size() >= kTaskResultLimit) return 0;
    const bool keeps_typing = task.kind == 2 || task.kind == 3 || (task.kind == 4 && task.command == "heartbeat");
    if (!keeps_typing) {
      drop_typing(kReplaced);
      prefill_stop_.store(true);
    }
    idle_stop_.store(true);
    const std::uint64_t ticket = next_task_ticket_++;
    tasks_.emplace_back(ticket, std::move(task));
    wake_.notify_one();
    return ticket;
  }

  bool cancel(std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if ((chat_state_ != 1 && chat_state_ != 2) || ticket != result_.ticket) return false;
    stop_chat();
    wake_.notify_one();
    return true;
  }

  bool cancel_idle_typing(std::uint64_t ticket) {
    if (ticket == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_typing_ && pending_typing_->ticket == ticket && pending_typing_->idle) {
      drop_typing("prefill cancelled");
      return true;
    }
    if (typing_running_ && running_typing_ticket_ == ticket && !running_typing_key_.empty()) {
      prefill_stop_.store(true);
      return true;
    }
    return false;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    prefill_stop_.store(true);
    if (chat_state_ == 1 || chat_state_ == 2) stop_chat();
    // Interrupts a running review or image inspection.
    interrupt(false);
    runtime_.cancel_image();
    idle_stop_.store(true);
    wake_.notify_one();
    chat_done_.notify_all();
  }

  // Gives up the work queued or running now: queued tasks and a pending prefill are
  // answered at once (why "abandoned"), the chat is cancelled, reviews and inspections give
  // way, and a model load or prefill that the runtime can cut ends at its next step, its
  // task answered cancelled. Work asked for afterwards runs as usual.
  void abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_typing(kAbandoned);
    for (auto& [ticket, task] : tasks_) task_results_.push_back(skipped_task(ticket, task.kind, kAbandoned));
    tasks_.clear();
    prefill_stop_.store(true);
    if (chat_state_ == 1 || chat_state_ == 2) stop_chat();
    interrupt(false);
    runtime_.cancel_image();
    idle_stop_.store(true);
    abandoning_ = true;
    cut(true);
  }

  std::optional<Result> poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return take_chat();
  }

  // Blocks until a chat result is posted; nothing when idle and closed.
  std::optional<Result> wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    chat_done_.wait(lock, [this] { return chat_state_ == 3 || (chat_state_ == 0 && closed_); });
    return take_chat();
  }

  std::optional<TypingResult> poll_typing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return take_front(typing_results_);
  }

  std::optional<TaskResult> poll_task() {
    std::lock_guard<std::mutex> lock(mutex_);
    return take_front(task_results_);
  }

  Runtime& runtime() { return runtime_; }
  const Runtime& runtime() const { return runtime_; }

  // Tests only: the next chat and typing tickets.
  void set_next_tickets(std::uint64_t chat, std::uint64_t typing) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_chat_ticket_ = chat;
    next_typing_ticket_ = typing;
  }

 private:
  struct TypingRequest {
    std::string text;
    bool idle = false;
    std::uint64_t ticket = 0;
    std::size_t limit = 0;
    std::optional<Live> live;
  };

  static constexpr std::uint64_t kLastTicket = std::numeric_limits<std::uint64_t>::max();
  static constexpr const char* kWorkerClosed = "worker closed";
  static constexpr const char* kReplaced = "prefill replaced";
  static constexpr const char* kAbandoned = "abandoned";

  static double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  static TaskResult skipped_task(std::uint64_t ticket, std::int32_t kind, const char* why) {
    TaskResult result;
    result.ticket = ticket;
    result.kind = kind;
    result.skipped = true;
    result.cancelled = true;
    result.why = why;
    return result;
  }

  static TypingResult refused_typing(std::uint64_t ticket, const char* reason) {
    TypingResult result;
    result.ticket = ticket;
    result.failed = true;
    result.message = reason;
    return result;
  }

  static std::string typing_key(const std::string& text, const std::optional<Live>& live) {
    if (!live) return text;
    return live->state + '\x1f' + text;
  }

  template <typename Record>
  static std::optional<Record> take_front(std::deque<Record>& records) {
    if (records.empty()) return std::nullopt;
    std::optional<Record> out(std::move(records.front()));
    records.pop_front();
    return out;
  }

  // Worker mutex held.
  std::optional<Result> take_chat() {
    if (chat_state_ != 3) return std::nullopt;
    std::optional<Result> out(std::move(result_));
    result_ = Result{};
    chat_state_ = 0;
    wake_.notify_one();
    return out;
  }

  // Worker mutex held. Running reviews and image inspections give way; `stop`
  // also stops the chat.
  void interrupt(bool stop) {
    runtime_.with_loaded([stop](Session& session) {
      session.raise_interrupts();
      if (stop) session.request_stop();
    });
  }

  void stop_chat() {  // worker mutex held
    chat_cancel_.store(true);
    interrupt(true);
  }

  void drop_typing(const char* reason) {  // worker mutex held
    if (!pending_typing_) return;
    typing_results_.push_back(refused_typing(pending_typing_->ticket, reason));
    pending_typing_.reset();
  }

  bool has_work() const { return chat_state_ == 1 || pending_typing_.has_value() || !tasks_.empty(); }

  // The runtime's own cut of a load or prefill in progress, where it has one.
  void cut(bool on) {
    if constexpr (requires(Runtime& runtime) { runtime.abandon(true); }) runtime_.abandon(on);
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool idle_ran = false;  // idle upkeep runs once per idle period
    for (;;) {
      // Also after a chat job that ended with the worker closed: what is still
      // queued gets its answer before the thread ends.
      if (closed_) return shut_down(lock);
      // Only what runs from here on can be abandoned by a later call.
      if (has_work()) {
        abandoning_ = false;
        cut(false);
      }
      if (chat_state_ == 1) {
        run_chat(lock);
      } else if (!tasks_.empty()) {
        run_task(lock);
      } else if (pending_typing_) {
        run_typing(lock);
      } else if (!idle_ran) {
        idle_ran = true;
        idle_upkeep(lock);
        continue;
      } else {
        wake_.wait(lock);
        continue;
      }
      idle_ran = false;
    }
  }

  void idle_upkeep(std::unique_lock<std::mutex>& lock) {
    if constexpr (requires(Session& session, const std::function<bool()>& stop) { Engine::idle(session, stop); }) {
      idle_stop_.store(false);
      lock.unlock();
      if (runtime_.loaded()) {
        try {
          Engine::idle(runtime_.session(), [this] { return idle_stop_.load(); });
        } catch (const std::exception&) {
          // Not worth stopping for; the next idle period tries again.
        }
      }
      lock.lock();
    }
  }

  void shut_down(std::unique_lock<std::mutex>& lock) {
    drop_typing(kWorkerClosed);
    for (auto& [ticket, task] : tasks_) task_results_.push_back(skipped_task(ticket, task.kind, kWorkerClosed));
    tasks_.clear();
    // close() raised chat_cancel, so a queued chat posts status 1 without running.
    if (chat_state_ == 1) run_chat(lock);
  }

  void run_chat(std::unique_lock<std::mutex>& lock) {
    chat_state_ = 2;
    Result result;
    result.ticket = result_.ticket;
    const std::uint64_t ticket = result.ticket;
    lock.unlock();
    if (!chat_cancel_.load()) {
      try {
        Session& session = runtime_.session();
        if (!chat_cancel_.load()) {
          const typename Session::Callback relay = [this, ticket](typename Session::Event event,
                                                                  std::string_view text,
                                                                  const typename Session::Reply& reply) {
            if (chat_cancel_.load()) return false;
            if (!callback_) return true;
            if (callback_(ticket, event, text, reply)) return true;
            chat_cancel_.store(true);
            return false;
          };
          result.reply = session.chat(chat_, relay);
          result.status = result.reply.cancelled ? 1 : 0;
        }
      } catch (...) {
        result.status = 2;
        result.error = std::current_exception();
      }
    }
    if (runtime_.loaded()) {
      try {
        MemoryReport report;
        {
          Session& session = runtime_.session();
          std::lock_guard<std::mutex> held(session.mutex());
          report = session.upkeep();
        }
        result.memory = report;
        if (report.over_ceiling) runtime_.unload();
      } catch (...) {
        result.upkeep_error = std::current_exception();
      }
    }
    callback_ = nullptr;
    chat_ = Chat{};
    lock.lock();
    result_ = std::move(result);
    chat_state_ = 3;
    chat_done_.notify_all();
  }

  void run_task(std::unique_lock<std::mutex>& lock) {
    auto [ticket, task] = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    TaskResult result;
    const auto started = std::chrono::steady_clock::now();
    try {
      Session& session = runtime_.session();
      switch (task.kind) {
        case 0:
        case 1: {
          session.raise_interrupts();
          const std::int32_t keep = task.kind == 1 || task.count < 0 ? 0 : task.count;
          std::lock_guard<std::mutex> held(session.mutex());
          session.compact(std::min(keep, session.keep()), true, task.text);
          break;
        }
        case 2:
          static_cast<brain::TaskResult&>(result) =
              session.review(task.key, task.text.value_or(std::string()), task.review_kind);
          break;
        case 3: {
          SessionInspection seen = Engine::inspect(runtime_, session, task.image);
          result.flags = {seen.busy, seen.cancelled};
          result.summary = std::move(seen.summary);
          result.description = std::move(seen.description);
          result.image_failure = std::move(seen.error);
          break;
        }
        case 4: {
          LeaseAnswer answer;
          if (task.command == "acquire") {
            answer = runtime_.game_acquire(task.lease_id, task.prompt, task.game_id);
          } else if (task.command == "release") {
            answer = runtime_.game_release(task.lease_id);
          } else {
            answer = runtime_.game_heartbeat(task.lease_id);
          }
          result.status = answer.status;
          result.message = std::move(answer.message);
          result.lease_ended = answer.ended;
          break;
        }
        default:
          break;
      }
    } catch (...) {
      result.error = std::current_exception();
    }
    result.ticket = ticket;
    result.kind = task.kind;
    result.ms = ms_since(started);
    lock.lock();
    if (abandoning_ && result.error) {
      result.cancelled = true;
      result.why = kAbandoned;
    }
    task_results_.push_back(std::move(result));
  }

  void run_typing(std::unique_lock<std::mutex>& lock) {
    TypingRequest request = std::move(*pending_typing_);
    pending_typing_.reset();
    typing_running_ = true;
    running_typing_ticket_ = request.ticket;
    prefill_stop_.store(false);
    running_typing_key_ = request.idle ? typing_key(request.text, request.live) : std::string();
    lock.unlock();
    TypingResult result;
    const auto started = std::chrono::steady_clock::now();
    try {
      Session& session = runtime_.session();
      const bool idle = request.idle;
      const std::function<bool()> stop = [this, idle] { return idle && prefill_stop_.load(); };
      static_cast<Typing&>(result) = session.typing(std::move(request.text), idle, stop, request.limit, request.live);
    } catch (...) {
      result = TypingResult{};
      result.error = std::current_exception();
    }
    result.ticket = request.ticket;
    result.ms = ms_since(started);
    lock.lock();
    typing_running_ = false;
    running_typing_ticket_ = 0;
    running_typing_key_.clear();
    typing_results_.push_back(std::move(result));
  }

  std::atomic<bool> idle_stop_{false};  // asks the idle upkeep to give way
  Runtime runtime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable chat_done_;
  std::uint32_t chat_state_ = 0;  // 0 idle, 1 queued, 2 running, 3 done
  bool closed_ = false;
  std::uint64_t next_chat_ticket_ = 1;
  Chat chat_;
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
  bool abandoning_ = false;  // abandon() was called while the job in progress ran
  std::thread thread_;
};

// The worker behind the facade's interface: the sessions take and answer the
// interface's records, so only the callback's event is converted.
template <typename Engine>
class WorkerBackend final : public Backend {
 public:
  template <typename... Args>
  explicit WorkerBackend(Args&&... args) : worker_(std::make_unique<Worker<Engine>>(std::forward<Args>(args)...)) {}

  std::uint64_t submit(SessionChat chat, SessionCallback callback) override {
    typename Worker<Engine>::Callback relay;
    if (callback) {
      relay = [callback = std::move(callback)](std::uint64_t ticket, typename Engine::Session::Event event,
                                               std::string_view text, const typename Engine::Session::Reply& reply) {
        return callback(ticket, static_cast<std::int32_t>(event), text, reply);
      };
    }
    return worker_->submit(std::move(chat), std::move(relay));
  }
  bool cancel(std::uint64_t ticket) override { return worker_->cancel(ticket); }
  void close() override { worker_->close(); }
  void abandon() override { worker_->abandon(); }
  std::optional<WorkerResult> poll() override { return worker_->poll(); }
  std::optional<WorkerResult> wait() override { return worker_->wait(); }
  std::uint64_t typing(std::string text, bool idle, std::size_t limit, std::optional<WorkerLive> live) override {
    return worker_->typing(std::move(text), idle, limit, std::move(live));
  }
  bool cancel_idle_typing(std::uint64_t ticket) override { return worker_->cancel_idle_typing(ticket); }
  std::uint64_t task(WorkerTask task) override { return worker_->task(std::move(task)); }
  std::optional<WorkerTaskResult> poll_task() override { return worker_->poll_task(); }
  std::optional<WorkerTyping> poll_typing() override { return worker_->poll_typing(); }
  void cancel_review(const std::string& key) override { worker_->runtime().cancel_review(key); }
  std::string running_review() override { return worker_->runtime().running_review(); }
  void cancel_image() override { worker_->runtime().cancel_image(); }
  bool loaded() const override { return worker_->runtime().loaded(); }
  std::string active_game() const override { return worker_->runtime().active_game(); }

  Worker<Engine>& worker() { return *worker_; }

 private:
  std::unique_ptr<Worker<Engine>> worker_;
};

}  // namespace quorin::brain
