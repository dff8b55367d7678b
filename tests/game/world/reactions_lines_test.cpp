/*
 * Drives take_line through a Harness whose clock and random draws the test sets. Most tests feed a
 * world, put a hand-made record into reactions.pending, take the line, and compare the text and
 * the state left behind. The order matters: feeding can itself leave a record waiting, so the
 * test's own record goes in after the feed. Refusals differ in what they leave: a line refused for
 * the gap after the last one stays pending, while one refused for the chatter budget or because
 * the world has changed is dropped.
 */
#include "game/world/reactions/game_reactions.h"
#include "tests/game/world/reactions_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace quorin::game {
namespace {

using testing::base_world;
using testing::Harness;
using testing::hostile;
using testing::Json;
using testing::record;
using testing::with_actors;

// Gives an empty string for a null line and for a line without a text, so a prefix check on a
// refused line fails as an ordinary expectation. The contains check must come first, because
// indexing a const Json with an absent key is not allowed.
std::string text_of(const Json& line) { return line.is_object() && line.contains("text") ? line["text"].get<std::string>() : ""; }

TEST(ReactionLineTaking, GapsAfterTheLastLine) {
  struct Row {
    const char* name;
    const char* kind;
    double since;
    bool held;
    bool interrupting;
    bool taken;
  };
  // Each gap is over at exactly its length: with the clock at 100000, a last line at 93501 (6499
  // ms ago) blocks "pet" and one at 93500 lets it through. The three "trap" rows share the same
  // 1000 ms and show that either the interrupting argument or the record's held mark lifts the gap
  // for that kind, while "pet" gets no such pass.
  const Row rows[] = {
      {"ordinary gap not over", "pet", 6499, false, false, false},
      {"ordinary gap over", "pet", 6500, false, false, true},
      {"fast kind not over", "gate_open", 1499, false, false, false},
      {"fast kind over", "gate_open", 1500, false, false, true},
      {"struck protest not over", "player_struck_dog", 1999, false, false, false},
      {"struck protest over", "player_struck_dog", 2000, false, false, true},
      {"critical has no gap", "player_critical", 0, false, false, true},
      {"interrupting key waits", "trap", 1000, false, false, false},
      {"interrupting key cutting in", "trap", 1000, false, true, true},
      {"interrupting key held", "trap", 1000, true, false, true},
      {"a calm kind cannot cut in", "pet", 1000, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.clock = 100000;
    h.feed(with_actors(base_world(), Json::array({hostile("g1", 500)})));
    h.reactions.pending = record(row.kind, h.clock);
    h.reactions.pending["observedEvent"] = true;
    if (row.held) h.reactions.pending["held"] = true;
    h.reactions.last_line_at = h.clock - row.since;
    const Json line = h.reactions.take_line(row.interrupting);
    EXPECT_EQ(line.is_null(), !row.taken);
    // A line that comes too early is kept for a later call, so pending is empty exactly when the
    // line was taken.
    EXPECT_EQ(h.reactions.pending.is_null(), row.taken);
    // rfind with start 0 can match only at the beginning, so this is a starts-with test on the
    // kind.
    if (row.taken) EXPECT_EQ(text_of(line).rfind(row.kind, 0), 0u) << text_of(line);
  }
}

TEST(ReactionLineTaking, ChatterBudget) {
  struct Row {
    const char* name;
    int danger_entries;
    int calm_entries;
    double entry_age;
    const char* kind;
    bool taken;
  };
  // Two limits work side by side over the last minute. Six entries of either sort stop calm and
  // danger kinds alike, and four calm entries stop calm kinds only. "player_struck_dog" passes
  // even at six. An entry exactly 60000 ms old no longer counts.
  const Row rows[] = {
      {"six lines in the minute", 3, 3, 1000, "pet", false},
      {"six lines stop danger too", 6, 0, 1000, "trap", false},
      {"the protest is exempt", 3, 3, 1000, "player_struck_dog", true},
      {"four calm lines stop calm kinds", 0, 4, 1000, "pet", false},
      {"four calm lines let danger pass", 0, 4, 1000, "trap", true},
      {"old entries are forgotten", 3, 3, 60000, "pet", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.clock = 200000;
    h.feed(base_world());
    // The log is filled by hand, which leaves last_line_at at its initial minus infinity. The gap
    // rule therefore cannot be what refuses a row.
    for (int i = 0; i < row.danger_entries; ++i) h.reactions.chatter_log.push_back({h.clock - row.entry_age, true});
    for (int i = 0; i < row.calm_entries; ++i) h.reactions.chatter_log.push_back({h.clock - row.entry_age, false});
    h.reactions.pending = record(row.kind, h.clock);
    h.reactions.pending["observedEvent"] = true;
    const Json line = h.reactions.take_line(false);
    EXPECT_EQ(!line.is_null(), row.taken);
    EXPECT_TRUE(h.reactions.pending.is_null());  // a refused line is dropped, not kept
  }
  // Taking a line also prunes the log: the six entries that are exactly 60000 ms old go, and the
  // single one left is the new line's own, marked calm because "pet" is not a danger kind.
  Harness h;
  h.clock = 200000;
  h.feed(base_world());
  for (int i = 0; i < 6; ++i) h.reactions.chatter_log.push_back({h.clock - 60000, false});
  h.reactions.pending = record("pet", h.clock);
  ASSERT_FALSE(h.reactions.take_line(false).is_null());
  ASSERT_EQ(h.reactions.chatter_log.size(), 1u);
  EXPECT_FALSE(h.reactions.chatter_log[0].danger);
}

TEST(ReactionLineTaking, FirstLineAtRandomThenInTurn) {
  Harness h;
  h.feed(base_world());
  // The first draw picks the start: 0.5 times four lines is index 2. The later lines step on by
  // one and wrap, giving 3, 0, 1, 2, so the remaining zeros would show up as "reunion 0:" if they
  // were used.
  h.draws = {0.5, 0.0, 0.0, 0.0, 0.0};
  const char* expected[] = {"reunion 2:", "reunion 3:", "reunion 0:", "reunion 1:", "reunion 2:"};
  for (const char* prefix : expected) {
    // 61000 ms is longer than both the gap after a line and the chatter minute, so neither rule
    // can refuse the next one.
    h.clock += 61000;
    h.feed(base_world());
    h.reactions.pending = record("reunion", h.clock);
    EXPECT_EQ(text_of(h.reactions.take_line(false)).rfind(prefix, 0), 0u) << prefix;
  }
  EXPECT_EQ(h.draws.size(), 4u);  // only the first line drew
}

// Random sources may hand back values outside the range from 0 up to but not including 1. The
// index must still fit: 1.0 times 4 would be 4, one past the end, and becomes 3, while negative
// draws and NaN become 0.
TEST(ReactionLineTaking, LineIndexStaysInsideTheList) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    double draw;
    const char* kind;  // "pet" has one line, "reunion" four
    std::size_t count;
    std::size_t index;
  };
  const Row rows[] = {
      {"one, single line", 1.0, "pet", 1, 0},       {"minus half, single line", -0.5, "pet", 1, 0},
      {"NaN, single line", nan, "pet", 1, 0},       {"0.999, single line", 0.999, "pet", 1, 0},
      {"one, four lines", 1.0, "reunion", 4, 3},    {"minus half, four lines", -0.5, "reunion", 4, 0},
      {"NaN, four lines", nan, "reunion", 4, 0},    {"0.999, four lines", 0.999, "reunion", 4, 3},
      {"0.5, four lines", 0.5, "reunion", 4, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The helper is checked alone first and then through take_line, so a failure tells whether the
    // arithmetic or its use is at fault.
    EXPECT_EQ(reaction_line_index(row.draw, row.count), row.index);
    Harness h;
    h.feed(base_world());
    h.draws = {row.draw};
    h.reactions.pending = record(row.kind, 0);
    const std::string prefix = std::string(row.kind) + " " + std::to_string(row.index) + ":";
    EXPECT_EQ(text_of(h.reactions.take_line(false)).rfind(prefix, 0), 0u);
  }
}

TEST(ReactionLineTaking, NamesAreCutAndCleaned) {
  struct Row {
    const char* name;
    // An absent optional leaves the member out of the record altogether, which is a different case
    // from an empty or falsy value.
    std::optional<Json> value;
    std::string spoken;
  };
  // Names are cut to 60 characters, and line breaks and angle brackets each become a space. Values
  // follow JavaScript's rules for truth and string conversion: 0 and the empty string count as no
  // name and give "It", 7 gives "7", and a list is joined with commas.
  const Row rows[] = {
      {"a hundred characters", Json(std::string(100, 'x')), std::string(60, 'x')},
      {"line breaks and brackets", Json("a\nb<c>d\re"), "a b c d e"},
      {"no name", std::nullopt, "It"},
      {"an empty name", Json(""), "It"},
      {"a falsy number", Json(0), "It"},
      {"a number", Json(7), "7"},
      {"a list", Json::array({"a", 1}), "a,1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.feed(base_world());
    h.reactions.pending = record("pet", 0);
    if (row.value) h.reactions.pending["name"] = *row.value;
    // The two slots after the name hold progress and total. This record has neither, so both read
    // "undefined".
    EXPECT_EQ(text_of(h.reactions.take_line(false)), "pet 0: " + row.spoken + " undefined/undefined");
  }
}

TEST(ReactionLineTaking, SpecialTexts) {
  struct Row {
    const char* name;
    Json record;
    std::string text;
  };
  Json done = record("puzzle_progress", 0);
  done["observedEvent"] = true;
  // Copied before progress and total are set, so the two records can then differ: 3 of 3 is
  // solved, 2 of 3 is still under way.
  Json partial = done;
  done["progress"] = 3;
  done["total"] = 3;
  partial["progress"] = 2;
  partial["total"] = 3;
  Json started = record("innocent_killed", 0);
  started["observedEvent"] = true;
  started["playerStartedFight"] = true;
  Json unprovoked = started;
  unprovoked["playerStartedFight"] = false;
  // The fixed sentences replace the listed line only when progress has reached the total, or when
  // playerStartedFight is true. The neighbouring rows change just that one fact and fall back to
  // the ordinary line.
  const Row rows[] = {
      {"puzzle solved", done, "That's the sequence. Nicely done."},
      {"puzzle under way", partial, "puzzle_progress 0: It 2/3"},
      {"a fight we started", started, "We started that. I won't call it a victory."},
      {"a fight we did not start", unprovoked, "innocent_killed 0: It undefined/undefined"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.feed(base_world());
    h.reactions.pending = row.record;
    const Json line = h.reactions.take_line(false);
    EXPECT_EQ(text_of(line), row.text);
    // The style follows the kind and not the text, so both rows of a kind expect the same one.
    EXPECT_EQ(line["style"], row.record["kind"] == "puzzle_progress" ? "neutral" : "quiet");
  }
}

// A record can go stale between being proposed and being spoken, so take_line checks it against
// the latest world. Each refused row differs from an accepted one in the fact that made the record
// untrue.
TEST(ReactionLineTaking, StillTrueOfTheWorld) {
  Json trap = record("trap_near", 0);
  trap["observedEvent"] = true;
  trap["trapPosition"] = {{"x", 0}, {"y", 0}, {"z", 0}};
  Json trap_elsewhere = trap;
  trap["place"] = "hall:Hall";
  trap_elsewhere["place"] = "cellar:Cellar";
  Json wyrm = record("wyrm_approach", 0);
  wyrm["observedEvent"] = true;
  wyrm["gatePosition"] = {{"x", 1}, {"y", 0}, {"z", 0}};  // 70 world units east
  Json passed = wyrm;
  // With the gate at x 0 instead of 1 it no longer lies ahead of the player, and the approach has
  // nothing left to warn about.
  passed["gatePosition"]["x"] = 0;
  Json near_g1 = record("enemy_near", 0);
  near_g1["targetId"] = "g1";
  Json victory = record("victory", 0);
  victory["observedEvent"] = true;
  Json enemy_down = record("enemy_down", 0);
  enemy_down["observedEvent"] = true;
  // The distance of 10 is well inside the near range, so "enemy died" is refused for the death and
  // not for the distance.
  const Json g1_dead = {{"id", "g1"}, {"kind", "actor"}, {"relation", "hostile"}, {"isAlive", false}, {"distance", 10}};
  struct Row {
    const char* name;
    Json record;
    Json actors;
    const char* cell;
    double player_health;
    bool taken;
  };
  // The near range ends at 1050, that value included. "victory" and "enemy_down" are opposites: a
  // hostile alive even at 9000 rules out the first and is required by the second.
  const Row rows[] = {
      {"enemy still near", near_g1, Json::array({hostile("g1", 1050)}), "hall", 1, true},
      {"enemy walked away", near_g1, Json::array({hostile("g1", 1051)}), "hall", 1, false},
      {"enemy died", near_g1, Json::array({g1_dead}), "hall", 1, false},
      {"victory with no one left", victory, Json::array({g1_dead}), "hall", 1, true},
      {"victory while an enemy lives", victory, Json::array({hostile("g2", 9000)}), "hall", 1, false},
      {"enemy down while another lives", enemy_down, Json::array({hostile("g2", 9000)}), "hall", 1, true},
      {"enemy down with no one left", enemy_down, Json::array(), "hall", 1, false},
      {"standing on the trap", trap, Json::array(), "hall", 1, true},
      {"the trap belongs to another place", trap_elsewhere, Json::array(), "hall", 1, false},
      {"before the wyrm's gate", wyrm, Json::array(), "deep", 1, true},
      {"past the wyrm's gate", passed, Json::array(), "deep", 1, false},
      {"a dead player hears nothing", victory, Json::array(), "hall", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    Json world = with_actors(base_world(), row.actors);
    world["scene"]["cellId"] = row.cell;
    world["player"]["health"] = row.player_health;
    h.feed(world);
    h.reactions.pending = row.record;
    const Json line = h.reactions.take_line(false);
    EXPECT_EQ(!line.is_null(), row.taken);
    // An outdated record is thrown away as well, because waiting would not make it true again.
    EXPECT_TRUE(h.reactions.pending.is_null());
  }
}

TEST(ReactionLineTaking, AfterBattleNeedsALowPlayerAndCalm) {
  struct Row {
    const char* name;
    double health;
    double since_danger;
    bool taken;
  };
  // Both limits include their end value: a health of 0.3 passes and 0.31 does not. The last row
  // puts the danger at 9999 with the clock at 100000, which is 90001 ms ago and one too many.
  const Row rows[] = {
      {"badly hurt, calm", 0.3, 1000, true},
      {"not hurt enough", 0.31, 1000, false},
      {"too long after the danger", 0.3, 90001, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.clock = 100000;
    Json world = base_world();
    world["player"]["health"] = row.health;
    h.feed(world);
    h.reactions.last_danger_at = h.clock - row.since_danger;
    h.reactions.pending = record("player_after_battle", h.clock);
    EXPECT_EQ(!h.reactions.take_line(false).is_null(), row.taken);
  }
}

TEST(ReactionLineTaking, BookkeepingOfATakenLine) {
  Harness h;
  h.clock = 5000;
  Json wyrm = hostile("w1", 2000);
  wyrm["name"] = "Old Wyrm";
  wyrm["combatStrength"] = "overwhelming";
  h.feed(with_actors(base_world(), Json::array({wyrm})));
  // Here the record comes from the feed itself, so the test covers the whole path from world to
  // spoken line.
  ASSERT_EQ(h.pending_kind(), "enemy_powerful");
  const Json line = h.reactions.take_line(true);
  EXPECT_EQ(line["style"], "neutral");
  EXPECT_EQ(h.reactions.last_line_at, 5000);
  // The line was taken with interrupting set, so the time of the combat interruption is stamped
  // together with last_line_at.
  EXPECT_EQ(h.reactions.last_combat_interrupt_at, 5000);
  // One line leaves two keys, one for this very enemy by id and one for its kind by lower-case
  // name, so that others of the same name are covered too.
  ASSERT_EQ(h.reactions.spoken_targets.size(), 2u);
  EXPECT_EQ(h.reactions.spoken_targets[0].key, "powerful:w1");
  EXPECT_EQ(h.reactions.spoken_targets[1].key, "type:old wyrm");
  ASSERT_EQ(h.reactions.chatter_log.size(), 1u);
  EXPECT_TRUE(h.reactions.chatter_log[0].danger);
  // Never again for this wyrm.
  h.clock = 1e9;
  h.feed(with_actors(base_world(), Json::array({wyrm})));
  EXPECT_NE(h.pending_kind(), "enemy_powerful");

  // The protest resets the strike count when it is spoken, and it adds nothing to the chatter log,
  // so it does not use up the budget of other lines.
  Harness s;
  s.feed(base_world());
  s.reactions.strike_count = 3;
  s.reactions.pending = record("player_struck_dog", 0);
  EXPECT_EQ(s.reactions.take_line(false)["style"], "neutral");
  EXPECT_EQ(s.reactions.strike_count, 0);
  EXPECT_TRUE(s.reactions.chatter_log.empty());

  Harness p;
  p.feed(base_world());
  p.reactions.pending = record("pickup_haul", 0);
  p.reactions.pending["observedEvent"] = true;
  // Each item of a haul is remembered under its own key, not the haul as a whole.
  p.reactions.pending["items"] = Json::array({"a", "b"});
  ASSERT_FALSE(p.reactions.take_line(false).is_null());
  EXPECT_EQ(p.reactions.last_items_line_at, 0.0);
  ASSERT_EQ(p.reactions.items_reacted.size(), 2u);
  EXPECT_EQ(p.reactions.items_reacted[1].key, "b");
}

TEST(ReactionLineTaking, AKindWithoutLinesLeavesNoTrace) {
  Harness h;
  h.clock = 1000;
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 2000)})));
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 1000)})));
  // Replaces whatever the two feeds proposed with a kind that has no lines.
  h.reactions.pending = record("mystery", h.clock);
  try {
    h.reactions.take_line(false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "no reaction lines for mystery");
  }
  // The record is cleared even though the call threw. Otherwise every later call would meet the
  // same record and throw again; the last call below shows that it returns null instead.
  EXPECT_TRUE(h.reactions.pending.is_null());
  // Minus infinity means that no line has been spoken. It has to survive the error, or the gap
  // rule would hold back the next line for one that was never said.
  EXPECT_EQ(h.reactions.last_line_at, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(h.reactions.said_at.empty());
  EXPECT_TRUE(h.reactions.chatter_log.empty());
  EXPECT_TRUE(h.reactions.line_cursor.empty());
  EXPECT_TRUE(h.reactions.take_line(false).is_null());

  // The kinds the runtime voices itself come back without a text.
  Harness j;
  j.feed(base_world());
  j.reactions.pending = record("jar_departure", 0);
  j.reactions.pending["observedEvent"] = true;
  // The result is not null but has no text, so a caller must check for the member before reading
  // it.
  const Json taken = j.reactions.take_line(false);
  EXPECT_EQ(taken["kind"], "jar_departure");
  EXPECT_FALSE(taken.contains("text"));
  EXPECT_FALSE(taken.contains("style"));
}

}  // namespace
}  // namespace quorin::game
