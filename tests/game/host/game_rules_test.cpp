// The game side's rules are built at once when the host is made: every table builds,
// and a table that does not compile names itself and its rule.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "game/commands/command_tables.h"
#include "game/host/game_rules.h"
#include "game/intent/utterance_lexicon.h"
#include "game/runtime/runtime_rules.h"
#include "text/text_rule.h"

namespace quorin::game {
namespace {

TEST(GameRules, EveryTableBuildsAtOnce) {
  EXPECT_NO_THROW(build_game_rules());
  EXPECT_FALSE(commands::command_table_rules().empty());
  EXPECT_FALSE(runtime_table_rules().empty());
  for (int n = 1; n <= UtteranceLexicon::kRuleCount; ++n) {
    EXPECT_EQ(utterance_lexicon().has_rule(n), n != 222 && n != 223) << n;
  }
  // The searches keep the one-shot search's reading: caseless, ECMAScript white space.
  EXPECT_TRUE(quiet_command_rule().test(u"Quorin, please BE QUIET!"));
  EXPECT_TRUE(office_stop_rule().test(u"stop\u00a0right there"));
  EXPECT_TRUE(spoken_letter_rule().test(u"1, 2, Go"));
  EXPECT_FALSE(spoken_letter_rule().test(u"1, 2, 3"));
}

const TextRule& good_rule() {
  static const TextRule rule = compile_js_rule(u"^fine$", false);
  return rule;
}
const TextRule& broken_rule() {
  static const TextRule rule = compile_js_rule(u"(unclosed", false);
  return rule;
}

TEST(GameRules, ABrokenRuleNamesItsTable) {
  const std::vector<NamedRule> table = {{"good_rule", good_rule}, {"broken_rule", broken_rule}};
  try {
    build_named_rules("Command table", table);
    FAIL() << "a broken rule was built";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Command table rule broken_rule does not compile: Native JS rule compilation failed");
  }
  EXPECT_NO_THROW(build_named_rules("Command table", {{"good_rule", good_rule}}));
}

}  // namespace
}  // namespace quorin::game
