// A companion runtime over a test conversation seam: a real brain::Response on
// the scripted back end, a real memory store, and a speech stream that records
// what it is asked to speak. Messages the runtime sends are kept in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/api/backend.h"
#include "brain/api/brain.h"
#include "conversation/game_runtime_seam.h"
#include "game/runtime/companion_runtime.h"
#include "game/runtime/game_runtime.h"
#include "memory/cached_memory_store.h"
#include "tests/support/scripted_brain.h"
#include "text/text_convert.h"

namespace quorin::game::testing {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct Segment {
  std::uint64_t serial = 0;
  std::uint64_t index = 0;
  std::u16string text;
  pocket::Policy::Options voice;
};

class TestConversation final : public GameConversation {
 public:
  TestConversation();
  ~TestConversation() override;

  std::uint64_t brain_chat(brain::Chat chat, brain::ChatCallback callback) override;
  bool brain_cancel_chat(std::uint64_t ticket) override;
  std::uint64_t brain_typing(std::string text, bool idle, std::size_t limit,
                             std::optional<brain::Live> live) override;
  bool brain_busy() const override;
  CachedMemoryStore& memory_store() override { return memory; }
  void persist_memory() override { ++persists; }
  std::uint64_t open_speech_stream(bool reuse, double) override;
  void speak_stream_segment(std::uint64_t sequence, std::u16string text,
                            const pocket::Policy::Options& options) override;
  void reset_speech_stream() override { ++resets; }
  void speak_game_text(std::u16string_view text, const pocket::Policy::Options& options, double) override;
  PreparedSpeech prepared_speech() const override { return prepared; }

  static MemoryStore::Options memory_options();

  brain::Response response;
  CachedMemoryStore memory;
  std::vector<brain::Chat> chats;
  std::vector<std::uint64_t> cancelled;
  std::vector<std::pair<std::string, bool>> typings;
  std::optional<bool> busy_override;
  int refuse_chats = 0;
  int persists = 0;
  int resets = 0;
  std::uint64_t stream_serial = 0;
  std::vector<bool> opens;
  std::vector<Segment> segments;
  std::vector<std::u16string> prepared_texts;
  pocket::Policy::Options prepared_voice;
  PreparedSpeech prepared;
};

// A full world message of the dog game.
ordered_json world_message(std::int64_t seq, ordered_json extra = ordered_json::object());

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest();
  ~RuntimeTest() override;
  void SetUp() override;
  void TearDown() override;

  GameRuntime::Deps deps();

  CompanionRuntime& make(GameRuntime::Options options = {}, double now = 1000);

  // A runtime whose world is live and calm, reactions quiet so no opening interferes.
  CompanionRuntime& live(double now = 1000);
  // The same, with the game's first world message given.
  CompanionRuntime& live(double now, const ordered_json& world);

  std::vector<json> of_type(const std::string& type) const;
  std::vector<std::string> types() const;

  // Waits for the scripted brain's typing result and hands it over as the host would.
  std::optional<brain::Typing> next_typing(int timeout_ms = 3000);
  std::optional<brain::Result> next_chat(int timeout_ms = 3000);

  std::shared_ptr<test::ScriptedControl> control = std::make_shared<test::ScriptedControl>();
  std::unique_ptr<TestConversation> conversation;
  std::unique_ptr<CompanionRuntime> runtime;
  std::vector<json> sent;
  std::vector<json> reported;
  double draw = 0.5;
};

}  // namespace quorin::game::testing

namespace quorin::game::testing {

// A visit that records what the runtime asks of it.
class RecordingVisit final : public GameVisit {
 public:
  ~RecordingVisit() override;
  std::string arrival_note() const override { return note; }
  std::optional<Departure> departure(const ordered_json&) override {
    if (departure_given || !moment) return std::nullopt;
    departure_given = true;
    departed_at = 1.0;
    return moment;
  }
  void observe(const ordered_json&) override { ++observed; }
  void record_event(const ordered_json& event) override { events.push_back(event); }
  std::optional<ordered_json> return_summary(bool) override {
    if (!departed_at) return std::nullopt;
    departed_at.reset();
    return ordered_json{{"summary", true}};
  }
  void note_jar_departure_words(const std::string& role, const std::string& text, const std::string& key) override {
    words.push_back(role + "|" + text + "|" + key);
  }

  std::string note;
  std::optional<Departure> moment;
  bool departure_given = false;
  int observed = 0;
  std::vector<ordered_json> events;
  std::vector<std::string> words;
};

}  // namespace quorin::game::testing
