/*
 * Checks match_game_rule by rule number against short model replies. One test runs rule 1 over a
 * table of texts and compares the matched flag, naming the row on failure. The other reads group
 * offsets from rules 14 and 19, then covers texts and arguments that are refused.
 */
#include "brain/api/game_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin {
namespace {

TEST(GemmaGameRules, StopRuleFindsAnotherSpeakersTurn) {
  struct Row {
    const char* name;
    std::string text;
    bool stops;
  };
  const Row rows[] = {
      {"SpeechOnly", "happy: Let's go!\nACT:F:player", false},
      {"TargetIsNotATurn", "ACT:F:player\nSAY: coming", false},
      {"PlayerTurnOnNewLine", "Woof!\nACT:F:player\nPlayer: now sit", true},
      {"CaselessAtStart", "USER: hello", true},
      {"WorldReport", "ACT:S:-\n  world : the door opens", true},
      {"WordInsideSpeech", "I asked the player: ready?", false},
  };
  for (const Row& row : rows) EXPECT_EQ(match_game_rule(1, row.text).matched, row.stops) << row.name;
}

TEST(GemmaGameRules, GroupsOffsetsAndRefusals) {
  const std::string line = "ACT:G:o12:{\"speed\":2}";
  const GameMatch act = match_game_rule(14, line);
  ASSERT_TRUE(act.matched);
  // Groups are half-open byte ranges: in "ACT:G:o12:" the G sits at offset 4, so its group is 4 to
  // 5.
  EXPECT_EQ(act.groups[1], (std::pair<std::size_t, std::size_t>{4, 5}));
  EXPECT_EQ(line.substr(act.groups[2].first, act.groups[2].second - act.groups[2].first), "o12");
  EXPECT_EQ(line.substr(act.groups[3].first), "{\"speed\":2}");
  const GameMatch bare = match_game_rule(14, std::string("ACT:N:-"));
  ASSERT_TRUE(bare.matched);
  EXPECT_EQ(bare.groups[3], (std::pair<std::size_t, std::size_t>{0, 0})) << "a group that took no part";
  EXPECT_FALSE(match_game_rule(14, std::string("ACT:F:player:")).matched);

  // The carriage return at 1 and the newline at 2 form one separator, 1 to 3; from offset 3 just
  // "b" is left.
  const std::string lines = "a\r\nb";
  const GameMatch separator = match_game_rule(19, lines, 0);
  EXPECT_EQ(separator.groups[0], (std::pair<std::size_t, std::size_t>{1, 3}));
  EXPECT_FALSE(match_game_rule(19, lines, 3).matched);
  EXPECT_TRUE(match_game_rule(20, std::string("-1.5e3")).matched);
  EXPECT_FALSE(match_game_rule(0, std::string()).matched);

  EXPECT_THROW(match_game_rule(21, std::string("x")), std::out_of_range);
  try {
    // A start of 9 lies beyond the three characters.
    match_game_rule(1, std::string("abc"), 9);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Game rule match failed");
  }
}

}  // namespace
}  // namespace quorin
