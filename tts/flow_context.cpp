/*
 * Produces a sentence's latents one frame at a time and hands them to the decoding pass through a
 * locked queue. A context conditions the text, restores the voice state into the flow runner and
 * feeds the text in; each frame step then takes the previous latent and fresh noise and gives the
 * next latent. The runner belongs to the engine and is shared by its contexts, so only one context
 * can be under way at a time. The generation loop steps the context outside the queue's lock and
 * takes the lock just to check for a stop or publish.
 */
#include "tts/flow_context.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tts/noise.h"
#include "tts/pocket_runtime.h"

namespace quorin::pocket {
namespace {

using platform::ort::Value;

// Gives tensors with no elements a pointer that is not null; its value is never read.
float g_empty_values[1];

Value float_tensor(const platform::ort::MemoryInfo& memory, const float* data, std::size_t count,
                   const std::vector<std::int64_t>& dims) {
  // The cast serves a tensor call that takes a mutable pointer; tensors made here are used only as
  // model inputs.
  float* p = count == 0 ? g_empty_values : const_cast<float*>(data);
  return pocket_api().float_tensor(memory, p, count, dims);
}

}  // namespace

// The temperature acts as a variance: 0.6 gives noise with a standard deviation of about 0.775.
FlowContext::FlowContext(Engine::Impl& e, const TokenTensor& tokens, std::int32_t frames, std::int32_t after_eos)
    : engine(&e),
      max_frames(frames),
      frames_after_eos(after_eos),
      noise_std(std::sqrt(e.options.temperature)),
      memory_info(pocket_api().cpu_memory()),
      runner(e.flow_runner.get()) {
  // No latent comes before the first frame, so the first step is fed 32 NaNs in place of one.
  // next_latent overwrites them with each latent it gives.
  step_input.fill(std::numeric_limits<float>::quiet_NaN());
  ScopedStage stage("text_conditioning");
  std::vector<std::int64_t> ids = tokens.ids;
  std::int64_t dummy = 0;
  Value input = pocket_api().tensor(memory_info, ids.empty() ? &dummy : ids.data(), ids.size() * 8, tokens.dims,
                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  const OrtValue* raw[1] = {input.get()};
  const auto outputs = run_session(*engine->text_conditioner, raw);
  const FloatView view = float_view(outputs.at(0));
  // Copied because the view points into the outputs, which are gone when the constructor returns,
  // while the text is fed in later.
  text_embeddings.assign(view.data, view.data + view.count);
  text_shape = view.dims;
  // Adds the batch dimension if the model left it out: [12, 1024] becomes [1, 12, 1024].
  if (text_shape.size() == 2) text_shape.insert(text_shape.begin(), 1);
}

std::unique_ptr<FlowContext> FlowContext::from_snapshot(Engine::Impl& e, const StateSnapshot& snapshot,
                                                        const TokenTensor& tokens, std::int32_t frames,
                                                        std::int32_t after_eos) {
  auto context = std::make_unique<FlowContext>(e, tokens, frames, after_eos);
  {
    ScopedStage stage("voice_kv_restore");
    // Restoring must come before the text, which builds on the voice state; done afterwards, it
    // would replace what the text pass had added.
    context->runner->restore(snapshot);
  }
  if (!e.options.text_with_first_frame) {
    ScopedStage stage("text_conditioning_pass");
    context->prefill_text();
  }
  return context;
}

// Runs the flow model with a latent sequence of length zero, so only the embeddings are taken in.
// The outputs are dropped; what counts is the state the runner carries forward.
void FlowContext::prefill(const float* embeddings, std::size_t count, const std::vector<std::int64_t>& dims) {
  const std::vector<std::int64_t> no_latent = {1, 0, static_cast<std::int64_t>(kLatentWidth)};
  std::vector<Value> inputs;
  inputs.push_back(float_tensor(memory_info, nullptr, 0, no_latent));
  inputs.push_back(float_tensor(memory_info, embeddings, count, dims));
  if (engine->flow_fused) {
    // A fused model expects a noise input even here. It gets zeros, so the prefill draws no random
    // numbers and leaves a seeded sequence untouched.
    inputs.push_back(float_tensor(memory_info, prefill_noise.data(), kLatentWidth, {1, static_cast<std::int64_t>(kLatentWidth)}));
  }
  std::vector<const OrtValue*> raw;
  for (const auto& v : inputs) raw.push_back(v.get());
  runner->step(raw);
}

void FlowContext::fill_noise() {
  ScopedStage stage("frame:rng");
  // Written as "not above zero" so that NaN, the root of a negative temperature, also gives zero
  // noise.
  if (!(noise_std > 0.0f)) {
    noise.fill(0.0f);
    return;
  }
  for (float& v : noise) v = gaussian_noise(noise_std);
  const float clamp = engine->options.noise_clamp;
  // Zero or less turns the limit off. A limit of 2 turns -2.7 into -2; values are cut, not drawn
  // again.
  if (clamp > 0.0f) {
    for (float& v : noise) v = std::clamp(v, -clamp, clamp);
  }
}

bool FlowContext::next_latent(float* destination) {
  if (finished || frame >= max_frames) throw std::runtime_error("No more latents");
  // A fused model takes the noise as an input, so it is drawn first. Otherwise it is drawn after
  // the end check, and a step that ends the sentence draws none.
  if (engine->flow_fused) fill_noise();

  // Declared outside the block because the views below point into these outputs until the latent
  // is finished.
  std::vector<Value> outputs;
  {
    ScopedStage stage("frame:main_model");
    const std::vector<std::int64_t> step_dims = {1, 1, static_cast<std::int64_t>(kLatentWidth)};
    const std::vector<std::int64_t> no_text = {1, 0, kConditioningWidth};
    std::vector<Value> inputs;
    inputs.push_back(float_tensor(memory_info, step_input.data(), kLatentWidth, step_dims));
    if (first_frame && engine->options.text_with_first_frame) {
      inputs.push_back(float_tensor(memory_info, text_embeddings.data(), text_embeddings.size(), text_shape));
    } else {
      inputs.push_back(float_tensor(memory_info, nullptr, 0, no_text));
    }
    if (engine->flow_fused) {
      inputs.push_back(float_tensor(memory_info, noise.data(), kLatentWidth, {1, static_cast<std::int64_t>(kLatentWidth)}));
    }
    std::vector<const OrtValue*> raw;
    for (const auto& v : inputs) raw.push_back(v.get());
    outputs = runner->step(raw);
  }
  first_frame = false;
  if (outputs.size() < (engine->flow_fused ? 3u : 2u)) throw std::runtime_error("Flow model gave too few outputs");
  const FloatView conditioning = float_view(outputs[0]);
  if (conditioning.dims != conditioning_shape) {
    conditioning_shape = conditioning.dims;
    conditioning_count = 1;
    for (const auto d : conditioning_shape) conditioning_count *= d < 1 ? 1 : d;
  }
  const FloatView eos = float_view(outputs[1]);
  // Without a logit the value can never pass the threshold, so speech then runs to max_frames.
  const float logit = eos.count > 0 ? eos.data[0] : -std::numeric_limits<float>::infinity();

  if (!eos_seen && logit > engine->options.eos_threshold) {
    eos_seen = true;
    eos_frame = frame;
  }
  // The step that first sees the end counts too. With frames_after_eos at 2 and the end seen at
  // frame 10, latents 10 and 11 are still given and the third step finishes. With 0, the step at
  // frame 10 gives nothing.
  if (eos_seen) {
    const std::int32_t c = frames_since_eos;
    frames_since_eos = c + 1;
    if (c >= frames_after_eos) {
      finished = true;
      return false;
    }
  }

  if (engine->flow_fused) {
    const FloatView latent = float_view(outputs[2]);
    if (latent.count < kLatentWidth) throw std::runtime_error("Flow model latent is too short");
    std::copy(latent.data, latent.data + kLatentWidth, noise.begin());
  } else {
    fill_noise();
    ScopedStage stage("frame:flow_steps");
    if (!engine->flow_head) throw std::runtime_error("Flow head is not loaded");
    const std::vector<std::int64_t> time_dims = {1, 1};
    const std::vector<std::int64_t> noise_dims = {1, static_cast<std::int64_t>(kLatentWidth)};
    // Each round moves the noise along the head's velocity by flow_step, in place, until it has
    // become the latent. The conditioning stays the same throughout.
    for (const auto& [s, t] : engine->flow_schedule) {
      flow_s = s;
      flow_t = t;
      Value c = float_tensor(memory_info, conditioning.data, static_cast<std::size_t>(conditioning_count),
                             conditioning_shape);
      Value sv = float_tensor(memory_info, &flow_s, 1, time_dims);
      Value tv = float_tensor(memory_info, &flow_t, 1, time_dims);
      Value nv = float_tensor(memory_info, noise.data(), kLatentWidth, noise_dims);
      const OrtValue* raw[4] = {c.get(), sv.get(), tv.get(), nv.get()};
      const auto flow = run_session(*engine->flow_head, raw);
      const FloatView velocity = float_view(flow.at(0));
      if (velocity.count < kLatentWidth) throw std::runtime_error("Flow head velocity is too short");
      for (std::size_t i = 0; i < kLatentWidth; ++i) noise[i] = std::fma(velocity.data[i], engine->flow_step, noise[i]);
    }
  }
  // The latent becomes the next step's input, which is how each frame follows from the one before.
  // The frame is counted only now, so a step that ends the sentence adds none.
  step_input = noise;
  std::copy(noise.begin(), noise.end(), destination);
  ++frame;
  return true;
}

// Uses the same limits as next_latent and must change with it. In the example of 2 frames after
// the end, it turns true right after latent 11, which saves a model step that would give nothing.
bool FlowContext::ends_before_next() const {
  return finished || frame >= max_frames || (eos_seen && frames_since_eos >= frames_after_eos);
}

// The step that first sees the end-of-speech logit still gives a latent unless
// no frames follow the end of speech.
bool FlowContext::next_is_certain() const { return !ends_before_next() && frames_after_eos > 0; }

void generate_latents(FlowContext& context, LatentQueue& queue, FirstChunkStages* stages) noexcept {
  try {
    if (stages) stages->mark("gen_thread_start");
    bool first = true;
    while (!context.finished && context.frame < context.max_frames) {
      {
        std::lock_guard lock(queue.lock);
        if (queue.stop) return;
      }
      Latent latent;
      // Reached when the logit ends the sentence at once, with no frames to follow; done is then
      // set below without a latent.
      if (!context.next_latent(latent.data())) break;
      if (first && stages) stages->mark("first_latent_ready");
      first = false;
      // The pass learns with the latent whether more come, so it can decode a
      // full batch at once instead of waiting a frame step for the next one.
      const bool last = context.ends_before_next();
      {
        std::lock_guard lock(queue.lock);
        // Checked again because a stop may have come during the step; that latent is dropped.
        if (queue.stop) return;
        // The latent and both flags change under one lock, so the pass never sees the final latent
        // without knowing it is the last.
        queue.latents.push_back(latent);
        queue.follows = context.next_is_certain();
        queue.done = last;
      }
      queue.ready.notify_one();
      if (last) return;
    }
  } catch (...) {
    // Unwinding has already released any lock held in the loop, so it can be taken again. The code
    // below then sets done, which wakes a waiting pass to find the error.
    std::lock_guard lock(queue.lock);
    queue.error = std::current_exception();
  }
  {
    std::lock_guard lock(queue.lock);
    queue.done = true;
  }
  queue.ready.notify_one();
}

}  // namespace quorin::pocket
