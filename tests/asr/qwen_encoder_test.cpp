/*
 * Runs a small encoder over stored features and compares its embeddings with stored reference
 * output, then checks what an observer sees and which weights, capacities and features are
 * refused. Raw frames go in through encode, while forward takes a 1 x 128 x frames tensor and
 * reports each stage to the observer. Results must not depend on earlier calls, so one encoder is
 * reused across lengths and after an observer has thrown. Refusals must be std::invalid_argument
 * with the exact text.
 */
#include "asr/encoder/qwen_encoder.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/asr/asr_fixture.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

// The default capacity equals the longest reference input, 6000 frames.
QwenEncoder tiny_encoder(std::uint64_t capacity = 6000) {
  return QwenEncoder(testing::asr_weights(), testing::tiny_encoder_dims(), capacity);
}

// The largest absolute difference over all elements, so a single wrong value is enough to fail a
// comparison.
float worst_difference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(a - b)).item<float>();
}

TEST(QwenEncoder, EmbeddingsMatchNumpyForward) {
  QwenEncoder encoder = tiny_encoder();
  // 1 frame: one short chunk; 101: a padded second chunk; 850: two attention
  // windows under the block mask; 3201: the stem in groups of 32 chunks;
  // 6000: batched windows with a padded last window.
  struct Row {
    int frames;
    int embeddings;
  };
  // A full chunk of 100 frames gives 13 embeddings, as three halvings that round up take 100 to
  // 50, 25 and 13. So 850 frames give 8 x 13 plus 7 for the last 50, which is 111, and 3201 give
  // 32 x 13 + 1 = 417. The single frame comes again at the end to show that the longest run leaves
  // nothing behind in the encoder.
  for (const Row& row : {Row{1, 1}, Row{101, 14}, Row{850, 111}, Row{3201, 417}, Row{6000, 780}, Row{1, 1}}) {
    SCOPED_TRACE(row.frames);
    mx::array features = testing::asr_reference().at("features_" + std::to_string(row.frames));
    mx::array expected = testing::asr_reference().at("embeddings_" + std::to_string(row.frames));
    // MLX arrays are lazy, so the features must be evaluated before their data pointer is used.
    mx::eval(features);
    ASSERT_EQ(QwenEncoder::embedding_count(row.frames), static_cast<std::size_t>(row.embeddings));
    mx::array out = encoder.encode(features.data<float>(), row.frames, {});
    ASSERT_EQ(out.shape(), (mx::Shape{row.embeddings, encoder.config().output_dim}));
    ASSERT_EQ(out.dtype(), mx::float32);
    const float scale = mx::max(mx::abs(expected)).item<float>();
    // Guards the relative bound below: against a reference of near zeros, an output of zeros would
    // pass.
    EXPECT_GT(scale, 0.1f);
    EXPECT_LT(worst_difference(out, expected), 2e-4f * (1.0f + scale));
  }
}

TEST(QwenEncoder, ObserverSeesEveryStageInOrder) {
  QwenEncoder encoder = tiny_encoder();
  mx::array features = testing::asr_reference().at("features_101");
  std::vector<unsigned> stages;
  std::vector<mx::Shape> shapes;
  mx::array out = encoder.forward(mx::reshape(features, {1, 128, 101}),
                                  [&](unsigned stage, const mx::array& a) {
                                    stages.push_back(stage);
                                    shapes.push_back(a.shape());
                                  },
                                  true);
  // The exact list, so a stage that is skipped, repeated or reported out of order fails. The
  // numbers have gaps by design.
  EXPECT_EQ(stages, (std::vector<unsigned>{0, 1, 2, 3, 4, 10, 11, 40, 41}));
  // The 101 frames become two chunks of 100, the second padded. The first stage halves 128 bins
  // and 100 frames to 64 x 50, with 16 channels last.
  EXPECT_EQ(shapes[0], (mx::Shape{2, 64, 50, 16}));
  EXPECT_EQ(shapes[3], (mx::Shape{2, 13, 128}));
  // Of the 2 x 13 rows, the padded chunk keeps just the one its single real frame gives: 13 + 1 =
  // 14.
  EXPECT_EQ(shapes[4], (mx::Shape{14, 128}));
  EXPECT_EQ(shapes[8], (mx::Shape{14, 128}));

  // An observer that throws leaves the encoder usable.
  EXPECT_THROW(encoder.forward(mx::reshape(features, {1, 128, 101}),
                               [](unsigned stage, const mx::array&) {
                                 // Throws partway, after stages 0 to 4 have been reported, so the
                                 // run is abandoned with work already done.
                                 if (stage == 10) throw std::runtime_error("stop");
                               },
                               false),
               std::runtime_error);
  // The difference must be exactly zero, which also shows that encode and forward agree on the
  // same frames.
  mx::array again = encoder.encode(mx::array(features).data<float>(), 101, {});
  EXPECT_EQ(worst_difference(again, out), 0.0f);
}

TEST(QwenEncoder, RefusesBadWeightsWithTheirNames) {
  using Map = std::unordered_map<std::string, mx::array>;
  struct Row {
    const char* name;
    std::function<void(Map&)> edit;
    const char* message;
  };
  // The messages drop the "audio_tower." prefix. MLX keeps a convolution kernel's input channels
  // last, so the final 2 in 16 x 3 x 3 x 2 is what makes the stem kernel wrong.
  const std::vector<Row> rows = {
      {"missing layer bias", [](Map& m) { m.erase("audio_tower.layers.1.fc2.bias"); },
       "Missing encoder tensor: layers.1.fc2.bias"},
      {"stem kernel with two input channels",
       [](Map& m) { m.insert_or_assign("audio_tower.conv2d1.weight", mx::zeros({16, 3, 3, 2})); },
       "Invalid encoder tensor: conv2d1.weight"},
      {"integer tensor",
       [](Map& m) { m.insert_or_assign("audio_tower.proj1.bias", mx::zeros({128}, mx::int32)); },
       "Invalid encoder tensor: proj1.bias"},
      {"flat output convolution of another width",
       [](Map& m) { m.insert_or_assign("audio_tower.conv_out.weight", mx::zeros({128, 480 * 16})); },
       "Invalid encoder tensor: conv_out.weight"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Map weights = testing::asr_weights();
    row.edit(weights);
    try {
      QwenEncoder(std::move(weights), testing::tiny_encoder_dims(), 100);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
  // The file loader knows only the production widths: the tiny file fails on its first tensor.
  try {
    QwenEncoder(testing::asr_model_file(), false, 100);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid encoder tensor: conv_out.weight");
  }
  // The same file with a capacity of 100 is refused for a tensor, so this message also shows that
  // the capacity is checked before the weights.
  for (std::uint64_t capacity : {std::uint64_t{0}, std::uint64_t{120001}}) {
    try {
      QwenEncoder(testing::asr_model_file(), false, capacity);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid encoder frame capacity");
    }
  }
}

TEST(QwenEncoder, RefusesBadFeatures) {
  QwenEncoder encoder = tiny_encoder(200);
  // Holds 201 frames, one past the capacity, so the over-capacity call still points at a buffer as
  // long as it claims.
  std::vector<float> features(128 * 201, 0.0f);
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Each tensor departs from a float32 1 x 128 x frames input within capacity in one respect:
  // bins, dtype, batch or length.
  const std::vector<Row> rows = {
      {"null features", [&] { encoder.encode(nullptr, 10, {}); }, "Invalid encoder features"},
      {"no frames", [&] { encoder.encode(features.data(), 0, {}); }, "Invalid encoder features"},
      {"over capacity", [&] { encoder.encode(features.data(), 201, {}); }, "Invalid encoder features"},
      {"80 mel bins", [&] { encoder.forward(mx::zeros({1, 80, 10}), {}, false); }, "Invalid encoder feature tensor"},
      {"float16", [&] { encoder.forward(mx::zeros({1, 128, 10}, mx::float16), {}, false); },
       "Invalid encoder feature tensor"},
      {"batch of two", [&] { encoder.forward(mx::zeros({2, 128, 10}), {}, false); }, "Invalid encoder feature tensor"},
      {"tensor over capacity", [&] { encoder.forward(mx::zeros({1, 128, 201}), {}, false); },
       "Invalid encoder feature tensor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

}  // namespace
}  // namespace quorin
