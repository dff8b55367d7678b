// The decoder's vector product on activations that stress how each row loop this
// processor has holds them: spread over many magnitudes, all zero in a group, or
// not finite; and rows that give the same value however they are split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "asr/kernels/kernel_math.h"
#include "asr/kernels/qmv.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"
#include "tests/support/pool_threads.h"
#include "tests/support/vector_paths.h"

namespace quorin {
namespace {

constexpr std::size_t kRows = 203, kInputs = 512;

// Rows of `inputs` codes: 512 fill whole blocks of eight groups; 704 (eleven
// groups) leave three groups past the last block; 1,344 (21 groups) fill one
// block of sixteen, as the AVX-512 loop takes the bias terms, and leave five;
// 16,448 (257 groups) are more than the row loop keeps each group's factor for.
struct Weights {
  std::size_t inputs, groups;
  std::vector<std::uint8_t> codes;
  std::vector<asr::bf16> scales, biases;

  explicit Weights(std::size_t k = kInputs)
      : inputs(k), groups(k / 64), codes(kRows * k), scales(kRows * groups), biases(kRows * groups) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (auto& c : codes) c = static_cast<std::uint8_t>(gen());
    for (auto& s : scales) s = asr::bf16(0.001f + 0.01f * std::abs(unit(gen)));
    for (auto& b : biases) b = asr::bf16(-std::abs(unit(gen)));
  }

  double weight(std::size_t r, std::size_t i) const {
    const std::size_t g = r * groups + i / 64;
    return static_cast<double>(codes[r * inputs + i]) * static_cast<float>(scales[g]) + static_cast<float>(biases[g]);
  }

  std::vector<float> product(const std::vector<float>& x) const {
    std::vector<float> out(kRows);
    asr::qmv(codes.data(), scales.data(), biases.data(), x.data(), inputs, kRows, out.data());
    return out;
  }
};

TEST(VectorProduct, HoldsActivationsAsAFloatLoopWould) {
  std::mt19937 gen(8);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const struct {
    const char* name;
    float (*value)(std::size_t i, float u);
  } cases[] = {
      {"plain", [](std::size_t, float u) { return u; }},
      // Small values beside a large one in every group: a 16-bit scale of the group
      // alone would keep almost nothing of them.
      {"magnitudes from 1e-6 to 300",
       [](std::size_t i, float u) { return i % 64 == 5 ? 300.0f : u * std::pow(10.0f, -static_cast<float>(i % 7)); }},
      {"zero groups among others", [](std::size_t i, float u) { return (i / 64) % 2 == 0 ? 0.0f : u; }},
      {"all zero", [](std::size_t, float) { return 0.0f; }},
      // A largest value just below a power of two, whose 2^15 steps round up past 32767.
      {"largest rounding up to 2^15 steps",
       [](std::size_t i, float u) { return i % 64 == 3 ? -0.99999994f : u / 3; }},
      {"tiny", [](std::size_t, float u) { return u * 1e-30f; }},
      {"too small to scale", [](std::size_t, float u) { return u * 1e-36f; }},
      // bfloat16 values, as the decoder's activations are: within 2^7 of the
      // group's largest they are whole steps, and the remainder is skipped.
      {"bfloat16 near the largest",
       [](std::size_t, float u) { return static_cast<float>(asr::bf16(std::copysign(0.5f + std::abs(u) / 2, u))); }},
      {"bfloat16 with one far below the largest at an odd place", [](std::size_t i, float u) {
         return static_cast<float>(asr::bf16(i % 64 == 9 ? u * 1e-3f : std::copysign(0.5f + std::abs(u) / 2, u)));
       }},
      {"bfloat16 with one far below the largest at an even place", [](std::size_t i, float u) {
         return static_cast<float>(asr::bf16(i % 64 == 40 ? u * 1e-3f : std::copysign(0.5f + std::abs(u) / 2, u)));
       }},
      // One whole step per group and, at an odd place of its first 32 and an even
      // place of its last, a value with bits below a step: a remainder the loop
      // skipped would show beside so few terms.
      {"bfloat16, a value below a step at either place", [](std::size_t i, float u) {
         if (i % 64 == 0) return 1.0f;
         if (i % 64 == 5 || i % 64 == 38) return static_cast<float>(asr::bf16(0.0014f * (1.0f + u / 4)));
         return 0.0f;
       }},
      // The same in every fourth group only: a few halves with remainders, which
      // the loop lists, where in most of the cases above it takes every half's.
      {"bfloat16, a value below a step in every fourth group", [](std::size_t i, float u) {
         if (i % 64 == 0) return 1.0f;
         if (i % 256 == 5) return static_cast<float>(asr::bf16(0.0014f * (1.0f + u / 4)));
         return 0.0f;
       }},
  };
  for (const Weights& w : {Weights(kInputs), Weights(11 * 64), Weights(21 * 64), Weights(257 * 64)}) {
    for (const auto& path : testing::vector_paths()) {
      const testing::UsePath use(path);
      for (const auto& c : cases) {
        std::vector<float> x(w.inputs);
        for (std::size_t i = 0; i < w.inputs; ++i) x[i] = c.value(i, unit(gen));
        const std::vector<float> got = w.product(x);
        for (std::size_t r = 0; r < kRows; ++r) {
          double want = 0, size = 0;
          for (std::size_t i = 0; i < w.inputs; ++i) {
            want += w.weight(r, i) * x[i];
            size += std::abs(w.weight(r, i) * x[i]);
          }
          // A float loop's rounding: a few units of the last place of the terms' size.
          ASSERT_NEAR(got[r], want, 1e-6 * size + 1e-44)
              << path.name << ", " << c.name << ", " << w.inputs << " inputs, row " << r;
        }
      }
    }
  }
}

TEST(VectorProduct, CarriesValuesThatAreNotFinite) {
  const Weights w;
  const struct {
    const char* name;
    float value;
  } cases[] = {{"NaN", std::numeric_limits<float>::quiet_NaN()},
               {"infinity", std::numeric_limits<float>::infinity()}};
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    for (const auto& c : cases) {
      std::vector<float> x(kInputs, 0.25f);
      x[kInputs - 3] = c.value;
      for (float v : w.product(x)) ASSERT_FALSE(std::isfinite(v)) << path.name << ", " << c.name;
    }
  }
}

TEST(VectorProduct, ARowsValueDoesNotDependOnTheSplit) {
  const Weights w;
  std::vector<float> x(kInputs);
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (float& v : x) v = unit(gen);
  platform::CpuPool& pool = platform::CpuPool::shared();
  const testing::KeepPoolThreads keep;
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    pool.set_threads(1);
    const std::vector<float> whole = w.product(x);
    pool.set_threads(8);
    EXPECT_EQ(w.product(x), whole) << path.name;
    // One row at a time, as the tail of a pass takes it.
    const asr::QmvInput in = asr::qmv_input(x.data(), kInputs);
    std::vector<float> single(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      asr::qmv_range(w.codes.data(), w.scales.data(), w.biases.data(), in, r, r + 1, single.data());
    }
    EXPECT_EQ(single, whole) << path.name;
  }
}

// Activations that start off a 64-byte line (as malloc's 16-byte boundary leaves
// them) are read from a line of the input's own, through a move too, and give
// the same rows as the same values on a line.
TEST(VectorProduct, AnInputOffALineIsReadFromALine) {
  const Weights w;
  asr::Scratch<float> buffer(kInputs + 16);
  std::mt19937 gen(10);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (float& v : buffer) v = unit(gen);
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    const std::vector<float> on_line(buffer.begin() + 16, buffer.end());
    const std::vector<float> want = w.product(on_line);
    for (const std::size_t offset : {1, 4, 12}) {
      float* x = buffer.data() + offset;
      std::memmove(x, on_line.data(), kInputs * sizeof(float));
      asr::QmvInput moved = asr::qmv_input(x, kInputs);
      const asr::QmvInput in = std::move(moved);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(in.x) % 64, 0u) << path.name << " offset " << offset;
      EXPECT_EQ(std::vector<float>(in.x, in.x + kInputs), on_line) << path.name << " offset " << offset;
      std::vector<float> out(kRows);
      asr::qmv_range(w.codes.data(), w.scales.data(), w.biases.data(), in, 0, kRows, out.data());
      EXPECT_EQ(out, want) << path.name << " offset " << offset;
    }
  }
}

// Where the 16-bit row loop runs, 32 inputs side by side whose values are whole
// steps skip their remainder; one value with bits below a step, at an even place
// or an odd one, keeps it for the 32.
TEST(VectorProduct, OnlyInputsOfWholeStepsSkipTheRemainder) {
  if (!platform::simd_path() || platform::avx512_path()) GTEST_SKIP() << "no 16-bit row loop on this processor";
  std::vector<float> x(4 * 64);
  std::mt19937 gen(6);
  std::uniform_real_distribution<float> unit(0.5f, 1.0f);
  for (float& v : x) v = static_cast<float>(asr::bf16(unit(gen)));
  std::fill(x.begin() + 64, x.begin() + 128, 0.0f);
  x[2 * 64 + 7] = static_cast<float>(asr::bf16(unit(gen) * 1e-3f));  // odd
  x[3 * 64 + 2] = 0.7f;                                                // even, 24 significant bits
  x[3 * 64 + 32 + 5] = 0.7f;                                           // odd
  x[3 * 64 + 32 + 6] = 0.7f;                                           // even
  const asr::QmvInput in = asr::qmv_input(x.data(), x.size());
  EXPECT_EQ(in.rest_halves, (std::vector<std::uint32_t>{4, 6, 7}));
}

// An input prepared a group at a time, the groups spread over the pool's threads
// in any order, is qmv_input's to the bit on every path that hands inputs over:
// where every group fits the integer loop (one of them all zeros), and where one
// holds an infinity or a NaN, which sends the whole product back to the float loop.
TEST(VectorProduct, InputsPreparedByGroupAreTheWholeInputs) {
  struct Row {
    const char* name;
    std::size_t at;  // where `value` goes in the first vector (past the end: nowhere)
    float value;
  };
  constexpr std::size_t k = 48 * 64;
  const Row rows[] = {
      {"spread values", k, 0.0f},
      {"an infinity", 5 * 64 + 9, std::numeric_limits<float>::infinity()},
      {"a NaN in the last group", k - 1, std::numeric_limits<float>::quiet_NaN()},
  };
  std::mt19937 gen(12);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  asr::GroupedInput grouped;
  bool handed = false;
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    if (!asr::grouped_input_path()) continue;
    handed = true;
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message() << path.name << ": " << row.name);
      std::vector<float> x(k);
      for (float& v : x) v = static_cast<float>(asr::bf16(normal(gen)));
      std::fill(x.begin() + 64, x.begin() + 128, 0.0f);
      if (row.at < k) x[row.at] = row.value;
      asr::begin_grouped(grouped, k);
      std::copy(x.begin(), x.end(), grouped.values.begin());
      platform::CpuPool::shared().run(48, [&](int task) { asr::prepare_group(grouped, 47 - task); });
      const asr::QmvInput& got = asr::finish_grouped(grouped);
      const asr::QmvInput want = asr::qmv_input(x.data(), k);
      // By the bits, so that a NaN equals itself; an empty form has no data to compare.
      const auto same = [](const auto& a, const auto& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
      };
      EXPECT_EQ(got.k, k);
      EXPECT_TRUE(same(got.sums, want.sums));
      EXPECT_TRUE(same(got.whole, want.whole));
      EXPECT_TRUE(same(got.remainder, want.remainder));
      EXPECT_TRUE(same(got.steps, want.steps));
      EXPECT_EQ(got.rest_halves, want.rest_halves);
      EXPECT_TRUE(same(got.digits, want.digits));
      // The integer form in use is dropped exactly where a group does not fit.
      EXPECT_EQ(platform::vnni_path() ? got.digits.empty() : got.whole.empty(), row.at < k);
    }
  }
  if (!handed) GTEST_SKIP() << "no integer row loop on this processor";
}

// The group sums that every path's bias term takes: each group added in input
// order, whether eight groups go side by side or one alone (11 groups: both).
TEST(VectorProduct, GroupSumsAreThoseOfTheLoopInOrder) {
  constexpr std::size_t k = 11 * 64;
  std::vector<float> x(k);
  std::mt19937 gen(4);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (std::size_t i = 0; i < k; ++i) x[i] = unit(gen) * std::pow(10.0f, static_cast<float>(i % 9) - 4.0f);
  std::vector<float> want(k / 64);
  asr::group_sums(x.data(), k, want.data());
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    const asr::QmvInput in = asr::qmv_input(x.data(), k);
    EXPECT_EQ(std::vector<float>(in.sums.begin(), in.sums.end()), want) << path.name;
  }
}

}  // namespace
}  // namespace quorin
