// The prompt block's product on the tile registers and on the register-tiled
// panels against the plain loop, over shapes whose tokens and rows do not fill
// the last tile, panel and row block, on every path this processor has.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "asr/kernels/kernel_math.h"
#include "asr/kernels/panel_product.h"
#include "asr/kernels/quantized_matmul.h"
#include "asr/kernels/tile_product.h"
#include "platform/mlx_cpu.h"
#include "tests/support/vector_paths.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

struct Shape {
  int tokens, rows, k;
};

// Plain loop in double: per group, scale x (codes . x) + bias x (sum of x), as the
// decoder's own products define the 8-bit affine product.
std::vector<double> plain(const std::vector<std::uint8_t>& codes, const std::vector<asr::bf16>& scales,
                          const std::vector<asr::bf16>& biases, const std::vector<asr::bf16>& x, const Shape& s) {
  const int groups = s.k / 64;
  std::vector<double> out(static_cast<std::size_t>(s.tokens) * s.rows);
  for (int t = 0; t < s.tokens; ++t) {
    for (int r = 0; r < s.rows; ++r) {
      double total = 0;
      for (int g = 0; g < groups; ++g) {
        double dot = 0, sum = 0;
        for (int i = g * 64; i < g * 64 + 64; ++i) {
          const double v = static_cast<float>(x[static_cast<std::size_t>(t) * s.k + i]);
          dot += v * codes[static_cast<std::size_t>(r) * s.k + i];
          sum += v;
        }
        const std::size_t at = static_cast<std::size_t>(r) * groups + g;
        total += static_cast<float>(scales[at]) * dot + static_cast<float>(biases[at]) * sum;
      }
      out[static_cast<std::size_t>(t) * s.rows + r] = total;
    }
  }
  return out;
}

// Random codes, scales and biases of one projection and a block of activations.
struct Projection {
  Shape s;
  std::vector<std::uint8_t> codes;
  std::vector<asr::bf16> scales, biases;
  Projection(const Shape& shape, std::mt19937& gen) : s(shape) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const std::size_t groups = static_cast<std::size_t>(s.k / 64);
    codes.resize(static_cast<std::size_t>(s.rows) * s.k);
    for (auto& c : codes) c = static_cast<std::uint8_t>(gen());
    for (std::size_t i = 0; i < static_cast<std::size_t>(s.rows) * groups; ++i) {
      scales.push_back(asr::bf16(0.001f + 0.01f * std::abs(unit(gen))));
      biases.push_back(asr::bf16(-std::abs(unit(gen))));
    }
  }
  mx::array w() const { return mx::view(mx::array(codes.data(), {s.rows, s.k}, mx::uint8), mx::uint32); }
  mx::array sa() const { return mx::array(scales.data(), {s.rows, s.k / 64}, mx::bfloat16); }
  mx::array ba() const { return mx::array(biases.data(), {s.rows, s.k / 64}, mx::bfloat16); }
};

std::vector<asr::bf16> activations(const Shape& s, std::mt19937& gen) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<asr::bf16> x(static_cast<std::size_t>(s.tokens) * s.k, asr::bf16(0.0f));
  for (auto& v : x) v = asr::bf16(unit(gen));
  return x;
}

// f on the tile path and on the dequantized path (the portable one), as float.
template <class F>
std::vector<std::vector<float>> on_both_paths(F&& f) {
  std::vector<std::vector<float>> out;
  for (const bool portable : {false, true}) {
    platform::force_portable_path(portable);
    mx::array y = mx::astype(f(), mx::float32);
    mx::eval(y);
    out.emplace_back(y.data<float>(), y.data<float>() + y.size());
  }
  platform::force_portable_path(false);
  return out;
}

// The block's 8-bit product by p on the path in use, as its bfloat16 results.
std::vector<asr::bf16> block_product(const mx::array& xa, const Projection& p) {
  mx::array y = asr::quantized_matmul_8bit(xa, p.w(), p.sa(), p.ba());
  mx::eval(y);
  return {y.data<asr::bf16>(), y.data<asr::bf16>() + y.size()};
}

// Half a bfloat16 step of v.
double half_step(double v) { return std::ldexp(1.0, std::ilogb(v) - 8); }

TEST(PromptProduct, TilesMatchThePlainLoopAndTheDequantizedPath) {
  if (!asr::tile_product_available()) GTEST_SKIP() << "no tile registers with bfloat16 products";
  // 8 and 16 tokens fill whole tiles, 17 and 40 leave a partial one; 48 and 1000
  // rows end in a partial row block.
  const Shape shapes[] = {{8, 48, 64}, {16, 1000, 256}, {17, 64, 192}, {40, 1000, 128}};
  std::mt19937 gen(3);
  for (const Shape& s : shapes) {
    const Projection p(s, gen);
    const std::vector<asr::bf16> x = activations(s, gen);
    const std::vector<double> want = plain(p.codes, p.scales, p.biases, x, s);
    const mx::array xa(x.data(), {s.tokens, s.k}, mx::bfloat16);
    const auto got = on_both_paths([&] { return asr::quantized_matmul_8bit(xa, p.w(), p.sa(), p.ba()); });
    for (std::size_t i = 0; i < want.size(); ++i) {
      // One rounding to bfloat16, plus float sums.
      const double step = 2 * half_step(want[i]);
      ASSERT_NEAR(got[0][i], want[i], step + 1e-4) << s.tokens << "x" << s.rows << "x" << s.k << " at " << i;
      ASSERT_NEAR(got[0][i], got[1][i], 2 * step + 1e-4) << s.tokens << "x" << s.rows << "x" << s.k << " at " << i;
    }
  }
}

TEST(PromptProduct, SwigluOnTilesMatchesItsChainOfRoundings) {
  if (!asr::tile_product_available()) GTEST_SKIP() << "no tile registers with bfloat16 products";
  // A partial token tile and a partial row block.
  const Shape s{40, 1000, 128};
  std::mt19937 gen(5);
  const Projection gate(s, gen), up(s, gen);
  const std::vector<asr::bf16> x = activations(s, gen);
  const std::vector<double> g = plain(gate.codes, gate.scales, gate.biases, x, s);
  const std::vector<double> u = plain(up.codes, up.scales, up.biases, x, s);
  const mx::array xa(x.data(), {s.tokens, s.k}, mx::bfloat16);
  const auto got = on_both_paths([&] {
    return asr::quantized_swiglu_8bit(xa, gate.w(), gate.sa(), gate.ba(), up.w(), up.sa(), up.ba());
  });
  auto round = [](double v) { return static_cast<double>(static_cast<float>(asr::bf16(static_cast<float>(v)))); };
  for (std::size_t i = 0; i < g.size(); ++i) {
    const double gr = round(g[i]);
    const double want = round(round(gr * round(1.0 / (1.0 + std::exp(-gr)))) * round(u[i]));
    // The gate or up product may round to the neighbouring step: a few steps of the result.
    const double tolerance = 6 * half_step(want) + 1e-3;
    ASSERT_NEAR(got[0][i], want, tolerance) << "at " << i;
    ASSERT_NEAR(got[0][i], got[1][i], tolerance) << "at " << i;
  }
}

// The panels' sum of a row and a token: each weight dequantized as scale x code,
// then + bias, rounded apart, and the products added in input order by fused
// multiply-adds from zero.
float panel_chain(const Projection& p, const std::vector<asr::bf16>& x, int t, int r) {
  const int groups = p.s.k / 64;
  float acc = 0.0f;
  for (int i = 0; i < p.s.k; ++i) {
    const std::size_t at = static_cast<std::size_t>(r) * groups + i / 64;
    const float code = p.codes[static_cast<std::size_t>(r) * p.s.k + i];
    const float scaled = static_cast<float>(p.scales[at]) * code;
    const float w = scaled + static_cast<float>(p.biases[at]);
    acc = std::fma(w, static_cast<float>(x[static_cast<std::size_t>(t) * p.s.k + i]), acc);
  }
  return acc;
}

// rows(begin, end, out, stride) over a block's rows in two pieces split at an odd
// row, each token and row then against chain(token, row), bit for bit.
template <class Rows, class Chain>
void expect_rows_in_two_pieces(const Shape& s, const char* path, Rows&& rows_of, Chain&& chain) {
  std::vector<asr::bf16> out(static_cast<std::size_t>(s.tokens) * s.rows, asr::bf16(0.0f));
  const std::size_t rows = static_cast<std::size_t>(s.rows), split = rows / 2 | 1;
  for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, split}, {split, rows}}) {
    rows_of(begin, end, out.data() + begin, rows);
  }
  for (int t = 0; t < s.tokens; ++t) {
    for (int r = 0; r < s.rows; ++r) {
      const asr::bf16 want(chain(t, r));
      ASSERT_EQ(out[static_cast<std::size_t>(t) * s.rows + r].bits_, want.bits_)
          << path << ", " << s.tokens << "x" << s.rows << "x" << s.k << ", token " << t << ", row " << r;
    }
  }
}

TEST(PromptProduct, PanelsAreTheFloatChainOfTheDequantizedWeights) {
  // Tokens that leave a partial vector and a partial panel of either width, rows
  // that leave a partial tile of six, inputs that end in a shorter run of groups
  // than the product takes at a time, each product in two pieces at an odd row.
  const Shape shapes[] = {{8, 5, 64}, {17, 203, 192}, {70, 64, 1024}, {110, 13, 128}, {9, 7, 320}};
  std::mt19937 gen(7);
  for (const auto& path : testing::vector_paths()) {
    if (path.portable) continue;
    const testing::UsePath use(path);
    for (const Shape& s : shapes) {
      const Projection p(s, gen);
      const std::vector<asr::bf16> x = activations(s, gen);
      asr::PanelActivations panel;
      asr::panel_activations(x.data(), static_cast<std::size_t>(s.tokens), static_cast<std::size_t>(s.k), panel);
      expect_rows_in_two_pieces(
          s, path.name,
          [&](std::size_t begin, std::size_t end, asr::bf16* out, std::size_t stride) {
            asr::panel_product_rows(panel, p.codes.data(), p.scales.data(), p.biases.data(), begin, end, out, stride);
          },
          [&](int t, int r) { return panel_chain(p, x, t, r); });
    }
  }
}

// The integer panels' sum of a row and a token, from the definition: each group's
// activations in whole steps of 2^(15 - e) (its largest magnitude m x 2^e, m in
// [1/2, 1); one step coarser where that would round to 32768), rounded to nearest
// even; the group's exact integer sum with the codes, then in float, group after
// group, + (sum x step) x scale, then + (the group's sum of activations) x bias.
float integer_chain(const Projection& p, const std::vector<asr::bf16>& x, int t, int r) {
  const int groups = p.s.k / 64;
  float acc = 0.0f;
  for (int g = 0; g < groups; ++g) {
    const asr::bf16* xg = x.data() + static_cast<std::size_t>(t) * p.s.k + g * 64;
    float peak = 0.0f, sum = 0.0f;
    for (int i = 0; i < 64; ++i) peak = std::max(peak, std::abs(static_cast<float>(xg[i])));
    int e = 0;
    std::frexp(peak, &e);
    double factor = peak > 0.0f ? std::ldexp(1.0, 15 - e) : 0.0;
    if (peak * factor >= 32767.5) factor /= 2;
    std::int64_t dot = 0;
    for (int i = 0; i < 64; ++i) {
      const auto whole = static_cast<std::int64_t>(std::nearbyint(static_cast<float>(xg[i]) * factor));
      dot += whole * p.codes[static_cast<std::size_t>(r) * p.s.k + g * 64 + i];
      sum += static_cast<float>(xg[i]);
    }
    const std::size_t at = static_cast<std::size_t>(r) * groups + g;
    const float step = peak > 0.0f ? static_cast<float>(1.0 / factor) : 0.0f;
    const float scaled = static_cast<float>(static_cast<std::int32_t>(dot)) * step;
    acc = std::fma(scaled, static_cast<float>(p.scales[at]), acc);
    acc = std::fma(sum, static_cast<float>(p.biases[at]), acc);
  }
  return acc;
}

// The vector paths this processor runs the integer panels on, widest first: all
// but the portable one, and the AVX-512 ones only with AVX512BW (without it the
// float panels run there).
std::vector<testing::VectorPath> integer_paths() {
  std::vector<testing::VectorPath> paths;
  const bool bw = __builtin_cpu_supports("avx512bw");
  for (const testing::VectorPath& path : testing::vector_paths()) {
    if (!path.portable && (path.hold_back_avx512 || bw)) paths.push_back(path);
  }
  return paths;
}

TEST(PromptProduct, IntegerPanelsAreTheChainOfEachGroupsWholeSteps) {
  if (!platform::simd_path()) GTEST_SKIP() << "no AVX2";
  // As for the float panels, with one token, blocks of 16 tokens that leave one
  // to four vectors for the last register tile, and groups past a run of four;
  // and activations over many octaves in one group, whose smallest values fall
  // between whole steps.
  const Shape shapes[] = {{8, 5, 64},     {17, 203, 192}, {70, 64, 1024}, {110, 13, 128}, {9, 7, 320},
                          {33, 30, 256},  {1, 11, 128},   {64, 25, 576},  {90, 6, 64},    {47, 19, 384}};
  std::mt19937 gen(11);
  const auto forms = integer_paths();
  for (const Shape& s : shapes) {
    const Projection p(s, gen);
    std::vector<asr::bf16> x = activations(s, gen);
    if (s.tokens == 33) {
      for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = asr::bf16(static_cast<float>(x[i]) * std::ldexp(1.0f, -static_cast<int>(i % 23)));
      }
    }
    asr::Int16PanelActivations panel;
    ASSERT_TRUE(asr::int16_panel_activations(x.data(), static_cast<std::size_t>(s.tokens),
                                             static_cast<std::size_t>(s.k), panel));
    // Each form against the definition, and against the last form (AVX2) bit for bit.
    std::vector<std::vector<asr::bf16>> outs;
    for (const testing::VectorPath& form : forms) {
      const testing::UsePath use(form);
      expect_rows_in_two_pieces(
          s, form.name,
          [&](std::size_t begin, std::size_t end, asr::bf16* out, std::size_t stride) {
            asr::int16_panel_product_rows(panel, p.codes.data(), p.scales.data(), p.biases.data(), begin, end, out,
                                          stride);
          },
          [&](int t, int r) { return integer_chain(p, x, t, r); });
      outs.emplace_back(static_cast<std::size_t>(s.tokens) * s.rows);
      asr::int16_panel_product_rows(panel, p.codes.data(), p.scales.data(), p.biases.data(), 0,
                                    static_cast<std::size_t>(s.rows), outs.back().data(),
                                    static_cast<std::size_t>(s.rows));
    }
    for (std::size_t f = 0; f + 1 < outs.size(); ++f) {
      for (std::size_t i = 0; i < outs[f].size(); ++i) {
        ASSERT_EQ(outs[f][i].bits_, outs.back()[i].bits_)
            << forms[f].name << " against " << forms.back().name << ", " << s.tokens << "x" << s.rows << "x" << s.k
            << " at " << i;
      }
    }
  }
}

// A prompt block of finite 16-bit values goes on the integer panels on every
// form that has them: the product is their chain, bit for bit, with the rows in
// the pieces the pool hands out, and close to the plain loop.
TEST(PromptProduct, BlockProductsGoOnTheIntegerPanels) {
  if (!platform::simd_path()) GTEST_SKIP() << "no AVX2";
  const Shape shapes[] = {{8, 48, 64}, {110, 203, 1024}, {41, 100, 320}};
  std::mt19937 gen(19);
  for (const Shape& s : shapes) {
    const Projection p(s, gen);
    const std::vector<asr::bf16> x = activations(s, gen);
    const std::vector<double> plain_sums = plain(p.codes, p.scales, p.biases, x, s);
    const mx::array xa(x.data(), {s.tokens, s.k}, mx::bfloat16);
    for (const testing::VectorPath& form : integer_paths()) {
      const testing::UsePath use(form);
      const std::vector<asr::bf16> got = block_product(xa, p);
      for (int t = 0; t < s.tokens; ++t) {
        for (int r = 0; r < s.rows; ++r) {
          const std::size_t at = static_cast<std::size_t>(t) * s.rows + r;
          ASSERT_EQ(got[at].bits_, asr::bf16(integer_chain(p, x, t, r)).bits_)
              << form.name << ", " << s.tokens << "x" << s.rows << "x" << s.k << ", token " << t << ", row " << r;
          ASSERT_NEAR(static_cast<float>(got[at]), plain_sums[at], 2 * half_step(plain_sums[at]) + 1e-4)
              << form.name << ", " << s.tokens << "x" << s.rows << "x" << s.k << " at " << at;
        }
      }
    }
  }
}

// The bias term's sum of each token's group is the float sum in input order,
// for every token of a block: values many octaves apart, whose sum changes with
// the order of its adds, and blocks whose last tokens are not a whole eight.
TEST(PromptProduct, IntegerPanelGroupSumsAreEachTokensAddsInOrder) {
  if (!platform::simd_path()) GTEST_SKIP() << "no AVX2";
  std::mt19937 gen(17);
  for (const Shape& s : {Shape{13, 1, 128}, Shape{16, 1, 64}, Shape{35, 1, 192}, Shape{5, 1, 64}}) {
    std::vector<asr::bf16> x = activations(s, gen);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = asr::bf16(static_cast<float>(x[i]) * std::ldexp(1.0f, static_cast<int>(i * 7 % 19) - 9));
    }
    asr::Int16PanelActivations panel;
    ASSERT_TRUE(asr::int16_panel_activations(x.data(), static_cast<std::size_t>(s.tokens),
                                             static_cast<std::size_t>(s.k), panel));
    const int groups = s.k / 64;
    for (int t = 0; t < s.tokens; ++t) {
      for (int g = 0; g < groups; ++g) {
        float want = 0.0f;
        for (int i = 0; i < 64; ++i) want += static_cast<float>(x[static_cast<std::size_t>(t) * s.k + g * 64 + i]);
        const std::size_t at = (static_cast<std::size_t>(t / 16) * groups + g) * asr::kInt16PanelTokens + t % 16;
        ASSERT_EQ(panel.sums[at], want) << s.tokens << " tokens, token " << t << ", group " << g;
      }
    }
  }
}

TEST(PromptProduct, BlocksTheIntegerPanelsCannotHoldGoOnTheFloatPanels) {
  if (!platform::simd_path()) GTEST_SKIP() << "no AVX2";
  struct Case {
    const char* name;
    float (*value)(int i);  // the group's i-th value
  };
  // A value past every finite one, and a group whose largest is too small for any step.
  const Case cases[] = {{"infinity", [](int i) { return i == 5 ? INFINITY : 0.5f; }},
                        {"NaN", [](int i) { return i == 5 ? NAN : 0.5f; }},
                        {"tiny group", [](int) { return 1e-36f; }}};
  const Shape s{20, 40, 128};
  std::mt19937 gen(13);
  for (const Case& c : cases) {
    const Projection p(s, gen);
    std::vector<asr::bf16> x = activations(s, gen);
    // Token 3's second group.
    for (int i = 0; i < 64; ++i) x[3 * s.k + 64 + i] = asr::bf16(c.value(i));
    asr::Int16PanelActivations panel;
    EXPECT_FALSE(asr::int16_panel_activations(x.data(), static_cast<std::size_t>(s.tokens),
                                              static_cast<std::size_t>(s.k), panel))
        << c.name;
    const std::vector<double> want = plain(p.codes, p.scales, p.biases, x, s);
    const mx::array xa(x.data(), {s.tokens, s.k}, mx::bfloat16);
    for (const testing::VectorPath& form : integer_paths()) {
      const testing::UsePath use(form);
      const std::vector<asr::bf16> got = block_product(xa, p);
      for (int t = 0; t < s.tokens; ++t) {
        for (int r = 0; r < s.rows; ++r) {
          const std::size_t at = static_cast<std::size_t>(t) * s.rows + r;
          // The float panels' chain, bit for bit; a NaN is any NaN.
          const asr::bf16 chain(panel_chain(p, x, t, r));
          const float value = static_cast<float>(got[at]);
          if (std::isnan(static_cast<float>(chain))) {
            EXPECT_TRUE(std::isnan(value)) << form.name << ", " << c.name << " at " << at;
          } else {
            ASSERT_EQ(got[at].bits_, chain.bits_) << form.name << ", " << c.name << " at " << at;
          }
          if (!std::isfinite(want[at])) {
            EXPECT_FALSE(std::isfinite(value)) << form.name << ", " << c.name << " at " << at;
          } else {
            ASSERT_NEAR(value, want[at], 2 * half_step(want[at]) + 1e-4) << form.name << ", " << c.name << " at " << at;
          }
        }
      }
    }
  }
}

// f on every path of this processor, as float.
template <class F>
std::vector<std::vector<float>> on_every_path(F&& f) {
  std::vector<std::vector<float>> out;
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    mx::array y = mx::astype(f(), mx::float32);
    mx::eval(y);
    out.emplace_back(y.data<float>(), y.data<float>() + y.size());
  }
  return out;
}

TEST(PromptProduct, BlockProductsMatchThePlainLoopOnEveryPath) {
  const Shape shapes[] = {{8, 48, 64}, {17, 1000, 256}, {110, 203, 1024}};
  std::mt19937 gen(9);
  const auto paths = testing::vector_paths();
  for (const Shape& s : shapes) {
    const Projection p(s, gen);
    const std::vector<asr::bf16> x = activations(s, gen);
    const std::vector<double> want = plain(p.codes, p.scales, p.biases, x, s);
    const mx::array xa(x.data(), {s.tokens, s.k}, mx::bfloat16);
    const auto got = on_every_path([&] { return asr::quantized_matmul_8bit(xa, p.w(), p.sa(), p.ba()); });
    for (std::size_t path = 0; path < got.size(); ++path) {
      for (std::size_t i = 0; i < want.size(); ++i) {
        // One rounding to bfloat16, plus float sums.
        ASSERT_NEAR(got[path][i], want[i], 2 * half_step(want[i]) + 1e-4)
            << paths[path].name << ", " << s.tokens << "x" << s.rows << "x" << s.k << " at " << i;
      }
    }
  }
}

// With a residual, every path gives exactly the product plus the residual as the
// framework adds the two stored arrays: a prompt block on the panels or tiles
// (rows ending in a partial vector of eight), and three tokens on the row loop.
TEST(PromptProduct, ResidualSumIsTheProductThenTheFrameworksAdd) {
  const Shape shapes[] = {{110, 203, 1024}, {3, 203, 256}};
  std::mt19937 gen(13);
  const auto paths = testing::vector_paths();
  for (const Shape& s : shapes) {
    const Projection p(s, gen);
    const mx::array xa(activations(s, gen).data(), {s.tokens, s.k}, mx::bfloat16);
    const mx::array residual = mx::astype(
        mx::random::normal({s.tokens, s.rows}, mx::float32, 0.0f, 4.0f, mx::random::key(14)), mx::bfloat16);
    const auto got = on_every_path([&] { return asr::quantized_matmul_8bit(xa, p.w(), p.sa(), p.ba(), residual); });
    const auto want =
        on_every_path([&] { return mx::add(asr::quantized_matmul_8bit(xa, p.w(), p.sa(), p.ba()), residual); });
    for (std::size_t path = 0; path < got.size(); ++path) {
      EXPECT_EQ(got[path], want[path]) << paths[path].name << ", " << s.tokens << " tokens";
    }
  }
  EXPECT_THROW(asr::quantized_matmul_8bit(mx::zeros({3, 256}, mx::bfloat16), mx::zeros({203, 64}, mx::uint32),
                                          mx::zeros({203, 4}, mx::bfloat16), mx::zeros({203, 4}, mx::bfloat16),
                                          mx::zeros({3, 202}, mx::bfloat16)),
               std::invalid_argument);
}

TEST(PromptProduct, SwigluMatchesItsChainOfRoundingsOnEveryPath) {
  // Pieces of rows that end in partial vectors of eight and sixteen.
  const Shape s{40, 1000, 128};
  std::mt19937 gen(5);
  const Projection gate(s, gen), up(s, gen);
  const std::vector<asr::bf16> x = activations(s, gen);
  const std::vector<double> g = plain(gate.codes, gate.scales, gate.biases, x, s);
  const std::vector<double> u = plain(up.codes, up.scales, up.biases, x, s);
  const mx::array xa(x.data(), {s.tokens, s.k}, mx::bfloat16);
  const auto got = on_every_path([&] {
    return asr::quantized_swiglu_8bit(xa, gate.w(), gate.sa(), gate.ba(), up.w(), up.sa(), up.ba());
  });
  const auto paths = testing::vector_paths();
  auto round = [](double v) { return static_cast<double>(static_cast<float>(asr::bf16(static_cast<float>(v)))); };
  for (std::size_t path = 0; path < got.size(); ++path) {
    for (std::size_t i = 0; i < g.size(); ++i) {
      const double gr = round(g[i]);
      const double want = round(round(gr * round(1.0 / (1.0 + std::exp(-gr)))) * round(u[i]));
      // The gate or up product may round to the neighbouring step: a few steps of the result.
      ASSERT_NEAR(got[path][i], want, 6 * half_step(want) + 1e-3) << paths[path].name << " at " << i;
    }
  }
}

}  // namespace
}  // namespace quorin
