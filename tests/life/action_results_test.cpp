/*
 * Feeds finished-action reports to a LifeState and checks what they do to wants, encounters,
 * evidence, knowledge and dispositions. A want is accepted, dispatched under a request id and then
 * closed or deferred by a report that carries the same id, through apply_action_result for actions
 * or routine_result for routines. Completed reports also record what was sensed, and can ready
 * meal wants, without matching a dispatched want. Jar supplies the state, a clock moved by hand
 * and a fixed set of nearby objects, and the table tests make a new one per row so that no earlier
 * report or want leaks in.
 */
#include "life/life_state.h"
#include "life_test_clock.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorin::life {
namespace {

using testing::TestClock;

// The block offers t0 to t5. t6 is left out, yet reports that name it still record a sight.
constexpr std::u16string_view kBlock = u"mood=calm\nt0=bone\nt1=ball\nt2=bowl\nt3=water\nt4=castle\nt5=tree\n";

// clock must be declared before life: members are built in declaration order, and life takes its
// callback from clock. The constructor sets the nearby objects before a test can accept an act.
struct Jar {
  TestClock clock;
  LifeState life{clock.callback(), testing::counting_ids("w")};
  Jar() { life.set_nearby_objects(kBlock); }

  // A want for the act, dispatched under the request id.
  LifeRecord& dispatched(const JarAct& act, const std::string& request) {
    life.accept_act({act}, "native:1", kBlock);
    // A target of "-" stands for no target and is sent as JSON null instead of text.
    const OrderedJson target = act.target == "-" ? OrderedJson(nullptr) : OrderedJson(act.target);
    EXPECT_TRUE(life.run_autonomous_rule(request, {{"code", act.code}, {"target", target}}, false));
    // The reference points into life.wants. The tests index wants afresh after later calls instead
    // of relying on it.
    return life.wants.back();
  }
};

// Dispositions are a list of key and value pairs, so this is a linear search. The pointer refers
// to the entry inside life, and nullptr means the key was never learned.
const OrderedJson* ritual(const LifeState& life, const std::string& key) {
  for (const auto& [k, v] : life.dispositions) {
    if (k == key) return &v;
  }
  return nullptr;
}

TEST(ActionResults, TheJarRoadEndToEnd) {
  Jar jar;
  LifeRecord& want = jar.dispatched({"P", "t1", "quiet"}, "reply-1");
  EXPECT_EQ(want.status, "running");
  jar.life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "kick-1"}});
  // Copies the observation left by the kick, so the report arriving 30000 later can still be tied
  // to that cue.
  const std::optional<Observation> cue = jar.life.last_observation;
  jar.clock.advance(30000);
  jar.life.apply_action_result(
      OrderedJson{{"type", "action_result"}, {"requestId", "reply-1"}, {"status", "completed"}, {"code", "P"},
                  {"target", "t1"}},
      cue);

  // A closed want lets go of its request and its current engine entry, and with retry_at at 0 no
  // retry is scheduled.
  const LifeRecord& done = jar.life.wants[0];
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.reason, "completed");
  EXPECT_FALSE(done.request.has_value());
  EXPECT_EQ(done.retry_at, 0);
  EXPECT_TRUE(done.engine["current"].is_null());

  std::vector<std::string> met;
  for (const Encounter& e : jar.life.encounters) met.push_back(e.target + ":" + e.sense + ":" + e.source);
  // The kick gives t1 a motion encounter sourced from the event, and the pick-up adds a touch
  // sourced from the request id.
  EXPECT_EQ(met, (std::vector<std::string>{"t1:motion:kick-1", "t1:touch:reply-1"}));

  // The key is in lower case, with p for the code, while the subject id and the metadata keep the
  // capital P.
  const OrderedJson* learned = ritual(jar.life, "familiarity:activity:ritual:ball.kicked:p:t1");
  ASSERT_NE(learned, nullptr);
  EXPECT_EQ((*learned)["subject"]["id"], "ritual:ball.kicked:P:t1");
  EXPECT_EQ((*learned)["subject"]["name"], "pick up t1 when the human kicks the ball");
  EXPECT_DOUBLE_EQ((*learned)["strength"].get<double>(), 0.18);
  EXPECT_NEAR((*learned)["confidence"].get<double>(), 0.50028, 0.00001);
  // 0.55 to the power 1.15 is about 0.5028, so a tenth of it on top of 0.45 gives the 0.50028
  // checked above. This line pins the formula itself to double precision.
  EXPECT_DOUBLE_EQ((*learned)["confidence"].get<double>(), 0.45 + 0.1 * std::pow(0.55, 1.15));
  EXPECT_EQ((*learned)["valence"], 0.4);
  const OrderedJson& metadata = (*learned)["metadata"];
  EXPECT_EQ(metadata["evidenceCount"], 1.0);
  EXPECT_EQ(metadata["positiveEvidence"], 1.0);
  EXPECT_EQ(metadata["contradictionCount"], 0.0);
  EXPECT_EQ(metadata["cue"], "ball.kicked");
  EXPECT_EQ(metadata["code"], "P");
  EXPECT_EQ(metadata["target"], "t1");
  // What was learned is traced to the kick that prompted it, not to the reply that carried it out.
  EXPECT_EQ((*learned)["provenanceEventIds"].dump(), R"(["kick-1"])");
  EXPECT_EQ(jar.life.evidence.back().id, "ritual:kick-1");
}

TEST(ActionResults, StatusesCloseTheWant) {
  struct Row {
    const char* name;
    OrderedJson extra;
    const char* status;
    const char* want_status;
    double retry_delay;  // NaN: retry_at 0
  };
  // NaN marks rows without a retry. It equals nothing, so the check below has to use isnan.
  const double none = std::nan("");
  // Status and reason decide together. "jar suspended" puts a cancelled want back to pending after
  // 5000 but leaves a failed one abandoned, while "path_blocked" defers a failure by 60000.
  const std::vector<Row> rows{
      {"completed", OrderedJson::object(), "completed", "completed", none},
      {"cancelled", OrderedJson::object(), "cancelled", "cancelled", none},
      {"rejected", OrderedJson::object(), "rejected", "abandoned", none},
      {"failed", OrderedJson::object(), "failed", "abandoned", none},
      {"cancelled while the jar was suspended", {{"reason", "jar suspended"}}, "cancelled", "pending", 5000},
      {"failed while the jar was suspended", {{"reason", "jar suspended"}}, "failed", "abandoned", none},
      {"failed on a blocked path", {{"reason", "path_blocked"}}, "failed", "pending", 60000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Jar jar;
    jar.dispatched({"F", "t1", "quiet"}, "reply-1");
    OrderedJson result{{"requestId", "reply-1"}, {"status", row.status}, {"code", "F"}, {"target", "t1"}};
    // Adds the reason where a row has one; the empty objects leave the report unchanged.
    result.update(row.extra);
    jar.life.apply_action_result(result, std::nullopt);
    const LifeRecord& want = jar.life.wants[0];
    EXPECT_EQ(want.status, row.want_status);
    EXPECT_FALSE(want.request.has_value());
    // The clock does not move between dispatch and report, so a deferred want must be due at
    // exactly the current time plus the delay.
    EXPECT_EQ(want.retry_at, std::isnan(row.retry_delay) ? 0 : jar.clock.now() + row.retry_delay);
    // Without a reason the status text takes its place, so a rejected want has the status
    // "abandoned" and the reason "rejected".
    EXPECT_EQ(want.reason, row.extra.contains("reason") ? row.extra["reason"].get<std::string>() : row.status);
    if (std::string(row.want_status) == "pending") {
      const OrderedJson& copy = want.engine["deferred"][0];
      // Reading reason from the const row is allowed only because both pending rows have one. The
      // deferred copy keeps the reported reason, and a suspension gets a deferReason as well.
      EXPECT_EQ(copy["failureReason"], row.extra["reason"]);
      if (row.extra["reason"] == "jar suspended") EXPECT_EQ(copy["deferReason"], "player_command_conflict");
    }
  }
}

TEST(ActionResults, ResultsThatChangeNothing) {
  struct Row {
    const char* name;
    OrderedJson result;
  };
  // Progress reports, a missing or empty request id and a status in the wrong case must each be
  // ignored in full.
  const std::vector<Row> rows{
      {"queued", {{"requestId", "reply-1"}, {"status", "queued"}, {"code", "F"}}},
      {"started", {{"requestId", "reply-1"}, {"status", "started"}, {"code", "F"}}},
      {"no request id", {{"status", "completed"}, {"code", "F"}}},
      {"empty request id", {{"requestId", ""}, {"status", "completed"}, {"code", "F"}}},
      {"capital status", {{"requestId", "reply-1"}, {"status", "Completed"}, {"code", "F"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Jar jar;
    jar.dispatched({"F", "t1", "quiet"}, "reply-1");
    // Taken after the dispatch, which changes the state itself. Comparing the whole serialised
    // text catches a change in any saved field, not just in the want.
    const std::string before = jar.life.to_json_text();
    jar.life.apply_action_result(row.result, std::nullopt);
    EXPECT_EQ(jar.life.to_json_text(), before);
  }
}

TEST(ActionResults, ResultsCountOnce) {
  Jar jar;
  jar.dispatched({"F", "t1", "quiet"}, "reply-1");
  const OrderedJson result{{"requestId", "reply-1"}, {"status", "cancelled"}, {"code", "F"}, {"target", "t1"}};
  jar.life.apply_action_result(result, std::nullopt);
  ASSERT_EQ(jar.life.wants[0].status, "cancelled");
  jar.life.wants[0].status = "running";  // were it running again, the same report must not close it
  jar.life.wants[0].request = "reply-1";
  jar.life.apply_action_result(result, std::nullopt);
  EXPECT_EQ(jar.life.wants[0].status, "running");
  // The repeated report leaves no second piece of evidence either.
  EXPECT_EQ(jar.life.evidence.size(), 1u);
}

TEST(ActionResults, ReasonsAreCutToOneHundredSixtyUnits) {
  Jar jar;
  jar.dispatched({"F", "t1", "quiet"}, "reply-1");
  std::string reason(159, 'x');
  reason += "\xF0\x9F\x90\xB6 tail";  // a pair across units 160 and 161
  jar.life.apply_action_result(
      OrderedJson{{"requestId", "reply-1"}, {"status", "failed"}, {"code", "F"}, {"reason", reason}}, std::nullopt);
  // Converted back because the limit counts UTF-16 units: the stored text is 160 units but 162
  // bytes of UTF-8, 159 letters and a three-byte replacement character.
  const std::u16string stored = utf8_to_utf16(jar.life.wants[0].reason);
  EXPECT_EQ(stored.size(), 160u);
  // Cutting at 160 keeps only the first half of the pair. A lone surrogate has no valid UTF-8
  // form, so U+FFFD stands in its place.
  EXPECT_EQ(stored.back(), u'\uFFFD');
  // The JSON library throws by default when it dumps invalid UTF-8, so a badly cut reason would
  // make the whole state impossible to save.
  EXPECT_NO_THROW((void)jar.life.to_json_text());
}

TEST(ActionResults, SensesAndMeals) {
  Jar jar;
  jar.life.accept_act({{"P", "t1", "meal"}}, "s", kBlock);
  jar.life.accept_act({{"F", "t0", "meal"}}, "s", kBlock);
  // An expiry equal to the current time already counts as expired, so the meal readies only the
  // first want.
  jar.life.wants[1].expires = jar.clock.now();  // expired by the time of the meal
  jar.life.apply_action_result(
      OrderedJson::parse(R"({"requestId":"r1","status":"completed",
                             "steps":[{"code":"L","target":"t6"},{"code":"E","target":"t2"},{"target":"t3"},
                                      {"code":null,"target":"t3"},{"code":"B","target":"t1"}]})"),
      std::nullopt);
  std::vector<std::string> met;
  for (const Encounter& e : jar.life.encounters) met.push_back(e.target + ":" + e.sense + ":" + e.source);
  // One report can hold several steps, and each is judged by itself. The steps with a missing or
  // null code are skipped without stopping the rest, and B on t1 leaves no encounter.
  EXPECT_EQ(met, (std::vector<std::string>{"t6:sight:r1", "t2:taste:r1"}));
  std::vector<std::string> known;
  for (const OrderedJson& entry : jar.life.knowledge) known.push_back(entry["id"]);
  EXPECT_EQ(known, (std::vector<std::string>{"t6:sight", "t2:taste"}));
  // The focus remains on t6 although the taste of t2 was learned after it.
  EXPECT_EQ(jar.life.knowledge_focus, "t6");
  EXPECT_EQ(jar.life.wants[0].ready, 1);
  EXPECT_EQ(jar.life.wants[1].ready, 0);

  struct Row {
    const char* name;
    const char* code;
    const char* target;
    const char* sense;  // nullptr: nothing recorded
  };
  const std::vector<Row> rows{
      {"investigate the bone smells it", "I", "t0", "smell"},
      {"investigate the ball has no sight text", "I", "t1", nullptr},
      {"investigate the circle sees it", "I", "t6", "sight"},
      {"drink tastes", "R", "t3", "taste"},
      {"sleep in the castle touches", "Z", "t4", "touch"},
      {"pee at the tree senses nothing", "U", "t5", nullptr},
      {"fetch the bone touches", "F", "t0", "touch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Jar fresh;
    fresh.life.apply_action_result(OrderedJson{{"requestId", "r"}, {"status", "completed"}, {"code", row.code},
                                               {"target", row.target}},
                                   std::nullopt);
    // Fatal on a wrong count, because the next line indexes the first encounter.
    ASSERT_EQ(fresh.life.encounters.size(), row.sense ? 1u : 0u);
    if (row.sense) EXPECT_EQ(fresh.life.encounters[0].sense, row.sense);
  }
}

TEST(ActionResults, RoutineResults) {
  struct Row {
    const char* name;
    std::string message;
    // Kept apart from sense because a routine can count without an encounter: pee leaves evidence
    // but no sense.
    bool applied;
    const char* sense;
  };
  const std::string long_id(101, 'r');
  const std::string longest_id(100, 'r');
  // A meal needs piecesEaten as a whole JSON number below 2^53; a fraction, a text or 2^53 itself
  // voids the report. The status is trimmed before it is compared, but the routine name must match
  // exactly, so "Nap" is refused. Ids must be text of at most 100 units.
  const std::vector<Row> rows{
      {"meal", R"({"status":"completed","id":"m1","name":"meal","piecesEaten":3})", true, "t2:taste"},
      {"meal with a fraction", R"({"status":"completed","id":"m1","name":"meal","piecesEaten":2.5})", false, nullptr},
      {"meal without pieces", R"({"status":"completed","id":"m1","name":"meal"})", false, nullptr},
      {"meal with pieces as text", R"({"status":"completed","id":"m1","name":"meal","piecesEaten":"3"})", false, nullptr},
      {"meal past 2^53", R"({"status":"completed","id":"m1","name":"meal","piecesEaten":9007199254740992})", false,
       nullptr},
      {"nap", R"({"status":"completed","id":"n1","name":"nap"})", true, "t4:touch"},
      {"toy", R"({"status":"completed","id":"y1","name":"toy"})", true, "t1:touch"},
      {"pee", R"({"status":"completed","id":"p1","name":"pee"})", true, nullptr},
      {"padded status", R"({"status":" completed ","id":"p1","name":"drink"})", true, "t3:taste"},
      {"not completed", R"({"status":"started","id":"n1","name":"nap"})", false, nullptr},
      {"numeric id", R"({"status":"completed","id":5,"name":"nap"})", false, nullptr},
      {"unknown routine", R"({"status":"completed","id":"n1","name":"Nap"})", false, nullptr},
      {"id of 101 units", (R"({"status":"completed","name":"nap","id":")" + long_id + "\"}"), false, nullptr},
      {"id of 100 units", (R"({"status":"completed","name":"nap","id":")" + longest_id + "\"}"), true,
       "t4:touch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Jar jar;
    const OrderedJson message = OrderedJson::parse(row.message);
    jar.life.routine_result(message);
    EXPECT_EQ(jar.life.evidence.size(), row.applied ? 1u : 0u);
    // The routine's own id goes into the evidence id, so m1 becomes "result:routine:m1".
    if (row.applied) EXPECT_EQ(jar.life.evidence[0].id, "result:routine:" + message["id"].get<std::string>());
    ASSERT_EQ(jar.life.encounters.size(), row.sense ? 1u : 0u);
    if (row.sense) EXPECT_EQ(jar.life.encounters[0].target + ":" + jar.life.encounters[0].sense, row.sense);
  }
  // A routine closes the running want whose request it names, and readies meal wants.
  Jar jar;
  // The request must be "routine:" followed by the id in the report: n9 below closes routine:n9.
  LifeRecord& nap = jar.dispatched({"Y", "t4", "quiet"}, "routine:n9");
  (void)nap;
  // Accepted after the nap, so this is wants[1], and the nap report must not ready it.
  jar.life.accept_act({{"P", "t1", "meal"}}, "s", kBlock);
  jar.life.routine_result(OrderedJson::parse(R"({"status":"completed","id":"n9","name":"nap"})"));
  EXPECT_EQ(jar.life.wants[0].status, "completed");
  jar.life.routine_result(OrderedJson::parse(R"({"status":"completed","id":"m2","name":"meal","piecesEaten":1})"));
  EXPECT_EQ(jar.life.wants[1].ready, 1);
}

}  // namespace
}  // namespace quorin::life
