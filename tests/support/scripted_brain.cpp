/*
 * Plays a model back end on one worker thread: calls leave chats, tasks and typing requests under
 * the worker mutex, run() takes them one by one, and the caller collects results by polling.
 * Replies, refusals, gates and counters live in a control block shared with the test under its own
 * mutex. Where both mutexes are held, the worker mutex is taken first; the reverse order could
 * deadlock. A chat holds the single chat slot from submit() until poll() or wait() collects its
 * result, so the next submit() gets ticket 0 until then. close() tells the thread to end, and the
 * destructor joins it.
 */
#include "tests/support/scripted_brain.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace quorin::test {
namespace {

constexpr std::size_t kTypingBudget = 16;
// Counts waiting tasks only, since run_task() takes its task off the queue first. With one task
// running and 8 waiting, the next gets ticket 0.
constexpr std::size_t kTaskQueue = 8;
constexpr std::size_t kTaskResults = 16;

// The answer of a task that did not run to its end: skipped before it began, or cut.
brain::WorkerTaskResult ended_task(std::uint64_t ticket, std::int32_t kind, bool skipped, const char* why) {
  brain::WorkerTaskResult result;
  result.ticket = ticket;
  result.kind = kind;
  result.skipped = skipped;
  result.cancelled = true;
  result.why = why;
  return result;
}

}  // namespace

void ScriptedControl::hold_chats() {
  std::lock_guard<std::mutex> lock(mutex);
  // No notify is needed: setting the flag can only make a waiter wait longer. A chat sees it at
  // the gate before its next piece.
  hold = true;
}

void ScriptedControl::release() {
  std::lock_guard<std::mutex> lock(mutex);
  // Opens the three chat gates together; held tasks have their own release_tasks().
  hold = false;
  linger = false;
  hold_end = false;
  changed.notify_all();
}

void ScriptedControl::release_tasks() {
  std::lock_guard<std::mutex> lock(mutex);
  hold_tasks = false;
  changed.notify_all();
}

bool ScriptedControl::wait_for_pieces(std::size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex);
  // On timeout this returns the condition's last value, so false means the count was not reached.
  // pieces_sent starts again at 0 with each chat, while end_marks and results keep adding up over
  // all chats on this control block.
  return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pieces_sent >= count; });
}

bool ScriptedControl::wait_for_end_marks(std::size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return end_marks >= count; });
}

bool ScriptedControl::wait_for_results(std::size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return results >= count; });
}

ScriptedBrain::ScriptedBrain(std::shared_ptr<ScriptedControl> control) : control_(std::move(control)) {
  {
    std::lock_guard<std::mutex> lock(control_->mutex);
    ++control_->built;
  }
  // Started last because run() uses the mutex, the queues and the state at once.
  thread_ = std::thread([this] { run(); });
}

ScriptedBrain::~ScriptedBrain() {
  close();
  // Joining before the count goes up means that a test which sees the new destroyed value knows
  // the worker thread has ended.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(control_->mutex);
  ++control_->destroyed;
}

std::uint64_t ScriptedBrain::submit(brain::SessionChat chat, brain::SessionCallback callback) {
  const std::size_t size = chat.turn.size() + chat.context.size() + chat.note.size() + chat.cue.size();
  // An input of exactly the limit passes. The four parts count together, and the throw comes
  // before any ticket or state changes.
  if (size > brain::kChatInputLimit) throw std::invalid_argument("Gemma worker input too large");
  {
    // This lock is dropped before the worker mutex is taken, which keeps the lock order.
    std::lock_guard<std::mutex> record(control_->mutex);
    if (control_->refuse_chats) return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || chat_state_ != ChatState::idle) return 0;
  // A chat displaces a waiting prefill, but its ticket still gets an answer: a failed result that
  // poll_typing() hands out.
  if (pending_typing_) {
    refuse_typing(pending_typing_->ticket, "prefill replaced");
    pending_typing_.reset();
  }
  pending_chat_ = std::move(chat);
  callback_ = std::move(callback);
  result_ = brain::WorkerResult{};
  // The ticket is kept in result_ from here on, because cancel() compares against it while the
  // chat is queued or running.
  result_.ticket = next_chat_++;
  chat_cancel_ = false;
  chat_state_ = ChatState::queued;
  wake_.notify_one();
  return result_.ticket;
}

bool ScriptedBrain::cancel(std::uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A chat that is done but not yet collected can no longer be cancelled.
  if ((chat_state_ != ChatState::queued && chat_state_ != ChatState::running) || ticket != result_.ticket) return false;
  chat_cancel_ = true;
  wake_.notify_one();
  wake_gate();
  return true;
}

void ScriptedBrain::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  closing_ = true;
  // A queued chat is only marked, not dropped: run() still takes it and turns it into a cancelled
  // result, so a caller blocked in wait() gets its answer.
  if (chat_state_ == ChatState::queued || chat_state_ == ChatState::running) chat_cancel_ = true;
  wake_.notify_all();
  chat_done_.notify_all();
  wake_gate();
}

void ScriptedBrain::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoning_ = true;
  // Queued tasks are answered here as skipped. A task already in hand sees the flag in run_task()
  // and is answered there with skipped false.
  for (auto& [ticket, task] : tasks_) task_results_.push_back(ended_task(ticket, task.kind, true, "abandoned"));
  tasks_.clear();
  wake_gate();
}

// Taken after the worker mutex, so a held chat cannot miss the cancel.
void ScriptedBrain::wake_gate() {
  std::lock_guard<std::mutex> gate(control_->mutex);
  control_->changed.notify_all();
}

std::optional<brain::WorkerResult> ScriptedBrain::poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (chat_state_ != ChatState::done) return std::nullopt;
  chat_state_ = ChatState::idle;
  wake_.notify_one();
  return std::move(result_);
}

std::optional<brain::WorkerResult> ScriptedBrain::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The second condition frees a caller when the back end closes with no chat to wait for. A
  // queued or running chat is still waited for after close().
  chat_done_.wait(lock, [&] { return chat_state_ == ChatState::done || (chat_state_ == ChatState::idle && closed_); });
  if (chat_state_ != ChatState::done) return std::nullopt;
  chat_state_ = ChatState::idle;
  wake_.notify_one();
  return std::move(result_);
}

std::size_t ScriptedBrain::outstanding_typing() const {
  // Uncollected results count too, so a caller that never polls runs out of budget: 14 results,
  // one running and one pending make 16, and typing() returns 0.
  return typing_results_.size() + (typing_running_ ? 1 : 0) + (pending_typing_ ? 1 : 0);
}

void ScriptedBrain::refuse_typing(std::uint64_t ticket, const char* message) {
  brain::WorkerTyping refused;
  refused.ticket = ticket;
  refused.failed = true;
  refused.message = message;
  typing_results_.push_back(std::move(refused));
}

std::uint64_t ScriptedBrain::typing(std::string text, bool idle, std::size_t, std::optional<brain::WorkerLive> live) {
  if (text.size() > brain::kTypingInputLimit || (live && live->state.size() > brain::kTypingInputLimit)) {
    throw std::invalid_argument("Gemma typing input too large");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || outstanding_typing() >= kTypingBudget) return 0;
  const std::uint64_t ticket = next_typing_++;
  {
    std::lock_guard<std::mutex> record(control_->mutex);
    // The text is copied because it is moved into the pending request below. The record is made
    // before the chat check, so a request refused for a pending chat is listed as well.
    control_->typings.emplace_back(text, idle);
    if (live) control_->lives.push_back(*live);
  }
  // Any state but idle refuses, including a finished chat whose result was not collected. The
  // caller still gets a real ticket, with the refusal as its result.
  if (chat_state_ != ChatState::idle) {
    refuse_typing(ticket, "chat pending");
    return ticket;
  }
  // Only one request waits at a time. If ticket 3 is pending when 4 arrives, 3 gets a failed
  // result and 4 takes its place; one that is already running is not touched.
  if (pending_typing_) refuse_typing(pending_typing_->ticket, "prefill replaced");
  pending_typing_ = PendingTyping{ticket, std::move(text), idle, std::move(live)};
  wake_.notify_one();
  return ticket;
}

bool ScriptedBrain::cancel_idle_typing(std::uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Succeeds only for a request that is still waiting and was marked idle; once run_typing() has
  // taken it, this returns false.
  if (ticket == 0 || !pending_typing_ || pending_typing_->ticket != ticket || !pending_typing_->idle) return false;
  refuse_typing(ticket, "prefill cancelled");
  pending_typing_.reset();
  return true;
}

std::uint64_t ScriptedBrain::task(brain::WorkerTask task) {
  if ((task.text && task.text->size() > brain::kTaskInputLimit) || task.key.size() > brain::kReviewKeyLimit) {
    throw std::invalid_argument("Gemma task input too large");
  }
  {
    std::lock_guard<std::mutex> record(control_->mutex);
    // The refuse function runs with the control mutex held, so it must not lock that mutex or call
    // a ScriptedControl method that does.
    if (control_->refuse && control_->refuse(task)) return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || tasks_.size() >= kTaskQueue || task_results_.size() >= kTaskResults) return 0;
  // These kinds displace a waiting prefill; others, such as kind 2 or a kind 4 "heartbeat", leave
  // it waiting behind them.
  if (task.kind == 0 || task.kind == 1 || (task.kind == 4 && task.command != "heartbeat")) {
    if (pending_typing_) {
      refuse_typing(pending_typing_->ticket, "prefill replaced");
      pending_typing_.reset();
    }
  }
  {
    std::lock_guard<std::mutex> record(control_->mutex);
    control_->tasks.push_back(task);
  }
  const std::uint64_t ticket = next_task_++;
  tasks_.emplace_back(ticket, std::move(task));
  wake_.notify_one();
  return ticket;
}

std::optional<brain::WorkerTaskResult> ScriptedBrain::poll_task() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (task_results_.empty()) return std::nullopt;
  auto result = std::move(task_results_.front());
  task_results_.pop_front();
  return result;
}

std::optional<brain::WorkerTyping> ScriptedBrain::poll_typing() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (typing_results_.empty()) return std::nullopt;
  auto result = std::move(typing_results_.front());
  typing_results_.pop_front();
  return result;
}

void ScriptedBrain::cancel_review(const std::string&) {}
std::string ScriptedBrain::running_review() {
  std::lock_guard<std::mutex> lock(control_->mutex);
  return control_->running;
}
void ScriptedBrain::cancel_image() {
  std::lock_guard<std::mutex> lock(control_->mutex);
  ++control_->image_cancels;
}

bool ScriptedBrain::loaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Turns true when the worker takes its first work of any sort, and nothing sets it back.
  return loaded_;
}

std::string ScriptedBrain::active_game() const {
  std::lock_guard<std::mutex> lock(control_->mutex);
  return control_->holder;
}

void ScriptedBrain::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] {
      return closed_ || chat_state_ == ChatState::queued || !tasks_.empty() || pending_typing_.has_value();
    });
    // The order of the branches is the priority: chat, then task, then typing. The chat comes
    // before the closed check so that a chat queued at close() still gets its result. Each helper
    // is entered with the lock held, drops it while working, and returns with it held.
    if (chat_state_ == ChatState::queued) {
      run_chat(lock);
      if (closed_) return;
    } else if (closed_) {
      for (auto& [ticket, task] : tasks_) task_results_.push_back(ended_task(ticket, task.kind, true, "worker closed"));
      tasks_.clear();
      return;
    } else if (!tasks_.empty()) {
      run_task(lock);
    } else if (pending_typing_) {
      run_typing(lock);
    }
  }
}

void ScriptedBrain::run_chat(std::unique_lock<std::mutex>& lock) {
  chat_state_ = ChatState::running;
  brain::WorkerResult result;
  result.ticket = result_.ticket;
  result.status = 1;
  brain::SessionChat chat = pending_chat_;
  brain::SessionCallback callback = callback_;
  bool cancelled = chat_cancel_.load();
  loaded_ = true;
  // Callbacks run without the worker mutex, so a callback may call cancel() without blocking on
  // itself.
  lock.unlock();

  ScriptedReply script;
  {
    std::lock_guard<std::mutex> record(control_->mutex);
    control_->chats.push_back(chat);
    control_->pieces_sent = 0;
    if (!control_->replies.empty()) {
      // A reply is used up even if the chat was cancelled while queued, so scripted replies stay
      // matched to chats in order.
      script = std::move(control_->replies.front());
      control_->replies.pop_front();
    } else {
      script.pieces = {"Okay."};
    }
  }
  const auto stop_requested = [&] { return chat_cancel_.load(); };
  const auto emit = [&](std::int32_t event, std::string_view text) {
    if (stop_requested()) return false;
    if (!callback) return true;
    // A callback that returns false cancels the chat just as cancel() does.
    if (callback(result.ticket, event, text, result.reply)) return true;
    chat_cancel_ = true;
    return false;
  };
  try {
    if (!cancelled) {
      // Thrown before the first event, so a failing chat gives no events at all, only status 2 and
      // the exception.
      if (!script.fail.empty()) throw std::runtime_error(script.fail);
      result.reply.prefilled = true;
      bool going = emit(0, {});
      for (const auto& piece : script.pieces) {
        if (!going) break;
        {
          std::unique_lock<std::mutex> gate(control_->mutex);
          // Cancelling also opens this gate, so a held chat can end without release().
          control_->changed.wait(gate, [&] { return !control_->hold || chat_cancel_.load(); });
        }
        if (stop_requested()) break;
        result.reply.text += piece;
        ++result.reply.generated;
        going = emit(1, piece);
        {
          std::lock_guard<std::mutex> record(control_->mutex);
          ++control_->pieces_sent;
          control_->changed.notify_all();
        }
      }
      // Fixes the outcome: a cancel arriving later changes neither the reply nor the status set
      // below, though it still meets the linger gate.
      cancelled = stop_requested();
      result.reply.cancelled = cancelled;
      result.reply.rejected = script.rejected && !cancelled;
      // Two pieces sent give generated 2 and context_tokens 3, with the events 0, 1, 1, 2, 3.
      result.reply.context_tokens = result.reply.generated + 1;
      // The end events bypass emit(), so a chat cancelled midway gets them too, and their return
      // value is ignored.
      if (callback) callback(result.ticket, 2, {}, result.reply);
      {
        std::unique_lock<std::mutex> gate(control_->mutex);
        ++control_->end_marks;
        control_->changed.notify_all();
        // Only release() or close() opens this gate; cancel() does not.
        control_->changed.wait(gate, [&] { return !control_->hold_end || closing_.load(); });
      }
      result.reply.finished = true;
      if (callback) callback(result.ticket, 3, {}, result.reply);
      result.status = cancelled ? 1 : 0;
      result.memory = script.memory;
    }
  } catch (...) {
    result.status = 2;
    result.error = std::current_exception();
  }
  // Overrides whatever was decided above, including the status of a cancelled or failed chat.
  if (script.status >= 0) result.status = script.status;
  if (stop_requested()) {
    std::unique_lock<std::mutex> gate(control_->mutex);
    control_->changed.wait(gate, [&] { return !control_->linger || closing_.load(); });
  }

  lock.lock();
  result_ = std::move(result);
  callback_ = {};
  chat_state_ = ChatState::done;
  chat_done_.notify_all();
  std::lock_guard<std::mutex> record(control_->mutex);
  // Counted after the state is done, so a test woken by wait_for_results() finds the result with
  // poll().
  ++control_->results;
  control_->changed.notify_all();
}

void ScriptedBrain::run_task(std::unique_lock<std::mutex>& lock) {
  auto [ticket, task] = std::move(tasks_.front());
  tasks_.pop_front();
  loaded_ = true;
  // Clears a flag left by an abandon() that found no task in hand. It is done before the unlock,
  // so an abandon() aimed at this task is not lost.
  abandoning_ = false;
  lock.unlock();
  brain::WorkerTaskResult result;
  std::function<brain::WorkerTaskResult(const brain::WorkerTask&)> answer;
  {
    std::unique_lock<std::mutex> gate(control_->mutex);
    control_->changed.wait(gate, [&] { return !control_->hold_tasks || abandoning_.load(); });
    // Copied out so that it runs without the control mutex and may use the control block itself.
    answer = control_->answer;
  }
  if (abandoning_.load()) {
    result = ended_task(ticket, task.kind, false, "abandoned");
  } else if (task.kind != 4 && answer) {
    result = answer(task);
  } else if (task.kind == 4) {
    std::function<brain::WorkerTaskResult(const brain::WorkerTask&)> lease;
    {
      std::lock_guard<std::mutex> record(control_->mutex);
      lease = control_->lease;
    }
    if (lease) result = lease(task);
  } else if (task.kind == 2) {
    result.output = "reviewed: " + task.key;
  }
  // Set after the answer, so a scripted function need not fill in the ticket or kind.
  result.ticket = ticket;
  result.kind = task.kind;
  lock.lock();
  task_results_.push_back(std::move(result));
}

void ScriptedBrain::run_typing(std::unique_lock<std::mutex>& lock) {
  PendingTyping typing = std::move(*pending_typing_);
  pending_typing_.reset();
  typing_running_ = true;
  loaded_ = true;
  lock.unlock();
  brain::WorkerTyping result;
  result.ticket = typing.ticket;
  // With live state "s" and text "hi" the key is "s", the byte 0x1f, then "hi"; without live state
  // it is just "hi".
  result.key = typing.live ? typing.live->state + '\x1f' + typing.text : typing.text;
  result.how = "words";
  lock.lock();
  typing_running_ = false;
  typing_results_.push_back(std::move(result));
}

brain::MlxBackendFactory scripted_mlx_factory(std::shared_ptr<ScriptedControl> control) {
  return [control](brain::MlxBackendConfig config) -> std::unique_ptr<brain::Backend> {
    {
      std::lock_guard<std::mutex> lock(control->mutex);
      control->mlx_config = config;
    }
    // Built after the lock above is gone, because the constructor locks the same mutex.
    return std::make_unique<ScriptedBrain>(control);
  };
}

brain::LlamaBackendFactory scripted_llama_factory(std::shared_ptr<ScriptedControl> control) {
  return [control](const brain::Config& config) -> std::unique_ptr<brain::Backend> {
    {
      std::lock_guard<std::mutex> lock(control->mutex);
      // Keeps only the configuration of the latest build.
      control->llama_config = config;
    }
    return std::make_unique<ScriptedBrain>(control);
  };
}

}  // namespace quorin::test
