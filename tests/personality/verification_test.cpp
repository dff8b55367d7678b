/*
 * Tests how an approved proposal turns into a new personality state. The first group calls
 * apply_verified_proposal on hand-written JSON and follows a trait change through its target, the
 * soft rails and the bond window into the traits, momentum and history. The second group goes
 * through PersonalityState, where record_verification reads the model's verdict, translates
 * evidence ids and updates the live state. Many checks compare dumped JSON, so member order and
 * the difference between 4 and 4.0 count.
 */
#include "personality/personality_review.h"

#include "personality_test_support.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace personality_test;

constexpr const char* kApproved = R"({"approved":true})";

// Members of extra are set at the top level after the traits and replace any of the same name, so
// a test can add momentum or an open bond window.
OrderedJson state_of(const char* traits, const char* extra = "{}") {
  OrderedJson state = OrderedJson::parse(R"({"schemaVersion":3,"version":3,"currentBlock":"He is proud."})");
  state["traits"] = OrderedJson::parse(traits);
  const OrderedJson members = OrderedJson::parse(extra);
  for (auto it = members.begin(); it != members.end(); ++it) state[it.key()] = it.value();
  return state;
}

// The default block equals currentBlock in state_of, so a proposal leaves the block unchanged
// unless a test passes another text. In a change, applyNow is a size without sign; the direction
// comes from the target.
OrderedJson proposal_of(const char* changes, const char* block = "He is proud.") {
  OrderedJson p = OrderedJson::parse(R"({"shouldChange":true,"reason":"because","evidenceIds":["turn:1"]})");
  p["traitChanges"] = OrderedJson::parse(changes);
  p["newMutablePersonalityBlock"] = block;
  return p;
}

// The damper is replaced as a whole. A limit that a row leaves out is not taken from
// personality_config() but falls to whatever the code does without it.
OrderedJson config_of(const char* damper) {
  OrderedJson config = personality_config();
  config["bondGainDamper"] = OrderedJson::parse(damper);
  return config;
}

struct Applied {
  OrderedJson result;
  std::string reason() const { return result["reason"].get<std::string>(); }
  double trait(const char* name) const { return result["state"]["traits"][name].get<double>(); }
  // A reference into result, valid only as long as this Applied lives.
  const OrderedJson& state() const { return result["state"]; }
};

// The last argument is 0.06 throughout, and no applyNow in these tests is larger.
Applied apply(const OrderedJson& state, const OrderedJson& proposal, const OrderedJson& config, double active = 1000,
              const char* verdict = kApproved) {
  return {apply_verified_proposal(state, proposal, OrderedJson::parse(verdict), config, active, 0.06)};
}

TEST(ApplyVerifiedProposal, BondDamperWindow) {
  const OrderedJson open = state_of(R"({"playerAttachment":0.5})",
                                    R"({"bondGainWindowStartAt":0,"bondGainWindowGained":0.02,"bondGainWindowLost":0.05})");
  const OrderedJson rise = proposal_of(R"([{"trait":"playerAttachment","target":0.9,"applyNow":0.05}])");
  const OrderedJson fall = proposal_of(R"([{"trait":"playerAttachment","target":0.1,"applyNow":0.04}])");
  struct Row {
    const char* name;
    const char* damper;
    const OrderedJson& proposal;
    double active;
    double value;
    double gained;
    double lost;
    double start;
  };
  // The window opens with 0.02 gained and 0.05 lost. A limit of 0.03 leaves 0.01, so 0.5 rises to
  // 0.51. Disabled, the full 0.05 goes through and is still counted: 0.02 + 0.05 = 0.07. At
  // 3600000 the window has just ended, so both counters restart and 0.03 is free again; a length
  // of 0 restarts them at once. A null limit means no limit, but an unreadable one allows nothing.
  // A trait missing from the list is neither limited nor counted.
  const Row rows[] = {
      {"gain limited by the window", R"({"windowMs":3600000,"maxGainPerWindow":0.03})", rise, 1000, 0.51, 0.03, 0.05, 0},
      {"disabled damper still counts", R"({"enabled":false,"windowMs":3600000,"maxGainPerWindow":0.03})", rise, 1000, 0.55, 0.07,
       0.05, 0},
      {"a new window", R"({"windowMs":3600000,"maxGainPerWindow":0.03})", rise, 3600000, 0.53, 0.03, 0, 3600000},
      {"no window length", R"({"windowMs":0,"maxGainPerWindow":0.03})", rise, 1000, 0.53, 0.03, 0, 1000},
      {"unlimited loss", R"({"windowMs":3600000,"maxLossPerWindow":null})", fall, 1000, 0.46, 0.02, 0.09, 0},
      {"loss limited", R"({"windowMs":3600000,"maxLossPerWindow":0.06})", fall, 1000, 0.49, 0.02, 0.06, 0},
      {"undamped trait list", R"({"windowMs":3600000,"maxGainPerWindow":0.03,"traits":["fireAversion"]})", rise, 1000, 0.55, 0.02,
       0.05, 0},
      {"gain not a number", R"({"windowMs":3600000,"maxGainPerWindow":"lots"})", rise, 1000, 0.5, 0.02, 0.05, 0},
  };
  for (const Row& row : rows) {
    const Applied a = apply(open, row.proposal, config_of(row.damper), row.active);
    // An unmoved value marks the row that ends as a no-op; its window columns are not compared.
    if (row.value == 0.5) {
      EXPECT_EQ(a.reason(), "clamped_noop") << row.name;
      continue;
    }
    ASSERT_EQ(a.reason(), "applied") << row.name;
    EXPECT_DOUBLE_EQ(a.trait("playerAttachment"), row.value) << row.name;
    EXPECT_DOUBLE_EQ(a.state()["bondGainWindowGained"].get<double>(), row.gained) << row.name;
    EXPECT_DOUBLE_EQ(a.state()["bondGainWindowLost"].get<double>(), row.lost) << row.name;
    EXPECT_EQ(a.state()["bondGainWindowStartAt"].get<double>(), row.start) << row.name;
  }
}

TEST(ApplyVerifiedProposal, SoftRails) {
  struct Row {
    double current;
    double apply_now;
    double target;
    double delta;  // 0: nothing moved
  };
  // The closer a trait is to the end it moves towards, the less of the step it gets. At 0.85 going
  // up 0.4 of it remains, 0.4 * 0.06 = 0.024; at 0.10 going down 0.2 remains, giving -0.012. From
  // 0.95 upwards nothing moves, and at 0.5 the step passes whole.
  for (const Row& row : {Row{0.85, 0.06, 0.95, 0.024}, Row{0.95, 0.06, 1, 0}, Row{0.97, 0.06, 1, 0}, Row{0.10, 0.06, 0, -0.012},
                         Row{0.5, 0.06, 0.9, 0.06}}) {
    // std::to_string writes six decimals, enough for these values; a row with finer ones would be
    // rounded before it is parsed.
    const OrderedJson state = state_of((R"({"fireAversion":)" + std::to_string(row.current) + "}").c_str());
    const OrderedJson p = proposal_of(
        (R"([{"trait":"fireAversion","target":)" + std::to_string(row.target) + R"(,"applyNow":)" + std::to_string(row.apply_now) + "}]")
            .c_str());
    const Applied a = apply(state, p, personality_config());
    if (row.delta == 0) {
      EXPECT_EQ(a.reason(), "clamped_noop") << row.current;
      // A no-op returns the migrated state, not the one passed in, with no new version or history
      // entry.
      EXPECT_EQ(a.state().dump(), migrate_personality_state(state, personality_config()).dump());
      EXPECT_TRUE(a.result.contains("proposal"));
      continue;
    }
    ASSERT_EQ(a.reason(), "applied") << row.current;
    EXPECT_DOUBLE_EQ(a.result["record"]["appliedDeltas"]["fireAversion"].get<double>(), row.delta) << row.current;
  }
}

TEST(ApplyVerifiedProposal, MomentumHistoryAndVersion) {
  const OrderedJson state = state_of(R"({"playerAttachment":0.5,"fireAversion":0.3})",
                                     R"({"momentum":{"fireAversion":0.2,"commandResentment":0.1}})");
  // fireAversion reaches its target; playerAttachment stops short.
  const Applied a = apply(state,
                          proposal_of(R"([{"trait":"playerAttachment","target":0.6,"applyNow":0.05},
                                          {"trait":"fireAversion","target":0.32,"applyNow":0.05}])"),
                          personality_config(), 7000);
  ASSERT_EQ(a.reason(), "applied");
  // fireAversion needs only 0.02 of its 0.05 to reach 0.32, so its old momentum is removed.
  // playerAttachment stops at 0.55 and keeps the missing 0.05. commandResentment is not in the
  // proposal and stays, but the record below lists only what this proposal left over.
  EXPECT_EQ(a.state()["momentum"].dump(), R"({"commandResentment":0.1,"playerAttachment":0.05})");
  const OrderedJson& record = a.result["record"];
  EXPECT_EQ(record["remainingMomentum"].dump(), R"({"playerAttachment":0.05})");
  // In doubles 0.32 - 0.3 is not exactly 0.02, so this text holds only if the deltas are rounded
  // before they are stored.
  EXPECT_EQ(record["appliedDeltas"].dump(), R"({"playerAttachment":0.05,"fireAversion":0.02})");
  EXPECT_EQ(record["version"].dump(), "4.0");
  EXPECT_EQ(record["previousVersion"].get<double>(), 3);
  // createdAt is the active time passed in, not a wall clock.
  EXPECT_EQ(record["createdAt"].get<double>(), 7000);
  EXPECT_EQ(record["evidenceIds"].dump(), R"(["turn:1"])");
  EXPECT_TRUE(record["rollbackAvailable"].get<bool>());
  EXPECT_EQ(a.state()["version"].dump(), "4.0");
  EXPECT_EQ(a.state()["history"].back().dump(), record.dump());
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "previousVersion", "createdAt", "changeKind", "reason", "evidenceIds",
                                            "oldMutablePersonalityBlock", "newMutablePersonalityBlock", "traitsBefore",
                                            "traitsAfter", "appliedDeltas", "remainingMomentum", "emotionTargetChanges",
                                            "emotionSensitivityChanges", "rollbackHooks", "verifier", "rollbackAvailable"}));
  std::vector<std::string> shape;
  for (auto it = a.result.begin(); it != a.result.end(); ++it) shape.push_back(it.key());
  EXPECT_EQ(shape, (std::vector<std::string>{"applied", "reason", "state", "record", "proposal", "verification"}));

  // The unchanged block keeps the baseline and widens the extrema.
  EXPECT_EQ(a.state()["traitExtremaSinceBlockChange"]["playerAttachment"].dump(), R"({"max":0.55,"min":0.5})");

  // One entry more than 25 pushes out the oldest, so the list now starts at 1 instead of 0.
  OrderedJson full = state;
  full["history"] = OrderedJson::array();
  for (int i = 0; i < 25; ++i) full["history"].push_back(i);
  const Applied trimmed = apply(full, proposal_of(R"([{"trait":"fireAversion","target":0.4,"applyNow":0.05}])"), personality_config());
  ASSERT_EQ(trimmed.state()["history"].size(), 25u);
  EXPECT_EQ(trimmed.state()["history"][0].get<int>(), 1);
}

TEST(ApplyVerifiedProposal, BlockOnlyAndRepeatedTraits) {
  const OrderedJson state = state_of(R"({"playerAttachment":0.5,"fireAversion":0.95})",
                                     R"({"traitsAtLastBlockChange":{"playerAttachment":0.2}})");
  const Applied block = apply(state, proposal_of(R"([{"trait":"fireAversion","target":1,"applyNow":0.05}])", "He is calm."),
                              personality_config());
  // The rail holds fireAversion at 0.95, yet the new block alone makes the proposal count as
  // applied. The distance to the target, 1 - 0.95, stays as momentum. A changed block also sets a
  // new baseline: the old 0.2 gives way to the current traits, and the extrema start again at 0.5.
  ASSERT_EQ(block.reason(), "applied");
  EXPECT_EQ(block.result["record"]["appliedDeltas"].dump(), "{}");
  EXPECT_EQ(block.result["record"]["remainingMomentum"].dump(), R"({"fireAversion":0.05})");
  EXPECT_EQ(block.state()["traitsAtLastBlockChange"].dump(), block.state()["traits"].dump());
  EXPECT_EQ(block.state()["traitExtremaSinceBlockChange"]["playerAttachment"].dump(), R"({"max":0.5,"min":0.5})");
  EXPECT_EQ(block.state()["currentBlock"].get<std::string>(), "He is calm.");

  const Applied twice = apply(state,
                              proposal_of(R"([{"trait":"playerAttachment","target":0.6,"applyNow":0.02},
                                              {"trait":"playerAttachment","target":0.6,"applyNow":0.03}])"),
                              personality_config());
  ASSERT_EQ(twice.reason(), "applied");
  // Both entries start from the original 0.5, so the trait ends at 0.5 + 0.03, while the window
  // counts both steps: 0.02 + 0.03 = 0.05.
  EXPECT_DOUBLE_EQ(twice.trait("playerAttachment"), 0.53);
  EXPECT_DOUBLE_EQ(twice.state()["bondGainWindowGained"].get<double>(), 0.05);
}

TEST(ApplyVerifiedProposal, VerdictShapes) {
  const OrderedJson state = state_of(R"({"playerAttachment":0.5})");
  const OrderedJson rise = proposal_of(R"([{"trait":"playerAttachment","target":0.9,"applyNow":0.05}])");
  struct Row {
    const char* verdict;
    const char* reason;
    const char* risk;
  };
  // Only the boolean true approves; the string "true" and an array are rejections. A blank risk on
  // an approved verdict reads as low.
  for (const Row& row : {Row{R"({"approved":false,"reason":"not grounded"})", "verification_rejected", "rejected"},
                         Row{R"({"approved":"true"})", "verification_rejected", "rejected"}, Row{"[true]", "verification_rejected", "rejected"},
                         Row{R"({"approved":true,"risk":"  "})", "applied", "low"}}) {
    const Applied a = apply(state, rise, personality_config(), 1000, row.verdict);
    EXPECT_EQ(a.reason(), row.reason) << row.verdict;
    EXPECT_EQ(a.result["verification"]["risk"].get<std::string>(), row.risk) << row.verdict;
  }
  const OrderedJson verdict = normalize_verdict(OrderedJson::parse(
      R"({"approved":true,"reason":7,"failedCriteria":["", "a", 3, null, "b","c","d","e","f","g","h","i","j","k","l","m"],"retryInstruction":["x","y"]})"));
  // Numbers become text, empty and null criteria are dropped, and the list stops after twelve, so
  // l and m are lost. An array given as the instruction is joined with a comma.
  EXPECT_EQ(verdict.dump(),
            R"({"approved":true,"risk":"low","reason":"7","failedCriteria":["a","3","b","c","d","e","f","g","h","i","j","k"],"retryInstruction":"x,y"})");

  OrderedJson no_change = rise;
  no_change["shouldChange"] = false;
  const Applied none = apply(state, no_change, personality_config());
  EXPECT_EQ(none.reason(), "proposal_no_change");
  // The verdict was approving, so the proposal itself ends this early, with three members in the
  // result against six for an applied one.
  EXPECT_EQ(none.result.size(), 3u);
}

TEST(RecordVerification, TranslatesIdsAndFinishes) {
  PersonalityState p = state_with({record(u"turn:1", 1000, u"conversation"), record(u"outcome:r1", 2000, u"meal")});
  p.state["activeMs"] = 9000;
  PersonalityReview review = p.review_prompt(std::nullopt, 0);
  review.proposal = OrderedJson::parse(R"({"reason":"  model's own  reason"})");
  review.accepted_proposal = proposal_of(R"([{"trait":"playerAttachment","target":0.5,"applyNow":0.05}])", "He is calm.");
  review.accepted_proposal["evidenceIds"] = OrderedJson::parse(R"(["e1","x","e0","e1"])");
  // The verdict may come inside a code fence. Its reason is empty here, and the outcome takes the
  // one from review.proposal with its spaces tidied, not "because" from the accepted proposal.
  const ReviewOutcome outcome = p.record_verification(review, u"```json\n{\"approved\":true,\"reason\":\"\"}\n```", 123456);
  EXPECT_TRUE(outcome.applied);
  EXPECT_EQ(outcome.kind, u"applied");
  EXPECT_EQ(outcome.reason, u"model's own reason");
  EXPECT_EQ(outcome.version, 2);
  // Short ids become record ids in the order given: the unknown x is dropped and the repeated e1
  // stays twice.
  EXPECT_EQ(review.accepted_proposal["evidenceIds"].dump(), R"(["outcome:r1","turn:1","outcome:r1"])");
  const OrderedJson& last = p.state["history"].back();
  EXPECT_EQ(last["evidenceIds"].dump(), R"(["outcome:r1","turn:1","outcome:r1"])");
  // reviewedAt holds the time passed to the call, while createdAt and lastReviewActiveMs hold the
  // state's active time.
  EXPECT_EQ(last["reviewedAt"].dump(), "123456.0");
  EXPECT_EQ(last["createdAt"].get<double>(), 9000);
  EXPECT_EQ(p.state["retryAt"].dump(), "0");
  EXPECT_EQ(p.state["lastReviewActiveMs"].get<double>(), 9000);
  EXPECT_TRUE(review.finished);
  EXPECT_EQ(p.block_text, u"He is calm.");
  // block_text and bond have to follow the JSON after an applied review; the bond is 0.08 + 0.05.
  EXPECT_DOUBLE_EQ(p.bond, 0.13);
}

TEST(RecordVerification, UnreadableVerdictChangesNothing) {
  PersonalityState p = state_with({record(u"turn:1", 1000, u"conversation")});
  PersonalityReview review = p.review_prompt(std::nullopt, 0);
  review.accepted_proposal = proposal_of("[]", "He is calm.");
  review.accepted_proposal["evidenceIds"] = OrderedJson::parse(R"(["e0"])");
  const std::string before = p.state.dump();
  // The verdict must be read before anything is written, so that the same review can take another
  // answer. Had the ids been translated first, a second try would look up turn:1 as a short id and
  // drop it, as it does x in the test above.
  EXPECT_THROW((void)p.record_verification(review, u"{\"approved\":tr", 1), std::runtime_error);
  EXPECT_EQ(p.state.dump(), before);
  EXPECT_EQ(review.accepted_proposal["evidenceIds"].dump(), R"(["e0"])");
  EXPECT_FALSE(review.finished);
}

TEST(SetRetry, FiveMinutesLater) {
  PersonalityState none;
  none.set_retry(1000);
  // Without a personality the call must not create a state that holds nothing but a retry time.
  EXPECT_TRUE(none.state.is_null());
  PersonalityState p = state_with({});
  OrderedJson expected = p.state;
  expected["retryAt"] = 301000.0;
  p.set_retry(1000);
  EXPECT_EQ(p.state.dump(), expected.dump());
}

TEST(RecordReviewOutcome, MemoryResultForms) {
  ReviewOutcome outcome;
  PersonalityState::record_review_outcome(outcome, true, 2);
  EXPECT_EQ(outcome.memory_result->dump(), R"({"applied":true,"added":2})");
  PersonalityState::record_review_outcome(outcome, "memory evidence changed");
  EXPECT_EQ(outcome.memory_result->dump(), R"({"applied":false,"error":"memory evidence changed"})");
  // An empty message is still a failure, but it is stored as a count of 0 instead of an empty
  // error.
  PersonalityState::record_review_outcome(outcome, "");
  EXPECT_EQ(outcome.memory_result->dump(), R"({"applied":false,"added":0})");
  // The byte 0xff cannot occur in UTF-8, and dumping such a string as JSON can throw, so it has to
  // be replaced before it is stored. The space after \xff matters: without it the b of byte would
  // be read as another hex digit.
  PersonalityState::record_review_outcome(outcome, "bad \xff byte");
  EXPECT_NO_THROW((void)outcome.memory_result->dump());
}

}  // namespace
}  // namespace quorin
