// Command batches: one bound command at a time to the game, the cancel message,
// the command note of the reply prompt and the game's command hooks.
#include "game/runtime/companion_runtime.h"

#include <cmath>
#include <stdexcept>

#include "game/world/live/utterance_evidence.h"
#include "personality/emotion_list.h"
#include "text/action_input.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

// The four commands that dispatch_actions sends only while their target is a living actor in the
// current world.
bool is_combat_command(const std::string& id) {
  return id == "dog_chase" || id == "dog_attack" || id == "dog_warn_enemy" || id == "dog_cover_player";
}

// An absent key and a value that isn't a string both come back as "", so callers treat an
// untargeted command and a malformed one alike.
std::string string_member(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// NaN stands for an emotion that isn't in the list. Every ordinary comparison with NaN is false,
// so an unknown mood can't meet a threshold by accident.
double emotion_value(const EmotionList& list, std::u16string_view name) {
  const EmotionEntry* entry = find_emotion(list, name);
  return entry ? entry->value : std::nan("");
}

}  // namespace

// Sends just the command at dispatch->next. action_result moves next on after a success and calls
// back here, so a batch of two goes out at next 0, then at 1, and the call with next at 2 clears
// the batch.
void CompanionRuntime::dispatch_actions(double now) {
  if (!is_live() || !dispatch || is_disconnected) return;
  if (dispatch->next >= dispatch->commands.size()) {
    dispatch.reset();
    return;
  }
  const json command = dispatch->commands[dispatch->next];
  const std::string id = string_member(command, "id");
  const std::string target = string_member(command, "targetId");
  if (is_combat_command(id)) {
    // Starts true so that a target absent from the entity list counts as gone.
    bool gone = true;
    for (const ordered_json& entity : world.entities()) {
      if (member_string(entity, "id", "") != target) continue;
      const bool dead_flag = entity.contains("isAlive") && entity["isAlive"].is_boolean() && !entity["isAlive"].get<bool>();
      // Missing data counts as alive: without isAlive the flag stays false, and a missing health
      // reads as 1. The kind must be "actor", though, so an entity without a kind is treated as
      // gone.
      gone = member_string(entity, "kind", "") != "actor" || dead_flag || member_number(entity, "health", 1) == 0;
      break;
    }
    // Cancelling drops the whole batch, including the commands after this one that were never
    // sent.
    if (gone) {
      world.push_recent(u"Action failed: the combat target is no longer alive.");
      cancel_companion_actions("target gone", now);
      return;
    }
  }
  if (!target.empty()) {
    // Target ids were bound against the turn's snapshot, so any targeted command, even one aimed
    // at the player, needs the world to be in the same place still. A batch without a turn or
    // snapshot fails here; a command without a target skips the check.
    const bool same_place = dispatch->turn && dispatch->turn->snapshot && dispatch->turn->snapshot->place == world.place;
    // "player" and ids starting with "surface:" are accepted without being listed in known_ids.
    const bool known = target == "player" || target.rfind("surface:", 0) == 0 || world.known_ids.count(target) > 0;
    if (!same_place || !known) {
      world.push_recent(u"Action failed: target left the current world.");
      cancel_companion_actions("target gone", now);
      return;
    }
  }
  // Each send gets a new id, for example "game-action:5" when serial was 4. action_result compares
  // it, so a late result for an earlier command can't complete this one.
  dispatch->dispatch_id = "game-action:" + std::to_string(++serial);
  json arguments = command.contains("arguments") ? command["arguments"] : json::object();
  // Recorded as unfinished; action_result later fills in terminal, succeeded and the time,
  // provided the dispatch id still matches.
  last_command = json{{"name", id},
                      {"targetId", target},
                      {"scene", utf16_to_utf8(world.place)},
                      {"at", now},
                      {"dispatchId", dispatch->dispatch_id},
                      {"arguments", std::move(arguments)},
                      {"terminal", false},
                      {"succeeded", false}};
  // The attempt and id fields go on a copy, which leaves the command stored in the batch as it was
  // bound.
  json action = command;
  action["attempt"] = 1;
  action["dispatchId"] = dispatch->dispatch_id;
  action["intentionId"] = dispatch->text_id;
  emit({{"type", "companion_actions"},
        {"actionTurnId", dispatch->text_id},
        {"actions", json::array({std::move(action)})},
        {"revisionGeneration", dispatch->revision}});
  // Both stay null when no reply is active, since there is then no request to measure the delay
  // from.
  json request_id = nullptr;
  json request_ms = nullptr;
  if (active) {
    request_id = active->request_id;
    request_ms = now - active->requested_at;
  }
  emit({{"type", "action_dispatch"},
        {"actionId", id},
        {"dispatchId", dispatch->dispatch_id},
        {"requestId", request_id},
        {"requestToDispatchMs", request_ms},
        {"targetId", target}});
  // Times are in milliseconds: waiting for a clear moment gets 210 seconds, every other command
  // 60.
  dispatch->deadline = now + (id == "dog_wait_for_clear" ? 210000 : 60000);
}

// The batch is moved out and cleared before the message is emitted, so the runtime already holds
// no batch at that point. Without a batch the call does nothing, and callers needn't check first.
void CompanionRuntime::cancel_companion_actions(const std::string& reason, double) {
  if (!dispatch) return;
  Dispatch batch = std::move(*dispatch);
  dispatch.reset();
  // The bound is one past the batch's own revision: a batch at revision 7 sends 8, so "before 8"
  // still covers it.
  emit({{"type", "companion_actions_cancel"},
        {"actionTurnId", batch.text_id},
        {"beforeRevisionGeneration", static_cast<std::int64_t>(batch.revision) + 1},
        {"reason", reason}});
}

// Tells the reply prompt which commands have already gone out. A plan that carries its own
// non-empty reply needs no note, and neither does a quiet companion or an empty command list.
std::u16string CompanionRuntime::command_note(const std::vector<json>& commands, const Turn& turn,
                                              const ordered_json& plan) {
  if (plan.is_object()) {
    auto reply = plan.find("reply");
    if (reply != plan.end() && reply->is_string() && !reply->get<std::string>().empty()) return {};
  }
  if (game_id != "quorin_web" || commands.empty() || reactions.quiet) return {};
  json list = json::array();
  for (const json& command : commands) {
    const std::string target_id = string_member(command, "targetId");
    json target = nullptr;
    bool matched = false;
    if (turn.snapshot) {
      for (const Snapshot::EntityRef& ref : turn.snapshot->entities) {
        // The explicit check on the id matters because member_string yields "" for a missing one,
        // which would otherwise match a command that has no target.
        if (member_string(ref.entity, "id", "") == target_id && ref.entity.contains("id") && ref.entity["id"].is_string()) {
          target = member_string(ref.entity, "name", "");
          matched = true;
          break;
        }
      }
    }
    // An id not found in the snapshot, such as "player", is passed on as it is; a command without
    // a target gives null.
    if (!matched) target = target_id.empty() ? json(nullptr) : json(target_id);
    list.push_back({{"action", string_member(command, "id")}, {"target", std::move(target)}});
  }
  std::string note = "\nCURRENT COMMAND ALREADY DISPATCHED: " + list.dump();
  if (active && !active->continuity.empty()) note += "\nCOMMAND REPEAT: " + active->continuity;
  note += catalog_text(21);
  // The emotions directly continue the catalogue text, and the full stop after them closes that
  // sentence, so nothing may be put between these pieces.
  note += utf16_to_utf8(describe_emotions(emotions));
  note += ".\n";
  return utf8_to_utf16(note);
}

// Needs a turn that has a snapshot. A game without a bind hook throws instead of returning an
// empty list, which would look like a command with no steps.
std::vector<GameRuntime::json> CompanionRuntime::bind_steps(const std::vector<Step>& steps, const Turn& turn,
                                                            std::u16string_view text) {
  if (!actions.bind) throw std::runtime_error("No action layer for this game.");
  return actions.bind(steps, *turn.snapshot, world, text);
}

// Builds a plan without the hook when the text is a play-dead request in the dog game, and
// otherwise asks the game's own hook. A null result means there is no fast plan.
GameRuntime::ordered_json CompanionRuntime::fast_plan(std::u16string_view text, const Turn& turn) {
  if (game_id == "quorin_web") {
    std::optional<ReplyCommand> answer = parse_play_dead(text, emotion_value(emotions, u"trust"),
                                                         emotion_value(emotions, u"fear"),
                                                         emotion_value(emotions, u"irritation"));
    if (answer) {
      // Combat is read from the world frozen with the turn, not the live one; without a snapshot
      // it counts as no combat.
      const ordered_json* frozen = turn.snapshot ? turn.snapshot->world.get() : nullptr;
      bool combat = false;
      if (frozen) {
        if (const ordered_json* player = member_object(frozen, "player"); player && member_bool(*player, "isInCombat")) {
          combat = true;
        } else if (const ordered_json* companion = member_object(frozen, "companion");
                   companion && member_bool(*companion, "isInCombat")) {
          combat = true;
        }
      }
      const bool allowed = answer->name == u"Y";
      ordered_json step = ordered_json::object();
      if (allowed && !combat) {
        step["name"] = "emote";
        step["target"] = "-";
        step["args"] = {{"emote", "lie"}};
      } else {
        step["name"] = "none";
        step["target"] = "-";
      }
      ordered_json plan = ordered_json::object();
      plan["steps"] = ordered_json::array({std::move(step)});
      // Combat outranks mood in the reply. When the trick is allowed, the reply is left empty, and
      // command_note relies on that to add its note.
      plan["reply"] = combat ? "Not while we're fighting." : (allowed ? "" : "Not in the mood.");
      plan["reason"] = "play dead mood check";
      return plan;
    }
  }
  if (actions.fast_plan) {
    const ordered_json* last = turn.last_command ? &*turn.last_command : nullptr;
    return actions.fast_plan(text, *turn.snapshot, last);
  }
  return nullptr;
}

// nullopt means that the game has no parser at all, and is distinct from whatever the hook itself
// returns.
std::optional<std::vector<Step>> CompanionRuntime::parse_command(std::u16string_view text, const Turn& turn) {
  if (!actions.parse) return std::nullopt;
  const ordered_json* last = turn.last_command ? &*turn.last_command : nullptr;
  return actions.parse(text, *turn.snapshot, last);
}

std::u16string CompanionRuntime::utterance_evidence(const Turn& turn, std::u16string_view text,
                                                    bool pointing_follow_up) {
  if (!turn.snapshot) return {};
  return utterance_evidence_prompt(*turn.snapshot, text, pointing_follow_up);
}

}  // namespace quorin::game
