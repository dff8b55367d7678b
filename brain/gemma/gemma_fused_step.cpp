/*
 * Runs one token through one decoder layer as two MLX graph nodes, with the cache update left to
 * the caller between them. The weights are first gathered into a table of pointers by
 * `fused_step_weights`, and `fused_step_fits` tells whether the layer and input suit this path.
 * `fused_step_head` then yields the rotated query and, where the layer has its own key projection,
 * the new key and value; `fused_step_tail` takes the query with the keys and values to attend over
 * and finishes the layer. Both only build nodes: the arithmetic runs in a CPU stream task at
 * evaluation. Builders and tasks agree on operands purely by position, so a change to one input
 * list must be made on both sides.
 */
#include "brain/gemma/gemma_fused_step.h"

#include "brain/api/mlx_kernels.h"
#include "platform/mlx_attention.h"
#include "platform/mlx_cpu.h"

#include <mlx/ops.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace quorin {

namespace mx = mlx::core;

namespace {

constexpr float kNormEps = 1e-6f;
using bf16 = mx::bfloat16_t;

// A buffer of the step's own, freed when the task lets go of it.
mx::array scratch(const mx::Shape& shape) {
  // The byte count comes from the shape alone: {1, 1, 8, 256} gives 2048 elements, 4096 bytes. The
  // contents are uninitialised, so each buffer must be written in full before it is read.
  std::size_t n = 1;
  for (int d : shape) n *= static_cast<std::size_t>(d);
  return mx::array(mx::allocator::malloc(n * sizeof(bf16)), shape, mx::bfloat16);
}

// One flag for the whole process, atomic because it may be set on one thread while another tests
// it.
std::atomic<bool>& composed_only() {
  static std::atomic<bool> composed{false};
  return composed;
}

// The order weight, scales, biases is what the tasks count on when they step through their inputs
// three at a time.
void push_table(std::vector<mx::array>& to, const QuantizedLinear& p) {
  to.push_back(p.weight);
  to.push_back(p.scales);
  to.push_back(p.biases);
}

// `n` is the end index, not a count, so a vector loop can hand over its remainder through `from`.
// The sum is rounded before scaling, which shows in the result: 256 + 0.75 rounds to 256 and times
// 1.5 gives 384, while scaling the unrounded 256.75 would give 385.125, which rounds to 386.
void add_values(const bf16* x, const bf16* y, bf16* to, std::size_t from, std::size_t n, const bf16* scale) {
  const float s = scale ? static_cast<float>(*scale) : 1.0f;
  for (std::size_t i = from; i < n; ++i) {
    const bf16 sum(static_cast<float>(x[i]) + static_cast<float>(y[i]));
    to[i] = scale ? bf16(static_cast<float>(sum) * s) : sum;
  }
}

// Eight at a time, each sum and product rounded through the platform's stores, which
// round as the scalar conversion does: the same bits as the loop above.
__attribute__((target("avx2,fma,f16c"))) void add_values_avx2(const bf16* x, const bf16* y, bf16* to, std::size_t n,
                                                               const bf16* scale) {
  const __m256 s = _mm256_set1_ps(scale ? static_cast<float>(*scale) : 1.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 sum = _mm256_add_ps(platform::load8(x + i), platform::load8(y + i));
    if (scale) {
      // The detour through memory forces the sum down to bfloat16 before the multiplication;
      // multiplying `sum` directly would skip the first rounding and change bits.
      bf16 rounded[8];
      platform::store8(rounded, sum);
      platform::store8(to + i, _mm256_mul_ps(platform::load8(rounded), s));
    } else {
      platform::store8(to + i, sum);
    }
  }
  // The last n mod 8 elements: with n = 11 the loop stops at i = 8 and elements 8 to 10 are done
  // here.
  add_values(x, y, to, i, n, scale);
}

// out = a + b elementwise, each sum rounded to bfloat16 as MLX's addition rounds it;
// then, with a scale, that sum times the scale, rounded again.
void add_rows(const mx::array& a, const mx::array& b, mx::array& out, const bf16* scale = nullptr) {
  // Chosen at run time, since the AVX2 version must not execute on a processor without those
  // instructions. Both branches walk raw pointers over `a.size()` elements, so all three arrays
  // must be bfloat16 and laid out contiguously in the same order.
  if (platform::simd_path()) {
    add_values_avx2(a.data<bf16>(), b.data<bf16>(), out.data<bf16>(), a.size(), scale);
  } else {
    add_values(a.data<bf16>(), b.data<bf16>(), out.data<bf16>(), 0, a.size(), scale);
  }
}

// inputs: h, input norm, q tables [, k tables [, v tables]], q norm [, k norm], cos, sin.
class StepHead : public platform::CpuMultiPrimitive {
 public:
  StepHead(mx::Stream stream, int heads, int kv_heads, int head_dim, bool keys, bool values)
      : platform::CpuMultiPrimitive(stream), heads_(heads), kv_(kv_heads), hd_(head_dim), keys_(keys),
        values_(values) {}

  // Output memory is allocated here, before the task is queued, so that the weak copies taken
  // below already carry the final data pointers. The scratch buffers are made inside the task and
  // live only as long as it runs.
  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    for (mx::array& out : outputs) out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    std::vector<mx::array> in, out;
    for (const auto& a : inputs) {
      encoder.set_input_array(a);
      in.push_back(mx::array::unsafe_weak_copy(a));
    }
    for (auto& a : outputs) {
      encoder.set_output_array(a);
      out.push_back(mx::array::unsafe_weak_copy(a));
    }
    encoder.dispatch([in = std::move(in), out = std::move(out), heads = heads_, kv = kv_, hd = hd_, keys = keys_,
                      values = values_]() mutable {
      const mx::array& h = in[0];
      mx::array x = scratch(h.shape());
      brain::rms_norm_now(h, &in[1], x, kNormEps);
      // `values` counts only together with `keys`: the builder never sets it alone, and the value
      // table is reached by its place after the key table.
      const int tables = 1 + (keys ? 1 : 0) + (values ? 1 : 0);
      std::vector<mx::array> product_in = {x};
      product_in.insert(product_in.end(), in.begin() + 2, in.begin() + 2 + 3 * tables);
      // Products come out in table order: `raw[0]` is the query, `raw[1]` the key and `raw[2]` the
      // value when it has its own table. All of them share the one normalised input `x`.
      std::vector<mx::array> raw = {scratch({1, 1, heads, hd})};
      for (int t = 1; t < tables; ++t) raw.push_back(scratch({1, 1, kv, hd}));
      brain::quantized_products_now(product_in, raw);
      // The norms follow the tables. With three tables the query norm is input 11, the key norm
      // 12, and cos and sin are 13 and 14; with the query table alone they are 5, then 6 and 7.
      // Cos and sin are therefore taken from the end.
      const std::size_t norms = 2 + 3 * static_cast<std::size_t>(tables);
      const mx::array& cos = in[in.size() - 2];
      const mx::array& sin = in[in.size() - 1];
      mx::array q = scratch({1, 1, heads, hd});
      brain::rms_norm_now(raw[0], &in[norms], q, kNormEps);
      brain::rope_heads_now(q, cos, sin, out[0]);
      if (keys) {
        mx::array k = scratch({1, 1, kv, hd});
        brain::rms_norm_now(raw[1], &in[norms + 1], k, kNormEps);
        brain::rope_heads_now(k, cos, sin, out[1]);
        // [1, 1, kv, hd] and [1, kv, 1, hd] are one layout at one token.
        brain::rms_norm_now(values ? raw[2] : raw[1], nullptr, out[2], kNormEps);
      }
    });
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>&) override {
    std::vector<mx::Shape> shapes = {{1, heads_, 1, hd_}};
    if (keys_) shapes.insert(shapes.end(), 2, {1, kv_, 1, hd_});
    return shapes;
  }
  const char* name() const override { return "FusedStepHead"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const StepHead&>(other);
    return heads_ == o.heads_ && kv_ == o.kv_ && hd_ == o.hd_ && keys_ == o.keys_ && values_ == o.values_;
  }

 private:
  int heads_, kv_, hd_;
  bool keys_, values_;
};

// inputs: h, q, keys, values, o tables, post-attention norm, pre-ff norm, gate, up,
// down tables, post-ff norm [, side gate and projection tables, side norm], layer
// scalar [, per-layer inputs].
class StepTail : public platform::CpuPrimitive {
 public:
  // `per_layer` is the width of the side input and doubles as the switch: 0 means the layer has no
  // side branch and its inputs end at the layer scalar.
  StepTail(mx::Stream stream, int index, int intermediate, int per_layer)
      : platform::CpuPrimitive(stream), index_(index), intermediate_(intermediate), per_layer_(per_layer) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& output) override {
    platform::dispatch_cpu_task(stream(), inputs, output, [index = index_, inter = intermediate_,
                                                            per = per_layer_](std::vector<mx::array>& in,
                                                                              mx::array& out) {
      const mx::array& h = in[0];
      const mx::array& q = in[1];
      const mx::Shape row = h.shape();
      mx::array a = scratch({1, 1, q.shape(1) * q.shape(3)});
      platform::attention_now(q, in[2], in[3], 1.0f, a);
      // `outs` holds a second handle on the same buffer, so the product written through it lands
      // in `into`.
      auto product = [&](const mx::array& x, std::size_t table, mx::array& into) {
        std::vector<mx::array> outs = {into};
        brain::quantized_products_now({x, in[table], in[table + 1], in[table + 2]}, outs);
      };
      mx::array o = scratch(row), n = scratch(row), h1 = scratch(row);
      product(a, 4, o);
      brain::rms_norm_now(o, &in[7], n, kNormEps);
      add_rows(h, n, h1);
      mx::array f = scratch(row);
      brain::rms_norm_now(h1, &in[8], f, kNormEps);
      std::vector<mx::array> gate_up = {scratch({1, 1, inter}), scratch({1, 1, inter})};
      // Gate and up projections read the same input, so one call computes both.
      brain::quantized_products_now({f, in[9], in[10], in[11], in[12], in[13], in[14]}, gate_up);
      mx::array g = scratch({1, 1, inter});
      brain::gelu_gate_now(gate_up[0], gate_up[1], g);
      mx::array m = scratch(row);
      product(g, 15, m);
      brain::rms_norm_now(m, &in[18], n, kNormEps);
      // Without a side branch the scalar is input 19, and it multiplies the complete sum. With
      // one, input 19 starts the side gate table instead, and scaling waits until the side result
      // has been added.
      if (per == 0) return add_rows(h1, n, out, in[19].data<bf16>());
      mx::array h2 = scratch(row);
      add_rows(h1, n, h2);
      mx::array side = scratch({1, 1, per}), s = scratch({1, 1, per}), gated = scratch({1, 1, per});
      product(h2, 19, side);
      // The side input holds one run of `per` values per layer, back to back: for layer 2 with per
      // = 256 the copy starts at element 512. This needs the row-ordered layout that the builder
      // ensures.
      const bf16* inputs_row = in[27].data<bf16>() + static_cast<std::size_t>(index) * per;
      std::copy(inputs_row, inputs_row + per, s.data<bf16>());
      brain::gelu_gate_now(side, s, gated);
      mx::array r = scratch(row);
      product(gated, 22, r);
      brain::rms_norm_now(r, &in[25], n, kNormEps);
      add_rows(h2, n, out, in[26].data<bf16>());
    });
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
  const char* name() const override { return "FusedStepTail"; }
  // `index_` has to take part: two tails with identical inputs but different layer indices read
  // different runs of the side input and must not be merged.
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const StepTail&>(other);
    return index_ == o.index_ && intermediate_ == o.intermediate_ && per_layer_ == o.per_layer_;
  }

 private:
  int index_, intermediate_, per_layer_;
};

}  // namespace

// Acts on later `fused_step_fits` calls only; the two builders do not read the flag, and nodes
// already built are unaffected.
void force_composed_steps(bool composed) { composed_only().store(composed); }

// The result points into `l`, which must outlive it. A layer without a key projection leaves `k`,
// `v` and `k_norm` unset, and the head then returns the query alone. A present `k_proj` implies a
// present `v_proj`, which is dereferenced untested.
FusedStepWeights fused_step_weights(const GemmaE4B::Layer& l, const GemmaDims& dims) {
  FusedStepWeights w;
  w.input_norm = &l.norms[0];
  w.q = &l.q_proj;
  if (l.k_proj) {
    w.k = &*l.k_proj;
    w.v = &*l.v_proj;
    w.k_norm = &l.norms[7];
  }
  w.q_norm = &l.norms[5];
  w.o = &l.o_proj;
  w.post_attention_norm = &l.norms[1];
  w.pre_ff_norm = &l.norms[2];
  w.gate = &l.gate_proj;
  w.up = &l.up_proj;
  w.down = &l.down_proj;
  w.post_ff_norm = &l.norms[3];
  w.side_gate = &l.per_layer_input_gate;
  w.side_projection = &l.per_layer_projection;
  w.side_norm = &l.norms[4];
  w.layer_scalar = &l.norms[6];
  w.heads = dims.heads;
  w.kv_heads = dims.e4b_kv_heads;
  w.head_dim = l.full ? dims.global_head_dim : dims.head_dim;
  w.intermediate = dims.intermediate;
  w.per_layer = dims.per_layer;
  return w;
}

// Here too the pointers refer into the argument. The norm order differs from the E4B layer's: the
// query norm is entry 4 here and 5 there, where 4 is the side norm. The side pointers stay unset,
// which turns the side branch off in the tail.
FusedStepWeights fused_step_weights(const GemmaBlock& b) {
  FusedStepWeights w;
  const auto& p = b.projections;
  w.input_norm = &b.norms[0];
  w.q = &p[0];
  w.k = &p[1];
  if (!b.full) w.v = &p[2];  // a full block's value is its key
  w.q_norm = &b.norms[4];
  w.k_norm = &b.norms[5];
  w.o = &p[3];
  w.post_attention_norm = &b.norms[1];
  w.pre_ff_norm = &b.norms[2];
  w.gate = &p[4];
  w.up = &p[5];
  w.down = &p[6];
  w.post_ff_norm = &b.norms[3];
  w.layer_scalar = &b.norms[6];
  w.heads = b.dims.heads;
  w.kv_heads = b.full ? b.dims.global_kv_heads : b.dims.kv_heads;
  w.head_dim = b.full ? b.dims.global_head_dim : b.dims.head_dim;
  w.intermediate = b.dims.intermediate;
  return w;
}

// Accepts a single batch with a single token, shape [1, 1, width], all in bfloat16. The tasks read
// operands through raw bfloat16 pointers without checking, so this test has to come before the
// builders. Null pointers mark absent parts and are skipped.
bool fused_step_fits(const FusedStepWeights& w, const mx::array& h) {
  if (composed_only().load()) return false;
  if (h.dtype() != mx::bfloat16 || h.ndim() != 3 || h.shape(0) != 1 || h.shape(1) != 1) return false;
  for (const QuantizedLinear* p : {w.q, w.k, w.v, w.o, w.gate, w.up, w.down, w.side_gate, w.side_projection}) {
    if (p && p->scales.dtype() != mx::bfloat16) return false;
  }
  for (const mx::array* n : {w.input_norm, w.q_norm, w.k_norm, w.post_attention_norm, w.pre_ff_norm, w.post_ff_norm,
                             w.side_norm, w.layer_scalar}) {
    if (n && n->dtype() != mx::bfloat16) return false;
  }
  return true;
}

// Returns one array, the query, or three: query, key, value. `h` is made row-ordered because the
// task works on its memory directly.
std::vector<mx::array> fused_step_head(const FusedStepWeights& w, const mx::array& h, const brain::RopeAngles& angles) {
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> inputs = {platform::row_ordered(h, s), *w.input_norm};
  push_table(inputs, *w.q);
  if (w.k) push_table(inputs, *w.k);
  if (w.k && w.v) push_table(inputs, *w.v);
  inputs.push_back(*w.q_norm);
  if (w.k) inputs.push_back(*w.k_norm);
  inputs.push_back(angles.cos);
  inputs.push_back(angles.sin);
  std::vector<mx::Shape> shapes = {{1, w.heads, 1, w.head_dim}};
  if (w.k) shapes.insert(shapes.end(), 2, {1, w.kv_heads, 1, w.head_dim});
  const std::vector<mx::Dtype> types(shapes.size(), mx::bfloat16);
  return mx::array::make_arrays(
      std::move(shapes), types,
      std::make_shared<StepHead>(s, w.heads, w.kv_heads, w.head_dim, w.k != nullptr, w.k && w.v),
      std::move(inputs));
}

// `keys` and `values` are used as given, so the current token's row must already be among them if
// it is to be attended to. A layer with a side gate requires `per_layer` and one without must not
// get it; a mismatch throws before any node is built.
mx::array fused_step_tail(const FusedStepWeights& w, const mx::array& h, const mx::array& q, const mx::array& keys,
                          const mx::array& values, const std::optional<mx::array>& per_layer, int index) {
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  const bool side = w.side_gate != nullptr;
  if (side != per_layer.has_value()) throw std::invalid_argument("Invalid fused step operands");
  std::vector<mx::array> inputs = {platform::row_ordered(h, s), q, keys, values};
  push_table(inputs, *w.o);
  inputs.push_back(*w.post_attention_norm);
  inputs.push_back(*w.pre_ff_norm);
  push_table(inputs, *w.gate);
  push_table(inputs, *w.up);
  push_table(inputs, *w.down);
  inputs.push_back(*w.post_ff_norm);
  if (side) {
    push_table(inputs, *w.side_gate);
    push_table(inputs, *w.side_projection);
    inputs.push_back(*w.side_norm);
  }
  // The scalar comes after the optional side operands, so its index is 26 with them and 19
  // without.
  inputs.push_back(*w.layer_scalar);
  if (side) inputs.push_back(platform::row_ordered(*per_layer, s));
  return mx::array(h.shape(), mx::bfloat16,
                   std::make_shared<StepTail>(s, index, w.intermediate, side ? w.per_layer : 0), std::move(inputs));
}

}  // namespace quorin
