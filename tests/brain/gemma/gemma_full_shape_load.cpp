// The public loader on a folder with every tensor of the 48-layer model at its
// real name, shape and dtype, the data in holes on disk: all blocks and caches
// load with the production widths (about 6.7 GB resident while it runs, so ctest
// starts it first, beside few others).
#include "brain/gemma/gemma_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <vector>

namespace quorin {
namespace {

namespace mx = mlx::core;

TEST(GemmaFullShape, SparseFolderLoadsAllFortyEightBlocks) {
  const std::filesystem::path folder = std::filesystem::path(QUORIN_BINARY_DIR) / "fixtures/gemma_full_shape";
  std::vector<std::int32_t> rows(256);
  std::iota(rows.begin(), rows.end(), 0);
  GemmaModel model(folder, rows.data(), rows.size(), 12288);
  ASSERT_EQ(model.blocks().size(), 48u);
  ASSERT_EQ(model.caches().size(), 48u);
  EXPECT_EQ(model.hidden(), 3840);
  for (int i = 0; i < 48; ++i) {
    const GemmaBlock& b = model.blocks()[static_cast<std::size_t>(i)];
    const GemmaCache& c = model.caches()[static_cast<std::size_t>(i)];
    const bool full = i % 6 == 5;
    EXPECT_EQ(b.full, full) << i;
    EXPECT_EQ(c.full, full) << i;
    EXPECT_EQ(c.capacity, full ? 12288 : 1024) << i;
    EXPECT_EQ(c.kv_heads, full ? 1 : 8) << i;
    EXPECT_EQ(b.projections[0].weight.shape(), (mx::Shape{full ? 8192 : 4096, 480})) << i;
    EXPECT_EQ(b.projections[3].weight.shape(), (mx::Shape{3840, full ? 1024 : 512})) << i;
    EXPECT_EQ(b.rope_periods.has_value(), full) << i;
  }
  EXPECT_EQ(model.final_norm().shape(), (mx::Shape{3840}));
  EXPECT_EQ(model.vocabulary().tables().allowed_weight.shape(), (mx::Shape{256, 480}));
  // One decoding step runs on the zero weights without a shape fault.
  std::int32_t token = 2;
  mx::array h = model.step(&token, 1, true);
  EXPECT_EQ(h.shape(), (mx::Shape{1, 1, 3840}));
  EXPECT_EQ(model.caches()[47].position, 1);
}

}  // namespace
}  // namespace quorin
