/*
 * Runs one decoder layer for a single token as two CPU tasks, leaving the cache update between
 * them to the caller. e4b_step_fits decides whether a layer and its input may take this path;
 * e4b_step_head then yields the query and, for a layer that owns a cache, the new key and value,
 * and e4b_step_tail carries the query and the cache's keys and values through to the layer output.
 * The builders put the operands in a flat list and the tasks read them back by position, so the
 * push order and the indices must change together.
 */
#include "brain/gemma/gemma_e4b_step.h"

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
  // The memory is uninitialised, so a kernel has to fill the buffer before anything reads it. A
  // shape of {1, 1, 8, 256} gives 2048 elements, or 4096 bytes.
  std::size_t n = 1;
  for (int d : shape) n *= static_cast<std::size_t>(d);
  return mx::array(mx::allocator::malloc(n * sizeof(bf16)), shape, mx::bfloat16);
}

// One flag for the whole process, atomic so that it can be flipped while another thread is asking
// e4b_step_fits.
std::atomic<bool>& composed_only() {
  static std::atomic<bool> composed{false};
  return composed;
}

// A table fills three consecutive slots in this order; the tasks find scales and biases one and
// two places after the weight.
void push_table(std::vector<mx::array>& to, const QuantizedLinear& p) {
  to.push_back(p.weight);
  to.push_back(p.scales);
  to.push_back(p.biases);
}

// out = a + b elementwise, each sum rounded to bfloat16 as MLX's addition rounds it;
// then, with a scale, that sum times the scale, rounded again.
void add_rows(const mx::array& a, const mx::array& b, mx::array& out, const bf16* scale = nullptr) {
  // Raw pointers are walked in step, so the three arrays must be dense, in row order and of equal
  // size.
  const bf16* x = a.data<bf16>();
  const bf16* y = b.data<bf16>();
  bf16* to = out.data<bf16>();
  const float s = scale ? static_cast<float>(*scale) : 1.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Rounding twice matters: 256 + 0.75 with a scale of 3 gives 256 and then 768, while a single
    // rounding of 770.25 would give 772.
    const bf16 sum(static_cast<float>(x[i]) + static_cast<float>(y[i]));
    to[i] = scale ? bf16(static_cast<float>(sum) * s) : sum;
  }
}

// inputs: h, input norm, q tables [, k tables, v tables], q norm [, k norm], cos, sin.
class StepHead : public platform::CpuMultiPrimitive {
 public:
  StepHead(mx::Stream stream, int heads, int kv_heads, int head_dim, bool owns_cache)
      : platform::CpuMultiPrimitive(stream), heads_(heads), kv_(kv_heads), hd_(head_dim), owns_(owns_cache) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    // Output memory must exist before the task is queued, because the task writes straight into it
    // when the stream gets to it.
    for (mx::array& out : outputs) out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    std::vector<mx::array> in, out;
    for (const auto& a : inputs) {
      encoder.set_input_array(a);
      // A weak copy shares the buffer without holding a reference, so the task relies on the
      // evaluation to keep the operands alive until it has run.
      in.push_back(mx::array::unsafe_weak_copy(a));
    }
    for (auto& a : outputs) {
      encoder.set_output_array(a);
      out.push_back(mx::array::unsafe_weak_copy(a));
    }
    encoder.dispatch([in = std::move(in), out = std::move(out), heads = heads_, kv = kv_, hd = hd_,
                      owns = owns_]() mutable {
      // Slots 0 to 4 are h, the input norm and the q table. An owning layer adds k at 5 to 7, v at
      // 8 to 10 and the norms at 11 and 12; otherwise the q norm sits at 5. The angles come last
      // either way, hence the indexing from the end.
      const mx::array& h = in[0];
      mx::array x = scratch(h.shape());
      brain::rms_norm_now(h, &in[1], x, kNormEps);
      std::vector<mx::array> product_in = {x, in[2], in[3], in[4]};
      std::vector<mx::array> raw = {scratch({1, 1, heads, hd})};
      if (owns) {
        // The three projections share the normed input, so one call computes them, with results in
        // the order of the tables: q, k, v.
        product_in.insert(product_in.end(), in.begin() + 5, in.begin() + 11);
        raw.push_back(scratch({1, 1, kv, hd}));
        raw.push_back(scratch({1, 1, kv, hd}));
      }
      brain::quantized_products_now(product_in, raw);
      const std::size_t norms = owns ? 11 : 5;
      const mx::array& cos = in[in.size() - 2];
      const mx::array& sin = in[in.size() - 1];
      mx::array q = scratch({1, 1, heads, hd});
      brain::rms_norm_now(raw[0], &in[norms], q, kNormEps);
      // The rotation also moves the heads axis ahead of the token axis, which is the layout the
      // cache and the attention take.
      brain::rope_heads_now(q, cos, sin, out[0]);
      if (owns) {
        mx::array k = scratch({1, 1, kv, hd});
        brain::rms_norm_now(raw[1], &in[norms + 1], k, kNormEps);
        brain::rope_heads_now(k, cos, sin, out[1]);
        // [1, 1, kv, hd] and [1, kv, 1, hd] are one layout at one token.
        brain::rms_norm_now(raw[2], nullptr, out[2], kNormEps);
      }
    });
  }
  // These shapes must agree with the ones e4b_step_head declares for the same layer.
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>&) override {
    std::vector<mx::Shape> shapes = {{1, heads_, 1, hd_}};
    if (owns_) shapes.insert(shapes.end(), 2, {1, kv_, 1, hd_});
    return shapes;
  }
  const char* name() const override { return "E4bStepHead"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // The cast holds only if the caller has already matched the primitive types.
    const auto& o = static_cast<const StepHead&>(other);
    return heads_ == o.heads_ && kv_ == o.kv_ && hd_ == o.hd_ && owns_ == o.owns_;
  }

 private:
  int heads_, kv_, hd_;
  bool owns_;
};

// inputs: h, q, keys, values, o tables, post-attention norm, pre-ff norm, gate, up,
// down tables, post-ff norm, per-layer gate and projection tables, post-per-layer
// norm, layer scalar, per-layer inputs.
class StepTail : public platform::CpuPrimitive {
 public:
  StepTail(mx::Stream stream, int index, int intermediate, int per_layer)
      : platform::CpuPrimitive(stream), index_(index), intermediate_(intermediate), per_layer_(per_layer) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& output) override {
    platform::dispatch_cpu_task(stream(), inputs, output, [index = index_, inter = intermediate_,
                                                            per = per_layer_](std::vector<mx::array>& in,
                                                                              mx::array& out) {
      // The slots are 0 to 3 for h, q, keys and values, 4 to 6 the o table, 7 and 8 norms, 9 to 17
      // gate, up and down, 18 a norm, 19 to 24 the two per-layer tables, 25 a norm, 26 the layer
      // scalar and 27 the per-layer inputs.
      const mx::array& h = in[0];
      const mx::array& q = in[1];
      const mx::Shape row = h.shape();
      mx::array a = scratch({1, 1, q.shape(1) * q.shape(3)});
      platform::attention_now(q, in[2], in[3], 1.0f, a);
      auto product = [&](const mx::array& x, std::size_t table, mx::array& into) {
        // Copying an array copies its handle, so the product lands in the buffer of `into`.
        std::vector<mx::array> outs = {into};
        brain::quantized_products_now({x, in[table], in[table + 1], in[table + 2]}, outs);
      };
      // `n` is reused for the three post-norms; each residual sum has consumed it before the next
      // norm overwrites it.
      mx::array o = scratch(row), n = scratch(row), h1 = scratch(row);
      product(a, 4, o);
      brain::rms_norm_now(o, &in[7], n, kNormEps);
      add_rows(h, n, h1);
      mx::array f = scratch(row);
      brain::rms_norm_now(h1, &in[8], f, kNormEps);
      std::vector<mx::array> gate_up = {scratch({1, 1, inter}), scratch({1, 1, inter})};
      brain::quantized_products_now({f, in[9], in[10], in[11], in[12], in[13], in[14]}, gate_up);
      mx::array g = scratch({1, 1, inter});
      brain::gelu_gate_now(gate_up[0], gate_up[1], g);
      mx::array m = scratch(row), h2 = scratch(row);
      product(g, 15, m);
      brain::rms_norm_now(m, &in[18], n, kNormEps);
      add_rows(h1, n, h2);
      mx::array side = scratch({1, 1, per}), s = scratch({1, 1, per}), gated = scratch({1, 1, per});
      product(h2, 19, side);
      // The per-layer inputs lie layer after layer: with 256 values per layer, layer 3 reads from
      // element 768.
      const bf16* inputs_row = in[27].data<bf16>() + static_cast<std::size_t>(index) * per;
      std::copy(inputs_row, inputs_row + per, s.data<bf16>());
      brain::gelu_gate_now(side, s, gated);
      mx::array r = scratch(row);
      product(gated, 22, r);
      brain::rms_norm_now(r, &in[25], n, kNormEps);
      // The layer scalar multiplies the whole residual sum, not just the side path, and after that
      // sum has been rounded.
      add_rows(h2, n, out, in[26].data<bf16>());
    });
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
  const char* name() const override { return "E4bStepTail"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const StepTail&>(other);
    return index_ == o.index_ && intermediate_ == o.intermediate_ && per_layer_ == o.per_layer_;
  }

 private:
  int index_, intermediate_, per_layer_;
};

}  // namespace

void force_composed_e4b_steps(bool composed) { composed_only().store(composed); }

bool e4b_step_fits(const GemmaE4B::Layer& layer, const mx::array& h) {
  if (composed_only().load()) return false;
  // The tasks read bfloat16 memory through raw pointers and size their scratch for one token, so
  // other operands must go to the composed layer.
  if (h.dtype() != mx::bfloat16 || h.ndim() != 3 || h.shape(0) != 1 || h.shape(1) != 1) return false;
  for (const QuantizedLinear* p : {&layer.q_proj, &layer.o_proj, &layer.gate_proj, &layer.up_proj, &layer.down_proj,
                                   &layer.per_layer_input_gate, &layer.per_layer_projection}) {
    if (p->scales.dtype() != mx::bfloat16) return false;
  }
  return std::all_of(layer.norms.begin(), layer.norms.end(), [](const mx::array& n) { return n.dtype() == mx::bfloat16; });
}

std::vector<mx::array> e4b_step_head(const GemmaE4B::Layer& layer, const GemmaDims& dims, const mx::array& h,
                                     const brain::RopeAngles& angles) {
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  // Owning a cache is read off the presence of k_proj; norms[7], the key norm, is touched only in
  // that case.
  const bool owns = layer.k_proj.has_value();
  const int hd = layer.full ? dims.global_head_dim : dims.head_dim;
  // The task needs h in row order because the kernels and add_rows go by memory position, not by
  // strides.
  std::vector<mx::array> inputs = {platform::row_ordered(h, s), layer.norms[0]};
  push_table(inputs, layer.q_proj);
  if (owns) {
    push_table(inputs, *layer.k_proj);
    push_table(inputs, *layer.v_proj);
  }
  inputs.push_back(layer.norms[5]);
  if (owns) inputs.push_back(layer.norms[7]);
  inputs.push_back(angles.cos);
  inputs.push_back(angles.sin);
  std::vector<mx::Shape> shapes = {{1, dims.heads, 1, hd}};
  if (owns) shapes.insert(shapes.end(), 2, {1, dims.e4b_kv_heads, 1, hd});
  const std::vector<mx::Dtype> types(shapes.size(), mx::bfloat16);
  // The arrays come back in the order of the shapes: q, then k and v if the layer owns a cache.
  return mx::array::make_arrays(std::move(shapes), types,
                                std::make_shared<StepHead>(s, dims.heads, dims.e4b_kv_heads, hd, owns),
                                std::move(inputs));
}

mx::array e4b_step_tail(const GemmaE4B::Layer& layer, const GemmaDims& dims, int index, const mx::array& h,
                        const mx::array& q, const mx::array& keys, const mx::array& values,
                        const mx::array& per_layer) {
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  // For a layer without its own cache, keys and values are those of another layer; nothing here
  // depends on which one.
  std::vector<mx::array> inputs = {platform::row_ordered(h, s), q, keys, values};
  push_table(inputs, layer.o_proj);
  inputs.push_back(layer.norms[1]);
  inputs.push_back(layer.norms[2]);
  push_table(inputs, layer.gate_proj);
  push_table(inputs, layer.up_proj);
  push_table(inputs, layer.down_proj);
  inputs.push_back(layer.norms[3]);
  push_table(inputs, layer.per_layer_input_gate);
  push_table(inputs, layer.per_layer_projection);
  inputs.push_back(layer.norms[4]);
  inputs.push_back(layer.norms[6]);
  // StepTail finds its layer's row by pointer offset, which is valid only in row order.
  inputs.push_back(platform::row_ordered(per_layer, s));
  return mx::array(h.shape(), mx::bfloat16, std::make_shared<StepTail>(s, index, dims.intermediate, dims.per_layer),
                   std::move(inputs));
}

}  // namespace quorin
