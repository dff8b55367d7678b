// The tempo and beat phase of music heard through the microphone: one analysis of
// 2 to 8 s of audio on a worker thread of its own, and the rolling requester that
// decides when an analysis is worth asking for and turns its result into a beat.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "voice/audio/audio_buffer_pool.h"
#include "voice/audio/pcm_ring_buffer.h"

namespace quorin {

struct TempoEstimate {
  double period_s = 0;
  double bpm = 0;      // one decimal
  double phase_s = 0;  // to the millisecond, from the block's first sample
  std::int32_t confidence = 0;
};

struct TempoResult {
  std::uint64_t ticket = 0;
  std::uint64_t end_position = 0;
  double end_ms = 0;
  double start_ms = 0;
  double analysis_ms = 0;
  bool cancelled = false;
  std::optional<TempoEstimate> estimate;
};

class TempoTracker {
 public:
  // Throws std::invalid_argument "Tempo capacity must hold at least two seconds",
  // std::length_error "Tempo frame capacity is too large", std::system_error.
  explicit TempoTracker(std::uint64_t capacity);
  ~TempoTracker();
  TempoTracker(const TempoTracker&) = delete;
  TempoTracker& operator=(const TempoTracker&) = delete;

  // 0 when busy or closing. Throws std::invalid_argument "Invalid tempo request",
  // std::overflow_error "Tempo ticket exhausted".
  std::uint64_t request(const audio::AudioBlock& block, std::uint64_t end_position, double end_ms);
  bool cancel(std::uint64_t ticket);
  void close();
  // A finished result, collected (the tracker becomes idle).
  std::optional<TempoResult> take_result();

  // One analysis of `count` samples on the tracker's rows; none when no tempo is found.
  // Used by the worker; callable directly while no worker analysis runs.
  std::optional<TempoEstimate> analyse(const float* samples, std::uint64_t count);

 private:
  void run();
  void cancel_locked();

  std::uint64_t capacity_;
  std::vector<float> energy_;
  std::vector<float> onset_;
  std::vector<std::pair<std::int64_t, float>> peaks_;
  std::vector<double> histogram_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint32_t state_ = 0;  // 0 idle, 1 requested, 2 running, 3 done
  bool closing_ = false;
  bool cancel_requested_ = false;
  std::uint64_t next_ticket_ = 1;
  audio::AudioBlock block_;
  TempoResult result_;
  std::thread thread_;
};

struct TempoBeat {
  double bpm = 0;
  double period_ms = 0;
  double phase_ms = 0;  // time since the latest beat at the poll
  double analysis_ms = 0;
  std::int32_t confidence = 0;
};

class RollingTempo {
 public:
  struct Limits {
    std::uint64_t capacity_samples = 128000;
    std::uint64_t minimum_samples = 64000;
    double interval_ms = 2500;
  };

  // Throws std::invalid_argument "Invalid rolling tempo limits" and the tracker's errors.
  explicit RollingTempo(Limits limits);

  bool request(const audio::PcmRingBuffer& ring, bool music_active, double now, double end_ms, double music_since,
               double music_score, double speech_score);
  std::optional<TempoBeat> poll(bool music_active, double now);
  // Gives up the awaited analysis; the ticket stays until the cancelled result is polled.
  void give_up();

  bool pending() const { return pending_; }
  std::uint64_t pending_ticket() const { return pending_ticket_; }

 private:
  Limits limits_;
  audio::AudioBufferPool pool_;
  TempoTracker tracker_;
  std::uint64_t pending_ticket_ = 0;
  bool pending_ = false;
  double last_request_ms_;
};

}  // namespace quorin
