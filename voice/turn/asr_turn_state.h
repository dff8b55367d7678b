// The recognition bookkeeping of one turn: which turn and pause a request
// belongs to, the one request that may be pending, how its audio is cut from the
// rings, and how a finished recognition is cleaned, filtered and stitched into
// the turn's transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "voice/audio/audio_buffer_pool.h"
#include "voice/turn/acoustic_evidence.h"

namespace quorin {

enum class RequestKind : std::uint32_t { rolling = 0, pause_probe = 1, endpoint_tail = 2, speculative_timeout = 3 };

const char* request_kind_name(std::uint32_t kind);

struct RequestDescriptor {
  std::uint64_t request_id = 0;
  std::uint64_t pause_serial = 0;
  std::uint32_t kind = 0;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  double requested_at = 0;
  bool partial = false;
  std::uint64_t turn_serial = 0;
};

struct AsrRequestOptions {
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  double padding_ms = 0;
  std::string context;
};

struct RequestPlan {
  std::uint32_t status = 1;  // 0 planned, 1 no audio, 2 no free pool slot
  RequestDescriptor descriptor;
  audio::AudioBlock audio;
  std::string context;
  std::uint64_t samples_found = 0;
  std::uint64_t padding_samples = 0;
  std::uint32_t padding_kind = 0;  // 0 none, 1 silence, 2 ambient
};

struct AsrResultInput {
  std::string_view turn_id;
  std::string_view text;
  std::uint64_t request_id = 0;
  bool failed = false;
  bool endpointed = false;
  // Exactly one evidence source: a ring, or samples with their count.
  const audio::PcmRingBuffer* ring = nullptr;
  const float* samples = nullptr;
  std::uint64_t sample_count = 0;
  double threshold = 0;
  double peak = 0;
  double speech_ms = 0;
  double completed_at = 0;
  double completed_at_again = 0;
  double decode_ms = 0;
  double queue_ms = 0;
};

struct AccumulatedTranscript {
  std::string text;
  std::optional<std::uint64_t> end_sample;
  std::optional<std::uint64_t> start_sample;
  std::optional<double> first_at;
  std::optional<double> changed_at;
  std::optional<double> changed_request_at;
  std::optional<double> changed_decode_ms;
};

struct AccumulateOutcome {
  std::uint32_t code = 0;
  std::uint32_t branch = 0;
  bool has_branch = false;
  std::uint64_t overlap_words = 0;
  bool declined = false;
  bool changed = false;
};

struct AsrSnapshot {
  std::uint64_t pause_serial = 0;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  std::string raw;
  std::string text;
  std::uint32_t merge_code = 0;  // the branch, or 32 + the outcome when no stitch ran
  std::uint64_t overlap_words = 0;
  double decode_ms = 0;
  double queue_ms = 0;
  std::optional<std::uint64_t> accumulated_end;
};

enum class AsrEffect : std::uint32_t {
  none = 0,
  drop = 1,
  commit = 2,
  drop_non_speech = 3,
  drop_hallucination = 4,
  drop_empty = 5,
  tail = 6,
  partial = 7,
};

struct AsrResultEffects {
  std::uint32_t status = 0;  // 0 foreign, 1 stale, 2 failed, 3 ignored, 4 accepted
  AsrEffect effect = AsrEffect::none;
  bool no_pause = false;
  bool cleaned = false;
  std::string text;
  RequestDescriptor request;
  bool has_request = false;
  std::uint32_t reason = 0;
  std::optional<std::uint32_t> filter_reason;
  std::optional<double> speech_ms;
  std::optional<double> active_span_ms;
  std::optional<double> peak_ratio;
  std::optional<std::uint32_t> active_frames;
  std::optional<std::uint32_t> voiced_frames;
  std::optional<std::uint32_t> speechlike_frames;
  bool ignored = false;
  AccumulateOutcome outcome;
  bool has_outcome = false;
};

// Throws std::length_error "ASR stitch input exceeds 64 KiB" and "ASR stitched text
// exceeds 64 KiB", std::out_of_range "Invalid stitch sample", std::invalid_argument
// "Invalid stitch time".
AccumulateOutcome accumulate(AccumulatedTranscript& acc, const RequestDescriptor& d, bool final,
                             std::string_view text, double u1, double u2, double u3);

class AsrTurnState {
 public:
  void begin_turn(std::string turn_id);
  void assign_turn(std::string turn_id);
  void open_pause(double time);
  double close_pause();
  std::optional<std::uint64_t> expire_pause_probe(double now, double timeout);

  RequestPlan make_request(audio::AudioBufferPool& pool, const audio::PcmRingBuffer& main_ring,
                           const audio::PcmRingBuffer& quiet_ring, std::uint32_t kind, AsrRequestOptions& options,
                           std::uint64_t turn_start_sample, double now,
                           std::optional<std::uint64_t> accumulated_end);

  AsrResultEffects apply_result(const AsrResultInput& input);

  // Keeps a pause-probe result for reuse at the endpoint, when it is still current.
  void store_snapshot(const RequestDescriptor& d, AsrSnapshot snapshot);

  const std::string& turn_id() const { return turn_id_; }
  std::uint64_t request_counter() const { return request_counter_; }
  std::uint64_t pause_serial() const { return pause_serial_; }
  std::uint64_t turn_serial() const { return turn_serial_; }
  double pause_started_at() const { return pause_started_at_; }
  std::optional<double>& endpoint_at() { return endpoint_at_; }
  const std::optional<std::uint64_t>& probed_empty_pause() const { return probed_empty_pause_; }
  const std::optional<std::uint64_t>& last_answered() const { return last_answered_; }
  const std::optional<RequestDescriptor>& pending() const { return pending_; }
  void clear_pending() { pending_.reset(); }
  const std::optional<AsrSnapshot>& snapshot() const { return snapshot_; }
  const AccumulatedTranscript& accumulated() const { return accumulated_; }
  bool failed() const { return failed_; }

 private:
  std::uint64_t advance(std::uint64_t& counter);
  AsrResultEffects apply_taken(const AsrResultInput& input, const RequestDescriptor& d,
                               AsrResultEffects effects);

  std::string turn_id_;
  std::uint64_t request_counter_ = 0;
  std::uint64_t pause_serial_ = 0;
  std::uint64_t turn_serial_ = 0;
  double pause_started_at_ = 0;
  std::optional<double> endpoint_at_;
  std::optional<std::uint64_t> probed_empty_pause_;
  std::optional<std::uint64_t> last_answered_;
  std::optional<RequestDescriptor> pending_;
  std::optional<AsrSnapshot> snapshot_;
  AccumulatedTranscript accumulated_;
  bool failed_ = false;
};

}  // namespace quorin
