/*
 * Loads, checks and runs the decoder in one of two layouts: its own GemmaBlock layers, or an E4B
 * stack held in e4b_, in which case blocks_ stays empty. Token ids are embedded, pass through the
 * layers and come out as hidden states, which the logits methods turn into scores. The layers
 * share caches_, whose positions must move in step: step and prefill_image advance them together,
 * and rollback takes back part of the last append. A failure while layers run clears all the
 * caches, so the caller must feed the context again or restore a snapshot.
 */
#include "brain/gemma/gemma_model.h"

#include "brain/api/mlx_support.h"
#include "brain/gemma/gemma_e4b.h"
#include "brain/gemma/gemma_fused_step.h"
#include "brain/gemma/model_file_faults.h"
#include "platform/weight_file.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <limits>
#include <stdexcept>

namespace quorin {

namespace mx = mlx::core;

namespace {

// The same value check_config demands as rms_norm_eps.
constexpr float kNormEps = 1e-6f;
// Inputs per quantization group: each group of 64 has one scale and one bias in every output row.
constexpr int kGroup = 64;
constexpr int kBits = 4;
const char* const kLayerPrefix = "language_model.model.layers.";
const char* const kCapacityExceeded = "Gemma cache capacity/position exceeded";

// Without a weight this is the plain RMS norm with no learned scale, which forward uses for the
// values.
mx::array norm(const mx::array& x, const std::optional<mx::array>& weight) {
  return brain::rms_norm(x, weight, kNormEps);
}

std::string decimal(int i) { return std::to_string(i); }

// A projection's unquantized widths, from which the constructor derives the shapes of its three
// stored tensors.
struct Projection {
  const char* name;
  int in;
  int out;
};

}  // namespace

// The same operations as MLX's fused kernel gives them, spread over the product pool.
mx::array gelu_gate(const mx::array& gate, const mx::array& up) { return brain::gelu_gate(gate, up); }

// The span is half open: with c = 2 and d = 5, positions 2, 3 and 4 are inside.
mx::array in_span(const mx::array& positions, std::int32_t c, std::int32_t d) {
  return mx::logical_and(mx::greater_equal(positions, mx::array(c, mx::int32)),
                         mx::less(positions, mx::array(d, mx::int32)));
}

// ---------------------------------------------------------------- blocks

GemmaBlock::GemmaBlock(TensorMap tensors, bool full_layer, const GemmaDims& widths) : full(full_layer), dims(widths) {
  const int h = dims.hidden;
  const int k = full ? dims.global_head_dim : dims.head_dim;
  const int g = full ? dims.global_kv_heads : dims.kv_heads;
  const int q_width = dims.heads * k;
  // A full layer has no v_proj, as its key projection also gives the values.
  std::vector<Projection> wanted = {{"self_attn.q_proj", h, q_width}, {"self_attn.k_proj", h, g * k}};
  if (!full) wanted.push_back({"self_attn.v_proj", h, g * k});
  wanted.push_back({"self_attn.o_proj", q_width, h});
  wanted.push_back({"mlp.gate_proj", h, dims.intermediate});
  wanted.push_back({"mlp.up_proj", h, dims.intermediate});
  wanted.push_back({"mlp.down_proj", dims.intermediate, h});

  // Everything is checked before any tensor is taken. The take helper below uses its lookup
  // unchecked and relies on this.
  auto check = [&](const std::string& name, const mx::Shape& shape, mx::Dtype dtype) {
    auto it = tensors.find(name);
    if (it == tensors.end() || it->second.shape() != shape || it->second.dtype() != dtype) {
      throw std::invalid_argument("Invalid Gemma block parameter: " + name);
    }
  };
  for (const Projection& p : wanted) {
    const std::string base = p.name;
    // A 32-bit word packs eight 4-bit weights. An input width of 3840 gives 480 words and 60
    // groups per output row.
    check(base + ".weight", {p.out, p.in / 8}, mx::uint32);
    check(base + ".scales", {p.out, p.in / kGroup}, mx::bfloat16);
    check(base + ".biases", {p.out, p.in / kGroup}, mx::bfloat16);
  }
  const char* const layer_norms[] = {"input_layernorm.weight", "post_attention_layernorm.weight",
                                     "pre_feedforward_layernorm.weight", "post_feedforward_layernorm.weight"};
  for (const char* n : layer_norms) check(n, {h}, mx::bfloat16);
  check("self_attn.q_norm.weight", {k}, mx::bfloat16);
  check("self_attn.k_norm.weight", {k}, mx::bfloat16);
  check("layer_scalar", {1}, mx::bfloat16);
  // A full layer has 6 projections of 3 tensors plus 7 single ones, 25 in all; a sliding layer has
  // 7 projections, so 28. With the wanted names known to be present, an equal count rules out
  // extra ones.
  if (tensors.size() != (full ? 25u : 28u)) throw std::invalid_argument("Unexpected Gemma block parameters");

  std::vector<mx::array> resident;
  if (full) {
    // Only the first quarter of the head turns, at frequencies spaced as if the
    // whole head rotated; an infinite period leaves its pair still.
    const int turning = k / 8;
    // For k = 64 the exponents are 0/64, 2/64 up to 14/64, giving 8 periods. The 24 infinite ones
    // after them fill up the k / 2 = 32 pairs.
    mx::array exponents = mx::divide(mx::arange(0, k / 4, 2, mx::float32), mx::array(static_cast<float>(k)));
    mx::array periods = mx::power(mx::array(1000000.0f), exponents);
    mx::array still = mx::full({k / 2 - turning}, std::numeric_limits<float>::infinity(), mx::float32);
    rope_periods = mx::concatenate({periods, still});
    resident.push_back(*rope_periods);
  }
  for (auto& [name, a] : tensors) resident.push_back(a);
  // MLX arrays are lazy; evaluating them here does the loading during construction and not inside
  // the first step.
  mx::eval(resident);

  // Moves the tensor out and removes its entry, so a name can be taken once.
  auto take = [&](const std::string& name) {
    auto it = tensors.find(name);
    mx::array a = std::move(it->second);
    tensors.erase(it);
    return a;
  };
  auto linear = [&](const std::string& name) {
    return QuantizedLinear{take(name + ".weight"), take(name + ".scales"), take(name + ".biases")};
  };
  // The order is a contract with forward, which picks projections by number: 0 query, 1 key, 2
  // value, 3 output, 4 gate, 5 up, 6 down.
  projections.push_back(linear("self_attn.q_proj"));
  projections.push_back(linear("self_attn.k_proj"));
  // A full layer repeats its key projection here, so the later numbers are the same in both
  // layouts.
  projections.push_back(full ? projections[1] : linear("self_attn.v_proj"));
  projections.push_back(linear("self_attn.o_proj"));
  projections.push_back(linear("mlp.gate_proj"));
  projections.push_back(linear("mlp.up_proj"));
  projections.push_back(linear("mlp.down_proj"));
  // Norms are picked by number too: 0 to 3 in the order of layer_norms, 4 for the query, 5 for the
  // key, and 6 for the layer scalar.
  for (const char* n : layer_norms) norms.push_back(take(n));
  norms.push_back(take("self_attn.q_norm.weight"));
  norms.push_back(take("self_attn.k_norm.weight"));
  norms.push_back(take("layer_scalar"));
}

mx::array GemmaBlock::project(const mx::array& x, int index) const {
  const QuantizedLinear& p = projections.at(static_cast<std::size_t>(index));
  return gemma_quantized_product(x, p.weight, p.scales, p.biases);
}

// The position is that of the first token in the step. Full layers use the periods built in the
// constructor, sliding ones a plain base of 10000 over the whole head.
brain::RopeAngles GemmaBlock::rope_angles(int tokens, int position) const {
  if (full) return brain::rope_angles(tokens, position, *rope_periods);
  return brain::rope_angles(tokens, position, dims.head_dim, 10000.0f);
}

// Returns the layer's output, then the keys and values it attended to, which with a cache are
// those append gave back. Without a cache the tokens start at position 0.
std::array<mx::array, 3> GemmaBlock::forward(const mx::array& x, GemmaCache* cache,
                                             const std::optional<mx::array>& mask,
                                             const brain::RopeAngles* shared_angles) const {
  if (x.ndim() != 3 || x.shape(0) != 1 || x.shape(1) < 1 || x.shape(1) > kGemmaStepLimit ||
      x.shape(2) != dims.hidden || x.dtype() != mx::bfloat16) {
    throw std::invalid_argument("Gemma prefill requires BF16 [1,1..512,3840]");
  }
  const int t = x.shape(1);
  int p = 0;
  if (cache) {
    if (cache->full != full) throw std::invalid_argument("Gemma cache layout mismatch");
    p = cache->position;
    // The context limit holds for both layouts, the capacity only for full caches. The test comes
    // before the append, so a refused step leaves this cache as it was.
    if (p + t > kGemmaContextLimit || (cache->full && cache->capacity - p < t)) {
      throw std::invalid_argument(kCapacityExceeded);
    }
  }
  // A mask from the caller wins over the cache's own; prefill_image needs this for its picture
  // mask.
  std::optional<mx::array> used = mask;
  if (!used && cache) used = cache->mask(t);

  const int k = full ? dims.global_head_dim : dims.head_dim;
  const int g = full ? dims.global_kv_heads : dims.kv_heads;
  const int heads = dims.heads;
  const brain::RopeAngles angles = shared_angles ? *shared_angles : rope_angles(t, p);
  // The fused path takes no mask and needs a cache to append to. This layout has no side path,
  // hence the empty per-layer input and index 0 in the tail.
  if (const FusedStepWeights w = fused_step_weights(*this); cache && !used && fused_step_fits(w, x)) {
    const std::vector<mx::array> head = fused_step_head(w, x, angles);
    auto [keys, values] = cache->append(head[1], head[2]);
    return {fused_step_tail(w, x, head[0], keys, values, std::nullopt, 0), keys, values};
  }
  // [1, t, heads, k] in, [1, heads, t, k] out.
  auto rotate = [&](const mx::array& a) { return brain::rope_heads(a, angles); };
  mx::array n = norm(x, norms[0]);
  // The projections of one input run as one product over the pool.
  auto tables = [&](std::initializer_list<int> indices) {
    std::vector<brain::QuantizedTables> list;
    for (int i : indices) {
      const QuantizedLinear& p = projections.at(static_cast<std::size_t>(i));
      list.push_back({p.weight, p.scales, p.biases});
    }
    return list;
  };
  // The products come back in the order asked for, so qkv[2] exists only in a sliding layer.
  const std::vector<mx::array> qkv = brain::quantized_products(n, full ? tables({0, 1}) : tables({0, 1, 2}));
  mx::array q = norm(mx::reshape(qkv[0], {1, t, heads, k}), norms[4]);
  mx::array kr = mx::reshape(qkv[1], {1, t, g, k});
  // A full layer takes the raw key projection as its value, before the key norm and the rotation
  // are applied to the keys.
  mx::array vr = full ? kr : mx::reshape(qkv[2], {1, t, g, k});
  mx::array keys = rotate(norm(kr, norms[5]));
  mx::array values = mx::transpose(norm(vr, std::nullopt), {0, 2, 1, 3});
  q = rotate(q);
  if (cache) {
    auto attended = cache->append(keys, values);
    keys = attended.first;
    values = attended.second;
  }
  // The scale is 1, so scores aren't divided by the root of the head width. The causal flag is set
  // only without a mask and for two or more tokens, as a single token has no later one to hide.
  mx::array a = brain::attention(q, keys, values, 1.0f, used, !used && t >= 2);
  a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, t, heads * k});
  mx::array h = mx::add(x, norm(project(a, 3), norms[1]));
  mx::array f = norm(h, norms[2]);
  const std::vector<mx::array> gate_up = brain::quantized_products(f, tables({4, 5}));
  mx::array d = project(gelu_gate(gate_up[0], gate_up[1]), 6);
  // The layer scalar multiplies the whole sum, residual included, not just the feed-forward part.
  mx::array y = mx::multiply(mx::add(h, norm(d, norms[3])), norms[6]);
  return {y, keys, values};
}

// The mask is square over the tokens of this call and has no columns for earlier ones, so the
// cache must be empty.
std::array<mx::array, 3> GemmaBlock::forward_image(const mx::array& x, GemmaCache& cache,
                                                   const mx::array& mask) const {
  if (cache.position != 0 || x.ndim() != 3 || mask.dtype() != mx::bool_ ||
      mask.shape() != mx::Shape{1, 1, x.shape(1), x.shape(1)}) {
    throw std::invalid_argument("Invalid image prefill mask");
  }
  return forward(x, &cache, mask);
}

// ---------------------------------------------------------------- shards

mx::array GemmaShards::take(const std::string& name) {
  const std::string shard = weight_map.at(name).get<std::string>();
  // The shard must be a bare file name: "a/b" or "../b" differs from its own filename part and is
  // refused, which keeps loads inside the model folder.
  if (shard.empty() || std::filesystem::path(shard).filename().string() != shard) {
    throw std::invalid_argument("Invalid Gemma shard name");
  }
  auto it = loaded.find(shard);
  // A shard is read on its first use and kept for later tensors. Each tensor is moved out and its
  // entry erased, so taking the same name twice throws.
  if (it == loaded.end()) it = loaded.emplace(shard, platform::load_weight_file((folder / shard).string())).first;
  auto tensor = it->second.find(name);
  if (tensor == it->second.end()) throw std::invalid_argument("Missing Gemma tensor: " + name);
  mx::array a = std::move(tensor->second);
  it->second.erase(tensor);
  return a;
}

// ---------------------------------------------------------------- model

GemmaModel::GemmaModel(const std::filesystem::path& model_dir, const std::int32_t* allowed, std::size_t count,
                       std::int32_t capacity)
    : GemmaModel(model_dir, allowed, count, capacity, GemmaDims::full()) {}

GemmaModel::GemmaModel(const std::filesystem::path& model_dir, const std::int32_t* allowed, std::size_t count,
                       std::int32_t capacity, const GemmaDims& dims)
    : identity_(std::make_shared<const int>(0)), capacity_(capacity), hidden_(dims.hidden), dims_(dims) {
  // Built before any file is read and then dropped, so a capacity that the cache's constructor
  // refuses fails before the weights are loaded.
  GemmaCache probe(true, capacity, 1024, 0, dims_);
  (void)probe;
  const nlohmann::json config = read_metadata_json(model_dir / "config.json");
  const nlohmann::json& width = config.at("text_config").at("hidden_size");
  // The folder alone picks the variant: width 2560 is E4B. Test records pick
  // it themselves: E4B dims of their own width, or a full layout of any width.
  const bool production = dims.hidden == GemmaDims::full().hidden;
  const bool e4b = dims.e4b_width ? width == dims.hidden : production && width == 2560;
  if (e4b) {
    if (!dims.e4b_width) dims_ = GemmaDims::e4b();
    // Set again because dims_ may just have been replaced by the E4B dims, while hidden_ was
    // initialized from the dims passed in.
    hidden_ = dims_.hidden;
    e4b_ = GemmaE4B::load(model_dir, dims_);
  } else {
    check_config(config.at("text_config"), model_dir / "config.json");
  }
  GemmaShards shards{read_metadata_json(model_dir / "model.safetensors.index.json").at("weight_map"), {}, model_dir};
  vocabulary_.reset(new GemmaVocabulary(model_dir, allowed, count, dims_));
  // E4B gets a cache for kv_layers layers, not for all of them, since its other layers attend with
  // another layer's cache.
  for (int i = 0; e4b_ && i < dims_.kv_layers; ++i) {
    caches_.emplace_back(GemmaDims::full_layer(i), capacity_, dims_.sliding_window, dims_.e4b_kv_heads, dims_);
  }
  for (int i = 0; !e4b_ && i < dims_.layers; ++i) {
    // The closing dot matters: without it the prefix of layer 1 would also match layers 10 to 19.
    const std::string prefix = kLayerPrefix + decimal(i) + ".";
    GemmaBlock::TensorMap tensors;
    for (const auto& [name, file] : shards.weight_map.items()) {
      if (name.starts_with(prefix)) tensors.emplace(name.substr(prefix.size()), shards.take(name));
    }
    const bool full = GemmaDims::full_layer(i);
    blocks_.emplace_back(std::move(tensors), full, dims_);
    caches_.emplace_back(full, capacity_, dims_.sliding_window, 0, dims_);
  }
  mx::array final_norm = shards.take("language_model.model.norm.weight");
  if (final_norm.shape() != mx::Shape{hidden_} || final_norm.dtype() != mx::bfloat16) {
    throw std::invalid_argument("Invalid final Gemma norm");
  }
  mx::eval(final_norm);
  final_norm_ = final_norm;
}

GemmaModel::~GemmaModel() = default;

// Runs for the full layout only. The keys in the table must be present and equal, because the
// layers are built from dims_ and not from the file; a mismatch would mean weights run with the
// wrong shapes or constants.
void GemmaModel::check_config(const nlohmann::json& text, const std::filesystem::path& file) const {
  const std::pair<const char*, nlohmann::json> table[] = {
      {"attention_bias", false},
      {"attention_k_eq_v", true},
      {"enable_moe_block", false},
      {"global_head_dim", dims_.global_head_dim},
      {"head_dim", dims_.head_dim},
      {"hidden_activation", "gelu_pytorch_tanh"},
      {"hidden_size", dims_.hidden},
      {"hidden_size_per_layer_input", 0},
      {"intermediate_size", dims_.intermediate},
      {"max_position_embeddings", kGemmaContextLimit},
      {"num_attention_heads", dims_.heads},
      {"num_global_key_value_heads", dims_.global_kv_heads},
      {"num_hidden_layers", dims_.layers},
      {"num_key_value_heads", dims_.kv_heads},
      {"rms_norm_eps", 1e-6},
      {"sliding_window", dims_.sliding_window},
  };
  for (const auto& [key, value] : table) {
    auto it = text.find(key);
    if (it == text.end() || *it != value) {
      throw std::invalid_argument(std::string("Unsupported Gemma configuration: ") + key + ": " +
                                  config_value_fault(file, it == text.end() ? nullptr : &*it, value));
    }
  }
  // These keys may be missing; they are refused only when present with another value.
  auto differs = [&](const char* key, const nlohmann::json& value) {
    auto it = text.find(key);
    return it != text.end() && *it != value;
  };
  if (differs("num_kv_shared_layers", 0) || differs("use_double_wide_mlp", false) ||
      differs("rope_traditional", false)) {
    throw std::invalid_argument("Unsupported Gemma layer/rotary configuration");
  }
  const nlohmann::json& types = text.at("layer_types");
  if (!types.is_array() || types.size() != static_cast<std::size_t>(dims_.layers)) {
    throw std::invalid_argument("Invalid Gemma layer count");
  }
  // The constructor lays out blocks and caches by GemmaDims::full_layer, so the file must name the
  // same kind for every layer.
  for (int i = 0; i < dims_.layers; ++i) {
    if (types[static_cast<std::size_t>(i)] != (GemmaDims::full_layer(i) ? "full_attention" : "sliding_attention")) {
      throw std::invalid_argument("Unsupported Gemma layer order");
    }
  }
  const nlohmann::json& rope = text.at("rope_parameters");
  const nlohmann::json& sliding = rope.at("sliding_attention");
  const nlohmann::json& global = rope.at("full_attention");
  auto factor = global.find("factor");
  // These are the constants the block has built in: base 10000 for sliding layers, and 1000000
  // over a quarter of the head for full ones.
  if (sliding.at("rope_theta") != 10000 || sliding.at("rope_type") != "default" ||
      global.at("rope_theta") != 1000000 || global.at("rope_type") != "proportional" ||
      global.at("partial_rotary_factor") != 0.25 || (factor != global.end() && *factor != 1.0)) {
    throw std::invalid_argument("Unsupported Gemma RoPE configuration");
  }
}

// Feeds 1 to 512 tokens at the caches' position and returns hidden states [1, count, hidden_].
// With normalize false the final norm is left out, as verify_logits and draft_input apply it
// themselves.
mx::array GemmaModel::step(const std::int32_t* ids, std::size_t count, bool normalize, Capture* capture_46,
                           Capture* capture_47, bool cache_layers_only) {
  if (count < 1 || count > static_cast<std::size_t>(kGemmaStepLimit)) {
    throw std::invalid_argument("Gemma step requires 1..512 tokens");
  }
  for (std::size_t i = 0; i < count; ++i) {
    // The cast makes one comparison cover both ends: -1 becomes 4294967295 and fails.
    if (static_cast<std::uint32_t>(ids[i]) >= static_cast<std::uint32_t>(kGemmaVocabularySize)) {
      throw std::invalid_argument("Invalid Gemma token");
    }
  }
  const int t = static_cast<int>(count);
  if (!caches_.empty()) {
    const std::int32_t p = caches_[0].position;
    for (const GemmaCache& c : caches_) {
      // The rotary angles below are computed once for each kind of layer, which holds only if all
      // caches stand at one position.
      if (c.position != p) throw std::logic_error("Desynchronized Gemma caches");
    }
    // All caches are tested before any layer appends, so running out of room doesn't leave some
    // layers ahead of others.
    for (const GemmaCache& c : caches_) {
      if (p + t > kGemmaContextLimit || (c.full && c.capacity - p < t)) throw std::invalid_argument(kCapacityExceeded);
    }
  }
  try {
    mx::array x = mx::reshape(vocabulary_->embed(ids, count, EmbeddingPath::automatic), {1, t, hidden_});
    if (e4b_) x = e4b_->forward(ids, count, x, caches_, cache_layers_only);
    const std::size_t last = blocks_.size();
    std::optional<brain::RopeAngles> angles[2];  // sliding, full
    for (std::size_t i = 0; i < last; ++i) {
      std::optional<brain::RopeAngles>& kind = angles[blocks_[i].full ? 1 : 0];
      if (!kind) kind = blocks_[i].rope_angles(t, caches_[i].position);
      auto [y, k, v] = blocks_[i].forward(x, &caches_[i], std::nullopt, &*kind);
      x = y;
      // Set each layer running while the next one's graph is built.
      if (t == 1) mx::async_eval(x);
      // The captures take the keys and values of the last two blocks. With E4B there are no
      // blocks, so they would stay empty; step_for_mtp refuses E4B beforehand.
      if (i + 2 == last && capture_46) *capture_46 = std::make_pair(k, v);
      if (i + 1 == last && capture_47) *capture_47 = std::make_pair(k, v);
    }
    if (normalize) x = norm(x, final_norm_);
    // Evaluated inside the try, because lazy work can fail here after the caches have advanced.
    mx::eval(x);
    return x;
  } catch (...) {
    // An error midway can leave some caches advanced and others not, so all are cleared and the
    // context is lost.
    reset();
    throw;
  }
}

// Runs a step for its effect on the caches and drops the states. E4B therefore leaves out the
// final norm and is told to run with cache_layers_only.
void GemmaModel::feed(const std::int32_t* ids, std::size_t count) {
  step(ids, count, !e4b_, nullptr, nullptr, e4b_ != nullptr);
}

// Starts a context with a prompt that holds one picture. The caches must be empty, and the image
// tokens must form a single run as long as the rows of image, from 1 to 280; the whole prompt must
// fit in one step of 512 tokens.
mx::array GemmaModel::prefill_image(const std::int32_t* ids, std::size_t count, const mx::array& image) {
  const char* const bad_input = "Invalid image prefill input";
  if ((!caches_.empty() && caches_[0].position != 0) || count < 1 ||
      count > static_cast<std::size_t>(kGemmaStepLimit) || image.ndim() != 2 || image.shape(1) != hidden_ ||
      image.shape(0) < 1 || image.shape(0) > 280 || (image.dtype() != mx::float32 && image.dtype() != mx::bfloat16)) {
    throw std::invalid_argument(bad_input);
  }
  // The span found is [c, d). Image tokens at 3, 4 and 5 give c = 3 and d = 6; another one at 8 is
  // not at d, so it counts as a second span and throws.
  int c = -1;
  int d = -1;
  for (std::size_t i = 0; i < count; ++i) {
    if (static_cast<std::uint32_t>(ids[i]) >= static_cast<std::uint32_t>(kGemmaVocabularySize)) {
      throw std::invalid_argument("Invalid image prompt token");
    }
    if (ids[i] != kGemmaImageToken) continue;
    const int at = static_cast<int>(i);
    if (c < 0) {
      c = at;
    } else if (at != d) {
      throw std::invalid_argument("Multiple image spans unsupported");
    }
    d = at + 1;
  }
  // With no image token c is still -1, which is refused here too.
  if (c < 0 || d - c != image.shape(0)) throw std::invalid_argument("Image placeholder count mismatch");
  const int t = static_cast<int>(count);
  for (const GemmaCache& cache : caches_) {
    if (cache.position != 0) throw std::logic_error("Image prefill requires empty caches");
  }
  for (const GemmaCache& cache : caches_) {
    if (cache.full && cache.capacity < t) throw std::invalid_argument(kCapacityExceeded);
  }
  try {
    mx::array x = mx::reshape(vocabulary_->embed(ids, count, EmbeddingPath::automatic), {1, t, hidden_});
    mx::array picture = mx::reshape(mx::astype(image, mx::bfloat16), {1, d - c, hidden_});
    // The picture's rows replace the embeddings of the placeholders; the text around them keeps
    // its own.
    x = mx::slice_update(x, picture, mx::Shape{0, c, 0}, mx::Shape{1, d, hidden_});
    mx::array positions = mx::arange(0, t, mx::int32);
    mx::array rows = mx::reshape(positions, {t, 1});
    mx::array cols = mx::reshape(positions, {1, t});
    // Text attends causally, while picture tokens see the whole picture. With t = 5, c = 1 and d =
    // 4, row 0 sees column 0, row 1 sees columns 0 to 3, and row 4 sees all five.
    mx::array mask = mx::logical_or(mx::greater_equal(rows, cols), mx::logical_and(in_span(rows, c, d), in_span(cols, c, d)));
    mask = mx::reshape(mask, {1, 1, t, t});
    // The E4B layers attend as in an ordinary step: no picture mask.
    if (e4b_) x = e4b_->forward(ids, count, x, caches_, false);
    // Only the output is passed on; the keys and values are already in the caches.
    for (std::size_t i = 0; i < blocks_.size(); ++i) x = blocks_[i].forward_image(x, caches_[i], mask)[0];
    x = norm(x, final_norm_);
    mx::eval(x);
    return x;
  } catch (...) {
    reset();
    throw;
  }
}

void GemmaModel::reset() {
  for (GemmaCache& c : caches_) c.clear();
}

// Copies the caches along with a shared hold on identity_. That hold keeps the identity object
// alive, so its address can't come back as the identity of a later model.
GemmaModel::Snapshot GemmaModel::snapshot() const { return Snapshot{identity_, caches_}; }

void GemmaModel::restore(const Snapshot& s) {
  // The pointers are compared, not the values, so a snapshot fits only the model it was taken
  // from, even if another has the same weights.
  if (s.identity.get() != identity_.get()) throw std::invalid_argument("Gemma snapshot belongs to another model");
  caches_ = s.caches;
}

// Checks the states and gives the last token's row as [1, hidden_]. No norm is applied, so the
// caller's choice of normalize in step decides what the head sees.
mx::array GemmaModel::last_row(const mx::array& hidden) const {
  if (hidden.ndim() != 3 || hidden.shape(0) != 1 || hidden.shape(1) < 1 || hidden.shape(1) > kGemmaStepLimit ||
      hidden.shape(2) != hidden_ || hidden.dtype() != mx::bfloat16) {
    throw std::invalid_argument("Invalid Gemma hidden states");
  }
  const int n = hidden.shape(1);
  return mx::reshape(mx::slice(hidden, {0, n - 1, 0}, {1, n, hidden_}), {1, hidden_});
}

mx::array GemmaModel::last_logits(const mx::array& hidden) const { return vocabulary_->row_head(last_row(hidden), false); }

mx::array GemmaModel::full_logits(const mx::array& hidden) const { return vocabulary_->full_head(last_row(hidden), true); }

// Only E4B has a separate reply head; the full layout answers with the full logits.
mx::array GemmaModel::reply_logits(const mx::array& hidden) const {
  if (!e4b_) return full_logits(hidden);
  return vocabulary_->reply_head(last_row(hidden));
}

// Scores all of 1 to 8 rows at once, not just the last. It applies the final norm itself, so it
// takes states from a step with normalize false.
mx::array GemmaModel::verify_logits(const mx::array& hidden) const {
  if (hidden.ndim() != 3 || hidden.shape(0) != 1 || hidden.shape(1) < 1 || hidden.shape(1) > 8 ||
      hidden.shape(2) != hidden_ || hidden.dtype() != mx::bfloat16) {
    throw std::invalid_argument("Invalid MTP verifier hidden");
  }
  const int n = hidden.shape(1);
  return vocabulary_->full_head(mx::reshape(norm(hidden, final_norm_), {n, hidden_}), false);
}

// Runs a step without the final norm and returns its states with the keys and values of the last
// two layers. These come either from the captures made during the step or, with from_caches, from
// the caches afterwards.
GemmaModel::MtpHandoff GemmaModel::step_for_mtp(const std::int32_t* ids, std::size_t count, bool from_caches) {
  if (e4b_) throw std::invalid_argument("E4B uses target-only decoding");
  Capture sliding;
  Capture global;
  mx::array states = step(ids, count, false, from_caches ? nullptr : &sliding, from_caches ? nullptr : &global);
  try {
    const std::size_t last = caches_.size();
    if (from_caches) {
      sliding = caches_[last - 2].handoff();
      global = caches_[last - 1].handoff();
    }
    // The step has already advanced the caches, so a failure from here on clears them, as it does
    // in step.
    mx::eval({sliding->first, sliding->second, global->first, global->second});
    return MtpHandoff{states, sliding->first, sliding->second, global->first, global->second, caches_[0].position};
  } catch (...) {
    reset();
    throw;
  }
}

// Cuts a handoff of b rows back to row a, as if the step had ended there. With b = 4 and a = 1, r
// is 2: state row 1 is kept, the keys and values lose their last 2 rows, and the position goes
// back by 2.
GemmaModel::MtpHandoff accept_mtp_handoff(const GemmaModel::MtpHandoff& h, std::int32_t a) {
  if (h.states.ndim() != 3) throw std::invalid_argument("Invalid MTP accepted handoff");
  const int b = h.states.shape(1);
  if (a < 0 || a >= b || b < 2 || b > 8 || h.position < b) throw std::invalid_argument("Invalid MTP accepted handoff");
  const int r = b - a - 1;
  const int width = h.states.shape(2);
  auto trim = [&](const mx::array& t) {
    if (r == 0) return t;
    // At least one row is kept, even if the keys hold no more than r rows.
    return slice_rows(t, 0, std::max(t.shape(2) - r, 1));
  };
  return GemmaModel::MtpHandoff{mx::slice(h.states, {0, a, 0}, {1, a + 1, width}),
                                trim(h.sliding_keys),
                                trim(h.sliding_values),
                                trim(h.full_keys),
                                trim(h.full_values),
                                h.position - r};
}

// Takes back part of the last step, which must have appended exactly b tokens, 2 to 8, with a from
// 0 to b - 1. Without caches there is nothing to do.
void GemmaModel::rollback(std::int32_t a, std::int32_t b) {
  if (caches_.empty()) return;
  bool valid = a >= 0 && a < b && b >= 2 && b <= 8;
  for (const GemmaCache& c : caches_) {
    // All caches are tested before the first is changed, so a refusal leaves them in step. A
    // sliding cache must also have its write index at b or beyond.
    valid = valid && c.last_append == b && c.position >= b && (c.full || c.write >= b);
  }
  if (!valid) throw std::invalid_argument("Invalid Gemma speculative rollback");
  for (GemmaCache& c : caches_) c.rollback(a, b);
}

// Joins the token's embedding with the normed hidden state along the last axis, giving [1, 1, 2 *
// hidden_]. The state must be a single row without the final norm, which is applied here.
mx::array GemmaModel::draft_input(std::int32_t token, const mx::array& hidden) {
  if (hidden.ndim() != 3 || hidden.shape() != mx::Shape{1, 1, hidden_} || hidden.dtype() != mx::bfloat16) {
    throw std::invalid_argument("Invalid MTP draft hidden");
  }
  mx::array e = mx::reshape(vocabulary_->embed(&token, 1, EmbeddingPath::automatic), {1, 1, hidden_});
  return mx::concatenate({e, norm(hidden, final_norm_)}, -1);
}

}  // namespace quorin
