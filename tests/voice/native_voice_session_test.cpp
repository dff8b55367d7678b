// The voice session from packets and commands in to event texts out, on the real
// turn engine with a scripted transcriber and end-of-turn scorer and a virtual clock.
#include "voice/session/native_voice_session.h"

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

// One 656-byte microphone packet of a square wave whose RMS is `rms`.
std::vector<std::uint8_t> packet(double rms) {
  std::vector<std::uint8_t> p(656, 0);
  const std::uint32_t count = 320;
  std::memcpy(p.data() + 12, &count, 4);
  const auto level = static_cast<std::int16_t>(std::lround(rms * 32768));
  for (std::size_t i = 0; i < 320; ++i) {
    const std::int16_t v = i % 2 ? level : static_cast<std::int16_t>(-level);
    std::memcpy(p.data() + 16 + 2 * i, &v, 2);
  }
  return p;
}

// Weights of a voice-activity network whose answer is fixed by its output bias.
std::shared_ptr<const SileroModel> fixed_silero(float output_bias) {
  std::vector<float> w(SileroModel::kWeightCount, 0.0f);
  w.back() = output_bias;
  return std::make_shared<const SileroModel>(std::move(w));
}

struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() { unsetenv(name_); }
  const char* name_;
};

class Session {
 public:
  explicit Session(std::string text, std::vector<float> scores = {0.99f, 0.98f},
                   std::shared_ptr<const SileroModel> silero = nullptr, std::string id = "s1",
                   std::unique_ptr<yamnet::Worker> yamnet = nullptr)
      : text_(std::move(text)), scores_(std::move(scores)) {
    session_ = std::make_unique<NativeVoiceSession>(
        std::move(id),
        [this](std::string_view t) {
          if (throw_on_ && std::string_view(t).find(throw_on_) != std::string_view::npos) {
            throw_on_ = nullptr;
            throw std::runtime_error("page socket gone");
          }
          std::lock_guard lock(mutex_);
          events_.emplace_back(t);
        },
        [this](const QwenJob&, const std::atomic<bool>*) {
          QwenTranscription r;
          r.text = text_;
          return r;
        },
        [this](const audio::AudioBlock&, const std::atomic<bool>*) -> std::optional<float> {
          std::lock_guard lock(mutex_);
          if (scored_ >= scores_.size()) return std::nullopt;
          return scores_[scored_++];
        },
        "smart-turn", std::move(silero), std::move(yamnet));
  }

  void start() {
    session_->hello("{}", now_);
    session_->command(R"({"type":"start_audio"})", now_);
  }
  void audio(double rms, int frames = 1) {
    for (int i = 0; i < frames; ++i) {
      now_ += 20;
      const auto p = packet(rms);
      session_->push_audio(p.data(), p.size(), now_);
      settle();
    }
  }
  // The loopback server ticks after each packet; the clock stands while workers finish.
  void settle() {
    session_->tick(now_);
    for (int i = 0; i < 5000 && !session_->idle(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      session_->tick(now_);
    }
  }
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
  double now_ = 1000;
  const char* throw_on_ = nullptr;

 private:
  std::string text_;
  std::vector<float> scores_;
  std::size_t scored_ = 0;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::unique_ptr<NativeVoiceSession> session_;
};

constexpr double kLoud = 0.1;

TEST(NativeVoiceSession, GoldenEventsOfOneSpokenTurn) {
  ScopedEnv frames("QUORIN_PREFILL_SILERO_FRAMES", nullptr);
  ScopedEnv ms("QUORIN_TURN_SILERO_MS", nullptr);
  Session s("Turn on the lights.");
  s.start();
  s.audio(0.0, 20);
  s.audio(kLoud, 130);
  s.audio(0.0, 12);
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
    for (const char* member : {"\"inferenceMs\":", "\"workerMs\":"}) {
      const std::size_t at = e.find(member);
      if (at == std::string::npos) continue;
      const std::size_t from = at + std::strlen(member);
      e.replace(from, e.find_first_of(",}", from) - from, "T");
    }
    got.push_back(e);
  }
  EXPECT_EQ(got, want);
}

TEST(NativeVoiceSession, ADeferredTurnWithoutSpeechGivesOnlyTurnSilent) {
  ScopedEnv frames("QUORIN_PREFILL_SILERO_FRAMES", nullptr);
  ScopedEnv ms("QUORIN_TURN_SILERO_MS", nullptr);
  Session s("Turn on the lights.", {}, fixed_silero(-10.0f));
  s.start();
  s.audio(0.0, 20);
  s.audio(kLoud, 20);  // silenced after 240 ms; the speech that goes on opens a second held turn
  std::vector<std::string> types = s.types();
  EXPECT_EQ(types, (std::vector<std::string>{"hello", "audio_started", "turn_silent"}));
  const auto silent = nlohmann::json::parse(s.events().back());
  EXPECT_GE(silent.at("waitMs").get<double>(), 240.0);
  EXPECT_EQ(silent.at("turnId"), "s1-turn-1");
}

TEST(NativeVoiceSession, AHeldTurnOpenIsReleasedBeforeItsPartial) {
  ScopedEnv frames("QUORIN_PREFILL_SILERO_FRAMES", nullptr);
  ScopedEnv ms("QUORIN_TURN_SILERO_MS", nullptr);
  Session s("Turn on the lights.", {}, fixed_silero(-10.0f));
  s.start();
  s->observe_outgoing("assistant_start", true);  // the companion speaks: the turn is never silenced
  s.audio(0.0, 20);
  s.audio(kLoud, 140);
  const std::vector<std::string> types = s.types();
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[2], "turn_open");
  EXPECT_EQ(types[3], "partial");
  EXPECT_TRUE(nlohmann::json::parse(s.events()[2]).at("prefillDeferred").get<bool>());
}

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
    if (std::isnan(c.want_ms)) EXPECT_TRUE(std::isnan(s->turn_silero_ms())) << c.name;
    else EXPECT_EQ(s->turn_silero_ms(), c.want_ms) << c.name;
  }
}

TEST(NativeVoiceSession, IdentityCommandAndClockLimits) {
  EXPECT_NO_THROW(Session("", {}, nullptr, std::string(128, 'a')));
  try {
    Session("", {}, nullptr, std::string(129, 'a'));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Session identity/sink required");
  }
  ScopedEnv frames("QUORIN_PREFILL_SILERO_FRAMES", "garbage");
  EXPECT_THROW(NativeVoiceSession("s", {}, [](const QwenJob&, const std::atomic<bool>*) { return QwenTranscription{}; },
                                  {}, "smart-turn", nullptr, nullptr),
               std::invalid_argument);

  Session s("");
  s->command(R"({"type":"ping"})", 5000);
  EXPECT_EQ(s.events().back(), R"({"at":5000.0,"command":"ping","type":"native_unsupported"})");
  // A command of exactly 64 KiB is read; one byte more is refused.
  std::string padded = R"({"type":"ping","pad":")";
  padded += std::string(65536 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 65536u);
  EXPECT_NO_THROW(s->command(padded, 5001));
  padded.insert(padded.size() - 2, "x");
  try {
    s->command(padded, 5002);
    ADD_FAILURE();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Session command limit");
  }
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

TEST(NativeVoiceSession, HelloTakesTheServersExtraMembersInNameOrder) {
  Session s("");
  s->hello(R"({"brain":true,"tts":true,"voiceProfile":"dramatic","voiceVariants":{},"produced":true,"restoring":false})",
           2000);
  EXPECT_EQ(s.events().back(),
            R"({"asr":{"ready":true},"at":2000.0,"brain":true,"native":true,"produced":true,"restoring":false,)"
            R"("silero":{"ready":false},"tts":true,"type":"hello","voiceProfile":"dramatic","voiceVariants":{},)"
            R"("yamnet":{"enabled":false}})");
  s->hello("not json", 2001);
  EXPECT_NE(s.events().back().find(R"("brain":false)"), std::string::npos);
}

TEST(NativeVoiceSession, ForcedEndpointReasonsAndReset) {
  Session s("Turn on the lights.");
  s.start();
  s.audio(0.0, 20);
  s.audio(kLoud, 30);
  s->command(R"({"type":"finish_turn"})", s.now_);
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
  s.audio(kLoud, 10);
  s->command(R"({"type":"reset","reason":"page"})", s.now_);
  const auto last = nlohmann::json::parse(s.events().back());
  EXPECT_EQ(last.at("type"), "turn_drop");
  EXPECT_EQ(last.at("reason"), "page");
}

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
  const std::size_t count = s.events().size();
  EXPECT_THROW(s.audio(kLoud), std::logic_error);  // "Voice runtime is closed"
  EXPECT_EQ(s.events().size(), count);
  EXPECT_THROW(s->command(R"({"type":"finish_turn"})", s.now_), std::logic_error);
  EXPECT_EQ(s.events().size(), count);
}

}  // namespace
}  // namespace quorin
