/*
 * Covers the way into the single pending slot and the decision to cut into running speech. propose
 * returns null when it refuses and otherwise fills reactions.pending; may_interrupt then judges
 * the waiting record against the current line and may mark it held or drop it. Both depend on
 * shared state that the tests write directly: said_at for repeat windows, spoken_targets,
 * strike_count and the last line and interruption times. Most limits are tested one millisecond
 * apart to fix which side the boundary belongs to.
 */
#include "game/world/reactions/game_reactions.h"
#include "tests/game/world/reactions_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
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

TEST(ReactionProposals, ConstructorNeedsBothFunctions) {
  // One function can stand in for both arguments, because the clock and the random source have the
  // same form: no parameters, a double back.
  const auto clock = [] { return 0.0; };
  EXPECT_THROW(GameReactions(nullptr, clock), std::invalid_argument);
  EXPECT_THROW(GameReactions(clock, nullptr), std::invalid_argument);
  try {
    // An empty std::function must be refused just like nullptr, since calling it later would throw
    // far from the cause.
    GameReactions reactions(clock, std::function<double()>());
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "GameReactions needs now and random");
  }
}

TEST(ReactionProposals, StrikeWindowShrinksWithTheCount) {
  struct Row {
    const char* name;
    int strikes;
    double window;  // 0: never held back
  };
  // Each strike takes 1500 ms off the 8000 ms window: 6500, 5000, 3500. At four strikes the window
  // is gone, so a protest is accepted 1 ms after the previous one.
  const Row rows[] = {{"none yet", 0, 8000}, {"one", 1, 6500}, {"two", 2, 5000}, {"three", 3, 3500}, {"four", 4, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    stamp_key_time(h.reactions.said_at, "player_struck_dog", 0.0);
    h.reactions.strike_count = row.strikes;
    if (row.window > 0) {
      h.clock = row.window - 1;
      EXPECT_EQ(h.reactions.propose("player_struck_dog", nullptr), nullptr);
      // At exactly the window's length the proposal goes through; one millisecond earlier it was
      // refused.
      h.clock = row.window;
    } else {
      h.clock = 1;
    }
    ASSERT_NE(h.reactions.propose("player_struck_dog", nullptr), nullptr);
    EXPECT_EQ(h.pending_kind(), "player_struck_dog");
  }
}

TEST(ReactionProposals, PriorityAndStaleReplacement) {
  struct Row {
    const char* name;
    const char* waiting;
    double waiting_age;
    const char* proposed;
    bool replaces;
  };
  // A waiting record is outranked only by a strictly higher priority until it expires, and ties
  // keep the earlier one. Expiry needs more than the limit: "trap" holds at 4000 ms and gives way
  // at 4001, even to a lower priority. The limit depends on the waiting kind, with 12000 ms for
  // the protest and 45000 ms for place entries.
  const Row rows[] = {
      {"higher priority wins a fresh slot", "pet", 0, "trap", true},
      {"equal priority keeps the earlier", "gate_open", 0, "enemy_down", false},
      {"lower priority is refused", "trap", 100, "pet", false},
      {"at its expiry the waiting one still holds", "trap", 4000, "pet", false},
      {"past its expiry anything replaces it", "trap", 4001, "pet", true},
      {"the struck protest waits 12000 ms", "player_struck_dog", 12000, "pet", false},
      {"the place entries wait 45000 ms", "crypt_entry", 45001, "pet", true},
      {"a key outside the tables never outranks", "pet", 0, "mystery", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.clock = 50000;
    h.reactions.pending = record(row.waiting, h.clock - row.waiting_age);
    Json* result = h.reactions.propose(row.proposed, nullptr);
    EXPECT_EQ(result != nullptr, row.replaces);
    EXPECT_EQ(h.pending_kind(), row.replaces ? row.proposed : row.waiting);
  }
  Harness h;
  // An unknown key still gets an empty slot, but the record then carries no priority member.
  ASSERT_NE(h.reactions.propose("mystery", nullptr), nullptr);
  EXPECT_FALSE(h.reactions.pending.contains("priority"));
}

TEST(ReactionProposals, RecordCarriesTheDetailsInOrder) {
  Harness h;
  h.clock = 1234.5;
  const Json details = {{"name", "Rat"}, {"id", nullptr}, {"other", 1}};
  ASSERT_NE(h.reactions.propose("enemy_near", &details), nullptr);
  // Comparing the dumped text checks the order of the members as well as their values. The id
  // becomes targetId and stays even when null, while "other" is not carried over.
  EXPECT_EQ(h.reactions.pending.dump(),
            R"({"kind":"enemy_near","targetId":null,"name":"Rat","at":1234.5,"priority":30.0})");
}

TEST(ReactionProposals, RepeatWindowsAndSpokenTargets) {
  Harness h;
  // The window after a spoken "trap" is 25000 ms, and the proposal is accepted again at exactly
  // that time.
  stamp_key_time(h.reactions.said_at, "trap", 0);
  h.clock = 24999;
  EXPECT_EQ(h.reactions.propose("trap", nullptr), nullptr);
  h.clock = 25000;
  EXPECT_NE(h.reactions.propose("trap", nullptr), nullptr);

  Harness g;
  // Stamped about 1e12 ms before the clock used below and still refused: a "powerful:" key has no
  // window that could run out.
  g.reactions.spoken_targets.push_back(KeyTime{"powerful:w1", -1e12});
  g.reactions.spoken_targets.push_back(KeyTime{"type:rat", 0});
  const Json powerful = {{"id", "w1"}};
  // The id is new, so the refusal must come from the name. " RAT " matches "type:rat" once it is
  // trimmed and put in lower case, and that key lasts 50000 ms.
  const Json rat = {{"id", "r9"}, {"name", " RAT "}};
  g.clock = 1e9;
  EXPECT_EQ(g.reactions.propose("enemy_powerful", &powerful), nullptr);
  g.clock = 49999;
  EXPECT_EQ(g.reactions.propose("enemy_near", &rat), nullptr);
  g.clock = 50000;
  EXPECT_NE(g.reactions.propose("enemy_near", &rat), nullptr);
}

TEST(ReactionProposals, HeldRuleCarriesTheClaimAndStopsEchoes) {
  Harness h;
  h.clock = 10000;
  h.reactions.pending = record("player_hurt", 9000);
  h.reactions.pending["held"] = true;
  // The new record takes over the held mark from the one it replaces, so a claim to speak that was
  // already earned is not lost with the change of subject.
  ASSERT_NE(h.reactions.propose("enemy_near", nullptr), nullptr);
  EXPECT_EQ(h.pending_kind(), "enemy_near");
  EXPECT_EQ(h.reactions.pending["held"], true);

  // "combat_start" within 4000 ms of a spoken "enemy_near" is its echo.
  stamp_key_time(h.reactions.said_at, "enemy_near", 6001);
  EXPECT_EQ(h.reactions.propose("combat_start", nullptr), nullptr);
  EXPECT_EQ(h.pending_kind(), "enemy_near");
  stamp_key_time(h.reactions.said_at, "enemy_near", 6000);
  EXPECT_NE(h.reactions.propose("combat_start", nullptr), nullptr);

  // A held "player_critical" keeps its slot while an enemy stands close.
  Harness c;
  c.feed(with_actors(base_world(), Json::array({hostile("g1", 2000)})));
  c.reactions.pending = record("player_critical", 0);
  c.reactions.pending["held"] = true;
  c.feed(with_actors(base_world(), Json::array({hostile("g1", 1000)})));
  // Set again because the second feed may have changed what is waiting.
  c.reactions.pending = record("player_critical", 0);
  c.reactions.pending["held"] = true;
  EXPECT_EQ(c.reactions.propose("enemy_wounded", nullptr), nullptr);
  // The rule keeps other kinds out, but a newer "player_critical" may still replace the old one.
  EXPECT_NE(c.reactions.propose("player_critical", nullptr), nullptr);
}

TEST(ReactionProposals, VictoryRule) {
  const Json dead = {{"id", "g1"}, {"kind", "actor"}, {"relation", "hostile"}, {"isAlive", false}, {"distance", 10}};
  struct Row {
    const char* name;
    bool other_hostile;
    const char* proposed;
    bool replaces;
  };
  // With the victory's target dead and no other hostile alive, the fight is over and a late hurt
  // reaction would spoil the moment. A living g2, even at 5000, means the fight goes on and the
  // usual competition applies.
  const Row rows[] = {
      {"hurt after a won fight is refused", false, "player_hurt", false},
      {"companion hurt after a won fight is refused", false, "companion_hurt", false},
      {"while another enemy lives they compete", true, "player_hurt", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    Json actors = Json::array({dead});
    if (row.other_hostile) actors.push_back(hostile("g2", 5000));
    h.feed(with_actors(base_world(), actors));
    h.reactions.pending = record("victory", 0);
    h.reactions.pending["targetId"] = "g1";
    EXPECT_EQ(h.reactions.propose(row.proposed, nullptr) != nullptr, row.replaces);
  }
  // A victory takes over from the fight reactions it ends, keeping their hold.
  Harness h;
  h.reactions.pending = record("player_critical", 0);
  h.reactions.pending["held"] = true;
  ASSERT_NE(h.reactions.propose("victory", nullptr), nullptr);
  EXPECT_EQ(h.reactions.pending["held"], true);
}

TEST(ReactionInterruption, Matrix) {
  struct Row {
    const char* name;
    const char* waiting;
    std::optional<std::string> current;
    double since_combat_interrupt;
    int strikes;
    bool expected;
    const char* after;  // "kept", "held" or "dropped"
  };
  // Puts the last combat interruption at minus infinity, so the spacing rule cannot decide the
  // row.
  const double far = std::numeric_limits<double>::infinity();
  // Rank against the current line is judged before the 7000 ms spacing. "victory" outranks
  // "enemy_wounded" and at 6999 ms is marked held for later, while "combat_start" would be refused
  // anyway and so gets no mark. An echo inside the spacing is dropped instead of held. The protest
  // follows its own rule: it needs a second strike, and it does not cut into dying words or
  // another protest.
  const Row rows[] = {
      {"danger over danger", "trap", "enemy_near", far, 0, false, "kept"},
      {"danger over a non-danger line", "player_critical", "victory", far, 0, true, "kept"},
      {"higher priority over an interrupting line", "victory", "enemy_wounded", far, 0, true, "kept"},
      {"lower priority over an interrupting line", "combat_start", "enemy_wounded", far, 0, false, "kept"},
      {"not an interrupting kind", "pet", std::nullopt, far, 0, false, "kept"},
      {"over unlabelled speech", "trap", std::nullopt, far, 0, true, "kept"},
      {"over the runtime's own speech", "trap", "dying words", far, 0, true, "kept"},
      {"combat inside the spacing is held", "victory", "enemy_wounded", 6999, 0, false, "held"},
      {"combat at the spacing goes", "enemy_near", std::nullopt, 7000, 0, true, "kept"},
      {"a refused combat line is not held", "combat_start", "enemy_wounded", 100, 0, false, "kept"},
      {"an echo inside the spacing is dropped", "player_hurt", std::nullopt, 100, 0, false, "dropped"},
      {"non-combat ignores the spacing", "trap", std::nullopt, 100, 0, true, "kept"},
      {"first strike never cuts in", "player_struck_dog", std::nullopt, far, 1, false, "kept"},
      {"second strike cuts in", "player_struck_dog", "trap", far, 2, true, "kept"},
      {"not into dying words", "player_struck_dog", "dying words", far, 2, false, "kept"},
      {"not into another protest", "player_struck_dog", "player_struck_dog", far, 3, false, "kept"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.clock = 100000;
    h.reactions.pending = record(row.waiting, h.clock - 500);
    h.reactions.last_combat_interrupt_at = h.clock - row.since_combat_interrupt;
    h.reactions.last_line_at = h.clock - 1000;  // makes "player_hurt" an echo
    h.reactions.strike_count = row.strikes;
    std::optional<std::string_view> current;
    // The view borrows the row's string, which outlives the call.
    if (row.current) current = *row.current;
    EXPECT_EQ(h.reactions.may_interrupt(current), row.expected);
    const std::string after = std::string(row.after);
    if (after == "dropped") {
      EXPECT_TRUE(h.reactions.pending.is_null());
    } else {
      EXPECT_EQ(h.pending_kind(), row.waiting);
      // The mark must be absent, not merely false, on a record that was not held.
      EXPECT_EQ(h.reactions.pending.contains("held"), after == "held");
    }
  }
  Harness empty;
  EXPECT_FALSE(empty.reactions.may_interrupt(std::nullopt));
}

// Calm needs a danger that has happened, at most 90000 ms ago, and no enemy near. Without any
// danger so far the answer is false.
TEST(ReactionQueries, CalmAfterDangerAndChatterBudget) {
  Harness h;
  EXPECT_FALSE(h.reactions.calm_after_danger());
  h.reactions.last_danger_at = 0;
  h.clock = 90000;
  EXPECT_TRUE(h.reactions.calm_after_danger());
  h.clock = 90001;
  EXPECT_FALSE(h.reactions.calm_after_danger());
  h.clock = 1000;
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 1050)})));
  EXPECT_FALSE(h.reactions.calm_after_danger());

  struct Row {
    const char* name;
    int danger;
    int calm;
    const char* key;
    bool exceeded;
  };
  const Row rows[] = {
      {"five lines", 3, 2, "pet", false},      {"six lines", 6, 0, "trap", true},
      {"four calm lines", 0, 4, "pet", true},  {"four calm lines, danger key", 0, 4, "trap", false},
      {"three calm lines", 2, 3, "pet", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ChatterEntry> log;
    for (int i = 0; i < row.danger; ++i) log.push_back({1000.0 + i, true});
    for (int i = 0; i < row.calm; ++i) log.push_back({2000.0 + i, false});
    // This extra entry makes the boundary count. If it were included, "five lines" would reach six
    // and "three calm lines" would reach four calm ones, and both rows would turn out exceeded.
    log.push_back({-59000.0, false});  // exactly 60000 ms old: outside the minute
    EXPECT_EQ(chatter_budget_exceeded(log, row.key, 1000.0), row.exceeded);
  }
}

}  // namespace
}  // namespace quorin::game
