/*
 * Turns a fixed buffer of 280 picture cells into one embedding row per filled cell, through one of
 * two networks that the constructor picks by the text model's hidden size. The tower splits a cell
 * into nine tokens, runs them through attention layers and averages them back; its weights are
 * looked up by name. The unified network has no attention and reads 14 tensors by their index, so
 * their loading order matters. Both read the positions on the host first, because the count of
 * filled cells sets the output size, and both evaluate the result before returning it.
 */
#include "brain/gemma/gemma_vision.h"

#include "brain/api/mlx_support.h"
#include "brain/gemma/gemma_vocabulary.h"
#include "platform/weight_file.h"

#include <mlx/compile.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quorin {

namespace mx = mlx::core;

namespace {

constexpr int kCells = 280;
constexpr int kCellFloats = 6912;  // 48 * 48 * 3
constexpr int kSubPatchFloats = 768;  // 16 * 16 * 3
constexpr int kUnifiedPositions = 1120;
constexpr int kE4BGrid = 280;
constexpr float kLayerNormEps = 1e-5f;
constexpr float kRmsEps = 1e-6f;

using Shard = std::unordered_map<std::string, mx::array>;
using ShardCache = std::unordered_map<std::string, Shard>;

// MLX arrays are lazy. This runs the pending work now, so its errors surface here and the host may
// read the data afterwards.
void eval_array(const mx::array& a) { mx::eval({a}); }

// A name with a folder part differs from its own last component and is refused: "sub/a.bin" gives
// "a.bin".
bool plain_file_name(const std::string& name) { return std::filesystem::path(name).filename().string() == name; }

// A shard is loaded at its first use and kept for the later tensors of the same load. The
// reference stays valid while more shards are added, because unordered_map does not move its
// elements.
Shard& shard_of(ShardCache& cache, const std::filesystem::path& folder, const std::string& name) {
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, platform::load_weight_file((folder / name).string())).first;
  return it->second;
}

[[noreturn]] void missing_key() { throw std::out_of_range("unordered_map::at: key not found"); }

// The (x, y) pairs of a positions array, read on the host after evaluation.
std::vector<std::int32_t> host_positions(const mx::array& positions) {
  // The raw pointer below ignores strides, so the array is first made contiguous. It then holds
  // 560 values in the order x0, y0, x1, y1.
  mx::array flat = mx::reshape(mx::contiguous(positions), {2 * kCells});
  eval_array(flat);
  const std::int32_t* data = flat.data<std::int32_t>();
  return std::vector<std::int32_t>(data, data + 2 * kCells);
}

// Filled cells first, then empty ones (-1, -1); `limit` bounds both coordinates.
// Answers the count of filled cells, or -1 when the layout is malformed.
int filled_cells(const std::vector<std::int32_t>& pairs, std::int32_t limit) {
  int count = 0;
  bool empty_seen = false;
  for (int i = 0; i < kCells; ++i) {
    const std::int32_t x = pairs[2 * i];
    const std::int32_t y = pairs[2 * i + 1];
    if (x == -1 && y == -1) {
      empty_seen = true;
      continue;
    }
    // Both coordinates must be -1 for an empty cell, so (-1, 5) is malformed, and so is a filled
    // cell after an empty one. With a limit of 280, x = 279 passes and x = 280 does not. Callers
    // rely on this order when they slice off the first cells.
    if (x == -1 || empty_seen || x < 0 || y < 0 || x >= limit || y >= limit) return -1;
    ++count;
  }
  return count;
}

// ---- E4B tower building blocks ----

const mx::array* vision_weight(const E4BVisionWeights& table, const std::string& name) {
  const auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

const mx::array& need(const E4BVisionWeights& table, const std::string& name) {
  const mx::array* a = vision_weight(table, name);
  if (!a) missing_key();
  return *a;
}

mx::array vision_linear(const E4BVisionWeights& t, const mx::array& x, const std::string& name) {
  // Weights are stored as output by input, hence the transpose before the product.
  return mx::matmul(x, mx::transpose(need(t, name + ".weight")));
}

// The stored bounds clamp the values on both sides of the product: with an input_max of 5, an
// input of 7 enters as 5. All five tensors must be present, or need() throws.
mx::array vision_clipped_linear(const E4BVisionWeights& t, const mx::array& x, const std::string& name) {
  const mx::array clipped = mx::clip(x, need(t, name + ".input_min"), need(t, name + ".input_max"));
  const mx::array y = mx::matmul(clipped, mx::transpose(need(t, name + ".linear.weight")));
  return mx::clip(y, need(t, name + ".output_min"), need(t, name + ".output_max"));
}

mx::array vision_rms_norm(const E4BVisionWeights& t, const mx::array& x, const std::string& name) {
  return brain::rms_norm(x, need(t, name + ".weight"), kRmsEps);
}

// Divides each head vector by its root mean square: (3, 4) has a mean square of 12.5 and becomes
// about (0.85, 1.13). The epsilon keeps an all-zero vector finite. The work is done in float32 and
// cast back at the end; a null name means no learned scale.
mx::array vision_head_norm(const E4BVisionWeights& t, const mx::array& x, const std::string* name) {
  const mx::array xf = mx::astype(x, mx::float32);
  mx::array y = xf * mx::rsqrt(mx::mean(mx::square(xf), -1, true) + mx::array(kRmsEps));
  if (name) y = y * mx::astype(need(t, *name + ".weight"), mx::float32);
  return mx::astype(y, x.dtype());
}

// The tanh form of GELU: x = 1 gives an inner value of about 0.834 and a result of about 0.841. It
// takes and returns vectors because mx::compile expects that signature.
std::vector<mx::array> gelu_tanh_body(const std::vector<mx::array>& in) {
  const mx::array& x = in[0];
  const mx::array inner = mx::array(0.7978846f) * (x + mx::array(0.044715f) * x * x * x);
  return {mx::array(0.5f) * x * (mx::array(1.0f) + mx::tanh(inner))};
}

mx::array gelu_tanh(const mx::array& x) {
  // Compiled once and shared by later calls. The flag makes the trace shapeless, so a picture with
  // another token count does not cause a new trace.
  static const auto compiled = mx::compile(gelu_tanh_body, true);
  return compiled({x})[0];
}

// Two-axis rotary embedding: the first half of each head turns with the x
// coordinate, the second with the y coordinate.
mx::array vision_rope_2d(const mx::array& x, const mx::array& token_positions) {
  const int t = x.shape(1);
  const int heads = x.shape(2);
  const int d = x.shape(3);
  const int half = d / 2;
  const int quarter = d / 4;
  // One divisor per rotated pair, from 1 upwards: a head size of 64 has a quarter of 16 and
  // divisors 100^(i/16), the last about 75. The head size must be a multiple of 4.
  const mx::array exponents = mx::arange(quarter, mx::float32) * mx::array(1.0f / static_cast<float>(quarter));
  const mx::array divisors = mx::power(mx::array(100.0f), exponents);
  std::vector<mx::array> halves;
  for (int h = 0; h < 2; ++h) {
    const mx::array part = mx::slice(x, {0, 0, 0, half * h}, {1, t, heads, half * h + half});
    const mx::array p = mx::reshape(
        mx::astype(mx::slice(token_positions, {0, 0, h}, {1, t, h + 1}), mx::float32), {1, t, 1});
    const mx::array angles = p / divisors;
    // The angles are repeated so that elements i and i + quarter share one angle and turn as a
    // pair.
    const mx::array cos = mx::reshape(mx::astype(mx::concatenate({mx::cos(angles), mx::cos(angles)}, -1), x.dtype()),
                                      {1, t, 1, half});
    const mx::array sin = mx::reshape(mx::astype(mx::concatenate({mx::sin(angles), mx::sin(angles)}, -1), x.dtype()),
                                      {1, t, 1, half});
    // For a pair (a, b) this holds (-b, a), so the sum below yields (a cos - b sin, b cos + a
    // sin). A coordinate of 0 leaves the pair unchanged.
    const mx::array rotated =
        mx::concatenate({mx::negative(mx::slice(part, {0, 0, 0, quarter}, {1, t, heads, half})),
                         mx::slice(part, {0, 0, 0, 0}, {1, t, heads, quarter})},
                        -1);
    halves.push_back(part * cos + rotated * sin);
  }
  return mx::concatenate(halves, -1);
}

void check_e4b_config(const nlohmann::json& config, const GemmaVisionDims& d) {
  const nlohmann::json& vc = config.at("vision_config");
  // Sizes come from the dims; the other values are built into the encoder: 16 times 3 is the
  // 48-pixel cell side, and there is no standardize step. A missing key throws the JSON library's
  // own exception instead of invalid_argument.
  const std::pair<const char*, nlohmann::json> expected[] = {
      {"hidden_size", d.hidden},
      {"intermediate_size", d.intermediate},
      {"num_hidden_layers", d.layers},
      {"num_attention_heads", d.heads},
      {"num_key_value_heads", d.heads},
      {"head_dim", d.head_dim},
      {"patch_size", 16},
      {"pooling_kernel_size", 3},
      {"position_embedding_size", 10240},
      {"standardize", false},
  };
  for (const auto& [key, value] : expected) {
    if (vc.at(key) != value) throw std::invalid_argument("Unsupported E4B vision configuration");
  }
  // This is the base that vision_rope_2d uses as a constant.
  if (vc.at("rope_parameters").at("rope_theta") != 100.0) {
    throw std::invalid_argument("Unsupported E4B vision configuration");
  }
}

bool tower_tensor(const std::string& name) {
  return name.rfind("vision_tower.", 0) == 0 || name.rfind("embed_vision.", 0) == 0;
}

}  // namespace

E4BVisionWeights load_e4b_vision_weights(const std::filesystem::path& folder) {
  return load_e4b_vision_weights(folder, GemmaVisionDims{});
}

E4BVisionWeights load_e4b_vision_weights(const std::filesystem::path& folder, const GemmaVisionDims& dims) {
  const nlohmann::json config = read_vision_json(folder / "config.json");
  const nlohmann::json index = read_vision_json(folder / "model.safetensors.index.json");
  // The settings are checked before a shard is opened, so an unsuitable model fails without
  // loading weights.
  check_e4b_config(config, dims);
  E4BVisionWeights table;
  ShardCache cache;
  for (const auto& [name, shard_value] : index.at("weight_map").items()) {
    if (!tower_tensor(name)) continue;
    const std::string shard_name = shard_value.get<std::string>();
    if (!plain_file_name(shard_name)) throw std::invalid_argument("Invalid E4B vision shard");
    Shard& shard = shard_of(cache, folder, shard_name);
    auto it = shard.find(name);
    if (it == shard.end()) throw std::invalid_argument("Missing E4B vision weight");
    // The tensor is moved out before its entry is erased, since the erase ends the iterator.
    table.insert_or_assign(name, std::move(it->second));
    shard.erase(it);
  }
  std::vector<mx::array> all;
  all.reserve(table.size());
  // The copies share their data with the table, so evaluating them evaluates the table's arrays
  // too, and the first encode need not do it.
  for (const auto& [name, a] : table) all.push_back(a);
  mx::eval(all);
  return table;
}

mx::array encode_e4b_image(const E4BVisionWeights& w, const mx::array& pixels, const mx::array& positions) {
  return encode_e4b_image(w, pixels, positions, GemmaVisionDims{}.layers);
}

mx::array encode_e4b_image(const E4BVisionWeights& w, const mx::array& pixels, const mx::array& positions,
                           int layers) {
  // The buffers have their full 280-cell shape even for a small picture; unused cells are marked
  // by their positions.
  if (pixels.dtype() != mx::float32 || pixels.shape() != mx::Shape{1, kCells, kCellFloats} ||
      positions.dtype() != mx::int32 || positions.shape() != mx::Shape{1, kCells, 2}) {
    throw std::invalid_argument("Invalid E4B image input");
  }
  const std::vector<std::int32_t> pairs = host_positions(positions);
  const int n = filled_cells(pairs, kE4BGrid);
  if (n < 0) throw std::invalid_argument("Invalid E4B image positions");
  if (n == 0) throw std::invalid_argument("Empty E4B image");
  const int t = 9 * n;

  // Token 9c + 3j + k is sub-patch row j, column k of cell c.
  std::vector<std::int32_t> coords;
  coords.reserve(2 * static_cast<std::size_t>(t));
  for (int c = 0; c < n; ++c) {
    const std::int32_t x = pairs[2 * c];
    const std::int32_t y = pairs[2 * c + 1];
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) {
        // Cell (2, 5) covers x 6 to 8 and y 15 to 17, and its token for row 1, column 2 gets (8,
        // 16). The largest coordinate is 3 * 279 + 2 = 839, below the 10240 positions the
        // configuration check demands.
        coords.push_back(3 * x + k);
        coords.push_back(3 * y + j);
      }
    }
  }
  const mx::array token_positions(coords.data(), mx::Shape{1, t, 2}, mx::int32);

  // Empty cells are dropped before the layers, so attention needs no padding mask. This works
  // because the filled cells come first.
  mx::array tokens = mx::slice(pixels, {0, 0, 0}, {1, n, kCellFloats});
  tokens = mx::reshape(tokens, {1, n, 3, 16, 3, 16, 3});
  // Swaps the pixel-row axis with the sub-patch-column axis, so the 768 values of one sub-patch
  // lie together. Without it the reshape below would mix pixels from neighbouring sub-patches.
  tokens = mx::transpose(tokens, {0, 1, 2, 4, 3, 5, 6});
  tokens = mx::reshape(tokens, {1, t, kSubPatchFloats});
  // Maps 0 to -1, 0.75 to 0.5 and 1 to 1, in float32 before the cast to bfloat16.
  tokens = mx::astype((tokens - mx::array(0.5f)) * mx::array(2.0f), mx::bfloat16);

  mx::array h = vision_linear(w, tokens, "vision_tower.patch_embedder.input_proj");
  const int hidden = h.shape(2);
  {
    // The table's first axis selects the coordinate: entry 0 for x, entry 1 for y. The two
    // looked-up rows are added to the token.
    const mx::array& table = need(w, "vision_tower.patch_embedder.position_embedding_table");
    const mx::array x_table = mx::take(table, 0, 0);
    const mx::array y_table = mx::take(table, 1, 0);
    const mx::array xs = mx::reshape(mx::slice(token_positions, {0, 0, 0}, {1, t, 1}), {1, t});
    const mx::array ys = mx::reshape(mx::slice(token_positions, {0, 0, 1}, {1, t, 2}), {1, t});
    h = h + (mx::take(x_table, xs, 0) + mx::take(y_table, ys, 0));
  }

  for (int layer = 0; layer < layers; ++layer) {
    const std::string p = "vision_tower.encoder.layers." + std::to_string(layer) + ".";
    const mx::array a = vision_rms_norm(w, h, p + "input_layernorm");
    const std::string q_norm = p + "self_attn.q_norm";
    const std::string k_norm = p + "self_attn.k_norm";
    // The head size is read from the norm's weight, and the head count follows: a hidden size of
    // 768 with heads of 64 gives 12.
    const int head_dim = need(w, q_norm + ".weight").shape(-1);
    const int heads = hidden / head_dim;
    const mx::Shape split{1, t, heads, head_dim};
    mx::array q = mx::reshape(vision_clipped_linear(w, a, p + "self_attn.q_proj"), split);
    q = vision_rope_2d(vision_head_norm(w, q, &q_norm), token_positions);
    mx::array k = mx::reshape(vision_clipped_linear(w, a, p + "self_attn.k_proj"), split);
    k = vision_rope_2d(vision_head_norm(w, k, &k_norm), token_positions);
    mx::array v = mx::reshape(vision_clipped_linear(w, a, p + "self_attn.v_proj"), split);
    // Values are normalised without a learned scale and are not rotated; position enters attention
    // through the queries and keys.
    v = vision_head_norm(w, v, nullptr);
    // Heads move in front of the tokens for attention and move back afterwards, so that the
    // reshape joins the heads of one token.
    mx::array attended = brain::attention(mx::transpose(q, {0, 2, 1, 3}), mx::transpose(k, {0, 2, 1, 3}),
                                          mx::transpose(v, {0, 2, 1, 3}), 1.0f, std::nullopt, false);
    attended = mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {1, t, hidden});
    // The block's output is normalised before it is added, while h itself passes on unnormalised.
    // The feed-forward half below does the same.
    h = h + vision_rms_norm(w, vision_clipped_linear(w, attended, p + "self_attn.o_proj"),
                            p + "post_attention_layernorm");
    const mx::array b = vision_rms_norm(w, h, p + "pre_feedforward_layernorm");
    const mx::array f =
        gelu_tanh(vision_clipped_linear(w, b, p + "mlp.gate_proj")) * vision_clipped_linear(w, b, p + "mlp.up_proj");
    h = h + vision_rms_norm(w, vision_clipped_linear(w, f, p + "mlp.down_proj"), p + "post_feedforward_layernorm");
  }

  // Average the nine sub-patches of each cell in float32, back to bfloat16.
  mx::array pooled = mx::astype(mx::reshape(h, {1, n, 9, hidden}), mx::float32) * mx::array(0.11111111f);
  pooled = mx::astype(mx::sum(pooled, 2), mx::bfloat16);
  pooled = pooled * mx::astype(mx::array(std::sqrt(static_cast<float>(hidden))), mx::bfloat16);
  pooled = brain::rms_norm(pooled, std::nullopt, kRmsEps);
  mx::array out = brain::quantized_product(pooled, need(w, "embed_vision.embedding_projection.weight"),
                                           need(w, "embed_vision.embedding_projection.scales"),
                                           need(w, "embed_vision.embedding_projection.biases"));
  // Drops the batch axis, leaving one row per filled cell in the order of the input cells.
  out = mx::reshape(out, {n, out.shape(-1)});
  eval_array(out);
  return out;
}

GemmaVision::GemmaVision(const std::string& model_dir) : GemmaVision(model_dir, GemmaVisionDims{}) {}

GemmaVision::~GemmaVision() = default;

GemmaVision::GemmaVision(const std::string& model_dir, const GemmaVisionDims& dims) : dims_(dims) {
  const std::filesystem::path folder(model_dir);
  const nlohmann::json config = read_vision_json(folder / "config.json");
  const nlohmann::json index = read_vision_json(folder / "model.safetensors.index.json");
  // A matching text width selects the tower, whose loader reads and checks the files itself. The
  // list tensors_ then stays empty, and encode goes by e4b_.
  if (config.at("text_config").at("hidden_size") == dims.e4b_text_width) {
    e4b_ = std::make_unique<E4BVisionWeights>(load_e4b_vision_weights(folder, dims));
    return;
  }
  // Another model type is refused before its (possibly absent) vision settings are read.
  if (config.at("model_type") != "gemma4_unified") throw std::invalid_argument("Unsupported unified vision configuration");
  const nlohmann::json& vc = config.at("vision_config");
  // These values match the constants that encode works with: 48-pixel cells, 280 of them,
  // coordinates below 1120 and an epsilon of 1e-6.
  if (vc.at("model_patch_size") != 48 ||
      vc.at("mm_embed_dim") != dims.unified_width || vc.at("mm_posemb_size") != kUnifiedPositions ||
      vc.at("num_soft_tokens") != kCells || vc.at("rms_norm_eps") != 1e-6) {
    throw std::invalid_argument("Unsupported unified vision configuration");
  }
  const int m = dims.unified_width;
  struct Wanted {
    const char* name;
    mx::Shape shape;
    mx::Dtype dtype;
  };
  // The order is binding, because encode reads these as t[0] to t[13]; a new entry in the middle
  // would shift the later ones. A row of 6912 quantized weights takes 864 words of 32 bits, so
  // eight 4-bit values share a word, and its 108 scales cover 64 weights apiece.
  const Wanted wanted[] = {
      {"vision_embedder.patch_ln1.weight", {kCellFloats}, mx::bfloat16},
      {"vision_embedder.patch_ln1.bias", {kCellFloats}, mx::bfloat16},
      {"vision_embedder.patch_dense.weight", {m, kCellFloats / 8}, mx::uint32},
      {"vision_embedder.patch_dense.scales", {m, kCellFloats / 64}, mx::bfloat16},
      {"vision_embedder.patch_dense.biases", {m, kCellFloats / 64}, mx::bfloat16},
      {"vision_embedder.patch_dense.bias", {m}, mx::bfloat16},
      {"vision_embedder.patch_ln2.weight", {m}, mx::bfloat16},
      {"vision_embedder.patch_ln2.bias", {m}, mx::bfloat16},
      {"vision_embedder.pos_embedding", {kUnifiedPositions, 2, m}, mx::bfloat16},
      {"vision_embedder.pos_norm.weight", {m}, mx::bfloat16},
      {"vision_embedder.pos_norm.bias", {m}, mx::bfloat16},
      {"embed_vision.embedding_projection.weight", {m, m / 8}, mx::uint32},
      {"embed_vision.embedding_projection.scales", {m, m / 64}, mx::bfloat16},
      {"embed_vision.embedding_projection.biases", {m, m / 64}, mx::bfloat16},
  };
  const nlohmann::json& weight_map = index.at("weight_map");
  ShardCache cache;  // dropped once the 14 tensors are out
  // load_vision_tensor: one named tensor of the table, checked and appended.
  for (const Wanted& want : wanted) {
    const std::string shard_name = weight_map.at(want.name).get<std::string>();
    if (!plain_file_name(shard_name)) throw std::invalid_argument("Invalid vision shard");
    Shard& shard = shard_of(cache, folder, shard_name);
    const auto it = shard.find(want.name);
    if (it == shard.end()) missing_key();
    // Checked here because encode uses the tensors by index without looking at their shapes or
    // types again.
    if (it->second.shape() != want.shape || it->second.dtype() != want.dtype) {
      throw std::invalid_argument("Invalid vision tensor");
    }
    tensors_.push_back(it->second);
  }
  mx::eval(tensors_);
}

mx::array GemmaVision::encode(const mx::array& pixels, const mx::array& positions) const {
  if (e4b_) return encode_e4b_image(*e4b_, pixels, positions, dims_.layers);
  if (pixels.dtype() != mx::float32 || pixels.shape() != mx::Shape{1, kCells, kCellFloats} ||
      positions.dtype() != mx::int32 || positions.shape() != mx::Shape{1, kCells, 2}) {
    throw std::invalid_argument("Invalid unified image buffers");
  }
  const std::vector<std::int32_t> pairs = host_positions(positions);
  // The limit here is the length of the position table, 1120, so a lookup cannot run past its end.
  const int count = filled_cells(pairs, kUnifiedPositions);
  if (count < 0) throw std::invalid_argument("Invalid image positions");
  if (count == 0) throw std::invalid_argument("Image has no valid patches");
  const std::vector<mx::array>& t = tensors_;
  const int m = t[5].shape(0);

  mx::array h = mx::fast::layer_norm(pixels, t[0], t[1], kLayerNormEps);
  // t[4] holds the offsets of the quantization, whereas t[5] is the layer's own bias and is added
  // after the product.
  h = brain::quantized_product(h, t[2], t[3], t[4]) + t[5];
  h = mx::fast::layer_norm(h, t[6], t[7], kLayerNormEps);

  // Learned two-axis position embedding; empty slots add nothing.
  const mx::array p = mx::maximum(positions, mx::array(0, mx::int32));
  const mx::array px = mx::reshape(mx::slice(p, {0, 0, 0}, {1, kCells, 1}), {1, kCells});
  const mx::array py = mx::reshape(mx::slice(p, {0, 0, 1}, {1, kCells, 2}), {1, kCells});
  // Here the coordinate axis is the second one, unlike in the tower's table, so the take runs
  // along axis 1 and leaves 1120 rows of width m.
  const mx::array x_table = mx::take(t[8], 0, 1);
  const mx::array y_table = mx::take(t[8], 1, 1);
  const mx::array mask = mx::astype(mx::not_equal(positions, mx::array(-1, mx::int32)), h.dtype());
  // The slices keep a last axis of length 1, so one mask value spreads over all m features of its
  // cell.
  const mx::array mx_ = mx::slice(mask, {0, 0, 0}, {1, kCells, 1});
  const mx::array my_ = mx::slice(mask, {0, 0, 1}, {1, kCells, 2});
  h = h + (mx::take(x_table, px, 0) * mx_ + mx::take(y_table, py, 0) * my_);

  h = mx::fast::layer_norm(h, t[9], t[10], kLayerNormEps);
  h = brain::rms_norm(h, std::nullopt, kRmsEps);
  h = brain::quantized_product(h, t[11], t[12], t[13]);
  // Empty cells are computed along with the rest and cut off here. They cannot affect the filled
  // rows, because each step works on one cell at a time.
  mx::array out = mx::reshape(mx::slice(h, {0, 0, 0}, {1, count, m}), {count, m});
  eval_array(out);
  return out;
}

}  // namespace quorin
