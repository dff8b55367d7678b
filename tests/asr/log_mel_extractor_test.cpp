/*
 * Checks the log-mel extractor against stored reference arrays, at its frame-count and capacity
 * limits, and for identical output on pools of different sizes. An extractor is built with a
 * capacity in samples, and compute returns a view of 128 bands, each a run of view.frames values,
 * so band b at frame f is data[b * frames + f]. One extractor serves many calls, including calls
 * after a refused one.
 */
#include "asr/frontend/log_mel_extractor.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "platform/cpu_pool.h"
#include "tests/asr/asr_fixture.h"
#include "tests/support/pool_threads.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

TEST(LogMelExtractor, MatchesNumpyReference) {
  LogMelExtractor extractor(480320);
  for (const char* name : {"tone", "click", "noise_400", "edge_160", "edge_321", "silence"}) {
    SCOPED_TRACE(name);
    mx::array pcm = testing::asr_reference().at(std::string("pcm_") + name);
    mx::array expected = testing::asr_reference().at(std::string("mel_") + name);
    mx::eval(pcm, expected);
    const LogMelView view = extractor.compute(pcm.data<float>(), pcm.size());
    // A frame stands for 160 samples, and a remainder shorter than that adds none.
    ASSERT_EQ(view.frames, pcm.size() / 160);
    ASSERT_EQ(static_cast<std::size_t>(expected.shape(1)), view.frames);
    const float* want = expected.data<float>();
    float worst = 0.0f;
    for (std::size_t i = 0; i < 128 * view.frames; ++i) worst = std::max(worst, std::abs(view.data[i] - want[i]));
    EXPECT_LT(worst, 1e-4f);
  }
}

TEST(LogMelExtractor, FrameCountEdges) {
  LogMelExtractor extractor(1600);
  // One sample longer than the capacity, so the oversized call below still points at real memory
  // and is refused for its length alone.
  std::vector<float> pcm(1601, 0.25f);
  struct Row {
    const char* name;
    std::size_t n;
    std::size_t frames;
  };
  for (const Row& row : {Row{"one sample", 1, 0}, Row{"just under a hop", 159, 0}, Row{"one hop", 160, 1},
                         Row{"one hop and a bit", 319, 1}, Row{"whole capacity", 1600, 10}}) {
    SCOPED_TRACE(row.name);
    const LogMelView view = extractor.compute(pcm.data(), row.n);
    EXPECT_EQ(view.frames, row.frames);
    // With no frames the view's pointer is null, so callers must look at frames before reading
    // data.
    EXPECT_EQ(view.data == nullptr, row.frames == 0);
  }
  EXPECT_THROW(
      {
        try {
          extractor.compute(pcm.data(), 1601);
        } catch (const std::length_error& e) {
          EXPECT_STREQ(e.what(), "Feature input exceeds capacity");
          // Rethrown so that EXPECT_THROW still sees the exception type after the message has been
          // checked.
          throw;
        }
      },
      std::length_error);
}

TEST(LogMelExtractor, SilenceSitsAtTheFloorAndAClickFloorsTheRest) {
  LogMelExtractor extractor(32000);
  std::vector<float> pcm(32000, 0.0f);
  LogMelView view = extractor.compute(pcm.data(), pcm.size());
  ASSERT_EQ(view.frames, 200u);
  // With the (v + 4) / 4 scaling noted below, -1.5 corresponds to a log value of -10. All values
  // are equal here, so the floor 8 below the peak changes nothing.
  for (std::size_t i = 0; i < 128 * view.frames; ++i) ASSERT_FLOAT_EQ(view.data[i], -1.5f);

  // A lone click: every value is at least (peak - 8 + 4) / 4, and frames far
  // from the click sit exactly there.
  pcm[16000] = 1.0f;
  view = extractor.compute(pcm.data(), pcm.size());
  float peak = -100.0f;
  for (std::size_t i = 0; i < 128 * view.frames; ++i) peak = std::max(peak, view.data[i]);
  // This peak is already scaled, so the 8 log units between peak and floor become 8 / 4 = 2.
  const float floor = peak - 2.0f;
  for (std::size_t i = 0; i < 128 * view.frames; ++i) ASSERT_GE(view.data[i], floor - 1e-6f);
  EXPECT_NEAR(view.data[0], floor, 1e-6f);
  EXPECT_NEAR(view.data[127 * view.frames + 10], floor, 1e-6f);
  // Sample 16000 falls at frame 16000 / 160 = 100, so a middle band there must rise above the
  // floor.
  EXPECT_GT(view.data[64 * view.frames + 100], floor + 0.5f);
}

// The frames are spread over the pool: any pool gives the same bits, and the
// floor follows the loudest frame wherever it falls (here a click near the end,
// in the last task's frames, over a quiet tone).
TEST(LogMelExtractor, TheSameBitsOnAnyPool) {
  constexpr std::size_t kSamples = 48000;
  std::vector<float> pcm(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) pcm[i] = 0.01f * std::sin(0.05f * static_cast<float>(i));
  // Sample 46000 lies in frame 287 of 300.
  pcm[kSamples - 2000] = 1.0f;
  LogMelExtractor extractor(kSamples);
  const testing::KeepPoolThreads keep;
  platform::CpuPool::shared().set_threads(1);
  LogMelView view = extractor.compute(pcm.data(), pcm.size());
  // Copied, so the reference does not depend on the view's memory once compute runs again.
  const std::vector<float> want(view.data, view.data + 128 * view.frames);
  const float peak = *std::max_element(want.begin(), want.end());
  // The minimum sits exactly on the floor, which shows that clamping is active in the output being
  // compared.
  EXPECT_FLOAT_EQ(*std::min_element(want.begin(), want.end()), peak - 2.0f);
  for (unsigned threads : {2u, 3u, 8u, 16u}) {
    platform::CpuPool::shared().set_threads(threads);
    view = extractor.compute(pcm.data(), pcm.size());
    EXPECT_EQ(std::vector<float>(view.data, view.data + 128 * view.frames), want) << threads << " threads";
  }
}

TEST(LogMelExtractor, RefusesBadCapacityAndMissingAudio) {
  struct Row {
    const char* name;
    std::uint64_t capacity;
  };
  // Both values lie just outside the accepted range: 160 is accepted below, and twenty minutes at
  // 16000 samples per second is 19200000.
  for (const Row& row : {Row{"below one hop", 159}, Row{"above twenty minutes", 19200001}}) {
    SCOPED_TRACE(row.name);
    try {
      LogMelExtractor bad(row.capacity);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid feature capacity");
    }
  }
  LogMelExtractor extractor(160);
  float one = 0.0f;
  // The unary plus turns each lambda into a plain function pointer, giving the braced list a
  // single element type. The null pointer and the zero count are tried separately, each with the
  // other argument valid.
  for (auto call : {+[](LogMelExtractor& x, float*) { x.compute(nullptr, 10); },
                    +[](LogMelExtractor& x, float* s) { x.compute(s, 0); }}) {
    try {
      call(extractor, &one);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Missing feature audio");
    }
  }
  // The capacity check comes first, and a failed call leaves the extractor usable.
  EXPECT_THROW(extractor.compute(nullptr, 161), std::length_error);
  std::vector<float> pcm(160, 0.1f);
  EXPECT_EQ(extractor.compute(pcm.data(), 160).frames, 1u);
}

}  // namespace
}  // namespace quorin
