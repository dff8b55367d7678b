/*
 * Recognition jobs sit in a fixed ring of slots guarded by mutex_, where head_ and count_ mark the
 * occupied stretch. submit() fills the slot after the last one, run() picks the oldest queued slot
 * and gives up the lock while it transcribes, and take_completed() empties the head. A slot moves
 * from queued through running to done, though cancel() and close() take a queued one straight to
 * done. A job that is already running learns of a cancel through its slot's atomic flag.
 */
#include "voice/turn/qwen_queue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "voice/text/utf8_cut.h"

namespace quorin {

namespace {
constexpr std::size_t kMaxTextBytes = 65536;
constexpr std::size_t kMaxTokens = 4096;
constexpr std::size_t kMaxErrorBytes = 4096;

enum : std::uint32_t { kFree = 0, kQueued = 1, kRunning = 2, kDone = 3 };
// These values leave the queue as QwenCompletion::outcome, and QwenTurn::match_completion()
// compares against the bare numbers 1 and 2, so renumbering means changing both places.
enum : std::uint32_t { kCompleted = 0, kCancelledOutcome = 1, kFailed = 2 };
}  // namespace

struct QwenQueue::Slot {
  std::uint32_t state = kFree;
  std::uint64_t ticket = 0;
  QwenJob job;
  std::atomic<bool> cancel{false};
  std::uint32_t outcome = kCompleted;
  std::string text;
  std::vector<std::int32_t> tokens;
  std::uint32_t status = 1;
  std::string error;
  double submitted_at = 0;
  double run_ms = 0;
  double wait_ms = 0;

  void reset() {
    state = kFree;
    ticket = 0;
    job = QwenJob{};
    cancel.store(false);
    outcome = kCompleted;
    text.clear();
    tokens.clear();
    status = 1;
    error.clear();
    submitted_at = run_ms = wait_ms = 0;
  }
};

QwenQueue::QwenQueue(std::size_t request_budget, std::uint64_t sample_budget, Clock clock)
    : budget_(request_budget), sample_budget_(sample_budget), clock_(std::move(clock)) {
  // A budget of at least one also keeps the modulo by budget_ defined.
  if (request_budget < 1 || request_budget > 64 || sample_budget < 160 || sample_budget > 19200000) {
    throw std::invalid_argument("invalid ASR queue budget");
  }
  slots_ = std::make_unique<Slot[]>(budget_);
}

QwenQueue::~QwenQueue() = default;

// submit() and run() call this with mutex_ held, so an injected clock must not call back into a
// method that locks the queue.
double QwenQueue::now() const {
  if (clock_) return clock_();
  const auto ns = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count()) / 1e6;
}

std::uint64_t QwenQueue::submit(const QwenJob& job) {
  const auto& o = job.options;
  // Checked before the lock, so a bad request throws even when the queue is closed or full. The
  // isfinite tests stop infinity, which would pass the lower bounds.
  const bool valid = job.audio.has_pool() && job.audio.sample_count() >= 160 &&
                     job.audio.sample_count() <= sample_budget_ && !job.id.empty() && job.id.size() <= 256 &&
                     o.context.size() <= kMaxTextBytes && (!o.language || o.language->size() <= 1024) &&
                     o.max_tokens <= 4096 && o.no_repeat_ngram <= 4096 && std::isfinite(o.temperature) &&
                     o.temperature >= 0 && std::isfinite(o.repetition_penalty) && o.repetition_penalty >= 1;
  if (!valid) throw std::invalid_argument("invalid ASR queue request");

  std::lock_guard lock(mutex_);
  if (closed_ || count_ == budget_) return 0;
  if (next_ticket_ == std::numeric_limits<std::uint64_t>::max()) {
    throw std::overflow_error("ASR ticket exhausted");
  }
  // With a budget of 4, head_ 3 and count_ 2, slots 3 and 0 are taken and the job goes to (3 + 2)
  // % 4 = 1.
  Slot& slot = slots_[(head_ + count_) % budget_];
  // If this copy throws, the slot is still outside the counted range and no ticket has been used.
  slot.job = job;
  slot.ticket = next_ticket_++;
  slot.cancel.store(false, std::memory_order_seq_cst);
  slot.state = kQueued;
  slot.submitted_at = now();
  slot.run_ms = slot.wait_ms = 0;
  ++count_;
  work_cv_.notify_one();
  return slot.ticket;
}

std::uint64_t QwenQueue::find_locked(std::uint64_t ticket) const {
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t index = (head_ + i) % budget_;
    if (slots_[index].ticket == ticket) return index;
  }
  // One past the last slot index, which callers read as not found.
  return budget_;
}

// A queued job ends here without ever running. A done job that has not been collected becomes a
// cancelled one too, losing its text, tokens and error.
void QwenQueue::cancel_slot_locked(Slot& slot) {
  slot.cancel.store(true, std::memory_order_seq_cst);
  if (slot.state == kRunning) return;  // the runner finishes it as cancelled
  slot.job.audio = audio::AudioBlock{};
  slot.text.clear();
  slot.tokens.clear();
  slot.error.clear();
  slot.status = 1;
  slot.outcome = kCancelledOutcome;
  slot.state = kDone;
}

bool QwenQueue::cancel(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const std::uint64_t index = find_locked(ticket);
  if (index == budget_ || ticket == 0) return false;
  cancel_slot_locked(slots_[index]);
  work_cv_.notify_all();
  slot_cv_.notify_all();
  return true;
}

// A busy runner finishes its current job before it sees closed_. Completions can still be taken
// afterwards.
void QwenQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (std::size_t i = 0; i < count_; ++i) cancel_slot_locked(slots_[(head_ + i) % budget_]);
  work_cv_.notify_all();
  slot_cv_.notify_all();
}

std::optional<QwenCompletion> QwenQueue::take_completed() {
  if (count_ == 0) return std::nullopt;
  Slot& slot = slots_[head_];
  if (slot.state != kDone) return std::nullopt;
  QwenCompletion done;
  done.ticket = slot.ticket;
  done.request_id = slot.job.request_id;
  done.id = std::move(slot.job.id);
  done.outcome = slot.outcome;
  done.text = std::move(slot.text);
  done.tokens = std::move(slot.tokens);
  done.status = slot.status;
  done.error = std::move(slot.error);
  done.run_ms = slot.run_ms;
  done.wait_ms = slot.wait_ms;
  slot.reset();
  head_ = (head_ + 1) % budget_;
  --count_;
  slot_cv_.notify_all();
  return done;
}

void QwenQueue::run(const QwenTranscribe& transcribe) {
  if (!transcribe) throw std::invalid_argument("missing ASR processor");
  std::unique_lock lock(mutex_);
  if (has_runner_) throw std::logic_error("ASR queue already has a runner");
  has_runner_ = true;
  while (!closed_) {
    Slot* slot = nullptr;
    for (std::size_t i = 0; i < count_; ++i) {
      Slot& candidate = slots_[(head_ + i) % budget_];
      if (candidate.state == kQueued) {
        slot = &candidate;
        break;
      }
    }
    if (slot == nullptr) {
      // A wake without work just leads to another check of closed_ and another scan.
      work_cv_.wait(lock);
      continue;
    }
    slot->state = kRunning;
    const double started = now();
    slot->wait_ms = std::max(started - slot->submitted_at, 0.0);
    // The slot pointer stays valid without the lock: the array never grows, head_ cannot pass a
    // slot that is not done, and cancel_slot_locked() changes nothing but the flag of a running
    // job.
    lock.unlock();

    QwenTranscription result;
    bool failed = false;
    std::string error;
    try {
      result = transcribe(slot->job, &slot->cancel);
      if (result.text.size() > kMaxTextBytes || result.tokens.size() > kMaxTokens) {
        throw std::length_error("ASR completion exceeds queue budget");
      }
    } catch (const std::exception& e) {
      // Exceptions become a failed completion, so one bad job does not end the worker loop.
      failed = true;
      error = utf8_prefix(e.what(), kMaxErrorBytes);
    } catch (...) {
      failed = true;
      error = "unknown ASR worker failure";
    }

    lock.lock();
    slot->run_ms = std::max(now() - started, 0.0);
    // A cancel wins over a failure: a transcribe call that throws after the flag was set is
    // reported as cancelled, without its error text.
    const bool cancelled = (!failed && result.status == GenerationStatus::cancelled) ||
                           slot->cancel.load(std::memory_order_seq_cst);
    if (cancelled) {
      slot->outcome = kCancelledOutcome;
      slot->text.clear();
      slot->tokens.clear();
      slot->error.clear();
      slot->status = 1;
    } else if (failed) {
      slot->outcome = kFailed;
      slot->text.clear();
      slot->tokens.clear();
      slot->status = 1;
      slot->error = std::move(error);
    } else {
      slot->outcome = kCompleted;
      slot->text = std::move(result.text);
      slot->tokens = std::move(result.tokens);
      slot->status = static_cast<std::uint32_t>(result.status);
      slot->error.clear();
    }
    // The audio is let go here and not in take_completed(), so a completion that nobody has
    // collected yet does not hold on to it.
    slot->job.audio = audio::AudioBlock{};
    slot->state = kDone;
    slot_cv_.notify_all();
  }
}

}  // namespace quorin
