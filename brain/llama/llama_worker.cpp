#include "brain/llama/llama_worker.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace quorin::llama {
namespace {

constexpr std::uint64_t kLastTicket = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kWorkerClosed = "worker closed";
constexpr const char* kReplaced = "prefill replaced";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Worker::TypingResult refused_typing(std::uint64_t ticket, const char* reason) {
  Worker::TypingResult result;
  result.ticket = ticket;
  result.failed = true;
  result.message = reason;
  return result;
}

}  // namespace

Session::Chat Worker::default_chat() { return Session::Chat{}; }

std::string Worker::request_key(const std::string& text, const std::optional<Session::TypingLive>& live) {
  if (!live) return text;
  return live->text + '\x1f' + text;
}

Worker::Worker(Runtime::Config config) : runtime_(std::move(config)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "thread constructor failed");
  }
}

Worker::~Worker() {
  close();
  if (thread_.joinable()) thread_.join();
}

void Worker::raise_session() {
  runtime_.with_loaded([](Session& session) { session.raise_interrupts(); });
}

void Worker::stop_chat() {
  chat_cancel_.store(true);
  runtime_.with_loaded([](Session& session) {
    session.raise_interrupts();
    session.request_stop();
  });
}

std::uint64_t Worker::submit(Session::Chat chat, Callback callback) {
  const std::size_t sizes[] = {chat.text.size(), chat.context.size(), chat.note.size(), chat.cue.size()};
  std::size_t total = 0;
  for (const std::size_t size : sizes) {
    if (size > kInputLimit) throw std::invalid_argument("Gemma worker input too large");
    total += size;
  }
  if (total > kInputLimit) throw std::invalid_argument("Gemma worker input too large");
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || state_ != 0) return 0;
  if (next_chat_ == kLastTicket) throw std::overflow_error("Gemma ticket exhausted");
  drop_typing(kReplaced);
  prefill_stop_.store(true);
  chat_ = std::move(chat);
  callback_ = std::move(callback);
  result_ = ChatResult{};
  result_.ticket = next_chat_++;
  chat_cancel_.store(false);
  state_ = 1;
  raise_session();
  interrupt_.store(true);
  wake_.notify_one();
  return result_.ticket;
}

std::uint64_t Worker::typing(std::string text, bool idle, std::size_t stable,
                             std::optional<Session::TypingLive> live) {
  if (text.size() > kInputLimit || (live && live->text.size() > kInputLimit)) {
    throw std::invalid_argument("Gemma typing input too large");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return 0;
  if (next_typing_ == kLastTicket) throw std::overflow_error("Gemma typing ticket exhausted");
  const std::size_t outstanding =
      typing_results_.size() + (typing_running_ ? 1 : 0) + (pending_typing_ ? 1 : 0);
  if (outstanding >= kTypingLimit) return 0;
  const std::uint64_t ticket = next_typing_++;
  if (state_ != 0) {
    typing_results_.push_back(refused_typing(ticket, "chat pending"));
    return ticket;
  }
  drop_typing(kReplaced);
  std::string key = request_key(text, live);
  if (!running_key_.empty() && key.compare(0, running_key_.size(), running_key_) != 0) prefill_stop_.store(true);
  if (!idle) raise_session();
  interrupt_.store(true);
  pending_typing_ = TypingRequest{std::move(text), idle, ticket, stable, std::move(live)};
  wake_.notify_one();
  return ticket;
}

std::uint64_t Worker::task(Task task) {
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
  interrupt_.store(true);
  const std::uint64_t ticket = next_task_++;
  tasks_.emplace_back(ticket, std::move(task));
  wake_.notify_one();
  return ticket;
}

void Worker::drop_typing(const char* reason) {
  if (!pending_typing_) return;
  typing_results_.push_back(refused_typing(pending_typing_->ticket, reason));
  pending_typing_.reset();
}

bool Worker::cancel_idle_typing(std::uint64_t ticket) {
  if (ticket == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_typing_ && pending_typing_->ticket == ticket && pending_typing_->idle) {
    drop_typing("prefill cancelled");
    return true;
  }
  if (typing_running_ && running_ticket_ == ticket) {
    if (running_key_.empty()) return false;
    prefill_stop_.store(true);
    return true;
  }
  return false;
}

bool Worker::cancel(std::uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if ((state_ != 1 && state_ != 2) || ticket != result_.ticket) return false;
  stop_chat();
  wake_.notify_one();
  return true;
}

void Worker::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  prefill_stop_.store(true);
  if (state_ == 1 || state_ == 2) stop_chat();
  raise_session();
  runtime_.with_loaded([](Session& session) { session.raise_upkeep_interrupts(); });
  interrupt_.store(true);
  wake_.notify_one();
  chat_done_.notify_all();
}

std::optional<Worker::ChatResult> Worker::poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != 3) return std::nullopt;
  std::optional<ChatResult> out(std::move(result_));
  result_ = ChatResult{};
  state_ = 0;
  wake_.notify_one();
  return out;
}

std::optional<Worker::ChatResult> Worker::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (state_ != 3) {
    if (state_ == 0 && closed_) return std::nullopt;
    chat_done_.wait(lock);
  }
  std::optional<ChatResult> out(std::move(result_));
  result_ = ChatResult{};
  state_ = 0;
  wake_.notify_one();
  return out;
}

std::optional<Worker::TypingResult> Worker::poll_typing() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (typing_results_.empty()) return std::nullopt;
  std::optional<TypingResult> out(std::move(typing_results_.front()));
  typing_results_.pop_front();
  return out;
}

std::optional<Worker::TaskResult> Worker::poll_task() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (task_results_.empty()) return std::nullopt;
  std::optional<TaskResult> out(std::move(task_results_.front()));
  task_results_.pop_front();
  return out;
}

void Worker::cancel_image() {
  runtime_.with_loaded([](Session& session) { session.raise_upkeep_interrupts(); });
}

void Worker::set_next_tickets(std::uint64_t chat, std::uint64_t typing) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_chat_ = chat;
  next_typing_ = typing;
}

bool Worker::has_work() const { return state_ == 1 || pending_typing_.has_value() || !tasks_.empty(); }

void Worker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool idle_ran = false;  // idle upkeep runs once per idle period
  for (;;) {
    if (has_work() && closed_) return shut_down(lock);
    if (state_ == 1) {
      run_chat(lock);
    } else if (!tasks_.empty()) {
      run_task(lock);
    } else if (pending_typing_) {
      run_typing(lock);
    } else if (closed_) {
      return shut_down(lock);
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

void Worker::idle_upkeep(std::unique_lock<std::mutex>& lock) {
  interrupt_.store(false);
  lock.unlock();
  if (runtime_.loaded()) {
    try {
      runtime_.session().model().idle([this] { return interrupt_.load(); });
    } catch (const std::exception&) {
      // "[llama] idle failed: ..." is not worth stopping for; the next idle period tries again.
    }
  }
  lock.lock();
}

void Worker::shut_down(std::unique_lock<std::mutex>& lock) {
  drop_typing(kWorkerClosed);
  for (auto& [ticket, task] : tasks_) {
    TaskResult result;
    result.ticket = ticket;
    result.kind = task.kind;
    result.skipped = true;
    result.cancelled = true;
    result.why = kWorkerClosed;
    task_results_.push_back(std::move(result));
  }
  tasks_.clear();
  if (state_ == 1) run_chat(lock);
}

void Worker::run_chat(std::unique_lock<std::mutex>& lock) {
  state_ = 2;
  ChatResult result;
  result.ticket = result_.ticket;
  const std::uint64_t ticket = result.ticket;
  lock.unlock();
  if (!chat_cancel_.load()) {
    try {
      Session& session = runtime_.session();
      if (!chat_cancel_.load()) {
        const Session::Callback relay = [this, ticket](Session::Event event, std::string_view text,
                                                       const Session::Reply& reply) {
          if (chat_cancel_.load()) return false;
          if (!callback_) return true;
          if (!callback_(ticket, event, text, reply)) {
            chat_cancel_.store(true);
            return false;
          }
          return true;
        };
        result.reply = session.chat(chat_, relay);
        result.status = result.reply.cancelled ? 1 : 0;
      }
    } catch (...) {
      result.status = 2;
      result.exception = std::current_exception();
    }
  }
  if (runtime_.loaded()) {
    try {
      Session& session = runtime_.session();
      Session::MemoryReport report;
      {
        std::lock_guard<std::mutex> held(session.mutex());
        report = session.upkeep();
      }
      result.memory = report;
      if (report.over_hard) runtime_.unload();
    } catch (...) {
      result.upkeep_exception = std::current_exception();
    }
  }
  callback_ = nullptr;
  chat_ = default_chat();
  lock.lock();
  result_ = std::move(result);
  state_ = 3;
  chat_done_.notify_all();
}

void Worker::run_task(std::unique_lock<std::mutex>& lock) {
  auto [ticket, task] = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  TaskResult result;
  result.ticket = ticket;
  result.kind = task.kind;
  const auto started = std::chrono::steady_clock::now();
  try {
    Session& session = runtime_.session();
    switch (task.kind) {
      case 0:
      case 1: {
        session.raise_interrupts();
        std::lock_guard<std::mutex> held(session.mutex());
        const std::int32_t keep =
            task.kind == 1 || task.count < 0 ? 0 : std::min(task.count, session.keep());
        session.compact(keep, true, task.text);
        break;
      }
      case 2: {
        const Session::ReviewOutcome outcome = session.review(task.key, task.text.value_or(std::string()),
                                                              task.review_kind);
        result.skipped = outcome.failed;
        result.cancelled = outcome.cancelled;
        result.review_flag = outcome.prefix_hit;
        result.why = outcome.error;
        result.output = outcome.text;
        result.tokens = outcome.tokens;
        result.counts = {outcome.reused, outcome.prompt};
        result.prefill_ms = outcome.prefill_ms;
        result.total_ms = outcome.total_ms;
        break;
      }
      case 3: {
        Vision& vision = runtime_.vision();
        Session::Inspection seen =
            session.inspect_image(vision, nullptr, 0, 0, 0, task.image.data(), task.image.size());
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
  result.ms = ms_since(started);
  lock.lock();
  task_results_.push_back(std::move(result));
}

void Worker::run_typing(std::unique_lock<std::mutex>& lock) {
  TypingRequest request = std::move(*pending_typing_);
  pending_typing_.reset();
  typing_running_ = true;
  running_ticket_ = request.ticket;
  prefill_stop_.store(false);
  running_key_ = request.idle ? request_key(request.text, request.live) : std::string();
  lock.unlock();
  TypingResult result;
  result.ticket = request.ticket;
  const auto started = std::chrono::steady_clock::now();
  try {
    Session& session = runtime_.session();
    Session::Stop stop;
    if (request.idle) {
      stop = [this] { return prefill_stop_.load(); };
    } else {
      stop = [] { return false; };
    }
    Session::TypingOutcome outcome =
        session.typing(std::move(request.text), request.idle, stop, request.stable, std::move(request.live));
    result.failed = outcome.failed;
    result.reused = outcome.cached;
    result.state_rebuilt = outcome.shed;
    result.reply_marked = outcome.amended;
    result.message = std::move(outcome.error);
    result.key = std::move(outcome.key);
    result.how = std::move(outcome.how);
    result.rebuild_reason = std::move(outcome.reason);
    result.tokens = outcome.tokens;
    result.reused_tokens = outcome.reused;
    result.computed_tokens = outcome.computed;
    result.bookkeeping = {outcome.rolled, outcome.prefilled};
  } catch (...) {
    result.error = std::current_exception();
  }
  result.ms = ms_since(started);
  lock.lock();
  typing_running_ = false;
  running_ticket_ = 0;
  running_key_.clear();
  typing_results_.push_back(std::move(result));
}

}  // namespace quorin::llama
