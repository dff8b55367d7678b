/*
 * Checks how new speech is tied back to an earlier turn, in the two steps a caller takes.
 * find_repair_candidate looks at the current turn, the last committed turn and the time, and
 * yields a candidate with its root turn, text, gap and reason, or nothing. apply_repair then joins
 * that candidate with the new transcript through the stitching rules and sorts the outcome into a
 * kind. Both take a RepairTiming, whose intervals are checked at construction, and both throw on
 * times that are not finite or texts over 64 KiB.
 */
#include "voice/turn/transcript_repair.h"

#include <gtest/gtest.h>

#include <cmath>

#include "voice/text/transcript_stitch.h"

namespace quorin {
namespace {

TEST(RepairTiming, RejectsNegativeAndOverlongIntervals) {
  // One slot is broken at a time while the other three keep valid values, so each argument has to
  // be checked by itself. 3,600,001 is 1 ms over an hour. If nothing is thrown, FAIL ends the test
  // at that slot.
  for (int slot = 0; slot < 4; ++slot) {
    double v[4] = {680, 1200, 2500, 50};
    v[slot] = 3600001;
    try {
      RepairTiming t(v[0], v[1], v[2], v[3]);
      FAIL() << slot;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Repair interval exceeds one hour");
    }
    v[slot] = -1;
    try {
      RepairTiming t(v[0], v[1], v[2], v[3]);
      FAIL() << slot;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid repair time");
    }
  }
}

// A gap of 500 ms is enough by itself. At 1,000 ms the committed text must end openly or the
// companion must be speaking, and at 2,600 ms neither helps. When both hold, as in the 2,000 ms
// row, the open ending gives the reason.
TEST(RepairCandidate, DependsOnTheGapTheEndingAndTheCompanion) {
  const RepairTiming timing;
  struct Case {
    const char* name;
    const char* committed;
    double gap;
    bool companion;
    std::optional<RepairReason> want;
  } cases[] = {
      {"quick", "Turn on the lights.", 500, false, RepairReason::quick_continuation},
      {"open ending within its window", "I want to", 1000, false, RepairReason::incomplete_continuation},
      {"closed ending, companion speaking", "Turn on the lights.", 1000, true, RepairReason::assistant_interruption},
      {"closed ending, silence", "Turn on the lights.", 1000, false, std::nullopt},
      {"open ending, companion, 2000 ms", "I want to", 2000, true, RepairReason::incomplete_continuation},
      {"too late for anything", "I want to", 2600, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The current turn has both flags off and no text, so a candidate can come only from the
    // commit. That is why the root is turn 7 and not 8.
    const RepairCurrentTurn current{8, false, false, "", 0};
    const auto candidate = find_repair_candidate(timing, current, RepairCommittedTurn{7, c.committed, 10000},
                                                 c.companion, 10000 + c.gap);
    ASSERT_EQ(candidate.has_value(), c.want.has_value()) << c.name;
    if (!candidate) continue;
    EXPECT_EQ(candidate->reason, static_cast<std::uint32_t>(*c.want)) << c.name;
    EXPECT_EQ(candidate->root_turn, 7u);
    EXPECT_TRUE(candidate->from_commit && candidate->committed);
    EXPECT_EQ(candidate->gap_ms, c.gap);
    // This pins the default quick limit at 680 ms, the limit itself included.
    EXPECT_EQ(candidate->quick, c.gap <= 680) << c.name;
  }
}

TEST(RepairCandidate, ResumedSpeechAfterAnEndpointWinsOverTheCommit) {
  const RepairTiming timing;
  // Both flags are set, so the open turn is its own root and the commit of turn 7 is passed over.
  // The gap is 9,500 - 9,000 = 500 ms, and the text comes back trimmed.
  const RepairCurrentTurn current{8, true, true, "  so I was ", 9000};
  const auto c = find_repair_candidate(timing, current, RepairCommittedTurn{7, "hello", 9900}, false, 9500);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reason, 0u);
  EXPECT_STREQ(repair_reason_name(c->reason), "speech_resumed_after_endpoint");
  EXPECT_EQ(c->root_turn, 8u);
  EXPECT_EQ(c->text, "so I was");
  EXPECT_FALSE(c->from_commit);
  EXPECT_TRUE(c->quick);
  EXPECT_EQ(c->gap_ms, 500);
  const auto no_time = find_repair_candidate(timing, {8, true, true, "x", 0}, std::nullopt, false, 9500);
  ASSERT_TRUE(no_time);
  EXPECT_EQ(no_time->gap_ms, 0);  // an endpoint time of 0 counts as now
  // With the second flag off and no commit there is nothing to repair.
  EXPECT_FALSE(find_repair_candidate(timing, {8, true, false, "x", 0}, std::nullopt, false, 9500));
}

TEST(RepairCandidate, RejectsBadInput) {
  const RepairTiming timing;
  EXPECT_THROW(find_repair_candidate(timing, {1, false, false, "", 0}, std::nullopt, false, NAN),
               std::invalid_argument);
  // 65,537 bytes is one more than 64 KiB. The text is refused even though the flags would yield no
  // candidate.
  const std::string huge(65537, 'a');
  try {
    find_repair_candidate(timing, {1, false, false, huge, 0}, std::nullopt, false, 1);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Repair transcript exceeds 64 KiB");
  }
  EXPECT_THROW(find_repair_candidate(timing, {1, false, false, "", 0}, RepairCommittedTurn{1, "a", -5}, false, 1),
               std::invalid_argument);
}

// One argument sets both from_commit and committed, since these cases never need them to differ.
// Root turn 4 is fixed and is checked in each result.
RepairCandidate candidate(std::string text, bool from_commit, bool quick, double gap, RepairReason reason) {
  RepairCandidate c;
  c.root_turn = 4;
  c.text = std::move(text);
  c.from_commit = c.committed = from_commit;
  c.quick = quick;
  c.gap_ms = gap;
  c.reason = static_cast<std::uint32_t>(reason);
  return c;
}

TEST(ApplyRepair, SortsEchoesContinuationsAndRevisions) {
  const RepairTiming timing;
  struct Case {
    const char* name;
    RepairCandidate c;
    const char* transcript;
    std::optional<std::uint32_t> kind;
    std::uint32_t reason;
    const char* text;
    std::optional<MergeBranch> branch;
  } cases[] = {
      {"echo of the last word", candidate("I need the remote", true, true, 30, RepairReason::quick_continuation),
       "remotes", 0u, 4, "remotes", std::nullopt},
      {"overlap that adds nothing", candidate("turn on the lights", true, true, 200, RepairReason::quick_continuation),
       "the lights", 0u, 5, "the lights", MergeBranch::continuation_seam_overlap_preserve_prefix},
      {"continuation of the open turn",
       candidate("I want to go to the", false, true, 100, RepairReason::speech_resumed_after_endpoint), "the park",
       1u, 0, "I want to go to the park", MergeBranch::overlap_one_word_preserve_prefix},
      {"revision of an open commit",
       candidate("I want to", true, false, 1000, RepairReason::incomplete_continuation), "buy a new phone", 2u, 2,
       "I want to buy a new phone", MergeBranch::append_incomplete},
      {"a new sentence stands alone",
       candidate("what time is it now", true, false, 900, RepairReason::assistant_interruption), "Tell me a story.",
       std::nullopt, 0, "", std::nullopt},
      {"nothing to continue", candidate("", true, true, 10, RepairReason::quick_continuation), "anything",
       std::nullopt, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = apply_repair(timing, c.c, 99, c.transcript);
    // An empty optional means the transcript stands as a turn of its own. The echo row shows that
    // a result may also lack a merge branch.
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->kind, *c.kind) << c.name;
    EXPECT_EQ(r->reason, c.reason) << c.name;
    EXPECT_EQ(r->text, c.text) << c.name;
    EXPECT_EQ(r->root_turn, 4u);
    EXPECT_EQ(r->turn_value, 99u);
    ASSERT_EQ(r->merge_branch.has_value(), c.branch.has_value()) << c.name;
    if (c.branch) EXPECT_EQ(*r->merge_branch, static_cast<std::uint32_t>(*c.branch)) << c.name;
  }
  // A gap that is not a number is refused here too, so a candidate built by hand gets no way round
  // the check.
  RepairCandidate bad = candidate("a", true, true, NAN, RepairReason::quick_continuation);
  EXPECT_THROW(apply_repair(timing, bad, 1, "a"), std::invalid_argument);
  EXPECT_THROW(apply_repair(timing, candidate("a", true, true, 1, RepairReason::quick_continuation), 1,
                            std::string(65537, 'b')),
               std::length_error);
}

}  // namespace
}  // namespace quorin
