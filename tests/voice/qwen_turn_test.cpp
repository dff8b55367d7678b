// The recognition turn on a queue without a runner, so every job stays where the
// test puts it: the endpoint verdict table, stale completions, refused requests
// and the pause-probe timeout.
#include "voice/turn/qwen_turn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "voice/detect/endpoint_hold.h"

namespace quorin {
namespace {

// Drives one QwenTurn by hand and checks what it reports. The callbacks turn each event into a
// line of text in log_, which the tests compare as a whole or by entry. A test calls open(), opens
// a pause, submits a request through links(), then builds the completion itself from the ids of
// the live request. Time is now_, in milliseconds, and moves only when a test assigns it. Nothing
// takes jobs from queue_, so a submitted request stays in flight until the test completes, cancels
// or times it out.
class QwenTurnTest : public ::testing::Test {
 protected:
  QwenTurnTest() {
    config_.native_turn_prefix = "t";
    // Reads now_ at each call, so assigning now_ in a test is enough to move the turn's clock.
    callbacks_.clock = [this] { return now_; };
    callbacks_.on_commit = [this](const CommitEvent& e) {
      log_.push_back(e.kind == CommitEventKind::drop ? "drop " + std::string(e.reason) : "commit");
    };
    callbacks_.on_endpoint = [this](const EndpointEvent& e) {
      // A nonzero kind is logged as "endpoint" and a zero kind as "verdict", each followed by the
      // verdict's name.
      log_.push_back(std::string(e.kind ? "endpoint " : "verdict ") + endpoint_verdict_name(e.verdict));
    };
    callbacks_.on_request_rejected = [this](const AsrRequest& r, double) {
      log_.push_back("rejected " + std::to_string(r.kind));
    };
    callbacks_.on_timeout = [this](std::uint64_t id, double timeout, double) {
      log_.push_back("timeout " + std::to_string(id) + " after " + std::to_string(static_cast<int>(timeout)));
    };
    // 150 appends of 320 samples give 48,000 samples, or 3 s at 16 samples per millisecond. The
    // alternating sign keeps the mean at zero and the RMS at 0.1. The ring holds 160,000 samples,
    // so sample 0 is still there when open() starts a window at it.
    std::vector<float> loud(320);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 0.1f : -0.1f;
    for (int i = 0; i < 150; ++i) ring_.append(loud.data(), loud.size());
  }

  // The refusal test reads commit_.active after handing reject() nothing but these links, so they
  // must refer to the fixture's commit state, not to a copy of it.
  TurnLinks links() {
    return TurnLinks{commit_, window_, windows_, pool_, ring_, quiet_, close_, callbacks_, config_, CommitEvidence{},
                     "endpoint", 0.012, 0.1, nullptr};
  }

  // Opens turn `number` over the ring's audio, as the loop does.
  void open(std::uint64_t number) {
    // The same number goes to the turn and to the commit state. The id is built as "t-turn-1" for
    // turn 1, with the prefix set in config_.
    turn_.begin("t-turn-" + std::to_string(number), number, true);
    commit_.open_turn(number);
    window_.clear();
    window_.open = true;
    window_.start_sample = 0;
    // The window runs from sample 0 to the end of what was written, so all 48,000 loud samples
    // belong to the turn.
    window_.last_speech_sample = ring_.written();
  }

  // A pause-probe request answered with `text` (the turn's transcript afterwards).
  void answer_probe(const std::string& text) {
    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper and
    // the calling test goes on, which is why the verdict table checks text() again afterwards.
    turn_.asr().open_pause(now_);
    TurnLinks l = links();
    ASSERT_EQ(turn_.prepare_and_submit(l, 1, 3000, now_), SubmitOutcome::submitted);
    QwenCompletion c;
    // Ticket, request id and turn id are all copied from the live request, since
    // match_completion() turns down a completion that differs in any of them.
    c.ticket = turn_.flight_ticket();
    c.request_id = turn_.asr().pending()->request_id;
    c.id = turn_.asr().turn_id();
    c.text = text;
    c.status = 0;
    // Nothing runs the queue here: its slot is emptied by hand.
    queue_.cancel(c.ticket);
    {
      std::lock_guard lock(queue_.mutex());
      queue_.take_completed();
    }
    ASSERT_TRUE(turn_.match_completion(c, l, 3000, now_, 10, 1));
  }

  double now_ = 5000;
  std::vector<std::string> log_;
  QwenQueue queue_{4, 480320};
  audio::AudioBufferPool pool_{4, 480320};
  audio::PcmRingBuffer ring_{16000 * 10};
  audio::PcmRingBuffer quiet_{16000};
  TurnCommitState commit_;
  TurnWindowState window_;
  CloseTimingInput close_;
  TurnWindows windows_;
  VoiceLoopConfig config_;
  EndpointTickCallbacks callbacks_;
  // Must stay below queue_, because members are built in the order they are declared and the turn
  // takes the queue in its constructor.
  QwenTurn turn_{queue_};
};

// Each row opens a turn of its own, gets its text through an answered probe and then hands
// score_endpoint() a score made by hand. Neighbouring rows differ in little, so they bracket the
// limits: with one score of 0.99, v = 800 waits 140 ms but v = 600 stays pending at 320 ms.
TEST_F(QwenTurnTest, EndpointVerdictTable) {
  struct Case {
    const char* name;
    std::string text;
    bool has_score;
    bool this_pause;
    double p;
    double v;
    std::uint64_t n;
    EndpointVerdict verdict;
    double wait;  // NaN: not checked
  } cases[] = {
      {"one high score, long speech", "Turn on the lights.", true, true, 0.99, 800, 1, EndpointVerdict::confident, 140},
      {"one high score, 600 ms", "Turn on the lights.", true, true, 0.99, 600, 1, EndpointVerdict::pending, 320},
      {"confirmed at 0.98", "Turn on the lights.", true, true, 0.98, 550, 2, EndpointVerdict::certain, NAN},
      {"confirmed at 0.95", "Turn on the lights.", true, true, 0.95, 550, 2, EndpointVerdict::near_certain, NAN},
      {"confirmed but short", "Turn on the lights.", true, true, 0.99, 450, 2, EndpointVerdict::pending, 320},
      {"dangling whatever the scores", "I want to", true, true, 0.99, 800, 2, EndpointVerdict::open_text, 1000},
      {"low score", "Turn on the lights.", true, true, 0.2, 800, 1, EndpointVerdict::low_confidence, 560},
      {"middling score", "Turn on the lights.", true, true, 0.5, 800, 1, EndpointVerdict::uncertain, 320},
      {"no score yet", "Turn on the lights.", false, true, NAN, NAN, 0, EndpointVerdict::pending, 320},
      {"score of an earlier pause", "Turn on the lights.", true, false, 0.99, 800, 2, EndpointVerdict::pending, 320},
  };
  std::uint64_t number = 0;
  for (const auto& c : cases) {
    open(++number);
    answer_probe(c.text);
    ASSERT_EQ(turn_.text(), c.text) << c.name;
    // A pause serial of 0 does not match the pause just opened, so the last row's 0.99 with n = 2
    // counts for nothing and gives the same pending verdict as having no score.
    const EndpointScoreInput in{number, c.this_pause ? turn_.asr().pause_serial() : 0, c.has_score, c.p, c.v, c.n};
    const EndpointScore s = turn_.score_endpoint(config_, in);
    EXPECT_EQ(s.verdict, static_cast<std::uint32_t>(c.verdict)) << c.name;
    // NaN equals nothing, itself included, so an unchecked wait has to be skipped here instead of
    // compared.
    if (!std::isnan(c.wait)) EXPECT_EQ(s.wait_ms, c.wait) << c.name;
  }
  // A score input for a turn other than the open one is a caller error and throws, even when it
  // carries no score.
  EXPECT_THROW(turn_.score_endpoint(config_, {number + 1, 0, false, NAN, NAN, 0}), std::logic_error);
}

TEST_F(QwenTurnTest, StaleCompletionsAreIgnored) {
  open(1);
  TurnLinks l = links();
  turn_.asr().open_pause(now_);
  ASSERT_EQ(turn_.prepare_and_submit(l, 1, 3000, now_), SubmitOutcome::submitted);
  QwenCompletion good;
  good.ticket = turn_.flight_ticket();
  good.request_id = turn_.asr().pending()->request_id;
  good.id = turn_.asr().turn_id();
  good.text = "Hello there.";
  struct Case {
    const char* name;
    std::function<void(QwenCompletion&)> change;
  } cases[] = {
      {"another ticket", [](QwenCompletion& c) { ++c.ticket; }},
      {"another request", [](QwenCompletion& c) { ++c.request_id; }},
      {"another turn id", [](QwenCompletion& c) { c.id = "t-turn-9"; }},
  };
  for (const auto& c : cases) {
    // Starts from the matching completion and spoils one id at a time, so each row shows that this
    // id alone is enough to be ignored. The job must stay in flight, or the next row would have
    // nothing to match against.
    QwenCompletion stale = good;
    c.change(stale);
    EXPECT_FALSE(turn_.match_completion(stale, l, 3000, now_, 1, 1)) << c.name;
    EXPECT_TRUE(turn_.in_flight()) << c.name;
  }
  // A cancelled completion ends the job and clears the request without effects.
  QwenCompletion cancelled = good;
  // Here the ids match, yet the result is false again. The return value alone therefore does not
  // tell an ignored completion from one that ended the job; in_flight() does.
  cancelled.outcome = 1;
  EXPECT_FALSE(turn_.match_completion(cancelled, l, 3000, now_, 1, 1));
  EXPECT_FALSE(turn_.in_flight());
  EXPECT_FALSE(turn_.asr().pending());
}

TEST_F(QwenTurnTest, ARefusedEndpointTailIsReportedOnceAndDropsTheTurn) {
  // The queue is already full with jobs of another session.
  QwenJob other;
  other.id = "other";
  other.audio = *pool_.snapshot(ring_, 0, nullptr, 0, 320);
  // The queue was built for 4 jobs, so these four submissions, each with a nonzero ticket, leave
  // no room for the turn's own request.
  for (int i = 0; i < 4; ++i) ASSERT_NE(queue_.submit(other), 0u);
  open(1);
  turn_.asr().open_pause(now_);
  window_.endpointed = true;
  TurnLinks l = links();
  const SubmitOutcome o = turn_.prepare_and_submit(l, 2, 3000, now_);
  ASSERT_EQ(o, SubmitOutcome::refused);
  // The first call reports the refusal and drops the turn; the second returns false and logs
  // nothing. The log is compared after both, so a repeated report would show as an extra entry.
  EXPECT_TRUE(turn_.reject(l, o, true));
  EXPECT_FALSE(turn_.reject(l, o, true));
  EXPECT_EQ(log_, (std::vector<std::string>{"rejected 2", "drop qwen_unavailable"}));
  EXPECT_FALSE(commit_.active);
  // Only a refusal can be rejected this way: passing no_window throws instead of being ignored.
  EXPECT_THROW(turn_.reject(l, SubmitOutcome::no_window, true), std::logic_error);
}

TEST_F(QwenTurnTest, AnUnansweredPauseProbeIsReplacedAfterItsTimeout) {
  open(1);
  turn_.asr().open_pause(now_);
  TurnLinks l = links();
  ASSERT_EQ(turn_.prepare_and_submit(l, 1, 3000, now_), SubmitOutcome::submitted);
  // Saved now because the replacement takes over pending(), while the timeout must be reported
  // under the probe's id.
  const std::uint64_t probe_request = turn_.asr().pending()->request_id;
  // The endpoint is decided while the probe is still out.
  window_.endpointed = true;
  turn_.asr().endpoint_at() = now_;
  const double endpoint = now_;
  // The limit is exclusive. With the endpoint at 5000, the tick at 6500 is exactly 1500 ms later
  // and does nothing; the tick at 6501 fires the timeout.
  now_ = endpoint + 1500;
  turn_.endpoint_tick(l, 1, 3000, now_);
  EXPECT_TRUE(log_.empty());
  now_ = endpoint + 1501;
  turn_.endpoint_tick(l, 1, 3000, now_);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "timeout " + std::to_string(probe_request) + " after 1500");
  // The probe's job was cancelled in the queue and a speculative timeout request replaced it.
  ASSERT_TRUE(turn_.asr().pending());
  EXPECT_EQ(turn_.asr().pending()->kind, 3u);
  EXPECT_TRUE(turn_.in_flight());
}

}  // namespace
}  // namespace quorin
