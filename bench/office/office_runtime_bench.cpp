// The office runtime's order path per call on the transport thread: a world
// message of the office, then "go to 3c and hide" up to "companion_actions"
// and the dispatched-action note handed to the brain chat, beside the bare
// work it cannot avoid in the same run (the live world taking the message, the
// turn's snapshot, the office fast plan, its validation and the action
// layer's bind). The brain and speech stand behind a seam that answers at once.
#include "game/commands/tarnwick_actions.h"
#include "game/office/office_map.h"
#include "game/office/office_orders.h"
#include "game/office/office_plan_check.h"
#include "game/office/office_runtime.h"
#include "text/text_convert.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quorin::CachedMemoryStore;
using quorin::MemoryStore;
using quorin::game::GameRuntime;
using quorin::game::OfficeRuntime;
using Json = nlohmann::ordered_json;

// The clock always returns the same instant, so any time the store reads from it is identical in
// each run. No records are added here, unlike a bench that fills the store first.
MemoryStore::Options memories() {
  MemoryStore::Options options;
  options.clock = [] { return 1.7e12; };
  return options;
}

// Chat and typing requests draw from one ticket counter, so no two of them get the same number;
// speech streams count separately. The chat callback is dropped unused, so no reply text ever
// comes back through it and the order path is measured without one.
class BenchConversation final : public quorin::GameConversation {
 public:
  BenchConversation() : memory(memories(), "") {}
  std::uint64_t brain_chat(quorin::brain::Chat chat, quorin::brain::ChatCallback) override {
    context_bytes += chat.context.size();
    // Overwritten by each chat, so it tells only whether the latest context carried the note.
    noted = chat.context.find("ACTION ALREADY DISPATCHED") != std::string::npos;
    return ++tickets;
  }
  bool brain_cancel_chat(std::uint64_t) override { return true; }
  std::uint64_t brain_typing(std::string, bool, std::size_t, std::optional<quorin::brain::Live>) override {
    return ++tickets;
  }
  bool brain_busy() const override { return false; }
  CachedMemoryStore& memory_store() override { return memory; }
  void persist_memory() override {}
  std::uint64_t open_speech_stream(bool, double) override { return ++streams; }
  void speak_stream_segment(std::uint64_t, std::u16string, const quorin::pocket::Policy::Options&) override {}
  void reset_speech_stream() override {}
  void speak_game_text(std::u16string_view, const quorin::pocket::Policy::Options&, double) override {}
  quorin::PreparedSpeech prepared_speech() const override { return {}; }

  CachedMemoryStore memory;
  std::uint64_t tickets = 0;
  std::uint64_t streams = 0;
  std::size_t context_bytes = 0;
  bool noted = false;
};

// The office as the game sends it: the sixteen cubicles, three robots, the companion at 3B.
Json office_world(std::int64_t seq) {
  // Built anew on each call, so the arrays can be moved into the message below.
  Json nearby = Json::array();
  for (const quorin::game::OfficeCell& cell : quorin::game::office_cells()) {
    nearby.push_back({{"id", cell.id}, {"name", cell.name}, {"kind", "landmark"}, {"label", cell.code}});
  }
  // The explicit array call keeps the outer list an array, while each inner list of string-keyed
  // pairs becomes an object.
  Json officers = Json::array(
      {{{"id", "robot-patrol-0"}, {"role", "paired patrol"}, {"nearby", false}, {"distance", 14}},
       {{"id", "robot-patrol-1"}, {"role", "paired patrol"}, {"nearby", false}, {"distance", 15}},
       {{"id", "robot-searcher"}, {"role", "desk inspector"}, {"nearby", false}, {"distance", 20}}});
  return {{"gameId", "brindlemoor"},
          {"full", true},
          {"seq", seq},
          {"scene", {{"cellId", "office"}, {"location", "Office"}}},
          {"objects", {{"nearby", std::move(nearby)}}},
          {"office", {{"phase", "live"}, {"cell", "3B"}, {"node", "cubicle 3B"}, {"hidden", false},
                      {"officers", std::move(officers)}}}};
}

// Lives outside the runtime so that the send callback can keep counting by reference while the
// benchmark reads the total.
struct Sent {
  std::size_t actions = 0;
};

// Brings a runtime to the point where the phone has been answered, the world going in before the
// event. The runtime holds a pointer to the conversation and a reference to the counter, so
// callers must declare both before it and let them outlive it.
std::unique_ptr<OfficeRuntime> answered(BenchConversation& conversation, Sent& sent) {
  GameRuntime::Deps deps;
  deps.conversation = &conversation;
  deps.send = [&sent](nlohmann::json message) {
    // A message without a type falls back to an empty string and is not counted.
    if (message.value("type", "") == "companion_actions") ++sent.actions;
  };
  GameRuntime::Options options;
  options.game_id = "brindlemoor";
  options.restart_count = 1;
  options.app_connected = true;
  auto rt = std::make_unique<OfficeRuntime>(deps, std::move(options), 0);
  rt->world_state(office_world(1), 0);
  rt->game_event({{"type", "office_phone_answered"}}, 0);
  return rt;
}

void BM_GoTo3cAndHide(benchmark::State& state) {
  BenchConversation conversation;
  Sent sent;
  std::unique_ptr<OfficeRuntime> rt = answered(conversation, sent);
  GameRuntime::Utterance typed;
  typed.source = "text";
  // The setup already used sequence number 1, so the untimed order takes 2 and the first timed one
  // takes 3.
  std::int64_t seq = 2;
  double now = 1000;
  // Once outside the timing: the order must reach the game and the note the chat.
  rt->world_state(office_world(seq++), now);
  rt->human_message("go to 3c and hide", typed, now);
  // Exactly one also proves that the setup itself sent no actions.
  if (sent.actions != 1 || !conversation.noted) throw std::logic_error("the order did not go out");
  for (auto _ : state) {
    now += 1000;
    // Each world puts the companion back at 3B and not hidden, so the same order has the same work
    // to do. Building the JSON is timed here and in the bare benchmark alike.
    rt->world_state(office_world(seq++), now);
    rt->human_message("go to 3c and hide", typed, now);
    benchmark::DoNotOptimize(sent.actions);
  }
  // The extra one is the untimed order: 1000 iterations must end at 1001. A duplicate send fails
  // this check as well as a missing one.
  if (sent.actions != static_cast<std::size_t>(state.iterations()) + 1) throw std::logic_error("an order was lost");
  // Averages over every ticket handed out, the untimed order's included, and avoids dividing by
  // zero.
  state.counters["context_bytes"] =
      static_cast<double>(conversation.context_bytes) / static_cast<double>(conversation.tickets ? conversation.tickets : 1);
}
BENCHMARK(BM_GoTo3cAndHide);

// Runs the steps by hand in dependency order: the world feeds the snapshot, both feed the turn
// state, and the plan is made and checked against that same state before binding.
void BM_BareOfficeOrder(benchmark::State& state) {
  BenchConversation conversation;
  quorin::game::GameWorld world("brindlemoor", [] { return 0.0; });
  const auto actions = quorin::game::commands::tarnwick_actions();
  std::int64_t seq = 1;
  for (auto _ : state) {
    world.apply_world(office_world(seq++));
    auto snapshot = quorin::game::build_world_snapshot(world, conversation.memory, u"go to 3c and hide");
    const Json turn = quorin::game::office_turn_state(*snapshot, world);
    // Fresh in each iteration, so nothing believed in one order carries into the next.
    quorin::game::DangerBelief belief;
    auto plan = quorin::game::office_fast_plan(u"go to 3c and hide", turn, belief);
    // Stops the run rather than timing a shorter path that never reaches validation and bind.
    if (!plan) throw std::logic_error("no plan");
    auto checked = quorin::game::validate_office_plan(plan->steps, turn, u"go to 3c and hide");
    std::vector<quorin::game::Step> steps;
    // Only steps that came through validation are bound; their names and targets are converted to
    // UTF-16 and given empty arguments, within the timing.
    for (const auto& step : checked.steps) {
      steps.push_back({quorin::utf8_to_utf16(step.name), quorin::utf8_to_utf16(step.target), nlohmann::json::object()});
    }
    auto commands = actions.bind(steps, *snapshot, world, u"go to 3c and hide");
    benchmark::DoNotOptimize(commands);
  }
}
BENCHMARK(BM_BareOfficeOrder);

}  // namespace
