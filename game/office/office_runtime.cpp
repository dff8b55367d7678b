// The office runtime's construction, its liveness gate (the call and the live
// phase), the user's finished utterances with their danger claims, and the
// three prompt hooks: the turn with the OFFICE block, the evidence with the
// cubicles named, and the note of what changed since the turn began.
#include "game/office/office_runtime.h"

#include "conversation/turns/prompt_sections.h"
#include "game/office/office_map.h"
#include "game/office/office_notes.h"
#include "game/office/office_orders.h"
#include "game/office/office_prompt.h"
#include "game/world/live/utterance_evidence.h"
#include "text/text_convert.h"

namespace quorin::game {

OfficeRuntime::OfficeRuntime(Deps deps_in, Options options_in, double now)
    : CompanionRuntime(std::move(deps_in), std::move(options_in), now) {
  belief.attempt = options.restart_count;
  attempt = options.restart_count;
  companion_replies = true;
  plan_first = true;
}

OfficeRuntime::~OfficeRuntime() = default;

std::unique_ptr<GameRuntime> make_office_runtime(const GameRuntime::Deps& deps, GameRuntime::Options&& options,
                                                 double now) {
  return std::make_unique<OfficeRuntime>(deps, std::move(options), now);
}

bool OfficeRuntime::is_live() const {
  if (!CompanionRuntime::is_live() || !on_call || call_ended) return false;
  const ordered_json* office = member_object(world.world.get(), "office");
  return office && member_string(*office, "phase", "") == "live";
}

bool OfficeRuntime::hack_active() const {
  const ordered_json* office = member_object(world.world.get(), "office");
  const ordered_json* hack = member_object(office, "hack");
  return hack && member_number(*hack, "remaining", 0) > 0;
}

GameRuntime::ordered_json OfficeRuntime::turn_state(const Turn& turn) const {
  if (!turn.snapshot) return ordered_json::object();
  return office_turn_state(*turn.snapshot, world);
}

void OfficeRuntime::begin_turn(const std::string& turn_id, bool barge_in, double now) {
  if (is_live()) CompanionRuntime::begin_turn(turn_id, barge_in, now);
}

void OfficeRuntime::human_text(const std::string& text, const std::string& turn_id, double now) {
  if (is_live()) CompanionRuntime::human_text(text, turn_id, now);
}

bool OfficeRuntime::can_start_moment() const { return is_live() && CompanionRuntime::can_start_moment(); }

std::unique_ptr<GameReply> OfficeRuntime::make_reply() { return std::make_unique<OfficeReply>(); }

std::optional<std::vector<Step>> OfficeRuntime::parse_command(std::u16string_view, const Turn&) {
  return std::nullopt;
}

std::shared_ptr<GameRuntime::Turn> OfficeRuntime::make_turn(const std::optional<std::string>& turn_id,
                                                            std::u16string_view text, double now) {
  std::shared_ptr<Turn> made = CompanionRuntime::make_turn(turn_id, text, now);
  // The OFFICE block names the cubicles itself; the WORLD block's copy of them only repeats it.
  const std::u16string& landmarks = office_landmark_lines();
  const std::size_t at = made->context.find(landmarks);
  if (at != std::u16string::npos) made->context.erase(at, landmarks.size());
  made->context += utf8_to_utf16(office_snapshot_prompt(turn_state(*made), belief));
  if (turn_id) {
    TurnBelief stored{belief, hack_active()};
    auto found = turn_beliefs.find(*turn_id);
    if (found != turn_beliefs.end()) {
      found->second = std::move(stored);
    } else {
      turn_beliefs.emplace(*turn_id, std::move(stored));
      belief_order.push_back(*turn_id);
    }
    if (turn_beliefs.size() > kTurnBeliefLimit) {
      turn_beliefs.erase(belief_order.front());
      belief_order.pop_front();
    }
  }
  return made;
}

std::u16string OfficeRuntime::turn_notes(const Turn& turn) {
  TurnBelief stored{belief, false};
  if (auto found = turn_beliefs.find(turn.id); found != turn_beliefs.end()) stored = found->second;
  return utf8_to_utf16(belief_update_text(stored.belief, stored.hack_active, belief, hack_active()));
}

std::u16string OfficeRuntime::utterance_evidence(const Turn& turn, std::u16string_view text,
                                                 bool pointing_follow_up) {
  if (!turn.snapshot) return {};
  std::u16string evidence = utterance_evidence_prompt(*turn.snapshot, text, pointing_follow_up);
  evidence += utf8_to_utf16(explicit_cubicle_references_text(text, turn_state(turn)));
  return evidence;
}

void OfficeRuntime::human_message(const std::string& raw, const Utterance& utterance, double now) {
  if (!is_live()) return;
  const std::u16string text(trim_utf16(utf8_to_utf16(raw)));
  const bool event = utterance.source == "event";
  if (!event && is_enough_request(text)) {
    CompanionRuntime::human_message(raw, utterance, now);
    return;
  }
  if (!text.empty() && !event) {
    // A spoken revision keeps the turn id of the turn it revises and names the newer turn
    // that continued it beside it: the revised turn is the claim's source, so a warning and
    // its revision count once. An empty id is none.
    std::string source;
    if (utterance.turn_id && !utterance.turn_id->empty()) {
      source = *utterance.turn_id;
    } else if (utterance.closed_turn_id && !utterance.closed_turn_id->empty()) {
      source = *utterance.closed_turn_id;
    } else {
      source = "typed-warning-" + std::to_string(++warning_serial);
    }
    const std::shared_ptr<Turn> state_turn = turn ? turn : make_turn(std::nullopt, u"", now);
    update_danger_belief(text, turn_state(*state_turn), belief, source);
  }
  const std::string level = danger_level(belief);
  if (level == "grave" || level == "convinced") emit({{"convinced", true}, {"type", "office_awareness"}});
  CompanionRuntime::human_message(raw, utterance, now);
}

}  // namespace quorin::game
