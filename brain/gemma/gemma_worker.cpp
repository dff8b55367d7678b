#include "brain/gemma/gemma_worker.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <stdexcept>

namespace quorin {
namespace {

constexpr std::uint64_t kLastTicket = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kWorkerClosed = "worker closed";
constexpr const char* kReplaced = "prefill replaced";

double ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
         1e6;
}

GemmaWorker::TypingResult refused_typing(std::uint64_t ticket, const char* reason) {
  GemmaWorker::TypingResult result;
  result.ticket = ticket;
  result.outcome.failed = true;
  result.outcome.error = reason;
  return result;
}

}  // namespace

GemmaSession::Chat GemmaWorker::default_chat() {
  GemmaSession::Chat chat;
  chat.temperature = 0.7;
  chat.top_p = 0.95;
  chat.max_tokens = 160;
  chat.keep = true;
  return chat;
}

std::string GemmaWorker::typing_key(const std::string& text, const std::optional<GemmaSession::Live>& live) {
  if (!live) return text;
  return live->live_text + '\x1f' + text;
}

GemmaWorker::GemmaWorker(GemmaRuntime::Config config, GemmaRuntime::Loaders loaders)
    : runtime_(std::move(config), std::move(loaders)) {
  thread_ = std::thread([this] { run(); });
}

GemmaWorker::~GemmaWorker() {
  close();
  if (thread_.joinable()) thread_.join();
}

void GemmaWorker::raise_epochs(bool stop) {
  runtime_.with_loaded([stop](GemmaSession& s) {
    s.review_epoch.fetch_add(1);
    s.image_epoch.fetch_add(1);
    if (stop) s.stop.store(true);
  });
}

std::uint64_t GemmaWorker::submit(GemmaSession::Chat chat, Callback callback) {
  const std::size_t total = chat.text.size() + chat.context.size() + chat.note.size() + chat.lead.size();
  if (chat.text.size() > kInputLimit || chat.context.size() > kInputLimit || chat.note.size() > kInputLimit ||
      chat.lead.size() > kInputLimit || total > kInputLimit) {
    throw std::invalid_argument("Gemma worker input too large");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || chat_state_ != 0) return 0;
  if (next_chat_ticket_ == kLastTicket) throw std::overflow_error("Gemma ticket exhausted");
  drop_typing(kReplaced);
  prefill_stop_.store(true);
  pending_chat_ = std::move(chat);
  callback_ = std::move(callback);
  result_ = Result{};
  result_.ticket = next_chat_ticket_++;
  chat_cancel_.store(false);
  chat_state_ = 1;
  raise_epochs(false);
  wake_.notify_one();
  return result_.ticket;
}

std::uint64_t GemmaWorker::typing(std::string text, bool idle, std::uint64_t limit,
                                  std::optional<GemmaSession::Live> live) {
  if (text.size() > kInputLimit || (live && live->live_text.size() > kInputLimit)) {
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
  if (!idle) raise_epochs(false);
  pending_typing_ = TypingRequest{std::move(text), idle, ticket, limit, std::move(live)};
  wake_.notify_one();
  return ticket;
}

std::uint64_t GemmaWorker::task(Task task) {
  if ((task.text && task.text->size() > kInputLimit) || task.key.size() > kKeyLimit) {
    throw std::invalid_argument("Gemma task input too large");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || tasks_.size() >= kTaskQueueLimit || task_results_.size() >= kTaskResultLimit) return 0;
  const bool leaves_typing = task.kind == 2 || task.kind == 3 || (task.kind == 4 && task.command == "heartbeat");
  if (!leaves_typing) {
    drop_typing(kReplaced);
    prefill_stop_.store(true);
  }
  const std::uint64_t ticket = next_task_ticket_++;
  tasks_.emplace_back(ticket, std::move(task));
  wake_.notify_one();
  return ticket;
}

void GemmaWorker::drop_typing(const char* reason) {
  if (!pending_typing_) return;
  typing_results_.push_back(refused_typing(pending_typing_->ticket, reason));
  pending_typing_.reset();
}

bool GemmaWorker::cancel_idle_typing(std::uint64_t ticket) {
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

bool GemmaWorker::cancel(std::uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if ((chat_state_ != 1 && chat_state_ != 2) || ticket != result_.ticket) return false;
  chat_cancel_.store(true);
  raise_epochs(true);
  wake_.notify_one();
  return true;
}

void GemmaWorker::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  prefill_stop_.store(true);
  if (chat_state_ == 1 || chat_state_ == 2) {
    chat_cancel_.store(true);
    raise_epochs(true);
    wake_.notify_one();
  }
  // Interrupts a running review or image inspection.
  raise_epochs(false);
  wake_.notify_one();
  chat_done_.notify_all();
}

std::optional<GemmaWorker::Result> GemmaWorker::poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (chat_state_ != 3) return std::nullopt;
  std::optional<Result> out(std::move(result_));
  result_ = Result{};
  chat_state_ = 0;
  wake_.notify_one();
  return out;
}

std::optional<GemmaWorker::Result> GemmaWorker::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  chat_done_.wait(lock, [this] { return chat_state_ == 3 || (chat_state_ == 0 && closed_); });
  if (chat_state_ != 3) return std::nullopt;
  std::optional<Result> out(std::move(result_));
  result_ = Result{};
  chat_state_ = 0;
  wake_.notify_one();
  return out;
}

std::optional<GemmaWorker::TypingResult> GemmaWorker::poll_typing() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (typing_results_.empty()) return std::nullopt;
  std::optional<TypingResult> out(std::move(typing_results_.front()));
  typing_results_.pop_front();
  return out;
}

std::optional<GemmaWorker::TaskResult> GemmaWorker::poll_task() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (task_results_.empty()) return std::nullopt;
  std::optional<TaskResult> out(std::move(task_results_.front()));
  task_results_.pop_front();
  return out;
}

void GemmaWorker::set_next_tickets(std::uint64_t chat, std::uint64_t typing) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_chat_ticket_ = chat;
  next_typing_ticket_ = typing;
}

bool GemmaWorker::has_work() const { return chat_state_ == 1 || pending_typing_.has_value() || !tasks_.empty(); }

void GemmaWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return has_work() || closed_; });
    // Also after a chat job that ended with the worker closed: what is still
    // queued gets its answer before the thread ends.
    if (closed_) return shut_down(lock);
    if (chat_state_ == 1) {
      run_chat(lock);
    } else if (!tasks_.empty()) {
      run_task(lock);
    } else if (pending_typing_) {
      run_typing(lock);
    }
  }
}

void GemmaWorker::shut_down(std::unique_lock<std::mutex>& lock) {
  drop_typing(kWorkerClosed);
  for (auto& [ticket, task] : tasks_) {
    TaskResult result;
    result.ticket = ticket;
    result.kind = task.kind;
    result.review.failed = true;
    result.review.interrupted = true;
    result.review.message = kWorkerClosed;
    task_results_.push_back(std::move(result));
  }
  tasks_.clear();
  // close() raised chat_cancel, so a queued chat posts status 1 without running.
  if (chat_state_ == 1) run_chat(lock);
}

void GemmaWorker::run_chat(std::unique_lock<std::mutex>& lock) {
  chat_state_ = 2;
  Result r;
  r.ticket = result_.ticket;
  const std::uint64_t ticket = r.ticket;
  lock.unlock();
  if (!chat_cancel_.load()) {
    try {
      GemmaSession& session = runtime_.session();
      if (!chat_cancel_.load()) {
        const GemmaSession::Callback relay = [this, ticket](GemmaSession::Event event, std::string_view text,
                                                            const GemmaSession::Reply& reply) {
          if (chat_cancel_.load()) return false;
          if (!callback_) return true;
          if (callback_(ticket, event, text, reply)) return true;
          chat_cancel_.store(true);
          return false;
        };
        r.reply = session.chat(pending_chat_, relay);
        r.status = r.reply.stopped ? 1 : 0;
      }
    } catch (...) {
      r.status = 2;
      r.error = std::current_exception();
    }
  }
  if (runtime_.loaded()) {
    try {
      GemmaSession& session = runtime_.session();
      GemmaSession::MemoryReport report;
      {
        std::lock_guard<std::mutex> held(session.session_mutex());
        report = session.memory_upkeep();
      }
      if (report.over_hard_budget) runtime_.unload();
      r.memory = report;
    } catch (...) {
      r.memory.reset();
      r.upkeep_error = std::current_exception();
    }
  }
  callback_ = nullptr;
  pending_chat_ = default_chat();
  lock.lock();
  result_ = std::move(r);
  chat_state_ = 3;
  chat_done_.notify_all();
}

void GemmaWorker::run_task(std::unique_lock<std::mutex>& lock) {
  auto [ticket, task] = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  TaskResult result;
  result.ticket = ticket;
  result.kind = task.kind;
  const auto started = std::chrono::steady_clock::now();
  try {
    GemmaSession& session = runtime_.session();
    switch (task.kind) {
      case 0:
      case 1: {
        session.review_epoch.fetch_add(1);
        session.image_epoch.fetch_add(1);
        std::int64_t keep = 0;
        if (task.kind == 0 && task.count >= 0) keep = std::min<std::int64_t>(task.count, session.context().keep);
        std::lock_guard<std::mutex> held(session.session_mutex());
        session.compact(keep, true, task.text);
        break;
      }
      case 2:
        result.review = session.review(task.key, task.text.value_or(std::string()), task.review_kind);
        break;
      case 3: {
        const GemmaVision& vision = runtime_.vision();
        result.inspection = session.inspect_image(vision, nullptr, 0, 0, 0, std::span<const std::uint8_t>(task.image));
        break;
      }
      case 4: {
        LeaseAnswer answer;
        if (task.command == "acquire") {
          answer = runtime_.game_acquire(task.holder, task.prompt, task.game);
        } else if (task.command == "release") {
          answer = runtime_.game_release(task.holder);
        } else {
          answer = runtime_.game_heartbeat(task.holder);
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
  result.elapsed_ms = ms_since(started);
  lock.lock();
  task_results_.push_back(std::move(result));
}

void GemmaWorker::run_typing(std::unique_lock<std::mutex>& lock) {
  TypingRequest request = std::move(*pending_typing_);
  pending_typing_.reset();
  typing_running_ = true;
  running_typing_ticket_ = request.ticket;
  prefill_stop_.store(false);
  running_typing_key_ = request.idle ? typing_key(request.text, request.live) : std::string();
  lock.unlock();
  TypingResult result;
  result.ticket = request.ticket;
  const auto started = std::chrono::steady_clock::now();
  try {
    GemmaSession& session = runtime_.session();
    const bool idle = request.idle;
    const std::function<bool()> stop = [this, idle] { return idle && prefill_stop_.load(); };
    const GemmaSession::Live* live = request.live ? &*request.live : nullptr;
    result.outcome = session.typing(std::move(request.text), idle, stop, static_cast<std::size_t>(request.limit), live);
  } catch (...) {
    result.outcome = GemmaSession::Prefill{};
    result.error = std::current_exception();
  }
  result.elapsed_ms = ms_since(started);
  lock.lock();
  typing_running_ = false;
  running_typing_ticket_ = 0;
  running_typing_key_.clear();
  typing_results_.push_back(std::move(result));
}

}  // namespace quorin
