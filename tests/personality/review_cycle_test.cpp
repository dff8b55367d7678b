// Whole personality reviews on a simulated clock with scripted model replies:
// evidence gathered, the review found due, the exact prompt, and each way a
// review can end, with the state saved and reloaded after every step.
#include "personality/personality_review.h"

#include "memory/memory_selection.h"
#include "personality_test_support.h"

#include "text/builtin_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace quorin {
namespace {

using namespace personality_test;

// The starting wall time. Active time starts from zero instead, so the two clocks differ by this
// amount and a test can tell which one a stored time was taken from.
constexpr double kStart = 1700000000000;

// The conversation's clock: wall time and active time move together, one
// upkeep pass per second.
struct Session {
  PersonalityState p;
  double wall = kStart;

  // A new personality, saved and read back once: the first load writes the
  // created state in its stored form, which later saves keep.
  explicit Session(double trust) {
    p.create_initial(trust);
    p = load_text(save_text(p));
  }

  // Advances both clocks by the same amounts, in steps of at most 1000 ms: 1500 becomes 1000 and
  // then 500.
  void pass(double ms) {
    for (double left = ms; left > 0; left -= 1000) {
      wall += std::min(left, 1000.0);
      p.add_active_time(std::min(left, 1000.0));
    }
  }
  double active() const { return p.state["activeMs"].get<double>(); }
  // Moves in whole seconds until the given active time has gone by since the last review. It
  // returns at once if that much has already passed.
  void until_active_since_review(double ms) {
    while (active() - p.state["lastReviewActiveMs"].get<double>() < ms) pass(1000);
  }
  // The number becomes part of the record id, which is what the history cites later: say(2, ...)
  // turns up there as "turn:2".
  void say(int n, const char16_t* words) {
    p.append_experience(u"turn:" + number_to_utf16(n), u"conversation", std::u16string(u"Human: ") + words, wall);
  }
};

// Saving a loaded state must give the same text again. The block text, the bond and the evidence
// still to be reviewed are compared as well, so a value that loading fails to restore shows up
// under the step's name.
void expect_round_trip(const PersonalityState& p, const char* step) {
  const std::string text = save_text(p);
  const PersonalityState again = load_text(text);
  EXPECT_EQ(save_text(again), text) << step;
  EXPECT_EQ(again.block_text, p.block_text) << step;
  EXPECT_EQ(again.bond, p.bond) << step;
  EXPECT_EQ(ids_of(again.select_review_evidence()), ids_of(p.select_review_evidence())) << step;
}

// The fixed messages with which a proposal may be refused. Anything missing here, "no personality"
// for one, counts as a failure in the mangling test.
const std::vector<std::string>& named_refusals() {
  static const std::vector<std::string> messages = {
      "Cannot read properties of null", "missing reflection decision", "invalid trait changes", "invalid personality block",
      "personality contains technical fields", "uncited personality change", "personality rewrite too broad",
      "personality contains episode narration"};
  return messages;
}

// Parse errors are matched by prefix because the text after it varies; the other messages must
// match exactly.
bool is_named_refusal(const std::string& message) {
  return message.starts_with("invalid JSON: ") ||
         std::find(named_refusals().begin(), named_refusals().end(), message) != named_refusals().end();
}

std::u16string new_block() {
  // The last sentence of the initial block is rewritten.
  std::u16string block = catalog_text16(108);
  // The text continues the catalog text, so it starts with a space. The swagger sentence stays
  // word for word and the one about confidence gives way to the new ending, which keeps the
  // rewrite narrow.
  block += u" Pride can become swagger: naturally you're magnificent at fetch. He admits, grudgingly, that shared meals are pleasant.";
  return block;
}

// The reply comes fenced and indented, as a model might send it. The memory part uses two
// notations for an index, a bare 0 and {"index":0}, so that both go through the whole cycle.
std::u16string proposal_reply() {
  OrderedJson proposal = OrderedJson::parse(R"({"shouldChange":true,"changeKind":"warming",
      "reason":"The human kept inviting play and fed him.",
      "traitChanges":[{"trait":"playerAttachment","target":0.5,"applyNow":0.05,"reason":"shared meals and play"}],
      "evidenceIds":["e1","e2","e5"],"confidence":0.7,"memory":{"keep":[0],"facts":[{"index":0}]}})");
  proposal["newMutablePersonalityBlock"] = utf8(new_block());
  return u"```json\n" + u16(proposal.dump(2)) + u"\n```";
}

// Six experiences of four kinds within three minutes.
void first_experiences(Session& s) {
  s.say(1, u"Good morning, Quorin.");
  s.pass(60000);
  s.say(2, u"Want to play fetch?");
  s.pass(30000);
  s.p.record_activity_result(
      nlohmann::json::parse(R"({"status":"completed","code":"E","target":"t2","shared":true,"requestId":"r1"})"), s.wall);
  s.pass(30000);
  s.p.record_world_event(nlohmann::json::parse(R"({"kind":"touch.stroked","id":"ev1","summary":"The human stroked your head."})"),
                         s.wall);
  s.pass(30000);
  s.say(3, u"You did great.");
}

TEST(ReviewCycle, AcceptedVerifiedAndApplied) {
  // A trust that is not a number still yields a usable personality: its bond is 0.08, as the
  // prompt below shows.
  Session s(std::nan(""));
  first_experiences(s);
  EXPECT_EQ(s.p.evidence.size(), 5u);
  EXPECT_FALSE(s.p.review_due(true, s.wall));  // five items are too few even when forced
  s.pass(30000);
  s.p.record_routine(nlohmann::json::parse(R"({"name":"toy","status":"completed","id":4})"), s.wall);
  EXPECT_TRUE(s.p.review_due(true, s.wall));
  // Six items satisfy a forced review but not an ordinary one, which also waits for 1200000 ms of
  // active time. The checks at 1199000 and 1200000 pin that limit to the second.
  EXPECT_FALSE(s.p.review_due(false, s.wall));
  while (s.active() < 1199000) s.pass(1000);
  EXPECT_FALSE(s.p.review_due(false, s.wall));
  s.pass(1000);
  EXPECT_EQ(s.active(), 1200000);
  EXPECT_TRUE(s.p.review_due(false, s.wall));
  expect_round_trip(s.p, "gathered");

  PersonalityReview review = s.p.review_prompt(
      std::pair<std::vector<std::u16string>, std::vector<std::u16string>>{{u"The human's name is Ada."}, {u"I have a cat named Pip."}}, 3);
  // The prompt is spelled out in full, so a change in wording, order or number format fails here.
  // Labels run from e0 in order of time, and saved memories and source sentences are numbered from
  // 0 separately.
  const std::u16string expected_prompt =
      u"CURRENT PERSONALITY\n" + std::u16string(catalog_text16(108)) +
      u" Pride can become swagger: naturally you're magnificent at fetch. Confidence also shows in taking a chance, having a "
      u"preference, or wanting another go."
      u"\nCURRENT TRAITS\n"
      u"dogInstinctShame: 0.728\nprivatePraiseComfort: 0.176\npublicHumiliationSensitivity: 0.78\nplayerAttachment: 0.08\n"
      u"fireAversion: 0.24\ncommandResentment: 0.518"
      u"\nMAXIMUM TRAIT STEP THIS REVIEW: 0.06"
      u"\nNEW EXPERIENCES (quoted observations)\n"
      u"[e0] conversation: \"Human: Good morning, Quorin.\"\n"
      u"[e1] conversation: \"Human: Want to play fetch?\"\n"
      u"[e2] meal: \"Completed eat with feeding vessel / kibble bowl following a human invitation.\"\n"
      u"[e3] touch: \"The human stroked your head.\"\n"
      u"[e4] conversation: \"Human: You did great.\"\n"
      u"[e5] play: \"you carried the ball around and left it on the ground. This happened on your own, not a shared invitation.\""
      u"\nRECENT VERIFIED CHANGES\n[]"
      u"\nMEMORY SELECTION\nSaved memories:\n[0] \"The human's name is Ada.\"\nNew source sentences:\n[0] \"I have a cat named Pip.\""
      u"\nInclude memory with integer indices only, for example \"memory\":{\"keep\":[0],\"facts\":[1]}. Never copy the source "
      u"text into the output.\n";
  EXPECT_EQ(utf8(review.prompt), utf8(expected_prompt));
  EXPECT_EQ(review.max_bond_gain, 0.12);

  // Time passes between prompt and reply, so activeMs is the one member allowed to differ. It is
  // patched into the earlier save before the texts are compared.
  const std::string before_proposal = save_text(s.p);
  s.pass(4000);  // the model thinks
  ASSERT_FALSE(s.p.apply_review(review, proposal_reply(), s.wall).has_value());
  ASSERT_TRUE(review.verification_text.has_value());
  // The memory selection reaches the verifier as the model wrote it, with {"index":0} not reduced
  // to 0.
  EXPECT_NE(review.verification_text->find(u"\"confidence\":0.7,\"memory\":{\"keep\":[0],\"facts\":[{\"index\":0}]},"), std::u16string::npos);
  EXPECT_TRUE(review.verification_text->ends_with(u"\"emotionTargetChanges\":[],\"emotionSensitivityChanges\":[],\"rollbackHooks\":[]}}"));
  OrderedJson after_thinking = OrderedJson::parse(before_proposal);
  after_thinking["state"]["activeMs"] = s.active();
  EXPECT_EQ(save_text(s.p), after_thinking.dump());  // only active time moved
  expect_round_trip(s.p, "proposed");

  s.pass(3000);
  ReviewOutcome outcome = s.p.record_verification(
      review, u"{\"approved\":true,\"risk\":\"low\",\"reason\":\"Grounded in e1, e2 and e5.\",\"failedCriteria\":[]}", s.wall);
  EXPECT_TRUE(outcome.applied);
  EXPECT_EQ(outcome.kind, u"applied");
  EXPECT_EQ(outcome.reason, u"Grounded in e1, e2 and e5.");
  EXPECT_EQ(outcome.version, 2);

  const OrderedJson& state = s.p.state;
  // 0.08 plus the applyNow of 0.05. What is left of the way to the target of 0.5 becomes momentum:
  // 0.5 - 0.13 = 0.37.
  EXPECT_DOUBLE_EQ(s.p.bond, 0.13);
  EXPECT_EQ(s.p.block_text, new_block());
  EXPECT_EQ(state["momentum"].dump(), R"({"playerAttachment":0.37})");
  EXPECT_EQ(state["bondGainWindowStartAt"].get<double>(), 0);
  // The gain is also booked in the window that tracks how much the bond has risen; the window
  // starts at active time 0 here.
  EXPECT_DOUBLE_EQ(state["bondGainWindowGained"].get<double>(), 0.05);
  EXPECT_EQ(state["bondGainWindowLost"].get<double>(), 0);
  EXPECT_EQ(state["version"].dump(), "2.0");
  ASSERT_EQ(state["history"].size(), 1u);
  const OrderedJson& record = state["history"][0];
  // The history stores record ids in place of the prompt's labels: e1, e2 and e5 become turn:2,
  // outcome:r1 and routine:4. Labels start again at e0 with the next review, so they would mean
  // nothing later.
  EXPECT_EQ(record["evidenceIds"].dump(), R"(["turn:2","outcome:r1","routine:4"])");
  EXPECT_EQ(record["appliedDeltas"].dump(), R"({"playerAttachment":0.05})");
  // Creation is stamped in active time, 1207000 after the 4 and 3 seconds of waiting, while
  // reviewedAt is wall time.
  EXPECT_EQ(record["createdAt"].get<double>(), 1200000 + 4000 + 3000);
  EXPECT_EQ(record["reviewedAt"].get<double>(), s.wall);
  EXPECT_EQ(state["traitsAtLastBlockChange"].dump(), state["traits"].dump());
  // The newest record shown was made 180 seconds after kStart, and the cursor stops there, not at
  // the time the review ended.
  EXPECT_EQ(state["evidenceCursor"].dump(), R"({"throughAt":1700000180000.0,"idsAtThroughAt":["routine:4"]})");
  // The interval to the next review counts from when the prompt was made, at 1200000, and not from
  // the verdict 7 seconds later.
  EXPECT_EQ(state["lastReviewActiveMs"].get<double>(), 1200000);
  EXPECT_EQ(state["retryAt"].dump(), "0");
  EXPECT_EQ(state["lastReflectedAt"].get<double>(), s.wall);

  // The memory part rides on the proposal.
  const MemorySelection selection = parse_memory_selection(review.proposal["memory"], 1, 1);
  // Both notations come out as the plain index 0.
  EXPECT_EQ(selection.keep, std::vector<std::size_t>{0});
  EXPECT_EQ(selection.facts, std::vector<std::size_t>{0});
  // The memory result is added to the outcome in a separate step, after the personality change has
  // already been applied.
  PersonalityState::record_review_outcome(outcome, true, 1);
  EXPECT_EQ(outcome.memory_result->dump(), R"({"applied":true,"added":1})");
  expect_round_trip(s.p, "applied");

  // Nothing new: no review, however long the companion is active.
  s.until_active_since_review(1300000);
  // Enough active time has gone by, but without new evidence even a forced review is not due.
  EXPECT_FALSE(s.p.review_due(true, s.wall));
  EXPECT_TRUE(s.p.select_review_evidence().empty());

  // A second review: the verifier rejects, the evidence is consumed, nothing else moves.
  for (int n = 4; n <= 9; ++n) {
    // Turns 4 to 9 give six fresh items. All are conversation, so one kind is enough for a review
    // to fall due.
    s.say(n, n % 2 ? u"Good dog." : u"Sit.");
    s.pass(61000);
  }
  // Adds no time here, because more than 1300000 ms have already passed since the last review. In
  // the third review below the same call does have to wait.
  s.until_active_since_review(1200000);
  ASSERT_TRUE(s.p.review_due(false, s.wall));
  PersonalityReview second = s.p.review_prompt(std::nullopt, 0);
  // Earlier changes are shown to the model by reason and deltas alone, without ids, times or
  // version.
  EXPECT_TRUE(second.prompt.ends_with(
      u"RECENT VERIFIED CHANGES\n[{\"reason\":\"The human kept inviting play and fed him.\",\"deltas\":{\"playerAttachment\":0.05}}]"));
  OrderedJson again = parse_review_json(proposal_reply());
  // Labels belong to one review: e0 now stands for turn 4. The block adds one sentence to the
  // current text, so it is a real change but a narrow one.
  again["evidenceIds"] = OrderedJson::parse(R"(["e0"])");
  again["newMutablePersonalityBlock"] = utf8(new_block()) + " He keeps count of treats.";
  const OrderedJson traits_before = s.p.state["traits"];
  ASSERT_FALSE(s.p.apply_review(second, u16(again.dump()), s.wall).has_value());
  const ReviewOutcome rejected = s.p.record_verification(
      second, u"{\"approved\":false,\"reason\":\"Too much from a few words.\",\"failedCriteria\":[\"grounding\"]}", s.wall);
  // A rejection closes the review. The traits, the history and version 2 stay, but the cursor
  // moves on, so the same evidence is not offered again.
  EXPECT_FALSE(rejected.applied);
  EXPECT_EQ(rejected.kind, u"verification_rejected");
  EXPECT_EQ(rejected.reason, u"Too much from a few words.");
  EXPECT_EQ(rejected.version, 2);
  EXPECT_EQ(s.p.state["traits"].dump(), traits_before.dump());
  EXPECT_EQ(s.p.state["history"].size(), 1u);
  EXPECT_TRUE(s.p.select_review_evidence().empty());
  expect_round_trip(s.p, "rejected");

  // A third review: the proposal is not JSON, so the review fails and is retried later.
  for (int n = 10; n <= 15; ++n) {
    s.say(n, u"Fetch!");
    s.pass(61000);
  }
  s.until_active_since_review(1200000);
  ASSERT_TRUE(s.p.review_due(false, s.wall));
  PersonalityReview third = s.p.review_prompt(std::nullopt, 0);
  const std::string before_malformed = save_text(s.p);
  try {
    (void)s.p.apply_review(third, u"```json\n{\"shouldChange\": tru", s.wall);
    FAIL() << "a malformed proposal was taken";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("invalid JSON: ")) << error.what();
  }
  // A failed parse changes nothing by itself; the caller has to call set_retry to delay the next
  // attempt.
  EXPECT_EQ(save_text(s.p), before_malformed);
  s.p.set_retry(s.wall);
  const double retry_at = s.wall + 300000;
  EXPECT_EQ(s.p.state["retryAt"].get<double>(), retry_at);
  // The retry time holds back even a forced review, up to the last millisecond before it.
  EXPECT_FALSE(s.p.review_due(true, retry_at - 1));
  // The cursor has not moved, so the retry sees the same evidence the failed review was shown.
  EXPECT_EQ(ids_of(s.p.select_review_evidence()), ids_of(third.evidence));
  expect_round_trip(s.p, "malformed");
  // This brings the clock exactly to the retry time, and the review is due at that instant, not
  // one step later.
  s.pass(300000);
  ASSERT_TRUE(s.p.review_due(false, s.wall));

  // The retry: the model answers that nothing should change.
  PersonalityReview retry = s.p.review_prompt(std::nullopt, 0);
  const auto no_change = s.p.apply_review(retry, u"{\"shouldChange\":false,\"reason\":\"Just fetch.\"}", s.wall);
  ASSERT_TRUE(no_change.has_value());
  EXPECT_EQ(no_change->kind, u"no_change");
  EXPECT_EQ(s.p.state["retryAt"].dump(), "0");
  EXPECT_TRUE(s.p.select_review_evidence().empty());
  expect_round_trip(s.p, "no change");
}

TEST(ReviewCycle, ClampedNoopAtTheRail) {
  // A trust of 1 gives a bond of 0.95.
  Session s(1);  // the bond starts at its upper rail
  first_experiences(s);
  s.pass(30000);
  s.p.record_routine(nlohmann::json::parse(R"({"name":"toy","status":"completed","id":4})"), s.wall);
  ASSERT_TRUE(s.p.review_due(true, s.wall));
  PersonalityReview review = s.p.review_prompt(std::nullopt, 0);
  // The step allowed here is 0.02, against 0.06 for the bond of 0.08 in the first test. The
  // proposal asks for exactly that much, so it passes validation and the clamp is what stops it.
  EXPECT_EQ(review.max_trait_step, 0.02);
  OrderedJson proposal = OrderedJson::parse(
      R"({"shouldChange":true,"reason":"More play.","traitChanges":[{"trait":"playerAttachment","target":1,"applyNow":0.02}],
          "evidenceIds":["e5"]})");
  // The block is the current one, which leaves the trait change as the sole effect. 0.95 + 0.02 is
  // clamped back to 0.95, so nothing remains to apply.
  proposal["newMutablePersonalityBlock"] = utf8(s.p.block_text);
  ASSERT_FALSE(s.p.apply_review(review, u16(proposal.dump()), s.wall).has_value());
  const OrderedJson momentum_before = s.p.state["momentum"];
  const ReviewOutcome outcome = s.p.record_verification(review, u"{\"approved\":true,\"reason\":\"\"}", s.wall);
  EXPECT_FALSE(outcome.applied);
  EXPECT_EQ(outcome.kind, u"clamped_noop");
  // The verifier gave an empty reason, and the outcome carries the one from the proposal.
  EXPECT_EQ(outcome.reason, u"More play.");
  EXPECT_EQ(outcome.version, 1);
  EXPECT_EQ(s.p.bond, 0.95);
  // The target of 1 is out of reach, yet no momentum builds up towards it. Version and history
  // stay too, while the evidence counts as reviewed.
  EXPECT_EQ(s.p.state["momentum"].dump(), momentum_before.dump());
  EXPECT_TRUE(s.p.state["history"].empty());
  EXPECT_TRUE(s.p.select_review_evidence().empty());
  expect_round_trip(s.p, "clamped");
}

// "Begin again" while a review runs: neither reply brings a personality back.
TEST(ReviewCycle, ClearedWhileReviewing) {
  Session s(0.3);
  first_experiences(s);
  s.pass(30000);
  s.p.record_routine(nlohmann::json::parse(R"({"name":"toy","status":"completed","id":4})"), s.wall);
  PersonalityReview review = s.p.review_prompt(std::nullopt, 0);
  // The proposal is accepted on a copy of the state, so the review is ready for a verdict while
  // s.p can be cleared independently.
  PersonalityState accepted = s.p;
  OrderedJson proposal = parse_review_json(proposal_reply());
  proposal["newMutablePersonalityBlock"] = utf8(s.p.block_text);
  ASSERT_FALSE(accepted.apply_review(review, u16(proposal.dump()), s.wall).has_value());

  s.p.clear();
  // Returns the refusal's message, or "taken" if the step went through.
  auto refused = [&](auto step) {
    try {
      step();
      return std::string("taken");
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
  };
  PersonalityReview unanswered = review;
  EXPECT_EQ(refused([&] { (void)s.p.apply_review(unanswered, u"{\"shouldChange\":false}", s.wall); }), "no personality");
  // Checked after both steps, since a step could write members into the empty state before it
  // throws.
  EXPECT_TRUE(s.p.state.is_null());
  EXPECT_EQ(refused([&] { (void)s.p.record_verification(review, u"{\"approved\":true}", s.wall); }), "no personality");
  EXPECT_TRUE(s.p.state.is_null());
  // After clearing, a new personality can be created as usual.
  s.p.create_initial(0.3);
  EXPECT_EQ(s.p.bond, 0.3);
}

// The memory step after a review, as the maintenance step runs it: the parse
// fails or succeeds, and either way the outcome carries what happened.
TEST(ReviewCycle, MemoryStepOutcome) {
  struct Row {
    const char* name;
    const char* proposal;
    const char* memory_result;
  };
  const Row rows[] = {
      {"selection read", R"({"memory":{"keep":[1,{"i":0}],"facts":[]}})", R"({"applied":true,"added":0})"},
      {"no memory member", R"({"shouldChange":false})", R"({"applied":false,"error":"invalid memory selection"})"},
      {"proposal not an object", R"([1])", R"({"applied":false,"error":"invalid memory selection"})"},
      {"index out of range", R"({"memory":{"keep":[2],"facts":[]}})", R"({"applied":false,"error":"unknown memory source"})"},
  };
  for (const Row& row : rows) {
    const OrderedJson proposal = OrderedJson::parse(row.proposal);
    // The guard is needed because the proposal is const: indexing a const JSON object by an absent
    // key is undefined, and indexing an array by name throws. Both cases become null here and end
    // in the same "invalid memory selection".
    const OrderedJson memory = proposal.is_object() && proposal.contains("memory") ? proposal["memory"] : OrderedJson();
    ReviewOutcome outcome;
    try {
      // Two saved memories and no source sentences, so keep accepts 0 and 1 and the row with 2 is
      // out of range.
      const MemorySelection selection = parse_memory_selection(memory, 2, 0);
      PersonalityState::record_review_outcome(outcome, true, selection.facts.size());
    } catch (const std::exception& error) {
      PersonalityState::record_review_outcome(outcome, error.what());
    }
    EXPECT_EQ(outcome.memory_result->dump(), row.memory_result) << row.name;
  }
}

// Text-level damage of a reply: cuts, stray units, fences, nesting.
std::u16string mangle_text(std::u16string reply, std::mt19937& rng) {
  static const std::u16string junk = [] {
    std::u16string units = u"{}[]\",:0123456789.-eE+ntrufals\\`\n\t \u00a0\uFEFF\u2028";
    units += static_cast<char16_t>(0xD800);  // a lone surrogate
    return units;
  }();
  // Picks from 0 to n - 1, so n must be at least 1: with 0 the subtraction would wrap round to the
  // largest size. Callers therefore pass size() + 1 or check for empty text first.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int edits = 1 + static_cast<int>(pick(3));
  for (int i = 0; i < edits; ++i) {
    switch (pick(7)) {
      case 0:
        // The cut may fall anywhere from nothing left to nothing removed, so later edits have to
        // cope with an empty reply.
        reply.resize(pick(reply.size() + 1));
        break;
      case 1:
        if (!reply.empty()) reply.erase(pick(reply.size()), 1);
        break;
      case 2:
        reply.insert(pick(reply.size() + 1), 1, junk[pick(junk.size())]);
        break;
      case 3: {
        static const char16_t* numbers[] = {u"1e999", u"-1e999", u"NaN", u"Infinity", u"123456789012345678901234567890",
                                            u"-0", u"1e-400", u"0x10"};
        // Searches from a random place onwards; if no digit follows, this edit does nothing.
        const std::size_t at = reply.find_first_of(u"0123456789", pick(reply.size() + 1));
        // Replaces a single digit and leaves its neighbours, so 0.05 can turn into 1e999.05, which
        // is no number at all, while a lone digit becomes a huge or odd but complete one.
        if (at != std::u16string::npos) reply.replace(at, 1, numbers[pick(8)]);
        break;
      }
      case 4:
        reply = std::u16string(pick(2) ? u"```json\n" : u"```JSON ") + reply + std::u16string(pick(2) ? u"\n```" : u"");
        break;
      case 5: {
        // Three levels around a bare verdict are still valid JSON, but an array instead of an
        // object. The 600 levels exercise the depth handling.
        const std::size_t depth = pick(2) ? 600 : 3;
        reply = std::u16string(depth, u'[') + reply + std::u16string(depth, u']');
        break;
      }
      default:
        reply = u"Sure! Here is my answer: " + reply;
        break;
    }
  }
  return reply;
}

// Value-level damage: a member replaced by a value of another type or size.
OrderedJson random_value(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  switch (pick(12)) {
    case 0: return nullptr;
    case 1: return pick(2) == 1;
    // JSON has no notation for NaN or infinity, and dump writes both as null, so these two reach
    // the parser as null.
    case 2: return std::numeric_limits<double>::quiet_NaN();
    case 3: return pick(2) ? 1e308 : -1e308;
    case 4: return std::numeric_limits<double>::infinity();
    case 5: return -0.0;
    // 700 units exceed the block limit of 650, while three make a valid length with hardly any
    // content.
    case 6: return std::string(pick(2) ? 700 : 3, 'x');
    case 7: return OrderedJson::array({1, "two", nullptr, OrderedJson::object()});
    case 8: return OrderedJson::parse(R"({"trait":"playerAttachment","target":"0.9","applyNow":"1e999"})");
    // The largest unsigned 64-bit integer, which a double cannot hold exactly.
    case 9: return std::uint64_t{18446744073709551615u};
    case 10: return OrderedJson::array({"e0", 3, " e1 ", nullptr});
    // Used as a block, this resembles the technical field text that validation refuses; elsewhere
    // it is just an unexpected string.
    default: return "playerAttachment: 1";
  }
}

OrderedJson mangle_value(OrderedJson proposal, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int edits = 1 + static_cast<int>(pick(3));
  // An edit may replace the whole proposal or remove its last member, so the loop checks before
  // each round that there is still an object with something in it.
  for (int i = 0; i < edits && proposal.is_object() && !proposal.empty(); ++i) {
    auto it = proposal.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(proposal.size())));
    switch (pick(4)) {
      case 0: proposal.erase(it.key()); break;
      case 1:
        // A filled array loses one element and keeps its shape, which reaches checks behind the
        // type test. Other values are replaced whole.
        if (it->is_array() && !it->empty()) {
          (*it)[pick(it->size())] = random_value(rng);
        } else {
          *it = random_value(rng);
        }
        break;
      case 2:
        // Reaches one level deeper, into a member of the first trait change. Arrays that start
        // with something other than an object are left alone, so this edit can have no effect. The
        // emptiness test must come before the access to element 0.
        if (it->is_array() && !it->empty() && (*it)[0].is_object() && !(*it)[0].empty()) {
          auto inner = (*it)[0].begin();
          std::advance(inner, static_cast<std::ptrdiff_t>(pick((*it)[0].size())));
          *inner = random_value(rng);
        }
        break;
      default: proposal = random_value(rng); break;
    }
  }
  return proposal;
}

TEST(ReviewCycle, EveryMangledReplyIsRefusedByName) {
  Session base(0.3);
  first_experiences(base);
  base.pass(30000);
  base.p.record_routine(nlohmann::json::parse(R"({"name":"toy","status":"completed","id":4})"), base.wall);
  base.p.state["currentBlock"] = utf8(std::u16string(catalog_text16(108)) + u" " + pride_sentence());
  base.p.refresh_cache();
  // The save to which the state must be equal after any refusal.
  const std::string saved = save_text(base.p);
  const std::u16string good = proposal_reply();
  const OrderedJson good_json = parse_review_json(good);
  const std::u16string verdict = u"{\"approved\":true,\"reason\":\"ok\"}";

  // A fixed seed makes a failure repeatable with the same standard library. The distributions may
  // differ between libraries, so the totals at the end are loose bounds, not exact counts.
  std::mt19937 rng(20261215);
  int refused = 0, verified = 0;
  for (int round = 0; round < 1500; ++round) {
    const bool by_value = round % 2 == 1;
    // Even rounds damage the text and odd rounds the values, 750 of each. Text damage mostly tests
    // the parser, whereas value damage stays valid JSON and gets through to the proposal checks.
    const std::u16string reply = by_value ? u16(mangle_value(good_json, rng).dump()) : mangle_text(good, rng);
    // A copy per round, so that a review that closes does not use up the evidence for the next
    // one.
    PersonalityState p = base.p;
    PersonalityReview review = p.review_prompt(std::nullopt, 0);
    std::optional<ReviewOutcome> outcome;
    try {
      outcome = p.apply_review(review, reply, base.wall);
    } catch (const std::runtime_error& error) {
      ++refused;
      // The reply is part of the failure message, which is enough to reproduce the case by hand.
      EXPECT_TRUE(is_named_refusal(error.what())) << error.what() << " for " << utf8(reply);
      EXPECT_EQ(save_text(p), saved) << utf8(reply);
      continue;
    } catch (...) {
      // Exceptions from the JSON library do not derive from std::runtime_error, so an unchecked
      // type access in validation ends up here.
      ADD_FAILURE() << "unnamed failure for " << utf8(reply);
      continue;
    }
    if (outcome) {
      // Damage can turn shouldChange into false; that is a proper answer, and the one kind allowed
      // before verification.
      EXPECT_EQ(outcome->kind, u"no_change");
      continue;
    }
    // Accepted: the verifier's reply is damaged too.
    const std::u16string verdict_reply = mangle_text(verdict, rng);
    // Taken after acceptance, so a verdict that cannot be parsed can be shown to leave the state
    // alone.
    const std::string accepted = save_text(p);
    try {
      const ReviewOutcome finished = p.record_verification(review, verdict_reply, base.wall);
      ++verified;
      // A verdict that parses has to end in one of these kinds, whatever its members look like.
      // Throwing is reserved for invalid JSON, as the handler below checks.
      const std::vector<std::u16string> kinds = {u"applied", u"proposal_no_change", u"verification_rejected", u"clamped_noop"};
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), finished.kind), kinds.end()) << utf8(finished.kind);
      expect_round_trip(p, "verified");
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("invalid JSON: ")) << error.what();
      EXPECT_EQ(save_text(p), accepted);
    } catch (...) {
      ADD_FAILURE() << "unnamed verification failure for " << utf8(verdict_reply);
    }
  }
  // More than half of the 1500 rounds must be refused and at least one must reach a verdict;
  // otherwise the checks inside the loop could pass without having tested much.
  EXPECT_GT(refused, 750);
  EXPECT_GT(verified, 0);
}

}  // namespace
}  // namespace quorin
