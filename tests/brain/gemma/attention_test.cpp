// Our CPU attention against MLX's own scaled_dot_product_attention: one query
// row, and prompt blocks of several blocks of rows and keys, grouped key heads,
// causal, boolean and additive masks (two- and four-axis), keys read in place
// from a longer cache, a transposed operand, every element type, on every vector
// path the processor has and the portable one; and the same values with each
// query row's heads side by side.
#include "brain/api/mlx_support.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_attention.h"
#include "tests/support/pool_threads.h"
#include "tests/support/vector_paths.h"

#include <gtest/gtest.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorin {
namespace {

namespace mx = mlx::core;

mx::array normal(const mx::Shape& shape, std::uint64_t seed) {
  return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// MLX on float32 operands is the reference; ours runs in the case's type.
void expect_matches_mlx(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                        const std::optional<mx::array>& mask, bool causal, mx::Dtype type, const std::string& what) {
  const auto as = [type](const mx::array& a) { return mx::astype(a, type); };
  mx::array ours = brain::attention(as(q), as(k), as(v), scale, mask, causal);
  // MLX's own attention rounds the typed operands the same way first.
  const auto rounded = [&](const mx::array& a) { return mx::astype(as(a), mx::float32); };
  mx::array theirs = mask ? mx::fast::scaled_dot_product_attention(rounded(q), rounded(k), rounded(v), scale, "", *mask)
                          : mx::fast::scaled_dot_product_attention(rounded(q), rounded(k), rounded(v), scale,
                                                                   causal ? "causal" : "");
  ASSERT_EQ(ours.shape(), theirs.shape()) << what;
  // The rows-major form holds the same values, each row's heads side by side.
  mx::array rows = platform::attention_rows(as(q), as(k), as(v), scale, mask, causal);
  const int heads = q.shape(1), value_depth = v.shape(3);
  EXPECT_TRUE(mx::array_equal(rows, mx::reshape(mx::transpose(ours, {0, 2, 1, 3}),
                                                {q.shape(0), q.shape(2), heads * value_depth}))
                  .item<bool>())
      << what << ", rows major";
  ASSERT_EQ(ours.dtype(), type) << what;
  const float tolerance = type == mx::float32 ? 2e-5f : (type == mx::bfloat16 ? 1.0f / 64 : 1.0f / 512);
  mx::array diff = mx::abs(mx::subtract(mx::astype(ours, mx::float32), theirs));
  mx::array bound = mx::add(mx::multiply(mx::abs(theirs), mx::array(tolerance)), mx::array(tolerance));
  EXPECT_TRUE(mx::all(mx::less_equal(diff, bound)).item<bool>()) << what << ": worst " << mx::max(diff).item<float>();
}

TEST(Attention, MatchesMlxAcrossShapesMasksAndTypes) {
  struct Case {
    const char* what;
    int heads, kv_heads, rows, keys, depth;
    bool causal;
    int mask_axes;  // 0 none, 2 [rows, keys], 4 [1, 1, rows, keys]
    // The band as 0 and -inf in bfloat16 (1), or as 0 and -1e9 in float32 (2), the
    // speech encoder's, instead of booleans.
    int additive = 0;
  };
  const Case cases[] = {
      {"decode, grouped heads", 8, 2, 1, 37, 64, false, 0},
      {"decode, one key", 4, 4, 1, 1, 32, false, 0},
      {"prefill chunk, causal, earlier keys", 4, 2, 7, 19, 48, true, 0},
      {"square causal", 2, 1, 16, 16, 64, true, 0},
      {"sliding window mask", 4, 2, 5, 23, 32, false, 2},
      {"four-axis mask", 6, 3, 3, 11, 40, false, 4},
      {"depth not a multiple of eight", 2, 1, 2, 9, 20, false, 0},
      {"additive mask", 4, 2, 1, 30, 32, false, 4, 1},
      // Several blocks of query rows and of keys, sizes that fill no tile evenly.
      {"prompt block over earlier keys", 4, 2, 29, 45, 128, true, 0},
      {"prompt block, wide heads, few keys", 2, 2, 13, 13, 72, true, 0},
      {"prompt block, finite additive mask", 3, 1, 26, 26, 64, false, 4, 2},
      // Keys widened by several tasks, the last ending off a multiple of eight;
      // and key heads so long that they are widened one pass each.
      {"prompt block over many earlier keys", 4, 2, 21, 150, 64, true, 0},
      {"key heads widened in turn", 2, 2, 3, 16390, 64, true, 0},
  };
  const mx::Dtype types[] = {mx::float32, mx::bfloat16, mx::float16};
  for (const testing::VectorPath& path : testing::vector_paths()) {
    SCOPED_TRACE(path.name);
    const testing::UsePath use(path);
    for (const Case& c : cases) {
      mx::array q = normal({1, c.heads, c.rows, c.depth}, 1);
      mx::array k = normal({1, c.kv_heads, c.keys, c.depth}, 2);
      mx::array v = normal({1, c.kv_heads, c.keys, c.depth}, 3);
      std::optional<mx::array> mask;
      if (c.mask_axes > 0) {
        // A band of width 6 ending at each row's own place: every row sees at least one key.
        mx::array r = mx::reshape(mx::arange(c.keys - c.rows, c.keys, mx::int32), {c.rows, 1});
        mx::array j = mx::reshape(mx::arange(0, c.keys, mx::int32), {1, c.keys});
        mx::array band = mx::logical_and(mx::greater_equal(r, j), mx::less(r, mx::add(j, mx::array(6, mx::int32))));
        mask = c.mask_axes == 2 ? band : mx::reshape(band, {1, 1, c.rows, c.keys});
        if (c.additive == 1) {
          mask = mx::where(*mask, mx::array(0.0f, mx::bfloat16),
                           mx::array(-std::numeric_limits<float>::infinity(), mx::bfloat16));
        } else if (c.additive == 2) {
          mask = mx::where(*mask, mx::array(0.0f), mx::array(-1e9f));
        }
      }
      for (mx::Dtype t : types) {
        expect_matches_mlx(q, k, v, 0.125f, mask, c.causal, t,
                           std::string(c.what) + " type " + std::to_string(static_cast<int>(t.val())));
      }
    }
  }
}

// The prompt blocks' sixteen-lane tiles add every term in the AVX2 tiles' order:
// the same bits, over blocks of rows and strips of keys that fill no tile evenly.
TEST(Attention, WideTilesGiveTheNarrowTilesBits) {
  if (!__builtin_cpu_supports("avx512f") || !platform::avx512_path()) GTEST_SKIP() << "no AVX-512 here";
  struct Shape {
    int heads, kv_heads, rows, keys, depth;
    bool causal;
  };
  const Shape shapes[] = {{16, 8, 110, 110, 128, true}, {4, 2, 29, 45, 128, true}, {2, 2, 35, 35, 64, false},
                          {3, 1, 7, 80, 40, false}};
  for (const Shape& s : shapes) {
    for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
      const mx::array q = mx::astype(normal({1, s.heads, s.rows, s.depth}, 31), t);
      const mx::array k = mx::astype(normal({1, s.kv_heads, s.keys, s.depth}, 32), t);
      const mx::array v = mx::astype(normal({1, s.kv_heads, s.keys, s.depth}, 33), t);
      const mx::array wide = platform::attention(q, k, v, 0.125f, std::nullopt, s.causal);
      mx::eval(wide);
      platform::hold_back_avx512(true);
      const mx::array narrow = platform::attention(q, k, v, 0.125f, std::nullopt, s.causal);
      mx::eval(narrow);
      platform::hold_back_avx512(false);
      EXPECT_TRUE(mx::array_equal(wide, narrow).item<bool>())
          << s.rows << " rows over " << s.keys << " keys, type " << static_cast<int>(t.val());
    }
  }
}

// Prompt blocks whose key heads go evenly to the pool's threads run a whole key
// head a task; on other pools, a block a task: the same bits either way.
TEST(Attention, PromptBlocksGiveTheSameBitsOnEveryPool) {
  const testing::KeepPoolThreads keep;
  struct Shape {
    int heads, kv_heads, rows, keys, depth;
    bool causal;
  };
  const Shape shapes[] = {{16, 8, 110, 110, 128, true}, {4, 4, 29, 45, 64, true}, {8, 4, 26, 26, 64, false}};
  for (const testing::VectorPath& path : testing::vector_paths()) {
    if (path.portable) continue;
    SCOPED_TRACE(path.name);
    const testing::UsePath use(path);
    for (const Shape& s : shapes) {
      const mx::array q = mx::astype(normal({1, s.heads, s.rows, s.depth}, 41), mx::bfloat16);
      const mx::array k = mx::astype(normal({1, s.kv_heads, s.keys, s.depth}, 42), mx::bfloat16);
      const mx::array v = mx::astype(normal({1, s.kv_heads, s.keys, s.depth}, 43), mx::bfloat16);
      std::vector<mx::array> outs;
      for (unsigned threads : {3u, 1u, 2u, 4u}) {
        platform::CpuPool::shared().set_threads(threads);
        outs.push_back(platform::attention(q, k, v, 0.125f, std::nullopt, s.causal));
        mx::eval(outs.back());
      }
      for (std::size_t i = 1; i < outs.size(); ++i) {
        EXPECT_TRUE(mx::array_equal(outs[0], outs[i]).item<bool>()) << s.rows << " rows, pool " << i;
      }
    }
  }
}

TEST(Attention, ReadsCacheSlicesAndTransposedOperandsInPlace) {
  // Keys and values as the caches hand them over: the first 29 rows of a 64-row storage.
  mx::array storage_k = normal({1, 2, 64, 32}, 4);
  mx::array storage_v = normal({1, 2, 64, 32}, 5);
  mx::array q = normal({1, 4, 1, 32}, 6);
  mx::array k = mx::slice(storage_k, {0, 0, 0, 0}, {1, 2, 29, 32});
  mx::array v = mx::slice(storage_v, {0, 0, 0, 0}, {1, 2, 29, 32});
  expect_matches_mlx(q, k, v, 1.0f, std::nullopt, false, mx::bfloat16, "cache slice");
  // A query transposed from [1, T, H, D] as the model makes it, and keys whose rows are not side by side.
  mx::array q_rows = mx::transpose(normal({1, 3, 4, 32}, 7), {0, 2, 1, 3});
  mx::array k_columns = mx::transpose(normal({1, 2, 32, 29}, 8), {0, 1, 3, 2});
  expect_matches_mlx(q_rows, k_columns, v, 1.0f, std::nullopt, true, mx::float32, "transposed");
  // Two batches, as the encoder's windows come when they go together.
  expect_matches_mlx(normal({2, 4, 3, 32}, 12), normal({2, 2, 5, 32}, 13), normal({2, 2, 5, 32}, 14), 1.0f,
                     std::nullopt, true, mx::float32, "two batches");
}

TEST(Attention, RowWithoutVisibleKeysIsZeroAndBadOperandsAreRefused) {
  mx::array q = normal({1, 2, 2, 16}, 9);
  mx::array k = normal({1, 1, 4, 16}, 10);
  mx::array v = normal({1, 1, 4, 16}, 11);
  const bool rows[] = {false, false, false, false, true, true, false, false};
  mx::array mask(rows, {2, 4});
  mx::array out = brain::attention(q, k, v, 1.0f, mask, false);
  EXPECT_TRUE(mx::all(mx::equal(mx::slice(out, {0, 0, 0, 0}, {1, 2, 1, 16}), mx::array(0.0f))).item<bool>());
  mx::array seen = mx::fast::scaled_dot_product_attention(q, k, v, 1.0f, "", mask);
  EXPECT_TRUE(mx::allclose(mx::slice(out, {0, 0, 1, 0}, {1, 2, 2, 16}), mx::slice(seen, {0, 0, 1, 0}, {1, 2, 2, 16}),
                           1e-5, 1e-5)
                  .item<bool>());

  EXPECT_THROW(brain::attention(q, normal({1, 3, 4, 16}, 1), normal({1, 3, 4, 16}, 2), 1.0f, std::nullopt, false),
               std::invalid_argument);  // 2 query heads over 3 key heads
  EXPECT_THROW(brain::attention(q, k, mx::astype(v, mx::bfloat16), 1.0f, std::nullopt, false), std::invalid_argument);
  EXPECT_THROW(brain::attention(q, k, v, 1.0f, mx::zeros({2, 4}, mx::int32), false), std::invalid_argument);
  EXPECT_THROW(brain::attention(q, k, v, 1.0f, mx::array(rows, {4, 2}), false), std::invalid_argument);
}

}  // namespace
}  // namespace quorin
