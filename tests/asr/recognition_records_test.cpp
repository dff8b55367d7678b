/*
 * Pins the default options, their conversion for the decoder and the numbers behind the status
 * values, without loading a model.
 */
#include "asr/recognition_records.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

TEST(RecognitionRecords, DefaultOptionsAskForGreedyEnglishWithLightPenalty) {
  const QwenTranscriptionOptions o;
  EXPECT_EQ(o.max_tokens, 128u);
  EXPECT_FLOAT_EQ(o.repetition_penalty, 1.05f);
  EXPECT_EQ(o.no_repeat_ngram, 0u);
  EXPECT_EQ(o.temperature, 0.0f);
  EXPECT_TRUE(o.context.empty());
  // An ASSERT, because the next line reads the optional and must not do so when it is empty.
  ASSERT_TRUE(o.language.has_value());
  EXPECT_EQ(*o.language, "en");
}

TEST(RecognitionRecords, GenerationOptionsAreTheFirstFourFields) {
  QwenTranscriptionOptions o;
  // All four values differ from the defaults, so a conversion that ignored the options would fail.
  o.max_tokens = 4096;
  o.repetition_penalty = 1.0f;
  o.no_repeat_ngram = 3;
  o.temperature = 0.7f;
  const QwenGenerationOptions g = o.generation();
  EXPECT_EQ(g.max_tokens, 4096u);
  EXPECT_EQ(g.repetition_penalty, 1.0f);
  EXPECT_EQ(g.no_repeat_ngram, 3u);
  EXPECT_FLOAT_EQ(g.temperature, 0.7f);
}

TEST(RecognitionRecords, ResultStartsAtTokenLimitWithStableStatusValues) {
  const QwenTranscription t;
  EXPECT_EQ(t.status, GenerationStatus::token_limit);
  // The numbers are fixed one by one, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<std::uint32_t>(GenerationStatus::end_token), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(GenerationStatus::token_limit), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(GenerationStatus::cancelled), 2u);
}

}  // namespace
}  // namespace quorin
