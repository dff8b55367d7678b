// Pages, replies and the stored file are outside input: no shape of them may
// throw out of the life state or leave it unable to save.
#include "life/life_state.h"
#include "life_test_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorin::life {
namespace {

using testing::TestClock;

// Mixes bare values of the wrong kind with objects whose members have the wrong type. NaN and
// infinity have no JSON spelling, so they are put in from C++; 1e308 is still finite, but doubling
// it overflows to infinity.
std::vector<OrderedJson> hostile_values() {
  std::vector<OrderedJson> values{nullptr, 0, "", "x", OrderedJson::array(), OrderedJson::object(),
                                  std::nan(""), -std::numeric_limits<double>::infinity(), 1e308};
  for (const char* text : {
           R"([[[[]]]])",
           R"({"kind":{"a":1},"id":[1,2]})",
           R"({"kind":"ball.kicked","id":{"deep":[1,2]}})",
           R"({"requestId":[1,2],"status":"completed","code":{"x":1},
               "steps":[1,null,"a",{"code":[1],"target":{"t":1}}]})",
           R"({"requestId":"r","status":"failed","reason":{"deep":[1]},"code":"F","target":74570})",
           R"({"requestId":"r2","status":"completed","code":"I","target":null,"steps":"x"})",
           R"({"status":"completed","id":"n","name":["nap"]})",
           R"({"status":"completed","id":"m","name":"meal","piecesEaten":1e308})",
           R"({"code":["F"],"target":"t1"})",
           R"({"code":"F","target":{"id":"t1"},"steps":[1]})",
       }) {
    // parse throws on malformed text and nothing here catches it, so each text must be well-formed
    // JSON that is wrong in shape alone.
    values.push_back(OrderedJson::parse(text));
  }
  OrderedJson long_id{{"status", "completed"}, {"name", "nap"}, {"id", std::string(5000, 'x')}};
  values.push_back(long_id);
  return values;
}

// The quoted "1e999", "NaN" and "Infinity" are valid JSON strings, so they pass the parser and
// stay in members where a number belongs. Keep the second want pending, ready at 1 and aimed at
// t1, because StrangeStoredBooksStillDecide depends on it.
constexpr const char* kHostileFile = R"({
  "wants": [
    {"id": {"a": 1}, "code": ["F"], "target": "t1", "trigger": "quiet", "status": "running", "ready": "1e999",
     "attempts": -1e300, "created": "0x10", "expires": 1e300, "request": "r1",
     "engine": {"current": {"id": ["i"], "lastDispatch": "x", "actionAttempts": "abc", "actionDispatchedAt": 5,
                            "targetId": {"x": 1}, "desire": 5, "tier": ["command"]},
                "deferred": [{"desire": 5, "reactivation": 7, "salience": "NaN", "expiresAt": 1e300},
                             {"targetId": null, "reactivateAfterAt": -1e300, "expiresAt": "Infinity"}],
                "dispatchSeq": "Infinity"}},
    {"status": "pending", "code": "F", "target": "t1", "ready": 1, "expires": 1e300,
     "engine": {"current": {"actionAttempts": 1, "actionDispatchedAt": 1, "actionDispatchDeadlineAt": "soon",
                            "committedAt": [], "lease": 3}, "deferred": {"not": "an array"}}}
  ],
  "encounters": "x",
  "evidence": [1, null, {"id": {"x": 1}, "at": "later"}],
  "dispositions": [
    "text", 5, null,
    {"subject": {"tags": "x", "id": {"a": 1}, "name": ["n"]}, "metadata": [1], "strength": "1e999",
     "triggers": {"a": 1}, "provenanceEventIds": [[1], {"x": 1}]},
    {"kind": ["familiarity"], "subject": {"type": {"t": 1}, "id": 3}, "lastReinforcedAt": "soon",
     "metadata": {"evidenceCount": "9", "cue": ["ball.kicked"], "code": 5, "target": {"t": 1}}}
  ]
})";

// One life takes all the values in turn, so damage done by an early value is carried into the
// later calls and the final save.
TEST(HostileInput, NoOperationThrowsOrBreaksTheSave) {
  TestClock clock;
  LifeState life = LifeState::load(clock.callback(), {}, kHostileFile);
  // Saving before any operation separates trouble caused by loading the file from trouble caused
  // by the calls below.
  ASSERT_NO_THROW((void)life.to_json_text());
  std::u16string block = u"mood=x\nt1=ball\nt2=?bowl\n";
  block[block.find(u'?')] = 0xD800;  // a lone surrogate from the page
  life.set_nearby_objects(block);
  std::u16string words = u"ball ? bowl";
  // Index 5 is the question mark. 0xDC00 is the other half of a pair, here with no high surrogate
  // before it.
  words[5] = 0xDC00;
  for (const OrderedJson& value : hostile_values()) {
    SCOPED_TRACE(value.dump());
    EXPECT_NO_THROW(life.observe_event(value));
    EXPECT_NO_THROW(life.apply_action_result(value, Observation{"ball.kicked", "k", clock.now()}));
    EXPECT_NO_THROW(life.routine_result(value));
    EXPECT_NO_THROW(life.merge_disposition(value));
    EXPECT_NO_THROW((void)life.run_autonomous_rule("r", value, true));
    EXPECT_NO_THROW((void)life.run_autonomous_rule("r", value, false));
    EXPECT_NO_THROW((void)life.lived_context_prompt(u"\nt1=\n", words));
    // 200 s a round is longer than the 120 s a dispatch may wait for its result, so anything
    // dispatched with one value is overdue by the next.
    clock.advance(200000);
  }
  // The byte FF never occurs in UTF-8, and by default the JSON library's dump throws on invalid
  // UTF-8, so the save below would fail if the byte reached it unchanged. accept_act goes first to
  // offer the three calls after it fresh wants.
  EXPECT_NO_THROW(life.accept_act({{"F", "t1", "quiet"}, {"", "", ""}}, "s\xFF", u"\nt1=x"));
  EXPECT_NO_THROW(life.revise_wants("s\xFF"));
  EXPECT_NO_THROW(life.cancel_wants());
  EXPECT_NO_THROW(life.defer_wants());
  std::string saved;
  ASSERT_NO_THROW(saved = life.to_json_text());
  // Wants, encounters and evidence come back as saved (a stored subject's empty
  // name reads as its id again, so dispositions are not compared).
  const OrderedJson first = OrderedJson::parse(saved);
  // Loads the saved text and saves it again. The clock is not advanced in between, so a difference
  // comes from the round trip and not from passing time.
  const OrderedJson second = OrderedJson::parse(LifeState::load(clock.callback(), {}, saved).to_json_text());
  for (const char* member : {"wants", "encounters", "evidence"}) EXPECT_EQ(second[member], first[member]) << member;
  // The count still shows a disposition that is lost or added on reload.
  EXPECT_EQ(second["dispositions"].size(), first["dispositions"].size());
}

TEST(HostileInput, StrangeStoredBooksStillDecide) {
  TestClock clock;
  LifeState life = LifeState::load(clock.callback(), {}, kHostileFile);
  // A plan whose target is not nearby dispatches nothing, so t1 has to be listed before the stored
  // book can come into play.
  life.set_nearby_objects(u"mood=x\nt1=ball\n");
  // The second stored want is pending and ready for F on t1; its book is odd in every member.
  EXPECT_NO_THROW((void)life.run_autonomous_rule("r9", {{"code", "F"}, {"target", "t1"}}, true));
  // r9 is the request id given to the rule above, so the result addresses whatever that call
  // started. Dispatch and refusal are both acceptable there, hence the discarded return value.
  EXPECT_NO_THROW(life.apply_action_result({{"requestId", "r9"}, {"status", "completed"}, {"code", "F"}}, std::nullopt));
  EXPECT_NO_THROW((void)life.to_json_text());
}

}  // namespace
}  // namespace quorin::life
