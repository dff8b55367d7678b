// The turn engine on its real threads, driven by a virtual clock: synthetic 20 ms
// frames in, a scripted transcriber and end-of-turn scorer on the worker threads,
// and the ordered reports of the loop's callbacks out.
#include "voice/turn/voice_runtime.h"

#include "voice/detect/endpoint_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace {

// 320 samples for 20 ms make 16 per millisecond, the rate behind the sample counts in these tests.
std::vector<float> frame_at(double rms) {
  // A square wave has its amplitude as RMS.
  std::vector<float> f(320);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i % 2 ? rms : -rms);
  return f;
}

struct Script {
  // Runs on the recognition thread without the harness lock; call counts the recognitions from 0.
  std::function<std::string(const QwenJob&, int call)> transcript;
  std::vector<float> scores;  // one per SmartTurn probe, then none
};

// Wires a real queue, worker, loop and runtime to a clock that only the push calls move. The
// loop's callbacks append one line each to log_, and the tests compare those lines. Recognition
// and scoring run on their own threads, so what they share with the test is atomic or guarded by
// mutex_.
class Harness {
 public:
  // now_ counts milliseconds: the queue's clock returns it as it is, while the SmartTurn worker's
  // clock divides by 1000 and returns seconds.
  explicit Harness(Script script, VoiceLoopConfig config = {})
      : script_(std::move(script)),
        queue_(4, 480320, [this] { return now_.load(); }),
        worker_([this] { return now_.load() / 1000.0; }),
        pool_(8, 480320 + 2400),
        ring_(16000 * 60),
        quiet_(16000 * 4),
        turn_(queue_),
        host_(turn_, worker_, "smart-turn"),
        loop_(make_loop(std::move(config))),
        runtime_(queue_, worker_, *loop_,
                 [this](const QwenJob& job, const std::atomic<bool>*) { return transcribe(job); },
                 [this](const audio::AudioBlock&, const std::atomic<bool>*) { return score(); }, true, {}) {}

  // Closes the runtime while the script, the lock and the log that its threads use still exist.
  ~Harness() { runtime_.close(); }

  // One frame at the next 20 ms, then every result the workers produce for it.
  void push(double rms) {
    // The clock moves before the push, so a frame carries the time of its end. The separate load
    // and store are enough because only the test thread writes now_.
    now_ = now_.load() + 20;
    const std::vector<float> f = frame_at(rms);
    runtime_.push_frame(f.data(), f.size(), now_);
    settle();
  }
  void push(double rms, int frames) {
    for (int i = 0; i < frames; ++i) push(rms);
  }
  // A frame without waiting for the workers.
  void push_unsettled(double rms) {
    // Worker results stay untaken until a later settle or push, which lets a test put new speech
    // ahead of a pending score or transcript.
    now_ = now_.load() + 20;
    const std::vector<float> f = frame_at(rms);
    runtime_.push_frame(f.data(), f.size(), now_);
  }
  // The virtual clock stands still while the workers finish what is in flight.
  void settle() {
    // Waits at least 10 s in all (50,000 rounds of 200 microseconds), then returns without an
    // error, so a stuck worker shows as a failed expectation and not as an endless test.
    for (int i = 0; i < 50000 && !runtime_.closed(); ++i) {
      runtime_.poll(4, now_);
      // Checked after the poll, because taking one result can send out the next job; the loop ends
      // only when neither a recognition nor a score is outstanding.
      if (!turn_.in_flight() && !host_.outstanding()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool logged(const std::string& prefix) {
    for (const auto& e : events()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::size_t index_of(const std::string& prefix) {
    const auto e = events();
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (e[i].rfind(prefix, 0) == 0) return i;
    }
    // A missing entry gives the log's size. In an "earlier than" check a missing first event
    // therefore fails, since nothing sorts behind it.
    return e.size();
  }

  double now() const { return now_.load(); }
  VoiceTurnLoop& loop() { return *loop_; }
  VoiceRuntime& runtime() { return runtime_; }
  // Filled on the recognition thread under mutex_. Tests read them without the lock, so they must
  // do so only after a push has settled.
  std::vector<std::uint64_t> job_sizes;
  std::vector<double> job_times;
  // Runs before the "open" line is logged, so a hook that throws also keeps that line out of the
  // log.
  std::function<void(const VoiceOpenEvent&)> open_hook;

 private:
  void log(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }
  // Rounds to the nearest whole number, so a float score such as 0.99f, which is not exactly 0.99,
  // still prints as 99 after scaling.
  static std::string num(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

  QwenTranscription transcribe(const QwenJob& job) {
    QwenTranscription t;
    int call;
    {
      std::lock_guard lock(mutex_);
      // The call number is taken under the lock, but the script itself runs after the lock is
      // released, so a slow script does not block logging.
      call = calls_++;
      job_sizes.push_back(job.audio.sample_count());
      job_times.push_back(now_.load());
    }
    t.text = script_.transcript(job, call);
    return t;
  }
  std::optional<float> score() {
    std::lock_guard lock(mutex_);
    // Once the scripted scores are used up a probe gets no score, so an empty list stands for a
    // scorer that never answers.
    if (scored_ >= script_.scores.size()) return std::nullopt;
    return script_.scores[scored_++];
  }

  // Runs while the harness is still being constructed, so it may use only members declared before
  // loop_. The callbacks capture this and are called later.
  std::unique_ptr<VoiceTurnLoop> make_loop(VoiceLoopConfig config) {
    // Set for every test, since the loop refuses an empty prefix.
    config.native_turn_prefix = "test";
    EndpointTickCallbacks cb;
    cb.clock = [this] { return now_.load(); };
    cb.on_commit = [this](const CommitEvent& e) {
      // A drop has a reason to show, the other kinds a text; "commit" covers every kind besides
      // close and drop.
      log((e.kind == CommitEventKind::close ? "close " : e.kind == CommitEventKind::drop ? "drop " : "commit ") +
          std::string(e.kind == CommitEventKind::drop ? e.reason : e.text));
    };
    cb.on_user_message = [this](const CommitEvent& e) { log("user_message " + std::string(e.text)); };
    cb.on_revision = [this](const CommitEvent& e) { log("revision " + std::string(e.text)); };
    cb.on_endpoint = [this](const EndpointEvent& e) {
      // Kind 1 is the endpoint itself and the other kind a verdict on the way to it. Both lines
      // end in "pause" and the milliseconds, which the tests rely on when they cut out the verdict
      // name.
      log(std::string(e.kind == 1 ? "endpoint " : "verdict ") + endpoint_verdict_name(e.verdict) + " pause " +
          num(e.pause_ms));
    };
    cb.on_snapshot = [this](const AsrSnapshot& s, double) { log("reuse " + s.text); };
    cb.on_request_rejected = [this](const AsrRequest& r, double) { log("rejected " + std::to_string(r.kind)); };
    cb.on_timeout = [this](std::uint64_t, double, double) { log("timeout"); };
    SmartScoreCallbacks smart;
    smart.on_score = [this](const SmartScoreEvent& e) {
      log("score " + num(*e.probability * 100) + " probe " + std::to_string(e.probe));
    };
    smart.on_score_error = [this](std::string_view m, double) { log("score_error " + std::string(m)); };
    auto loop = std::make_unique<VoiceTurnLoop>(turn_, host_, commit_, window_, close_, ring_, quiet_, pool_,
                                                TurnWindows{}, cb, smart, config, nullptr);
    loop->on_turn_open = [this](const VoiceOpenEvent& e) {
      if (open_hook) open_hook(e);
      // Kind 1 opens a turn. Kind 0 is seen below when turn 1 is given up because turn 2 opens.
      log("open " + std::to_string(e.kind) + " turn " + std::to_string(e.turn) + " at " + num(e.at) + " preroll " +
          num(e.preroll_ms));
    };
    loop->on_result_effects = [this](const AsrResultEffects& fx) {
      log("result " + std::to_string(fx.request.kind) + " " + fx.text);
    };
    loop->on_pause = [this](bool paused, double) { log(paused ? "pause" : "resume"); };
    loop->on_barge_in = [this](double at) { log("barge_in at " + num(at)); };
    return loop;
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. now_ precedes the queue and worker whose clocks read it, and runtime_ comes last
  // because it refers to the queue, the worker and the loop and must go first.
  Script script_;
  // Atomic because the worker threads' clocks read it while the test thread moves it on.
  std::atomic<double> now_{10000};
  std::mutex mutex_;
  std::vector<std::string> log_;
  int calls_ = 0;
  std::size_t scored_ = 0;
  QwenQueue queue_;
  SmartTurnWorker worker_;
  audio::AudioBufferPool pool_;
  audio::PcmRingBuffer ring_;
  audio::PcmRingBuffer quiet_;
  TurnCommitState commit_;
  TurnWindowState window_;
  CloseTimingInput close_;
  QwenTurn turn_;
  SmartTurnHost host_;
  std::unique_ptr<VoiceTurnLoop> loop_;
  VoiceRuntime runtime_;
};

constexpr double kQuiet = 0.0;
constexpr double kLoud = 0.1;

TEST(VoiceRuntime, OneSpokenTurnFromOnsetToUserMessage) {
  Harness h({[](const QwenJob&, int) { return std::string("Turn on the lights."); }, {0.99f, 0.98f}});
  h.push(kQuiet, 20);
  h.push(kLoud, 4);
  EXPECT_FALSE(h.logged("open"));
  h.push(kLoud);  // the fifth loud frame opens the turn, dated to the first one
  ASSERT_EQ(h.events().back(), "open 1 turn 1 at " + std::to_string(static_cast<long long>(h.now() - 80)) +
                                   " preroll 140");
  const double opened = h.now();
  // The first rolling recognition: 2,200 ms of audio from the turn's start (140 ms
  // of preroll before the onset, 80 ms of onset frames) behind a 400 ms holdback.
  while (h.job_sizes.empty() && h.now() < opened + 4000) h.push(kLoud);
  // Needed before the index below: the loop above also ends after 4 s without any job.
  ASSERT_EQ(h.job_sizes.size(), 1u);
  // 35,200 samples at 16 per millisecond are the 2,200 ms named above.
  EXPECT_EQ(h.job_sizes[0], 35200u);
  EXPECT_EQ(h.job_times[0] - opened, 2360.0);
  EXPECT_TRUE(h.logged("result 0 Turn on the lights."));

  h.push(kQuiet, 30);
  const auto e = h.events();
  // If no pause was logged, index_of gives the log's size and the tail is empty, so the comparison
  // fails. The index comes from a second copy of the log, which matches e because the last push
  // has settled.
  std::vector<std::string> tail(e.begin() + h.index_of("pause"), e.end());
  // Each probe goes out on the tick that reaches its pause, scored as it stands;
  // the score's own tick then judges again. The endpoint comes before the pause
  // probe (120 ms), so an endpoint tail recognition gives the final text.
  const std::vector<std::string> want = {
      "pause",
      "verdict pending pause 0",
      "verdict pending pause 20",
      "verdict pending pause 40",
      "score 99 probe 1",
      "verdict confident pause 40",
      "verdict confident pause 60",
      "verdict confident pause 80",
      "score 98 probe 2",
      "verdict certain pause 80",
      "endpoint certain pause 80",
      "result 2 Turn on the lights.",
      "close Turn on the lights.",
      "user_message Turn on the lights.",
  };
  EXPECT_EQ(tail, want);
}

TEST(VoiceRuntime, VerdictsFollowScoresAndTheTextsEnding) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<float> scores;
    std::vector<std::string> verdicts;  // the verdict names in the order they first appear
    const char* endpoint;
  } cases[] = {
      {"two high scores", "Turn on the lights.", {0.99f, 0.98f}, {"pending", "confident", "certain"}, "certain"},
      {"a lower second score", "Turn on the lights.", {0.99f, 0.95f}, {"pending", "confident", "near_certain"},
       "near_certain"},
      {"scores that stay doubtful", "Turn on the lights.", {0.9f, 0.9f}, {"pending", "confident"}, "confident"},
      // The rolling result already ends dangling when the pause starts.
      {"a dangling ending", "I want to", {0.99f, 0.98f}, {"open_text"}, "open_text"},
  };
  for (const auto& c : cases) {
    // The script refers to the row, which outlives the harness built inside the loop body.
    Harness h({[&c](const QwenJob&, int) { return c.text; }, c.scores});
    h.push(kQuiet, 20);
    // 3,000 ms of speech. The first rolling recognition comes 2,360 ms after the opening, so its
    // text is already known when the pause starts.
    h.push(kLoud, 150);
    // 1,600 ms of quiet, enough for the open text row as well, whose endpoint takes 1,000 ms of
    // pause.
    h.push(kQuiet, 80);
    std::vector<std::string> seen;
    std::string endpoint;
    for (const auto& e : h.events()) {
      if (e.rfind("verdict ", 0) == 0) {
        // "verdict " is 8 characters long, so "verdict near_certain pause 80" yields
        // "near_certain". Repeats in a row are collapsed, since a verdict is logged again on each
        // tick.
        const std::string v = e.substr(8, e.find(" pause") - 8);
        if (seen.empty() || seen.back() != v) seen.push_back(v);
      }
      // Only the first endpoint is kept; "endpoint " is 9 characters long.
      if (e.rfind("endpoint ", 0) == 0 && endpoint.empty()) endpoint = e.substr(9, e.find(" pause") - 9);
    }
    EXPECT_EQ(seen, c.verdicts) << c.name;
    EXPECT_EQ(endpoint, c.endpoint) << c.name;
    EXPECT_TRUE(h.logged("user_message " + c.text)) << c.name;
  }
}

TEST(VoiceRuntime, OpenTextWaitsItsLongHoldForThePauseProbe) {
  Harness h({[](const QwenJob&, int) { return std::string("I want to"); }, {0.99f, 0.98f}});
  h.push(kQuiet, 20);
  h.push(kLoud, 150);
  h.push(kQuiet, 49);
  EXPECT_FALSE(h.logged("endpoint"));  // 980 ms of pause
  // The pause probe went out at 120 ms and its result waits to be reused.
  EXPECT_TRUE(h.logged("result 1 I want to"));
  // The first quiet frame reads pause 0, so the 51st reads 50 * 20 = 1,000 ms, which is when the
  // hold for an open ending runs out.
  h.push(kQuiet, 2);
  EXPECT_TRUE(h.logged("endpoint open_text pause 1000"));
  // The endpoint comes first, then the waiting probe result is reused, and its text becomes the
  // user message.
  EXPECT_LT(h.index_of("endpoint open_text"), h.index_of("reuse I want to"));
  EXPECT_LT(h.index_of("reuse I want to"), h.index_of("user_message I want to"));
}

TEST(VoiceRuntime, BargeInNeedsSpeechAndAPeakAboveTheThreshold) {
  struct Case {
    const char* name;
    double rms;
    bool companion;
    bool barge;
  } cases[] = {
      {"loud over the companion", 0.05, true, true},
      {"just above the threshold", 0.013, true, false},
      {"loud without the companion", 0.05, false, false},
  };
  for (const auto& c : cases) {
    Harness h({[](const QwenJob&, int) { return std::string(); }, {}});
    // Must be set before the speech starts, because barge-in is judged against an active
    // companion.
    h.loop().set_assistant_active(c.companion);
    h.push(kQuiet, 20);
    h.push(c.rms, 5);
    const double opened = h.now();
    // Every row has to open a turn, also the one at 0.013. That row shows that a level high enough
    // to open a turn may still be too low for a barge-in.
    ASSERT_TRUE(h.logged("open 1")) << c.name;
    h.push(c.rms, 10);
    EXPECT_FALSE(h.logged("barge_in")) << c.name;  // 220 ms of speech
    // The first of these is the 11th frame after the opening, which dates the barge-in to opened +
    // 11 * 20 = opened + 220.
    h.push(c.rms, 5);
    EXPECT_EQ(h.logged("barge_in at " + std::to_string(static_cast<long long>(opened + 220))), c.barge) << c.name;
    EXPECT_EQ(h.loop().barged_in(), c.barge) << c.name;
  }
}

TEST(VoiceRuntime, AScoreArrivingAfterSpeechResumedIsDiscarded) {
  Harness h({[](const QwenJob&, int) { return std::string("Turn on the lights."); }, {0.99f, 0.98f}});
  h.push(kQuiet, 20);
  h.push(kLoud, 150);
  h.push(kQuiet, 2);
  h.push_unsettled(kQuiet);  // 40 ms of pause: the probe goes out
  // Real time, not virtual: it gives the scorer's thread a chance to answer while nothing polls
  // for the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The user speaks again (five loud frames) before the score is taken.
  for (int i = 0; i < 5; ++i) h.push_unsettled(kLoud);
  h.settle();
  EXPECT_FALSE(h.logged("score"));
  EXPECT_TRUE(h.logged("resume"));
  // The next pause is probed afresh, from probe 1 of a new epoch (the discarded
  // probe may or may not have used up the first score by the time it was cancelled).
  h.push(kQuiet, 6);
  const auto events = h.events();
  const std::size_t resumed = h.index_of("resume");
  // Without a resume entry the search below would start at the end and find nothing, so the test
  // stops here.
  ASSERT_LT(resumed, events.size());
  bool scored_again = false;
  for (std::size_t i = resumed; i < events.size(); ++i) {
    // "score 9" accepts both 99 and 98, because the cancelled probe may already have taken the
    // first score. What counts is that the probe number starts again at 1.
    scored_again = scored_again || (events[i].rfind("score 9", 0) == 0 && events[i].find("probe 1") != std::string::npos);
  }
  EXPECT_TRUE(scored_again);
}

TEST(VoiceRuntime, ForcedEndpointAndATurnOpeningOverAPendingFinal) {
  Harness h({[](const QwenJob&, int) { return std::string("Turn on the lights."); }, {}});
  h.push(kQuiet, 20);
  // 1,200 ms of speech, too short for a rolling recognition, so the forced endpoint still has to
  // wait for its text.
  h.push(kLoud, 60);
  EXPECT_TRUE(h.loop().force_endpoint("finish_turn", h.now()));
  // The turn already has its endpoint, so the second call changes nothing and returns false.
  EXPECT_FALSE(h.loop().force_endpoint("finish_turn", h.now()));
  EXPECT_EQ(h.loop().endpoint_reason(), "finish_turn");
  // The verdict is still pending because the endpoint was forced during speech, with no pause to
  // judge.
  EXPECT_TRUE(h.logged("endpoint pending"));
  // Speech while the endpoint tail is still out opens turn 2 and resets turn 1.
  for (int i = 0; i < 5; ++i) h.push_unsettled(kLoud);
  h.settle();
  EXPECT_LT(h.index_of("open 0 turn 1"), h.index_of("open 1 turn 2"));
  // Turn 1 was given up before its text was taken, and turn 2 is still being spoken, so no user
  // message may appear.
  EXPECT_FALSE(h.logged("user_message"));
  // A reset needs a reason; an empty one is refused as a bad argument.
  EXPECT_THROW(h.loop().reset("", h.now()), std::invalid_argument);
}

TEST(VoiceRuntime, TheEchoGuardShortensThePrerollAfterTheCompanion) {
  struct Case {
    const char* name;
    bool companion_before;
    const char* preroll;
  } cases[] = {
      // The companion's last frame ended at sample 6,400; the guard reaches 120 ms past it
      // (8,320), so the short preroll's start (the onset at 7,040 less 40 ms) is taken.
      {"just after the companion", true, "preroll 40"},
      {"no companion", false, "preroll 140"},
  };
  for (const auto& c : cases) {
    Harness h({[](const QwenJob&, int) { return std::string(); }, {}});
    h.loop().set_assistant_active(c.companion_before);
    // These 20 frames end at sample 6,400 and the next two at 7,040, where the loud onset begins.
    // A full 140 ms preroll is 2,240 samples and would reach back to 4,800, into the companion's
    // frames.
    h.push(kQuiet, 20);
    h.loop().set_assistant_active(false);
    h.push(kQuiet, 2);
    h.push(kLoud, 5);
    // The fifth loud frame opens the turn, so the opening is the last line logged.
    const std::string open = h.events().back();
    EXPECT_NE(open.find(c.preroll), std::string::npos) << c.name << ": " << open;
  }
}

TEST(VoiceRuntime, FailuresCloseTheRuntimeAndTheLoopForGood) {
  Harness h({[](const QwenJob&, int) { return std::string(); }, {}});
  // Thrown from inside a loop callback; the tests below follow it through the loop and the runtime
  // to the caller of push.
  h.open_hook = [](const VoiceOpenEvent&) { throw std::runtime_error("session sink failed"); };
  h.push(kQuiet, 5);
  try {
    h.push(kLoud, 5);
    // Unlike FAIL, this records the failure and goes on, so the checks after the block still run.
    ADD_FAILURE() << "the failing callback was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "session sink failed");
  }
  EXPECT_TRUE(h.runtime().closed());
  const std::vector<float> f = frame_at(kLoud);
  try {
    h.runtime().push_frame(f.data(), f.size(), h.now() + 20);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Voice runtime is closed");
  }
  try {
    // The loop refuses on its own account too, not just through the closed runtime.
    h.loop().tick(h.now() + 20);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Voice loop requires reset");
  }
  // Not even a reset revives a loop that failed in a callback, so carrying on takes a new loop and
  // runtime.
  EXPECT_THROW(h.loop().reset("reset", h.now() + 40), std::logic_error);
  // Polling a closed runtime is not an error: it takes no results and returns 0, whereas pushing a
  // frame throws.
  EXPECT_EQ(h.runtime().poll(4, h.now()), 0);
  h.runtime().close();  // a second close does nothing
}

TEST(VoiceRuntime, FrameAndPollingChecks) {
  Harness h({[](const QwenJob&, int) { return std::string(); }, {}});
  const std::vector<float> short_frame(319, 0.0f);
  // A wrong frame length is refused as the caller's mistake and leaves the runtime open, unlike
  // the bad sample further down.
  EXPECT_THROW(h.runtime().push_frame(short_frame.data(), short_frame.size(), 20), std::invalid_argument);
  EXPECT_FALSE(h.runtime().closed());
  // The number of results per poll must lie between 1 and 64; both values just outside are refused
  // and 64 itself is accepted.
  EXPECT_THROW(h.runtime().poll(0, 10), std::invalid_argument);
  EXPECT_THROW(h.runtime().poll(65, 10), std::invalid_argument);
  EXPECT_EQ(h.runtime().poll(64, 0), 0);
  // A sample out of range is the loop's own failure: it closes the runtime.
  std::vector<float> bad(320, 0.0f);
  // Samples must stay within -1 to 1.
  bad[7] = 1.5f;
  try {
    h.runtime().push_frame(bad.data(), bad.size(), 40);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid voice frame");
  }
  EXPECT_TRUE(h.runtime().closed());
}

TEST(VoiceRuntime, ReentrantCallsFromACallbackAreRefused) {
  Harness h({[](const QwenJob&, int) { return std::string(); }, {}});
  std::string refused;
  h.open_hook = [&](const VoiceOpenEvent&) {
    try {
      // The hook runs inside a loop operation, so the reset is refused. The hook catches the
      // exception itself; had it escaped, the loop would have failed as in the test on failing
      // callbacks.
      h.loop().reset("reset", h.now());
    } catch (const std::logic_error& e) {
      refused = e.what();
    }
  };
  h.push(kQuiet, 5);
  h.push(kLoud, 5);
  EXPECT_EQ(refused, "Voice loop requires reset");
  // A refused reentrant call does not fail the loop.
  EXPECT_TRUE(h.loop().reset("reset", h.now() + 1));
  // The reset drops the open turn, and the drop carries the reason given to it.
  EXPECT_TRUE(h.logged("drop reset"));
}

TEST(VoiceRuntime, ARunnerThatStopsIsReportedByThePoll) {
  QwenQueue queue(4, 480320);
  SmartTurnWorker worker;
  // The queue already has a runner, so the runtime's own recognition runner fails.
  auto other = std::async(std::launch::async, [&] { queue.run([](const QwenJob&, const std::atomic<bool>*) {
                                                      return QwenTranscription{};
                                                    }); });
  // Gives the other thread time to become the queue's runner before the runtime starts its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  audio::AudioBufferPool pool(2, 1000);
  audio::PcmRingBuffer ring(1000), quiet(1000);
  TurnCommitState commit;
  TurnWindowState window;
  CloseTimingInput close;
  QwenTurn turn(queue);
  SmartTurnHost host(turn, worker, "smart-turn");
  EndpointTickCallbacks cb;
  cb.clock = [] { return 1.0; };
  cb.on_endpoint = [](const EndpointEvent&) {};
  SmartScoreCallbacks smart;
  smart.on_score = [](const SmartScoreEvent&) {};
  smart.on_score_error = [](std::string_view, double) {};
  VoiceLoopConfig config;
  config.native_turn_prefix = "test";
  VoiceTurnLoop loop(turn, host, commit, window, close, ring, quiet, pool, TurnWindows{}, cb, smart, config, nullptr);
  // A transcriber without a scorer is accepted here; the construction test passes neither and is
  // refused.
  VoiceRuntime runtime(queue, worker, loop, [](const QwenJob&, const std::atomic<bool>*) { return QwenTranscription{}; },
                       {}, true, {});
  // Lets the runtime's recognition thread start and fail; its error is kept until the next poll.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  try {
    // The exception raised on the worker thread is thrown here, on the polling thread, and closes
    // the runtime.
    runtime.poll(4, 1);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ASR queue already has a runner");
  }
  EXPECT_TRUE(runtime.closed());
  // Returns only when the other runner's queue.run has ended, so closing the runtime must also
  // have stopped the shared queue.
  other.wait();
}

TEST(VoiceRuntime, ConstructionChecks) {
  QwenQueue queue(4, 480320);
  SmartTurnWorker worker;
  audio::AudioBufferPool pool(2, 1000);
  audio::PcmRingBuffer ring(1000), quiet(1000);
  TurnCommitState commit;
  TurnWindowState window;
  CloseTimingInput close;
  QwenTurn turn(queue);
  SmartTurnHost host(turn, worker, "smart-turn");
  EXPECT_THROW(SmartTurnHost(turn, worker, ""), std::invalid_argument);
  EndpointTickCallbacks cb;
  cb.clock = [] { return 1.0; };
  cb.on_endpoint = [](const EndpointEvent&) {};
  SmartScoreCallbacks smart;
  smart.on_score = [](const SmartScoreEvent&) {};
  smart.on_score_error = [](std::string_view, double) {};
  // Each row spoils one thing in settings that are otherwise valid, so the message can come only
  // from that change.
  struct Case {
    const char* name;
    std::function<void(VoiceLoopConfig&, EndpointTickCallbacks&)> change;
    const char* error;
  } cases[] = {
      {"empty prefix", [](VoiceLoopConfig& c, EndpointTickCallbacks&) { c.native_turn_prefix.clear(); },
       "Invalid native turn prefix"},
      {"long prefix", [](VoiceLoopConfig& c, EndpointTickCallbacks&) { c.native_turn_prefix.assign(129, 'x'); },
       "Invalid native turn prefix"},
      {"no clock", [](VoiceLoopConfig&, EndpointTickCallbacks& b) { b.clock = nullptr; },
       "Voice loop callbacks required"},
      {"negative probe time", [](VoiceLoopConfig& c, EndpointTickCallbacks&) { c.smart_probe_after_ms = -1; },
       "Invalid voice loop timing"},
      {"endless echo guard", [](VoiceLoopConfig& c, EndpointTickCallbacks&) { c.echo_guard_ms = INFINITY; },
       "Invalid voice loop timing"},
  };
  for (const auto& c : cases) {
    VoiceLoopConfig config;
    // Settings and callbacks are fresh copies in each round, so one row's damage does not carry
    // over to the next.
    config.native_turn_prefix = "test";
    EndpointTickCallbacks callbacks = cb;
    c.change(config, callbacks);
    try {
      VoiceTurnLoop loop(turn, host, commit, window, close, ring, quiet, pool, TurnWindows{}, callbacks, smart, config,
                         nullptr);
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  VoiceLoopConfig config;
  config.native_turn_prefix = "test";
  // The same settings unspoiled, over the same turn, host and buffers: the refused attempts above
  // must have left those usable.
  VoiceTurnLoop loop(turn, host, commit, window, close, ring, quiet, pool, TurnWindows{}, cb, smart, config, nullptr);
  try {
    VoiceRuntime r(queue, worker, loop, {}, {}, true, {});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Voice runtime processors required");
  }
}

}  // namespace
}  // namespace quorin
