/*
 * Checks how an action result, given as JSON, changes the current intention held in an
 * IntentionBook. Each table row builds a new book around a sample intention, passes a result and
 * the nearby objects to apply_result, then compares the returned outcome word and, in most tests,
 * the book's state. Rows can't share a book: a final result clears `current`, and a later result
 * would then find nothing to match. The tables cover status words, flags that override them,
 * progress deadlines, matching a result to the intention, and the choice between deferring and
 * failing.
 */
#include "life/intention_book.h"
#include "life/life_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::life {
namespace {

// The book receives this fixed time at construction, so deadlines compare exactly: a wait of 700
// gives 5,000,700.
constexpr double kNow = 5'000'000;

// Both t1 and t2 are listed because a deferral needs its target nearby; with an empty list the
// same failure comes back as "failed".
const OrderedJson& world() {
  // nlohmann turns a braced list into an object only when each element is a pair starting with a
  // string, hence the extra braces around each id.
  static const OrderedJson value{{"objects", {{"nearby", {{{"id", "t1"}}, {{"id", "t2"}}}}}}};
  return value;
}

// Has no lastDispatch, so a result can reach this intention only through its action "E", sent as
// actionId or id.
OrderedJson eating() {
  return {{"id", "intention:w1:100"}, {"ruleId", "w1"}, {"action", "E"}, {"targetId", "t2"}, {"salience", 0.7}};
}

// Carries a recorded dispatch, so a result can also match by dispatch id or sequence number.
OrderedJson fetching() {
  OrderedJson intention{{"id", "intention:w7:1000"}, {"ruleId", "w7"}, {"action", "F"}, {"targetId", "t1"},
                        {"salience", 0.7}};
  intention["lastDispatch"] = {{"seq", 5.0}, {"dispatchId", "intention:w7:1000:attempt:1:seq:5"}};
  return intention;
}

// Passing nullptr gives a book without a current intention.
IntentionBook book_of(const OrderedJson& current) {
  return IntentionBook(OrderedJson{{"current", current}, {"deferred", OrderedJson::array()}, {"dispatchSeq", 1}}, kNow);
}

// Started and progress words both return "in_progress" and are told apart by lastActionStatus; the
// other three classes differ in the outcome itself.
TEST(ResultIntake, StatusWordsSortIntoFiveClasses) {
  struct Row {
    const char* word;
    const char* outcome;  // with a path_blocked reason, so that a failure defers and a cancellation does not
    // nullptr marks a word that ends the action, after which `current` must be null.
    const char* progress;
  };
  std::vector<Row> rows;
  for (const char* w : {"started", "accepted", "ack", "acknowledged", "received", "submitted", "queued", "enqueued",
                        "scheduled"}) {
    rows.push_back({w, "in_progress", "started"});
  }
  // A made-up word such as "wobbling" also lands here, so an unknown status keeps the intention
  // current instead of failing it.
  for (const char* w : {"in_progress", "progress", "running", "executing", "pending", "waiting", "moving", "wobbling"}) {
    rows.push_back({w, "in_progress", "in_progress"});
  }
  for (const char* w : {"cancelled", "canceled", "aborted", "abort"}) rows.push_back({w, "failed", nullptr});
  for (const char* w : {"failed", "failure", "error", "timeout", "timed_out", "bridge_timeout", "action_result_timeout",
                        "rejected", "reject", "refused", "denied", "no_op", "noop"}) {
    rows.push_back({w, "deferred", nullptr});
  }
  for (const char* w : {"succeeded", "satisfied", "success", "complete", "completed", "done", "ok", "arrived", "DONE"}) {
    rows.push_back({w, "satisfied", nullptr});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    IntentionBook book = book_of(eating());
    const OrderedJson result{{"status", row.word}, {"actionId", "E"}, {"reason", "path_blocked"}};
    EXPECT_EQ(book.apply_result(result, world()), row.outcome);
    if (row.progress != nullptr) {
      EXPECT_EQ(book.current["lastActionStatus"], row.progress);
      // The result names no wait, so the default of 120,000 ms applies.
      EXPECT_EQ(book.current["actionDispatchDeadlineAt"], kNow + 120000);
    } else {
      EXPECT_TRUE(book.current.is_null());
    }
  }
}

// A false `terminal` holds a completed result open, and an error or a false `succeeded` turns
// success into failure, yet an error on a started result leaves it in progress. Without a status,
// a true `terminal` or `succeeded` means success, a false `terminal` means progress, and having
// none of them means failure.
TEST(ResultIntake, FlagsErrorsAndMissingStatus) {
  struct Row {
    const char* name;
    const char* result;
    const char* outcome;
  };
  const std::vector<Row> rows{
      {"completed in capitals", R"({"status":"COMPLETED","actionId":"E"})", "satisfied"},
      {"not terminal", R"({"status":"completed","terminal":false,"actionId":"E"})", "in_progress"},
      {"completed with an error", R"({"status":"completed","error":"x","actionId":"E"})", "failed"},
      {"done but not succeeded", R"({"status":"done","succeeded":false,"actionId":"E"})", "failed"},
      {"started with an error", R"({"status":"started","errorText":"x","actionId":"E"})", "in_progress"},
      {"terminal only", R"({"terminal":true,"actionId":"E"})", "satisfied"},
      {"succeeded only", R"({"succeeded":true,"actionId":"E"})", "satisfied"},
      {"not terminal only", R"({"terminal":false,"actionId":"E"})", "in_progress"},
      {"no status at all", R"({"actionId":"E"})", "failed"},
      {"state member", R"({"state":"moving","actionId":"E"})", "in_progress"},
      {"phase member", R"({"phase":"done","actionId":"E"})", "satisfied"},
      {"terminal given as text is ignored", R"({"status":"done","terminal":"false","actionId":"E"})", "satisfied"},
      {"without actionId or id", R"({"status":"completed"})", "unmatched"},
      {"id names the action", R"({"status":"completed","id":"E"})", "satisfied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IntentionBook book = book_of(eating());
    EXPECT_EQ(book.apply_result(OrderedJson::parse(row.result), world()), row.outcome);
  }
  IntentionBook none = book_of(nullptr);
  EXPECT_EQ(none.apply_result(OrderedJson{{"status", "completed"}}, world()), "unmatched");
}

// leaseMs is tried before timeoutMs, and zero or negative values count as absent. Lease 0 with
// timeout 5000 waits 5000, while lease -5 alone falls back to 120,000.
TEST(ResultIntake, ProgressWaits) {
  struct Row {
    const char* name;
    const char* result;
    double wait;
  };
  const std::vector<Row> rows{
      {"lease zero falls to timeout", R"({"state":"moving","leaseMs":0,"timeoutMs":5000,"actionId":"E"})", 5000},
      {"lease first", R"({"state":"moving","leaseMs":700,"timeoutMs":5000,"actionId":"E"})", 700},
      {"progress timeout", R"({"state":"moving","progressTimeoutMs":900,"actionId":"E"})", 900},
      {"none", R"({"state":"moving","actionId":"E"})", 120000},
      {"negative", R"({"state":"moving","leaseMs":-5,"actionId":"E"})", 120000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IntentionBook book = book_of(eating());
    EXPECT_EQ(book.apply_result(OrderedJson::parse(row.result), world()), "in_progress");
    EXPECT_EQ(book.current["actionDispatchDeadlineAt"], kNow + row.wait);
    EXPECT_EQ(book.current["actionLastProgressAt"], kNow);
    // eating() sets no `state`, so apply_result must have written this value.
    EXPECT_EQ(book.current["state"], "executing");
  }
}

// A different intentionId rejects the result, but an equal one is not enough by itself. A dispatch
// id in the intention's own format, or a sequence number, decides without regard to the action. An
// id of another form, such as "move-12", is skipped, leaving action and target to decide.
TEST(ResultIntake, MatchingRules) {
  struct Row {
    const char* name;
    const char* result;
    bool matches;
  };
  const std::vector<Row> rows{
      {"own dispatch id", R"({"dispatchId":"intention:w7:1000:attempt:1:seq:5"})", true},
      {"other dispatch id of ours", R"({"dispatchId":"intention:w7:1000:attempt:2:seq:6","actionId":"F"})", false},
      {"page action id is ignored", R"({"dispatchId":"move-12","actionId":"F"})", true},
      {"native page action id is ignored", R"({"dispatchId":"bark-native-3-1","actionId":"B"})", false},
      {"other intention id wins over the dispatch id",
       R"({"intentionId":"intention:w8:1","dispatchId":"intention:w7:1000:attempt:1:seq:5"})", false},
      {"same intention id still needs a match", R"({"intentionId":"intention:w7:1000"})", false},
      {"dispatch id in the runtime object", R"({"runtime":{"dispatchId":"intention:w7:1000:attempt:1:seq:5"}})", true},
      {"dispatch id in the arguments' runtime",
       R"({"arguments":{"_runtime":{"dispatchId":"intention:w7:1000:attempt:1:seq:5"}}})", true},
      {"same sequence", R"({"seq":5})", true},
      {"sequence as text", R"({"seq":"5","actionId":"X"})", true},
      {"other sequence decides without the action", R"({"seq":6,"actionId":"F"})", false},
      {"sequence from the dispatch object", R"({"dispatch":{"seq":5}})", true},
      {"action and no target", R"({"actionId":"F"})", true},
      {"action and its target in another case", R"({"actionId":"F","targetId":" T1 "})", true},
      {"action and another target", R"({"actionId":"F","targetEntityId":"t2"})", false},
      {"target in the arguments", R"({"actionId":"F","arguments":{"targetId":"t2"}})", false},
      {"other action", R"({"actionId":"P"})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IntentionBook book = book_of(fetching());
    OrderedJson result = OrderedJson::parse(row.result);
    // The rows omit the status so that only matching varies; with this one, a matched result is
    // "satisfied".
    result["status"] = "completed";
    EXPECT_EQ(book.apply_result(result, world()), row.matches ? "satisfied" : "unmatched");
    // An unmatched result must leave the current intention in place.
    EXPECT_EQ(book.current.is_null(), row.matches);
  }
}

// Causes are recognised without regard to case, but the copy keeps the reason as sent:
// "Path_Blocked" defers as target_visible while failureReason stays "Path_Blocked". With no reason
// given, failureReason is "action_failed", or "action_cancelled" for a cancellation.
TEST(ResultIntake, DeferralReasons) {
  struct Row {
    const char* name;
    const char* result;
    const char* outcome;
    const char* defer_reason;
    const char* failure_reason;
    double delay;
  };
  // resumeWhenAvailable defers a "cancelled" result but not an "aborted" one, although both words
  // belong to the same class.
  const std::vector<Row> rows{
      {"reason path blocked in mixed case", R"({"status":"failed","reason":"Path_Blocked"})", "deferred",
       "target_visible", "Path_Blocked", 60000},
      {"message about a time-out", R"({"status":"failed","message":"Timed out while walking"})", "deferred",
       "action_result_timeout", "action_failed", 60000},
      {"native time-out is never deferred",
       R"({"status":"failed","message":"native action timed out before completion"})", "failed", nullptr, nullptr, 0},
      {"cancelled to resume", R"({"status":"cancelled","resumeWhenAvailable":true})", "deferred",
       "player_command_conflict", "action_cancelled", 5000},
      {"aborted to resume", R"({"status":"aborted","resumeWhenAvailable":true})", "failed", nullptr, nullptr, 0},
      {"cancelled", R"({"status":"cancelled"})", "failed", nullptr, nullptr, 0},
      {"guard intervened", R"({"status":"failed","reason":"guard_intervened"})", "deferred", "crime_risk",
       "guard_intervened", 0},
      {"failure reason member", R"({"status":"failed","failureReason":"detection_risk"})", "deferred", "crime_risk",
       "detection_risk", 0},
      {"navigation failed", R"({"status":"failed","reason":"navigation_failed"})", "failed", nullptr, nullptr, 0},
      {"time-out status word", R"({"status":"bridge_timeout"})", "deferred", "action_result_timeout", "action_failed",
       60000},
      {"no route in the message", R"({"status":"failed","message":"No route to the bowl"})", "deferred",
       "target_visible", "action_failed", 60000},
      {"timeouts is not a word match", R"({"status":"failed","message":"timeouts happen"})", "failed", nullptr, nullptr, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IntentionBook book = book_of(fetching());
    OrderedJson result = OrderedJson::parse(row.result);
    // Set before the call, both to match fetching() by action and because the deferred copy stores
    // the whole result compared below.
    result["actionId"] = "F";
    EXPECT_EQ(book.apply_result(result, world()), row.outcome);
    EXPECT_TRUE(book.current.is_null());
    // Rows without a deferral have null expected texts, so the loop must move on before the
    // comparisons below.
    if (row.defer_reason == nullptr) {
      EXPECT_TRUE(book.deferred.empty());
      continue;
    }
    ASSERT_EQ(book.deferred.size(), 1u);
    const OrderedJson& copy = book.deferred[0];
    EXPECT_EQ(copy["deferReason"], row.defer_reason);
    EXPECT_EQ(copy["failureReason"], row.failure_reason);
    EXPECT_EQ(copy["state"], "deferred");
    EXPECT_EQ(copy["failedAt"], kNow);
    EXPECT_EQ(copy["reactivateAfterAt"], kNow + row.delay);
    EXPECT_EQ(copy["result"], result);
  }
  // A deferral whose target went away is abandoned: a plain failure.
  IntentionBook far = book_of(fetching());
  // fetching() targets t1, and path_blocked defers while t1 is nearby; only the empty list changes
  // the outcome.
  const OrderedJson nothing_near{{"objects", {{"nearby", OrderedJson::array()}}}};
  EXPECT_EQ(far.apply_result(OrderedJson::parse(R"({"status":"failed","reason":"path_blocked","actionId":"F"})"),
                             nothing_near),
            "failed");
  EXPECT_TRUE(far.deferred.empty());
}

}  // namespace
}  // namespace quorin::life
