// The sentencepiece fixture: trained at build time by spm_train on the committed
// corpus, loadable by the library the speech engine uses, and lossless on text
// outside its pieces thanks to byte fallback.
#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <string>
#include <vector>

namespace {

struct RoundTrip {
  const char* name;
  const char* text;
};

class SentencepieceFixture : public ::testing::TestWithParam<RoundTrip> {
 protected:
  void SetUp() override {
    const auto status = sp.Load(std::string(QUORIN_BINARY_DIR) + "/fixtures/sentencepiece/tiny.model");
    ASSERT_TRUE(status.ok()) << status.ToString();
  }
  sentencepiece::SentencePieceProcessor sp;
};

TEST_P(SentencepieceFixture, EncodesAndDecodesBack) {
  std::vector<int> ids;
  ASSERT_TRUE(sp.Encode(GetParam().text, &ids).ok());
  ASSERT_FALSE(ids.empty());
  for (int id : ids) EXPECT_NE(id, sp.unk_id());
  std::string back;
  ASSERT_TRUE(sp.Decode(ids, &back).ok());
  EXPECT_EQ(back, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SentencepieceFixture,
    ::testing::Values(RoundTrip{"corpus_words", "Hello there, how are you today?"},
                      RoundTrip{"new_words", "Zebras quickly jump over fjords."},
                      RoundTrip{"outside_the_alphabet", "\xd0\xb6\xd0\xb0\xd1\x80 \xe2\x9c\xa8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SentencepieceFixtureModel, HasTheTrainedSizeAndSpecialIds) {
  sentencepiece::SentencePieceProcessor sp;
  ASSERT_TRUE(sp.Load(std::string(QUORIN_BINARY_DIR) + "/fixtures/sentencepiece/tiny.model").ok());
  EXPECT_EQ(sp.GetPieceSize(), 384);
  EXPECT_EQ(sp.pad_id(), 0);
  EXPECT_EQ(sp.unk_id(), 1);
  EXPECT_EQ(sp.bos_id(), 2);
  EXPECT_EQ(sp.eos_id(), 3);
}

}  // namespace
