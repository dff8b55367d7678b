// The game host's per-message costs: one 16 KiB "world_state" frame through
// receive beside a bare parse of the same text, one reply delta through emit,
// a visit's departure, observe and arrival note over a world of 100 nearby
// actors beside a copy of that world, and a voice "partial" through voice_event.
#include <benchmark/benchmark.h>

#include <string>

#include "game/host/game_visit.h"
#include "tests/game/host/host_fixture.h"

namespace quorin::game::testing {
namespace {

// Takes world states without looking at them, so the host's own work is measured.
class QuietRuntime final : public RecordingRuntime {
 public:
  using RecordingRuntime::RecordingRuntime;
  // Replaces the recording version, so a long run does not pile up recorded states. The answer
  // still depends on the parsed value: true for an object, false for anything else.
  bool world_state(const ordered_json& state, double) override { return state.is_object(); }
};

// Takes the place of a real connection: text sent to the game and to the app is added to one
// shared byte count and then dropped. It reports the app as connected, so the host has a reason to
// send there.
class CountingLink final : public GameLink {
 public:
  void send_game(std::uint64_t, std::string_view text) override { bytes += text.size(); }
  void close_game(std::uint64_t) override {}
  void ping_game(std::uint64_t) override {}
  void send_app(std::string_view text) override { bytes += text.size(); }
  bool app_connected() override { return true; }
  void voice_command(std::string_view) override {}
  std::size_t bytes = 0;
};

// Adds one actor at a time and writes out the whole frame after each, until the text is long
// enough. The result is at least the requested size and passes it by less than the last actor
// added. Writing everything out again each round is slow, so call it before timing starts.
std::string world_frame(std::size_t at_least) {
  ordered_json nearby = ordered_json::array();
  ordered_json frame;
  for (int i = 0;; ++i) {
    // Every third actor is a rat, starting with the first: 0, 3, 6 and so on; the others are
    // skeletons. All are hostile, unlike those in actor_world.
    nearby.push_back({{"id", "actor-" + std::to_string(i)}, {"kind", i % 3 ? "skeleton" : "rat"},
                      {"relation", "enemy"}, {"isHostile", true}, {"isAlive", true}, {"health", 0.75},
                      {"distance", 120.5 + i}, {"position", {{"x", 10.25 * i}, {"y", 3.5}, {"z", -7.0}}}});
    frame = {{"type", "world_state"},
             {"captureId", ""},
             {"state", {{"scene", {{"location", "The Sunken Hall"}}},
                        {"companion", {{"health", 0.9}, {"isAlive", true}, {"isMouthFull", false}}},
                        {"player", {{"health", 0.8}}},
                        {"actors", {{"nearby", nearby}}}}}};
    const std::string text = frame.dump();
    if (text.size() >= at_least) return text;
  }
}

// A connected Tarnwick session over the scripted brain.
struct Session {
  // The order matters: the scripted factory is set before the conversation loads, the link is
  // attached before connection 1 opens, and the hello is sent on that connection before the tasks
  // are pumped. Only then is the runtime pointer expected to be set.
  Session() {
    control->lease = [](const brain::WorkerTask&) { return grant(); };
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(control));
    conversation = std::make_unique<TestConversation>(calls);
    conversation->load();
    GameHost::Options options;
    options.make_runtime = [this](const GameRuntime::Deps& deps, GameRuntime::Options&& o,
                                  double) -> std::unique_ptr<GameRuntime> {
      // The host receives ownership of the runtime and the session keeps a plain pointer to it,
      // valid only while the host lives. The lambda captures this, so the session must stay at its
      // address.
      auto made = std::make_unique<QuietRuntime>(calls, deps, std::move(o));
      runtime = made.get();
      return made;
    };
    host = std::make_unique<GameHost>(*conversation, std::move(options));
    host->attach(&link);
    host->open(1, 0);
    host->receive(1, R"({"type":"game_hello","protocol":"quorin-game/1","gameId":"quorin_web"})", 0);
    conversation->pump_tasks(1);
    // Without a runtime the benchmarks would time a host that has no game session, so setup stops
    // here.
    if (runtime == nullptr) throw std::runtime_error("no session");
  }
  // The host was built on a reference to the conversation and goes first, then the conversation,
  // and only then is the scripted factory cleared. Resetting the conversation first would leave
  // the host with a dangling reference.
  ~Session() {
    host.reset();
    conversation.reset();
    brain::set_mlx_backend_factory({});
  }

  std::shared_ptr<test::ScriptedControl> control = std::make_shared<test::ScriptedControl>();
  // The call log and the link are declared before the conversation and the host that use them, so
  // they are destroyed after them.
  Calls calls;
  CountingLink link;
  std::unique_ptr<TestConversation> conversation;
  std::unique_ptr<GameHost> host;
  QuietRuntime* runtime = nullptr;
};

// The last parse argument turns exceptions off: bad text would give a discarded value and not a
// throw. The frame is the same as in the receive benchmark, so the difference is the host's own
// work.
void BM_BareParseWorldState16K(benchmark::State& state) {
  const std::string frame = world_frame(16384);
  for (auto _ : state) {
    ordered_json parsed = ordered_json::parse(frame, nullptr, false);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_BareParseWorldState16K);

void BM_ReceiveWorldState16K(benchmark::State& state) {
  Session session;
  const std::string frame = world_frame(16384);
  double now = 1;
  // Setup used time 0, and each message comes 0.001 later than the one before, starting at 1.001,
  // so the host never sees its clock stand still or run backwards.
  for (auto _ : state) session.host->receive(1, frame, now += 0.001);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReceiveWorldState16K);

void BM_EmitDelta(benchmark::State& state) {
  Session session;
  const json delta = {{"type", "assistant_delta"}, {"requestId", "game-serial:12"},
                      {"text", "Stay behind me, the skeletons are waking up"}};
  // Calls the send function the host handed to the runtime directly, so the path from there to the
  // link is timed without the work of producing a reply.
  for (auto _ : state) session.runtime->deps.send(delta);
  benchmark::DoNotOptimize(session.link.bytes);
}
BENCHMARK(BM_EmitDelta);

// The world of a world_state frame with `actors` nearby actors, none of them a threat.
ordered_json actor_world(int actors) {
  ordered_json nearby = ordered_json::array();
  for (int i = 0; i < actors; ++i) {
    nearby.push_back({{"id", "actor-" + std::to_string(i)}, {"kind", "actor"}, {"relation", "neutral"},
                      {"isHostile", false}, {"isAlive", true}, {"health", 0.75}, {"distance", 120.5 + i}});
  }
  // Returns only the world, without the "type" and "state" wrapping of world_frame, because the
  // visit is given the world itself and not a message.
  return {{"scene", {{"location", "The Sunken Hall"}}},
          {"companion", {{"health", 0.9}, {"isAlive", true}}},
          {"player", {{"health", 0.8}}},
          {"actors", {{"nearby", nearby}}}};
}

// The bound: copying the world the visit reads, as the runtime's own snapshot does.
void BM_CopyWorld100Actors(benchmark::State& state) {
  const ordered_json world = actor_world(100);
  for (auto _ : state) {
    ordered_json copy = world;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyWorld100Actors);

void BM_VisitDepartureObserveArrival100Actors(benchmark::State& state) {
  CachedMemoryStore store(MemoryStore::Options{}, "");
  const ordered_json world = actor_world(100);
  double now = 1;
  GameVisit::Deps deps;
  // The clock reads the local variable by reference, so raising it at the end of each pass moves
  // the visit's time on by 1. The variable has to outlive the visit.
  deps.clock = [&] { return now; };
  // A fixed value makes every choice that depends on it fall the same way on each pass.
  deps.random = [] { return 0.5; };
  TarnwickVisit visit(store, std::move(deps));
  for (auto _ : state) {
    visit.departed_at.reset();  // every pass starts a trip: the departure's whole scan
    // The three calls follow the course of one trip, and the figure is their sum; they are not
    // reported apart.
    auto departure = visit.departure(world);
    visit.observe(world);
    std::string note = visit.arrival_note();
    benchmark::DoNotOptimize(departure);
    benchmark::DoNotOptimize(note);
    now += 1;
  }
}
BENCHMARK(BM_VisitDepartureObserveArrival100Actors);

void BM_VoiceEventPartial(benchmark::State& state) {
  Session session;
  const std::string event = R"({"type":"partial","text":"could you fetch the lantern by the gate","turnId":"v-12"})";
  double now = 1;
  // The same partial text and turn id arrive on every pass, with only the time moving on, so this
  // measures repeated partials within one turn.
  for (auto _ : state) session.host->voice_event(event, now += 0.001);
  benchmark::DoNotOptimize(session.link.bytes);
}
BENCHMARK(BM_VoiceEventPartial);

}  // namespace
}  // namespace quorin::game::testing
