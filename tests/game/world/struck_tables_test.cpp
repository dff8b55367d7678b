#include "game/world/struck_tables.h"

#include "text/text_convert.h"

#include <gtest/gtest.h>


namespace quorin::game {
namespace {

TEST(StruckTables, EmotionDeltasKeepTheirOrder) {
  std::vector<std::string> names;
  std::vector<double> deltas;
  for (auto it = struck_emotions().begin(); it != struck_emotions().end(); ++it) {
    names.push_back(it.key());
    deltas.push_back(it.value().get<double>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"irritation", "sadness", "fear", "trust", "affection", "playfulness"}));
  EXPECT_EQ(deltas, (std::vector<double>{-0.25, 0.25, 0.15, -0.025, -0.15, -0.25}));
  EXPECT_EQ(&struck_emotions(), &struck_emotions());
}

TEST(StruckTables, Voices) {
  const struct {
    const char* name;
    const nlohmann::ordered_json& voice;
    const char* dump;
  } rows[] = {
      {"first blow", struck_annoyed_emotion(), R"({"style":"annoyed","emotion":"fear","intensity":0.65})"},
      {"second blow", struck_fear_emotion(), R"({"style":"annoyed","emotion":"fear","intensity":0.8})"},
      {"quiet", struck_quiet_emotion(), R"({"style":"quiet","emotion":"sad","intensity":0.9})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.voice.dump(), row.dump) << row.name;
}

TEST(StruckTables, Lines) {
  ASSERT_EQ(struck_stop_lines().size(), 4u);
  ASSERT_EQ(struck_mad_lines().size(), 4u);
  ASSERT_EQ(betrayal_lines().size(), 3u);
  EXPECT_EQ(struck_stop_lines()[0], "Stop that! What are you doing?");
  EXPECT_EQ(struck_mad_lines()[3], "Are you mad? I am on your side! I am your friend!");
  EXPECT_EQ(betrayal_lines()[1], "You... I trusted you.");
  const std::string& dashed = struck_stop_lines()[3];
  EXPECT_EQ(dashed.size(), 49u);
  EXPECT_EQ(utf8_to_utf16(dashed).size(), 47u);
  EXPECT_EQ(utf8_to_utf16(dashed)[4], u'\u2014');
  EXPECT_EQ(dashed.substr(0, 8), "What\xE2\x80\x94 ");
}

}  // namespace
}  // namespace quorin::game
