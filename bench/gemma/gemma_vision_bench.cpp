// Speed of the E4B vision tower on one full picture (280 cells, 2,520
// sub-patch tokens through 16 layers of 768) at the real widths, with random
// weights built in memory, beside its bound in the same run: the same matrix
// products alone, on the same shapes and types, with nothing around them (no
// clipping, norms, rotary embedding, attention, gathers or pooling average).
// The ratio encode / products says what the rest of the tower costs.
#include "brain/api/mlx_support.h"
#include "brain/gemma/gemma_vision.h"

#include <benchmark/benchmark.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <string>
#include <vector>

namespace {

namespace mx = mlx::core;
using quorin::E4BVisionWeights;

constexpr int kCells = 280;
constexpr int kHidden = 768;
constexpr int kFeed = 3072;
constexpr int kLayers = 16;
constexpr int kOut = 2560;

mx::array random_bf16(const mx::Shape& shape, float scale) {
  return mx::astype(mx::multiply(mx::random::normal(shape), mx::array(scale)), mx::bfloat16);
}

struct Quantized {
  mx::array w, scales, biases;
};

Quantized quantized(int out, int in) {
  const mx::array dense = mx::multiply(mx::random::normal({out, in}), mx::array(0.05f));
  std::vector<mx::array> q = mx::quantize(dense, 64, 4);
  Quantized r{q[0], mx::astype(q[1], mx::bfloat16), mx::astype(q[2], mx::bfloat16)};
  mx::eval({r.w, r.scales, r.biases});
  return r;
}

void clipped(E4BVisionWeights& t, const std::string& name, int out, int in) {
  t.insert_or_assign(name + ".input_min", mx::array(-8.0f, mx::bfloat16));
  t.insert_or_assign(name + ".input_max", mx::array(8.0f, mx::bfloat16));
  t.insert_or_assign(name + ".linear.weight", random_bf16({out, in}, 0.03f));
  t.insert_or_assign(name + ".output_min", mx::array(-8.0f, mx::bfloat16));
  t.insert_or_assign(name + ".output_max", mx::array(8.0f, mx::bfloat16));
}

const E4BVisionWeights& tower() {
  static const E4BVisionWeights table = [] {
    E4BVisionWeights t;
    t.insert_or_assign("vision_tower.patch_embedder.input_proj.weight", random_bf16({kHidden, 768}, 0.03f));
    t.insert_or_assign("vision_tower.patch_embedder.position_embedding_table", random_bf16({2, 10240, kHidden}, 0.1f));
    for (int i = 0; i < kLayers; ++i) {
      const std::string p = "vision_tower.encoder.layers." + std::to_string(i) + ".";
      for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                               "post_feedforward_layernorm"}) {
        t.insert_or_assign(p + norm + ".weight", mx::full({kHidden}, 1.0f, mx::bfloat16));
      }
      t.insert_or_assign(p + "self_attn.q_norm.weight", mx::full({64}, 0.25f, mx::bfloat16));
      t.insert_or_assign(p + "self_attn.k_norm.weight", mx::full({64}, 0.25f, mx::bfloat16));
      for (const char* proj : {"q_proj", "k_proj", "v_proj", "o_proj"}) clipped(t, p + "self_attn." + proj, kHidden, kHidden);
      clipped(t, p + "mlp.gate_proj", kFeed, kHidden);
      clipped(t, p + "mlp.up_proj", kFeed, kHidden);
      clipped(t, p + "mlp.down_proj", kHidden, kFeed);
    }
    const Quantized q = quantized(kOut, kHidden);
    t.insert_or_assign("embed_vision.embedding_projection.weight", q.w);
    t.insert_or_assign("embed_vision.embedding_projection.scales", q.scales);
    t.insert_or_assign("embed_vision.embedding_projection.biases", q.biases);
    std::vector<mx::array> all;
    for (const auto& [name, a] : t) all.push_back(a);
    mx::eval(all);
    return t;
  }();
  return table;
}

mx::array picture_pixels() { return mx::random::uniform({1, kCells, 6912}); }

mx::array picture_positions() {
  std::vector<std::int32_t> p(2 * kCells);
  for (int i = 0; i < kCells; ++i) {
    p[2 * i] = i % 20;
    p[2 * i + 1] = i / 20;
  }
  return mx::array(p.data(), {1, kCells, 2}, mx::int32);
}

void BM_E4BTowerEncode(benchmark::State& state) {
  const E4BVisionWeights& t = tower();
  const mx::array pixels = picture_pixels();
  const mx::array positions = picture_positions();
  mx::eval({pixels, positions});
  for (auto _ : state) benchmark::DoNotOptimize(quorin::encode_e4b_image(t, pixels, positions));
  state.counters["tokens"] = 9.0 * kCells;
}

// The tower's own products on the same 2,520 tokens: the input projection,
// then per layer q, k, v, o, gate, up and down, then the 4-bit output
// projection, each on random inputs of the right width (chained without the
// norms the values would leave the range the encoder keeps them in).
void BM_E4BTowerProductsOnly(benchmark::State& state) {
  const E4BVisionWeights& t = tower();
  const int tokens = 9 * kCells;
  const mx::array x = random_bf16({1, tokens, 768}, 1.0f);
  const mx::array f = random_bf16({1, tokens, kFeed}, 1.0f);
  const mx::array pooled = random_bf16({1, kCells, kHidden}, 1.0f);
  mx::eval({x, f, pooled});
  for (auto _ : state) {
    std::vector<mx::array> outs;
    outs.push_back(mx::matmul(x, mx::transpose(t.at("vision_tower.patch_embedder.input_proj.weight"))));
    for (int i = 0; i < kLayers; ++i) {
      const std::string p = "vision_tower.encoder.layers." + std::to_string(i) + ".";
      for (const char* n : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                            "mlp.gate_proj", "mlp.up_proj"}) {
        outs.push_back(mx::matmul(x, mx::transpose(t.at(p + n + ".linear.weight"))));
      }
      outs.push_back(mx::matmul(f, mx::transpose(t.at(p + "mlp.down_proj.linear.weight"))));
    }
    outs.push_back(quorin::brain::quantized_product(pooled, t.at("embed_vision.embedding_projection.weight"),
                                                    t.at("embed_vision.embedding_projection.scales"),
                                                    t.at("embed_vision.embedding_projection.biases")));
    mx::eval(outs);
    benchmark::DoNotOptimize(outs);
  }
  state.counters["tokens"] = 9.0 * kCells;
}

BENCHMARK(BM_E4BTowerEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_E4BTowerProductsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
