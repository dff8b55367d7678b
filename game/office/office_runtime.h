// The runtime of the office escape game ("brindlemoor"): the companion runtime
// with the office telephone call as its liveness gate, the user's danger
// warnings, the office state in every prompt, office orders planned without the
// model where they can be, every plan validated and bound against the office,
// and the three spoken reactions of the office (phone, peek, scanner).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/office/danger_belief.h"
#include "game/office/office_plan.h"
#include "game/runtime/companion_runtime.h"

namespace quorin::game {

// The belief as it stood when a turn was made, for the turn's update note.
struct TurnBelief {
  DangerBelief belief;
  bool hack_active = false;
};

// The eight tone themes the speech tasks of command notes walk through.
const std::array<const char*, 8>& speech_task_themes();

// The plan object of an office plan: "steps" with "run" and "robot" args, then
// "reply", "reason" and "clarification" (null for kind 1, {"tail"} for kind 2).
nlohmann::ordered_json office_plan_json(const OfficePlan& plan);

class OfficeRuntime final : public CompanionRuntime {
 public:
  static constexpr std::size_t kTurnBeliefLimit = 8;
  static constexpr double kWarningDelayMs = 150;
  static constexpr double kWarningQuietMs = 800;  // since the user's last turn activity
  static constexpr double kWarningScanIn = 3;     // seconds; a closer scan is too late to warn of
  static constexpr std::size_t kPeekUnits = 220;
  static constexpr std::size_t kNoiseUnits = 300;

  OfficeRuntime(Deps deps, Options options, double now);
  ~OfficeRuntime() override;

  bool is_live() const override;
  bool world_state(const ordered_json& state, double now) override;
  void game_event(const ordered_json& event, double now) override;
  void action_result(const ordered_json& result, double now) override;
  void human_message(const std::string& text, const Utterance& utterance, double now) override;
  void human_text(const std::string& text, const std::string& turn_id, double now) override;
  void begin_turn(const std::string& turn_id, bool barge_in, double now) override;
  void tick(double now) override;
  void disconnected(double now) override;
  std::unique_ptr<GameReply> make_reply() override;
  std::shared_ptr<Turn> make_turn(const std::optional<std::string>& turn_id, std::u16string_view text,
                                  double now) override;
  std::u16string command_note(const std::vector<json>& commands, const Turn& turn,
                              const ordered_json& plan) override;
  ordered_json immediate_plan(std::u16string_view text, const Turn& turn) override;
  void react_to_world(double now) override;
  bool can_start_moment() const override;
  std::vector<json> bind_steps(const std::vector<Step>& steps, const Turn& turn, std::u16string_view text) override;
  ordered_json fast_plan(std::u16string_view text, const Turn& turn) override;
  std::optional<std::vector<Step>> parse_command(std::u16string_view text, const Turn& turn) override;
  std::u16string turn_notes(const Turn& turn) override;
  std::u16string utterance_evidence(const Turn& turn, std::u16string_view text, bool pointing_follow_up) override;

  // Ends the call once: actions, turns and the reply dropped, the game told with the reason.
  void end_call(const std::string& reason, double now);

  // The latest accepted world's office shows a running hack.
  bool hack_active() const;
  // The office rules' view of a turn; an empty object without a snapshot.
  ordered_json turn_state(const Turn& turn) const;

  // --- office members, in declaration order ---
  DangerBelief belief;
  std::int32_t attempt = 1;
  std::int32_t warning_serial = 0;
  std::int32_t theme_counter = 0;
  bool on_call = false;
  bool call_ended = false;
  std::string last_warning_key;
  double warning_due = -1;
  std::string pending_warning_key;
  std::map<std::string, TurnBelief> turn_beliefs;
  // The keys of turn_beliefs, oldest first (the base's turn_order holds the cached turns).
  std::deque<std::string> belief_order;

 private:
  void answer_phone(double now);
  // A reply made without the brain: announced as a reaction and spoken at once.
  void say_reaction(const std::string& reason, std::u16string_view text, const std::string& tone, double now);
};

// The office game's runtime, as make_game_runtime builds it for "brindlemoor".
std::unique_ptr<GameRuntime> make_office_runtime(const GameRuntime::Deps& deps, GameRuntime::Options&& options,
                                                 double now);

}  // namespace quorin::game
