/*
 * Exercises the intention book one operation at a time: reading a stored book, dispatching its
 * current intention, deferring an intention, and the helper checks for nearness and rejected
 * desires. The tests set the book's members directly and pass in a small world object, so no
 * decision round runs here. Times are milliseconds counted from a fixed now, which lets deadlines
 * and delays be compared exactly. Several results are compared as dumped text, so member order and
 * the double form of numbers, such as 5.0, are part of what is expected.
 */
#include "life/intention_book.h"
#include "life/life_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::life {
namespace {

constexpr double kNow = 1'000'000;

// Building the list with push_back keeps it an array whatever it holds: empty for nearby({}), or
// with a null entry kept in place.
OrderedJson nearby(std::vector<OrderedJson> entries) {
  OrderedJson list = OrderedJson::array();
  for (auto& entry : entries) list.push_back(entry);
  return OrderedJson{{"objects", {{"nearby", list}}}};
}

// Leaves out reactivationCount and desire, so defer has to cope without them; tests that need
// these members add them.
OrderedJson intention(const std::string& id, double salience, const std::string& target = "t1") {
  return OrderedJson{{"id", id},         {"ruleId", "w7"},     {"action", "F"},
                     {"targetId", target}, {"tier", "autonomous"}, {"salience", salience}};
}

// Wrong kinds are replaced, not reported: a current that is no object becomes null, deferred keeps
// just its objects, and a sequence stored as the text "3" is read as 3.0.
TEST(IntentionBook, StoredBookIsNormalised) {
  struct Row {
    const char* name;
    const char* engine;
    const char* book;
  };
  const std::vector<Row> rows{
      {"empty engine", "{}", R"({"current":null,"deferred":[],"dispatchSeq":0.0})"},
      {"not an object", "[1]", R"({"current":null,"deferred":[],"dispatchSeq":0.0})"},
      {"numeric current and stray deferred entries", R"({"current":5,"deferred":[1,{"id":"x"},"y"],"dispatchSeq":"3"})",
       R"({"current":null,"deferred":[{"id":"x"}],"dispatchSeq":3.0})"},
      {"deferred that is no array", R"({"current":{"id":"c"},"deferred":"abc","dispatchSeq":null})",
       R"({"current":{"id":"c"},"deferred":[],"dispatchSeq":0.0})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LifeRecord want;
    want.engine = OrderedJson::parse(row.engine);
    EXPECT_EQ(intention_book_json(want).dump(), row.book);
    // Passing the normalised book through the class must change nothing, or each load and save
    // would alter the stored file.
    EXPECT_EQ(IntentionBook(intention_book_json(want), kNow).to_json().dump(), row.book);
  }
}

// A dispatch needs three things at once: a desire, its allowAutonomousAction flag, and an event in
// this book carrying the same rule, action and target key. The refusals come first so that the
// later successes start from an untouched counter.
TEST(IntentionBook, DispatchNeedsACommitmentOrRetryForTheSameDesire) {
  OrderedJson stored = OrderedJson::parse(R"({"current":null,"deferred":[],"dispatchSeq":4})");
  IntentionBook book(stored, kNow);
  book.current = OrderedJson{{"id", "intention:w7:1000"}, {"desireId", "w7"}, {"ruleId", "w7"}, {"action", "F"},
                             {"targetId", "t1"},          {"actionAttempts", 0}};
  const OrderedJson desire = OrderedJson{{"ruleId", "w7"}, {"action", "F"}, {"targetId", "t1"},
                                         {"allowAutonomousAction", true}};
  EXPECT_FALSE(book.dispatch(&desire));
  // The key ends in t2 while the desire aims at t1, so this commitment does not open the way.
  book.events.push_back({"committed", "w7:F:t2"});
  EXPECT_FALSE(book.dispatch(&desire));
  // A refused dispatch uses up no sequence number.
  EXPECT_EQ(book.dispatch_seq, 4);

  book.events.push_back({"committed", "w7:F:t1"});
  OrderedJson not_allowed = desire;
  not_allowed["allowAutonomousAction"] = false;
  EXPECT_FALSE(book.dispatch(&not_allowed));
  EXPECT_FALSE(book.dispatch(nullptr));

  ASSERT_TRUE(book.dispatch(&desire));
  // From the stored 4 the sequence becomes 5, the attempt goes from 0 to 1, and the deadline is
  // 1000000 + 120000 = 1120000. The id is put together from the intention id, the attempt and the
  // sequence, written there without decimals.
  EXPECT_EQ(book.current["lastDispatch"].dump(),
            R"({"seq":5.0,"intentionId":"intention:w7:1000","desireId":"w7","attempt":1.0,"actionId":"F",)"
            R"("dispatchId":"intention:w7:1000:attempt:1:seq:5","timeoutMs":120000.0,"deadlineAt":1120000.0})");
  EXPECT_EQ(book.current["state"], "executing");
  EXPECT_EQ(book.current["actionAttempts"], 1.0);
  EXPECT_EQ(book.current["actionDispatchedAt"], kNow);
  EXPECT_EQ(book.current["actionDispatchDeadlineAt"], kNow + 120000);
  EXPECT_EQ(last_dispatch_id(book.current), "intention:w7:1000:attempt:1:seq:5");
  EXPECT_EQ(book.to_json()["dispatchSeq"], 5.0);

  // The committed event is still in the list, so a second call passes too and raises both attempt
  // and sequence. That keeps the dispatch ids of one intention distinct.
  ASSERT_TRUE(book.dispatch(&desire));
  EXPECT_EQ(last_dispatch_id(book.current), "intention:w7:1000:attempt:2:seq:6");
}

// The reason selects both the condition to wait for and the delay. An intention is given up
// instead when its target is not nearby, when it would wait to see a target it does not have, when
// a command meets a command conflict, or when it times out after a reactivation.
TEST(IntentionBook, DeferralKindsDelaysAndAbandonment) {
  struct Row {
    const char* name;
    OrderedJson intention;
    const char* reason;
    bool kept;
    const char* kind;
    double delay;
  };
  OrderedJson command = intention("i1", 0.7);
  command["tier"] = "command";
  OrderedJson reactivated = intention("i1", 0.7);
  reactivated["reactivationCount"] = 1;
  const std::vector<Row> rows{
      {"crime risk", intention("i1", 0.7), "crime_risk", true, "no_detection_risk", 0},
      {"player command", intention("i1", 0.7), "player_command_conflict", true, "target_visible", 5000},
      {"pre-empted", intention("i1", 0.7), "preempted_by_stronger_desire", true, "target_visible", 60000},
      {"command tier on a command conflict", command, "player_command_conflict", false, "", 0},
      {"already reactivated, timed out", reactivated, "action_result_timeout", false, "", 0},
      {"already reactivated, command conflict", reactivated, "player_command_conflict", true, "target_visible", 5000},
      {"target no longer near", intention("i1", 0.7, "t5"), "crime_risk", false, "", 0},
      {"no target to watch for", intention("i1", 0.7, ""), "target_visible", false, "", 0},
      {"no target without a target condition", intention("i1", 0.7, ""), "crime_risk", true, "no_detection_risk", 0},
  };
  // Only t1 is near, so the row aimed at t5 is abandoned although its reason would otherwise allow
  // a deferral.
  const OrderedJson world = nearby({{{"id", "t1"}, {"name", "ball"}}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IntentionBook book(OrderedJson::object(), kNow);
    book.defer(row.intention, row.reason, world);
    // The fatal form protects the access to deferred[0] below.
    ASSERT_EQ(book.deferred.size(), row.kept ? 1u : 0u);
    if (!row.kept) continue;
    const OrderedJson& copy = book.deferred[0];
    EXPECT_EQ(copy["state"], "deferred");
    EXPECT_EQ(copy["deferredAt"], kNow);
    // Without a lifetime of its own a deferred intention lasts 86400000 ms, which is 24 hours.
    EXPECT_EQ(copy["expiresAt"], kNow + 86400000);
    EXPECT_EQ(copy["reactivateAfterAt"], kNow + row.delay);
    EXPECT_EQ(copy["deferReason"], row.reason);
    EXPECT_EQ(copy["reactivation"].dump(), std::string(R"({"kind":")") + row.kind + "\"}");
  }
}

TEST(IntentionBook, DeferredListKeepsFourBySalience) {
  const OrderedJson world = nearby({{{"id", "t1"}}});
  IntentionBook book(OrderedJson::object(), kNow);
  for (int i = 0; i < 4; ++i) book.defer(intention("old" + std::to_string(i), 0.7), "crime_risk", world);
  // With equal salience the earlier entries stay ahead, so the newcomer sorts fifth and falls off
  // the list of four.
  book.defer(intention("late", 0.7), "crime_risk", world);
  std::vector<std::string> ids;
  for (const auto& entry : book.deferred) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"old0", "old1", "old2", "old3"}));

  // 0.9 sorts before the 0.7 entries, and the last of those, old3, makes room.
  book.defer(intention("strong", 0.9), "crime_risk", world);
  ids.clear();
  for (const auto& entry : book.deferred) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"strong", "old0", "old1", "old2"}));

  // Salience 1.0 brings this entry to index 0, where the check reads it. Its desire's
  // deferredTtlMs replaces the 24 hours, giving 1000000 + 500.
  OrderedJson lifetime = intention("ttl", 1.0);
  lifetime["desire"] = {{"deferredTtlMs", 500}};
  book.defer(lifetime, "crime_risk", world);
  EXPECT_EQ(book.deferred[0]["expiresAt"], kNow + 500);
}

// An empty or blank target counts as near even without a nearby list, since there is nothing to
// look for. Ids are compared as entities, so 74570 matches "skyrim:ref:0001234A", and the raw id
// counts beside the entry's own. The name is a fallback for entries without an id.
TEST(IntentionBook, TargetsNearTheCompanion) {
  struct Row {
    const char* name;
    OrderedJson world;
    const char* target;
    bool near;
  };
  const std::vector<Row> rows{
      {"empty target", nearby({}), "", true},
      {"blank target", OrderedJson::object(), "  \t", true},
      {"slot id", nearby({{{"id", "t1"}, {"name", "ball"}}}), "t1", true},
      {"slot id with blanks", nearby({{{"id", "t1"}}}), " t1 ", true},
      {"name of an entry without id", nearby({{{"name", "lamp"}}}), "lamp", true},
      {"name does not count when an id is given", nearby({{{"id", "t1"}, {"name", "lamp"}}}), "lamp", false},
      {"reference against a numeric entity id", nearby({{{"entityId", 74570}}}), "skyrim:ref:0001234A", true},
      {"raw id", nearby({{{"id", "x"}, {"raw", {{"id", "0x1234a"}}}}}), "74570", true},
      {"null entry skipped", nearby({nullptr, {{"id", "t2"}}}), "t2", true},
      {"absent", nearby({{{"id", "t2"}}}), "t1", false},
      {"no nearby list", OrderedJson{{"objects", {{"nearby", "t1"}}}}, "t1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(target_nearby(row.world, row.target), row.near);
  }
}

TEST(IntentionBook, RejectedDesires) {
  struct Row {
    const char* name;
    const char* desire;
    bool rejected;
  };
  const std::vector<Row> rows{
      {"validated", R"({"ruleId":"w","action":"F","targetId":"t1","validation":{"ok":true}})", false},
      {"excluded key", R"({"ruleId":"x","action":"F","targetId":"t1","validation":{"ok":true}})", true},
      {"no validation", R"({"ruleId":"w"})", true},
      {"ok is not boolean true", R"({"ruleId":"w","validation":{"ok":1}})", true},
      {"validation not an object", R"({"ruleId":"w","validation":true})", true},
  };
  // Entries are desire keys of the form rule:action:target, so a validated desire is still
  // rejected when its key is listed.
  const std::set<std::string> excluded{"x:F:t1"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(desire_rejected(excluded, OrderedJson::parse(row.desire)), row.rejected);
  }
  // The rule id is trimmed and a null target becomes an empty last part; the second colon stays,
  // so the key keeps three parts.
  EXPECT_EQ(desire_key(OrderedJson::parse(R"({"ruleId":" w7 ","action":"F","targetId":null})")), "w7:F:");
}

}  // namespace
}  // namespace quorin::life
