/*
 * Loads a layered language model from a folder of quantized weight shards and runs tokens through
 * it. Loading checks the configuration against the expected dimensions, gathers the wanted tensors
 * by name, and builds each layer by taking tensors out of a map, so that leftovers reveal an
 * unexpected layout. A forward pass first derives a small extra input for every layer from the
 * token ids and their embeddings, then runs the layers in order. The first layers append to their
 * own caches; the later ones attend over the newest keys and values of their kind, sliding or
 * full, so the order of layers matters.
 */
#include "brain/gemma/gemma_e4b.h"

#include "brain/api/mlx_support.h"
#include "brain/gemma/gemma_fused_step.h"
#include "brain/gemma/gemma_vocabulary.h"
#include "brain/gemma/model_file_faults.h"
#include "platform/weight_file.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace quorin {

namespace mx = mlx::core;

namespace {

// The configuration check demands the same value under "rms_norm_eps"; the two must change
// together.
constexpr float kNormEps = 1e-6f;
// The number of weights that share one scale and one bias, tied to the group_size that the
// configuration check accepts.
constexpr int kGroup = 64;
// Tensors whose names lack this prefix are skipped, and it is cut off the names that are kept.
const char* const kPrefix = "language_model.model.";

// Without a weight the input is normalised but not scaled, as forward does for the attention
// values.
mx::array norm(const mx::array& x, const std::optional<mx::array>& weight) {
  return brain::rms_norm(x, weight, kNormEps);
}

[[noreturn]] void unsupported_quantization() { throw std::invalid_argument("Unsupported E4B quantization/vocabulary"); }

void check_config(const nlohmann::json& config, const nlohmann::json& text, const GemmaDims& d,
                  const std::filesystem::path& file) {
  // Walked in key order, so the first differing key is the one reported.
  const nlohmann::json expected = {
      {"attention_bias", false},
      {"attention_k_eq_v", false},
      {"enable_moe_block", false},
      {"global_head_dim", d.global_head_dim},
      {"head_dim", d.head_dim},
      {"hidden_activation", "gelu_pytorch_tanh"},
      {"hidden_size", d.hidden},
      {"hidden_size_per_layer_input", d.per_layer},
      {"intermediate_size", d.intermediate},
      {"num_attention_heads", d.heads},
      {"num_hidden_layers", d.layers},
      {"num_key_value_heads", d.e4b_kv_heads},
      {"num_kv_shared_layers", d.layers - d.kv_layers},
      {"rms_norm_eps", 1e-6},
      {"sliding_window", d.sliding_window},
      {"use_double_wide_mlp", false},
  };
  // at() throws when a key is missing, so an absent setting is refused just as a differing one is.
  for (const auto& [key, value] : expected.items()) {
    const nlohmann::json& found = text.at(key);
    if (found != value) {
      throw std::invalid_argument("Unsupported E4B configuration: " + key + ": " + config_value_fault(file, &found, value));
    }
  }
  // The tensor shapes and the products below are written for this one format, so another bit width
  // or group size has to fail here.
  const nlohmann::json& quant = config.at("quantization");
  if (quant.at("group_size") != 64 || quant.at("bits") != 4 || quant.at("mode") != "affine") unsupported_quantization();
  if (text.at("vocab_size") != kGemmaVocabularySize || text.at("vocab_size_per_layer_input") != kGemmaVocabularySize ||
      text.at("final_logit_softcapping") != 30.0 || text.at("tie_word_embeddings") != true) {
    unsupported_quantization();
  }
  // An absent key is accepted and means the same as false.
  auto traditional = text.find("rope_traditional");
  if (traditional != text.end() && *traditional != false) unsupported_quantization();
  // These values are also written as constants in forward and full_periods, so a model with others
  // would load and then rotate by the wrong angles.
  const nlohmann::json& rope = text.at("rope_parameters");
  if (rope.at("sliding_attention").at("rope_theta") != 10000.0 ||
      rope.at("full_attention").at("rope_theta") != 1000000.0 ||
      rope.at("full_attention").at("partial_rotary_factor") != 0.25) {
    throw std::invalid_argument("Unsupported E4B RoPE");
  }
  // Only the number of entries is checked here; load compares each entry with its layer as it
  // builds them.
  const nlohmann::json& types = text.at("layer_types");
  if (!types.is_array() || types.size() != static_cast<std::size_t>(d.layers)) {
    throw std::invalid_argument("Invalid E4B layers");
  }
}

// Only the first quarter of a full head turns, at frequencies spaced as if the
// whole head rotated; an infinite period leaves its pair still.
mx::array full_periods(int k) {
  // For a head width of 256 this gives 32 exponents, 0/256, 2/256 up to 62/256, and so 32 finite
  // periods. Another 128 - 32 = 96 infinite ones follow, which makes 128, one for each pair of the
  // head.
  mx::array exponents = mx::divide(mx::arange(0, k / 4, 2, mx::float32), mx::array(static_cast<float>(k)));
  mx::array periods = mx::power(mx::array(1000000.0f), exponents);
  mx::array still = mx::full({k / 2 - k / 8}, std::numeric_limits<float>::infinity(), mx::float32);
  return mx::concatenate({periods, still});
}

// Empties t as it goes. Full layers have a different head width from sliding ones, so the expected
// shapes of the query, key, value and output projections depend on the layer's number.
GemmaE4B::Layer build_layer(E4bTensorMap& t, int l, const GemmaDims& d) {
  const bool full = GemmaDims::full_layer(l);
  const int hd = full ? d.global_head_dim : d.head_dim;
  const int h = d.hidden;
  const int q_width = d.heads * hd;
  // Braced initialisers run in order, so the tensors are taken in the layer's order.
  GemmaE4B::Layer layer{take_e4b_linear(t, "self_attn.q_proj", h, q_width),
                        take_e4b_linear(t, "self_attn.o_proj", q_width, h),
                        take_e4b_linear(t, "mlp.gate_proj", h, d.intermediate),
                        take_e4b_linear(t, "mlp.up_proj", h, d.intermediate),
                        take_e4b_linear(t, "mlp.down_proj", d.intermediate, h),
                        take_e4b_linear(t, "per_layer_input_gate", h, d.per_layer),
                        take_e4b_linear(t, "per_layer_projection", d.per_layer, h),
                        std::nullopt,
                        std::nullopt,
                        {},
                        full};
  // forward reads the norms by position, so the order of the pushes is fixed: 0 to 4 are these
  // five, 5 is the query norm, 6 the layer scalar and 7 the key norm, which exists only in layers
  // with a cache of their own.
  for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight", "pre_feedforward_layernorm.weight",
                        "post_feedforward_layernorm.weight", "post_per_layer_input_norm.weight"}) {
    layer.norms.push_back(take_e4b_tensor(t, n, {h}, mx::bfloat16));
  }
  layer.norms.push_back(take_e4b_tensor(t, "self_attn.q_norm.weight", {hd}, mx::bfloat16));
  layer.norms.push_back(take_e4b_tensor(t, "layer_scalar", {1}, mx::bfloat16));
  if (l < d.kv_layers) {
    layer.k_proj = take_e4b_linear(t, "self_attn.k_proj", h, d.e4b_kv_heads * hd);
    layer.v_proj = take_e4b_linear(t, "self_attn.v_proj", h, d.e4b_kv_heads * hd);
    layer.norms.push_back(take_e4b_tensor(t, "self_attn.k_norm.weight", {hd}, mx::bfloat16));
    // Everything known has been taken by now, so whatever is left is a tensor this code would
    // silently ignore.
    if (!t.empty()) throw std::invalid_argument("Unexpected E4B tensor: " + t.begin()->first);
  } else {
    // Shared layers may still carry key-value tensors; they are never read.
    for (const auto& [name, a] : t) {
      // The prefix test covers the weight, scales and biases of both projections; any other
      // leftover is still an error.
      if (!name.starts_with("self_attn.k_proj") && !name.starts_with("self_attn.v_proj") &&
          name != "self_attn.k_norm.weight") {
        throw std::invalid_argument("Unexpected E4B tensor: " + name);
      }
    }
  }
  return layer;
}

}  // namespace

// Moves the tensor out and erases its entry, which is what makes the leftover checks work. A
// missing name, a wrong shape and a wrong type give the same error, and eval makes the data be
// read now, not in the first step.
mx::array take_e4b_tensor(E4bTensorMap& tensors, const std::string& name, const mx::Shape& shape, mx::Dtype dtype) {
  auto it = tensors.find(name);
  if (it == tensors.end() || it->second.shape() != shape || it->second.dtype() != dtype) {
    throw std::invalid_argument("Invalid E4B tensor: " + name);
  }
  mx::array a = std::move(it->second);
  tensors.erase(it);
  mx::eval(a);
  return a;
}

// Eight 4-bit weights fill one 32-bit word, and 64 weights share a scale and a bias. For 2048
// inputs each output row therefore has 256 words, 32 scales and 32 biases.
QuantizedLinear take_e4b_linear(E4bTensorMap& tensors, const std::string& name, int in, int out) {
  mx::array w = take_e4b_tensor(tensors, name + ".weight", {out, in / 8}, mx::uint32);
  mx::array s = take_e4b_tensor(tensors, name + ".scales", {out, in / kGroup}, mx::bfloat16);
  mx::array b = take_e4b_tensor(tensors, name + ".biases", {out, in / kGroup}, mx::bfloat16);
  return QuantizedLinear{w, s, b};
}

mx::array quantized_linear(const QuantizedLinear& p, const mx::array& x) {
  return gemma_quantized_product(x, p.weight, p.scales, p.biases);
}

namespace {

brain::QuantizedTables table_of(const QuantizedLinear& p) { return {p.weight, p.scales, p.biases}; }

}  // namespace

// Returns the first width columns of each token's row, where the layers' inputs lie side by side.
// The ids must be a single batch [1, n], or the reshape to n fails.
mx::array quorin_e4b_layer_embedding(const mx::array& ids, const QuantizedLinear& table, int width) {
  const int n = ids.shape(1);
  mx::array rows = mx::reshape(ids, {n});
  mx::array placeholder = mx::zeros({n}, mx::bool_);
  for (std::int32_t id : kE4bPlaceholderIds) placeholder = mx::logical_or(placeholder, mx::equal(rows, mx::array(id)));
  // Placeholder ids are looked up as row 0, so their own rows in the table are never used.
  rows = mx::where(placeholder, mx::array(0, mx::int32), rows);
  mx::array out = mx::astype(brain::quantized_rows(rows, table.weight, table.scales, table.biases, width), mx::bfloat16);
  out = mx::multiply(out, mx::array(16.0f, mx::bfloat16));
  return mx::reshape(out, {1, n, width});
}

std::unique_ptr<GemmaE4B> GemmaE4B::load(const std::filesystem::path& model_dir) {
  return load(model_dir, GemmaDims::e4b());
}

std::unique_ptr<GemmaE4B> GemmaE4B::load(const std::filesystem::path& model_dir, const GemmaDims& d) {
  // Sized before they are opened, so that a FIFO in a file's place is refused, not waited on.
  const nlohmann::json config = read_metadata_json(model_dir / "config.json");
  const nlohmann::json index = read_metadata_json(model_dir / "model.safetensors.index.json");
  const nlohmann::json& text = config.at("text_config");
  // Runs before a shard is opened, so an unsupported model fails without loading its weights.
  check_config(config, text, d, model_dir / "config.json");

  E4bTensorMap extension;
  {
    std::unordered_map<std::string, std::unordered_map<std::string, mx::array>> shards;
    const std::string prefix = kPrefix;
    for (const auto& [name, file] : index.at("weight_map").items()) {
      if (!name.starts_with(prefix)) continue;
      const std::string shard = file.get<std::string>();
      // A shard must be a bare file name: "sub/a.safetensors" is refused because its last
      // component, "a.safetensors", differs from the whole.
      if (shard.empty() || std::filesystem::path(shard).filename().string() != shard) {
        throw std::invalid_argument("Invalid E4B shard");
      }
      // A shard is loaded when first named and then reused for its other tensors. The map of
      // shards ends with this block, so tensors nobody asked for are released before the layers
      // are built.
      auto it = shards.find(shard);
      if (it == shards.end()) it = shards.emplace(shard, platform::load_weight_file((model_dir / shard).string())).first;
      auto tensor = it->second.find(name);
      if (tensor == it->second.end()) throw std::invalid_argument("Missing E4B tensor");
      extension.insert_or_assign(name.substr(prefix.size()), std::move(tensor->second));
      it->second.erase(tensor);
    }
  }

  auto e4b = std::make_unique<GemmaE4B>();
  e4b->dims = d;
  const nlohmann::json& types = text.at("layer_types");
  for (int l = 0; l < d.layers; ++l) {
    const char* kind = GemmaDims::full_layer(l) ? "full_attention" : "sliding_attention";
    // Which layers are full is fixed by full_layer, which also set the head widths; a file with
    // another order would not fit the shared keys and values in forward.
    if (types[static_cast<std::size_t>(l)] != kind) throw std::invalid_argument("Invalid E4B layer order");
    // The closing dot matters: "layers.1" alone would match "layers.10" as well.
    const std::string prefix = "layers." + std::to_string(l) + ".";
    E4bTensorMap layer;
    // The map is ordered by name, so a layer's tensors lie next to each other from lower_bound on;
    // erase returns the next entry, which keeps the iteration valid.
    for (auto it = extension.lower_bound(prefix); it != extension.end() && it->first.starts_with(prefix);) {
      layer.emplace(it->first.substr(prefix.size()), std::move(it->second));
      it = extension.erase(it);
    }
    e4b->layers.push_back(build_layer(layer, l, d));
  }
  // One row holds the inputs of all layers: with 4 layers of width 8 a row has 32 values, and
  // layer 2 owns columns 16 to 23.
  const int table = d.layers * d.per_layer;
  e4b->embed_tokens_per_layer = take_e4b_linear(extension, "embed_tokens_per_layer", table, kGemmaVocabularySize);
  e4b->per_layer_model_projection = take_e4b_linear(extension, "per_layer_model_projection", d.hidden, table);
  // A lazy slice would reach the product as a fresh copy of the rows on every step.
  const QuantizedLinear& proj = *e4b->per_layer_model_projection;
  // Output rows are in layer order, so the first kv_layers * per_layer of them serve the layers
  // with caches. Scale groups run along the columns, so cutting by rows splits none of them.
  auto first_rows = [rows = d.kv_layers * d.per_layer](const mx::array& a) {
    return mx::slice(a, {0, 0}, {rows, a.shape(1)});
  };
  e4b->cache_layers_projection = QuantizedLinear{first_rows(proj.weight), first_rows(proj.scales), first_rows(proj.biases)};
  mx::eval({e4b->cache_layers_projection->weight, e4b->cache_layers_projection->scales,
            e4b->cache_layers_projection->biases});
  e4b->per_layer_projection_norm =
      take_e4b_tensor(extension, "per_layer_projection_norm.weight", {d.per_layer}, mx::bfloat16);
  mx::array periods = full_periods(d.global_head_dim);
  mx::eval(periods);
  e4b->rope_periods = periods;
  return e4b;
}

// Takes the ids and their embeddings [1, n, hidden] and returns the hidden states after the last
// layer run. With caches_only it stops after the layers that own a cache, which is enough to store
// a prompt chunk whose output nobody reads.
mx::array GemmaE4B::forward(const std::int32_t* ids, std::size_t count, const mx::array& input,
                            std::vector<GemmaCache>& caches, bool caches_only) const {
  const int n = static_cast<int>(count);
  const int run = caches_only ? dims.kv_layers : dims.layers;
  const int width = run * dims.per_layer;
  // Read before the loop appends anything, so every layer rotates the new tokens from the same
  // starting position.
  const int p = caches[0].position;
  mx::array id_array(ids, {1, n}, mx::int32);

  // Per-layer inputs [1, n, run, per_layer]: the token's own rows plus a
  // projection of its input embedding.
  const QuantizedLinear& table = *embed_tokens_per_layer;
  mx::array token_part = mx::reshape(quorin_e4b_layer_embedding(id_array, table, width), {1, n, run, dims.per_layer});
  // The projection must be as wide as run * per_layer for the reshape below, hence the shortened
  // copy for caches_only.
  const QuantizedLinear& proj = caches_only ? *cache_layers_projection : *per_layer_model_projection;
  const float inverse_root = 1.0f / std::sqrt(static_cast<float>(dims.hidden));
  mx::array projected = mx::multiply(quantized_linear(proj, input), mx::array(inverse_root, mx::bfloat16));
  projected = norm(mx::reshape(projected, {1, n, run, dims.per_layer}), per_layer_projection_norm);
  // The factor is 1/sqrt(2), which offsets the growth from adding two parts of similar size.
  mx::array per_layer = mx::multiply(mx::add(projected, token_part), mx::array(0.70710677f, mx::bfloat16));

  // Both masks are made once, before any append, and serve all layers of their kind. Cache 0
  // stands for the sliding layers and cache 5 for the full ones, so these two indices depend on
  // the layer order.
  const std::optional<mx::array> sliding_mask = caches[0].mask(n);
  const std::optional<mx::array> full_mask = caches[5].mask(n);
  std::optional<std::pair<mx::array, mx::array>> shared[2];  // sliding, full
  // Every layer of a kind turns by the same angles at this step.
  const brain::RopeAngles sliding_angles = brain::rope_angles(n, p, dims.head_dim, 10000.0f);
  const brain::RopeAngles full_angles = brain::rope_angles(n, p, *rope_periods);
  mx::array h = input;
  for (int i = 0; i < run; ++i) {
    const Layer& layer = layers[static_cast<std::size_t>(i)];
    const bool owns_cache = i < dims.kv_layers;
    // A layer with a cache overwrites its kind's slot; a later layer finds the pair left by the
    // last such layer. Both kinds must therefore occur among the first kv_layers, or a slot would
    // be read while empty.
    std::optional<std::pair<mx::array, mx::array>>& slot = shared[layer.full ? 1 : 0];
    const brain::RopeAngles& angles = layer.full ? full_angles : sliding_angles;
    if (const FusedStepWeights w = fused_step_weights(layer, dims); n == 1 && fused_step_fits(w, h)) {
      const std::vector<mx::array> head = fused_step_head(w, h, angles);
      // The append must come between head and tail: the head yields query, key and value, and the
      // tail attends over a pair that already includes the new token.
      if (owns_cache) slot = caches[static_cast<std::size_t>(i)].append(head[1], head[2]);
      h = fused_step_tail(w, h, head[0], slot->first, slot->second, per_layer, i);
      mx::async_eval(h);
      continue;
    }
    const int hd = layer.full ? dims.global_head_dim : dims.head_dim;
    const int kv = dims.e4b_kv_heads;
    // [1, n, heads, hd] in, [1, heads, n, hd] out.
    auto rotate = [&](const mx::array& a) { return brain::rope_heads(a, angles); };
    mx::array x = norm(h, layer.norms[0]);
    // The projections of one input run as one product over the pool.
    std::vector<brain::QuantizedTables> tables = {table_of(layer.q_proj)};
    if (owns_cache) {
      tables.push_back(table_of(*layer.k_proj));
      tables.push_back(table_of(*layer.v_proj));
    }
    // The results come back in the order of the tables: query, then key and value where the layer
    // owns a cache.
    const std::vector<mx::array> qkv = brain::quantized_products(x, tables);
    mx::array q = norm(mx::reshape(qkv[0], {1, n, dims.heads, hd}), layer.norms[5]);
    q = rotate(q);
    if (owns_cache) {
      mx::array k = norm(mx::reshape(qkv[1], {1, n, kv, hd}), layer.norms[7]);
      k = rotate(k);
      // Values get a norm without weight and no rotation, so the transpose that rope_heads does
      // for queries and keys is done by hand.
      mx::array v = norm(mx::reshape(qkv[2], {1, n, kv, hd}), std::nullopt);
      v = mx::transpose(v, {0, 2, 1, 3});
      slot = caches[static_cast<std::size_t>(i)].append(k, v);
    }
    const std::optional<mx::array>& mask = layer.full ? full_mask : sliding_mask;
    // The last argument asks for causal attention when no mask was made and there are several
    // tokens; a single token has no later ones to hide.
    mx::array a = brain::attention(q, slot->first, slot->second, 1.0f, mask, !mask && n >= 2);
    a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, n, dims.heads * hd});
    // The norm is applied to the attention output before it is added, so the residual path itself
    // stays unnormalised.
    h = mx::add(h, norm(quantized_linear(layer.o_proj, a), layer.norms[1]));
    mx::array f = norm(h, layer.norms[2]);
    const std::vector<mx::array> gate_up =
        brain::quantized_products(f, {table_of(layer.gate_proj), table_of(layer.up_proj)});
    mx::array m = quantized_linear(layer.down_proj, gelu_gate(gate_up[0], gate_up[1]));
    h = mx::add(h, norm(m, layer.norms[3]));
    // Cuts out layer i's own input, [1, n, 1, per_layer], and drops the layer axis so that it can
    // be gated with the projected state.
    mx::array s = mx::reshape(mx::slice(per_layer, {0, 0, i, 0}, {1, n, i + 1, dims.per_layer}), {1, n, dims.per_layer});
    mx::array g = gelu_gate(quantized_linear(layer.per_layer_input_gate, h), s);
    mx::array r = norm(quantized_linear(layer.per_layer_projection, g), layer.norms[4]);
    // The layer scalar multiplies the whole sum, the residual included, not just the part added
    // last.
    h = mx::multiply(mx::add(h, r), layer.norms[6]);
    // Set each layer running while the next one's graph is built.
    if (n == 1) mx::async_eval(h);
  }
  // No final norm has been applied to these states.
  return h;
}

}  // namespace quorin
