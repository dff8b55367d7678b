// Danger claims as the office game really hears them: microphone packets into a
// voice session whose transcriber is scripted per turn, its events handed to the
// game host as the loopback server hands them, and the office runtime that the
// host builds for "brindlemoor" over a real brain response on the scripted back end.
#include "tests/game/office/office_runtime_fixture.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "conversation/game_host_seam.h"
#include "game/host/game_host.h"
#include "game/office/danger_belief.h"
#include "server/game_link.h"
#include "voice/session/native_voice_session.h"
#include "tests/support/microphone_packet.h"

namespace quorin::game::testing {
namespace {

// The conversation as the host sees it, over the runtime tests' conversation seam.
class JarSeam final : public GameHostSeam {
 public:
  explicit JarSeam(TestConversation& conversation) : conversation_(conversation) {}

  brain::Response& brain() override { return conversation_.response; }
  CachedMemoryStore& memory_store() override { return conversation_.memory; }
  GameConversation* runtime_conversation() override { return &conversation_; }
  GameHooks& game_hooks() override { return hooks; }
  json leave_for_game(double) override { return json::array(); }
  void restore_jar(double) override { hooks = GameHooks{}; }
  bool jar_restoring() const override { return false; }
  bool jar_restore_failed() const override { return false; }
  bool game_return_pending() const override { return false; }
  void return_from_game(const json&, double) override {}
  void reset_speech_stream() override {}
  void persist_memory() override {}
  std::u16string personality_text() const override { return {}; }
  json emotions_json() const override { return nullptr; }
  void set_emotions(const json&, double) override {}

  GameHooks hooks;

 private:
  TestConversation& conversation_;
};

// What the host sends to the game page, kept in order.
class PageLink final : public GameLink {
 public:
  void send_game(std::uint64_t, std::string_view text) override { game.emplace_back(text); }
  void close_game(std::uint64_t) override {}
  void ping_game(std::uint64_t) override {}
  void send_app(std::string_view) override {}
  bool app_connected() override { return true; }
  void voice_command(std::string_view) override {}

  std::size_t count(const std::string& type) const {
    std::size_t n = 0;
    for (const std::string& text : game) n += json::parse(text).value("type", "") == type;
    return n;
  }

  std::vector<std::string> game;
};

constexpr double kLoud = 0.1;

class OfficeVoice : public OfficeTest {
 protected:
  void SetUp() override {
    OfficeTest::SetUp();
    seam = std::make_unique<JarSeam>(*conversation);
    conversation->response.reset(std::nullopt);
    ASSERT_TRUE(pump_until([&] { return conversation->response.loaded(); }));

    GameHost::Options options;
    options.random = [] { return 0.25; };
    host = std::make_unique<GameHost>(*seam, std::move(options));
    host->attach(&link);
    host->open(1, now);
    host->receive(1, R"({"type":"game_hello","protocol":"quorin-game/1","gameId":"brindlemoor"})", now);
    ASSERT_TRUE(pump_until([&] { return office_runtime() != nullptr; }));
    OfficeRuntime& rt = *office_runtime();
    game_says(ordered_json{{"type", "world_state"}, {"state", office_world(seq++)}});
    game_says(ordered_json{{"type", "game_event"}, {"event", event_of("office_phone_answered")}});
    for (const Segment& segment : conversation->segments) seam->hooks.segment_ended(segment.serial, segment.index, "");
    ASSERT_TRUE(rt.is_live());

    voice = std::make_unique<NativeVoiceSession>(
        "jar",
        [this](std::string_view text) {
          heard.emplace_back(text);
          // The loopback server keeps the session's hello from a game.
          if (text.find(R"("type":"hello")") == std::string_view::npos) host->voice_event(text, now);
        },
        [this](const QwenJob& job, const std::atomic<bool>*) {
          QwenTranscription r;
          std::lock_guard lock(mutex);
          r.text = words[job.id];
          return r;
        },
        [](const audio::AudioBlock&, const std::atomic<bool>*) -> std::optional<float> { return 0.99f; },
        "smart-turn", nullptr, nullptr);
    voice->hello("{}", now);
    voice->command(R"({"type":"start_audio"})", now);
    link.game.clear();
  }

  void TearDown() override {
    voice.reset();
    host.reset();
    seam.reset();
    OfficeTest::TearDown();
  }

  OfficeRuntime* office_runtime() {
    const GameHost::Client* c = host->active_client();
    return c != nullptr ? dynamic_cast<OfficeRuntime*>(c->runtime.get()) : nullptr;
  }

  // Hands the scripted brain's task results to the host's hook until `done` holds.
  template <class Done>
  bool pump_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      while (auto result = conversation->response.poll_task()) {
        if (seam->hooks.task) seam->hooks.task(*result);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void game_says(const ordered_json& message) { host->receive(1, message.dump(), now); }

  // What the recognizer hears in the session's turn `number`.
  void say(int number, std::string text) {
    std::lock_guard lock(mutex);
    words["jar-turn-" + std::to_string(number)] = std::move(text);
  }

  // Frames of 20 ms; the clock stands while the session's workers finish, as the server ticks it.
  void audio(double rms, int frames) {
    for (int i = 0; i < frames; ++i) {
      now += 20;
      const auto p = quorin::testing::square_wave_packet(rms);
      voice->push_audio(p.data(), p.size(), now);
      voice->tick(now);
      for (int n = 0; n < 50000 && !voice->idle(); ++n) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        voice->tick(now);
      }
    }
  }

  // The voice session's events of a type, in order.
  std::vector<json> heard_of(const std::string& type, const std::string& source = "") const {
    std::vector<json> out;
    for (const std::string& text : heard) {
      json event = json::parse(text);
      if (event.value("type", "") == type && (source.empty() || event.value("source", "") == source)) {
        out.push_back(std::move(event));
      }
    }
    return out;
  }

  double now = 1000;
  std::unique_ptr<JarSeam> seam;
  PageLink link;
  std::unique_ptr<GameHost> host;
  std::unique_ptr<NativeVoiceSession> voice;
  std::vector<std::string> heard;
  std::mutex mutex;
  std::map<std::string, std::string> words;
};

// The player pauses inside one warning: the session revises the first turn with the
// second's words, and the revision is still the one warning it was.
TEST_F(OfficeVoice, ASpokenWarningAndItsRevisionAreOneClaim) {
  say(1, "Animal control is coming");
  say(2, "for you!");
  say(3, "There is danger, animal control!");
  audio(0.0, 20);
  audio(kLoud, 130);
  audio(0.0, 12);
  ASSERT_EQ(heard_of("user_message", "voice").size(), 1u);
  OfficeRuntime& rt = *office_runtime();
  EXPECT_EQ(rt.belief.claims, (std::vector<std::string>{"jar-turn-1"}));

  // Speech again at once: a quick continuation that revises the committed turn.
  audio(kLoud, 60);
  audio(0.0, 12);
  const std::vector<json> revisions = heard_of("user_message", "voice_revision");
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0].at("turnId"), "jar-turn-1");
  EXPECT_EQ(revisions[0].at("continuationTurnId"), "jar-turn-2");
  EXPECT_EQ(revisions[0].at("text"), "Animal control is coming for you!");
  EXPECT_EQ(rt.belief.claims, (std::vector<std::string>{"jar-turn-1"}));
  EXPECT_EQ(danger_level(rt.belief), "dismissive");
  EXPECT_EQ(link.count("office_awareness"), 0u);

  // A second warning after a real pause is a claim of its own.
  audio(0.0, 100);
  audio(kLoud, 130);
  audio(0.0, 12);
  ASSERT_EQ(heard_of("user_message", "voice").size(), 2u);
  EXPECT_EQ(heard_of("user_message", "voice").back().at("turnId"), "jar-turn-3");
  EXPECT_EQ(rt.belief.claims, (std::vector<std::string>{"jar-turn-1", "jar-turn-3"}));
  EXPECT_EQ(danger_level(rt.belief), "convinced");
  EXPECT_EQ(link.count("office_awareness"), 1u);
}

// Typed warnings come without a turn id: each is a claim of its own.
TEST_F(OfficeVoice, TypedWarningsWithoutATurnAreTwoClaims) {
  game_says(ordered_json{{"type", "text_message"}, {"text", "Animal control is coming!"}});
  OfficeRuntime& rt = *office_runtime();
  EXPECT_EQ(rt.belief.claims, (std::vector<std::string>{"typed-warning-1"}));
  EXPECT_EQ(link.count("office_awareness"), 0u);
  game_says(ordered_json{{"type", "text_message"}, {"text", "There is danger, animal control!"}});
  EXPECT_EQ(rt.belief.claims, (std::vector<std::string>{"typed-warning-1", "typed-warning-2"}));
  EXPECT_EQ(link.count("office_awareness"), 1u);
}

}  // namespace
}  // namespace quorin::game::testing
