/*
 * Turns a map of named weights into a ready decoder, then serves the two ends of a pass: token ids
 * to embedding rows, and final hidden states to logits or one penalised token. Both constructors
 * go through build, which takes the tensors out of the map layer by layer, merges some,
 * precomputes the rotary tables and evaluates everything once. The embedding table is also the
 * output head, so embed, logits and launch_head read the same three arrays. embed and head_argmax
 * return lazy arrays, while logits and head_greedy wait for their result.
 */
#include "asr/decoder/qwen_decoder.h"
#include "asr/kernels/quantized_matmul.h"
#include "asr/kernels/token_selection_kernels.h"
#include "platform/weight_arena.h"
#include "platform/weight_file.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <stdexcept>

namespace quorin {
namespace mx = mlx::core;
namespace {

constexpr int kBits = 8;
// The query width is 16 * 128 = 2048 and the key width 8 * 128 = 1024. Neither follows the hidden
// size, so both models share them.
constexpr int kQueryWidth = QwenDecoder::kQueryHeads * QwenDecoder::kHeadDim;
constexpr int kKeyWidth = QwenDecoder::kKeyValueHeads * QwenDecoder::kHeadDim;
constexpr int kRotaryHalf = QwenDecoder::kHeadDim / 2;
constexpr int kHeadRowsPerBlock = 16;
// 151936 / 16 = 9496 with no remainder. A vocabulary that is not a multiple of 16 would lose its
// last rows in this division.
constexpr int kHeadBlocks = QwenDecoder::kVocabulary / kHeadRowsPerBlock;

// Takes each weight out of the loaded map; the projections, which every step
// reads whole, move to the arena.
class WeightTaker {
 public:
  // The arena is sized from the whole map before the first take, because take erases entries and a
  // later sum would come out short.
  explicit WeightTaker(std::unordered_map<std::string, mx::array>& map) : map_(map), arena_(bytes(map)) {}

  // Moves the array out and erases its entry, so the map no longer keeps the buffer alive and a
  // name can be taken only once; a second take reports it missing. Shape and dtype are checked
  // exactly, which lets the kernels rely on them later.
  mx::array take(const std::string& name, const mx::Shape& shape, mx::Dtype dtype) {
    auto it = map_.find("model." + name);
    if (it == map_.end()) throw std::invalid_argument("missing decoder weight: " + name);
    mx::array a = std::move(it->second);
    map_.erase(it);
    if (a.shape() != shape || a.dtype() != dtype) throw std::invalid_argument("invalid decoder weight: " + name);
    return a;
  }

  mx::array norm(const std::string& name, int size) { return take(name + ".weight", {size}, mx::bfloat16); }

  // With in = 1024 and out = 2048 this expects weights of [2048, 256], four codes to a word, and
  // scales and biases of [2048, 16], one pair for each group of 64 inputs. The input width must
  // therefore be a multiple of 64.
  QuantizedLinear linear(const std::string& name, int in, int out) {
    mx::array w = take(name + ".weight", {out, in / 4}, mx::uint32);
    mx::array s = take(name + ".scales", {out, in / QwenDecoder::kGroupSize}, mx::bfloat16);
    mx::array b = take(name + ".biases", {out, in / QwenDecoder::kGroupSize}, mx::bfloat16);
    return {w, s, b};
  }

  // The argument is left as it is, so the caller has to store the returned triple. The taker lives
  // only as long as build, while the decoder keeps these arrays for its whole life.
  QuantizedLinear held(const QuantizedLinear& l) {
    return {arena_.hold(l.weight), arena_.hold(l.scales), arena_.hold(l.biases)};
  }

 private:
  static std::size_t bytes(const std::unordered_map<std::string, mx::array>& map) {
    std::size_t total = 0;
    for (const auto& [name, a] : map) total += platform::WeightArena::footprint(a.nbytes());
    return total;
  }

  std::unordered_map<std::string, mx::array>& map_;
  platform::WeightArena arena_;
};

// Copying an mx::array copies a handle to the same data, so evaluating the collected list also
// evaluates the members it was filled from.
void push_linear(std::vector<mx::array>& all, const QuantizedLinear& l) {
  all.push_back(l.weight);
  all.push_back(l.scales);
  all.push_back(l.biases);
}

}  // namespace

// The small model is the struct's defaults. The large one changes the widths and turns fused steps
// off, but keeps the same layer count.
DecoderDims DecoderDims::production(bool large_model) {
  DecoderDims d;
  if (large_model) {
    d.hidden_size = 2048;
    d.mlp_size = 6144;
    d.fused_steps = false;
  }
  return d;
}

std::unique_ptr<QwenDecoder> QwenDecoder::load(const std::string& path, bool large_model,
                                               std::uint64_t token_budget) {
  // Checked before the file is read, so a bad budget fails at once. build repeats the check for
  // callers that construct directly from a map.
  if (token_budget == 0 || token_budget > kMaxTokenBudget) throw std::invalid_argument("invalid decoder token budget");
  auto weights = platform::load_weight_file(path);
  return std::make_unique<QwenDecoder>(std::move(weights), large_model, token_budget);
}

QwenDecoder::QwenDecoder(std::unordered_map<std::string, mx::array> weights, bool large_model,
                         std::uint64_t token_budget) {
  build(weights, DecoderDims::production(large_model), token_budget);
}

QwenDecoder::QwenDecoder(std::unordered_map<std::string, mx::array> weights, const DecoderDims& dims,
                         std::uint64_t token_budget) {
  build(weights, dims, token_budget);
}

QwenDecoder::~QwenDecoder() = default;

void QwenDecoder::build(std::unordered_map<std::string, mx::array>& weights, const DecoderDims& dims,
                        std::uint64_t token_budget) {
  if (token_budget == 0 || token_budget > kMaxTokenBudget) throw std::invalid_argument("invalid decoder token budget");
  hidden_size_ = dims.hidden_size;
  mlp_size_ = dims.mlp_size;
  fused_steps_ = dims.fused_steps;
  // The cast cannot overflow, since the budget is at most 4096 here.
  token_budget_ = static_cast<std::int32_t>(token_budget);
  const int h = hidden_size_, m = mlp_size_;
  WeightTaker t(weights);

  embed_tokens_ = t.held(t.linear("embed_tokens", h, kVocabulary));
  norm_ = t.norm("norm", h);

  // Slots are indexed by the enum's numeric value, here and in slot(), so the enumerators must run
  // from 0 without gaps.
  for (std::size_t k = 0; k < kDecoderKernelCount; ++k) {
    slots_[k].kernel = register_decoder_kernel(static_cast<DecoderKernel>(k));
    slots_[k].records = {};
    slots_[k].launches = 0;
  }
  embedding_slot_ = KernelSlot{};
  // This kernel is not one of the enumerated ones and has its own slot. The names fix the input
  // order: tokens, weight, scales, biases.
  embedding_slot_.kernel = asr::cpu_kernel("qwen_token_embedding", {"tokens", "weight", "scales", "biases"}, {"out"},
                                           asr::token_embedding_rows);

  // Computed once for the whole budget so no step does trigonometry.
  std::vector<float> cos_table(static_cast<std::size_t>(token_budget_) * kRotaryHalf);
  std::vector<float> sin_table(cos_table.size());
  // Each table is row-major by position: the entry for position p and frequency i sits at p * 64 +
  // i.
  for (int i = 0; i < kRotaryHalf; ++i) {
    // The exponent is -i / 64, where 64 is kRotaryHalf written out as 0.015625, so a new head
    // width needs a new constant. i = 0 gives 1 and i = 32 gives 0.001.
    const float inv = std::pow(1000000.0f, static_cast<float>(i) * -0.015625f);
    for (int p = 0; p < token_budget_; ++p) {
      // The angle is rounded to float before it is widened for cos and sin. Keeping it in double
      // would change the low bits of the tables at large positions.
      const float angle = static_cast<float>(p) * inv;
      cos_table[static_cast<std::size_t>(p) * kRotaryHalf + i] = static_cast<float>(std::cos(static_cast<double>(angle)));
      sin_table[static_cast<std::size_t>(p) * kRotaryHalf + i] = static_cast<float>(std::sin(static_cast<double>(angle)));
    }
  }
  rope_cos_ = mx::array(cos_table.begin(), {token_budget_, kRotaryHalf}, mx::float32);
  rope_sin_ = mx::array(sin_table.begin(), {token_budget_, kRotaryHalf}, mx::float32);

  for (int i = 0; i < dims.layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    QuantizedLinear q = t.linear(p + "self_attn.q_proj", h, kQueryWidth);
    QuantizedLinear k = t.linear(p + "self_attn.k_proj", h, kKeyWidth);
    QuantizedLinear v = t.linear(p + "self_attn.v_proj", h, kKeyWidth);
    // Joins the three projections by output row, so one multiplication yields all of them: rows 0
    // to 2047 are the query, 2048 to 3071 the key and 3072 to 4095 the value. This works because
    // they share the input width and every row carries its own scales and biases.
    QuantizedLinear qkv{mx::concatenate({q.weight, k.weight, v.weight}, 0),
                        mx::concatenate({q.scales, k.scales, v.scales}, 0),
                        mx::concatenate({q.biases, k.biases, v.biases}, 0)};
    QuantizedLinear o = t.linear(p + "self_attn.o_proj", kQueryWidth, h);
    QuantizedLinear gate = t.linear(p + "mlp.gate_proj", h, m);
    QuantizedLinear up = t.linear(p + "mlp.up_proj", h, m);
    QuantizedLinear down = t.linear(p + "mlp.down_proj", m, h);
    // A layer's tensors are read together, by the loader's threads, before they move.
    std::vector<mx::array> read;
    for (const QuantizedLinear* l : {&qkv, &o, &gate, &up, &down}) push_linear(read, *l);
    // Also runs the concatenations above, which are lazy until here.
    mx::eval(read);
    // The list holds a second handle to each loaded buffer. Dropping it lets those buffers go as
    // the assignments below replace them, before the next layer is read.
    read.clear();
    qkv = t.held(qkv);
    o = t.held(o);
    gate = t.held(gate);
    up = t.held(up);
    down = t.held(down);
    mx::array in_norm = t.norm(p + "input_layernorm", h);
    mx::array post_norm = t.norm(p + "post_attention_layernorm", h);
    mx::array q_norm = t.norm(p + "self_attn.q_norm", kHeadDim);
    mx::array k_norm = t.norm(p + "self_attn.k_norm", kHeadDim);
    // Aggregate initialisation: the order must match the fields of DecoderLayer, and the compiler
    // would not notice two norms swapped.
    layers_.push_back({qkv, o, gate, up, down, in_norm, post_norm, q_norm, k_norm});
  }

  std::vector<mx::array> all;
  push_linear(all, *embed_tokens_);
  all.push_back(*norm_);
  all.push_back(*rope_cos_);
  all.push_back(*rope_sin_);
  for (const DecoderLayer& l : layers_) {
    for (const QuantizedLinear* q : {&l.qkv_proj, &l.o_proj, &l.gate_proj, &l.up_proj, &l.down_proj}) {
      push_linear(all, *q);
    }
    for (const mx::array* a : {&l.input_layernorm, &l.post_attention_layernorm, &l.q_norm, &l.k_norm}) {
      all.push_back(*a);
    }
  }
  // The norms and tables are still lazy or unshared up to this point. Evaluating them now keeps
  // loading work out of the first pass.
  mx::eval(all);
  // Whatever is left was never asked for and is dropped without an error.
  weights.clear();
}

mx::array QwenDecoder::embed_tokens(const std::int32_t* ids, std::size_t count, bool evaluate) {
  if (count == 0 || count > static_cast<std::size_t>(token_budget_)) throw std::invalid_argument("invalid token count");
  for (std::size_t i = 0; i < count; ++i) {
    // As unsigned, a negative id becomes huge (-1 is 4294967295), so one comparison covers both
    // ends of the range.
    if (static_cast<std::uint32_t>(ids[i]) >= static_cast<std::uint32_t>(kVocabulary)) {
      throw std::invalid_argument("invalid token id");
    }
  }
  // The array copies the ids, so the caller's buffer may go away even when the result is returned
  // unevaluated.
  mx::array tokens(ids, {static_cast<int>(count)}, mx::int32);
  mx::array out = embed(tokens);
  if (evaluate) mx::eval(out);
  return out;
}

// Checks the shape only. The values may still be pending from an earlier step, and reading them
// would force a wait.
mx::array QwenDecoder::embed(const mx::array& tokens) {
  if (tokens.ndim() != 1 || tokens.dtype() != mx::int32 || tokens.shape(0) < 1 || tokens.shape(0) > token_budget_) {
    throw std::invalid_argument("invalid token index");
  }
  const QuantizedLinear& e = *embed_tokens_;
  // Gathers the quantized rows first and expands only those, so the cost follows the number of
  // tokens and not the 151936 rows of the table.
  mx::array rows = mx::dequantize(mx::take(e.weight, tokens, 0), mx::take(e.scales, tokens, 0),
                                  mx::take(e.biases, tokens, 0), kGroupSize, kBits, "affine");
  return mx::reshape(rows, {1, tokens.shape(0), hidden_size_});
}

mx::array QwenDecoder::logits(const mx::array& hidden) {
  if (hidden.ndim() != 3 || hidden.shape(0) != 1 || hidden.shape(1) < 1 || hidden.shape(1) > token_budget_ ||
      hidden.shape(2) != hidden_size_ || hidden.dtype() != mx::bfloat16) {
    throw std::invalid_argument("invalid decoder embeddings");
  }
  const QuantizedLinear& e = *embed_tokens_;
  mx::array out = asr::quantized_matmul_8bit(hidden, e.weight, e.scales, e.biases);
  mx::eval(out);
  return out;
}

PenaltySelection QwenDecoder::select_penalty(const std::int32_t* ids, std::size_t count, float factor) const {
  // isfinite is what rejects NaN, for which factor < 1.0f is false.
  if (count > static_cast<std::size_t>(token_budget_) || !std::isfinite(factor) || factor < 1.0f) {
    throw std::invalid_argument("invalid penalty selection");
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (static_cast<std::uint32_t>(ids[i]) >= static_cast<std::uint32_t>(kVocabulary)) {
      throw std::invalid_argument("invalid penalty token");
    }
  }
  // An empty history still passes one element, so the kernel input is not zero-sized. The count
  // tells the cases apart: three ids give a [3] array with count 3, none gives a [1] array with
  // count 0.
  if (count == 0) return {mx::array({-1}, mx::int32), 0, factor};
  return {mx::array(ids, {static_cast<int>(count)}, mx::int32), static_cast<std::int32_t>(count), factor};
}

mx::array QwenDecoder::head_argmax(const mx::array& hidden, const PenaltySelection& selection) {
  if (hidden.ndim() != 3 || hidden.shape(0) != 1 || hidden.shape(1) < 1 || hidden.shape(1) > token_budget_ ||
      hidden.shape(2) != hidden_size_ || hidden.dtype() != mx::bfloat16) {
    throw std::invalid_argument("invalid decoder embeddings");
  }
  // launch_head scores a single vector, so a block of several positions must be cut to one by the
  // caller.
  if (hidden.shape(1) != 1) throw std::invalid_argument("invalid penalty selection");
  return launch_head(mx::reshape(hidden, {hidden_size_}), selection.ids, mx::array(selection.factor, mx::float32),
                     mx::array(selection.count, mx::int32))[1];
}

std::array<mx::array, 2> QwenDecoder::launch_head(const mx::array& vector, const mx::array& ids,
                                                  const mx::array& factor, const mx::array& count) {
  const QuantizedLinear& e = *embed_tokens_;
  // First stage: each block of 16 vocabulary rows gives a float32 value and an int32 id. The
  // grid's second extent is 151936 / 4 = 37984, which in groups of 4 makes 9496 groups, one for
  // each block.
  auto blocks = launch_cached(
      slot(DecoderKernel::lm_head_penalty_argmax_block), {e.weight, e.scales, e.biases, vector, ids, factor, count},
      {{kHeadBlocks}, {kHeadBlocks}}, {mx::float32, mx::int32}, {32, kVocabulary / 4, 1}, {32, 4, 1},
      {{"OUT_T", vector.dtype()}, {"HIDDEN_SIZE", hidden_size_}, {"GROUP_SIZE", kGroupSize},
       {"VOCAB_SIZE", kVocabulary}},
      {});
  // Second stage: a single group of 256 reduces the 9496 pairs to one token. THREADS repeats the
  // group size and must change with it.
  auto token = launch_cached(slot(DecoderKernel::penalty_argmax_final), {blocks[0], blocks[1]}, {{1}}, {mx::int32},
                             {256, 1, 1}, {256, 1, 1}, {{"THREADS", 256}, {"NUM_BLOCKS", kHeadBlocks}}, {});
  return {blocks[0], token[0]};
}

int QwenDecoder::head_greedy(const mx::array& hidden, const std::int32_t* ids, std::size_t count, float factor) {
  mx::array token = head_argmax(hidden, select_penalty(ids, count, factor));
  mx::eval(token);
  return token.item<std::int32_t>();
}

// Weights, tables and the prompt-prefix cache are untouched. With the length and capacity at 0,
// generate_qwen refuses to run until another prefill has filled the active cache.
void QwenDecoder::reset() {
  active_cache_.clear();
  generated_cache_.clear();
  generation_base_ = 0;
  generated_count_ = 0;
  generation_capacity_ = 0;
  active_length_ = 0;
}

}  // namespace quorin
