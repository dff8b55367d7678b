// Game events: the world having loaded, deaths and blows, the sacrifice hint,
// the boss victory, thrown items, reactions, and the noteworthy events that
// become world-event prompts; also the lantern lesson.
#include "game/runtime/companion_runtime.h"

#include <cmath>

#include "text/text_convert.h"

namespace quorin::game {

namespace {

// Passes a game event through an ordered chain of checks in which the first branch to return
// settles it. Special cases such as deaths, blows and plates come first; what gets past them
// enters the world's recent lines and may name a referent or start a fetch. The reactions then get
// their chance, and a noteworthy event they decline can become the single pending world_event with
// its deadline. Moving a check therefore changes what later stages see.
bool is_noteworthy(const std::string& type) {
  static const char* const types[] = {"player_pet_companion", "enemy_defeated",    "combat_victory",
                                      "player_hit",           "location_changed",  "action_failed",
                                      "action_observation",   "warden_plate_pressed", "warden_reset",
                                      "gate_opened"};
  for (const char* name : types) {
    if (type == name) return true;
  }
  return false;
}

// Avoids cutting a surrogate pair in half: at a limit of 700, a high surrogate in unit 700 is
// dropped and 699 units remain. The limit must be at least 1, because the unit before the cut is
// read.
std::u16string first_units(std::u16string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
  text.resize(cut);
  return text;
}

}  // namespace

void CompanionRuntime::game_event(const ordered_json& event, double now) {
  advance_clock(now);
  if (is_disconnected || !event.is_object()) return;
  const std::string type = member_string(event, "type", "");
  if (type == "world_loaded") {
    // Ignored once ready, and also while no world state is held, in which case the runtime stays
    // not ready.
    if (!world_ready && world.world) {
      world_ready = true;
      react_to_world(now);
    }
    return;
  }
  if (!world_ready) return;
  auto text_member = event.find("text");
  // Every event past this point needs a string "text", deaths included.
  if (text_member == event.end() || !text_member->is_string()) return;
  if (type == "player_died" && game_id == "quorin_web") {
    player_died(event, now);
    return;
  }
  if ((type.rfind("player_", 0) == 0 || type == "container_opened") && social) social->clear_question();
  // Recorded before the checks for a dead companion or blocked reactions, so the visit also keeps
  // events that those checks discard.
  if (visit) visit->record_event(event);
  // Taken from the world state rather than from game_id; without a world it is empty and neither
  // branch below matches.
  const std::string world_game = world.world ? member_string(*world.world, "gameId", "") : std::string();
  if (type == "companion_died" && world_game == "quorin_web") {
    companion_died(now);
    return;
  }
  if (type == "companion_struck_by_player" && member_bool(event, "sacrificial") && world_game == "quorin_web") {
    companion_struck(event, now);
    return;
  }
  if (companion_dead || reactions_blocked_until > now) return;
  if (type == "companion_struck_by_player" && game_id == "quorin_web") {
    std::string id = member_string(event, "id", "");
    if (id.empty()) id = std::to_string(++serial);
    // The event id makes the key, so the same blow reported twice revises one history entry
    // instead of adding a second.
    apply_feedback(u"bad dog", "physical-hit:" + id);
  }
  if (type == "place_visited") return;
  if (type == "sacrifice_gate_opened" || type == "charms_gate_opened") sacrifice_hint_due = false;
  if (type == "player_read_lantern_note" && game_id == "quorin_web") {
    lantern_lesson(now);
    return;
  }
  if (type == "sacrifice_plate_read" && game_id == "quorin_web") {
    const double count = member_number(event, "readCount", std::nan(""));
    if (was_betrayed) return;
    // Only even read counts raise the hint: 2 and 4 do, 1 and 3 do not. A missing count reads as
    // NaN and fails the finite test.
    if (std::isfinite(count) && count > 0 && std::fmod(count, 2.0) == 0) {
      sacrifice_hint_due = true;
      schedule_reaction(false, now);
    }
    return;
  }
  world.push_recent_json(*text_member);
  if (type == "player_threw_item" || type == "player_dropped_item") {
    ordered_json referent = nullptr;
    // "targetId" wins over the item's id whenever it is present, even if null; with neither, the
    // referent is null.
    if (auto target = event.find("targetId"); target != event.end()) {
      referent = *target;
    } else if (const ordered_json* item = member_object(&event, "item"); item && item->contains("id")) {
      referent = (*item)["id"];
    }
    world.note_referent(type == "player_threw_item" ? "thrown" : "dropped", std::move(referent));
  }
  if (type == "player_threw_item") auto_fetch(event, false, now);
  if (type == "combat_victory" && game_id == "quorin_web") {
    const ordered_json* boss = member_object(&event, "boss");
    if (boss && member_string(*boss, "id", "") == "enemy:ashwyrm") {
      // The first victory replaces any pending reaction; repeats return without scheduling
      // anything.
      if (!wyrm_victory_seen) {
        wyrm_victory_seen = true;
        wyrm_victory_due = true;
        drop_pending_reaction();
        schedule_reaction(false, now);
      }
      return;
    }
  }
  // While a reply, speech or turn is under way, these events stay in the recent lines but do not
  // reach the reactions.
  if ((active || speaking || turn) &&
      (type == "container_opened" || type == "player_took_item" || type == "player_took_items")) {
    return;
  }
  if (reactions.observe_event(event)) {
    schedule_reaction(false, now);
    return;
  }
  if (reactions.quiet || !visible) return;
  if (!is_noteworthy(type)) return;
  const bool from_action = type == "action_failed" || type == "action_observation";
  // A pending action outcome is not overwritten by an ordinary event, while a newer action outcome
  // replaces either kind.
  if (!(world_event && world_event->from_action && !from_action)) {
    PendingWorldEvent pending;
    pending.text = first_units(utf8_to_utf16(text_member->get<std::string>()), 700);
    pending.from_action = from_action;
    pending.at = now;
    pending.epoch = epoch;
    if (type == "action_observation") pending.speech = utf8_to_utf16(member_string(event, "speech", ""));
    world_event = std::move(pending);
  }
  // The first deadline stands: an ordinary event at 1000 sets 3000, and an action failure at 1500
  // replaces the text but still waits until 3000.
  if (event_deadline < 0) event_deadline = now + (from_action ? 100 : 2000);
}

void CompanionRuntime::lantern_lesson(double now) {
  // If anything is in progress the lesson is dropped, not queued.
  if (is_disconnected || companion_dead || was_betrayed || !is_live() || active || speaking || turn || dispatch) return;
  Active reply = runtime_reply(now);
  reply.reason = "lantern lesson";
  reply.voice = struck_voice_style();
  start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", "lantern lesson"}},
              now);
  // `reply` was moved into start_reply, so the record is reached through `active`, which must be
  // set by then.
  deliver_fast_reply(*active, u"Oh, so you can equip your lantern to help us see in this darkness.", "lantern lesson",
                     "quiet", now);
}

}  // namespace quorin::game
