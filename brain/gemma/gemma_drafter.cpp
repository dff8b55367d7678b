/*
 * Loads a four-layer drafter and runs it for one query position at a time. Loading checks the
 * configuration before it reads the weights, and it must use up every tensor of the file.
 * `forward` computes only queries: its layers attend over the keys and values that the target
 * model has already stored, three layers on the sliding pair and the last on the full pair. It
 * finds projections and norms by index, so the order in which `load` pushes them is part of the
 * contract.
 */
#include "brain/gemma/gemma_drafter.h"

#include "brain/api/mlx_support.h"
#include "brain/gemma/gemma_e4b.h"
#include "brain/gemma/gemma_vocabulary.h"
#include "platform/weight_file.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

namespace quorin {

namespace mx = mlx::core;

namespace {

constexpr float kNormEps = 1e-6f;
constexpr int kGroup = 64;
constexpr std::int32_t kFullRowLimit = 131072;

mx::array norm(const mx::array& x, const std::optional<mx::array>& weight) {
  return brain::rms_norm(x, weight, kNormEps);
}

// Layer 3 is the one full-attention layer, a place that `load` enforces through the layer types.
int head_dim_of(const GemmaDrafterDims& d, int layer) { return layer == 3 ? d.global_head_dim : d.head_dim; }

}  // namespace

void check_shared_kv(const mx::array& keys, const mx::array& values, int heads, int dim, int most_rows) {
  // The rank comes first, because the later `shape` calls need four axes. The values are compared
  // with the keys, so the checks on the keys hold for both.
  const bool ok = keys.ndim() == 4 && keys.shape(0) == 1 && keys.shape(1) == heads && keys.shape(2) >= 1 &&
                  keys.shape(2) <= most_rows && keys.shape(3) == dim && keys.dtype() == mx::bfloat16 &&
                  values.shape() == keys.shape() && values.dtype() == mx::bfloat16;
  if (!ok) throw std::invalid_argument("Invalid shared drafter KV");
}

// Builds an additive mask for the single query at position q over `rows` stored rows: 0 where it
// may look, minus infinity where it may not. An empty result means that no mask is applied.
std::optional<mx::array> drafter_attention_mask(std::int32_t q, std::int32_t c, std::int32_t rows, bool full,
                                                std::int32_t window) {
  mx::array j = mx::arange(0, rows, mx::int32);
  std::optional<mx::array> visible;
  if (full) {
    // Rows from c on are hidden, so with c at or above `rows` nothing is left to hide. For 10 rows
    // and c = 8, rows 8 and 9 are masked.
    if (rows <= c) return std::nullopt;
    visible = mx::less(j, mx::array(c));
  } else {
    // A sliding storage may hold only the latest rows, so positions beyond its end are clamped to
    // it. With a window of 1024, 1027 rows and q = c = 5000, both become 1027 and rows 4..1026
    // stay visible.
    const std::int32_t qs = std::min(q, rows);
    const std::int32_t cs = std::min(c, rows);
    // The distance to the query is largest at the first or the last row, so testing these two
    // shows that the whole storage lies within the window.
    if (rows <= window && qs <= window - 1 && rows - 1 - qs <= window - 1) return std::nullopt;
    mx::array d = mx::subtract(mx::array(qs), j);
    visible = mx::logical_and(mx::logical_and(mx::greater(d, mx::array(-window)), mx::less(d, mx::array(window))),
                              mx::less(j, mx::array(cs)));
  }
  mx::array m = mx::where(*visible, mx::array(0.0f, mx::bfloat16),
                          mx::array(-std::numeric_limits<float>::infinity(), mx::bfloat16));
  // The axes of size 1 broadcast one row of mask values over all heads.
  return mx::reshape(m, {1, 1, 1, rows});
}

GemmaDrafter::GemmaDrafter(const std::filesystem::path& folder) { load(folder); }

GemmaDrafter::GemmaDrafter(const std::filesystem::path& folder, const GemmaDrafterDims& dims) : dims_(dims) {
  load(folder);
}

// Fails with an exception on the first mismatch, so a constructor either yields a complete drafter
// or none.
void GemmaDrafter::load(const std::filesystem::path& folder) {
  const GemmaDrafterDims& d = dims_;
  const std::filesystem::path config_path = folder / "config.json";
  // Tested before parsing, so an oversized file is never read into memory as JSON.
  if (std::filesystem::file_size(config_path) > kDrafterConfigLimit) {
    throw std::invalid_argument("Oversized drafter config");
  }
  std::ifstream in(config_path, std::ios::binary);
  const nlohmann::json config = nlohmann::json::parse(in);
  const nlohmann::json& quant = config.at("quantization");
  if (config.at("model_type") != "gemma4_unified_assistant" || config.at("backbone_hidden_size") != d.backbone ||
      config.at("use_ordered_embeddings") != false || config.at("tie_word_embeddings") != true ||
      quant.at("bits") != 4 || quant.at("group_size") != 64 || quant.at("mode") != "affine") {
    throw std::invalid_argument("Unsupported Gemma assistant configuration");
  }
  const nlohmann::json& text = config.at("text_config");
  // Walked in key order, so the first differing member is the one reported.
  const nlohmann::json expected = {
      {"attention_bias", false},
      {"enable_moe_block", false},
      {"final_logit_softcapping", nullptr},
      {"global_head_dim", d.global_head_dim},
      {"head_dim", d.head_dim},
      {"hidden_activation", "gelu_pytorch_tanh"},
      {"hidden_size", d.hidden},
      {"hidden_size_per_layer_input", 0},
      {"intermediate_size", d.intermediate},
      {"num_attention_heads", d.heads},
      {"num_global_key_value_heads", d.global_kv_heads},
      {"num_hidden_layers", 4},
      {"num_key_value_heads", d.kv_heads},
      {"num_kv_shared_layers", 4},
      {"rms_norm_eps", 1e-6},
      {"sliding_window", d.sliding_window},
      {"use_double_wide_mlp", false},
  };
  // `at` also throws on a missing key, so `final_logit_softcapping` must be present and null;
  // leaving it out is not enough.
  for (const auto& [key, value] : expected.items()) {
    if (text.at(key) != value) throw std::invalid_argument("Unsupported Gemma assistant field: " + key);
  }
  // `forward` and `head_dim_of` treat index 3 as the full layer, so any other order would pair
  // layers with the wrong keys and angles.
  const nlohmann::json layer_types = {"sliding_attention", "sliding_attention", "sliding_attention", "full_attention"};
  if (text.at("layer_types") != layer_types) throw std::invalid_argument("Unsupported drafter layer order");
  const nlohmann::json& rope = text.at("rope_parameters");
  const nlohmann::json& sliding = rope.at("sliding_attention");
  const nlohmann::json& global = rope.at("full_attention");
  // The same values are built into the code: the sliding base in `forward`, the global base and
  // the rotated quarter in `rope_periods`. Another configuration would load but rotate wrongly.
  if (sliding.at("rope_theta") != 10000.0 || sliding.at("rope_type") != "default" ||
      global.at("rope_theta") != 1000000.0 || global.at("rope_type") != "proportional" ||
      global.at("partial_rotary_factor") != 0.25) {
    throw std::invalid_argument("Unsupported drafter RoPE");
  }

  auto tensors = platform::load_weight_file((folder / "model.safetensors").string());
  // Hands out each tensor once and removes it from the map, so what remains at the end is exactly
  // what no layer asked for.
  auto take = [&](const std::string& name, const mx::Shape& shape, mx::Dtype dtype) {
    auto it = tensors.find(name);
    if (it == tensors.end() || it->second.shape() != shape || it->second.dtype() != dtype) {
      throw std::invalid_argument("Invalid drafter weight: " + name);
    }
    // Moved out before the erase, which destroys the map's element and invalidates the iterator.
    mx::array a = std::move(it->second);
    tensors.erase(it);
    return a;
  };
  auto linear = [&](const std::string& name, int in, int out) {
    // Eight 4-bit weights share one 32-bit word, and each group of 64 inputs has one scale and one
    // bias. For 1024 inputs and 8192 outputs the words are {8192, 128} and the scales {8192, 16}.
    mx::array w = take(name + ".weight", {out, in / 8}, mx::uint32);
    mx::array s = take(name + ".scales", {out, in / kGroup}, mx::bfloat16);
    mx::array b = take(name + ".biases", {out, in / kGroup}, mx::bfloat16);
    return QuantizedLinear{w, s, b};
  };
  // The input is twice the target's width. `forward` uses these three as indices 0, 1 and 2; the
  // embedding comes last and doubles as the output head, in line with the tied embeddings required
  // above.
  projections.push_back(linear("pre_projection", 2 * d.backbone, d.hidden));
  projections.push_back(linear("post_projection", d.hidden, d.backbone));
  projections.push_back(linear("model.embed_tokens", d.hidden, kGemmaVocabularySize));
  final_norm = take("model.norm.weight", {d.hidden}, mx::bfloat16);
  for (int i = 0; i < 4; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    const int hd = head_dim_of(d, i);
    Layer layer;
    // Indices 0 to 4 are query, output, gate, up and down. There are no key or value projections,
    // because both come from the target.
    layer.projections.push_back(linear(p + "self_attn.q_proj", d.hidden, d.heads * hd));
    layer.projections.push_back(linear(p + "self_attn.o_proj", d.heads * hd, d.hidden));
    layer.projections.push_back(linear(p + "mlp.gate_proj", d.hidden, d.intermediate));
    layer.projections.push_back(linear(p + "mlp.up_proj", d.hidden, d.intermediate));
    layer.projections.push_back(linear(p + "mlp.down_proj", d.intermediate, d.hidden));
    for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight",
                          "pre_feedforward_layernorm.weight", "post_feedforward_layernorm.weight"}) {
      layer.norms.push_back(take(p + n, {d.hidden}, mx::bfloat16));
    }
    // The query norm has the width of one head, since it is applied after the split into heads. It
    // becomes norm 4 and the layer scalar norm 5.
    layer.norms.push_back(take(p + "self_attn.q_norm.weight", {hd}, mx::bfloat16));
    layer.norms.push_back(take(p + "layer_scalar", {1}, mx::bfloat16));
    layers.push_back(std::move(layer));
  }
  if (!tensors.empty()) throw std::invalid_argument("Unexpected assistant weights");

  const int k = d.global_head_dim;
  mx::array exponents = mx::divide(mx::arange(0, k / 4, 2, mx::float32), mx::array(static_cast<float>(k)));
  // For a head width of 512 the exponents are 0/512, 2/512, ... 126/512, which gives 64 finite
  // periods. Another 256 - 64 = 192 are infinite and leave their pairs unrotated, so a quarter of
  // the 256 pairs turns.
  rope_periods = mx::concatenate({mx::power(mx::array(1000000.0f), exponents),
                                  mx::full({k / 2 - k / 8}, std::numeric_limits<float>::infinity(), mx::float32)});
  std::vector<mx::array> resident = {*final_norm, *rope_periods};
  auto keep = [&](const QuantizedLinear& p) {
    resident.push_back(p.weight);
    resident.push_back(p.scales);
    resident.push_back(p.biases);
  };
  for (const QuantizedLinear& p : projections) keep(p);
  for (const Layer& layer : layers) {
    for (const QuantizedLinear& p : layer.projections) keep(p);
    for (const mx::array& n : layer.norms) resident.push_back(n);
  }
  // MLX arrays are lazy; evaluating them together here brings the weights into memory now and not
  // during the first draft.
  mx::eval(resident);
}

// Takes one [1, 1, 2 * backbone] input and returns a vector of the target's width together with
// the vocabulary logits. q is the query position for the angles, c the number of positions it may
// see.
std::pair<mx::array, mx::array> GemmaDrafter::forward(const mx::array& x, const SharedKv& sliding, const SharedKv& full,
                                                      std::int32_t q, std::int32_t c) const {
  const GemmaDrafterDims& d = dims_;
  if (x.shape() != mx::Shape{1, 1, 2 * d.backbone} || x.dtype() != mx::bfloat16 || c < 1 || c > kFullRowLimit ||
      q < 0 || q >= kFullRowLimit) {
    throw std::invalid_argument("Invalid drafter input");
  }
  // The target's sliding pair holds at most a window of rows plus one 512-token step.
  check_shared_kv(sliding.first, sliding.second, d.kv_heads, d.head_dim, d.sliding_window + 511);
  check_shared_kv(full.first, full.second, d.global_kv_heads, d.global_head_dim, kFullRowLimit);
  // Built once for each kind of attention, because the row counts do not change from layer to
  // layer.
  const std::optional<mx::array> sliding_mask =
      drafter_attention_mask(q, c, sliding.first.shape(2), false, d.sliding_window);
  const std::optional<mx::array> full_mask = drafter_attention_mask(q, c, full.first.shape(2), true, d.sliding_window);

  // The one query position's angles, shared by the layers of each kind.
  const brain::RopeAngles sliding_angles = brain::rope_angles(1, q, head_dim_of(d, 0), 10000.0f);
  const brain::RopeAngles global_angles = brain::rope_angles(1, q, *rope_periods);
  mx::array h = quantized_linear(projections[0], x);
  for (int i = 0; i < 4; ++i) {
    const Layer& layer = layers[static_cast<std::size_t>(i)];
    const bool global = i == 3;
    const int hd = head_dim_of(d, i);
    const SharedKv& kv = global ? full : sliding;
    const std::optional<mx::array>& mask = global ? full_mask : sliding_mask;
    mx::array n = norm(h, layer.norms[0]);
    mx::array qh = norm(mx::reshape(quantized_linear(layer.projections[0], n), {1, 1, d.heads, hd}), layer.norms[4]);
    // Only the query is rotated; the shared keys go into the attention as they were stored.
    qh = brain::rope_heads(qh, global ? global_angles : sliding_angles);
    mx::array a = brain::attention(qh, kv.first, kv.second, 1.0f, mask, false);
    // The heads move back next to each other before they are joined: 16 * 256 = 4096 values in a
    // sliding layer, 16 * 512 = 8192 in the full one.
    a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, 1, d.heads * hd});
    h = mx::add(h, norm(quantized_linear(layer.projections[1], a), layer.norms[1]));
    mx::array f = norm(h, layer.norms[2]);
    mx::array m = quantized_linear(layer.projections[4], gelu_gate(quantized_linear(layer.projections[2], f),
                                                                   quantized_linear(layer.projections[3], f)));
    // The scalar multiplies the whole sum, including the part carried past the layer, not just the
    // feed-forward output.
    h = mx::multiply(mx::add(h, norm(m, layer.norms[3])), layer.norms[5]);
  }
  h = norm(h, final_norm);
  // Both results come from the same normalized state: one goes back to the target's width, the
  // other through the embedding weights to the logits.
  return {quantized_linear(projections[1], h), quantized_linear(projections[2], h)};
}

}  // namespace quorin
