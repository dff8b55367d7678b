// World messages and what follows them: player movement, a held auto-fetch,
// the reaction engine's observation, the companion's death, the scheduling and
// speaking of reactions, social openings, heard sounds, the scene table and
// the member readers every part of the runtime uses.
#include "game/runtime/companion_runtime.h"

#include <cmath>
#include <limits>

#include "game/world/reactions/reaction_keys.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

// True only when "isAlive" is present and is literally false. A missing or non-boolean value
// doesn't count as dead, so a message that leaves the member out kills nobody.
bool is_alive_false(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("isAlive");
  return it != value.end() && it->is_boolean() && !it->get<bool>();
}

// The runtime's own rule: a "health" that is not a number reads as 1, so
// "abc" and "0" count as alive.
bool is_live_hostile(const nlohmann::ordered_json& actor) {
  // Either mark of hostility is enough: the "isHostile" flag or a "relation" of "hostile".
  // Anything whose kind isn't "actor" is out before that.
  if (member_string(actor, "kind", "") != "actor") return false;
  if (!member_bool(actor, "isHostile") && member_string(actor, "relation", "") != "hostile") return false;
  if (is_alive_false(actor)) return false;
  return member_number(actor, "health", 1) > 0;
}

}  // namespace

bool runtime_is_live_hostile(const nlohmann::ordered_json& actor) { return is_live_hostile(actor); }

// The result points into the tree passed in, so it lives only as long as that tree does. A null
// input gives null back, which lets lookups be nested without a check at each level, as auto_fetch
// does for "puzzles" and "counterweight".
const nlohmann::ordered_json* member_object(const nlohmann::ordered_json* value, std::string_view key) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  if (it == value->end() || !it->is_object()) return nullptr;
  return &*it;
}

// A wrong type gets the fallback just as a missing member does; the string "0.5" is not converted.
// The fallback therefore decides how absent data is judged: company_is_calm reads missing health
// as 0 and refuses, while auto_fetch reads the player's as 1 and goes on.
double member_number(const nlohmann::ordered_json& value, std::string_view key, double fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

std::string member_string(const nlohmann::ordered_json& value, std::string_view key, std::string fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool member_bool(const nlohmann::ordered_json& value, std::string_view key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

// The table is built on the first call and never changes afterwards, so returned pointers stay
// valid between calls. An empty or unknown key gives null. A row with an area is bound to that
// cell, and react_to_world cancels its line once the scene is elsewhere; a row without one is not
// held to a place.
const CompanionRuntime::SceneLine* CompanionRuntime::scene_line(const std::optional<std::string>& key) {
  static const std::vector<std::pair<std::string, SceneLine>> table = [] {
    std::vector<std::pair<std::string, SceneLine>> rows;
    rows.push_back({"charms_restored",
                    {std::string("overworld"),
                     "The human has restored all ten warding charms. Warm light is washing over the valley. You are "
                     "alive beside them. Feel relieved and quietly pleased; puncture the grand moment with "
                     "affectionate, dry, slightly snarky humour. No invented rewards or claims that every enemy is "
                     "gone."}});
    rows.push_back({"jar_departure", {std::nullopt, catalog_text(10)}});
    rows.push_back({"blood_trail", {std::string("crypt"), catalog_text(11)}});
    rows.push_back({"player_struck_dog", {std::nullopt, catalog_text(12)}});
    rows.push_back({"wyrm_victory", {std::nullopt, catalog_text(13)}});
    rows.push_back({"crypt_entry", {std::string("crypt"), catalog_text(14)}});
    rows.push_back({"deep_entry", {std::string("deep"), catalog_text(15)}});
    rows.push_back({"wyrm_approach", {std::string("deep"), catalog_text(16)}});
    return rows;
  }();
  if (!key) return nullptr;
  for (const auto& [name, row] : table) {
    if (name == *key) return &row;
  }
  return nullptr;
}

std::u16string CompanionRuntime::world_event_line(std::string_view key) {
  const SceneLine* row = scene_line(std::string(key));
  // An unknown key still yields a line, made of the prefix and the closing text with nothing
  // between them.
  return utf8_to_utf16(std::string("WORLD EVENT (not a human command): ") + (row ? row->text : std::string()) +
                       catalog_text(17));
}

// schedule_reaction gives the kinds listed here its shortest delay, so adding a name also makes
// that reaction quicker.
bool CompanionRuntime::is_combat_reaction(std::string_view kind) {
  static const char* const kinds[] = {"enemy_near",    "enemy_powerful", "combat_start", "companion_hurt", "player_hurt",
                                      "player_critical", "enemy_wounded", "enemy_down",   "victory"};
  for (const char* name : kinds) {
    if (kind == name) return true;
  }
  return false;
}

// The clock advances even when the message is then refused. False means disconnected or rejected
// by apply_world, and in both cases neither the held fetch nor the reactions are touched.
bool CompanionRuntime::world_state(const ordered_json& state, double now) {
  advance_clock(now);
  // The old position is copied, not pointed to, because it is compared after apply_world has taken
  // in the new message.
  std::optional<ordered_json> previous;
  if (world.world) {
    if (const ordered_json* player = member_object(world.world.get(), "player")) {
      if (const ordered_json* position = member_object(player, "position")) previous = *position;
    }
  }
  if (is_disconnected) return false;
  if (!world.apply_world(state)) return false;
  if (previous) {
    const ordered_json* player = member_object(world.world.get(), "player");
    if (const ordered_json* position = member_object(player, "position")) {
      const double dx = member_number(*position, "x", 0) - member_number(*previous, "x", 0);
      const double dy = member_number(*position, "y", 0) - member_number(*previous, "y", 0);
      const double dz = member_number(*position, "z", 0) - member_number(*previous, "z", 0);
      // Straight-line distance between two successive messages: a step of (3, 0, 6) is about 6.7
      // and doesn't count, (4, 0, 6) is about 7.2 and does. Small steps are not added up over
      // several messages.
      if (std::sqrt(dx * dx + dy * dy + dz * dz) >= 7) last_player_move_at = now;
    }
  }
  if (deferred_action) {
    if ((active || turn) && deferred_action->deadline >= now) {
      // held until the reply or the turn is over
    } else {
      // The slot is emptied whether the fetch runs or is dropped for being late or in another
      // place. Passing true for retry matters, since the event's id was recorded on the first
      // attempt and would otherwise be turned away as a duplicate.
      DeferredAction held = std::move(*deferred_action);
      deferred_action.reset();
      if (!active && !turn && held.deadline >= now && held.place == world.place) auto_fetch(held.event, true, now);
    }
  }
  if (world_ready) react_to_world(now);
  return true;
}

// Doubt mostly counts against calm: without a world, a player, a companion or either health value
// the answer is no. A missing scene, danger value or actor list is no obstacle. The negated
// comparisons also make a NaN fail.
bool CompanionRuntime::company_is_calm() const {
  if (!is_live() || !visible || !app_connected || reactions.quiet || was_betrayed || !world.world) return false;
  const ordered_json& message = *world.world;
  const ordered_json* player = member_object(&message, "player");
  const ordered_json* companion = member_object(&message, "companion");
  if (!player || !(member_number(*player, "health", 0) > 0.3)) return false;
  if (!companion || !(member_number(*companion, "health", 0) > 0.3)) return false;
  if (member_bool(*companion, "isDowned") || member_bool(*player, "isInCombat") ||
      member_bool(*companion, "isInCombat")) {
    return false;
  }
  if (const ordered_json* scene = member_object(&message, "scene")) {
    if (!(member_number(*scene, "danger", 0) < 0.5)) return false;
  }
  // Having no action, following and coming to the player are the only states that count as free;
  // any other action is work that small talk shouldn't interrupt.
  const std::string action = member_string(*companion, "currentAction", "");
  if (!action.empty() && action != "dog_follow" && action != "dog_come_here") return false;
  if (const ordered_json* actors = member_object(&message, "actors")) {
    auto nearby = actors->find("nearby");
    if (nearby != actors->end() && nearby->is_array()) {
      for (const ordered_json& actor : *nearby) {
        if (actor.is_object() && is_live_hostile(actor)) return false;
      }
    }
  }
  return true;
}

// The order matters. Lines that no longer fit are cancelled first, then the reaction engine and
// the visit see the message, then death is handled, and only a living companion gets as far as
// scheduling and social openings.
void CompanionRuntime::react_to_world(double now) {
  if (!world.world) return;
  // Holding a share of the message keeps it alive for the whole pass, even if a call below
  // replaces world.world.
  const std::shared_ptr<const ordered_json> message = world.world;
  if (const ordered_json* player = member_object(message.get(), "player");
      player && member_number(*player, "health", 0) > 0) {
    player_dead = false;
  }
  const bool calm = company_is_calm();
  if (((active && active->asks) || (line && line->asks)) && !calm) {
    cancel_assistant("quiet company interrupted", now);
    // Minus infinity makes the time since the last opening endless, so a question that was cut off
    // doesn't hold back the next one through the waits of 6500 and 45000 below.
    reactions.last_opening_at = -std::numeric_limits<double>::infinity();
  }
  std::optional<std::string> moment;
  if (active) {
    moment = active->cue;
  } else if (line) {
    moment = line->kind;
  }
  // Only rows with an area are checked. A "crypt_entry" line, for example, lasts while cellId is
  // "crypt", nobody is in combat and quiet is off; a message without a scene ends it too.
  if (const SceneLine* row = scene_line(moment); row && row->area) {
    const ordered_json* scene = member_object(message.get(), "scene");
    const ordered_json* player = member_object(message.get(), "player");
    const ordered_json* companion = member_object(message.get(), "companion");
    const bool holds = scene && member_string(*scene, "cellId", "") == *row->area &&
                       !(player && member_bool(*player, "isInCombat")) &&
                       !(companion && member_bool(*companion, "isInCombat")) && !reactions.quiet;
    if (!holds) cancel_assistant("atmosphere moment passed", now);
  }
  if (!company_is_calm() && social) social->clear_question();
  reactions.observe_world(std::make_shared<const ordered_json>(*message));
  std::optional<Departure> departure;
  if (visit) {
    // departure() is asked before observe() gets this message, so it still works from what earlier
    // messages left in the visit. Swapping the two would change what it compares against.
    departure = visit->departure(*message);
    visit->observe(*message);
  }
  if (member_string(*message, "gameId", "") == "quorin_web") {
    const ordered_json* companion = member_object(message.get(), "companion");
    if (companion && (is_alive_false(*companion) || member_bool(*companion, "isSacrificed"))) companion_died(now);
  }
  // When companion_died has just run, this is where the pass ends. Clearing the pending reaction
  // keeps one raised during the block from being spoken once it is over.
  if (companion_dead || now < reactions_blocked_until) {
    reactions.pending = nullptr;
    return;
  }
  // An absent rate gate lets the departure through, and unknown health doesn't block it; only
  // health known to be zero or less does.
  if (departure && (!deps.rate_gate || deps.rate_gate()) && !reactions.quiet && reactions.world &&
      (!reactions.world->has_player_health || reactions.world->player_health > 0) &&
      (!reactions.world->has_companion_health || reactions.world->companion_health > 0) &&
      !reactions.world->companion_dead) {
    // propose may return null, and then the departure goes unsaid. Otherwise the pending reaction
    // is edited in place, before schedule_reaction reads it.
    if (ordered_json* pending = reactions.propose(departure->kind, nullptr)) {
      (*pending)["text"] = departure->line;
      (*pending)["style"] = departure->mood;
      (*pending)["observedEvent"] = true;
    }
  }
  schedule_reaction(false, now);
  if (social) {
    // A pending reaction counts as busy, so a departure proposed above wins over small talk in the
    // same pass.
    const bool busy = !company_is_calm() || turn || active || speaking || dispatch || world_event ||
                      !reactions.pending.is_null() || wyrm_victory_due;
    // A new opening has to wait longer than a follow-up: 45000 must have passed since the human's
    // last message, the last opening and the companion's last line.
    const bool opening_busy = busy || now - last_human_at < 45000 || now - reactions.last_opening_at < 45000 ||
                              now - last_companion_line_at < 45000;
    std::size_t counted = 0;
    std::size_t unflagged = 0;
    if (social->asked) {
      for (const ChatterEntry& entry : reactions.chatter_log) {
        if (entry.time > now - 60000) {
          ++counted;
          if (!entry.danger) ++unflagged;
        }
      }
    }
    // The counts stay at zero unless a question is open. Within the last 60000, four entries
    // without danger are enough to suppress the follow-up, while five entries with danger are not;
    // a sixth of any sort is.
    const bool suppress = busy || now - reactions.last_opening_at < 6500 || counted > 5 || unflagged > 3;
    const bool moved = social->asked && last_player_move_at > social->asked->asked_at &&
                       now - last_player_move_at < 45000;
    // A question already asked comes first; a fresh opening is looked for only when this gives
    // nothing.
    std::optional<SocialQuestion> opening = ignored_question_opening(*social, suppress, moved, now);
    if (!opening) {
      CachedMemoryStore& memory = deps.conversation->memory_store();
      OpeningPlace place;
      if (const ordered_json* scene = member_object(message.get(), "scene")) {
        place.has_scene = true;
        auto cell = scene->find("cellId");
        if (cell != scene->end() && cell->is_string()) place.cell = cell->get<std::string>();
        place.location = utf8_to_utf16(member_string(*scene, "location", ""));
      }
      double memory_now = memory.clock ? memory.clock() : 0;
      if (!std::isfinite(memory_now)) memory_now = 0;
      opening = social_opening(*social, memory.records, memory_now, opening_busy, place, now);
    }
    if (opening) {
      reactions.last_opening_at = now;
      reactions.chatter_log.push_back({now, false});
      last_companion_line_at = now;
      Active reply = runtime_reply(now);
      reply.reason = opening->kind;
      reply.asks = opening;
      const std::u16string question = opening->question;
      const std::string kind = opening->kind;
      const std::string style = opening->style;
      // start_reply has to come before delivery, because the next line dereferences active.
      start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", kind}}, now);
      deliver_fast_reply(*active, question, kind, style, now);
    }
  }
  refresh_idle_prompt(now);
}

// Later messages go on reporting the death, so the flag lets the teardown run only once. Setting
// the timers to -1 disarms them; schedule_reaction, for one, takes any value from 0 up as a check
// already planned.
void CompanionRuntime::companion_died(double now) {
  if (companion_dead) return;
  companion_dead = true;
  idle_armed = false;
  reaction_check_at = -1;
  idle_prefill_at = -1;
  reactions.pending = nullptr;
  event_deadline = -1;
  world_event.reset();
  drop_turn(std::nullopt, now);
  turns.clear();
  turn_order.clear();
  cancel_companion_actions("companion died", now);
  // Read before cancel_assistant, so that it describes the moment of death. Only if nothing was
  // being said does this method send playback_stop itself.
  const bool was_talking = active.has_value() || speaking;
  cancel_assistant("companion died", now);
  if (!was_talking) emit({{"type", "playback_stop"}, {"reason", "companion died"}});
  emit({{"type", "pipeline_reset"}, {"reason", "companion died"}});
}

// At most one check is planned at a time, and a planned one keeps its time even if something more
// urgent turns up. With now at 10000, "combat_start" is checked at 10040, "bell" at 10750 and
// other kinds at 10150; a retry is at 10150 whatever the kind.
void CompanionRuntime::schedule_reaction(bool retry, double now) {
  if (reaction_check_at >= 0) return;
  if (reactions.pending.is_null() && !wyrm_victory_due && !sacrifice_hint_due) return;
  if (!is_live() || now - player_died_at < 5000 || now < reactions_blocked_until || !visible || !app_connected) return;
  double delay = 150;
  if (!retry) {
    // Pending may be null here when only the victory or the sacrifice hint is due. The kind then
    // reads as empty and the default delay stands.
    const std::string kind = member_string(reactions.pending, "kind", "");
    if (is_combat_reaction(kind)) {
      delay = 40;
    } else if (kind == "bell") {
      delay = 750;
    }
  }
  reaction_check_at = now + delay;
  reaction_check_retry = retry;
}

void CompanionRuntime::speak_reaction(const ordered_json& reaction, double now) {
  Active reply = runtime_reply(now);
  const std::string kind = member_string(reaction, "kind", "");
  // The cue is what react_to_world looks up in the scene table, so without it a line bound to an
  // area would not be cancelled when the scene changes.
  reply.cue = kind;
  const std::u16string text = utf8_to_utf16(member_string(reaction, "text", ""));
  const std::string style = member_string(reaction, "style", "neutral");
  last_companion_line_at = now;
  start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", kind}}, now);
  deliver_fast_reply(*active, text, kind, style, now);
}

// Runs an event through the refusals, then holds it if a reply or turn is in progress, or else
// draws for it and dispatches a fetch. Events without a string id are ignored, as they couldn't be
// told apart from repeats.
void CompanionRuntime::auto_fetch(const ordered_json& event, bool retry, double now) {
  if (game_id != "quorin_web" || !event.is_object()) return;
  auto id_member = event.find("id");
  if (id_member == event.end() || !id_member->is_string()) return;
  const std::string id = id_member->get<std::string>();
  if (!retry) {
    for (const std::string& seen : fetch_event_ids) {
      if (seen == id) return;
    }
    // The id is recorded before the eligibility tests, so an event refused below is not tried
    // again when it is repeated. The list keeps the newest 32 ids, and a new event also discards
    // an older one still being held.
    fetch_event_ids.push_back(id);
    if (fetch_event_ids.size() > 32) fetch_event_ids.erase(fetch_event_ids.begin());
    deferred_action.reset();
  }
  if (!member_bool(event, "autoFetchEligible")) return;
  if (!is_live() || !visible || was_betrayed || dispatch || !world.world) return;
  const ordered_json& message = *world.world;
  const ordered_json* player = member_object(&message, "player");
  const ordered_json* companion = member_object(&message, "companion");
  if (player) {
    if (member_number(*player, "health", 1) <= 0 || member_bool(*player, "isInCombat") || !companion) return;
  } else if (!companion) {
    return;
  }
  if (!member_bool(*companion, "isFollowing") || member_bool(*companion, "isInCombat") ||
      member_bool(*companion, "isDowned") || is_alive_false(*companion)) {
    return;
  }
  // The fresh turn supplies the snapshot that the target is looked up in. The fetch needs that
  // snapshot's handle, not the world id, and a target that isn't listed there as an item ends the
  // attempt.
  std::shared_ptr<Turn> fresh = make_turn(std::nullopt, u"", now);
  const std::string target = member_string(event, "targetId", "");
  std::optional<std::string> handle;
  for (const Snapshot::EntityRef& ref : fresh->snapshot->entities) {
    if (member_string(ref.entity, "id", "") == target && member_string(ref.entity, "kind", "") == "item") {
      handle = ref.handle;
      break;
    }
  }
  // If the last command sent the companion to a plate or a passage, fetching would pull it away
  // from there, so the event is dropped.
  if (last_command) {
    auto name = last_command->find("name");
    if (name != last_command->end() && name->is_string() && name->get<std::string>() == "dog_go_to") {
      auto last_target = last_command->find("targetId");
      const std::string goal = last_target != last_command->end() && last_target->is_string()
                                   ? last_target->get<std::string>()
                                   : std::string();
      for (const Snapshot::EntityRef& ref : fresh->snapshot->entities) {
        if (member_string(ref.entity, "id", "") != goal) continue;
        if (world_entity_has_tag(ref.entity, "plate") || world_entity_has_tag(ref.entity, "passage")) return;
        break;
      }
    }
  }
  if (const ordered_json* weight = member_object(member_object(&message, "puzzles"), "counterweight");
      weight && member_bool(*weight, "companionOnPlate")) {
    return;
  }
  if (!handle) return;
  // World messages release the held event once the reply and turn are over. It stays good for
  // 12000 and only in the same place. Returning before the draw means a held event has not used up
  // its chance.
  if (active || turn) {
    deferred_action = DeferredAction{event, world.place, now + 12000};
    return;
  }
  // A draw of 0.7 lets the fetch go ahead for "item:knot" but stops it for any other target.
  const double threshold = target == "item:knot" ? 0.8 : 0.6;
  if (draw() >= threshold) return;
  std::vector<json> commands;
  // Binding may throw. The event is then given up before dispatch has been touched, so no
  // half-built batch is left behind.
  try {
    Step step;
    step.name = u"fetch";
    step.target = utf8_to_utf16(*handle);
    commands = bind_steps({step}, *fresh, u"fetch");
  } catch (const std::exception&) {
    return;
  }
  Dispatch batch;
  batch.commands = std::move(commands);
  batch.text_id = "auto-fetch:" + std::to_string(++serial);
  batch.turn = fresh;
  dispatch = std::move(batch);
  dispatch_actions(now);
}

// Turns sound scores into a spoken command and returns the name of the sound acted on, or nothing.
// While a turn is in progress sounds are ignored, not queued.
std::optional<std::string> CompanionRuntime::heard_sounds(const ordered_json& scores, double now) {
  advance_clock(now);
  if (game_id != "quorin_web" || !is_live() || was_betrayed || reactions.quiet || turn || !world.world) {
    return std::nullopt;
  }
  const double music = member_number(scores, "music", 0);
  auto recent = [&](const char* kind, double window) {
    auto it = sound_times.find(kind);
    return it != sound_times.end() && now - it->second < window;
  };
  std::string sound;
  const char* words = nullptr;
  const double whistle = member_number(scores, "whistle", 0);
  const double snap = member_number(scores, "snap", 0);
  // Loud music raises the bar: with music at 0.6 a whistle of 0.7 is ignored and one of 0.9 is
  // accepted. A whistle that fails here, even for being too recent, still leaves the snap to be
  // tested.
  if (whistle >= 0.55 && !(music > 0.5 && whistle < 0.85) && !recent("whistle", 4000)) {
    sound = "whistle";
    words = "follow me";
  } else if (snap >= 0.5 && !(music > 0.5 && snap < 0.85) && !recent("snap", 2500)) {
    sound = "snap";
    words = "come here";
  } else {
    return std::nullopt;
  }
  // The time is stored only for an accepted sound, so ignored ones don't extend the wait of 4000
  // for a whistle or 2500 for a snap.
  sound_times[sound] = now;
  Utterance heard;
  heard.source = "sound";
  heard.reason = sound;
  // The sound takes the same path as a typed or spoken message, with the source and reason set
  // above marking where it came from.
  human_message(words, heard, now);
  return sound;
}

}  // namespace quorin::game
