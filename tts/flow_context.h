// One sentence of the flow language model: its context (text conditioning,
// the voice conditioning restored into the flow runner, the text prefill and
// the frame counters), the frame step that turns noise into the next 32-float
// latent, and the generation thread that hands latents to the pass.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ort_api.h"
#include "tts/engine_impl.h"
#include "tts/stage_timing.h"

namespace quorin::pocket {

inline constexpr std::size_t kLatentWidth = 32;
inline constexpr std::int64_t kConditioningWidth = 1024;
using Latent = std::array<float, kLatentWidth>;

// A sentence's token ids as an int64 tensor's values and dims ([1, N]).
struct TokenTensor {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> dims;
};

class FlowContext {
 public:
  // Sets the fields and runs the text conditioning ("text_conditioning").
  FlowContext(Engine::Impl& engine, const TokenTensor& tokens, std::int32_t max_frames, std::int32_t frames_after_eos);
  FlowContext(const FlowContext&) = delete;
  FlowContext& operator=(const FlowContext&) = delete;

  // The usual way in: text conditioning, "voice_kv_restore" of the snapshot and,
  // unless the text goes with the first frame, "text_conditioning_pass".
  static std::unique_ptr<FlowContext> from_snapshot(Engine::Impl& engine, const StateSnapshot& snapshot,
                                                    const TokenTensor& tokens, std::int32_t max_frames,
                                                    std::int32_t frames_after_eos);

  // One flow-LM step over conditioning embeddings with the given dims.
  void prefill(const float* embeddings, std::size_t count, const std::vector<std::int64_t>& dims);
  void prefill_text() { prefill(text_embeddings.data(), text_embeddings.size(), text_shape); }

  // Writes the next latent and answers true, or answers false at the end of the
  // sentence. Throws std::runtime_error "No more latents" after the end or at max_frames.
  bool next_latent(float* destination);
  // What the counters already say about the next frame step: it ends the sentence
  // without a latent (max_frames reached, or the frames after the end of speech
  // are all out), or it is sure to give one (no end-of-speech logit can end the
  // sentence at that step). Neither while the next logit decides it.
  bool ends_before_next() const;
  bool next_is_certain() const;

  Engine::Impl* engine;
  std::int32_t max_frames;
  std::int32_t frame = 0;
  std::int32_t frames_since_eos = 0;
  std::int32_t eos_frame = -1;
  std::int32_t frames_after_eos;
  bool finished = false;
  bool eos_seen = false;
  bool first_frame = true;
  float noise_std;
  platform::ort::MemoryInfo memory_info;
  StateRunner* runner;
  Latent noise{};
  Latent step_input{};
  std::vector<float> text_embeddings;
  std::vector<std::int64_t> conditioning_shape;
  std::vector<std::int64_t> text_shape;
  std::int64_t conditioning_count = 0;
  float flow_s = 1.0f, flow_t = 1.0f;
  Latent prefill_noise{};

 private:
  void fill_noise();
};

// A batch the pass may take now: its size, and whether it ends the sentence.
struct LatentBatch {
  std::size_t count = 0;
  bool last = false;
};

// The latent hand-over of one sentence between its generation thread and the pass.
struct LatentQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Latent> latents;
  bool done = false;
  bool follows = false;  // another latent is sure to come after those queued
  bool stop = false;
  std::exception_ptr error;  // a failed frame step, handed to the pass as its end

  // The batch of at most `want` latents the pass takes now, or none while it must
  // wait (caller holds `lock`). A batch is taken as soon as it is full, unless it
  // could be the sentence's last unnoticed: whether a batch is last decides how
  // much audio it holds back, so that must follow from the latents, not from
  // when the pass looked. Batches keep their size to the end, so a seed's
  // latents meet the decoder in the same groups and replay the same samples.
  std::optional<LatentBatch> batch(std::size_t want) const {
    const std::size_t queued = latents.size();
    if (done) {
      const std::size_t count = std::min(want, queued);
      return LatentBatch{count, count == queued};
    }
    if (queued > want || (queued == want && follows)) return LatentBatch{want, false};
    return std::nullopt;
  }
};

// Steps the context until the sentence ends, pushing each latent; a failure
// ends the queue with its error instead of ending the process.
void generate_latents(FlowContext& context, LatentQueue& queue, FirstChunkStages* stages) noexcept;

}  // namespace quorin::pocket
