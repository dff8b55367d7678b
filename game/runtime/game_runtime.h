// The interface through which the game host drives the runtime of one connected
// game session: every game message, voice and jar-page event and brain or
// speech result of the session reaches one of these operations, all on the
// transport thread. make_game_runtime makes the runtime for a game id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/api/brain.h"
#include "conversation/game_runtime_seam.h"
#include "text/act_grammar.h"
#include "text/game_reply.h"

namespace quorin::game {

class GameVisit;

class GameRuntime {
 public:
  using json = nlohmann::json;
  using ordered_json = nlohmann::ordered_json;

  // One human turn with its frozen snapshot and prompt context.
  struct Turn;

  // Copied into the runtime at construction. An empty function is never
  // called: no send drops the message, no emotions skips the report, no
  // random yields 0, no rate_gate counts as open.
  struct Deps {
    GameConversation* conversation = nullptr;  // not owned
    std::function<void(json)> send;
    std::function<double()> random;  // [0, 1)
    std::function<void(const json&)> emotions;
    // True when more than 30000 ms passed since its previous call; every call restarts the window.
    std::function<bool()> rate_gate;
    std::function<void(const std::string&, double)> capture_focus;  // the host's own; runtimes never call it
  };

  struct Options {
    std::string game_id;  // "quorin_web" or "brindlemoor"
    std::int32_t restart_count = 0;
    bool world_lifecycle = false;  // the page announces "world_loaded"; false: loaded at once
    json emotions = json::object();
    bool quiet = false;
    bool app_connected = false;
    std::unique_ptr<GameVisit> visit;  // may be null
    std::int64_t request_serial = 0;
  };

  // The record that comes with every finished human utterance.
  struct Utterance {
    std::string source;  // "text", "voice", "voice_revision", "sound" or "event"
    std::optional<std::string> turn_id;
    std::optional<std::string> closed_turn_id;  // the turn whose frozen snapshot these words complete
    bool uninterruptible = false;
    std::optional<std::string> reason;  // heard sound kind or world-event cue
    std::optional<double> temperature;
  };

  virtual ~GameRuntime() = default;

  virtual bool is_live() const = 0;
  virtual bool is_speaking() const = 0;
  virtual void playback_state(bool playing, const std::string& request_id, double now) = 0;
  virtual bool replying() const = 0;
  virtual std::string current_turn_id() const = 0;
  virtual std::int64_t next_request_serial() = 0;
  virtual void forget_turn(const std::string& turn_id) = 0;
  virtual bool betrayed() const = 0;
  virtual json emotions_json() const = 0;
  virtual bool quiet() const = 0;
  virtual void set_quiet(bool quiet) = 0;
  virtual void drop_pending_reaction() = 0;
  virtual void set_app_connected(bool connected) = 0;
  virtual std::optional<std::string> heard_sounds(const ordered_json& scores, double now) = 0;
  virtual void turn_closed(const json& event, double now) = 0;
  virtual bool world_state(const ordered_json& state, double now) = 0;
  virtual void prepare_arrival(const ordered_json& state, double now) = 0;
  virtual void game_event(const ordered_json& event, double now) = 0;
  virtual void action_result(const ordered_json& result, double now) = 0;
  virtual void human_message(const std::string& text, const Utterance& utterance, double now) = 0;
  virtual void human_text(const std::string& text, const std::string& turn_id, double now) = 0;
  virtual void begin_turn(const std::string& turn_id, bool barge_in, double now) = 0;
  virtual void drop_turn(const std::optional<std::string>& turn_id, double now) = 0;
  virtual void cancel_assistant(const std::string& reason, double now) = 0;
  virtual void set_visible(bool visible, double now) = 0;
  virtual void playback_finished(const std::string& request_id, double now) = 0;
  virtual void tick(double now) = 0;
  virtual void disconnected(double now) = 0;
  virtual ordered_json visit_summary(bool quiet, double now) = 0;
  virtual std::int64_t request_serial() const = 0;
  virtual std::unique_ptr<GameVisit> take_finished_visit() = 0;
  virtual void brain_prefill(const brain::Typing& typing, double now) = 0;
  virtual void chat_result(const brain::Result& result, double now) = 0;
  // An empty message means the chunk was spoken; any other text is its failure.
  virtual void speech_done(std::uint64_t serial, std::uint64_t chunk, const std::string& message, double now) = 0;
  virtual void audio_started(std::uint64_t serial, double now) = 0;
  virtual bool is_enabled() const = 0;

  // Hooks the runtime calls on itself; the office game replaces them.
  virtual std::unique_ptr<GameReply> make_reply() = 0;
  virtual bool brain_busy() const = 0;
  virtual std::shared_ptr<Turn> make_turn(const std::optional<std::string>& turn_id, std::u16string_view text,
                                          double now) = 0;
  virtual std::u16string command_note(const std::vector<json>& commands, const Turn& turn,
                                      const ordered_json& fast_plan) = 0;
  virtual ordered_json immediate_plan(std::u16string_view text, const Turn& turn) = 0;
  virtual void react_to_world(double now) = 0;
  virtual bool can_start_moment() const = 0;
  // std::runtime_error "No action layer for this game." without a bind hook.
  virtual std::vector<json> bind_steps(const std::vector<Step>& steps, const Turn& turn, std::u16string_view text) = 0;
  virtual ordered_json fast_plan(std::u16string_view text, const Turn& turn) = 0;
  virtual std::optional<std::vector<Step>> parse_command(std::u16string_view text, const Turn& turn) = 0;
  virtual std::u16string turn_notes(const Turn& turn) = 0;
  virtual std::u16string utterance_evidence(const Turn& turn, std::u16string_view text, bool pointing_follow_up) = 0;
};

// "quorin_web" and "brindlemoor" (exact, case-sensitive) get their runtime;
// any other id gets null. A constructor's exception propagates.
std::unique_ptr<GameRuntime> make_game_runtime(const GameRuntime::Deps& deps, GameRuntime::Options&& options,
                                               double now);

}  // namespace quorin::game
