// The voice session from packets and commands in to event texts out, on the real
// turn engine with a scripted transcriber and end-of-turn scorer and a virtual clock.
#include "voice/session/native_voice_session.h"

#include "asr/qwen_transcriber.h"
#include "tests/asr/asr_fixture.h"
#include "tests/support/microphone_packet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace {

// Weights of a voice-activity network whose answer is fixed by its output bias.
std::shared_ptr<const SileroModel> fixed_silero(float output_bias) {
  // With zero weights the audio cannot reach the output, so the verdict is the same for loud and
  // silent packets. The tests use -10 for a network that never hears speech and 10 for one that
  // hears it at once.
  std::vector<float> w(SileroModel::kWeightCount, 0.0f);
  w.back() = output_bias;
  return std::make_shared<const SileroModel>(std::move(w));
}

// Holds one environment variable for a scope; a null value means the variable is absent. The
// destructor unsets it instead of bringing back an earlier value, so nested guards for one name
// would not restore each other. Declare it before the session that is to see the setting. The name
// is kept as a bare pointer and has to outlive the guard, which string literals do.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() { unsetenv(name_); }
  const char* name_;
};

// Wraps a real session with scripted callbacks and a clock that moves only when audio() is called.
// Callbacks may arrive on worker threads while the test thread reads, so the event list and the
// score position are shared under mutex_. The callbacks capture this, so the object has to stay
// where it was built; the mutex member already rules out copying and moving.
class Session {
 public:
  // The scores are handed out one per scoring request, 0.99 and then 0.98 by default, which is
  // enough for the session to close a turn as "certain". A null silero or yamnet leaves that
  // detector out, and hello then reports it as not ready or not enabled.
  explicit Session(std::string text, std::vector<float> scores = {0.99f, 0.98f},
                   std::shared_ptr<const SileroModel> silero = nullptr, std::string id = "s1",
                   std::unique_ptr<yamnet::Worker> yamnet = nullptr, QwenTranscribe transcribe = {})
      : text_(std::move(text)), scores_(std::move(scores)), transcribe_(std::move(transcribe)) {
    session_ = std::make_unique<NativeVoiceSession>(
        std::move(id),
        [this](std::string_view t) {
          // Simulates a failing receiver on the first event that contains the given text. The
          // trigger is cleared before the throw, so the failure happens once and the runtime_log
          // event that follows can still be recorded.
          if (throw_on_ && std::string_view(t).find(throw_on_) != std::string_view::npos) {
            throw_on_ = nullptr;
            throw std::runtime_error("page socket gone");
          }
          std::lock_guard lock(mutex_);
          events_.emplace_back(t);
        },
        [this](const QwenJob& job, const std::atomic<bool>* cancel) {
          // A supplied recognizer takes over completely; otherwise each job gets the same fixed
          // text, whatever its audio holds.
          if (transcribe_) return transcribe_(job, cancel);
          QwenTranscription r;
          r.text = text_;
          return r;
        },
        [this](const audio::AudioBlock&, const std::atomic<bool>*) -> std::optional<float> {
          std::lock_guard lock(mutex_);
          // Once the script is used up, or when it is empty, the scorer answers with no value and
          // the turn engine has to judge the pause without it.
          if (scored_ >= scores_.size()) return std::nullopt;
          return scores_[scored_++];
        },
        "smart-turn", std::move(silero), std::move(yamnet));
  }

  // The order matters: packets pushed before start_audio are dropped undecoded. These two calls
  // also put hello and audio_started at indexes 0 and 1, which is why tests look for the first
  // turn event at index 2.
  void start() {
    session_->hello("{}", now_);
    session_->command(R"({"type":"start_audio"})", now_);
  }
  // One packet is 20 ms, or 320 samples. The clock moves before the push, so the first packet
  // after start() is stamped 1020. Settling after each packet lets worker results land at the
  // virtual time of the packet that caused them, which keeps the event times repeatable.
  void audio(double rms, int frames = 1) {
    for (int i = 0; i < frames; ++i) {
      now_ += 20;
      const auto p = quorin::testing::square_wave_packet(rms);
      session_->push_audio(p.data(), p.size(), now_);
      settle();
    }
  }
  // The loopback server ticks after each packet; the clock stands while workers finish.
  void settle() {
    // The first tick hands out due work, and the loop then polls until the workers are idle. The
    // limit is 50,000 rounds of 200 microseconds, at least 10 seconds of real time. Reaching it
    // does not fail here; the caller's own expectations then see the missing events.
    session_->tick(now_);
    for (int i = 0; i < 50000 && !session_->idle(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      session_->tick(now_);
    }
  }
  // Returns a copy, so a test can walk the list while a worker adds to it.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(nlohmann::json::parse(e).at("type").get<std::string>());
    return out;
  }

  NativeVoiceSession& operator*() { return *session_; }
  NativeVoiceSession* operator->() { return session_.get(); }
  // Virtual time in milliseconds. Starting at 1000 keeps it above zero, which the session refuses
  // as a time.
  double now_ = 1000;
  // Text to look for in outgoing events; null means that no send fails.
  const char* throw_on_ = nullptr;

 private:
  std::string text_;
  std::vector<float> scores_;
  QwenTranscribe transcribe_;  // the real recognizer when set
  // Index of the next score to hand out, guarded by mutex_ because the scorer may run on a worker
  // thread.
  std::size_t scored_ = 0;
  std::mutex mutex_;
  std::vector<std::string> events_;
  // Declared last so that it is destroyed first: the session and its callbacks are gone before the
  // mutex, events and scores they use.
  std::unique_ptr<NativeVoiceSession> session_;
};

// Well above the threshold of 0.012 that turn_open reports, so the first loud packet opens a turn.
constexpr double kLoud = 0.1;

// Pins the complete event sequence, with member order and number formatting. The 20 quiet packets
// end at 1400 and 6,400 samples, and the first loud one opens the turn at 1420. Its start is moved
// back by a preroll of 140 ms, or 2,240 samples: 6,400 - 2,240 = 4,160. The 130 loud packets last
// 2,600 ms and end at 4000, so turn_pause comes with the next packet at 4020.
TEST(NativeVoiceSession, GoldenEventsOfOneSpokenTurn) {
  // Both settings are cleared so that values from the calling shell cannot change the defaults,
  // here one prefill frame.
  ScopedEnv frames("QUORIN_PREFILL_SILERO_FRAMES", nullptr);
  ScopedEnv ms("QUORIN_TURN_SILERO_MS", nullptr);
  Session s("Turn on the lights.");
  s.start();
  s.audio(0.0, 20);
  s.audio(kLoud, 130);
  s.audio(0.0, 12);
  // The long fractions are right: 0.99f and 0.98f are floats, and widening them to double exposes
  // digits such as 0.9900000095367432.
  const std::vector<std::string> want = {
      R"({"asr":{"ready":true},"at":1000.0,"brain":false,"native":true,"silero":{"ready":false},"tts":false,"type":"hello","yamnet":{"enabled":false}})",
      R"({"at":1000.0,"type":"audio_started"})",
      R"({"at":1420.0,"prefillDeferred":false,"prefillFrames":1,"prerollMs":140.0,"startSample":4160,"threshold":0.012,"turnId":"s1-turn-1","type":"turn_open"})",
      R"({"at":3860.0,"raw":"Turn on the lights.","text":"Turn on the lights.","turnId":"s1-turn-1","type":"partial"})",
      R"({"at":4020.0,"text":"Turn on the lights.","turnId":"s1-turn-1","type":"turn_pause"})",
      R"({"at":4060.0,"effective":0.9900000095367432,"inferenceMs":T,"inferenceSpeechMs":2600.0,"model":"smart-turn","pComplete":0.9900000095367432,"probe":1,"probes":1,"requestSilenceMs":40.0,"rttMs":0.0,"silenceMs":40.0,"turnId":"s1-turn-1","type":"turn_score","workerMs":T})",
      R"({"at":4100.0,"effective":0.9800000190734863,"inferenceMs":T,"inferenceSpeechMs":2600.0,"model":"smart-turn","pComplete":0.9800000190734863,"probe":2,"probes":2,"requestSilenceMs":80.0,"rttMs":0.0,"silenceMs":80.0,"turnId":"s1-turn-1","type":"turn_score","workerMs":T})",
      R"({"at":4100.0,"reason":"certain","text":"Turn on the lights.","turnId":"s1-turn-1","type":"turn_close_pending"})",
      R"({"at":4100.0,"raw":"Turn on the lights.","text":"Turn on the lights.","turnId":"s1-turn-1","type":"final"})",
      R"({"at":4100.0,"reason":"certain","sileroPeak":0.0,"speculativeReuse":false,"speechMs":2520.0,"text":"Turn on the lights.","turnId":"s1-turn-1","type":"turn_close"})",
      R"({"at":4100.0,"source":"voice","text":"Turn on the lights.","turnId":"s1-turn-1","type":"user_message"})",
  };
  // The worker's own timings are real time; everything else follows the virtual clock.
  std::vector<std::string> got;
  for (std::string e : s.events()) {
    // Both timing members sit in the same turn_score event, so each text is searched for each of
    // them. Only the number is replaced, up to the next comma or closing brace, so a missing or
    // renamed member still breaks the comparison.
    for (const char* member : {"\"inferenceMs\":", "\"workerMs\":"}) {
      const std::size_t at = e.find(member);
      if (at == std::string::npos) continue;
      const std::size_t from = at + std::strlen(member);
      e.replace(from, e.find_first_of(",}", from) - from, "T");
    }
    got.push_back(e);
  }
  // Comparing whole lists also catches an extra, missing or reordered event.
  EXPECT_EQ(got, want);
}

// The network never hears speech, so the loud packets open a turn that is held back, and
// turn_silent is sent in place of turn_open.
TEST(NativeVoiceSession, ADeferredTurnWithoutSpeechGivesOnlyTurnSilent) {
  ScopedEnv frames("QUORIN_PREFILL_SILERO_FRAMES", nullptr);
  ScopedEnv ms("QUORIN_TURN_SILERO_MS", nullptr);
  Session s("Turn on the lights.", {}, fixed_silero(-10.0f));
  s.start();
  s.audio(0.0, 20);
  // The turn starts at 1420 and the audio ends at 1800. After the 240 ms wait there are fewer than
  // 240 ms left, so the second held turn cannot be silenced too and add another event.
  s.audio(kLoud, 20);  // silenced after 240 ms; the speech that goes on opens a second held turn
  std::vector<std::string> types = s.types();
  EXPECT_EQ(types, (std::vector<std::string>{"hello", "audio_started", "turn_silent"}));
  const auto silent = nlohmann::json::parse(s.events().back());
  EXPECT_GE(silent.at("waitMs").get<double>(), 240.0);
  EXPECT_EQ(silent.at("turnId"), "s1-turn-1");
}

// Uses the same deaf network as the silent case, but with the companion speaking the turn survives
// long enough to be transcribed. The held turn_open has to go out first, since a receiver would
// otherwise get a partial for a turn it has not seen.
TEST(NativeVoiceSession, AHeldTurnOpenIsReleasedBeforeItsPartial) {
  ScopedEnv frames("QUORIN_PREFILL_SILERO_FRAMES", nullptr);
  ScopedEnv ms("QUORIN_TURN_SILERO_MS", nullptr);
  Session s("Turn on the lights.", {}, fixed_silero(-10.0f));
  s.start();
  // Has to come before the loud audio; without it the turn would end in turn_silent after 240 ms.
  s->observe_outgoing("assistant_start", true);  // the companion speaks: the turn is never silenced
  s.audio(0.0, 20);
  // 140 packets are 2,800 ms. In the golden run the partial came 2,440 ms after the turn opened,
  // so this leaves room for it.
  s.audio(kLoud, 140);
  const std::vector<std::string> types = s.types();
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[2], "turn_open");
  EXPECT_EQ(types[3], "partial");
  EXPECT_TRUE(nlohmann::json::parse(s.events()[2]).at("prefillDeferred").get<bool>());
}

// A network that hears speech from the start has nothing to wait for, even with two frames
// required. The open is therefore not marked as deferred, and no later prefill_ready event is due.
TEST(NativeVoiceSession, SileroHeardAtTheOpenLeavesTheTurnUndeferred) {
  ScopedEnv frames("QUORIN_PREFILL_SILERO_FRAMES", "2");
  ScopedEnv ms("QUORIN_TURN_SILERO_MS", nullptr);
  Session s("Turn on the lights.", {}, fixed_silero(10.0f));
  s.start();
  s.audio(0.0, 20);
  s.audio(kLoud, 20);
  const auto events = s.events();
  ASSERT_GE(events.size(), 3u);
  const auto open = nlohmann::json::parse(events[2]);
  EXPECT_EQ(open.at("type"), "turn_open");
  EXPECT_FALSE(open.at("prefillDeferred").get<bool>());
  EXPECT_EQ(open.at("prefillFrames"), 2);
  for (const auto& t : s.types()) EXPECT_NE(t, "prefill_ready");
}

// The two settings are read by different rules. The frame count falls back to 1 for anything it
// does not take, including "02" and the empty string. The milliseconds are read as a leading
// number, so spaces, a plus sign and trailing text pass. They are then limited to 0 through 2000,
// and text without a number gives 0, not the unset default of 240.
TEST(NativeVoiceSession, EnvironmentSettings) {
  struct Case {
    const char* name;
    const char* frames;
    const char* ms;
    unsigned want_frames;
    double want_ms;  // NaN: not a number
  } cases[] = {
      {"unset", nullptr, nullptr, 1, 240},
      {"two", "2", "5000", 2, 2000},
      {"zero", "0", "-3", 0, 0},
      {"two digits", "02", "abc", 1, 0},
      {"empty", "", "  +12.5ms", 1, 12.5},
      {"not a number", "x", "nan", 1, NAN},
  };
  for (const auto& c : cases) {
    ScopedEnv frames("QUORIN_PREFILL_SILERO_FRAMES", c.frames);
    ScopedEnv ms("QUORIN_TURN_SILERO_MS", c.ms);
    Session s("");
    EXPECT_EQ(s->prefill_frames(), c.want_frames) << c.name;
    // NaN is unequal to itself, so an equality check could not confirm it.
    if (std::isnan(c.want_ms)) EXPECT_TRUE(std::isnan(s->turn_silero_ms())) << c.name;
    else EXPECT_EQ(s->turn_silero_ms(), c.want_ms) << c.name;
  }
}

// Walks the limits from both sides. Where the message matters the test uses try and catch, because
// EXPECT_THROW checks only the type; ADD_FAILURE covers the path where nothing is thrown.
TEST(NativeVoiceSession, IdentityCommandAndClockLimits) {
  EXPECT_NO_THROW(Session("", {}, nullptr, std::string(128, 'a')));
  try {
    Session("", {}, nullptr, std::string(129, 'a'));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Session identity/sink required");
  }
  ScopedEnv frames("QUORIN_PREFILL_SILERO_FRAMES", "garbage");
  // The second argument is the send function, and leaving it empty is what is refused. An empty
  // scorer is accepted, as the reentry test shows.
  EXPECT_THROW(NativeVoiceSession("s", {}, [](const QwenJob&, const std::atomic<bool>*) { return QwenTranscription{}; },
                                  {}, "smart-turn", nullptr, nullptr),
               std::invalid_argument);

  Session s("");
  // A command the session does not know is answered with an event instead of an exception, even
  // though hello has not been called.
  s->command(R"({"type":"ping"})", 5000);
  EXPECT_EQ(s.events().back(), R"({"at":5000.0,"command":"ping","type":"native_unsupported"})");
  // A command of exactly 64 KiB is read; one byte more is refused.
  std::string padded = R"({"type":"ping","pad":")";
  // The opening is 22 bytes and the closing quote and brace are 2, so 65,512 filler bytes bring
  // the text to exactly 65,536.
  padded += std::string(65536 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 65536u);
  EXPECT_NO_THROW(s->command(padded, 5001));
  // The extra byte goes inside the string, before the closing quote and brace. The text stays
  // valid JSON, so the length alone can cause the refusal.
  padded.insert(padded.size() - 2, "x");
  try {
    s->command(padded, 5002);
    ADD_FAILURE();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Session command limit");
  }
  // A command without a type member is an error for the caller, unlike an unknown type, which only
  // produces an event.
  EXPECT_THROW(s->command(R"({"kind":"ping"})", 5003), nlohmann::json::exception);
  try {
    s->tick(0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid session time");
  }
  EXPECT_NO_THROW(s->tick(10));  // the clock may go back
  // Packets before "start_audio" are not even decoded.
  const std::uint8_t junk[3] = {1, 2, 3};
  EXPECT_NO_THROW(s->push_audio(junk, sizeof junk, 20));
}

// The hello argument adds to the session's own members or sets them: brain and tts become true,
// while asr, silero, native and yamnet still describe the session. The result is sorted by name
// because nlohmann::json keeps object members in key order.
TEST(NativeVoiceSession, HelloTakesTheServersExtraMembersInNameOrder) {
  Session s("");
  s->hello(R"({"brain":true,"tts":true,"voiceProfile":"dramatic","voiceVariants":{},"produced":true,"restoring":false})",
           2000);
  EXPECT_EQ(s.events().back(),
            R"({"asr":{"ready":true},"at":2000.0,"brain":true,"native":true,"produced":true,"restoring":false,)"
            R"("silero":{"ready":false},"tts":true,"type":"hello","voiceProfile":"dramatic","voiceVariants":{},)"
            R"("yamnet":{"enabled":false}})");
  // Text that does not parse is not an error; the hello still goes out, with brain back at false.
  s->hello("not json", 2001);
  EXPECT_NE(s.events().back().find(R"("brain":false)"), std::string::npos);
}

// The two ways a page can end a turn: finish_turn closes it through the normal path with the
// reason "manual", while reset drops it and passes on the reason given in the command.
TEST(NativeVoiceSession, ForcedEndpointReasonsAndReset) {
  Session s("Turn on the lights.");
  s.start();
  s.audio(0.0, 20);
  s.audio(kLoud, 30);
  s->command(R"({"type":"finish_turn"})", s.now_);
  // The command leaves work for the recognition worker, and no audio() call follows to drive the
  // ticks, so the test has to do it.
  s.settle();
  bool saw = false;
  for (const auto& e : s.events()) {
    const auto j = nlohmann::json::parse(e);
    if (j.at("type") == "turn_close_pending") {
      EXPECT_EQ(j.at("reason"), "manual");
      saw = true;
    }
  }
  EXPECT_TRUE(saw);
  // The first turn is finished, so more speech is needed to open a second one; the reset would
  // otherwise have no turn to drop.
  s.audio(kLoud, 10);
  s->command(R"({"type":"reset","reason":"page"})", s.now_);
  const auto last = nlohmann::json::parse(s.events().back());
  EXPECT_EQ(last.at("type"), "turn_drop");
  EXPECT_EQ(last.at("reason"), "page");
}

// An exception from the send function travels out through the packet call and closes the session
// for good. The page gets one runtime_log with the message, and later calls throw without sending
// anything more.
TEST(NativeVoiceSession, TheFirstEngineFailureIsReportedOnce) {
  Session s("Turn on the lights.");
  s.start();
  s.audio(0.0, 20);
  s.throw_on_ = "turn_open";
  try {
    s.audio(kLoud, 5);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "page socket gone");
  }
  EXPECT_TRUE(s->failed());
  const auto log = nlohmann::json::parse(s.events().back());
  EXPECT_EQ(log.at("type"), "runtime_log");
  EXPECT_EQ(log.at("message"), "page socket gone");
  // The count is taken after the log event, so both later calls have to leave it unchanged.
  const std::size_t count = s.events().size();
  EXPECT_THROW(s.audio(kLoud), std::logic_error);  // "Voice runtime is closed"
  EXPECT_EQ(s.events().size(), count);
  EXPECT_THROW(s->command(R"({"type":"finish_turn"})", s.now_), std::logic_error);
  EXPECT_EQ(s.events().size(), count);
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// 521 class names; the default events find their classes by these names.
std::vector<std::string> sound_names() {
  // The names are filled in generically first and then overwritten at fixed indexes. The tests set
  // scores by these indexes, for example 70 for a bark, 132 for music and 390 for a siren.
  std::vector<std::string> n;
  for (std::size_t i = 0; i < 521; ++i) n.push_back("Class " + std::to_string(i));
  const std::pair<std::size_t, const char*> named[] = {
      {0, "Speech"}, {132, "Music"}, {70, "Bark"}, {76, "Meow"}, {35, "Whistling"}, {396, "Whistle"},
      {62, "Finger snapping"}, {63, "Clapping"}, {66, "Applause"}, {54, "Burping, eructation"}, {55, "Fart"},
      {390, "Siren"}};
  for (const auto& [i, name] : named) n[i] = name;
  return n;
}

// Puts a real sound worker with scripted class scores into a Session. The transcript is empty and
// no scores are scripted, so the tests can look at sound events alone.
class SoundSession {
 public:
  SoundSession() : scores_(521, 0.0f) {
    auto worker = std::make_unique<yamnet::Worker>(yamnet::default_config(sound_names()), [this](yamnet::View) {
      std::lock_guard lock(mutex_);
      // The returned view only points at memory, and it is still read after the lock is released.
      // It therefore refers to a second buffer that set() never touches and that is overwritten on
      // the next inference.
      served_ = scores_;
      return yamnet::View{served_.data(), served_.size()};
    });
    session_ = std::make_unique<Session>("", std::vector<float>{}, nullptr, "s1", std::move(worker));
  }
  // Replaces the whole score set: classes not named go back to zero, so an empty list means
  // silence. The change shows from the next inference on, not in results already sent.
  void set(std::initializer_list<std::pair<std::size_t, float>> values) {
    std::lock_guard lock(mutex_);
    std::fill(scores_.begin(), scores_.end(), 0.0f);
    for (const auto& [i, v] : values) scores_[i] = v;
  }
  // Sound events only, with the random ids and real-time timings written as X.
  std::vector<std::string> sound_events() {
    std::vector<std::string> out;
    for (std::string e : session_->events()) {
      const std::string type = nlohmann::json::parse(e).at("type").get<std::string>();
      if (type != "yamnet" && type != "sound_observed" && type != "heard_sound" && type != "music_state" &&
          type != "music_beat") {
        continue;
      }
      for (const char* member : {"\"inferenceMs\":", "\"id\":"}) {
        const std::size_t at = e.find(member);
        if (at == std::string::npos) continue;
        // The end of the value is searched from one character further on. Neither an id nor a
        // number contains a comma or a brace, so the next one closes the member.
        const std::size_t from = at + std::strlen(member);
        e.replace(from, e.find_first_of(",}", from + 1) - from, "X");
      }
      out.push_back(e);
    }
    return out;
  }
  Session& operator*() { return *session_; }
  Session* operator->() { return session_.get(); }

 private:
  std::mutex mutex_;
  std::vector<float> scores_;
  std::vector<float> served_;
  // Destroyed first, so the worker has stopped before the score buffers and mutex it uses go away.
  std::unique_ptr<Session> session_;
};

TEST(NativeVoiceSessionSound, ScoreReportBarkAndItsCoolDown) {
  SoundSession s;
  // 0.75 and 0.25 are exact in binary, so the expected JSON shows them without a tail of digits.
  // Speech at 0.25 appears in the scores but is not listed as detected.
  s.set({{70, 0.75f}, {0, 0.25f}});
  s->start();
  s->audio(0.1, 25);  // 8,000 samples: the first request goes with the 25th packet
  const auto events = s.sound_events();
  ASSERT_EQ(events.size(), 3u);
  // The first request is sent at 1000 + 25 * 20 = 1500. Classes with equal scores keep index
  // order, so the zeros in the top list run from Class 1 to Class 6.
  EXPECT_EQ(events[0],
            R"({"at":1500.0,"audioAt":1500.0,"detected":["bark"],"endSample":8000,"inferenceMs":X,"ready":true,)"
            R"("scores":{"bark":0.75,"burp":0.0,"clap":0.0,"fart":0.0,"growl":0.0,"hmm":0.0,"laugh":0.0,"meow":0.0,)"
            R"("music":0.0,"scream":0.0,"sigh":0.0,"siren":0.0,"snap":0.0,"speech":0.25,"whistle":0.0,"wow":0.0},)"
            R"("top":[{"label":"Bark","score":0.75},{"label":"Speech","score":0.25},{"label":"Class 1","score":0.0},)"
            R"({"label":"Class 2","score":0.0},{"label":"Class 3","score":0.0},{"label":"Class 4","score":0.0},)"
            R"({"label":"Class 5","score":0.0},{"label":"Class 6","score":0.0}],"type":"yamnet"})");
  EXPECT_EQ(events[1],
            R"({"event":{"facts":{"confidence":0.75},"id":X,"kind":"sound.bark","summary":"Barking is audible )"
            R"(nearby; its source is unknown.","target":null},"type":"sound_observed"})");
  EXPECT_EQ(events[2], R"({"kind":"bark","type":"heard_sound"})");
  // Requests follow every 300 ms; the bark is not reported again within 8 s.
  s->audio(0.1, 60);
  for (std::size_t i = 3; i < s.sound_events().size(); ++i) {
    EXPECT_EQ(s.sound_events()[i].find("sound.bark"), std::string::npos) << i;
  }
  EXPECT_GE(s.sound_events().size(), 6u);  // yamnet reports keep coming
}

// Follows one piece of music from start to stop. The stop is announced only after a quiet stretch,
// and its event names the start event as both parent and chain, so a reader can pair the two.
TEST(NativeVoiceSessionSound, MusicStartsAndItsStopLinksBack) {
  SoundSession s;
  s.set({{132, 0.75f}});
  s->start();
  // The requests go with packets 25 and 40, at 500 and 800 ms.
  s->audio(0.1, 40);  // two results with music
  s.set({});
  s->audio(0.1, 260);  // 5.2 s without music: the stop check runs
  std::vector<std::string> music;
  for (const auto& e : s->events()) {
    const auto j = nlohmann::json::parse(e);
    const std::string type = j.at("type");
    // The type is tested first because the other sound messages have no event member, and reading
    // a missing key from a const json object is undefined.
    if (type == "music_state" || type == "music_beat" || (type == "sound_observed" &&
                                                          j["event"]["kind"].get<std::string>().rfind("music", 0) == 0)) {
      music.push_back(e);
    }
  }
  ASSERT_EQ(music.size(), 5u);
  EXPECT_EQ(music[0], R"({"playing":true,"type":"music_state"})");
  const auto started = nlohmann::json::parse(music[1]).at("event");
  EXPECT_EQ(started.at("kind"), "music.started");
  EXPECT_EQ(started.at("facts"), nlohmann::json::object());
  EXPECT_EQ(music[2], R"({"active":false,"type":"music_beat"})");
  EXPECT_EQ(music[3], R"({"playing":false,"type":"music_state"})");
  const auto stopped = nlohmann::json::parse(music[4]).at("event");
  EXPECT_EQ(stopped.at("kind"), "music.stopped");
  EXPECT_EQ(stopped.at("summary"), "Music is no longer audible.");
  EXPECT_EQ(stopped.at("parentId"), started.at("id"));
  EXPECT_EQ(stopped.at("chainId"), started.at("id"));
  // Version-4 ids.
  const std::string id = started.at("id");
  ASSERT_EQ(id.size(), 36u);
  // In the 36-character form, index 14 holds the version digit and index 19 the variant, which has
  // to be 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

TEST(NativeVoiceSessionSound, ASirenIsReportedAfterTwoAndAHalfSeconds) {
  SoundSession s;
  s.set({{390, 0.9f}});
  s->start();
  s->audio(0.1, 300);
  std::vector<nlohmann::json> sirens;
  for (const auto& e : s->events()) {
    const auto j = nlohmann::json::parse(e);
    if (j.at("type") == "sound_observed" && j["event"]["kind"] == "sound.siren") sirens.push_back(j);
  }
  ASSERT_EQ(sirens.size(), 1u);  // once a minute at most
  EXPECT_GE(sirens[0]["event"]["facts"]["durationMs"].get<double>(), 2500.0);
  // Results come 300 ms apart, so the first duration at or past 2,500 ms is 2,700. The upper bound
  // leaves room for that step but not for another one.
  EXPECT_LT(sirens[0]["event"]["facts"]["durationMs"].get<double>(), 2900.0);
  // 0.9f widened to double is 0.8999999761581421, so this equality holds only when the fact
  // carries a rounded value and not the raw score.
  EXPECT_EQ(sirens[0]["event"]["facts"]["confidence"], 0.9);
}

TEST(NativeVoiceSessionSound, ABarkCommandRestsSoundEvents) {
  SoundSession s;
  s.set({{70, 0.9f}});
  s->start();
  // 200 ms is less than the 500 ms needed for the first sound request, so no sound event can exist
  // yet.
  s->audio(0.1, 10);
  (*s)->command(R"({"type":"body_sound","kind":"Bark"})", s->now_);
  EXPECT_TRUE(s.sound_events().empty());  // not exactly "bark": nothing
  (*s)->command(R"({"type":"body_sound","kind":"bark"})", s->now_);
  ASSERT_EQ(s.sound_events().size(), 1u);
  EXPECT_EQ(s.sound_events()[0], R"({"active":false,"type":"music_beat"})");
  s->audio(0.1, 50);  // 1,000 ms: still resting
  for (const auto& e : s.sound_events()) EXPECT_EQ(e.find("sound.bark"), std::string::npos);
  // The command came at 1200 and this stretch ends at 2700. Requests go out at 2400 and 2700,
  // after the rest, and the bark that is still scored has to be reported from one of them.
  s->audio(0.1, 25);
  bool barked = false;
  for (const auto& e : s.sound_events()) barked = barked || e.find("sound.bark") != std::string::npos;
  EXPECT_TRUE(barked);
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// The session refuses a call made from inside its own send function. The exception is caught in
// the callback, since letting it out would count as a failed send.
TEST(NativeVoiceSessionReentry, TheSendFunctionCannotCallBack) {
  std::unique_ptr<NativeVoiceSession> session;
  std::string refused_clock, refused_delivery;
  session = std::make_unique<NativeVoiceSession>(
      "s",
      [&](std::string_view text) {
        // The callback tries to re-enter on one chosen event; the others pass without a call.
        if (text.find("audio_started") == std::string_view::npos) return;
        try {
          session->tick(5000);
        } catch (const std::logic_error& e) {
          refused_clock = e.what();
        }
      },
      [](const QwenJob&, const std::atomic<bool>*) { return QwenTranscription{}; }, SmartTurnScore{}, "smart-turn",
      nullptr, nullptr);
  session->command(R"({"type":"start_audio"})", 4000);
  EXPECT_EQ(refused_clock, "Session unavailable");
  // The refusal ended with the send call.
  EXPECT_NO_THROW(session->tick(4001));
}

TEST(NativeVoiceSessionSoundTiming, AStopCheckWaitsWhileTheCompanionSpeaks) {
  SoundSession s;
  s.set({{132, 0.75f}});
  s->start();
  s->audio(0.1, 40);
  s.set({});
  // The companion's voice plays through the stop deadline: the check moves 1.5 s on.
  (*s)->command(R"({"type":"assistant_speaking","active":true})", s->now_);
  // 260 packets are the same 5.2 seconds that were enough to stop the music in the test above, so
  // the missing stop is due to the speaking flag.
  s->audio(0.1, 260);
  for (const auto& e : s.sound_events()) EXPECT_EQ(e.find("\"playing\":false"), std::string::npos);
  (*s)->command(R"({"type":"assistant_speaking","active":false})", s->now_);
  // 80 packets are 1,600 ms, a little more than one 1.5 s postponement, so the moved check falls
  // due within them.
  s->audio(0.1, 80);
  bool stopped = false;
  for (const auto& e : s.sound_events()) stopped = stopped || e.find("\"playing\":false") != std::string::npos;
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// The filler is transcribed three times, during speech, at the pause and at the end, and each
// result is reported as ignored in that order. With no usable text left, the turn ends in
// turn_drop and not in a user message.
TEST(NativeVoiceSessionEvents, AFillerIsIgnoredAndItsTurnDropped) {
  Session s("Hmm.", {});  // no scores: the worker's own heuristic judges the pauses
  s.start();
  s.audio(0.0, 20);
  s.audio(0.1, 140);
  s.audio(0.0, 80);
  std::vector<nlohmann::json> ignored;
  nlohmann::json drop;
  for (const auto& e : s.events()) {
    const auto j = nlohmann::json::parse(e);
    if (j.at("type") == "transcript_ignored") ignored.push_back(j);
    if (j.at("type") == "turn_drop") drop = j;
    EXPECT_NE(j.at("type"), "user_message");
  }
  ASSERT_EQ(ignored.size(), 3u);
  const char* kinds[] = {"rolling", "pause_probe", "endpoint_tail"};
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    EXPECT_EQ(ignored[i].at("kind"), kinds[i]);
    EXPECT_EQ(ignored[i].at("reason"), "filler");
    EXPECT_EQ(ignored[i].at("classification"), "non_speech");
    EXPECT_EQ(ignored[i].at("raw"), "Hmm.");
    // The same start as in the golden run: 6,400 quiet samples less the 2,240 of preroll.
    EXPECT_EQ(ignored[i].at("startSample"), 4160);
  }
  EXPECT_EQ(drop.at("reason"), "transcript_filtered");
  EXPECT_EQ(drop.at("turnId"), "s1-turn-1");
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

TEST(NativeVoiceSessionEvents, ATranscriptWithoutALetterOrDigitIsNoUserTurn) {
  struct Row {
    const char* text;
    bool turn;
  };
  // The bytes of the third row are a dash and a music note, which are neither letters nor digits;
  // the fourth begins with a c with cedilla, a letter outside ASCII. Its literal is split because
  // a hex escape would otherwise take the following "a" as another digit.
  const Row rows[] = {{"...", false}, {"?! ...", false}, {"\xE2\x80\x94 \xE2\x99\xAA", false},
                      {"\xC3\xA7" "a !", true}, {"42", true}};
  for (const Row& row : rows) {
    Session s(row.text);
    s.start();
    s.audio(0.0, 20);
    s.audio(kLoud, 130);
    s.audio(0.0, 80);
    bool user_message = false;
    std::string drop;
    for (const auto& e : s.events()) {
      const auto j = nlohmann::json::parse(e);
      if (j.at("type") == "user_message") user_message = true;
      if (j.at("type") == "turn_drop") drop = j.at("reason").get<std::string>();
    }
    EXPECT_EQ(user_message, row.turn) << row.text;
    // The drop reason is checked only for rows that must not become a user turn.
    if (!row.turn) EXPECT_EQ(drop, "transcript_filtered") << row.text;
  }
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// A page reload while a turn is transcribed leaves two voice sessions; both use the one
// recognizer of the run (the tiny model), each from its own recognition worker.
TEST(NativeVoiceSessionRecognizer, TwoSessionsShareTheOneRecognizer) {
  const QwenModelDims dims{testing::tiny_encoder_dims(), testing::tiny_decoder_dims()};
  QwenTranscriber recognizer(testing::asr_folder(), dims, 480320, 512);
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> calls{0};
  // Runs on the recognition workers of both sessions, possibly at the same time, so the counter is
  // atomic and the failure list is locked. It captures local variables by reference; they are
  // declared before the sessions and so outlive them.
  const QwenTranscribe transcribe = [&](const QwenJob& job, const std::atomic<bool>* cancel) {
    QwenTranscriptionOptions options = job.options;
    // Four tokens are enough to exercise the decoder and keep the test short; the text itself is
    // not checked.
    options.max_tokens = std::min<std::uint64_t>(options.max_tokens, 4);
    ++calls;
    try {
      return recognizer.transcribe(
          std::span<const float>(job.audio.samples(), static_cast<std::size_t>(job.audio.sample_count())), options,
          cancel, nullptr);
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      // The failure is recorded for the final check and then thrown on, so the session still
      // handles it in its normal way.
      failures.emplace_back(e.what());
      throw;
    }
  };
  Session first("", {0.99f, 0.98f}, nullptr, "s1", nullptr, transcribe);
  Session second("", {0.99f, 0.98f}, nullptr, "s2", nullptr, transcribe);
  const auto speak = [](Session* s) {
    s->start();
    s->audio(0.0, 20);
    s->audio(kLoud, 130);
    s->audio(0.0, 80);
  };
  // Each session is driven by a single thread, one here and one on the test thread. The recognizer
  // is what the two share.
  std::thread other(speak, &second);
  speak(&first);
  other.join();
  EXPECT_GE(calls.load(), 2);
  std::lock_guard lock(mutex);
  EXPECT_EQ(failures, std::vector<std::string>{});
  // After both sessions have finished, the shared decoder must not keep an active sequence from
  // the last job.
  EXPECT_EQ(recognizer.decoder().active_length(), 0);
}

}  // namespace
}  // namespace quorin
