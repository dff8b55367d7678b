// Each decoder kernel against a plain reference, and the fused kernels against
// the chains of single kernels they stand for.
#include "asr/kernels/decoder_kernels.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/decoder_kernel_bodies.h"
#include "asr/kernels/qmv.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"
#include "tests/support/pool_threads.h"
#include "tests/support/vector_paths.h"

namespace quorin {
namespace {
namespace mx = mlx::core;
using Args = KernelTemplateArgs;

// 128 is two quantization groups of 64, so each projection row over a hidden vector needs two
// scales and two biases. The norm launches also divide the width by 4 for their grids, so a new
// value has to stay a multiple of 64.
constexpr int H = 128;     // hidden width of the test launches
constexpr int M = 256;     // MLP width
// One token's projected row holds 16 query heads, 8 key heads and 8 value heads of 128 values, in
// that order: 2048 + 1024 + 1024 = 4096.
constexpr int kQkv = 4096;

// GoogleTest builds a fresh fixture for each test, so the kernels are registered again and the
// seed restarts at 1. A test therefore draws the same inputs whichever tests ran before it, but
// adding a draw in the middle of a test changes the inputs drawn after it.
class Kernels : public ::testing::Test {
 protected:
  Kernels() {
    // The enumerators serve as indices here and in slot(), so they have to run from 0 to
    // kDecoderKernelCount - 1 without gaps.
    for (std::size_t k = 0; k < kDecoderKernelCount; ++k) {
      slots_[k].kernel = register_decoder_kernel(static_cast<DecoderKernel>(k));
    }
  }

  KernelSlot& slot(DecoderKernel k) { return slots_[static_cast<std::size_t>(k)]; }

  // Normal samples drawn in float32 and rounded to bfloat16, the type the kernels take. Each call
  // uses up one seed, so two calls with the same shape give different data.
  mx::array activations(mx::Shape shape, float scale = 1.0f) {
    return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed_++)), mx::bfloat16);
  }

  // An 8-bit quantized matrix: w holds four codes per 32-bit word, s and b one scale and one bias
  // per row and group of 64 columns. A weight is scale * code + bias.
  struct Linear {
    mx::array w, s, b;
  };
  // k has to be a multiple of 64, or k / 64 would leave the last columns without a scale and bias.
  Linear linear(int rows, int k) {
    // The upper bound of randint is exclusive, so the codes cover 0 to 255, the whole range of a
    // byte.
    mx::array codes = mx::random::randint(0, 256, {rows, k}, mx::uint32, mx::random::key(seed_++));
    mx::array bytes = mx::astype(codes, mx::uint8);
    // Reinterprets the bytes without converting them, which divides the last axis by four: 128
    // rows of 2048 codes become 128 rows of 512 words.
    mx::array w = mx::view(bytes, mx::uint32);
    mx::array s = mx::astype(mx::random::uniform(0.001f, 0.01f, {rows, k / 64}, mx::float32, mx::random::key(seed_++)),
                             mx::bfloat16);
    mx::array b = mx::astype(mx::random::uniform(-1.0f, 0.0f, {rows, k / 64}, mx::float32, mx::random::key(seed_++)),
                             mx::bfloat16);
    mx::eval(w, s, b);
    return {w, s, b};
  }

  // Raw bfloat16 patterns, for comparisons that floats cannot make: a NaN equals the same NaN
  // here, and +0 differs from -0.
  static std::vector<std::uint16_t> bits(const mx::array& a) {
    mx::array u = mx::view(mx::astype(a, mx::bfloat16), mx::uint16);
    mx::eval(u);
    return std::vector<std::uint16_t>(u.data<std::uint16_t>(), u.data<std::uint16_t>() + u.size());
  }

  // The values in row-major order as float32. Widening from bfloat16 is exact, so EXPECT_EQ on two
  // of these vectors demands the same numbers, not close ones.
  static std::vector<float> values(const mx::array& a) {
    mx::array f = mx::astype(mx::flatten(a), mx::float32);
    mx::eval(f);
    return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
  }

  // Dequantized row r of a projection times x, in double.
  static std::vector<double> plain_qmv(const Linear& l, const std::vector<float>& x) {
    // Undoes the packing of linear(), so that code c of row r is simply byte r * k + c.
    mx::array bytes = mx::view(l.w, mx::uint8);
    mx::eval(bytes);
    const std::vector<float> s = values(l.s), b = values(l.b);
    const int rows = l.w.shape(0), k = static_cast<int>(x.size());
    std::vector<double> out(rows, 0.0);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < k; ++c) {
        // With k = 2048 a row has 32 groups, so row 1, column 130 reads byte 2178 and the scale
        // and bias at 32 + 2 = 34.
        const double w = s[r * (k / 64) + c / 64] * static_cast<double>(bytes.data<std::uint8_t>()[r * k + c]) +
                         b[r * (k / 64) + c / 64];
        out[r] += w * x[c];
      }
    }
    return out;
  }

  // A bfloat16 has 8 significant bits, so neighbouring values lie at most 1/128 of their size
  // apart. For a wanted 3.0 the tolerance is about 0.0244, against a spacing of 0.0156. The
  // constant 1e-3 covers sums that cancel to nearly zero, where a relative bound would shrink to
  // nothing.
  static void expect_bf16_close(const std::vector<float>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], std::abs(want[i]) / 128.0 + 1e-3) << i;
    }
  }

  // One token's step: rotation tables, the query and key norms' weights, its
  // projected values and a base cache of 20 positions.
  struct StepInputs {
    // The order of the members matters: the tests unpack this struct with structured bindings,
    // which go by position and not by name.
    mx::array cos_table, sin_table, qn, kn, token, base_k, base_v;
  };
  StepInputs step_inputs() {
    // Row p, column i holds the angle (p * 64 + i) * 0.01. The tables have 64 rows, so a position
    // passed with them has to be below 64.
    const mx::array angles = mx::reshape(mx::arange(0, 64 * 64, mx::float32), {64, 64}) * 0.01f;
    // Weights scattered around 1 keep the norm's scale near that of real input, yet differ by
    // element, so that a weight applied to the wrong element shows.
    const mx::array qn = activations({128}, 0.2f) + mx::array(1.0f, mx::bfloat16);
    const mx::array kn = activations({128}, 0.2f) + mx::array(1.0f, mx::bfloat16);
    const mx::array token = activations({1, 1, kQkv});
    const mx::array base_k = activations({1, 8, 20, 128});
    return {mx::cos(angles), mx::sin(angles), qn, kn, token, base_k, activations({1, 8, 20, 128})};
  }

  std::array<KernelSlot, kDecoderKernelCount> slots_;
  std::uint64_t seed_ = 1;
};

TEST_F(Kernels, ProjectionsMatchThePlainProductAndEachOther) {
  const Linear o = linear(H, 2048);
  const mx::array attn = activations({1, 1, 2048});
  const mx::array residual = activations({1, 1, H});
  const Args o_args{{"INPUT_SIZE", 2048}, {"GROUP_SIZE", 64}, {"OUTPUT_SIZE", H}};
  // The input is the attention output of 16 heads of 128 values, 2048 in all.
  mx::array s1 = launch_kernel(slot(DecoderKernel::oproj_qmv), {o.w, o.s, o.b, attn}, {{1, 1, H}}, mx::bfloat16,
                               {32, 32, 1}, {32, 2, 1}, o_args)[0];
  expect_bf16_close(values(s1), plain_qmv(o, values(attn)));

  // The same product as above, launched with another grid and other template arguments. The launch
  // shape must not change the result, hence the exact comparison that follows, while the plain
  // product is matched only to rounding.
  mx::array s15 = launch_kernel(slot(DecoderKernel::projection_qmv), {o.w, o.s, o.b, attn}, {{1, 1, H}},
                                mx::bfloat16, {32, H, 1}, {32, 2, 1},
                                {{"INPUT_SIZE", 2048}, {"GROUP_SIZE", 64}, {"ROWS_SIMD", 1}, {"SIMDS", 2}})[0];
  EXPECT_EQ(values(s15), values(s1));

  // Slot 7 is slot 1 followed by slot 4's sum: the projection is rounded before the residual.
  const mx::array norm_w = activations({H}, 0.2f) + mx::array(1.0f, mx::bfloat16);
  mx::array s7 = launch_kernel(slot(DecoderKernel::oproj_residual_qmv), {o.w, o.s, o.b, attn, residual},
                               {{1, 1, H}}, mx::bfloat16, {32, 32, 1}, {32, 2, 1},
                               {{"INPUT_SIZE", 2048}, {"GROUP_SIZE", 64}})[0];
  // The first output is the sum of residual and projection, the second the norm of that sum. s1
  // goes in already rounded to bfloat16, so equality with s7 holds only if slot 7 rounds at the
  // same point.
  auto s4 = launch_kernel(slot(DecoderKernel::attention_residual_rms_norm), {residual, s1, norm_w},
                          {{1, 1, H}, {1, 1, H}}, mx::bfloat16, {H / 4, 1, 1}, {H / 4, 1, 1}, {{"HIDDEN_SIZE", H}});
  EXPECT_EQ(values(s7), values(s4[0]));
  // This kernel sees nothing but the finished, rounded sum. Matching slot 4's second output
  // therefore requires slot 4 to normalize the rounded sum too, not a more precise one it may hold
  // internally.
  mx::array s8 = launch_kernel(slot(DecoderKernel::residual_sum_rms_norm), {s7, norm_w}, {{1, 1, H}}, mx::bfloat16,
                               {H / 4, 1, 1}, {H / 4, 1, 1}, {{"HIDDEN_SIZE", H}})[0];
  EXPECT_EQ(values(s8), values(s4[1]));
  // The norm output, on every path of this processor: OUT_T(weight x OUT_T(x / rms)).
  const std::vector<float> sum = values(s7), w = values(norm_w);
  double squares = 0;
  for (float v : sum) squares += static_cast<double>(v) * v;
  // The 1e-6 is added to the mean square before the root, so a row of zeros gives a factor of 1000
  // instead of a division by zero.
  const double inv = 1.0 / std::sqrt(squares / H + 1e-6);
  for (const auto& path : testing::vector_paths()) {
    // The choice of path belongs to this object's lifetime, so the launch and its evaluation by
    // values() both have to happen inside the loop body.
    const testing::UsePath use(path);
    const std::vector<float> normed =
        values(launch_kernel(slot(DecoderKernel::residual_sum_rms_norm), {s7, norm_w}, {{1, 1, H}}, mx::bfloat16,
                             {H / 4, 1, 1}, {H / 4, 1, 1}, {{"HIDDEN_SIZE", H}})[0]);
    for (int i = 0; i < H; ++i) {
      const double want = w[i] * sum[i] * inv;
      // The tolerance is twice that of a plain product, because the kernel rounds twice, after the
      // division by the RMS and after the weight, while the reference does not round at all.
      ASSERT_NEAR(normed[i], want, std::abs(want) / 64 + 1e-3) << path.name << " at " << i;
    }
  }

  // Down projection with the residual: slots 3 and 16.
  const Linear down = linear(H, M);
  const mx::array act = activations({1, 1, M});
  mx::array s3 = launch_kernel(slot(DecoderKernel::mlp_down_residual_qmv), {down.w, down.s, down.b, act, residual},
                               {{1, 1, H}}, mx::bfloat16, {32, 32, 1}, {32, 4, 1},
                               {{"INPUT_SIZE", M}, {"GROUP_SIZE", 64}, {"OUTPUT_SIZE", H}})[0];
  // The second launch takes the same inputs with a different split of the rows, and again must
  // give the same numbers as slot 3.
  mx::array s16 = launch_kernel(slot(DecoderKernel::projection_residual_qmv), {down.w, down.s, down.b, act, residual},
                                {{1, 1, H}}, mx::bfloat16, {32, H, 1}, {32, 2, 1},
                                {{"INPUT_SIZE", M}, {"GROUP_SIZE", 64}, {"ROWS_SIMD", 1}, {"SIMDS", 2}})[0];
  EXPECT_EQ(values(s3), values(s16));
  std::vector<double> want = plain_qmv(down, values(act));
  const std::vector<float> res = values(residual);
  // The product is rounded to bfloat16 before it meets the residual.
  for (int i = 0; i < H; ++i) want[i] = static_cast<float>(mx::bfloat16_t(static_cast<float>(want[i]))) + res[i];
  expect_bf16_close(values(s3), want);
}

TEST_F(Kernels, FusedNormProjectionsEqualTheirChains) {
  const mx::array hidden = activations({1, 1, H});
  const mx::array attn = activations({1, 1, H});
  const mx::array norm_w = activations({H}, 0.2f) + mx::array(1.0f, mx::bfloat16);
  const Linear qkv = linear(kQkv, H);
  // Slot 13: norm and projection in one launch, as slot 8 then a plain projection.
  mx::array s13 = launch_kernel(slot(DecoderKernel::norm_qkv_qmv), {hidden, norm_w, qkv.w, qkv.s, qkv.b},
                                {{1, 1, kQkv}}, mx::bfloat16, {32, 2048, 1}, {32, 1, 1},
                                {{"HIDDEN_SIZE", H}, {"GROUP_SIZE", 64}, {"ROWS_SIMD", 2}})[0];
  // The chain stores the normalized vector as bfloat16 between its two launches. The fused kernel
  // matches it exactly only if it rounds the vector the same way before projecting.
  mx::array normed = launch_kernel(slot(DecoderKernel::residual_sum_rms_norm), {hidden, norm_w}, {{1, 1, H}},
                                   mx::bfloat16, {H / 4, 1, 1}, {H / 4, 1, 1}, {{"HIDDEN_SIZE", H}})[0];
  mx::array chain = launch_kernel(slot(DecoderKernel::projection_qmv), {qkv.w, qkv.s, qkv.b, normed},
                                  {{1, 1, kQkv}}, mx::bfloat16, {32, kQkv, 1}, {32, 2, 1},
                                  {{"INPUT_SIZE", H}, {"GROUP_SIZE", 64}, {"ROWS_SIMD", 1}, {"SIMDS", 2}})[0];
  EXPECT_EQ(values(s13), values(chain));

  // Slot 17: residual sum, norm and SwiGLU, as slot 4 then slot 2.
  const Linear gate = linear(M, H), up = linear(M, H);
  // Returns two outputs, the residual sum for the next addition and the SwiGLU of its norm. With
  // ROWS_SIMD at 2, a grid of M / 2 covers the M rows.
  auto s17 = launch_kernel(slot(DecoderKernel::residual_norm_swiglu),
                           {hidden, attn, norm_w, gate.w, gate.s, gate.b, up.w, up.s, up.b}, {{1, 1, H}, {1, 1, M}},
                           mx::bfloat16, {32, M / 2, 1}, {32, 1, 1},
                           {{"HIDDEN_SIZE", H}, {"GROUP_SIZE", 64}, {"ROWS_SIMD", 2}});
  auto s4 = launch_kernel(slot(DecoderKernel::attention_residual_rms_norm), {hidden, attn, norm_w},
                          {{1, 1, H}, {1, 1, H}}, mx::bfloat16, {H / 4, 1, 1}, {H / 4, 1, 1}, {{"HIDDEN_SIZE", H}});
  // Takes s4[1], the norm of the sum, not the sum itself.
  mx::array s2 = launch_kernel(slot(DecoderKernel::fused_swiglu_qmv),
                               {gate.w, gate.s, gate.b, up.w, up.s, up.b, s4[1]}, {{1, 1, M}}, mx::bfloat16,
                               {32, 64, 1}, {32, 4, 1},
                               {{"HIDDEN_SIZE", H}, {"GROUP_SIZE", 64}, {"INTERMEDIATE_SIZE", M}})[0];
  EXPECT_EQ(values(s17[0]), values(s4[0]));
  EXPECT_EQ(values(s17[1]), values(s2));
  // SwiGLU of the rounded projections, on every path of this processor.
  const std::vector<double> g = plain_qmv(gate, values(s4[1])), u = plain_qmv(up, values(s4[1]));
  std::vector<double> want(M);
  // The gate goes through x * sigmoid(x) and multiplies the up projection. For g = 2 and u = 3
  // this is 2 / (1 + 0.1353) * 3, about 5.285.
  for (int i = 0; i < M; ++i) want[i] = g[i] / (1 + std::exp(-g[i])) * u[i];
  // A new launch per call, evaluated by values() before it returns, so each call runs under the
  // path and thread count in force at that moment. Reusing one array would only return its first
  // result again.
  const auto swiglu = [&] {
    return values(launch_kernel(slot(DecoderKernel::fused_swiglu_qmv),
                                {gate.w, gate.s, gate.b, up.w, up.s, up.b, s4[1]}, {{1, 1, M}}, mx::bfloat16,
                                {32, 64, 1}, {32, 4, 1},
                                {{"HIDDEN_SIZE", H}, {"GROUP_SIZE", 64}, {"INTERMEDIATE_SIZE", M}})[0]);
  };
  platform::CpuPool& pool = platform::CpuPool::shared();
  // Declared before the loop so that it lives through each set_threads below, which changes a pool
  // reached through shared() and not one owned by this test.
  const testing::KeepPoolThreads keep;
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    const std::vector<float> got = swiglu();
    // The bound is wider than elsewhere because the reference keeps the gate and up products in
    // double, while the kernel's roundings of both, of the activation and of the output add up.
    for (int i = 0; i < M; ++i) ASSERT_NEAR(got[i], want[i], std::abs(want[i]) / 32 + 2e-3) << path.name << " at " << i;
    // Each row takes one path whatever piece of the split holds it: the same bits on any pool.
    for (unsigned threads : {1u, 3u, 8u}) {
      // One thread gives the unsplit result, and 256 rows do not divide evenly by 3, so pieces of
      // unequal size are covered as well. The comparison is exact and stays within one path;
      // different paths are held only to the tolerance above.
      pool.set_threads(threads);
      EXPECT_EQ(swiglu(), got) << path.name << " on " << threads << " threads";
    }
  }
}

// The residual sums and norms round to bfloat16 as the portable loop does, bit
// for bit on every path: sums of two bfloat16 values land on ties of the
// rounding often, a NaN in the residual stays a NaN, and the squares of a row
// are summed in the same order, which a thousand rows of the decoder's width
// show: summed in other orders, a row in a hundred or so rounds apart.
TEST_F(Kernels, ResidualNormsGiveThePortableBitsOnEveryPath) {
  // Gives three bit patterns: the sum, the norm of the sum, and the norm of the residual alone.
  // The width comes from the weight, which lets the same lambda serve the rows of 128 and those of
  // 1024.
  const auto run = [&](const mx::array& residual, const mx::array& attn, const mx::array& norm_w) {
    const int width = norm_w.shape(0);
    auto sum_norm = launch_kernel(slot(DecoderKernel::attention_residual_rms_norm), {residual, attn, norm_w},
                                  {{1, 1, width}, {1, 1, width}}, mx::bfloat16, {width / 4, 1, 1},
                                  {width / 4, 1, 1}, {{"HIDDEN_SIZE", width}});
    mx::array normed = launch_kernel(slot(DecoderKernel::residual_sum_rms_norm), {residual, norm_w},
                                     {{1, 1, width}}, mx::bfloat16, {width / 4, 1, 1}, {width / 4, 1, 1},
                                     {{"HIDDEN_SIZE", width}})[0];
    return std::vector<std::vector<std::uint16_t>>{bits(sum_norm[0]), bits(sum_norm[1]), bits(normed)};
  };
  struct Row {
    std::string name;
    mx::array residual, attn, weight;
  };
  std::vector<Row> rows;
  mx::array hidden = activations({1, 1, H}, 4.0f);
  // Much smaller than the hidden state, so many additions are lost in rounding: above 4 the
  // spacing is 0.03125, and 4 + 0.01 goes back to 4.
  const mx::array attn = activations({1, 1, H}, 0.01f);
  const mx::array norm_w = activations({H}, 0.2f) + mx::array(1.0f, mx::bfloat16);
  // One NaN at element 5 spoils just that element of the sum, but it enters the sum of squares and
  // so turns the whole normalized row into NaN. Both cases are compared by bits.
  const mx::array with_nan =
      mx::where(mx::arange(H) == 5, mx::array(std::nanf(""), mx::bfloat16), mx::reshape(hidden, {H}));
  rows.push_back({"a hidden state", hidden, attn, norm_w});
  rows.push_back({"a NaN in the residual", mx::reshape(with_nan, {1, 1, H}), attn, norm_w});
  constexpr int kWide = 1024, kWideRows = 1000;
  const mx::array wide = activations({kWideRows, 1, 1, kWide}, 4.0f);
  // At this scale sums often fall halfway between two bfloat16 values: 4 + 1.015625 is 5.015625,
  // exactly between 5 and 5.03125. A path that breaks ties differently is caught here.
  const mx::array wide_attn = activations({kWideRows, 1, 1, kWide}, 1.0f);
  const mx::array wide_w = activations({kWide}, 0.2f) + mx::array(1.0f, mx::bfloat16);
  mx::eval(wide, wide_attn, wide_w);
  for (int r = 0; r < kWideRows; ++r) {
    // Cuts one row out of the block and packs it, so that the launches get a dense array of the
    // shape they expect and not a view with the block's strides.
    const mx::array a = mx::contiguous(mx::reshape(mx::slice(wide, {r, 0, 0, 0}, {r + 1, 1, 1, kWide}), {1, 1, kWide}));
    const mx::array b =
        mx::contiguous(mx::reshape(mx::slice(wide_attn, {r, 0, 0, 0}, {r + 1, 1, 1, kWide}), {1, 1, kWide}));
    mx::eval(a, b);
    rows.push_back({"wide row " + std::to_string(r), a, b, wide_w});
  }
  const auto paths = testing::vector_paths();
  std::vector<std::vector<std::vector<std::uint16_t>>> want;
  {
    // The last entry of vector_paths() serves as the reference, so the portable loop has to stay
    // last in that list. The enclosing braces end this selection before the loop below makes its
    // own.
    const testing::UsePath use(paths.back());
    for (const Row& row : rows) want.push_back(run(row.residual, row.attn, row.weight));
  }
  // The reference path is run again as well, which checks that it repeats its own bits.
  for (const auto& path : paths) {
    const testing::UsePath use(path);
    int apart = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (run(rows[i].residual, rows[i].attn, rows[i].weight) == want[i]) continue;
      // Names at most three rows per path, while apart goes on counting: with 12 differing rows,
      // three are named and the check after the loop reports 12.
      if (++apart <= 3) ADD_FAILURE() << path.name << ": " << rows[i].name;
    }
    EXPECT_EQ(apart, 0) << path.name << ": rows whose bits differ from the portable loop's";
  }
}

TEST_F(Kernels, QueryKeyPreparationAndCacheWrite) {
  mx::array cos_table = mx::cos(mx::reshape(mx::arange(0, 64 * 64, mx::float32), {64, 64}) * 0.01f);
  mx::array sin_table = mx::sin(mx::reshape(mx::arange(0, 64 * 64, mx::float32), {64, 64}) * 0.01f);
  const mx::array qn = activations({128}, 0.2f) + mx::array(1.0f, mx::bfloat16);
  const mx::array kn = activations({128}, 0.2f) + mx::array(1.0f, mx::bfloat16);
  const mx::array block = activations({1, 3, kQkv});
  const Args heads{{"Q_HEADS", 16}, {"KV_HEADS", 8}, {"HEAD_DIM", 128}};
  Args prefill_args = heads;
  // The prefill kernel gets its length and first position as template arguments, while the step
  // kernel below takes its position as an input array. Tokens 0, 1 and 2 sit at positions 10, 11
  // and 12 in both.
  prefill_args.emplace_back("SEQ_LEN", 3);
  prefill_args.emplace_back("OFFSET", 10);
  // The grid's 96 is 32 heads (16 + 8 + 8) times 3 tokens; the step launch has 32 for its single
  // token. The outputs put heads before tokens, so token t of head h starts at (h * 3 + t) * 128.
  auto s0 = launch_kernel(slot(DecoderKernel::qkv_norm_rope_prefill), {block, qn, kn, cos_table, sin_table},
                          {{1, 16, 3, 128}, {1, 8, 3, 128}, {1, 8, 3, 128}}, mx::bfloat16, {128, 96, 1},
                          {128, 1, 1}, prefill_args);
  // Computed before a path is selected. Each path is then compared with these same vectors, so
  // they must also agree with one another bit for bit.
  const std::vector<float> q0 = values(s0[0]), k0 = values(s0[1]), v0 = values(s0[2]);
  // Every path of this processor gives the portable loop's bits.
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    auto again = launch_kernel(slot(DecoderKernel::qkv_norm_rope_prefill), {block, qn, kn, cos_table, sin_table},
                               {{1, 16, 3, 128}, {1, 8, 3, 128}, {1, 8, 3, 128}}, mx::bfloat16, {128, 96, 1},
                               {128, 1, 1}, prefill_args);
    EXPECT_EQ(values(again[0]), q0) << path.name;
    EXPECT_EQ(values(again[1]), k0) << path.name;
    EXPECT_EQ(values(again[2]), v0) << path.name;
  }
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    mx::array token = mx::slice(block, {0, t, 0}, {1, t + 1, kQkv});
    auto s5 = launch_kernel(slot(DecoderKernel::qkv_norm_rope_step), {token, qn, kn, cos_table, sin_table,
                                                                      mx::array(10 + t)},
                            {{1, 16, 1, 128}, {1, 8, 1, 128}, {1, 8, 1, 128}}, mx::bfloat16, {128, 32, 1},
                            {128, 1, 1}, heads);
    const std::vector<float> q = values(s5[0]), k = values(s5[1]), v = values(s5[2]);
    for (int h = 0; h < 16; ++h) {
      // For head 5 and token 2 this compares the prefill values from (5 * 3 + 2) * 128 = 2176 on
      // with the step values from 640 on.
      for (int d = 0; d < 128; ++d) ASSERT_EQ(q0[(h * 3 + t) * 128 + d], q[h * 128 + d]);
    }
    for (int h = 0; h < 8; ++h) {
      for (int d = 0; d < 128; ++d) {
        ASSERT_EQ(k0[(h * 3 + t) * 128 + d], k[h * 128 + d]);
        ASSERT_EQ(v0[(h * 3 + t) * 128 + d], v[h * 128 + d]);
      }
    }
    // Plain reference of query head 5: RMS norm, then the two halves rotated.
    const std::vector<float> x = values(token), w = values(qn), c = values(cos_table), s = values(sin_table);
    double squares = 0;
    for (int d = 0; d < 128; ++d) squares += static_cast<double>(x[5 * 128 + d]) * x[5 * 128 + d];
    const double inv = 1.0 / std::sqrt(squares / 128 + 1e-6);
    for (int d = 0; d < 128; ++d) {
      // Element d is rotated together with the one 64 places away, and both use the same table
      // column. At t = 1, d = 3 and d = 67 are partners and read entry 11 * 64 + 3 = 707.
      const int pair = d < 64 ? d + 64 : d - 64, i = d % 64, p = 10 + t;
      // Norm and weight come before the rotation, and the partner takes its own weight, w[pair].
      // Weighting after the rotation would give other values, since the weights differ by element.
      const double self = x[5 * 128 + d] * inv * w[d], other = x[5 * 128 + pair] * inv * w[pair];
      // The first half gets x * cos - y * sin and the second x * sin + y * cos, where x is the
      // element from the first half and y its partner.
      const double want = d < 64 ? self * c[p * 64 + i] - other * s[p * 64 + i]
                                 : other * s[p * 64 + i] + self * c[p * 64 + i];
      ASSERT_NEAR(q[5 * 128 + d], want, std::abs(want) / 128 + 1e-3) << d;
    }
  }

  // Slot 9 writes row 4 of every head of a 64-row buffer and nothing else.
  mx::array token = mx::slice(block, {0, 1, 0}, {1, 2, kQkv});
  mx::array keys_in = activations({1, 8, 64, 128});
  mx::array values_in = activations({1, 8, 64, 128});
  // Both buffers are evaluated and copied out before the launch, because the kernel writes into
  // them in place and the old rows could not be recovered afterwards.
  mx::eval(keys_in, values_in);
  const std::vector<float> keys_before = values(keys_in), values_before = values(values_in);
  Args write_args{{"OUT_T", mx::bfloat16}};
  write_args.insert(write_args.end(), heads.begin(), heads.end());
  // The last argument ties outputs to inputs: -1 gives the queries a buffer of their own, while 6
  // and 7 make the other two outputs reuse keys_in and values_in, counted from 0 in the input
  // list. Adding an input before them means changing these numbers.
  auto s9 = launch_cached(slot(DecoderKernel::qkv_norm_rope_step_cache_write),
                          {token, qn, kn, cos_table, sin_table, mx::array(11), keys_in, values_in, mx::array(4),
                           mx::array(64)},
                          {{1, 16, 1, 128}, {1, 8, 64, 128}, {1, 8, 64, 128}},
                          {mx::bfloat16, mx::bfloat16, mx::bfloat16}, {128, 32, 1}, {128, 1, 1}, write_args,
                          {-1, 6, 7});
  const std::vector<float> keys_after = values(s9[1]), values_after = values(s9[2]);
  // The same address shows that the cache was updated in place and not copied, which equal
  // contents alone would not show.
  EXPECT_EQ(s9[1].data<void>(), keys_in.data<void>());
  for (int h = 0; h < 8; ++h) {
    for (int r = 0; r < 64; ++r) {
      for (int d = 0; d < 128; ++d) {
        // The buffer is laid out by head, then row: row 4 of head 2 starts at (2 * 64 + 4) * 128 =
        // 16896.
        const std::size_t at = (static_cast<std::size_t>(h) * 64 + r) * 128 + d;
        if (r == 4) {
          // The token is number 1 of the prefill block, at the same position 11, so the row
          // written must equal the prefill's output for that token.
          ASSERT_EQ(keys_after[at], k0[(h * 3 + 1) * 128 + d]);
          ASSERT_EQ(values_after[at], v0[(h * 3 + 1) * 128 + d]);
        } else {
          ASSERT_EQ(keys_after[at], keys_before[at]);
          ASSERT_EQ(values_after[at], values_before[at]);
        }
      }
    }
  }
  const std::vector<float> q9 = values(s9[0]);
  for (int h = 0; h < 16; ++h) {
    for (int d = 0; d < 128; ++d) ASSERT_EQ(q9[h * 128 + d], q0[(h * 3 + 1) * 128 + d]);
  }
}

TEST_F(Kernels, AttentionOverOneAndTwoPartCaches) {
  const mx::array queries = activations({1, 16, 1, 128});
  // 16 query heads share 8 key/value heads, so query head h reads key/value head h / 2.
  const Args args{{"HEAD_DIM", 128}, {"GQA_FACTOR", 2}};
  // The number of positions is taken from the keys' shape, and 0.088388346, which equals 1 /
  // sqrt(128), scales the scores. The output joins 16 heads of 128 values into one row of 2048.
  auto merged = [&](const mx::array& k, const mx::array& v) {
    return launch_kernel(slot(DecoderKernel::gqa_sdpa_merged),
                         {queries, k, v, mx::array(k.shape(2)), mx::array(0.088388346f)}, {{1, 1, 2048}},
                         mx::bfloat16, {1024, 16, 1}, {1024, 1, 1}, args)[0];
  };
  // One key position: every head returns its key/value head's value row.
  const mx::array k1 = activations({1, 8, 1, 128}), v1 = activations({1, 8, 1, 128});
  const std::vector<float> one = values(merged(k1, v1)), v1v = values(v1);
  for (int h = 0; h < 16; ++h) {
    // The softmax of a single score is 1 whatever the score, so the value row must come through
    // unchanged and can be compared exactly. Heads 6 and 7 both return row 3.
    for (int d = 0; d < 128; ++d) ASSERT_EQ(one[h * 128 + d], v1v[(h / 2) * 128 + d]);
  }

  // Against a plain softmax; keys 40 times as large spread the scores over a few
  // hundred, so that the running maximum moves between blocks of positions, over
  // caches of one block and of many.
  const std::vector<float> q = values(queries);
  // 64 and 65 lie on either side of a multiple of 64, and 150 needs more than two runs of that
  // length.
  for (const int len : {37, 64, 65, 150}) {
    const mx::array lk = activations({1, 8, len, 128}), lv = activations({1, 8, len, 128});
    const std::vector<float> v = values(lv);
    for (const float spread : {1.0f, 40.0f}) {
      const mx::array scaled = mx::astype(mx::astype(lk, mx::float32) * spread, mx::bfloat16);
      // The reference reads the scaled keys after their rounding to bfloat16, as the kernel does.
      // Using lk * spread in float would add an error that is not the kernel's.
      const std::vector<float> out = values(merged(scaled, lv)), k = values(scaled);
      for (int h = 0; h < 16; ++h) {
        std::vector<double> scores(static_cast<std::size_t>(len));
        double top = -1e300;
        for (int t = 0; t < len; ++t) {
          double sdot = 0;
          for (int d = 0; d < 128; ++d) sdot += q[h * 128 + d] * 0.088388346 * k[((h / 2) * len + t) * 128 + d];
          scores[t] = sdot;
          top = std::max(top, sdot);
        }
        double total = 0;
        // Subtracting the largest score first keeps each exponential at or below 1, where exp of a
        // score in the high hundreds would overflow a double. Scores of 300 and 298 become 1 and
        // 0.1353, which gives weights of about 0.881 and 0.119.
        for (double& sc : scores) total += (sc = std::exp(sc - top));
        for (int d = 0; d < 128; ++d) {
          double want = 0;
          for (int t = 0; t < len; ++t) want += scores[t] / total * v[((h / 2) * len + t) * 128 + d];
          ASSERT_NEAR(out[h * 128 + d], want, std::abs(want) / 128 + 1e-3)
              << len << " positions, spread " << spread << ": " << h << "," << d;
        }
      }
    }
  }
  const mx::array keys = activations({1, 8, 37, 128}), vals = activations({1, 8, 37, 128});
  // Taken before the loop selects a path. Unlike the norms and rotations, the attention is held to
  // a tolerance between paths and not to equal bits.
  const std::vector<float> got = values(merged(keys, vals));
  // Every path of this processor agrees with the widest to the rounding of the output.
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    const std::vector<float> other = values(merged(keys, vals));
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(other[i], got[i], std::abs(got[i]) / 128 + 1e-6) << path.name << " at " << i;
    }
  }

  // The split kernel over base rows and generated rows of a 16-row buffer equals
  // the merged kernel over the joined rows, also where a block of positions spans
  // both parts; rows past the generated ones are never read.
  const struct {
    // 30 and 7 make 37 positions; 60 and 10 make 70, which places position 64 among the generated
    // rows.
    int base, generated;
  } parts[] = {{30, 7}, {60, 10}};
  for (const auto& part : parts) {
    SCOPED_TRACE(::testing::Message() << part.base << " base rows, " << part.generated << " generated");
    const int len = part.base + part.generated;
    const mx::array all_k = activations({1, 8, len, 128}), all_v = activations({1, 8, len, 128});
    const mx::array base_k = mx::slice(all_k, {0, 0, 0, 0}, {1, 8, part.base, 128});
    const mx::array base_v = mx::slice(all_v, {0, 0, 0, 0}, {1, 8, part.base, 128});
    // Fills the buffer up to its 16 rows, 9 of them when 7 are generated. A NaN row that entered
    // the weighted sum would make the output NaN and fail the comparison.
    mx::array nan_rows =
        mx::full({1, 8, 16 - part.generated, 128}, std::numeric_limits<float>::quiet_NaN(), mx::bfloat16);
    const mx::array gen_k = mx::concatenate({mx::slice(all_k, {0, 0, part.base, 0}, {1, 8, len, 128}), nan_rows}, 2);
    const mx::array gen_v = mx::concatenate({mx::slice(all_v, {0, 0, part.base, 0}, {1, 8, len, 128}), nan_rows}, 2);
    // Slicing leaves the heads of the base part spaced by the joined length, so contiguous packs
    // them to part.base rows each. The generated part keeps 16 rows per head, which is why the
    // kernel is given the capacity as well as the count.
    mx::array split = launch_kernel(slot(DecoderKernel::split_kv_gqa_sdpa),
                                    {queries, mx::contiguous(base_k), mx::contiguous(base_v), gen_k, gen_v,
                                     mx::array(part.base), mx::array(part.generated), mx::array(16),
                                     mx::array(0.088388346f)},
                                    {{1, 1, 2048}}, mx::bfloat16, {1024, 16, 1}, {1024, 1, 1}, args)[0];
    // Exact equality, so the split kernel has to accumulate in the same order as the merged one,
    // also across the seam.
    EXPECT_EQ(values(split), values(merged(all_k, all_v)));
  }
}

TEST_F(Kernels, RowWriteAttentionEqualsCacheWriteThenSplitAttention) {
  const auto [cos_table, sin_table, qn, kn, token, base_k, base_v] = step_inputs();
  // Fixed keys instead of seed_ make both calls return the same contents in separate memory. The
  // two routes write in place, so sharing one pair would let the first route's row reach the
  // second.
  auto buffers = [&] {
    mx::array k = mx::astype(mx::random::normal({1, 8, 8, 128}, mx::float32, 0, 1, mx::random::key(99)), mx::bfloat16);
    mx::array v = mx::astype(mx::random::normal({1, 8, 8, 128}, mx::float32, 0, 1, mx::random::key(98)), mx::bfloat16);
    mx::eval(k, v);
    return std::pair{k, v};
  };
  const Args heads{{"OUT_T", mx::bfloat16}, {"Q_HEADS", 16}, {"KV_HEADS", 8}, {"HEAD_DIM", 128}};
  const mx::Shape cache{1, 8, 8, 128};

  auto [k_a, v_a] = buffers();
  // Position 23 follows from 20 base positions and 3 rows already generated; the new row goes to
  // index 3 of 8.
  auto s9 = launch_cached(slot(DecoderKernel::qkv_norm_rope_step_cache_write),
                          {token, qn, kn, cos_table, sin_table, mx::array(23), k_a, v_a, mx::array(3), mx::array(8)},
                          {{1, 16, 1, 128}, cache, cache}, {mx::bfloat16, mx::bfloat16, mx::bfloat16}, {128, 32, 1},
                          {128, 1, 1}, heads, {-1, 6, 7});
  // The count is 4 here, rows 0 to 3, because the row just written takes part in the attention.
  mx::array chained = launch_kernel(slot(DecoderKernel::split_kv_gqa_sdpa),
                                    {s9[0], base_k, base_v, s9[1], s9[2], mx::array(20), mx::array(4), mx::array(8),
                                     mx::array(0.088388346f)},
                                    {{1, 1, 2048}}, mx::bfloat16, {1024, 16, 1}, {1024, 1, 1},
                                    {{"HEAD_DIM", 128}, {"GQA_FACTOR", 2}})[0];

  auto [k_b, v_b] = buffers();
  Args fused_args = heads;
  fused_args.emplace_back("GQA_FACTOR", 2);
  // This kernel is given row index 3 and not the count 4, and has to attend to the row it writes
  // in order to match the chain. The two base arrays come before the buffers in the input list, so
  // the outputs are tied to inputs 8 and 9.
  auto s14 = launch_cached(slot(DecoderKernel::row_write_split_gqa_sdpa),
                           {token, qn, kn, cos_table, sin_table, mx::array(23), base_k, base_v, k_b, v_b,
                            mx::array(20), mx::array(3), mx::array(8), mx::array(0.088388346f)},
                           {{1, 1, 2048}, cache, cache}, {mx::bfloat16, mx::bfloat16, mx::bfloat16}, {1024, 16, 1},
                           {1024, 1, 1}, fused_args, {-1, 8, 9});
  EXPECT_EQ(values(s14[0]), values(chained));
  // Both leave the same buffers: the old rows and the one new row.
  EXPECT_EQ(values(s14[1]), values(s9[1]));
  EXPECT_EQ(values(s14[2]), values(s9[2]));
}

// In one chain, the attention and the SwiGLU prepare the next product's input
// beside their own rows; the products take it and give the bits they give from
// the same kernels launched one at a time, where they prepare it themselves.
TEST_F(Kernels, ProductsGiveTheirBitsFromAnInputHandedOnInAChain) {
  const auto [cos_table, sin_table, qn, kn, token, base_k, base_v] = step_inputs();
  const mx::array hidden = activations({1, 1, H}), attn_out = activations({1, 1, H});
  const mx::array norm_w = activations({H}, 0.2f) + mx::array(1.0f, mx::bfloat16);
  // The shapes make two independent pairs: the attention's 2048 values feed o, and the SwiGLU's M
  // values feed down.
  const Linear o = linear(H, 2048), gate = linear(M, H), up = linear(M, H), down = linear(H, M);
  Args attention_args{{"OUT_T", mx::bfloat16}, {"Q_HEADS", 16}, {"KV_HEADS", 8}, {"HEAD_DIM", 128},
                      {"GQA_FACTOR", 2}};
  const mx::Shape cache{1, 8, 8, 128};
  // The launches of both pairs, on fresh cache buffers.
  auto launch = [&] {
    // New buffers for each call, since the attention writes its row into them and a second launch
    // must start from the same state.
    mx::array k = mx::zeros(cache, mx::bfloat16), v = mx::zeros(cache, mx::bfloat16);
    mx::eval(k, v);
    auto attention = launch_cached(slot(DecoderKernel::row_write_split_gqa_sdpa),
                                   {token, qn, kn, cos_table, sin_table, mx::array(23), base_k, base_v, k, v,
                                    mx::array(20), mx::array(3), mx::array(8), mx::array(0.088388346f)},
                                   {{1, 1, 2048}, cache, cache}, {mx::bfloat16, mx::bfloat16, mx::bfloat16},
                                   {1024, 16, 1}, {1024, 1, 1}, attention_args, {-1, 8, 9});
    mx::array projected = launch_kernel(slot(DecoderKernel::projection_qmv), {o.w, o.s, o.b, attention[0]},
                                        {{1, 1, H}}, mx::bfloat16, {32, H, 1}, {32, 2, 1},
                                        {{"INPUT_SIZE", 2048}, {"GROUP_SIZE", 64}, {"ROWS_SIMD", 1}, {"SIMDS", 2}})[0];
    auto mlp = launch_kernel(slot(DecoderKernel::residual_norm_swiglu),
                             {hidden, attn_out, norm_w, gate.w, gate.s, gate.b, up.w, up.s, up.b},
                             {{1, 1, H}, {1, 1, M}}, mx::bfloat16, {32, M / 2, 1}, {32, 1, 1},
                             {{"HIDDEN_SIZE", H}, {"GROUP_SIZE", 64}, {"ROWS_SIMD", 2}});
    // Takes the SwiGLU as its input and the residual sum, the first output of the same launch, as
    // the residual.
    mx::array downed = launch_kernel(slot(DecoderKernel::projection_residual_qmv),
                                     {down.w, down.s, down.b, mlp[1], mlp[0]}, {{1, 1, H}}, mx::bfloat16,
                                     {32, H, 1}, {32, 2, 1},
                                     {{"INPUT_SIZE", M}, {"GROUP_SIZE", 64}, {"ROWS_SIMD", 1}, {"SIMDS", 2}})[0];
    // The positions in this list are used as indices below: 0 and 2 are the intermediate results,
    // 1 and 3 the products that consume them, 4 and 5 the cache buffers, 6 the residual sum.
    return std::vector<mx::array>{attention[0], projected, mlp[1], downed, attention[1], attention[2], mlp[0]};
  };
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    const std::vector<mx::array> apart = launch();
    // Evaluated one after another, each before the product that needs it, so that a kernel and its
    // consumer do not run together and the product prepares its own input.
    mx::eval(apart[0]);
    mx::eval(apart[1]);
    mx::eval(apart[2]);
    mx::eval(apart[3]);
    // The counter keeps rising across launches, so it is read after the separate runs, and only
    // the difference made by the chain is checked.
    const std::uint64_t before = asr::handed_inputs_taken();
    const std::vector<mx::array> launches = launch();
    asr::KernelChain chain;
    // The first list gives the launches in order, each producer ahead of its consumer. The second
    // names the results wanted back; the attention output and the SwiGLU are left out, as only the
    // products inside the chain use them. together[0] and together[1] are thus the two products.
    const std::vector<mx::array> together = asr::launch_chained(
        chain, {launches[0], launches[1], launches[2], launches[3]},
        {launches[1], launches[3], launches[4], launches[5], launches[6]});
    mx::eval(together);
    EXPECT_EQ(values(together[0]), values(apart[1])) << path.name;
    EXPECT_EQ(values(together[1]), values(apart[3])) << path.name;
    // One input handed on per pair makes 2 where grouped_input_path() holds, and 0 elsewhere.
    // Without this check the test would also pass if the products prepared their inputs
    // themselves. The question is asked while the path is still selected.
    EXPECT_EQ(asr::handed_inputs_taken() - before, asr::grouped_input_path() ? 2u : 0u) << path.name;
  }
}

}  // namespace
}  // namespace quorin
