// The voice session's front end to its sound-event worker: the last 2 s of audio, an
// activity gate, and at most every 300 ms one request over the last 0.975 s.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voice/audio/audio_buffer_pool.h"
#include "voice/audio/pcm_ring_buffer.h"
#include "voice/sound/yamnet.h"

namespace quorin {

class YamnetHost {
 public:
  // Throws std::invalid_argument "YAMNet worker required".
  explicit YamnetHost(std::unique_ptr<yamnet::Worker> worker);

  // One microphone frame; `end_sample` counts every sample written so far. Throws
  // std::invalid_argument "invalid YAMNet frame".
  void submit(const float* samples, std::size_t count, std::uint64_t end_sample, double now);
  // The result of the request in flight, once finished; other results are dropped.
  std::optional<yamnet::YamnetResult> take_result();

  yamnet::Worker& worker() { return *worker_; }
  const std::vector<std::string>& event_names() const { return event_names_; }
  std::uint64_t pending_ticket() const { return pending_ticket_; }
  bool armed() const { return armed_; }

 private:
  std::unique_ptr<yamnet::Worker> worker_;
  std::vector<std::string> event_names_;
  audio::PcmRingBuffer ring_{32000};
  audio::AudioBufferPool pool_{1, yamnet::kWindowSamples};
  std::uint64_t pending_ticket_ = 0;
  double last_request_ms_ = 0;
  bool armed_ = false;
};

}  // namespace quorin
