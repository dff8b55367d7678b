// The decoder's forward pass over a block of embeddings, its cache protocol
// (prefill, prompt prefix, generation, steps) and the reset between calls.
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "asr/decoder/qwen_decoder.h"
#include "asr/kernels/block_norm.h"
#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/quantized_matmul.h"
#include "platform/mlx_attention.h"
#include "platform/mlx_cpu.h"

namespace quorin {
namespace mx = mlx::core;
namespace {

constexpr float kNormEps = 1e-6f;
constexpr float kAttentionScale = 0.088388346f;
constexpr int kGroup = QwenDecoder::kGroupSize;
constexpr int kQkvWidth = 4096;
constexpr int kAttentionWidth = 2048;
// The single-query kernels serve at most this many key positions.
constexpr std::int32_t kKernelKeys = 1023;
// The longest prefix, in tokens, whose cache prefill_prefix keeps for reuse; a longer one is still
// run but not remembered.
constexpr std::size_t kPrefixKeep = 256;

// The framework's CPU product accumulates term by term in bfloat16 on one
// thread; ours accumulates in float over the kernel threads and rounds once.
mx::array qmm(const mx::array& x, const QuantizedLinear& l) {
  return asr::quantized_matmul_8bit(x, l.weight, l.scales, l.biases);
}

// A prompt block's norms on the pool; a single position's on the framework, where
// there is nothing to spread.
mx::array norm(const mx::array& h, const mx::array& weight) {
  return h.shape(1) > 1 ? asr::block_rms_norm(h, weight, kNormEps) : mx::fast::rms_norm(h, weight, kNormEps);
}

void observe(const StageObserver& observer, unsigned id, const mx::array& a) {
  if (observer) observer(id, a);
}

// Rounds up, for positive a and b, so that a launch grid covers a last partial group:
// ceil_div(2050, 8) is 2057 / 8 = 257, where plain division would stop at 256.
int ceil_div(int a, int b) { return (a + b - 1) / b; }

// The launches of a fused layer, in launch_layer's order: query-key-value,
// attention, output projection, MLP, down projection.
constexpr std::size_t kLayerLaunches = 5;

}  // namespace

// Made once a step: one array each instead of one a layer for the graph to hold.
struct QwenDecoder::StepScalars {
  // A generated token raises position and written by one, while base stays at the prompt's length
  // and capacity at the size fixed by begin_generation.
  mx::array position, base, written, capacity, scale;
};

// What a chained step adds around the layers. The penalty is borrowed and has to outlive the call
// to layers_fused; factor and count must be set whenever it is, because they are dereferenced
// there without a test.
struct QwenDecoder::StepEnds {
  mx::array token;
  const PenaltySelection* penalty = nullptr;
  std::optional<mx::array> factor, count;  // the penalty's, made once a step
};

// The counters are copied into arrays as they stand before the step; commit_pass advances the
// members afterwards without touching these.
QwenDecoder::StepScalars QwenDecoder::step_scalars() const {
  return {mx::array(active_length_), mx::array(generation_base_), mx::array(generated_count_),
          mx::array(static_cast<std::int32_t>(generation_capacity_)), mx::array(kAttentionScale)};
}

// The new position adds one key to those held, so the length must be below the kernels' limit: at
// 1022 the step uses 1023 keys and still fits, at 1023 it goes through layer_general instead. A
// nonzero capacity means begin_generation has frozen the prompt cache.
bool QwenDecoder::fused_step() const {
  return generation_capacity_ != 0 && active_length_ < kKernelKeys && fused_steps_;
}

// Runs one generated position through all layers as a single chain, in one of two forms. From
// forward it gets a hidden state and no ends, and returns the last layer's output before the final
// norm. From step_chained it gets ends and no hidden state, starts at the token and returns the
// normed state, or the head's result when there is a penalty. One of the two must be given. It
// appends one cache entry a layer to next but leaves the decoder's own caches and counters to
// commit_pass.
mx::array QwenDecoder::layers_fused(const std::optional<mx::array>& hidden, const StepScalars& scalars,
                                    std::vector<LayerCache>& next, const StageObserver& observer,
                                    const StepEnds* ends) {
  const mx::Dtype dt = hidden ? hidden->dtype() : embed_tokens_->scales.dtype();
  const mx::Shape cache_shape{1, kKeyValueHeads, static_cast<int>(generation_capacity_), kHeadDim};
  std::vector<mx::array> gen_k, gen_v;
  gen_k.reserve(layers_.size());
  gen_v.reserve(layers_.size());
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    // The first generated step has no generated cache yet and starts from zeroed buffers of the
    // full capacity; later steps pass on the buffers the step before left.
    gen_k.push_back(generated_cache_.empty() ? mx::zeros(cache_shape, dt) : generated_cache_[i].keys);
    gen_v.push_back(generated_cache_.empty() ? mx::zeros(cache_shape, dt) : generated_cache_[i].values);
  }
  // The whole step is one task of the stream: with one a layer, the framework let
  // the thread building the next step run only about ten layers ahead, and woke
  // it at every layer's end, where on two CPUs it took one from the layers' splits.
  // From a token, the embedding, the final norm and the head join it too: as the
  // framework's own operations they were about ten more tasks a step.
  // Once planned, the plan holds every layer's weights and each step's arrays go
  // straight onto it, in the order the kernels first read them, without building
  // the launches again.
  std::vector<mx::array> outside = {ends ? ends->token : *hidden, scalars.position};
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const LayerCache& base = active_cache_[i];
    outside.insert(outside.end(), {base.keys, base.values, gen_k[i], gen_v[i]});
    // This follows the inputs of the attention kernel in the first layer: position, the four cache
    // arrays, then these scalars. Later layers read the same scalars, so they are listed once. Two
    // layers give 2 + 4 + 4 + 4 = 14 arrays. A change to the inputs in launch_layer has to be
    // matched here, or a relaunched plan would bind the wrong arrays.
    if (i == 0) outside.insert(outside.end(), {scalars.base, scalars.written, scalars.capacity, scalars.scale});
  }
  // The penalty's ids grow by one a step; the head reads as many as its count says.
  std::optional<std::size_t> history;
  if (ends && ends->penalty) {
    // The index of the ids within outside, which tells the relaunch which array changes its
    // length. With 28 layers it is 2 + 28 * 4 + 4 = 118.
    history = outside.size();
    outside.insert(outside.end(), {ends->penalty->ids, *ends->factor, *ends->count});
  }
  // The results: with an observer each layer's caches and its observed arrays,
  // then the step's result; every other output stays in the chain's scratch.
  // Without one the caches are only written in place into the buffers passed in:
  // as results they were 56 siblings of the step's result, and the framework's
  // work on those was the larger part of building a step.
  const bool observed = static_cast<bool>(observer);
  // The five are, in the order they are pushed below, generated keys, generated values,
  // query-key-value, attention output and layer output.
  const std::size_t per_layer = observed ? 5 : 0;
  // With an observer and no ends, the last layer's output is already the final entry of results,
  // and pushing it again would list it twice. In the other cases it has to be added, so that
  // got->back() is the step's result in all of them.
  const bool result_apart = ends || !observed;
  // One bit for each thing that changes which launches or results the chain has: 1 for starting at
  // a token, 2 for a penalty, 4 for an observer. A penalised token step gives 3 unobserved and 7
  // observed, and the two cannot share a plan.
  const unsigned layout = (ends ? 1u : 0u) | (ends && ends->penalty ? 2u : 0u) | (observed ? 4u : 0u);
  StepChain& c = step_chain_;
  std::optional<std::vector<mx::array>> got;
  // planned holds the value of chain.plans from the last usable build. Zero, a number that has
  // moved on since, or another layout all lead to a rebuild, and so does a relaunch that returns
  // nothing.
  if (c.planned != 0 && c.planned == c.chain.plans && c.layout == layout) {
    got = asr::relaunch_chained(c.chain, outside, history);
  }
  if (!got) {
    std::vector<mx::array> launches, weights, results;
    launches.reserve(kLayerLaunches * layers_.size() + 4);
    results.reserve(per_layer * layers_.size() + 1);
    std::optional<mx::array> x = hidden;
    const QuantizedLinear& e = *embed_tokens_;
    if (ends) {
      x = launch_kernel(embedding_slot_, {ends->token, e.weight, e.scales, e.biases}, {{1, 1, hidden_size_}}, dt,
                        {hidden_size_, 1, 1}, {hidden_size_, 1, 1},
                        {{"HIDDEN_SIZE", hidden_size_}, {"VOCAB_SIZE", kVocabulary}})[0];
      launches.push_back(*x);
      weights.insert(weights.end(), {e.weight, e.scales, e.biases});
    }
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      // The call also appends the layer's weights, and the last array it returns is the layer's
      // output, which feeds the next layer.
      std::vector<mx::array> layer = launch_layer(i, *x, scalars, gen_k[i], gen_v[i], active_cache_[i], weights);
      x = layer.back();
      launches.insert(launches.end(), layer.begin(), layer.end());
      // launch_layer returns just the attention output, but that array's siblings are the two
      // cache outputs of the same kernel, so they can be recovered from it here.
      const std::vector<mx::array> attn = layer[1].outputs();
      if (observed) results.insert(results.end(), {attn[1], attn[2], layer[0], attn[0], layer.back()});
    }
    if (ends) {
      // The head reads the normed state as a vector; without a penalty it is the result.
      const mx::Shape shape = ends->penalty ? mx::Shape{hidden_size_} : mx::Shape{1, 1, hidden_size_};
      x = launch_kernel(slot(DecoderKernel::residual_sum_rms_norm), {*x, *norm_}, {shape}, dt,
                        {hidden_size_ / 4, 1, 1}, {hidden_size_ / 4, 1, 1}, {{"HIDDEN_SIZE", hidden_size_}})[0];
      launches.push_back(*x);
      weights.push_back(*norm_);
      if (ends->penalty) {
        const auto head = launch_head(*x, ends->penalty->ids, *ends->factor, *ends->count);
        launches.insert(launches.end(), head.begin(), head.end());
        x = head[1];
      }
    }
    if (result_apart) results.push_back(*x);
    got = asr::launch_chained(c.chain, launches, results, weights);
    // The plan may be reused only if it reads exactly what the relaunch would supply through
    // outside. If the check fails, planned becomes zero and the next step builds its launches
    // again; this step's results are good either way.
    c.planned = asr::chain_reads(c.chain, outside) ? c.chain.plans : 0;
    c.layout = layout;
  }
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    if (!observed) {
      // The kernels wrote the new row into these very buffers, so the entry is the pair passed in.
      next.push_back({gen_k[i], gen_v[i]});
      continue;
    }
    // Layer 2 starts at 10: keys 10, values 11, query-key-value 12, attention 13, output 14. The
    // observer ids below match those layer_general uses for the same stages, so a change to one
    // set has to be made in both.
    const std::size_t first = per_layer * i;
    next.push_back({(*got)[first], (*got)[first + 1]});
    const LayerCache& base = active_cache_[i];
    const unsigned L = static_cast<unsigned>(i);
    observe(observer, L, (*got)[first + 4]);
    observe(observer, L + 100, next.back().keys);
    observe(observer, L + 200, next.back().values);
    observe(observer, L + 800, (*got)[first + 2]);
    observe(observer, L + 900, (*got)[first + 3]);
    observe(observer, L + 600, base.keys);
    observe(observer, L + 700, base.values);
  }
  return got->back();
}

// Builds one layer's five launches, each fed by the results of those before it, and returns one
// array from each in the order kLayerLaunches describes. Nothing is evaluated here. The weights
// are appended in the order the kernels take them, separate from the arrays that change with each
// step.
std::vector<mx::array> QwenDecoder::launch_layer(std::size_t index, const mx::array& h, const StepScalars& scalars,
                                                 const mx::array& gen_k, const mx::array& gen_v,
                                                 const LayerCache& base, std::vector<mx::array>& weights) {
  const DecoderLayer& l = layers_[index];
  const mx::Dtype dt = h.dtype();
  const int H = hidden_size_, M = mlp_size_;
  const mx::Shape cache_shape = gen_k.shape();
  mx::array qkv = launch_kernel(slot(DecoderKernel::norm_qkv_qmv),
                                {h, l.input_layernorm, l.qkv_proj.weight, l.qkv_proj.scales, l.qkv_proj.biases},
                                {{1, 1, kQkvWidth}}, dt, {32, 2048, 1}, {32, H / 128, 1},
                                {{"HIDDEN_SIZE", H}, {"GROUP_SIZE", kGroup}, {"ROWS_SIMD", 2}})[0];
  // The last argument ties outputs to inputs: -1 gives the attention output a buffer of its own,
  // while 8 and 9 place the new keys and values in gen_k and gen_v. These are positions in the
  // input list, so an input inserted before them shifts both numbers.
  auto attn = launch_cached(
      slot(DecoderKernel::row_write_split_gqa_sdpa),
      {qkv, l.q_norm, l.k_norm, *rope_cos_, *rope_sin_, scalars.position, base.keys, base.values, gen_k, gen_v,
       scalars.base, scalars.written, scalars.capacity, scalars.scale},
      {{1, 1, kAttentionWidth}, cache_shape, cache_shape}, {dt, dt, dt}, {1024, 16, 1}, {1024, 1, 1},
      {{"OUT_T", dt}, {"Q_HEADS", kQueryHeads}, {"KV_HEADS", kKeyValueHeads}, {"HEAD_DIM", kHeadDim},
       {"GQA_FACTOR", 2}},
      {-1, 8, 9});
  mx::array o = launch_kernel(slot(DecoderKernel::projection_qmv),
                              {l.o_proj.weight, l.o_proj.scales, l.o_proj.biases, attn[0]}, {{1, 1, H}}, dt,
                              {32, H, 1}, {32, 2, 1},
                              {{"INPUT_SIZE", kAttentionWidth}, {"GROUP_SIZE", kGroup}, {"ROWS_SIMD", 1}, {"SIMDS", 2}})[0];
  auto mlp = launch_kernel(slot(DecoderKernel::residual_norm_swiglu),
                           {h, o, l.post_attention_layernorm, l.gate_proj.weight, l.gate_proj.scales,
                            l.gate_proj.biases, l.up_proj.weight, l.up_proj.scales, l.up_proj.biases},
                           {{1, 1, H}, {1, 1, M}}, dt, {32, M / 2, 1}, {32, H / 128, 1},
                           {{"HIDDEN_SIZE", H}, {"GROUP_SIZE", kGroup}, {"ROWS_SIMD", 2}});
  // The MLP kernel returns two arrays, the first of the hidden size and the second of the MLP
  // size. They go in swapped here: mlp[1] is what the weights multiply, and mlp[0] is the
  // residual.
  mx::array out = launch_kernel(slot(DecoderKernel::projection_residual_qmv),
                                {l.down_proj.weight, l.down_proj.scales, l.down_proj.biases, mlp[1], mlp[0]},
                                {{1, 1, H}}, dt, {32, H, 1}, {32, 2, 1},
                                {{"INPUT_SIZE", M}, {"GROUP_SIZE", kGroup}, {"ROWS_SIMD", 1}, {"SIMDS", 2}})[0];
  weights.insert(
      weights.end(),
      {l.input_layernorm, l.qkv_proj.weight, l.qkv_proj.scales, l.qkv_proj.biases, l.q_norm, l.k_norm, *rope_cos_,
       *rope_sin_, l.o_proj.weight, l.o_proj.scales, l.o_proj.biases, l.post_attention_layernorm, l.gate_proj.weight,
       l.gate_proj.scales, l.gate_proj.biases, l.up_proj.weight, l.up_proj.scales, l.up_proj.biases,
       l.down_proj.weight, l.down_proj.scales, l.down_proj.biases});
  return {qkv, attn[0], o, mlp[0], out};
}

// The path for whatever the fused chain does not take: prompt blocks, steps before
// begin_generation, and generated steps beyond the kernels' key limit or with fusing turned off.
// generating implies step, as forward sets it. The new cache goes into entry, and active_cache_
// and generated_cache_ are only read, so the decoder's state holds until commit_pass.
mx::array QwenDecoder::layer_general(std::size_t index, const mx::array& h, bool step, bool generating,
                                     LayerCache& entry, const StageObserver& observer) {
  const DecoderLayer& l = layers_[index];
  const mx::Dtype dt = h.dtype();
  const int H = hidden_size_, M = mlp_size_;
  const int n = h.shape(1);
  const unsigned L = static_cast<unsigned>(index);
  const KernelTemplateArgs heads = {{"Q_HEADS", kQueryHeads}, {"KV_HEADS", kKeyValueHeads}, {"HEAD_DIM", kHeadDim}};

  mx::array x = norm(h, l.input_layernorm);
  observe(observer, L + 1000, x);
  mx::array qkv = qmm(x, l.qkv_proj);

  std::optional<mx::array> q, keys, values;
  // Null before the first prefill. The uses below are guarded by generating or by a nonzero
  // active_length_, and both mean that a prompt cache exists.
  const LayerCache* base = active_cache_.empty() ? nullptr : &active_cache_[index];
  if (generating) {
    const mx::Shape cache_shape{1, kKeyValueHeads, static_cast<int>(generation_capacity_), kHeadDim};
    mx::array gen_k = generated_cache_.empty() ? mx::zeros(cache_shape, dt) : generated_cache_[index].keys;
    mx::array gen_v = generated_cache_.empty() ? mx::zeros(cache_shape, dt) : generated_cache_[index].values;
    KernelTemplateArgs args = {{"OUT_T", dt}};
    args.insert(args.end(), heads.begin(), heads.end());
    // As in launch_layer, the last argument names the inputs written in place, here gen_k at 6 and
    // gen_v at 7. The prompt's cache is not among the inputs, so the attention below has to bring
    // it in.
    auto r = launch_cached(slot(DecoderKernel::qkv_norm_rope_step_cache_write),
                           {qkv, l.q_norm, l.k_norm, *rope_cos_, *rope_sin_, mx::array(active_length_), gen_k, gen_v,
                            mx::array(generated_count_), mx::array(static_cast<std::int32_t>(generation_capacity_))},
                           {{1, kQueryHeads, 1, kHeadDim}, cache_shape, cache_shape}, {dt, dt, dt}, {128, 32, 1},
                           {128, 1, 1}, args, {-1, 6, 7});
    q = r[0];
    keys = r[1];
    values = r[2];
  } else if (step) {
    auto r = launch_kernel(slot(DecoderKernel::qkv_norm_rope_step),
                           {qkv, l.q_norm, l.k_norm, *rope_cos_, *rope_sin_, mx::array(active_length_)},
                           {{1, kQueryHeads, 1, kHeadDim}, {1, kKeyValueHeads, 1, kHeadDim},
                            {1, kKeyValueHeads, 1, kHeadDim}},
                           dt, {128, 32, 1}, {128, 1, 1}, heads);
    q = r[0];
    keys = r[1];
    values = r[2];
  } else {
    KernelTemplateArgs args = heads;
    args.emplace_back("SEQ_LEN", n);
    // A prompt block starts at the length already held and passes that as a template argument,
    // where the single-step kernels take their position as an array.
    args.emplace_back("OFFSET", active_length_);
    auto r = launch_kernel(slot(DecoderKernel::qkv_norm_rope_prefill), {qkv, l.q_norm, l.k_norm, *rope_cos_, *rope_sin_},
                           {{1, kQueryHeads, n, kHeadDim}, {1, kKeyValueHeads, n, kHeadDim},
                            {1, kKeyValueHeads, n, kHeadDim}},
                           dt, {128, 32 * n, 1}, {128, 1, 1}, args);
    q = r[0];
    keys = r[1];
    values = r[2];
  }
  // Outside generation the cache grows by joining along axis 2, the positions: 20 held and a block
  // of 5 give 25. During generation the prompt's keys stay apart from the fixed-size generated
  // buffers. With nothing held there is nothing to join, and base may be null.
  if (!generating && active_length_ > 0) {
    keys = platform::pooled_concatenate(base->keys, *keys, 2);
    values = platform::pooled_concatenate(base->values, *values, 2);
  }

  std::optional<mx::array> attn;
  const KernelTemplateArgs attention_args = {{"HEAD_DIM", kHeadDim}, {"GQA_FACTOR", 2}};
  // The same limit as in fused_step, one key being new. The kernel reads the prompt and generated
  // caches separately, and the count is generated_count_ + 1 because the row just written has to
  // be seen although the member has not yet advanced.
  if (generating && active_length_ <= kKernelKeys - 1) {
    attn = launch_kernel(slot(DecoderKernel::split_kv_gqa_sdpa),
                         {*q, base->keys, base->values, *keys, *values, mx::array(generation_base_),
                          mx::array(generated_count_ + 1), mx::array(static_cast<std::int32_t>(generation_capacity_)),
                          mx::array(kAttentionScale)},
                         {{1, 1, kAttentionWidth}}, dt, {1024, 16, 1}, {1024, 1, 1}, attention_args)[0];
  } else if (!generating && step && keys->shape(2) <= kKernelKeys) {
    attn = launch_kernel(slot(DecoderKernel::gqa_sdpa_merged),
                         {*q, *keys, *values, mx::array(keys->shape(2)), mx::array(kAttentionScale)},
                         {{1, 1, kAttentionWidth}}, dt, {1024, 16, 1}, {1024, 1, 1}, attention_args)[0];
  } else {
    mx::array k_all = *keys, v_all = *values;
    if (generating) {
      // The buffers have the full capacity, so only the filled rows may be joined to the prompt's:
      // with 3 tokens generated before this one, 4 rows are taken. The rows after them hold no
      // keys yet and would otherwise take part in the attention.
      const mx::Shape end{1, kKeyValueHeads, generated_count_ + 1, kHeadDim};
      k_all = mx::concatenate({base->keys, mx::slice(*keys, {0, 0, 0, 0}, end)}, 2);
      v_all = mx::concatenate({base->values, mx::slice(*values, {0, 0, 0, 0}, end)}, 2);
    }
    // Prompt blocks go through the pooled attention in float32, each row seeing the
    // keys up to its own place: the earlier keys and the block's own rows up to it.
    attn = platform::attention_rows(*q, k_all, v_all, kAttentionScale, std::nullopt, n >= 2);
  }

  mx::array out = h;
  if (n == 1) {
    std::optional<mx::array> sum, normed;
    // Both branches end with sum, the residual that the down projection adds later, and normed,
    // the MLP's input. This one projects first and adds in the next kernel; the other hands h to
    // the projection kernel and norms its result. A prompt block of a single token comes here too,
    // since it is not a step.
    if (generating || !step) {
      mx::array o = launch_kernel(slot(DecoderKernel::oproj_qmv),
                                  {l.o_proj.weight, l.o_proj.scales, l.o_proj.biases, *attn}, {{1, 1, H}}, dt,
                                  {32, 2 * ceil_div(H, 8), 1}, {32, 2, 1},
                                  {{"INPUT_SIZE", kAttentionWidth}, {"GROUP_SIZE", kGroup}, {"OUTPUT_SIZE", H}})[0];
      auto r = launch_kernel(slot(DecoderKernel::attention_residual_rms_norm), {h, o, l.post_attention_layernorm},
                             {{1, 1, H}, {1, 1, H}}, dt, {H / 4, 1, 1}, {H / 4, 1, 1}, {{"HIDDEN_SIZE", H}});
      sum = r[0];
      normed = r[1];
    } else {
      sum = launch_kernel(slot(DecoderKernel::oproj_residual_qmv),
                          {l.o_proj.weight, l.o_proj.scales, l.o_proj.biases, *attn, h}, {{1, 1, H}}, dt,
                          {32, 2 * ceil_div(H, 8), 1}, {32, 2, 1},
                          {{"INPUT_SIZE", kAttentionWidth}, {"GROUP_SIZE", kGroup}})[0];
      normed = launch_kernel(slot(DecoderKernel::residual_sum_rms_norm), {*sum, l.post_attention_layernorm},
                             {{1, 1, H}}, dt, {H / 4, 1, 1}, {H / 4, 1, 1}, {{"HIDDEN_SIZE", H}})[0];
    }
    mx::array act = launch_kernel(slot(DecoderKernel::fused_swiglu_qmv),
                                  {l.gate_proj.weight, l.gate_proj.scales, l.gate_proj.biases, l.up_proj.weight,
                                   l.up_proj.scales, l.up_proj.biases, *normed},
                                  {{1, 1, M}}, dt, {32, 4 * ceil_div(M, 16), 1}, {32, 4, 1},
                                  {{"HIDDEN_SIZE", H}, {"GROUP_SIZE", kGroup}, {"INTERMEDIATE_SIZE", M}})[0];
    out = launch_kernel(slot(DecoderKernel::mlp_down_residual_qmv),
                        {l.down_proj.weight, l.down_proj.scales, l.down_proj.biases, act, *sum}, {{1, 1, H}}, dt,
                        {32, 4 * ceil_div(H, 16), 1}, {32, 4, 1},
                        {{"INPUT_SIZE", M}, {"GROUP_SIZE", kGroup}, {"OUTPUT_SIZE", H}})[0];
  } else {
    // The residual is passed into the product as its last argument, h here and h1 at the down
    // projection, so no separate addition follows.
    mx::array h1 = asr::quantized_matmul_8bit(*attn, l.o_proj.weight, l.o_proj.scales, l.o_proj.biases, h);
    observe(observer, L + 1100, h1);
    mx::array x2 = norm(h1, l.post_attention_layernorm);
    observe(observer, L + 1200, x2);
    mx::array m = asr::quantized_swiglu_8bit(x2, l.gate_proj.weight, l.gate_proj.scales, l.gate_proj.biases,
                                             l.up_proj.weight, l.up_proj.scales, l.up_proj.biases);
    observe(observer, L + 1600, m);
    out = asr::quantized_matmul_8bit(m, l.down_proj.weight, l.down_proj.scales, l.down_proj.biases, h1);
  }

  // While generating these are the full-capacity buffers of the generated part; otherwise they are
  // the whole cache including the earlier positions. commit_pass relies on this when it chooses
  // which member to replace.
  entry = {*keys, *values};
  observe(observer, L, out);
  observe(observer, L + 100, entry.keys);
  observe(observer, L + 200, entry.values);
  observe(observer, L + 1800, *q);
  observe(observer, L + 800, qkv);
  observe(observer, L + 900, *attn);
  if (generating) {
    observe(observer, L + 600, base->keys);
    observe(observer, L + 700, base->values);
  }
  return out;
}

// Runs a block through the layers, the final norm and, given a penalty, the head. Without a
// penalty it returns the normed states of all n positions; with one, the head's result for the
// last position. The counters and cache members change in commit_pass at the very end, so the
// checks can throw without disturbing them. evaluate chooses whether the call waits for the
// computation.
mx::array QwenDecoder::forward(const mx::array& embeddings, const StageObserver& observer, bool step,
                               const PenaltySelection* penalty, bool evaluate) {
  if (embeddings.ndim() != 3 || embeddings.shape(0) != 1 || embeddings.shape(1) < 1 ||
      embeddings.shape(1) > token_budget_ || embeddings.shape(2) != hidden_size_ ||
      embeddings.dtype() != mx::bfloat16) {
    throw std::invalid_argument("invalid decoder embeddings");
  }
  const int n = embeddings.shape(1);
  // The test above bounds the block by the whole budget, this one by what is left of it: with 90
  // of 100 positions held, 10 fit and 11 throw.
  if (token_budget_ - active_length_ < n) throw std::length_error("decoder cache capacity exceeded");
  // A step before begin_generation is not generating and extends the prompt's cache instead.
  const bool generating = step && generation_capacity_ != 0;
  mx::array h = embeddings;
  std::vector<LayerCache> next;
  next.reserve(layers_.size());
  if (step && fused_step()) {
    // Without ends the chain stops before the final norm, so both branches arrive at the norm
    // below with the same kind of state.
    h = layers_fused(h, step_scalars(), next, observer, nullptr);
  } else {
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      // An mx::array has no empty state to start from, so h stands in until layer_general
      // overwrites both members.
      LayerCache entry{h, h};
      h = layer_general(i, h, step, generating, entry, observer);
      next.push_back(std::move(entry));
    }
  }
  h = norm(h, *norm_);
  mx::array result = h;
  if (penalty) {
    mx::array last = n == 1 ? h : mx::slice(h, {0, n - 1, 0}, {1, n, hidden_size_});
    result = head_argmax(last, *penalty);
  }
  commit_pass(result, next, generating, n, evaluate);
  return result;
}

// Needs fused_step() to hold and check_step() to have passed, which both callers see to; it
// repeats neither test. The token must be a one-element int32 array. The step counts as one
// generated position, hence true and 1 in the commit.
mx::array QwenDecoder::step_chained(const mx::array& token, const PenaltySelection* penalty,
                                    const StageObserver& observer, bool evaluate) {
  StepEnds ends{token, penalty, std::nullopt, std::nullopt};
  if (penalty) {
    ends.factor = mx::array(penalty->factor, mx::float32);
    ends.count = mx::array(penalty->count, mx::int32);
  }
  std::vector<LayerCache> next;
  next.reserve(layers_.size());
  const mx::array result = layers_fused(std::nullopt, step_scalars(), next, observer, &ends);
  commit_pass(result, next, true, 1, evaluate);
  return result;
}

// Starts the computation and then moves the decoder's state on by n positions. If the evaluation
// throws, caches and counters stay as they were. With evaluate false the counters advance while
// the arrays may still be pending, which lets the next step be built on them without waiting.
void QwenDecoder::commit_pass(const mx::array& result, std::vector<LayerCache>& next, bool generating, int n,
                              bool evaluate) {
  // Caches written in place by a step are its inputs, not its results.
  std::vector<mx::array> outputs{result};
  for (const LayerCache& c : next) {
    if (c.keys.has_primitive()) outputs.push_back(c.keys);
    if (c.values.has_primitive()) outputs.push_back(c.values);
  }
  if (evaluate) {
    mx::eval(outputs);
  } else {
    mx::async_eval(outputs);
  }
  if (generating) {
    // The prompt's cache stays as it is during generation, and just the generated part is
    // replaced. In the other branch next already contains the earlier positions, so it replaces
    // the whole prompt cache.
    generated_cache_ = std::move(next);
    ++generated_count_;
  } else {
    active_cache_ = std::move(next);
  }
  active_length_ += n;
}

mx::array QwenDecoder::prefill(const mx::array& embeddings, const StageObserver& observer, float factor) {
  // begin_generation has recorded the prompt's length as the base of the generated keys, and a
  // longer prompt would no longer agree with it.
  if (generation_capacity_ != 0) throw std::logic_error("reset before changing a frozen prompt cache");
  // The selection has no ids but is still passed on, since a null penalty would make forward skip
  // the head and return hidden states. The result may still be pending on return.
  const PenaltySelection none = select_penalty(nullptr, 0, factor);
  return forward(embeddings, observer, false, &none, false);
}

// Fills an empty cache from token ids, or restores the last kept prefix when the ids are the same.
// The match has to be exact: a kept 1, 2, 3 does not serve a request for 1, 2.
void QwenDecoder::prefill_prefix(const std::int32_t* ids, std::size_t count, const StageObserver& observer) {
  if (generation_capacity_ != 0 || active_length_ != 0) {
    throw std::logic_error("prefix restore requires empty active cache");
  }
  if (count == 0 || count > static_cast<std::size_t>(token_budget_)) throw std::invalid_argument("invalid prefix extent");
  for (std::size_t i = 0; i < count; ++i) {
    // The unsigned comparison catches negative ids as well: -1 becomes 4294967295, far above the
    // vocabulary.
    if (static_cast<std::uint32_t>(ids[i]) >= static_cast<std::uint32_t>(kVocabulary)) {
      throw std::invalid_argument("invalid prefix token");
    }
  }
  // The sizes are compared first so that memcmp stays within both arrays. count is at least 1
  // here, so an empty kept prefix cannot match.
  if (prefix_ids_.size() == count && std::memcmp(prefix_ids_.data(), ids, count * sizeof(std::int32_t)) == 0) {
    // Copying mx::array handles shares their data, so a restore runs no layer. Later passes
    // replace active_cache_ and leave the entries of prefix_cache_ in place for the next restore.
    active_cache_ = prefix_cache_;
    active_length_ = static_cast<std::int32_t>(count);
    return;
  }
  // Both are emptied before the pass, so that if it throws, or the prefix is too long to keep, no
  // ids remain paired with a cache that does not belong to them.
  prefix_cache_.clear();
  prefix_ids_.clear();
  mx::array embedded = embed_tokens(ids, count, true);
  // No penalty is given because just the caches matter here, and the pass is evaluated at once, so
  // what is kept below is already computed.
  forward(embedded, observer, false, nullptr, true);
  if (count <= std::min<std::size_t>(static_cast<std::size_t>(token_budget_), kPrefixKeep)) {
    prefix_cache_ = active_cache_;
    prefix_ids_.assign(ids, ids + count);
  }
}

// Freezes the prompt cache and fixes how many tokens may follow. From here steps write to separate
// buffers of this capacity, and both prefill functions refuse to run.
void QwenDecoder::begin_generation(std::uint64_t capacity) {
  if (active_length_ == 0 || generation_capacity_ != 0) {
    throw std::logic_error("generation requires an unfrozen prefill cache");
  }
  // The prompt and the generated tokens share one budget: with 900 of 1000 positions held, a
  // capacity of 100 is accepted and 101 throws. This bound also makes the narrowing to 32 bits
  // below lossless.
  if (capacity == 0 || static_cast<std::uint64_t>(token_budget_ - active_length_) < capacity) {
    throw std::length_error("invalid generation capacity");
  }
  generation_base_ = active_length_;
  generation_capacity_ = static_cast<std::uint32_t>(capacity);
}

// Must run before a step is built, because the kernels write at the current count and a full
// buffer has no row left. With a capacity of 4, a step is refused once the count has reached 4.
// The last test covers steps taken without a generation capacity too.
void QwenDecoder::check_step() const {
  if (active_length_ == 0) throw std::logic_error("decoder step requires prefill");
  if (generation_capacity_ != 0 && static_cast<std::uint32_t>(generated_count_) == generation_capacity_) {
    throw std::length_error("generated cache capacity exceeded");
  }
  if (active_length_ == token_budget_) throw std::length_error("decoder cache capacity exceeded");
}

mx::array QwenDecoder::step(std::int32_t token, const StageObserver& observer, const PenaltySelection* penalty) {
  check_step();
  if (!fused_step()) return forward(embed_tokens(&token, 1, false), observer, true, penalty, true);
  // The chained route hands the id straight to the embedding kernel, so an id outside the
  // vocabulary has to be stopped here; the unsigned cast folds negative ids into the same test.
  if (static_cast<std::uint32_t>(token) >= static_cast<std::uint32_t>(kVocabulary)) {
    throw std::invalid_argument("invalid token id");
  }
  return step_chained(mx::array(&token, {1}, mx::int32), penalty, observer, true);
}

// The selection is a local that step borrows by pointer, which is enough because step evaluates
// before it returns. item then reads the chosen id as a plain integer.
int QwenDecoder::step_greedy(std::int32_t token, const std::int32_t* ids, std::size_t count,
                             const StageObserver& observer, float factor) {
  const PenaltySelection selection = select_penalty(ids, count, factor);
  mx::array next = step(token, observer, &selection);
  return next.item<std::int32_t>();
}

// Takes the token as an array that may not be computed yet and returns without waiting, so a
// caller can feed the result of one step into the next. Shape and type are checked but not the
// token's value, since reading it would force the wait this avoids.
mx::array QwenDecoder::step_lazy(const mx::array& token, const mx::array& history, std::int32_t count,
                                 const StageObserver& observer, float factor) {
  check_step();
  if (token.ndim() != 1 || token.shape(0) != 1 || token.dtype() != mx::int32) {
    throw std::invalid_argument("invalid lazy token");
  }
  // count has to equal the length of the history, because the head reads as many ids as it says.
  if (history.ndim() != 1 || history.dtype() != mx::int32 || history.shape(0) != count || count < 1 ||
      count > token_budget_) {
    throw std::invalid_argument("invalid lazy penalty history");
  }
  // The finite test is needed for infinity, which would pass the comparison, and for NaN, which
  // compares false with everything. A factor of exactly 1 is accepted and 0.9 is refused.
  if (!std::isfinite(factor) || factor < 1.0f) throw std::invalid_argument("invalid penalty selection");
  const PenaltySelection selection{history, count, factor};
  if (fused_step()) return step_chained(token, &selection, observer, false);
  return forward(embed(token), observer, true, &selection, false);
}

}  // namespace quorin
