// Key-value caches against a reference that keeps every position: random runs
// of chunk, single-token and two-token appends with speculative rollbacks,
// through growth and ring wrap, for both windows; plus the fixed shapes and
// refusals of the cache protocol.
#include "brain/gemma/gemma_cache.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin {
namespace {

namespace mx = mlx::core;

// Feeds a GemmaCache rows whose first four numbers identify them, so whatever append returns can
// be read back as position and serial pairs and held against a plain vector of serials. run_random
// asks for the mask, appends, extends the reference, lets check_append work out what each query
// sees, and then compares the hand-off. A rollback shortens the cache and the reference by the
// same count, so later appends write those positions again under a new serial. The fixed tests
// after it look at shapes, positions and exceptions and store only zeros.
GemmaDims small_dims() {
  GemmaDims d;
  d.head_dim = 16;
  d.global_head_dim = 32;
  d.kv_heads = 1;
  d.global_kv_heads = 1;
  return d;
}

// A row names its position and the append that wrote it, exactly in bfloat16.
struct Tag {
  int position;
  // Kept modulo 200, as tagged_rows stores it, so expected serials are reduced the same way before
  // a comparison.
  int serial;
  bool operator==(const Tag&) const = default;
  // Orders by position first and serial second, which lets a sorted list of visible rows line up
  // with the ascending list of wanted positions.
  auto operator<=>(const Tag&) const = default;
};

// Needs dim of at least 4. bfloat16 has eight significant bits and is exact for whole numbers only
// up to 256, so the position is split in two: 2479 is stored as 38 and 47, since 38 * 64 + 47 =
// 2479. The remaining columns stay zero.
mx::array tagged_rows(int first, int count, int serial, int dim, float offset) {
  std::vector<float> v(static_cast<std::size_t>(count * dim), 0.0f);
  for (int i = 0; i < count; ++i) {
    const int p = first + i;
    v[static_cast<std::size_t>(i * dim + 0)] = static_cast<float>(p / 64);
    v[static_cast<std::size_t>(i * dim + 1)] = static_cast<float>(p % 64);
    v[static_cast<std::size_t>(i * dim + 2)] = static_cast<float>(serial % 200);
    v[static_cast<std::size_t>(i * dim + 3)] = offset;
  }
  return mx::astype(mx::array(v.data(), {1, 1, count, dim}, mx::float32), mx::bfloat16);
}

// Reverses tagged_rows. The index arithmetic assumes one batch and one head, which is what
// small_dims sets up.
std::vector<Tag> tags_of(const mx::array& a, float offset) {
  mx::array f = mx::astype(a, mx::float32);
  // MLX is lazy, so the array must be evaluated before its data pointer is read.
  mx::eval(f);
  const int rows = a.shape(2);
  const int dim = a.shape(3);
  const float* d = f.data<float>();
  std::vector<Tag> out;
  for (int r = 0; r < rows; ++r) {
    const float* row = d + static_cast<std::ptrdiff_t>(r) * dim;
    // An all-zero row would decode as position 0 and serial 0 and could pass for real data; the
    // nonzero marker in this column tells the two apart.
    EXPECT_EQ(row[3], offset);
    out.push_back({static_cast<int>(row[0]) * 64 + static_cast<int>(row[1]), static_cast<int>(row[2])});
  }
  return out;
}

// The index is the position and the length equals the cache's position. A row left over from
// before a rollback shows up because its serial differs from the one recorded here.
struct Reference {
  std::vector<int> serial_at;  // serial of the append that wrote each live position
};

// Here p is the cache position before the append and t the number of new queries. A failed ASSERT
// only leaves this helper, so the caller has to look for the failure itself.
void check_append(const GemmaCache& cache, const std::optional<mx::array>& mask, const std::vector<Tag>& keys,
                  const std::vector<Tag>& values, int p, int t, const Reference& ref, const std::string& where) {
  // Keys and values were written with the same tags, so equal lists show that both were moved
  // alike; from here on the keys speak for both.
  ASSERT_EQ(keys, values) << where;
  std::vector<bool> visible;
  if (mask) {
    // One line per new query and one column per returned row, which is why the flat index below is
    // i * l + j.
    ASSERT_EQ(mask->shape(), (mx::Shape{t, static_cast<int>(keys.size())})) << where;
    mx::array m = mx::astype(*mask, mx::uint8);
    mx::eval(m);
    visible.assign(m.data<std::uint8_t>(), m.data<std::uint8_t>() + m.size());
  }
  const int l = static_cast<int>(keys.size());
  for (int i = 0; i < t; ++i) {
    const int q = p + i;
    std::vector<Tag> seen;
    for (int j = 0; j < l; ++j) {
      bool ok;
      if (mask) {
        ok = visible[static_cast<std::size_t>(i * l + j)];
      } else {
        // Without a mask a single query sees every returned row, while several see a causal
        // triangle. With 5 rows and t = 2, query 0 sees rows 0 to 3 and query 1 sees rows 0 to 4.
        ok = t == 1 || j <= l - t + i;  // causal, aligned to the end
      }
      if (ok) seen.push_back(keys[static_cast<std::size_t>(j)]);
    }
    std::vector<Tag> want;
    // The window counts the query's own position: with window 1024, query 1500 must see 477 to
    // 1500, which is 1024 positions.
    const int first = cache.full ? 0 : std::max(0, q - cache.window + 1);
    for (int k = first; k <= q; ++k) want.push_back({k, ref.serial_at[static_cast<std::size_t>(k)] % 200});
    // No row order is demanded of append, so the comparison is by content. Duplicates are not
    // merged and would still make the lists differ.
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen, want) << where << " query " << q;
  }
}

void run_random(bool full, int window, unsigned seed) {
  const GemmaDims dims = small_dims();
  // The loop stops once the position reaches 2480. The last append therefore starts at 2479 at the
  // latest and adds at most 512 rows, ending at 2991, so no random step runs into the capacity.
  const int capacity = 3000;
  GemmaCache cache(full, capacity, window, 0, dims);
  // Taken from the cache because small_dims gives sliding and full attention different widths.
  const int dim = cache.head_dim;
  Reference ref;
  // The standard fixes the output of mt19937 and no distribution object is used, so a seed and an
  // operation number from a failure message lead back to the same sequence everywhere.
  std::mt19937 random(seed);
  int serial = 0;
  for (int op = 0; op < 260 && cache.position < capacity - 520; ++op) {
    const std::string where = "seed " + std::to_string(seed) + " op " + std::to_string(op);
    // Of ten values, 0 asks for a rollback, 1 for a chunk of 2 to 512 rows, 2 and 3 for 2 to 8
    // rows, and the rest for one row. A 0 that cannot roll back falls through to a single-row
    // append.
    const int kind = static_cast<int>(random() % 10);
    // A rollback needs a last append of 2 to 8 rows. It also resets last_append to 0, so two
    // rollbacks never follow each other directly.
    if (kind == 0 && cache.last_append >= 2 && cache.last_append <= 8) {
      const int b = cache.last_append;
      const int a = static_cast<int>(random() % static_cast<unsigned>(b));
      cache.rollback(a, b);
      // rollback(a, b) keeps a + 1 of the last b rows. With b = 5 and a = 2, three stay and two
      // go; with a = b - 1 nothing is dropped.
      ref.serial_at.resize(ref.serial_at.size() - static_cast<std::size_t>(b - a - 1));
      ASSERT_EQ(cache.position, static_cast<int>(ref.serial_at.size())) << where;
      continue;
    }
    int t = 1;
    if (kind == 1) t = 2 + static_cast<int>(random() % 511);
    else if (kind <= 3) t = 2 + static_cast<int>(random() % 7);  // speculative verification
    const int p = cache.position;
    ++serial;
    // Must come before the append: the mask describes the t queries about to be added and is
    // reckoned from the position that append moves on.
    std::optional<mx::array> mask = cache.mask(t);
    auto [k, v] = cache.append(tagged_rows(p, t, serial, dim, 1.0f), tagged_rows(p, t, serial, dim, 1.0f));
    for (int i = 0; i < t; ++i) ref.serial_at.push_back(serial);
    ASSERT_EQ(cache.position, p + t);
    check_append(cache, mask, tags_of(k, 1.0f), tags_of(v, 1.0f), p, t, ref, where);
    // Ends the run at the first mismatch, since the asserts inside check_append do not stop this
    // function.
    if (::testing::Test::HasFatalFailure()) return;
    // The hand-off is the stored history in position order, newest last.
    auto [hk, hv] = cache.handoff();
    std::vector<Tag> order = tags_of(hk, 1.0f);
    ASSERT_FALSE(order.empty());
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The last row belongs to position - 1 and the others count back from it: at position 1500
      // with 1024 rows, row 0 is position 476.
      const int pos = cache.position - static_cast<int>(order.size()) + static_cast<int>(i);
      ASSERT_EQ(order[i], (Tag{pos, ref.serial_at[static_cast<std::size_t>(pos)] % 200})) << where;
    }
    // Only a lower bound. The sliding hand-off may hold more rows than the window, but fewer only
    // while the whole history is shorter than it.
    if (!full) ASSERT_GE(static_cast<int>(order.size()), std::min(cache.position, window)) << where;
  }
  EXPECT_GT(cache.position, 2 * window) << "the run must wrap the ring";
}

TEST(GemmaCacheProperty, RandomAppendsAndRollbacksMatchKeepEveryPosition) {
  struct Row {
    const char* name;
    bool full;
    int window;
  };
  const Row rows[] = {{"sliding 1024", false, 1024}, {"sliding 512", false, 512}, {"full", true, 1024}};
  for (const Row& row : rows) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(row.name);
      run_random(row.full, row.window, seed);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Checks the capacity on both sides of its upper limit, 262144 accepted and 262145 refused. Every
// refusal carries the same message, whether the capacity, the window or the head count is at
// fault.
TEST(GemmaCache, ConstructionRefusals) {
  struct Row {
    const char* name;
    bool full;
    int capacity;
    int window;
    int heads;
    bool ok;
  };
  const Row rows[] = {
      {"capacity 0", true, 0, 1024, 0, false},   {"capacity 262145", false, 262145, 1024, 0, false},
      {"window 256", false, 100, 256, 0, false}, {"negative heads", true, 100, 1024, -1, false},
      {"capacity 1", true, 1, 512, 0, true},     {"capacity 262144", true, 262144, 1024, 0, true},
  };
  for (const Row& row : rows) {
    if (row.ok) {
      EXPECT_NO_THROW(GemmaCache(row.full, row.capacity, row.window, row.heads)) << row.name;
    } else {
      try {
        GemmaCache(row.full, row.capacity, row.window, row.heads);
        // Reached only if the constructor accepted the bad values. An exception of another type is
        // not caught below and fails the test as well.
        ADD_FAILURE() << row.name;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid Gemma cache capacity") << row.name;
      }
    }
  }
  GemmaCache sliding(false, 12288, 1024, 0);
  // A sliding cache stores no more than its window, so the requested 12288 is cut to 1024.
  EXPECT_EQ(sliding.capacity, 1024);
  EXPECT_EQ(sliding.kv_heads, 8);
  // A head count of 0 takes the default from the dimensions; any positive count replaces it.
  EXPECT_EQ(GemmaCache(true, 12288, 512, 2).kv_heads, 2);
}

mx::array rows_of(const GemmaCache& c, int t) { return mx::zeros({1, c.kv_heads, t, c.head_dim}, mx::bfloat16); }

// Under single-row appends storage grows by 256 rows at a time up to the window, while append
// returns only the filled part: at position 257 there are 512 rows stored and 257 returned. From
// 1024 on both numbers stay at 1024.
TEST(GemmaCache, SlidingStorageGrowsInStepsAndTurns) {
  GemmaCache c(false, 4096, 1024, 0, small_dims());
  struct Expect {
    int position;
    int rows;
    int returned;
  };
  std::map<int, Expect> checks = {{1, {1, 256, 1}},       {256, {256, 256, 256}},   {257, {257, 512, 257}},
                                  {768, {768, 768, 768}}, {769, {769, 1024, 769}},  {1024, {1024, 1024, 1024}},
                                  {1500, {1500, 1024, 1024}}};
  for (int p = 1; p <= 1500; ++p) {
    auto [k, v] = c.append(rows_of(c, 1), rows_of(c, 1));
    auto it = checks.find(p);
    if (it == checks.end()) continue;
    EXPECT_EQ(c.keys->shape(2), it->second.rows) << p;
    EXPECT_EQ(k.shape(2), it->second.returned) << p;
  }
  // Five tokens after single-token decoding: the last 1023 rows and the new ones.
  std::optional<mx::array> mask = c.mask(5);
  // The first new query, position 1500, needs the 1023 rows 477 to 1499, but the fifth needs only
  // 1019 older ones. The surplus has to be hidden, so a mask is required here.
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->shape(), (mx::Shape{5, 1028}));
  auto [k, v] = c.append(rows_of(c, 5), rows_of(c, 5));
  EXPECT_EQ(k.shape(2), 1028);

  GemmaCache fresh(false, 4096, 1024, 0, small_dims());
  // While everything fits the window, plain causal order is enough and no mask is returned.
  EXPECT_FALSE(fresh.mask(300));
  fresh.append(rows_of(fresh, 300), rows_of(fresh, 300));
  // A first chunk larger than one step is stored at its exact size. The next single row then adds
  // a full step of 256, giving 556.
  EXPECT_EQ(fresh.keys->shape(2), 300);
  EXPECT_EQ(fresh.write, 300);
  EXPECT_FALSE(fresh.mask(1));
  fresh.append(rows_of(fresh, 1), rows_of(fresh, 1));
  EXPECT_EQ(fresh.keys->shape(2), 556);
  EXPECT_EQ(fresh.write, 301);
}

TEST(GemmaCache, FullStorageRefusalsAndRollbackProtocol) {
  GemmaCache c(true, 100, 1024, 0, small_dims());
  c.append(rows_of(c, 95), rows_of(c, 95));
  // Growth is held to the capacity of 100 and does not go on to a full step of 256.
  EXPECT_EQ(c.keys->shape(2), 100);
  // 95 + 6 is one over the capacity. Both mask and append refuse it, and the position must not
  // move; 95 + 5 fits exactly.
  EXPECT_THROW(c.mask(6), std::invalid_argument);
  EXPECT_THROW(c.append(rows_of(c, 6), rows_of(c, 6)), std::invalid_argument);
  EXPECT_EQ(c.position, 95);
  EXPECT_FALSE(c.mask(5));

  struct Row {
    const char* name;
    mx::array k;
    mx::array v;
  };
  // Each pair would fit the five remaining rows, so the refusal can only come from the type or
  // shape of the tensors.
  const Row bad[] = {
      {"float16 keys", mx::zeros({1, 1, 2, 32}, mx::float16), mx::zeros({1, 1, 2, 32}, mx::bfloat16)},
      {"head dim 128", mx::zeros({1, 1, 2, 128}, mx::bfloat16), mx::zeros({1, 1, 2, 128}, mx::bfloat16)},
      {"values of another shape", mx::zeros({1, 1, 2, 32}, mx::bfloat16), mx::zeros({1, 1, 3, 32}, mx::bfloat16)},
  };
  for (const Row& row : bad) {
    try {
      c.append(row.k, row.v);
      ADD_FAILURE() << row.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid Gemma cache tensor") << row.name;
    }
    EXPECT_EQ(c.position, 95) << row.name;
  }

  c.append(rows_of(c, 2), rows_of(c, 2));
  // The second argument has to match the size of the last append, which is 2 here.
  EXPECT_THROW(c.rollback(0, 9), std::invalid_argument);
  // Keeps both rows, so the position stays at 97, yet it still uses up the one rollback allowed
  // per append; the same call right after it is refused.
  c.rollback(1, 2);
  EXPECT_EQ(c.position, 97);
  EXPECT_EQ(c.last_append, 0);
  EXPECT_THROW(c.rollback(0, 2), std::invalid_argument);

  GemmaCache s(false, 100, 1024, 0, small_dims());
  EXPECT_THROW(s.handoff(), std::logic_error);
  EXPECT_THROW(s.fallback_handoff(), std::logic_error);
  s.append(rows_of(s, 2), rows_of(s, 2));
  s.rollback(0, 2);
  EXPECT_EQ(s.position, 1);
  // The write index moves back together with the position, so the next append overwrites the
  // dropped row.
  EXPECT_EQ(s.write, 1);
  auto [fk, fv] = s.fallback_handoff();
  EXPECT_EQ(fk.shape(2), 1);
}

}  // namespace
}  // namespace quorin
