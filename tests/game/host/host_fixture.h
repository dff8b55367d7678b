// A game host over a conversation seam whose brain is a real brain::Response on
// the scripted back end (its lease answers scripted per command), a recording
// game link, and recording runtimes and visits made by the host's makers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/api/backend.h"
#include "brain/api/brain.h"
#include "conversation/game_host_seam.h"
#include "game/host/game_host.h"
#include "game/host/host_json.h"
#include "tests/support/scripted_brain.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game::testing {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Every call of the host into the runtime, the visit, the conversation and the link, in order.
struct Calls {
  // Tests compare these lines as exact text, so a change of wording in a recorder breaks the
  // expectations that quote it.
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
  // Needs the whole line: after "begin_turn t1 barge", has("begin_turn") is false while
  // count("begin_turn") is 1.
  bool has(const std::string& line) const {
    for (const auto& l : lines) if (l == line) return true;
    return false;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    // rfind with position 0 tests the start of the line alone, so a prefix found further in does
    // not count. An empty prefix matches every line.
    for (const auto& l : lines) if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines) if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

// Stores what the host sends and never calls back into it. Texts are copied, because a string_view
// need not outlive the call.
class RecordingLink final : public GameLink {
 public:
  ~RecordingLink() override;
  void send_game(std::uint64_t peer, std::string_view text) override {
    game.emplace_back(peer, std::string(text));
  }
  void close_game(std::uint64_t peer) override { closed.push_back(peer); }
  void ping_game(std::uint64_t peer) override { pings.push_back(peer); }
  void send_app(std::string_view text) override { app.emplace_back(text); }
  bool app_connected() override { return connected; }
  void voice_command(std::string_view text) override { voice.emplace_back(text); }

  std::vector<std::string> game_texts() const {
    std::vector<std::string> out;
    for (const auto& [peer, text] : game) out.push_back(text);
    return out;
  }
  // A frame without a type gives an empty string; text that is not JSON makes parse throw and
  // fails the test.
  std::vector<std::string> game_types() const {
    std::vector<std::string> out;
    for (const auto& [peer, text] : game) out.push_back(json::parse(text).value("type", ""));
    return out;
  }
  std::vector<std::string> app_types() const {
    std::vector<std::string> out;
    for (const auto& text : app) out.push_back(json::parse(text).value("type", ""));
    return out;
  }
  // Empties the records but leaves connected as the test set it.
  void clear() {
    game.clear();
    closed.clear();
    pings.clear();
    app.clear();
    voice.clear();
  }

  // Peer and text of each frame, in the order sent.
  std::vector<std::pair<std::uint64_t, std::string>> game;
  std::vector<std::uint64_t> closed;
  std::vector<std::uint64_t> pings;
  std::vector<std::string> app;
  std::vector<std::string> voice;
  // The answer to app_connected(). The link does not change it itself, so a test that needs a
  // missing app page sets it to false.
  bool connected = true;
};

// A visit that reports no departure and ignores world states and events. Its return summary and
// its destruction are what it records.
class RecordingVisit final : public GameVisit {
 public:
  RecordingVisit(Calls& calls, std::string game_id, Deps deps);
  ~RecordingVisit() override;
  std::string arrival_note() const override { return {}; }
  std::optional<Departure> departure(const ordered_json&) override { return std::nullopt; }
  void observe(const ordered_json&) override {}
  void record_event(const ordered_json&) override {}
  std::optional<ordered_json> return_summary(bool quiet) override {
    calls_.add(std::string("visit.return_summary ") + (quiet ? "quiet" : "loud"));
    return summary;
  }
  void note_jar_departure_words(const std::string&, const std::string&, const std::string&) override {}

  // Returned unchanged by each return_summary call; nullopt stands for nothing to tell.
  std::optional<ordered_json> summary;
  std::string game_id;
  Deps deps;

 private:
  // Refers to the fixture's record, which must outlive the visit because the destructor writes to
  // it.
  Calls& calls_;
};

// A runtime that records the host's calls and answers as the test sets it.
class RecordingRuntime : public GameRuntime {
 public:
  RecordingRuntime(Calls& calls, const Deps& deps, Options&& options);
  ~RecordingRuntime() override;

  bool is_live() const override { return live; }
  bool is_speaking() const override { return speaking; }
  // Also moves speaking, so the host's next is_speaking() agrees with the report it just passed
  // on.
  void playback_state(bool playing, const std::string& request_id, double) override {
    calls_.add("playback_state " + std::string(playing ? "1 " : "0 ") + request_id);
    speaking = playing;
  }
  bool replying() const override { return reply_running; }
  std::string current_turn_id() const override { return turn; }
  // Increments first: from serial 4 it returns 5, and request_serial() then gives 5 as well.
  std::int64_t next_request_serial() override { return ++serial; }
  void forget_turn(const std::string& id) override { calls_.add("forget_turn " + id); }
  bool betrayed() const override { return struck; }
  // A fixed value, which the expected game_emotions frame in the jar page tests quotes.
  json emotions_json() const override { return json{{"trust", 0.25}}; }
  bool quiet() const override { return quiet_mode; }
  void set_quiet(bool q) override {
    quiet_mode = q;
    calls_.add(std::string("set_quiet ") + (q ? "1" : "0"));
  }
  void drop_pending_reaction() override { calls_.add("drop_pending_reaction"); }
  void set_app_connected(bool c) override { calls_.add(std::string("set_app_connected ") + (c ? "1" : "0")); }
  // The scores are dumped in the key order they arrived in, since ordered_json does not sort. The
  // answer is whatever the test put in sound.
  std::optional<std::string> heard_sounds(const ordered_json& scores, double) override {
    calls_.add("heard_sounds " + scores.dump());
    return sound;
  }
  // A missing turnId leaves the line ending in a space after turn_closed.
  void turn_closed(const json& event, double) override { calls_.add("turn_closed " + event.value("turnId", "")); }
  // Returns accept_world, so a test can have the runtime refuse a state that is still recorded.
  bool world_state(const ordered_json& state, double) override {
    calls_.add("world_state " + state.dump());
    return accept_world;
  }
  void prepare_arrival(const ordered_json& state, double) override { calls_.add("prepare_arrival " + state.dump()); }
  void game_event(const ordered_json& event, double) override { calls_.add("game_event " + event.dump()); }
  // Records the length of the compact text instead of the text itself, so tests can check the size
  // of a large result without quoting it.
  void action_result(const ordered_json& result, double) override {
    calls_.add("action_result " + std::to_string(compact_text(result).size()));
  }
  void human_message(const std::string& text, const Utterance& u, double) override {
    calls_.add("human_message " + text + " source=" + u.source + " turn=" + u.turn_id.value_or("<none>") +
               " closed=" + u.closed_turn_id.value_or("<none>"));
  }
  void human_text(const std::string& text, const std::string& turn_id, double) override {
    calls_.add("human_text " + text + " turn=" + turn_id);
  }
  // The one place where turn changes. drop_turn and forget_turn only record, so current_turn_id()
  // goes on naming the last turn begun.
  void begin_turn(const std::string& turn_id, bool barge_in, double) override {
    turn = turn_id;
    calls_.add("begin_turn " + turn_id + (barge_in ? " barge" : " calm"));
  }
  // nullopt is written as "<any>": the caller named no particular turn.
  void drop_turn(const std::optional<std::string>& turn_id, double) override {
    calls_.add("drop_turn " + turn_id.value_or("<any>"));
  }
  void cancel_assistant(const std::string& reason, double) override { calls_.add("cancel_assistant " + reason); }
  void set_visible(bool visible, double) override { calls_.add(std::string("set_visible ") + (visible ? "1" : "0")); }
  void playback_finished(const std::string& request_id, double) override {
    calls_.add("playback_finished " + request_id);
  }
  // Ticks are counted rather than added to the record, which keeps them out of the exact call
  // lists. on_tick receives the runtime so that a test can change its state in the middle of a
  // tick.
  void tick(double now) override {
    ++ticks;
    if (on_tick) on_tick(*this, now);
  }
  void disconnected(double) override { calls_.add("disconnected"); }
  // With a visit present one call leaves two lines, "visit_summary quiet" and then
  // "visit.return_summary quiet". Without a visit, or once it has been taken, the result is JSON
  // null.
  ordered_json visit_summary(bool q, double) override {
    calls_.add(std::string("visit_summary ") + (q ? "quiet" : "loud"));
    if (!options.visit) return nullptr;
    auto summary = options.visit->return_summary(q);
    return summary ? *summary : ordered_json(nullptr);
  }
  std::int64_t request_serial() const override { return serial; }
  // Hands the visit over once departed_at is set. The move empties options.visit, so a second call
  // returns null and visit_summary has nothing left to ask.
  std::unique_ptr<GameVisit> take_finished_visit() override {
    if (options.visit && options.visit->departed_at) return std::move(options.visit);
    return nullptr;
  }
  void brain_prefill(const brain::Typing& typing, double) override {
    calls_.add("brain_prefill " + std::to_string(typing.ticket));
  }
  void chat_result(const brain::Result& result, double) override {
    calls_.add("chat_result " + std::to_string(result.ticket));
  }
  // The trailing underscore keeps the parameter from hiding the member serial.
  void speech_done(std::uint64_t serial_, std::uint64_t chunk, const std::string& message, double) override {
    calls_.add("speech_done " + std::to_string(serial_) + " " + std::to_string(chunk) + " " + message);
  }
  void audio_started(std::uint64_t serial_, double) override { calls_.add("audio_started " + std::to_string(serial_)); }
  bool is_enabled() const override { return true; }

  // The dog game's own hooks are not the host's business.
  std::unique_ptr<GameReply> make_reply() override { return nullptr; }
  // This and the hooks around it return fixed empty answers and record nothing, so a call to one
  // of them does not show in the lists.
  bool brain_busy() const override { return false; }
  std::shared_ptr<Turn> make_turn(const std::optional<std::string>&, std::u16string_view, double) override {
    return nullptr;
  }
  std::u16string command_note(const std::vector<json>&, const Turn&, const ordered_json&) override { return {}; }
  ordered_json immediate_plan(std::u16string_view, const Turn&) override { return nullptr; }
  void react_to_world(double) override {}
  bool can_start_moment() const override { return false; }
  std::vector<json> bind_steps(const std::vector<Step>&, const Turn&, std::u16string_view) override { return {}; }
  ordered_json fast_plan(std::u16string_view, const Turn&) override { return nullptr; }
  std::optional<std::vector<Step>> parse_command(std::u16string_view, const Turn&) override { return std::nullopt; }
  std::u16string turn_notes(const Turn&) override { return {}; }
  std::u16string utterance_evidence(const Turn&, std::u16string_view, bool) override { return {}; }

  Deps deps;
  // Owns the visit handed over by the host until take_finished_visit moves it out.
  Options options;
  // The host reads this through is_live(); the fixture sets it from runtime_live when the runtime
  // is made, and tests flip it later for a dead world.
  bool live = true;
  bool speaking = false;
  bool reply_running = false;
  // Answered by betrayed(); the jar page tests set it to make the emotions frame appear.
  bool struck = false;
  bool quiet_mode = false;
  bool accept_world = true;
  std::string turn;
  std::optional<std::string> sound;
  // Starts at the request_serial in the options, so numbering goes on from the value the host
  // passed.
  std::int64_t serial = 0;
  int ticks = 0;
  std::function<void(RecordingRuntime&, double)> on_tick;

 private:
  Calls& calls_;
};

// The conversation as the host sees it: a real brain::Response on the scripted
// back end, a real memory store, and recorded hand-over steps.
class TestConversation final : public GameHostSeam {
 public:
  TestConversation(Calls& calls);
  ~TestConversation() override;

  brain::Response& brain() override { return response; }
  CachedMemoryStore& memory_store() override { return store; }
  GameConversation* runtime_conversation() override { return nullptr; }
  GameHooks& game_hooks() override { return hooks; }
  // Returns a copy of history, so the caller's changes do not reach the stored one.
  json leave_for_game(double) override {
    calls_.add("leave_for_game");
    return history;
  }
  // Drops the hooks, possibly from inside a running one, which is why pump() calls a copy. With
  // restore_stays false the restore is over at once; with true, jar_restoring() stays true until
  // something clears it.
  void restore_jar(double) override {
    calls_.add("restore_jar");
    hooks = GameHooks{};
    restoring = restore_stays;
  }
  bool jar_restoring() const override { return restoring; }
  bool jar_restore_failed() const override { return restore_failed; }
  bool game_return_pending() const override { return return_pending; }
  void return_from_game(const json& summary, double) override { calls_.add("return_from_game " + summary.dump()); }
  void reset_speech_stream() override { calls_.add("reset_speech_stream"); }
  void persist_memory() override { calls_.add("persist_memory"); }
  std::u16string personality_text() const override { return personality; }
  json emotions_json() const override { return emotions; }
  void set_emotions(const json& values, double) override { calls_.add("set_emotions " + values.dump()); }

  // Hands every finished brain task to the task hook, as the conversation's tick
  // does during a game: through a copy, since a hook may replace the record.
  std::size_t pump();
  // Waits for `count` task results from the worker, handing each over.
  bool pump_tasks(std::size_t count = 1);
  // Runs a task on the worker so that the scripted brain reports itself loaded.
  void load();

  brain::Response response;
  CachedMemoryStore store;
  GameHooks hooks;
  // One earlier line of talk, so the host has something to carry into the game.
  json history = json::array({json{{"role", "human"}, {"text", "hello jar"}}});
  bool restore_stays = false;
  bool restoring = false;
  bool restore_failed = false;
  bool return_pending = false;
  std::u16string personality;
  // JSON null, not an empty object, until a test sets values.
  json emotions = nullptr;

 private:
  Calls& calls_;
};

// Lease answers by command; an empty queue grants.
struct LeaseScript {
  // Guards answers and seen, which the lease callback uses as well as the test's own code.
  std::mutex mutex;
  // Answers are used first in, first out within a command; commands do not affect each other's
  // order.
  std::map<std::string, std::deque<brain::WorkerTaskResult>> answers;
  std::vector<std::string> seen;  // command and prompt of every lease task

  void add(const std::string& command, int status, std::string error = {}, std::string message = {});
};

// Also the default lease answer: an unscripted command gets status 200, with the time filled in by
// the callback.
inline brain::WorkerTaskResult grant(std::int32_t status = 200) {
  brain::WorkerTaskResult r;
  r.status = status;
  return r;
}

class HostFixture : public ::testing::Test {
 protected:
  HostFixture();
  ~HostFixture() override;
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<GameHost> make_host();

  // extra is pasted in after the closing quote of gameId, so it must start with a comma, as in
  // ,"x":1 for one more field. Nothing is escaped; a quote in game_id would break the frame.
  static std::string hello(const std::string& game_id = "quorin_web", const std::string& extra = "") {
    return R"({"type":"game_hello","protocol":"quorin-game/1","gameId":")" + game_id + "\"" + extra + "}";
  }

  // Opens peer, greets and waits for the lease request's result: the session is connected.
  void connect(std::uint64_t peer = 1, const std::string& game_id = "quorin_web", double now = 1000);

  // Hands brain results over until the session's release wait is over.
  bool settle_release();

  // Null without a session or before its runtime exists. The cast holds because the fixture's
  // make_runtime creates no other type.
  RecordingRuntime* runtime() {
    const auto* c = host->active_client();
    return c != nullptr && c->runtime ? static_cast<RecordingRuntime*>(c->runtime.get()) : nullptr;
  }
  // Dereferences without a check, as session_id() does, so a session must be active; call
  // connect() first.
  const GameHost::Client& client() { return *host->active_client(); }
  std::string session_id() { return host->active_client()->session_id; }
  bool logged(const std::string& line) const {
    for (const auto& l : logs) if (l == line) return true;
    return false;
  }
  // Returns a copy made under the lock, so a lease arriving meanwhile cannot change it. Each entry
  // is the command, a space and the lease_id.
  std::vector<std::string> script_seen() {
    std::lock_guard<std::mutex> lock(script->mutex);
    return script->seen;
  }

  // Made once per fixture object. A repeated SetUp replaces its lease callback but not the object,
  // so its other state carries over.
  std::shared_ptr<test::ScriptedControl> control = std::make_shared<test::ScriptedControl>();
  std::shared_ptr<LeaseScript> script = std::make_shared<LeaseScript>();
  // Declared before the conversation and the host, so it is destroyed after them and their
  // runtimes and visits can still write their last lines.
  Calls calls;
  std::vector<std::string> logs;
  RecordingLink link;
  std::unique_ptr<TestConversation> conversation;
  std::unique_ptr<GameHost> host;
  // Borrowed pointers in the order made, including runtimes since replaced. The host's side owns
  // the objects, so an entry is valid only while its runtime lives.
  std::vector<RecordingRuntime*> runtimes;
  std::vector<RecordingVisit*> visits;
  // When set, the next make_runtime throws it; this is checked before no_runtime, so it wins if
  // both are set.
  std::optional<std::string> runtime_failure;
  bool no_runtime = false;
  // Read when a runtime is made. To change a running one, set live on runtime().
  bool runtime_live = true;
  std::optional<ordered_json> visit_summary;
};

}  // namespace quorin::game::testing
