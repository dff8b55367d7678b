// The voice-activity network against an independent NumPy evaluation of the same
// seeded weights, the resource checks, and the probe's staggered streams.
#include "voice/detect/silero_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin {
namespace {

// Runs the voice-activity network over one stored signal and compares its probabilities with
// reference values, keyed by the sample offset at which a stream starts. The model and the
// reference data are loaded once, on first use, and shared by the tests, while each test builds
// its own streams or probe because those carry state from window to window. Window i of a stream
// with offset o covers 512 samples from o + 512 * i. Times are in milliseconds at 16 samples each
// and name the end of a chunk or window. The resource test writes its own weight files to a
// temporary directory.
std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QUORIN_BINARY_DIR) / "fixtures" / "voice" / name;
}

const nlohmann::json& reference() {
  static const nlohmann::json data = [] {
    std::ifstream in(fixture("silero_reference.json"));
    return nlohmann::json::parse(in);
  }();
  return data;
}

std::shared_ptr<const SileroModel> model() {
  static const auto m = load_silero_model(fixture("silero.bin"));
  return m;
}

std::vector<float> signal() { return reference().at("signal").get<std::vector<float>>(); }

TEST(SileroModel, EachStreamMatchesTheNumpyNetwork) {
  const std::vector<float> x = signal();
  for (const char* offset : {"0", "256"}) {
    const auto want = reference().at("streams").at(offset).get<std::vector<double>>();
    // A new SileroStreams for each offset gives a zero starting state. The windows must then go in
    // order, because each result also depends on the state left by the ones before it.
    SileroStreams streams(model(), 1);
    const std::size_t start = std::stoul(offset);
    for (std::size_t i = 0; i < want.size(); ++i) {
      const float got = streams.infer(streams.stream(0), x.data() + start + i * 512);
      EXPECT_NEAR(got, want[i], 1e-5) << "offset " << offset << " window " << i;
    }
  }
}

TEST(SileroModel, ProbeStaggersTwoStreamsAndRecordsInTimeOrder) {
  const std::vector<float> x = signal();
  const auto s0 = reference().at("streams").at("0").get<std::vector<double>>();
  const auto s1 = reference().at("streams").at("256").get<std::vector<double>>();
  NativeVoiceProbe probe(model());
  const double t0 = 1000.0;  // session time of sample 0's start
  // The first 320-sample frame completes no window.
  probe.feed(x.data(), 320, t0 + 20);
  // A time of -1 marks that no result has been recorded yet.
  EXPECT_EQ(probe.latest.time_ms, -1.0);
  EXPECT_EQ(probe.samples_since_result, 320u);
  EXPECT_TRUE(probe.current());
  std::size_t fed = 320;
  while (fed + 320 <= 4480) {
    // The time passed to feed() belongs to the end of the chunk, so the frame that starts at fed
    // is stamped with fed + 320 samples, 20 ms after the frame before it.
    probe.feed(x.data() + fed, 320, t0 + (fed + 320) / 16.0);
    fed += 320;
  }
  // Results every 256 samples: the newest window ends at the largest multiple of 256
  // fed, stream 0's at multiples of 512, stream 1's in between.
  const auto rounded = [](double p) { return std::nearbyint(p * 100000.0) / 100000.0; };
  // Worked through: the loop stops at fed = 4480, so the newest window ends at 17 * 256 = 4352.
  // That is no multiple of 512, so it is stream 1's, with index (4352 - 256) / 512 - 1 = 7. The
  // expected times are 1000 + 272 = 1272 for the latest result and 1256 for the previous one.
  const std::size_t last_end = (fed / 256) * 256;
  const bool stream0 = last_end % 512 == 0;
  const std::size_t index = stream0 ? last_end / 512 - 1 : (last_end - 256) / 512 - 1;
  EXPECT_DOUBLE_EQ(probe.latest.time_ms, t0 + last_end / 16.0);
  // The tolerance is wider than the 1e-5 used on raw results, since a tiny difference before
  // rounding can move the rounded value by a whole step of 1e-5.
  EXPECT_NEAR(probe.latest.probability, rounded(stream0 ? s0[index] : s1[index]), 1.5e-5);
  EXPECT_DOUBLE_EQ(probe.previous.time_ms, t0 + (last_end - 256) / 16.0);
  EXPECT_LT(probe.samples_since_result, 512u);
  // Probabilities are kept to five decimals.
  EXPECT_EQ(probe.latest.probability, rounded(probe.latest.probability));
}

TEST(SileroModel, ChunkCompletingTwoWindowsRecordsTheLaterOneAsLatest) {
  const std::vector<float> x = signal();
  NativeVoiceProbe probe(model());
  // One 1024-sample chunk: stream 0 ends windows at 512 and 1024, stream 1 at 768,
  // recorded stream by stream; the history still ends at 1024.
  probe.feed(x.data(), 1024, 64.0);
  // The chunk ends at 64 ms, which is sample 1024. The window ending at 768 lies 256 samples, or
  // 16 ms, earlier, which gives 48 for the previous result.
  EXPECT_DOUBLE_EQ(probe.latest.time_ms, 64.0);
  EXPECT_DOUBLE_EQ(probe.previous.time_ms, 48.0);
  EXPECT_EQ(probe.samples_since_result, 0u);
  // The last recorded result is stream 1's window ending at 768.
  const auto s1 = reference().at("streams").at("256").get<std::vector<double>>();
  // latest follows window time but probability follows recording order, so after this chunk the
  // two come from different windows.
  EXPECT_NEAR(probe.probability, s1[0], 1.5e-5);
}

TEST(SileroModel, ThresholdAndResetRules) {
  const std::vector<float> x = signal();
  NativeVoiceProbe low(model(), 2, 0.0);  // every result is speech
  low.feed(x.data(), 1024, 64.0);
  // Stream 1's window at 48 ms is recorded after stream 0's at 64 ms, and the speech time must not
  // move back to it.
  EXPECT_DOUBLE_EQ(low.speech_at_ms, 64.0);
  NativeVoiceProbe high(model(), 2, 1.0);
  high.feed(x.data(), 1024, 64.0);
  // With a threshold of 1.0 no result counts as speech, and the time keeps its initial 0.
  EXPECT_EQ(high.speech_at_ms, 0.0);

  // reset() clears the running values but leaves the history alone, so latest still shows the
  // result from before the reset.
  const VoiceProbability before = low.latest;
  low.reset();
  EXPECT_EQ(low.probability, 0.0);
  EXPECT_EQ(low.speech_at_ms, 0.0);
  EXPECT_EQ(low.samples_since_result, 0u);
  EXPECT_EQ(low.latest.time_ms, before.time_ms);
  // After a reset stream 0 needs 512 samples again and starts from zero state.
  low.feed(x.data(), 511, 100.0);
  EXPECT_EQ(low.latest.time_ms, before.time_ms);
  // The window closes on exactly the 512th sample, one sample or 0.0625 ms later. Stream 1 would
  // need 256 + 512 = 768 samples, so the result can only be stream 0's, and it equals the first
  // reference value only if the old state is gone.
  low.feed(x.data() + 511, 1, 100.0625);
  EXPECT_DOUBLE_EQ(low.latest.time_ms, 100.0625);
  const auto s0 = reference().at("streams").at("0").get<std::vector<double>>();
  EXPECT_NEAR(low.probability, s0[0], 1.5e-5);
}

TEST(SileroModel, StreamCountIsClampedAndStaggered) {
  struct Case {
    const char* name;
    unsigned asked;
    // The step is 512 divided by the stream count, cut to a whole number before it is multiplied.
    // Three streams step by 170, so the last skip is 340 and not 341.
    std::vector<std::uint64_t> skips;
  } cases[] = {
      {"none becomes one", 0, {0}},
      {"two", 2, {0, 256}},
      {"three", 3, {0, 170, 340}},
      {"nine becomes eight", 9, {0, 64, 128, 192, 256, 320, 384, 448}},
  };
  for (const auto& c : cases) {
    SileroStreams s(model(), c.asked);
    ASSERT_EQ(s.size(), c.skips.size()) << c.name;
    for (std::size_t i = 0; i < c.skips.size(); ++i) EXPECT_EQ(s.stream(i).skip, c.skips[i]) << c.name;
  }
  // A null model is refused at construction, before there is a stream to run.
  EXPECT_THROW(SileroStreams(nullptr, 2), std::invalid_argument);
}

TEST(SileroModel, ResourceChecksRefuseBadBlobs) {
  const auto dir = std::filesystem::temp_directory_path() / "quorin_silero_blobs";
  std::filesystem::create_directories(dir);
  // All weights are finite, so the size rows can fail only on their size and the NaN row only on
  // its one bad value.
  std::vector<float> good(SileroModel::kWeightCount, 0.01f);
  std::vector<float> nan_inside = good;
  nan_inside[123456] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> short_blob(SileroModel::kWeightCount - 1, 0.01f);
  std::vector<float> long_blob(SileroModel::kWeightCount + 1, 0.01f);
  struct Case {
    const char* name;
    // Raw file content, built with an explicit length so that zero bytes are kept. 973317 leaves a
    // remainder of 1 when divided by 4. 4194308 is 4 MiB plus 4, still whole floats, so only the
    // size limit can refuse it.
    std::string bytes;
    const char* error;
  } cases[] = {
      {"one float short", std::string(reinterpret_cast<const char*>(short_blob.data()), short_blob.size() * 4),
       "Invalid VAD weights"},
      {"one float long", std::string(reinterpret_cast<const char*>(long_blob.data()), long_blob.size() * 4),
       "Invalid VAD weights"},
      {"not whole floats", std::string(973317, '\0'), "Invalid native VAD resource"},
      {"empty", std::string(), "Invalid native VAD resource"},
      {"over 4 MiB", std::string(4194308, '\0'), "Invalid native VAD resource"},
      {"a NaN", std::string(reinterpret_cast<const char*>(nan_inside.data()), nan_inside.size() * 4),
       "Nonfinite native VAD weight"},
  };
  for (const auto& c : cases) {
    const auto path = dir / "blob.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded. Truncation removes the previous row's bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    try {
      load_silero_model(path);
      // Without this line, a blob that loads without an exception would pass unnoticed.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  // The inner handler checks the message and rethrows, so the outer macro can still check the
  // exception type.
  EXPECT_THROW(
      {
        try {
          load_silero_model(dir / "missing.bin");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Missing bundled native VAD resource");
          throw;
        }
      },
      std::runtime_error);
  nan_inside[7] = std::numeric_limits<float>::infinity();
  // Takes the NaN out again, leaving the infinity at index 7 as the only bad weight. The
  // constructor checks the weights itself, with its own exception text, so weights that do not
  // come through the loader are covered too.
  nan_inside[123456] = 0.0f;
  try {
    SileroModel m(nan_inside);
    ADD_FAILURE() << "an infinite weight was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Non-finite VAD weight");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorin
