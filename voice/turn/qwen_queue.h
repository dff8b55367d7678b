// The bounded hand-off between the transport thread, which submits recognition
// jobs and collects their completions in submission order, and the one
// recognition worker thread, which runs the transcribe function on each job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asr/recognition_records.h"
#include "voice/audio/audio_buffer_pool.h"

namespace quorin {

struct QwenJob {
  std::string id;  // turn id the audio belongs to
  std::uint64_t request_id = 0;
  audio::AudioBlock audio;
  QwenTranscriptionOptions options;
};

using QwenTranscribe = std::function<QwenTranscription(const QwenJob&, const std::atomic<bool>*)>;

struct QwenCompletion {
  std::uint64_t ticket = 0;
  std::uint64_t request_id = 0;
  std::string id;
  std::uint32_t outcome = 0;  // 0 completed, 1 cancelled, 2 failed
  std::string text;
  std::vector<std::int32_t> tokens;
  std::uint32_t status = 1;   // 0 end token, 1 no end token, 2 cancelled
  std::string error;
  double run_ms = 0;
  double wait_ms = 0;
};

class QwenQueue {
 public:
  using Clock = std::function<double()>;  // ms

  // Throws std::invalid_argument "invalid ASR queue budget". Without a clock the
  // steady clock is read.
  QwenQueue(std::size_t request_budget, std::uint64_t sample_budget, Clock clock = {});
  ~QwenQueue();
  QwenQueue(const QwenQueue&) = delete;
  QwenQueue& operator=(const QwenQueue&) = delete;

  // 0 when closed or full. Throws std::invalid_argument "invalid ASR queue request",
  // std::overflow_error "ASR ticket exhausted".
  std::uint64_t submit(const QwenJob& job);
  bool cancel(std::uint64_t ticket);
  void close();

  // The caller holds mutex(). Only the head is looked at, so completions leave in
  // submission order.
  std::optional<QwenCompletion> take_completed();
  std::mutex& mutex() { return mutex_; }
  // Broadcast when a job completes or a completion is taken.
  std::condition_variable& slot_condition() { return slot_cv_; }

  // The runner loop; returns once the queue is closed. Throws std::invalid_argument
  // "missing ASR processor", std::logic_error "ASR queue already has a runner".
  void run(const QwenTranscribe& transcribe);

  std::size_t request_budget() const { return budget_; }
  std::uint64_t sample_budget() const { return sample_budget_; }

 private:
  struct Slot;
  std::uint64_t find_locked(std::uint64_t ticket) const;
  void cancel_slot_locked(Slot& slot);
  double now() const;

  std::size_t budget_;
  std::uint64_t sample_budget_;
  Clock clock_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t next_ticket_ = 1;
  bool closed_ = false;
  bool has_runner_ = false;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable slot_cv_;
};

}  // namespace quorin
