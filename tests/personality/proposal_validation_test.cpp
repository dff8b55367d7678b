/*
 * Checks how the reply to a personality review is parsed and judged, and what a refused, accepted
 * or declined proposal leaves behind. The tests build a PersonalityState from a few records, take
 * a review from review_prompt, then hand that review and a reply to apply_review or finish_review.
 * The prompt has to come first, because citations such as e0 are labels for the evidence it
 * listed. A refusal is a std::runtime_error that leaves the state as it was. An accepted proposal
 * waits in the review for verification, while a no-change answer closes the review and moves the
 * evidence cursor.
 */
#include "personality/personality_review.h"

#include "personality_test_support.h"

#include "text/json_values.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace personality_test;

// Three sentences, 54 units long. The length rows below count on that: 54 + 1 space + 596 = 651
// units is refused and 595 gives 650, which passes. The rewrite rows count on the three sentences.
constexpr const char* kBlock = "Quorin is proud. He guards the jar. He likes the ball.";

// Six items of three kinds, seen as e0..e5.
PersonalityState reviewed_state() {
  // Times run from 1000 to 1500 and the kinds repeat after three, so item0 and item3 are both
  // meals. The newest time belongs to item5 alone, which the cursor check in
  // NoChangeClosesTheReview relies on.
  std::vector<ExperienceRecord> records;
  const char16_t* kinds[] = {u"meal", u"play", u"touch"};
  for (int i = 0; i < 6; ++i) {
    records.push_back(record(u"item" + number_to_utf16(i), 1000 + i * 100, kinds[i % 3], u"The human played with you."));
  }
  PersonalityState p = state_with(records);
  // These members are written straight into the JSON, so refresh_cache has to follow before the
  // state is used. The 4000 comes back as lastReviewActiveMs when a review closes.
  p.state["currentBlock"] = kBlock;
  p.state["activeMs"] = 4000;
  p.refresh_cache();
  return p;
}

// Accepted as it stands, so a refusal in the table below comes from what the row altered.
OrderedJson base_proposal() {
  return OrderedJson::parse(R"({"shouldChange":true,"changeKind":"warming","reason":"They were kind.",
    "traitChanges":[{"trait":"playerAttachment","target":0.3,"applyNow":0.05,"reason":"kindness"}],
    "newMutablePersonalityBlock":"Quorin is proud. He guards the jar. He likes the ball and the human.",
    "evidenceIds":["e0","e3"],"emotionTargetDeltas":{"pride":0.1},"confidence":0.8,"memory":{"keep":[],"facts":[]}})");
}

// Folds the endings of one review into a string: "outcome " plus the kind when it closed at once,
// "accepted" when it now awaits verification, or the refusal's own message. The snapshot is taken
// after review_prompt, so the comparison covers apply_review alone. An exception of another type
// escapes and fails the test.
std::string failure(PersonalityState& p, const std::u16string& reply) {
  PersonalityReview review = p.review_prompt(std::nullopt, 0);
  const std::string before = p.state.dump();
  try {
    const auto outcome = p.apply_review(review, reply, 5000);
    return outcome ? "outcome " + utf8(outcome->kind) : "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(p.state.dump(), before) << "a refused proposal changed the state";
    return error.what();
  }
}

std::string failure(PersonalityState& p, const OrderedJson& proposal) { return failure(p, u16(proposal.dump())); }

TEST(ParseReviewJson, Fences) {
  // The opening and the closing fence are optional independently of each other: a reply cut off
  // before its last fence, or one that has just the last fence, still parses.
  EXPECT_EQ(parse_review_json(u"```json\n{\"a\":1}\n```").dump(), R"({"a":1})");
  EXPECT_EQ(parse_review_json(u"  ```\n{\"a\":1}").dump(), R"({"a":1})");
  EXPECT_EQ(parse_review_json(u"{\"a\":1}\n```  ").dump(), R"({"a":1})");
  EXPECT_EQ(parse_review_json(u"{\"b\":2,\"a\":1}").dump(), R"({"b":2,"a":1})");  // insertion order
  // The fence tag is case-sensitive, and text after the value, comments, NaN and an escaped lone
  // surrogate are all refused. The shared prefix matters because callers tell a parse failure from
  // a rule failure by it.
  for (const char16_t* bad : {u"```JSON\n{\"a\":1}\n```", u"", u"{\"a\":1} trailing", u"/* c */ {}", u"{\"a\":NaN}",
                              u"{\"a\":\"\\ud800\"}"}) {
    try {
      (void)parse_review_json(bad);
      ADD_FAILURE() << utf8(bad);
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("invalid JSON: ")) << error.what();
    }
  }
  // Deep nesting is refused before anything copies it.
  const std::u16string deep = std::u16string(100000, u'[') + std::u16string(100000, u']');
  EXPECT_THROW((void)parse_review_json(deep), std::runtime_error);
  // Five hundred levels must still parse, so the depth limit lies somewhere above that and below
  // the 100000 refused just before.
  EXPECT_NO_THROW((void)parse_review_json(std::u16string(500, u'[') + std::u16string(500, u']')));
}

// The breadth rule is judged by sentences: with kBlock as the current text, rewriting two of its
// three sentences passes, while dropping two or adding three is too broad. One added sentence gets
// past that rule, which lets the narration row reach its own message.
TEST(ProposalValidation, MessagesInOrder) {
  struct Row {
    const char* name;
    // Takes the proposal by reference so that a row can replace it whole, with null or an array
    // for instance, as well as edit one member.
    std::function<void(OrderedJson&)> change;
    const char* message;
  };
  // Trait names are compared together with their type. In [{},5] both names are absent and count
  // as the same, whereas the text "1" and the number 1 differ, and so do two empty objects. One
  // bad citation spoils the list: e6 is past the last label e5, and item0 is a record id, not a
  // label. With shouldChange false the other members go unchecked, so junk in traitChanges does no
  // harm.
  const std::vector<Row> rows = {
      {"valid", [](OrderedJson&) {}, "accepted"},
      {"null", [](OrderedJson& p) { p = nullptr; }, "Cannot read properties of null"},
      {"array", [](OrderedJson& p) { p = OrderedJson::array(); }, "missing reflection decision"},
      {"string", [](OrderedJson& p) { p = "yes"; }, "missing reflection decision"},
      {"decision as text", [](OrderedJson& p) { p["shouldChange"] = "yes"; }, "missing reflection decision"},
      {"no trait list", [](OrderedJson& p) { p.erase("traitChanges"); }, "invalid trait changes"},
      {"trait list object", [](OrderedJson& p) { p["traitChanges"] = OrderedJson::object(); }, "invalid trait changes"},
      {"three changes", [](OrderedJson& p) { p["traitChanges"] = OrderedJson::parse(R"([{"trait":"a"},{"trait":"b"},{"trait":"c"}])"); },
       "invalid trait changes"},
      {"null change", [](OrderedJson& p) { p["traitChanges"] = OrderedJson::parse(R"([{"trait":"a"},null])"); },
       "Cannot read properties of null"},
      {"same trait", [](OrderedJson& p) { p["traitChanges"] = OrderedJson::parse(R"([{"trait":"a"},{"trait":"a"}])"); },
       "invalid trait changes"},
      {"same trait after trimming",
       [](OrderedJson& p) {
         // The leading space is trimmed before the comparison, so both entries name
         // playerAttachment and collide.
         p["traitChanges"] = OrderedJson::parse(
             R"([{"trait":" playerAttachment","target":0.3,"applyNow":0.05},{"trait":"playerAttachment","target":0.3,"applyNow":0.05}])");
       },
       "invalid trait changes"},
      {"two entries without names", [](OrderedJson& p) { p["traitChanges"] = OrderedJson::parse(R"([{},5])"); }, "invalid trait changes"},
      {"text 1 and number 1", [](OrderedJson& p) { p["traitChanges"] = OrderedJson::parse(R"([{"trait":"1"},{"trait":1}])"); }, "accepted"},
      {"two object names", [](OrderedJson& p) { p["traitChanges"] = OrderedJson::parse(R"([{"trait":{}},{"trait":{}}])"); }, "accepted"},
      {"no block", [](OrderedJson& p) { p.erase("newMutablePersonalityBlock"); }, "invalid personality block"},
      {"block number", [](OrderedJson& p) { p["newMutablePersonalityBlock"] = 5; }, "invalid personality block"},
      {"block 651 units", [](OrderedJson& p) { p["newMutablePersonalityBlock"] = std::string(kBlock) + " " + std::string(596, 'x'); },
       "invalid personality block"},
      {"block 650 units", [](OrderedJson& p) { p["newMutablePersonalityBlock"] = std::string(kBlock) + " " + std::string(595, 'x'); },
       "accepted"},
      {"technical field", [](OrderedJson& p) { p["newMutablePersonalityBlock"] = std::string(kBlock) + " playerAttachment: high."; },
       "personality contains technical fields"},
      {"no citation", [](OrderedJson& p) { p.erase("evidenceIds"); }, "uncited personality change"},
      {"empty citation", [](OrderedJson& p) { p["evidenceIds"] = OrderedJson::array(); }, "uncited personality change"},
      {"citation not shown", [](OrderedJson& p) { p["evidenceIds"] = OrderedJson::parse(R"(["e0","e6"])"); }, "uncited personality change"},
      {"record id cited", [](OrderedJson& p) { p["evidenceIds"] = OrderedJson::parse(R"(["item0"])"); }, "uncited personality change"},
      {"two sentences rewritten",
       [](OrderedJson& p) { p["newMutablePersonalityBlock"] = "Quorin is proud. He watches the jar. He loves the ball."; }, "accepted"},
      {"two dropped",
       [](OrderedJson& p) { p["newMutablePersonalityBlock"] = "Quorin is proud."; }, "personality rewrite too broad"},
      {"three added",
       [](OrderedJson& p) { p["newMutablePersonalityBlock"] = std::string(kBlock) + " One more. Two more. Three more."; },
       "personality rewrite too broad"},
      {"narration", [](OrderedJson& p) { p["newMutablePersonalityBlock"] = std::string(kBlock) + " Yesterday he sulked."; },
       "personality contains episode narration"},
      {"no change", [](OrderedJson& p) { p = OrderedJson::parse(R"({"shouldChange":false,"traitChanges":"junk"})"); },
       "outcome no_change"},
  };
  for (const Row& row : rows) {
    // State and proposal are built anew for each row, because a row may replace the proposal
    // entirely and the no-change row moves the cursor.
    PersonalityState p = reviewed_state();
    OrderedJson proposal = base_proposal();
    row.change(proposal);
    EXPECT_EQ(failure(p, proposal), row.message) << row.name;
  }
}

TEST(ProposalValidation, AcceptedProposalAndVerificationText) {
  PersonalityState p = reviewed_state();
  PersonalityReview review = p.review_prompt(std::nullopt, 0);
  const std::string before = p.state.dump();
  // An empty optional means the review is still open: the proposal passed the checks but nothing
  // is applied until the verifier has answered.
  ASSERT_FALSE(p.apply_review(review, u"```json\n" + u16(base_proposal().dump()) + u"\n```", 5000).has_value());
  EXPECT_EQ(p.state.dump(), before);
  EXPECT_FALSE(review.finished);
  // The review keeps the proposal as it was parsed, next to a normalized copy in
  // accepted_proposal.
  EXPECT_EQ(review.proposal.dump(), base_proposal().dump());

  std::vector<std::string> keys;
  for (auto it = review.accepted_proposal.begin(); it != review.accepted_proposal.end(); ++it) keys.push_back(it.key());
  // The normalized copy has a fixed set of members. The emotionTargetDeltas of the input are gone,
  // and emotionTargetChanges, emotionSensitivityChanges and rollbackHooks are added at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"shouldChange", "changeKind", "reason", "traitChanges", "newMutablePersonalityBlock",
                                            "evidenceIds", "confidence", "memory", "emotionTargetChanges",
                                            "emotionSensitivityChanges", "rollbackHooks"}));
  EXPECT_EQ(review.accepted_proposal["traitChanges"].dump(),
            R"([{"trait":"playerAttachment","target":0.3,"applyNow":0.05,"reason":"kindness"}])");

  ASSERT_TRUE(review.verification_text.has_value());
  const OrderedJson verification = OrderedJson::parse(utf8(*review.verification_text));
  EXPECT_EQ(verification.back().dump(), review.accepted_proposal.dump());
  // The proposal has to be the last member of the verification text, and the text must equal its
  // own compact form, so parsing and writing it again changes nothing.
  EXPECT_EQ((--verification.end()).key(), "proposal");
  EXPECT_EQ(*review.verification_text, json_compact_text(verification));
}

TEST(ProposalValidation, NoChangeClosesTheReview) {
  PersonalityState p = reviewed_state();
  // A leftover retry time, set so that the test can see a completed review reset it to 0.
  p.state["retryAt"] = 123;
  PersonalityReview review = p.review_prompt(std::nullopt, 0);
  // The escapes in the reply become a real newline and tab once parsed; collapsing them gives the
  // reason "Nothing new".
  const auto outcome = p.apply_review(review, u"{\"shouldChange\":false,\"reason\":\"  Nothing\\n\\tnew  \"}", 9000);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->applied);
  EXPECT_EQ(outcome->kind, u"no_change");
  EXPECT_EQ(outcome->reason, u"Nothing new");
  EXPECT_EQ(outcome->version, 1);
  EXPECT_FALSE(outcome->memory_result.has_value());
  EXPECT_TRUE(review.finished);
  // The cursor stores the newest time shown and the ids at exactly that time. Items 0 to 4 are
  // older than 1500, so they need no entry.
  EXPECT_EQ(p.state["evidenceCursor"].dump(), R"({"throughAt":1500.0,"idsAtThroughAt":["item5"]})");
  EXPECT_EQ(p.state["retryAt"].dump(), "0");
  EXPECT_EQ(p.state["lastReflectedAt"].dump(), "9000.0");
  EXPECT_EQ(p.state["lastReviewActiveMs"].get<double>(), 4000);
  EXPECT_TRUE(p.select_review_evidence().empty());

  // A reply without a reason is valid and yields an empty one.
  PersonalityState quiet = reviewed_state();
  PersonalityReview second = quiet.review_prompt(std::nullopt, 0);
  EXPECT_EQ(quiet.apply_review(second, u"{\"shouldChange\":false}", 1)->reason, u"");
}

TEST(FinishReview, CursorAdvancesOverShownItems) {
  // Two records share the time 200, and one id has spaces around it. The stored cursor holds the
  // trimmed id "c", which must still match the record on the next selection.
  PersonalityState p = state_with({record(u"a", 100, u"meal"), record(u"b", 200, u"play"), record(u" c ", 200, u"touch")});
  p.state["evidenceCursor"] = OrderedJson::parse(R"({"throughAt":50,"idsAtThroughAt":[]})");
  PersonalityReview review = p.review_prompt(std::nullopt, 0);
  (void)p.finish_review(review, p.state, false, u"no_change", u"", 1);
  EXPECT_EQ(p.state["evidenceCursor"].dump(), R"({"throughAt":200.0,"idsAtThroughAt":["b","c"]})");

  // A record that arrives late with the cursor's own time is still new, since its id is not in the
  // list. Comparing times alone would lose it.
  p.evidence.push_back(record(u"d", 200, u"music"));
  PersonalityReview later = p.review_prompt(std::nullopt, 0);
  EXPECT_EQ(ids_of(later.evidence), "d");
  (void)p.finish_review(later, p.state, false, u"no_change", u"", 2);
  // At an unchanged time the new id joins the old ones. Replacing the list would make b and c look
  // unseen again.
  EXPECT_EQ(p.state["evidenceCursor"].dump(), R"({"throughAt":200.0,"idsAtThroughAt":["b","c","d"]})");

  // Nothing new: the normalized cursor stays.
  PersonalityReview empty = p.review_prompt(std::nullopt, 0);
  (void)p.finish_review(empty, p.state, false, u"no_change", u"", 3);
  EXPECT_EQ(p.state["evidenceCursor"].dump(), R"({"throughAt":200.0,"idsAtThroughAt":["b","c","d"]})");
}

TEST(CollapseText, Table) {
  // The no-break spaces count as whitespace too: runs shrink to one space and the ends are
  // trimmed.
  const OrderedJson spaced = " \t a \n\n b\u00a0\u00a0c \r\n";
  EXPECT_EQ(collapse_text(&spaced), u"a b c");
  EXPECT_EQ(collapse_text(nullptr), u"");
  const OrderedJson number = 3.5;
  EXPECT_EQ(collapse_text(&number), u"3.5");
  // Lists are joined with commas and null becomes empty text, hence the two commas in a row.
  const OrderedJson list = OrderedJson::parse(R"([1,null,"x"])");
  EXPECT_EQ(collapse_text(&list), u"1,,x");
  // Longer text is cut to 220 units.
  const OrderedJson long_text = std::string(500, 'y');
  EXPECT_EQ(collapse_text(&long_text).size(), 220u);
}

}  // namespace
}  // namespace quorin
