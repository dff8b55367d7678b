/*
 * Checks how a proposed personality change, given as JSON of any shape, is reduced to one
 * canonical form. The helpers parse the text, normalize it against a fixed state and, for trait
 * steps, flatten the result into a short string for the tables. Unusable parts are dropped or
 * replaced by defaults and do not raise errors, so most rows compare what is left over.
 */
#include "personality/proposal.h"

#include "personality_test_support.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace personality_test;

// playerAttachment 0.56 and commandResentment 0.48 among the table defaults.
OrderedJson table_state() {
  // The config is copied, so the change below stays local. Migrating an empty object makes
  // playerAttachment fall back to the changed 0.56, and the block is set last so that it replaces
  // the default text.
  OrderedJson config = personality_config();
  config["traits"]["playerAttachment"] = 0.56;
  OrderedJson state = migrate_personality_state(OrderedJson::object(), config);
  state["currentBlock"] = "He is proud.";
  return state;
}

OrderedJson normalized(const char* proposal, double max_step = 0.06) {
  return normalize_proposal(OrderedJson::parse(proposal), table_state(), max_step);
}

// Writes each surviving change as trait=step->target, joined by spaces. An empty result means that
// no change was kept. Numbers are dumped as doubles, so a target of 1 reads 1.0.
std::string changes(const char* proposal, double max_step = 0.06) {
  std::string out;
  const OrderedJson canonical = normalized(proposal, max_step);
  for (const OrderedJson& c : canonical["traitChanges"]) {
    out += (out.empty() ? "" : " ") + c["trait"].get<std::string>() + "=" + c["applyNow"].dump() + "->" + c["target"].dump();
  }
  return out;
}

TEST(NormalizeProposal, NonObjectsGiveTheEmptyCanonicalForm) {
  // Only the boolean true counts as shouldChange; the text "true" and the number 1 do not. The
  // empty form still carries the current block, so applying it would not blank the personality.
  for (const char* reply : {"null", "[1,2]", "\"text\"", "{\"shouldChange\":\"true\"}", "{\"shouldChange\":1}"}) {
    EXPECT_EQ(normalized(reply).dump(),
              R"({"shouldChange":false,"changeKind":"no_change","evidenceIds":[],"reason":"","newMutablePersonalityBlock":"He is proud.","traitChanges":[],"emotionTargetChanges":[],"emotionSensitivityChanges":[],"rollbackHooks":[],"confidence":0.0})")
        << reply;
  }
  EXPECT_EQ(normalized(R"({"shouldChange":true})")["changeKind"].get<std::string>(), "personality_nudge");
}

TEST(NormalizeProposal, TraitSteps) {
  struct Row {
    const char* name;
    const char* proposal;
    double max_step;
    const char* expected;
  };
  // The step's sign comes from where the target lies, not from applyNow: from 0.56 toward 0.5, a
  // request of 0.5 gives -0.06. Its size is the smallest of the request, the max step and the
  // distance, so a target of 0.58 allows 0.02. A distance of 0.00004 rounds to nothing and the
  // change is dropped. When a trait is named twice, both steps are measured from the stored value.
  const Row rows[] = {
      {"capped by the max step", R"({"traitChanges":[{"trait":"playerAttachment","target":0.9,"applyNow":0.5}]})", 0.06,
       "playerAttachment=0.06->0.9"},
      {"downward", R"({"traitChanges":[{"trait":"playerAttachment","target":0.5,"applyNow":0.5}]})", 0.06,
       "playerAttachment=-0.06->0.5"},
      {"cut to the distance", R"({"traitChanges":[{"trait":"playerAttachment","target":0.58,"applyNow":0.05}]})", 0.06,
       "playerAttachment=0.02->0.58"},
      {"distance below rounding", R"({"traitChanges":[{"trait":"playerAttachment","target":0.56004,"applyNow":0.05}]})", 0.06, ""},
      {"no applyNow", R"({"traitChanges":[{"trait":"playerAttachment","target":0.9}]})", 0.06, ""},
      {"applyNow text", R"({"traitChanges":[{"trait":"playerAttachment","target":0.9,"applyNow":"x"}]})", 0.06, ""},
      {"max step zero", R"({"traitChanges":[{"trait":"playerAttachment","target":0.9,"applyNow":0.05}]})", 0, ""},
      {"max step NaN", R"({"traitChanges":[{"trait":"playerAttachment","target":0.9,"applyNow":0.05}]})", std::nan(""), ""},
      {"target clamped", R"({"traitChanges":[{"trait":"playerAttachment","target":1.4,"applyNow":0.01}]})", 0.06,
       "playerAttachment=0.01->1.0"},
      {"target as text", R"({"traitChanges":[{"trait":"playerAttachment","target":"0.7","applyNow":0.01}]})", 0.06,
       "playerAttachment=0.01->0.7"},
      {"no target", R"({"traitChanges":[{"trait":"playerAttachment","applyNow":0.01}]})", 0.06, ""},
      {"name trimmed", R"({"traitChanges":[{"trait":"  fireAversion ","target":0,"applyNow":0.01}]})", 0.06,
       "fireAversion=-0.01->0.0"},
      {"name in other case", R"({"traitChanges":[{"trait":"FireAversion","target":0,"applyNow":0.01}]})", 0.06, ""},
      {"unknown trait", R"({"traitChanges":[{"trait":"courage","target":0,"applyNow":0.01}]})", 0.06, ""},
      {"same trait twice", R"({"traitChanges":[{"trait":"fireAversion","target":0,"applyNow":0.01},{"trait":"fireAversion","target":1,"applyNow":0.02}]})",
       0.06, "fireAversion=-0.01->0.0 fireAversion=0.02->1.0"},
      {"not a list", R"({"traitChanges":{"trait":"fireAversion","target":0,"applyNow":0.01}})", 0.06, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(changes(row.proposal, row.max_step), row.expected) << row.name;

  // Three unusable entries come before nine good ones, and eight remain. The limit therefore
  // counts accepted changes; cutting the raw list to eight first would leave five.
  std::string many = R"({"traitChanges":[1,null,{"trait":"x"})";
  for (int i = 0; i < 9; ++i) many += R"(,{"trait":"playerAttachment","target":0.9,"applyNow":0.01})";
  many += "]}";
  EXPECT_EQ(normalized(many.c_str())["traitChanges"].size(), 8u);
  EXPECT_EQ(normalized(R"({"traitChanges":[{"trait":"playerAttachment","target":0.9,"applyNow":0.01,"reason":" why "}]})")
                ["traitChanges"][0]
                    .dump(),
            R"({"trait":"playerAttachment","target":0.9,"applyNow":0.01,"reason":"why"})");
}

TEST(NormalizeProposal, ListsTextsAndConfidence) {
  // Blank ids are dropped before counting and the number 3 becomes text. That leaves 18 usable
  // ids, of which the first 16 are kept: "3" and then e0 to e14.
  std::string ids = R"({"evidenceIds":["", "  ", 3)";
  for (int i = 0; i < 17; ++i) ids += ",\"e" + std::to_string(i) + "\"";
  ids += "]}";
  const OrderedJson cited = normalized(ids.c_str())["evidenceIds"];
  ASSERT_EQ(cited.size(), 16u);
  EXPECT_EQ(cited[0].get<std::string>(), "3");
  EXPECT_EQ(cited[15].get<std::string>(), "e14");

  // The blank hook does not use up one of the six places, so f is still kept and g is cut. The
  // long texts are plain ASCII, so their byte sizes equal the limits of 400, 950 and 80 units.
  const OrderedJson hooks = normalized(
      (R"({"rollbackHooks":["a","b","","c","d","e","f","g"],"reason":")" + std::string(500, 'r') +
       R"(","newMutablePersonalityBlock":")" + std::string(1000, 'b') + R"(","changeKind":")" + std::string(90, 'k') + "\"}")
          .c_str());
  EXPECT_EQ(hooks["rollbackHooks"].dump(), R"(["a","b","c","d","e","f"])");
  EXPECT_EQ(hooks["reason"].get<std::string>().size(), 400u);
  EXPECT_EQ(hooks["newMutablePersonalityBlock"].get<std::string>().size(), 950u);
  EXPECT_EQ(hooks["changeKind"].get<std::string>().size(), 80u);

  struct Row {
    const char* proposal;
    double confidence;
  };
  // Finite values are bounded to 0 and 1, so 1.7 gives 1. " 1e999 " is too large for a double and
  // counts as infinite, which gives 0, the same as text that is no number.
  for (const Row& row : {Row{R"({"confidence":1.7})", 1}, Row{R"({"confidence":-0.2})", 0}, Row{R"({"confidence":"x"})", 0},
                         Row{R"({"confidence":{}})", 0}, Row{R"({})", 0}, Row{R"({"confidence":"0.5"})", 0.5},
                         // Only a finite number is kept: an infinity is not capped to 1.
                         Row{R"({"confidence":"Infinity"})", 0}, Row{R"({"confidence":"-Infinity"})", 0},
                         Row{R"({"confidence":" 1e999 "})", 0}, Row{R"({"confidence":"NaN"})", 0},
                         Row{R"({"confidence":"1"})", 1}, Row{R"({"confidence":true})", 1}}) {
    EXPECT_EQ(normalized(row.proposal)["confidence"].get<double>(), row.confidence) << row.proposal;
  }

  // Even a filled emotionTargetChanges list comes out empty, and the sensitivity deltas do not
  // reach the canonical form. Both members are still present as empty lists.
  const OrderedJson emotions = normalized(
      R"({"emotionTargetChanges":[{"emotion":"pride","target":0.9}],"emotionSensitivityDeltas":{"fear":0.1}})");
  EXPECT_EQ(emotions["emotionTargetChanges"].dump(), "[]");
  EXPECT_EQ(emotions["emotionSensitivityChanges"].dump(), "[]");
}

}  // namespace
}  // namespace quorin
