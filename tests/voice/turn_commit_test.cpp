/*
 * Drives deliver and drop_turn over one TurnCommitState and checks which events reach which sink,
 * and in what order. The fixture opens turn 3 and fills in evidence and close timing; its sinks
 * turn each event into a text line in the shared trace_, so order across sinks is checked too.
 * Tests adjust tick_, close_ or sinks_ before calling run, then compare the trace and the state
 * left behind. A delivery ends the turn, so a test that commits again opens another turn first.
 */
#include "voice/turn/turn_commit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/voice/synthetic_audio.h"
#include "voice/text/transcript_stitch.h"
#include "voice/text/voice_texts.h"

namespace quorin {
namespace {

using namespace testing_audio;

// Prints optional fields only when they are set, so comparing a whole line also proves that the
// other fields were absent. Kinds print as numbers: in the traces below 2 is a drop, 3 a close, 4
// an absorbed echo, 5 a continuation and 6 a revision.
std::string describe(const char* sink, const CommitEvent& e) {
  std::string out = std::string(sink) + " kind=" + std::to_string(static_cast<int>(e.kind)) +
                    " turn=" + std::to_string(e.turn) + " at=" + std::to_string(static_cast<long long>(e.at));
  if (e.root_turn) out += " root=" + std::to_string(*e.root_turn);
  if (e.continuation_turn) out += " continues=" + std::to_string(*e.continuation_turn);
  if (!e.text.empty()) out += " text=" + std::string(e.text);
  if (!e.raw_text.empty()) out += " raw=" + std::string(e.raw_text);
  if (!e.previous.empty()) out += " previous=" + std::string(e.previous);
  if (!e.continuation.empty()) out += " continuation=" + std::string(e.continuation);
  if (!e.reason.empty()) out += " reason=" + std::string(e.reason);
  if (e.merge_reason) out += " merge=" + std::string(repair_reason_name(*e.merge_reason));
  if (e.has_branch) out += " branch=" + std::string(merge_branch_name(e.merge_branch));
  if (e.drop_code) out += " drop=" + std::to_string(e.drop_code);
  if (e.absorbed) out += " absorbed";
  if (e.replace) out += " replace";
  // Only the presence of the measures is printed, not their values.
  if (e.measures) out += " measured";
  if (e.timing) {
    out += " speech=" + std::to_string(static_cast<int>(e.timing->speech_ms)) +
           (e.timing->reused ? " reused" : "");
  }
  return out;
}

class TurnCommitTest : public ::testing::Test {
 protected:
  TurnCommitTest() : ring_(480000) {
    const auto speech = pulse_train(3000, 0.3f);
    ring_.append(speech.data(), speech.size());
    state_.open_turn(3);
    // The evidence time differs from the sink clock's 5010, so a trace shows which of the two an
    // event was stamped with.
    tick_.now = 5000;
    tick_.speech_ms = 900;
    tick_.voice_peak = 0.9;
    tick_.voice_peak_valid = true;
    tick_.start_sample = 0;
    tick_.end_sample = 48000;
    close_.turn_start = 3000;
    close_.silero_peak = 0.9;
    sinks_.on_commit = [this](const CommitEvent& e) { trace_.push_back(describe("commit", e)); };
    sinks_.on_user_message = [this](const CommitEvent& e) { trace_.push_back(describe("message", e)); };
    sinks_.on_revision = [this](const CommitEvent& e) { trace_.push_back(describe("revision", e)); };
    sinks_.clock = [] { return 5010.0; };
  }

  // Reads tick_, close_ and sinks_ as they stand at the call. A null candidate means there is no
  // earlier text to repair.
  CommitResult run(std::string_view text, std::string_view reason = "certain",
                   const RepairCandidate* candidate = nullptr) {
    return deliver(state_, text, reason, tick_, ring_, RepairTiming{}, 0.02, 0.3, &close_, sinks_, candidate);
  }

  audio::PcmRingBuffer ring_;
  TurnCommitState state_;
  CommitEvidence tick_;
  CloseTimingInput close_;
  CommitSinks sinks_;
  std::vector<std::string> trace_;
};

TEST_F(TurnCommitTest, RefusalTrace) {
  const std::string phrase(filter_list(6));
  tick_.speech_ms = 60;
  const CommitResult r = run(phrase, "endpoint");
  EXPECT_EQ(r.kind, CommitKind::refused);
  // The two refusal events carry the evidence time, while the drop that follows is stamped by the
  // sink clock, 5010. No line starts with "message": refused text does not reach the user message
  // sink.
  EXPECT_EQ(trace_, (std::vector<std::string>{
                        "commit kind=0 turn=3 at=5000 raw=" + phrase + " measured",
                        "commit kind=1 turn=3 at=5000 raw=" + phrase + " drop=2 measured",
                        "commit kind=2 turn=3 at=5010 reason=endpoint drop=3",
                    }));
  EXPECT_FALSE(state_.active);
  // Refused text does not become the previous commit, so a later turn finds nothing of it to build
  // on.
  EXPECT_FALSE(state_.previous);
  EXPECT_FALSE(state_.delivering);
}

TEST_F(TurnCommitTest, PlainCloseTrace) {
  const CommitResult r = run("  Turn on the lights. \n");
  EXPECT_EQ(r.kind, CommitKind::close);
  // White space at both ends is gone before the first event, and the commit event precedes the
  // user message.
  EXPECT_EQ(trace_, (std::vector<std::string>{
                        "commit kind=3 turn=3 at=5000 text=Turn on the lights. reason=certain speech=900",
                        "message kind=3 turn=3 at=5000 text=Turn on the lights. reason=certain speech=900",
                    }));
  EXPECT_FALSE(state_.active);
  EXPECT_TRUE(state_.has_committed_at);
  // The commit time is the evidence time, not the clock's 5010.
  EXPECT_EQ(state_.committed_at, 5000);
  ASSERT_TRUE(state_.previous);
  EXPECT_EQ(state_.previous->turn, 3u);
  EXPECT_EQ(state_.previous->text, "Turn on the lights.");
  EXPECT_FALSE(r.measures);  // ordinary words are not measured
}

TEST_F(TurnCommitTest, ContinuationMergeTrace) {
  RepairCandidate c;
  c.root_turn = 2;
  c.text = "I want to go to the";
  c.quick = true;
  c.reason = 0;
  c.gap_ms = 300;
  close_.reused = true;
  const CommitResult r = run("the park", "speculative_final", &c);
  EXPECT_EQ(r.kind, CommitKind::cont);
  // Turn 3 first closes with its own words, then the merged text goes out under root turn 2. The
  // user message is sent once, for turn 2, with the whole sentence.
  EXPECT_EQ(trace_,
            (std::vector<std::string>{
                "commit kind=3 turn=3 at=5000 text=the park reason=speculative_final speech=900 reused",
                "commit kind=5 turn=2 at=5000 root=2 continues=3 text=I want to go to the park previous=I want to go "
                "to the continuation=the park merge=speech_resumed_after_endpoint "
                "branch=overlap_one_word_preserve_prefix",
                "message kind=3 turn=2 at=5000 text=I want to go to the park reason=speculative_final "
                "branch=overlap_one_word_preserve_prefix speech=900 reused",
            }));
  ASSERT_TRUE(state_.previous);
  // The merged text is stored under the root turn, not under turn 3, which only supplied the
  // second half.
  EXPECT_EQ(state_.previous->turn, 2u);
  EXPECT_EQ(state_.previous->text, "I want to go to the park");
}

TEST_F(TurnCommitTest, RevisionAndEchoTraces) {
  RepairCandidate revise;
  revise.root_turn = 2;
  revise.text = "I want to";
  // The earlier text was already committed, so the merge is a revision that replaces it: the third
  // event goes to on_revision, where the uncommitted continuation above produced a user message.
  revise.from_commit = revise.committed = true;
  revise.open_ending = true;
  revise.reason = 2;
  revise.gap_ms = 1000;
  state_.previous = PreviousCommit{2, "I want to", 4000};
  EXPECT_EQ(run("buy a new phone", "certain", &revise).kind, CommitKind::revise);
  ASSERT_EQ(trace_.size(), 3u);
  EXPECT_EQ(trace_[1],
            "commit kind=6 turn=2 at=5000 root=2 continues=3 text=I want to buy a new phone previous=I want to "
            "continuation=buy a new phone merge=incomplete_continuation branch=append_incomplete replace");
  EXPECT_EQ(trace_[2],
            "revision kind=6 turn=2 at=5000 continues=3 text=I want to buy a new phone previous=I want to "
            "continuation=buy a new phone merge=incomplete_continuation branch=append_incomplete replace");

  trace_.clear();
  state_.open_turn(4);
  RepairCandidate echo;
  echo.root_turn = 2;
  // The new text "remote" only repeats the last word of this one after a 20 ms gap, so the turn
  // closes and is absorbed without a user message.
  echo.text = "I need the remote";
  echo.from_commit = echo.committed = true;
  echo.quick = true;
  echo.reason = 1;
  echo.gap_ms = 20;
  EXPECT_EQ(run("remote", "certain", &echo).kind, CommitKind::absorbed);
  EXPECT_EQ(trace_, (std::vector<std::string>{
                        "commit kind=3 turn=4 at=5000 text=remote reason=certain speech=900",
                        "commit kind=4 turn=4 at=5000 root=2 text=remote previous=I need the remote "
                        "merge=commit_echo_tail absorbed",
                    }));
  EXPECT_EQ(state_.previous->text, "I want to buy a new phone");  // an absorbed echo is not a new commit
}

TEST_F(TurnCommitTest, NothingToCommit) {
  // Tabs and the ideographic space count as white space, so nothing is left to commit. The second
  // call has words but no active turn.
  EXPECT_EQ(run(" \t\xE3\x80\x80 ").kind, CommitKind::empty);
  state_.active = false;
  EXPECT_EQ(run("hello").kind, CommitKind::empty);
  EXPECT_TRUE(trace_.empty());
}

TEST_F(TurnCommitTest, Limits) {
  // 65,536 bytes is the longest text accepted; one more byte is refused below. This close ends
  // turn 3, so turn 4 must be opened for the remaining checks.
  EXPECT_EQ(run(std::string(65536, 'a')).kind, CommitKind::close);
  state_.open_turn(4);
  try {
    run(std::string(65537, 'a'));
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Commit text exceeds limit");
  }
  try {
    run("hello", std::string(257, 'r'));
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Commit reason exceeds limit");
  }
  trace_.clear();
  // This is 2^53, the point from which a double can no longer hold every whole number.
  tick_.now = 9007199254740992.0;
  try {
    run("hello");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid close timing input");
  }
  EXPECT_TRUE(trace_.empty());  // nothing went out
  // The refused calls left turn 4 active, so the checks that follow can go on using it.
  EXPECT_TRUE(state_.active);
  tick_.now = 5000;
  try {
    deliver(state_, "hello", "certain", tick_, ring_, RepairTiming{}, 0.02, 0.3, nullptr, sinks_, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Commit delivery requires close timing");
  }
  CommitSinks no_sink = sinks_;
  no_sink.on_commit = nullptr;
  try {
    deliver(state_, "hello", "certain", tick_, ring_, RepairTiming{}, 0.02, 0.3, &close_, no_sink, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Commit event sink is required");
  }
  CommitSinks no_clock = sinks_;
  no_clock.clock = nullptr;
  // Short speech with a filter phrase leads to a refusal, whose drop event needs the clock. The
  // missing clock is reported before delivery starts, as the flags below show.
  tick_.speech_ms = 10;
  try {
    deliver(state_, filter_list(6), "certain", tick_, ring_, RepairTiming{}, 0.02, 0.3, &close_, no_clock, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Turn drop clock is required");
  }
  // Bad arguments do not fail the state, unlike an exception out of a callback in the next test.
  EXPECT_FALSE(state_.failed);
  EXPECT_FALSE(state_.delivering);
}

TEST_F(TurnCommitTest, ACallbackCallingBackIsRefusedAndTheStateFails) {
  sinks_.on_commit = [this](const CommitEvent&) {
    state_.guard();  // what every loop operation checks first
  };
  try {
    run("hello there");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Voice loop requires reset");
  }
  // An exception that leaves a callback marks the state failed but still ends the delivery, so
  // delivering is false while every later run is refused.
  EXPECT_TRUE(state_.failed);
  EXPECT_FALSE(state_.delivering);
  EXPECT_THROW(state_.guard(), std::logic_error);
  try {
    run("again");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Commit state requires delivery completion or reset");
  }
  sinks_.on_commit = [this](const CommitEvent&) { state_.open_turn(9); };
  // Opening a turn from outside clears the failure: the next run gets as far as the callback,
  // whose own open_turn is then refused because a delivery is under way.
  state_.open_turn(5);
  try {
    run("hello there");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Cannot reset during commit delivery");
  }
}

TEST_F(TurnCommitTest, DropsAndTurnNumbers) {
  EXPECT_TRUE(drop_turn(state_, "qwen_unavailable", sinks_));
  // The first drop ended the turn, so the second finds none, returns false and sends no event.
  EXPECT_FALSE(drop_turn(state_, "again", sinks_));
  EXPECT_EQ(trace_, (std::vector<std::string>{"commit kind=2 turn=3 at=5010 reason=qwen_unavailable"}));
  CommitSinks none;
  // The missing sink is reported even though no turn is active any more.
  EXPECT_THROW(drop_turn(state_, "x", none), std::invalid_argument);
  EXPECT_EQ(state_.next_turn(), 4u);
  // At the largest turn number the next one is an error; wrapping round would start again at 0.
  state_.turn = ~0ull;
  EXPECT_THROW(state_.next_turn(), std::overflow_error);
  CloseTimingInput in;
  in.pause_probe_after_ms = 200;
  in.silero_peak = 0.5;
  // Clears what was measured for the turn, such as the peak, and keeps the probe time, which is a
  // setting.
  in.clear_for_turn();
  EXPECT_EQ(in.pause_probe_after_ms, 200);
  EXPECT_EQ(in.silero_peak, 0);
}

}  // namespace
}  // namespace quorin
