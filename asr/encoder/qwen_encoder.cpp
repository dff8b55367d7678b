/*
 * Turns a log-mel spectrogram into embedding rows for the decoder. Construction checks the named
 * tensors, packs the matrix weights into one arena and evaluates everything, so later calls only
 * read them. A call then cuts the frames into chunks, runs the stem on each, adds positions, drops
 * the rows that came from padding, and passes the rest through the attention layers and the final
 * projection. Stage numbers given to the observer follow that path: 0 to 2 for the convolutions, 3
 * and 4 around the positions, 10 upward for the layers, 40 and 41 for the end.
 */
#include "asr/encoder/qwen_encoder.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "asr/kernels/encoder_ops.h"
#include "asr/kernels/stem_convolution.h"
#include "platform/float_product.h"
#include "platform/mlx_attention.h"
#include "platform/weight_arena.h"
#include "platform/weight_file.h"

namespace quorin {
namespace mx = mlx::core;
namespace {

constexpr int kChunk = 100;
constexpr int kFramesPerPosition = 8;
// 3200 frames are exactly 32 chunks of 100, so the single-pass limit and the group size in forward
// describe the same amount of work.
constexpr int kStemBatchFrames = 3200;
constexpr int kStemBatchChunks = 32;
constexpr int kBatchedWindowPositions = 780;
constexpr float kNormEps = 1e-5f;
constexpr float kMaskValue = -1e9f;
// The natural logarithm of 10000, the ratio between the fastest and slowest position frequencies.
constexpr float kLogTimescale = 9.2103405f;
const char* const kPrefix = "audio_tower.";

// x · wᵀ + b on the float product's panels (OpenBLAS without AVX2) over the CPU
// pool: MLX's own CPU product runs at a small fraction of the machine's speed.
mx::array linear(const mx::array& x, const platform::FloatWeights& w, const mx::array& b) {
  return platform::float_product(x, w, b);
}

// The array may still be an unevaluated graph when the observer receives it.
void observe(const StageObserver& observer, unsigned stage, const mx::array& a) {
  if (observer) observer(stage, a);
}

// Moves tensors out of the caller's map, so a name can be taken only once and the map must outlive
// this object. The prefix is added here, and error messages show the name without it.
class TensorTaker {
 public:
  explicit TensorTaker(std::unordered_map<std::string, mx::array>& map) : map_(map) {}

  mx::array take(const std::string& name, const mx::Shape& shape) {
    auto it = map_.find(kPrefix + name);
    if (it == map_.end()) throw std::invalid_argument("Missing encoder tensor: " + name);
    // The array is moved out before the erase, which invalidates the iterator. A tensor that then
    // fails the check is already gone from the map.
    mx::array a = std::move(it->second);
    map_.erase(it);
    if (a.shape() != shape || !mx::issubdtype(a.dtype(), mx::floating)) {
      throw std::invalid_argument("Invalid encoder tensor: " + name);
    }
    return mx::astype(a, mx::float32);
  }

 private:
  std::unordered_map<std::string, mx::array>& map_;
};

}  // namespace

// The member defaults are the small model; the large one overrides five widths and keeps the 480
// stem channels.
EncoderDims EncoderDims::production(bool large_model) {
  EncoderDims d;
  if (large_model) {
    d.d_model = 1024;
    d.heads = 16;
    d.ffn_dim = 4096;
    d.output_dim = 2048;
    d.layers = 24;
  }
  return d;
}

// For example, 250 frames give 13 * 2 + (50 + 7) / 8 = 26 + 7 = 33 embeddings. The remainder must
// use the same rounding as the row count in forward.
std::size_t QwenEncoder::embedding_count(std::size_t frames) {
  return 13 * (frames / kChunk) + (frames % kChunk + kFramesPerPosition - 1) / kFramesPerPosition;
}

QwenEncoder::QwenEncoder(const std::string& safetensors_path, bool large_model, std::uint64_t frame_capacity) {
  // Checked before loading, so a bad capacity fails without reading the file.
  if (frame_capacity < 1 || frame_capacity > kMaxFrameCapacity) {
    throw std::invalid_argument("Invalid encoder frame capacity");
  }
  auto weights = platform::load_weight_file(safetensors_path);
  build(weights, EncoderDims::production(large_model), frame_capacity);
}

QwenEncoder::QwenEncoder(std::unordered_map<std::string, mx::array> weights, const EncoderDims& dims,
                         std::uint64_t frame_capacity) {
  if (frame_capacity < 1 || frame_capacity > kMaxFrameCapacity) {
    throw std::invalid_argument("Invalid encoder frame capacity");
  }
  build(weights, dims, frame_capacity);
}

// Consumes the map: wanted tensors are moved out, and names nobody asked for are dropped at the
// end without an error.
void QwenEncoder::build(std::unordered_map<std::string, mx::array>& weights, const EncoderDims& dims,
                        std::uint64_t frame_capacity) {
  config_ = {dims.d_model, dims.heads, dims.ffn_dim, dims.output_dim, frame_capacity};
  stem_channels_ = dims.stem_channels;
  const int d = dims.d_model, c = dims.stem_channels, f = dims.ffn_dim;
  TensorTaker t(weights);
  std::vector<mx::array> all;
  // Every product's panels in one arena on 2 MB pages: the encoder streams them
  // all at every call. Its arrays keep it alive.
  std::size_t panel_bytes = platform::float_weights_bytes(d, 16 * c) + platform::float_weights_bytes(d, d) +
                            platform::float_weights_bytes(dims.output_dim, d) +
                            platform::float_weights_bytes(c, 9) + 2 * platform::float_weights_bytes(c, 9 * c);
  // Each float_weights or stem_weights call below that takes the arena has its own term in this
  // sum. A new or resized product must change both places.
  panel_bytes += static_cast<std::size_t>(dims.layers) *
                 (platform::float_weights_bytes(3 * d, d) + platform::float_weights_bytes(d, d) +
                  platform::float_weights_bytes(f, d) + platform::float_weights_bytes(d, f));
  platform::WeightArena panels(panel_bytes);

  // The file order is channel major, while stem flattens mel major, hence the swap of the inner
  // axes. With 480 channels, channel 2 at mel position 5 moves from column 2 * 16 + 5 = 37 to
  // column 5 * 480 + 2 = 2402.
  mx::array conv_out = t.take("conv_out.weight", {d, c * 16});
  // Kept as the rows of a product over one time position's 16 x 480 stem values,
  // mel position major, channel minor.
  conv_out_ = platform::float_weights(mx::reshape(mx::swapaxes(mx::reshape(conv_out, {d, c, 16}), 1, 2), {d, 16 * c}),
                                      &panels);
  ln_post_w_ = t.take("ln_post.weight", {d});
  ln_post_b_ = t.take("ln_post.bias", {d});
  proj1_w_ = platform::float_weights(t.take("proj1.weight", {d, d}), &panels);
  proj1_b_ = t.take("proj1.bias", {d});
  proj2_w_ = platform::float_weights(t.take("proj2.weight", {dims.output_dim, d}), &panels);
  proj2_b_ = t.take("proj2.bias", {dims.output_dim});
  // The first convolution reads the single-channel spectrogram, the other two read the previous
  // one's output. stem indexes these vectors by position, so the push order matters.
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "conv2d" + std::to_string(i);
    conv_w_.push_back(asr::stem_weights(t.take(name + ".weight", {c, 3, 3, i == 1 ? 1 : c}), &panels));
    conv_b_.push_back(t.take(name + ".bias", {c}));
  }
  for (int i = 0; i < dims.layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    mx::array an_w = t.take(p + "self_attn_layer_norm.weight", {d});
    mx::array an_b = t.take(p + "self_attn_layer_norm.bias", {d});
    mx::array fn_w = t.take(p + "final_layer_norm.weight", {d});
    mx::array fn_b = t.take(p + "final_layer_norm.bias", {d});
    mx::array q_w = t.take(p + "self_attn.q_proj.weight", {d, d});
    mx::array q_b = t.take(p + "self_attn.q_proj.bias", {d});
    mx::array k_w = t.take(p + "self_attn.k_proj.weight", {d, d});
    mx::array k_b = t.take(p + "self_attn.k_proj.bias", {d});
    mx::array v_w = t.take(p + "self_attn.v_proj.weight", {d, d});
    mx::array v_b = t.take(p + "self_attn.v_proj.bias", {d});
    mx::array o_w = t.take(p + "self_attn.out_proj.weight", {d, d});
    mx::array o_b = t.take(p + "self_attn.out_proj.bias", {d});
    mx::array fc1_w = t.take(p + "fc1.weight", {f, d});
    mx::array fc1_b = t.take(p + "fc1.bias", {f});
    mx::array fc2_w = t.take(p + "fc2.weight", {d, f});
    mx::array fc2_b = t.take(p + "fc2.bias", {d});
    // Stacking the three along the output axis lets one product compute them together. forward
    // splits the result at d and 2d, so the order q, k, v must stay.
    mx::array qkv_w = mx::concatenate({q_w, k_w, v_w}, 0);
    mx::array qkv_b = mx::concatenate({q_b, k_b, v_b}, 0);
    mx::eval({qkv_w, qkv_b});
    // Aggregate initialisation: the values must follow the field order of Layer.
    layers_.push_back({an_w, an_b, fn_w, fn_b, platform::float_weights(qkv_w, &panels), qkv_b,
                       platform::float_weights(o_w, &panels), o_b, platform::float_weights(fc1_w, &panels), fc1_b,
                       platform::float_weights(fc2_w, &panels), fc2_b});
  }

  all = {conv_out_->data, *ln_post_w_, *ln_post_b_, proj1_w_->data, *proj1_b_, proj2_w_->data, *proj2_b_};
  for (int i = 0; i < 3; ++i) {
    all.push_back(conv_w_[i].data);
    all.push_back(conv_b_[i]);
  }
  for (const Layer& l : layers_) {
    for (const mx::array* a : {&l.attn_norm_w, &l.attn_norm_b, &l.final_norm_w, &l.final_norm_b, &l.qkv_w.data,
                               &l.qkv_b, &l.out_w.data, &l.out_b, &l.fc1_w.data, &l.fc1_b, &l.fc2_w.data, &l.fc2_b}) {
      all.push_back(*a);
    }
  }
  // Loading and type conversion may be lazy until here; evaluating now keeps that cost out of the
  // first encode call.
  mx::eval(all);
  weights.clear();
}

mx::array QwenEncoder::encode(const float* features, std::size_t frames, const StageObserver& observer) {
  if (features == nullptr || frames == 0 || frames > config_.frame_capacity) {
    throw std::invalid_argument("Invalid encoder features");
  }
  // This constructor copies the samples, so the caller may reuse its buffer as soon as encode
  // returns, even though the result is lazy.
  mx::array input(features, {1, kMelBins, static_cast<int>(frames)}, mx::float32);
  return forward(input, observer, false);
}

// Three stride-2 convolutions with GELU, then conv_out folds the 16 remaining
// mel positions: [chunks, 128, L, 1] -> [chunks, P, d_model]. All four are
// matrix products: conv_out's window is the whole mel axis of one time position,
// so it is a linear layer over that position's 16 x 480 values.
mx::array QwenEncoder::stem(const mx::array& chunks, const StageObserver& observer, bool keep) const {
  mx::array x = chunks;
  for (int i = 0; i < 3; ++i) {
    x = asr::stem_convolution_gelu(x, conv_w_[i], conv_b_[i]);
    if (keep) observe(observer, static_cast<unsigned>(i), x);
  }
  // Time moves ahead of mel before flattening, so each row holds one time position in the
  // mel-major order that conv_out_ was rearranged to in build.
  const int n = x.shape(0), mel = x.shape(1), positions = x.shape(2), channels = x.shape(3);
  const mx::array rows = mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {n, positions, mel * channels});
  return platform::float_product(rows, *conv_out_, std::nullopt);
}

// Caches the table for one count. The reference points at the member, which a call with another
// count replaces. The cache is written without a lock, so calls on one encoder must not overlap.
const mx::array& QwenEncoder::positions(int count) {
  if (!position_table_ || position_count_ != count) {
    const int half = config_.d_model / 2;
    mx::array j = mx::arange(0, half, mx::float32);
    // Dividing by half - 1 makes the frequencies run from 1 at the first column to 1/10000 at the
    // last. Sines fill the first half of the width, cosines the second.
    mx::array inv = mx::exp(j * (-kLogTimescale / static_cast<float>(half - 1)));
    mx::array p = mx::reshape(mx::arange(0, count, mx::float32), {count, 1});
    mx::array angle = p * mx::reshape(inv, {1, half});
    mx::array table = mx::expand_dims(mx::concatenate({mx::sin(angle), mx::cos(angle)}, 1), 0);
    mx::eval(table);
    position_table_ = table;
    position_count_ = count;
  }
  return *position_table_;
}

mx::array QwenEncoder::forward(const mx::array& features, const StageObserver& observer, bool evaluate) {
  if (features.ndim() != 3 || features.shape(0) != 1 || features.shape(1) != kMelBins ||
      features.dtype() != mx::float32 || features.shape(2) < 1 ||
      static_cast<std::uint64_t>(features.shape(2)) > config_.frame_capacity) {
    throw std::invalid_argument("Invalid encoder feature tensor");
  }
  const int d = config_.d_model;
  const int frames = features.shape(2);
  // 250 frames give 3 chunks of length 100 with 50 real frames in the last. An input of 60 frames
  // is one chunk of length 60 and needs no padding.
  const int chunks = (frames + kChunk - 1) / kChunk;
  const int length = std::min(frames, kChunk);
  const int last_length = frames - (chunks - 1) * kChunk;

  // [1, 128, T] -> zero-padded [chunks, 128, L, 1]: batch, mel, time, channel.
  mx::array x = mx::reshape(features, {kMelBins, frames});
  if (chunks * length > frames) x = mx::pad(x, {{0, 0}, {0, chunks * length - frames}});
  // Time is contiguous within a mel row, so the split into chunks must come before the transpose.
  x = mx::expand_dims(mx::transpose(mx::reshape(x, {kMelBins, chunks, length}), {1, 0, 2}), 3);

  if (frames <= kStemBatchFrames) {
    x = stem(x, observer, true);
  } else {
    // Groups of 32 chunks, each evaluated before the next, bound the stem's
    // intermediates on long inputs.
    std::vector<mx::array> outs;
    std::vector<std::vector<mx::array>> kept(3);
    for (int first = 0; first < chunks; first += kStemBatchChunks) {
      const int count = std::min(kStemBatchChunks, chunks - first);
      mx::array g = mx::slice(x, {first, 0, 0, 0}, {first + count, kMelBins, length, 1});
      std::vector<mx::array> stages;
      StageObserver keep_stage;
      // Stage outputs are collected per group and joined along the chunk axis afterwards, so the
      // observer sees each stage once, in the same shape as on the single-pass path.
      if (observer) keep_stage = [&stages](unsigned, const mx::array& a) { stages.push_back(a); };
      mx::array out = stem(g, keep_stage, static_cast<bool>(observer));
      mx::eval(out);
      outs.push_back(out);
      for (std::size_t s = 0; s < stages.size(); ++s) kept[s].push_back(stages[s]);
    }
    if (observer) {
      for (unsigned s = 0; s < 3; ++s) observer(s, mx::concatenate(kept[s], 0));
    }
    x = mx::concatenate(outs, 0);
  }
  observe(observer, 3, x);

  const int p_count = x.shape(1);
  // The table broadcasts over the chunk axis, so position numbers restart at 0 in each chunk.
  x = x + positions(p_count);
  // Only the last chunk holds padding, so the real rows form a prefix after flattening. With 250
  // frames, 2 * 13 + 7 = 33 of 39 rows remain.
  const int n = (chunks - 1) * p_count + (last_length + kFramesPerPosition - 1) / kFramesPerPosition;
  x = mx::slice(mx::reshape(x, {chunks * p_count, d}), {0, 0}, {n, d});
  observe(observer, 4, x);

  // Attention spans eight chunks: 8 * 13 = 104 positions, or 800 frames.
  const int window = kFramesPerPosition * p_count;
  const int windows = (n + window - 1) / window;
  std::optional<mx::array> mask;
  // Long inputs put windows on the batch axis, so scores grow with the window instead of the whole
  // length. For n = 1000 that is 10 * 104 * 104 = 108160 scores per head, against 1000000 for one
  // masked square.
  const bool batched = n >= kBatchedWindowPositions && windows > 1;
  if (batched) {
    const int padded = windows * window;
    // With n = 1000 the ten windows hold 1040 rows, and the mask hides the last 40 as keys. Their
    // own outputs are still computed, then cut off after the layers.
    if (padded > n) {
      x = mx::pad(x, {{0, padded - n}, {0, 0}});
      mx::array key = mx::arange(0, padded, mx::int32);
      mx::array m = mx::where(mx::greater_equal(key, mx::array(n)), mx::array(kMaskValue), mx::array(0.0f));
      mask = mx::reshape(m, {windows, 1, 1, window});
    }
    x = mx::reshape(x, {windows, window, d});
  } else {
    if (windows > 1) {
      // Rows see each other only when their window numbers match: with a window of 104, rows 103
      // and 104 fall in windows 0 and 1 and are masked from each other.
      mx::array id = mx::floor_divide(mx::arange(0, n, mx::int32), mx::array(window));
      mx::array same = mx::equal(mx::reshape(id, {n, 1}), mx::reshape(id, {1, n}));
      mask = mx::reshape(mx::where(same, mx::array(0.0f), mx::array(kMaskValue)), {1, 1, n, n});
    }
    x = mx::reshape(x, {1, n, d});
  }

  const int heads = config_.heads;
  const int head_width = d / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_width));
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const Layer& l = layers_[i];
    const int b = x.shape(0), s = x.shape(1);
    // Normalisation comes before each sublayer, while the residual adds the unnormalised x. h is
    // only the input of the sublayer.
    mx::array h = asr::layer_norm(x, l.attn_norm_w, l.attn_norm_b, kNormEps);
    mx::array qkv = linear(h, l.qkv_w, l.qkv_b);
    // The split points cut the last axis back into q, k and v, each then reshaped to [b, heads, s,
    // head_width].
    auto parts = mx::split(qkv, mx::Shape{d, 2 * d}, 2);
    for (auto& part : parts) part = mx::transpose(mx::reshape(part, {b, s, heads, head_width}), {0, 2, 1, 3});
    // The pooled attention reads q, k and v through their strides, one task per query row.
    mx::array o = platform::attention_rows(parts[0], parts[1], parts[2], scale, mask, false);
    // The residual adds and GELU run in the products' own tasks.
    x = asr::linear_residual(o, l.out_w, l.out_b, x);
    h = asr::layer_norm(x, l.final_norm_w, l.final_norm_b, kNormEps);
    x = asr::linear_residual(asr::linear_gelu(h, l.fc1_w, l.fc1_b), l.fc2_w, l.fc2_b, x);
    // On the batched path these arrays are [windows, window, d] and include padded rows; otherwise
    // they are [1, n, d]. Beyond 30 layers the numbers would collide with stage 40.
    observe(observer, 10 + static_cast<unsigned>(i), x);
  }

  x = mx::reshape(x, {-1, d});
  // Padding sits at the end of the last window, so after flattening a prefix slice removes it
  // before the projection.
  if (batched) x = mx::slice(x, {0, 0}, {n, d});
  x = asr::layer_norm(x, *ln_post_w_, *ln_post_b_, kNormEps);
  observe(observer, 40, x);
  x = linear(asr::linear_gelu(x, *proj1_w_, *proj1_b_), *proj2_w_, *proj2_b_);
  observe(observer, 41, x);
  if (evaluate) mx::eval(x);
  return x;
}

}  // namespace quorin
