// The companion runtime's work per call on the transport thread, each beside
// the bare work it cannot avoid, in the same run:
// - a tick that drains one token of a streaming 240-token reply into the
//   parser, speech and "assistant_delta", beside the parser's own append;
// - begin_turn with 100 entities in view and 300 memories, beside the
//   snapshot it freezes;
// - world_state of 100 entities, beside the live world accepting the copy;
// - "fetch the stick" up to "companion_actions", beside the action layer's
//   own fast plan and bind of the same words.
// The brain and speech stand behind a recording seam that answers at once.
#include "game/runtime/companion_runtime.h"
#include "text/text_convert.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using quorin::CachedMemoryStore;
using quorin::MemoryRecord;
using quorin::MemoryStore;
using quorin::game::CompanionRuntime;
using quorin::game::GameRuntime;
using Json = nlohmann::ordered_json;

MemoryStore::Options memories() {
  MemoryStore::Options options;
  options.clock = [] { return 1.7e12; };
  const char16_t* topics[] = {u"tea", u"sea", u"crate", u"bone", u"music", u"winter", u"garden", u"skeletons", u"plates", u"bread"};
  for (int i = 0; i < 300; ++i) {
    MemoryRecord record;
    record.key = u"preference:item" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                 std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
    record.text = std::u16string(u"The human likes ") + topics[i % 10] + u" and talks about " + topics[(i * 7) % 10];
    record.kind = u"fact";
    record.source = u"human";
    record.importance = i % 5;
    options.records.push_back(std::move(record));
  }
  return options;
}

class BenchConversation final : public quorin::GameConversation {
 public:
  BenchConversation() : memory(memories(), "") {}
  std::uint64_t brain_chat(quorin::brain::Chat, quorin::brain::ChatCallback) override { return ++tickets; }
  bool brain_cancel_chat(std::uint64_t) override { return true; }
  std::uint64_t brain_typing(std::string, bool, std::size_t, std::optional<quorin::brain::Live>) override {
    return ++tickets;
  }
  bool brain_busy() const override { return false; }
  CachedMemoryStore& memory_store() override { return memory; }
  void persist_memory() override {}
  std::uint64_t open_speech_stream(bool, double) override { return ++streams; }
  void speak_stream_segment(std::uint64_t, std::u16string text, const quorin::pocket::Policy::Options&) override {
    spoken += text.size();
  }
  void reset_speech_stream() override {}
  void speak_game_text(std::u16string_view, const quorin::pocket::Policy::Options&, double) override {}
  quorin::PreparedSpeech prepared_speech() const override { return {}; }

  CachedMemoryStore memory;
  std::uint64_t tickets = 0;
  std::uint64_t streams = 0;
  std::size_t spoken = 0;
};

Json world_message(std::int64_t seq) {
  Json m = {{"gameId", "quorin_web"}, {"full", true}, {"seq", seq}};
  m["scene"] = {{"cellId", "overworld"}, {"location", "The Meadow"}, {"danger", 0.1}};
  m["player"] = {{"health", 0.9}, {"position", {{"x", 0}, {"y", 0}, {"z", 0}}}};
  m["companion"] = {{"health", 1.0}, {"isFollowing", true}, {"position", {{"x", 1}, {"y", 0}, {"z", 0}}}};
  Json actors = Json::array(), objects = Json::array();
  for (int i = 0; i < 40; ++i) {
    actors.push_back({{"id", "actor:" + std::to_string(i)}, {"name", "Sheep " + std::to_string(i)}, {"kind", "actor"},
                      {"relation", "neutral"}, {"health", 1.0}, {"distance", 90.0 + 9 * i}, {"tags", {"animal"}}});
  }
  objects.push_back({{"id", "stick-1"}, {"name", "Stick"}, {"kind", "item"}, {"distance", 3},
                     {"position", {{"x", 3}, {"y", 0}, {"z", 0}}}});
  for (int i = 1; i < 60; ++i) {
    objects.push_back({{"id", "object:" + std::to_string(i)}, {"name", "Crate " + std::to_string(i)},
                       {"kind", "object"}, {"distance", 55.0 * i}, {"tags", {"object", "wooden", "crate"}},
                       {"position", {{"x", 10 * i}, {"y", 0}, {"z", 5 * i}}}});
  }
  m["actors"] = {{"nearby", actors}};
  m["objects"] = {{"nearby", objects}};
  return m;
}

struct Session {
  Session() {
    GameRuntime::Deps deps;
    deps.conversation = &conversation;
    deps.send = [this](nlohmann::json message) { sent += message.size(); };
    GameRuntime::Options options;
    options.game_id = "quorin_web";
    options.app_connected = true;
    options.quiet = true;  // no openings or reactions in the measured paths
    runtime = std::make_unique<CompanionRuntime>(deps, std::move(options), 1000);
    runtime->world_state(world_message(++seq), 1000);
  }
  BenchConversation conversation;
  std::unique_ptr<CompanionRuntime> runtime;
  std::int64_t seq = 0;
  std::size_t sent = 0;
};

// 240 tokens of about four units each, with the action line at the end.
std::vector<std::string> reply_tokens() {
  std::string text;
  const std::string sentence = "I sniff the old crate by the door, then trot back to you. ";
  while (text.size() < 940) text += sentence;
  text += "\nACT:N:-";
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at < text.size(); at += 4) tokens.push_back(text.substr(at, 4));
  return tokens;
}

void TickStreamingReply(benchmark::State& state) {
  const std::vector<std::string> tokens = reply_tokens();
  Session session;
  CompanionRuntime& rt = *session.runtime;
  double now = 2000;
  std::size_t next = tokens.size();
  for (auto _ : state) {
    if (next == tokens.size()) {
      state.PauseTiming();
      rt.cancel_assistant("superseded", now);
      CompanionRuntime::Active reply = rt.runtime_reply(now);
      reply.turn = rt.make_turn(std::nullopt, u"", now);
      rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, now);
      rt.generate_reply(*rt.active, u"tell me", now);
      next = 0;
      state.ResumeTiming();
    }
    {
      std::lock_guard<std::mutex> hold(rt.mailbox->lock);
      rt.mailbox->chunks.push_back(tokens[next++]);
    }
    rt.tick(now += 1);
  }
  state.counters["tokens"] = static_cast<double>(tokens.size());
}
BENCHMARK(TickStreamingReply);

// The parser alone over the same pieces: the bound of the tick's brain-text step.
void ParserAppendOnly(benchmark::State& state) {
  const std::vector<std::string> tokens = reply_tokens();
  std::unique_ptr<quorin::game::GameReply> parser;
  std::size_t next = tokens.size();
  for (auto _ : state) {
    if (next == tokens.size()) {
      state.PauseTiming();
      parser = std::make_unique<quorin::game::GameReply>();
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(parser->append(quorin::utf8_to_utf16(tokens[next++]), false));
  }
}
BENCHMARK(ParserAppendOnly);

void BeginTurn(benchmark::State& state) {
  Session session;
  CompanionRuntime& rt = *session.runtime;
  double now = 2000;
  std::int64_t id = 0;
  for (auto _ : state) {
    const std::string turn_id = "voice-" + std::to_string(++id);
    rt.forget_turn(turn_id);
    rt.begin_turn(turn_id, false, now += 10);
  }
}
BENCHMARK(BeginTurn);

// The frozen snapshot of the same world and memories: what a turn must build.
void SnapshotOnly(benchmark::State& state) {
  Session session;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quorin::game::build_world_snapshot(session.runtime->world, session.conversation.memory, u""));
  }
}
BENCHMARK(SnapshotOnly);

void WorldState(benchmark::State& state) {
  Session session;
  const Json message = world_message(1);
  double now = 2000;
  for (auto _ : state) {
    Json next = message;
    next["seq"] = ++session.seq;
    benchmark::DoNotOptimize(session.runtime->world_state(next, now += 10));
  }
}
BENCHMARK(WorldState);

// The live world taking the same message: the share no runtime can skip.
void ApplyWorldOnly(benchmark::State& state) {
  Session session;
  const Json message = world_message(1);
  for (auto _ : state) {
    Json next = message;
    next["seq"] = ++session.seq;
    benchmark::DoNotOptimize(session.runtime->world.apply_world(std::move(next)));
  }
}
BENCHMARK(ApplyWorldOnly);

void FetchTheStick(benchmark::State& state) {
  Session session;
  CompanionRuntime& rt = *session.runtime;
  GameRuntime::Utterance typed;
  typed.source = "text";
  double now = 2000;
  for (auto _ : state) {
    rt.dispatch.reset();
    rt.last_command.reset();
    rt.human_message("fetch the stick", typed, now += 100000);
  }
}
BENCHMARK(FetchTheStick);

// The action layer alone on the same words and snapshot: parse and bind.
void ParseAndBindOnly(benchmark::State& state) {
  Session session;
  CompanionRuntime& rt = *session.runtime;
  const std::shared_ptr<GameRuntime::Turn> turn = rt.make_turn(std::nullopt, u"fetch the stick", 2000);
  for (auto _ : state) {
    Json plan = rt.actions.fast_plan(u"fetch the stick", *turn->snapshot, nullptr);
    std::vector<quorin::game::Step> steps;
    if (plan.is_object() && plan.contains("steps")) {
      steps = quorin::game::steps_from_plan(plan);
    } else if (auto parsed = rt.actions.parse(u"fetch the stick", *turn->snapshot, nullptr)) {
      steps = *parsed;
    }
    benchmark::DoNotOptimize(rt.actions.bind(steps, *turn->snapshot, rt.world, u"fetch the stick"));
  }
}
BENCHMARK(ParseAndBindOnly);

}  // namespace
