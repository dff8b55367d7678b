// One finished utterance of the human: the enough, quiet and talk commands, the
// turn it belongs to, pointing follow-ups, the reply it starts with its log,
// memory, visit and social bookkeeping, and the route it takes: a fixed answer,
// a direct plan of game commands, or a language-model reply.
#include "game/runtime/companion_runtime.h"
#include "game/runtime/runtime_rules.h"

#include <algorithm>

#include "conversation/turns/prompt_sections.h"
#include "game/world/live/utterance_evidence.h"
#include "personality/emotion_list.h"
#include "text/builtin_texts.h"
#include "text/praise.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin::game {

namespace {

// Counted in UTF-16 units, not characters.
constexpr std::size_t kUtteranceUnits = 1600;

std::string string_member(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A short record of the entity for the log. Null stands for "nothing there", so the log tells it
// apart from an entity with empty fields.
nlohmann::ordered_json candidate_summary(const nlohmann::ordered_json* focus, const char* key) {
  if (!focus || !focus->is_object()) return nullptr;
  auto it = focus->find(key);
  if (it == focus->end() || !it->is_object()) return nullptr;
  const nlohmann::ordered_json& entity = *it;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = member_string(entity, "id", "");
  out["name"] = member_string(entity, "name", "");
  out["kind"] = member_string(entity, "kind", "");
  if (auto position = entity.find("position"); position != entity.end()) out["position"] = *position;
  if (auto distance = entity.find("distance"); distance != entity.end() && distance->is_number()) {
    out["distance"] = *distance;
  }
  return out;
}

// Goes through text to turn insertion-ordered keys into sorted ones, the form that commands and
// logs use here. A null value comes out as null.
nlohmann::json to_sorted(const nlohmann::ordered_json& value) { return nlohmann::json::parse(value.dump()); }

std::string json_string_literal(std::u16string_view text) { return nlohmann::json(utf16_to_utf8(text)).dump(); }

}  // namespace

// Elements that are not objects are skipped, and a malformed plan gives an empty list.
// human_message still treats an empty list as a plan, so such an utterance goes to plan_route and
// not to the language model.
std::vector<Step> steps_from_plan(const nlohmann::ordered_json& plan) {
  std::vector<Step> steps;
  if (!plan.is_object()) return steps;
  auto list = plan.find("steps");
  if (list == plan.end() || !list->is_array()) return steps;
  for (const nlohmann::ordered_json& element : *list) {
    if (!element.is_object()) continue;
    Step step;
    step.name = utf8_to_utf16(member_string(element, "name", ""));
    step.target = utf8_to_utf16(member_string(element, "target", "-"));
    auto args = element.find("args");
    step.args = args != element.end() && args->is_object() ? to_sorted(*args) : nlohmann::json::object();
    steps.push_back(std::move(step));
  }
  return steps;
}

// The id is passed apart from the command, and the rest is compared by target and arguments.
// Missing arguments equal an empty object, so a command without any matches one that carries {}.
bool same_command(const std::string& id, const nlohmann::json& command, const nlohmann::json& other) {
  auto arguments = [](const nlohmann::json& value) {
    auto it = value.find("arguments");
    return it != value.end() ? *it : nlohmann::json::object();
  };
  return id == string_member(other, "id") && string_member(command, "targetId") == string_member(other, "targetId") &&
         arguments(command) == arguments(other);
}

// Tells the language model that a sound was heard, not words. Without a bound command it returns
// nothing, and plan_route falls back to the fixed answer. Every kind other than "snap" is worded
// as a whistle.
std::u16string CompanionRuntime::sound_note(const std::string& kind, bool bound) const {
  if (!bound) return {};
  const bool snap = kind == "snap";
  std::string note = "\nHEARD, NOT SAID: the human just ";
  note += snap ? "snapped their fingers" : "whistled";
  note += catalog_text(22);
  note += snap ? "come to them" : "follow them";
  note += catalog_text(23);
  note += utf16_to_utf8(describe_emotions(emotions));
  note += ".\n";
  return utf8_to_utf16(note);
}

// Takes finished human words and, with source "event", the prompts that tick writes. Events skip
// the commands, the plans and the social bookkeeping and end in generate_reply. The order matters:
// the turn and the question are fetched before the old reply is cancelled, and the new reply is
// installed before a route is chosen.
void CompanionRuntime::human_message(const std::string& raw, const Utterance& utterance, double now) {
  advance_clock(now);
  std::u16string text(trim_utf16(utf8_to_utf16(raw)));
  if (text.size() > kUtteranceUnits) {
    // If unit 1599 is the first half of a pair, the cut moves to 1599 and the whole character
    // goes.
    std::size_t cut = kUtteranceUnits;
    // Never leave half a surrogate pair at the end.
    if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    text.resize(cut);
  }
  const bool event = utterance.source == "event";
  const bool companion_game = game_id == "quorin_web";
  const bool blocked = (active && (active->uninterruptible || active->dying_words)) ||
                       (line && (line->uninterruptible || line->kind == "dying words"));
  // An uninterruptible reply or dying words shut out the human but not events.
  if ((blocked && !event) || !is_live() || text.empty() || !world.world) return;

  bool quiet_command = false;
  bool talk_command = false;
  if (event) {
    idle_prefill_at = -1;
  } else {
    deferred_action.reset();
    // Handled ahead of everything else: speech, turn and pending moments are dropped and the
    // method returns, with no reply and nothing entered in memory.
    if (is_enough_request(text)) {
      last_human_at = now;
      last_player_move_at = now;
      reactions.pending = nullptr;
      if (social) social->clear_question();
      cancel_assistant("speech stop", now);
      drop_turn(std::nullopt, now);
      emit({{"type", "playback_stop"}, {"reason", "speech stop"}});
      wyrm_victory_due = false;
      return;
    }
    note_asked_question();
    idle_prefill_at = -1;
    idle_armed = true;
    last_human_at = now;
    reactions.pending = nullptr;
    // Tested for human words only, so the text of an event can't switch the chatter preference.
    quiet_command = quiet_command_rule().test(text);
    talk_command = talk_command_rule().test(text);
  }
  if (quiet_command || talk_command) set_quiet(quiet_command);

  std::shared_ptr<Turn> found;
  // The closed turn is preferred, then the open one: their snapshots show the world at the time
  // the human spoke, which is what "that one" refers to. A new snapshot is taken only when neither
  // is cached.
  if (utterance.closed_turn_id) {
    if (auto it = turns.find(*utterance.closed_turn_id); it != turns.end()) found = it->second;
  }
  if (!found && utterance.turn_id) {
    if (auto it = turns.find(*utterance.turn_id); it != turns.end()) found = it->second;
  }
  if (!found) found = make_turn(utterance.turn_id, text, now);
  const std::shared_ptr<Turn> reply_turn = found;
  const Snapshot& snapshot = *reply_turn->snapshot;
  // Read from the snapshot, not from the live game id; the two can differ when the game changed
  // after the turn began.
  const bool snapshot_companion_game = member_string(*snapshot.world, "gameId", "") == "quorin_web";

  if (snapshot_companion_game && !event && actions.clarify) {
    if (std::optional<std::string> id = actions.clarify(text, snapshot)) world.note_referent("discussed", *id);
  }

  bool pointing_followup = false;
  // A follow-up counts only in the same place and within 30 seconds of the last pointing question.
  // One asked at 10000 still carries a follow-up at 40000.
  if (companion_game && !event && pointing_context && pointing_context->place == snapshot.place &&
      now - pointing_context->at <= 30000) {
    pointing_followup = pointing_followup_rule().test(text);
  }
  bool status_question = false;
  if (!event) {
    // Each pointing question or follow-up renews the time, so a chain can go on; any other human
    // utterance ends it.
    if (companion_game && (pointing_followup || is_pointing_question(text))) {
      pointing_context = PointingContext{snapshot.place, now};
    } else {
      pointing_context.reset();
    }
    status_question = actions.is_status_question ? actions.is_status_question(text) : false;
  }

  std::string text_id;
  // A spoken turn keeps its id when it is delivered again, which is how repeats are recognised
  // below. Text without a turn gets a fresh serial.
  if (utterance.turn_id) {
    text_id = *utterance.turn_id;
  } else if (utterance.closed_turn_id) {
    text_id = *utterance.closed_turn_id;
  } else {
    text_id = "text-" + std::to_string(++serial);
  }

  std::optional<SocialQuestion> question = reply_turn->asked;
  // When a text is delivered again, its turn may no longer carry the question; social_answers
  // still knows which question the text answered.
  if (!question) {
    for (const SocialAnswer& answer : social_answers) {
      if (answer.text_id == text_id) {
        question = answer.question;
        break;
      }
    }
  }
  if (!event) {
    last_player_move_at = now;
    if (social) social->clear_question();
  }

  // reply_turn and question are held locally by now, so cancelling the old reply and dropping the
  // turn can't take them away.
  cancel_assistant("superseded", now);
  drop_turn(std::nullopt, now);

  // The first delivery of an id gives 1, the second 2. The number travels with the batch as its
  // revision.
  const std::int32_t repeat_count = ++utterance_counts[text_id];
  utterance_order.push_back(text_id);
  while (utterance_order.size() > 64) {
    utterance_counts.erase(utterance_order.front());
    utterance_order.pop_front();
  }

  Active reply;
  reply.request_id = "game:" + std::to_string(++serial);
  reply.requested_at = now;
  reply.first_audio_at = -1;
  reply.awaiting_reply = true;
  reply.temperature = utterance.temperature;
  reply.uninterruptible = utterance.uninterruptible;
  reply.struck_voice = was_betrayed;
  reply.pointing_followup = pointing_followup;
  reply.turn = reply_turn;
  reply.text_id = text_id;
  reply.repeat_count = repeat_count;
  reply.status_question = status_question;
  reply.text = text;
  reply.source = utterance.source;
  reply.turn_id = utterance.turn_id.value_or("");
  reply.closed_turn_id = utterance.closed_turn_id.value_or("");
  if (utterance.reason) {
    reply.reason = utterance.reason;
    if (scene_line(utterance.reason)) reply.cue = utterance.reason;
  }
  // The closed turn's id is used if there is one, as in the search for the turn above.
  const std::string& close_key = !reply.closed_turn_id.empty() ? reply.closed_turn_id : reply.turn_id;
  if (auto it = turn_close_times.find(close_key); it != turn_close_times.end()) reply.closed_at = it->second;

  // Puts what the snapshot saw under the pointer beside what is there now, so a wrong target can
  // be traced to a world that moved on between the two.
  if (snapshot_companion_game && !event) {
    json log = {{"type", "runtime_log"},
                {"component", "pointer"},
                {"requestId", reply.request_id},
                {"source", utterance.source},
                {"text", utf16_to_utf8(text)},
                {"pointingFollowup", pointing_followup},
                {"snapshotSeq", snapshot.seq},
                {"capturedAt", snapshot.at},
                {"currentSeq", world.last_seq}};
    log["turnId"] = !reply.closed_turn_id.empty() ? json(reply.closed_turn_id)
                                                  : (!reply.turn_id.empty() ? json(reply.turn_id) : json(nullptr));
    const ordered_json* focus = member_object(snapshot.world.get(), "focus");
    if (focus) {
      if (auto hit = focus->find("rayHit"); hit != focus->end()) log["rayHit"] = to_sorted(*hit);
      if (auto ray = focus->find("ray"); ray != focus->end()) log["ray"] = to_sorted(*ray);
    }
    auto thrown = snapshot.referents.is_object() ? snapshot.referents.find("thrown") : snapshot.referents.end();
    log["lastThrown"] = snapshot.referents.is_object() && thrown != snapshot.referents.end() ? to_sorted(*thrown)
                                                                                              : json(nullptr);
    log["target"] = to_sorted(candidate_summary(focus, "lookTarget"));
    log["ground"] = to_sorted(candidate_summary(focus, "lookSurface"));
    const ordered_json* live_focus = member_object(world.world.get(), "focus");
    log["currentTarget"] = to_sorted(candidate_summary(live_focus, "lookTarget"));
    log["currentGround"] = to_sorted(candidate_summary(live_focus, "lookSurface"));
    emit(std::move(log));
  }

  if (companion_game && !event) reply.praise = is_praise(text);
  if (social && !event) reply.feedback = apply_feedback(text, text_id);
  CachedMemoryStore& memory = deps.conversation->memory_store();
  memory.observe(text, utf8_to_utf16(text_id), utf8_to_utf16(utterance.source));
  if (!event && utterance.source != "sound" && visit) {
    visit->note_jar_departure_words("human", utf16_to_utf8(text), text_id);
  }

  // Filled from the reply's fields before the reply is moved into start_reply; the same goes for
  // has_feedback.
  json start = {{"type", "assistant_start"}, {"source", utterance.source}};
  if (!reply.turn_id.empty()) start["turnId"] = reply.turn_id;
  if (!reply.closed_turn_id.empty()) start["closedTurnId"] = reply.closed_turn_id;
  if (reply.closed_at) start["closedAt"] = *reply.closed_at;
  if (utterance.reason) start["reason"] = *utterance.reason;
  const bool has_feedback = reply.feedback.has_value();
  start_reply(std::move(reply), std::move(start), now);

  const bool throw_words = companion_game && throw_words_rule().test(text);

  // Plan choice.
  std::optional<std::vector<Step>> steps;
  ordered_json plan = nullptr;
  // Immediate plans are tried even when companion_replies is off or the words speak of throwing;
  // the second stage below is not.
  if (!(quiet_command || talk_command || status_question || event)) {
    plan = immediate_plan(text, *reply_turn);
    if (!plan.is_null()) steps = steps_from_plan(plan);
  }
  // Words about throwing skip both the fast plan and the command parser, so without an immediate
  // plan they go to the language model.
  if (!steps && !(event || throw_words || status_question || !companion_replies || quiet_command || talk_command)) {
    plan = fast_plan(text, *reply_turn);
    if (plan.is_object() && plan.contains("steps")) {
      steps = steps_from_plan(plan);
    } else {
      // Reached when the fast plan has no steps. The plan object keeps its value and is still
      // handed to plan_route.
      steps = parse_command(text, *reply_turn);
    }
  }

  if (question && !event) {
    // The key depends only on the question, so the answer and any later note about it are filed
    // under the same key.
    const std::u16string key = u"game:social:" + utf8_to_utf16(question->key);
    // Only words that are nothing else count as the answer: no command, plan, status question or
    // feedback.
    if (!quiet_command && !talk_command && !steps && !status_question && !has_feedback &&
        is_substantive_reply(text)) {
      const std::string memory_text = "Quorin asked: " + json_string_literal(question->question) +
                                      " The human answered: " + json_string_literal(text);
      memory.remember_world(utf8_to_utf16(memory_text), key);
      // An earlier entry for the same text is removed first, so each text id has one entry at
      // most. One entry is added per call, so one removal is enough to hold the list at eight.
      social_answers.erase(std::remove_if(social_answers.begin(), social_answers.end(),
                                          [&](const SocialAnswer& answer) { return answer.text_id == text_id; }),
                           social_answers.end());
      social_answers.push_back({text_id, *question});
      if (social_answers.size() > 8) social_answers.erase(social_answers.begin());
    } else {
      // This delivery is not an answer after all. If an earlier one of the same text was recorded
      // as such, a note about that answer is stored in its place under the key.
      for (const SocialAnswer& answer : social_answers) {
        if (answer.text_id != text_id) continue;
        const std::string memory_text =
            "The previously recorded answer to " + json_string_literal(answer.question.question) + catalog_text(24);
        memory.remember_world(utf8_to_utf16(memory_text), key);
        break;
      }
    }
    deps.conversation->persist_memory();
  }

  // The routes below dereference active, so a reply that has ended by now gets none.
  if (!active) return;
  if (quiet_command || talk_command) {
    deliver_fast_reply(*active, quiet_command ? u"All right." : u"I will keep an eye out.", "chatter preference",
                       "neutral", now);
    return;
  }
  if (steps) {
    plan_route(text, reply_turn, text_id, repeat_count, utterance, *steps, plan, now);
    return;
  }
  generate_reply(*active, text, now);
}

// Binds the steps, decides whether the command is new, repeated or already under way, dispatches
// it where needed, and then answers: through the language model when there is a note about the
// commands, otherwise with the plan's fixed words.
void CompanionRuntime::plan_route(std::u16string_view text, const std::shared_ptr<Turn>& route_turn,
                                  const std::string& text_id, std::int32_t repeat_count, const Utterance& utterance,
                                  const std::vector<Step>& steps, const ordered_json& plan, double now) {
  if (route_turn->asked && social) social->clear_question();
  std::vector<json> commands;
  try {
    // Binding comes first because it can throw when a target is gone. At that point nothing has
    // been logged as requested and the running batch is untouched.
    commands = bind_steps(steps, *route_turn, text);
    std::string recent;
    if (utterance.source == "sound") {
      recent = std::string("Human ") + (utterance.reason == std::optional<std::string>("whistle") ? "whistled"
                                                                                               : "snapped their fingers") +
               " for Quorin.";
    } else {
      recent = "Human requested: " + utf16_to_utf8(text);
    }
    world.push_recent(utf8_to_utf16(recent));
    if (!commands.empty()) {
      std::string continuity;
      // Continuity is worked out for single commands only; a plan of several steps is always
      // treated as new.
      if (game_id == "quorin_web" && commands.size() == 1) {
        const json& command = commands.front();
        const std::string id = string_member(command, "id");
        static const char* const repeatable[] = {"dog_fetch", "dog_pick_up", "dog_loot", "dog_sniff",
                                                 "dog_investigate"};
        const bool is_repeatable =
            std::any_of(std::begin(repeatable), std::end(repeatable), [&](const char* name) { return id == name; });
        // The same repeatable order in the same place while it is still running. Asking for a
        // second dog_fetch on the same target leaves the running one alone, unless the words match
        // the restart rule.
        if (dispatch && dispatch->turn && dispatch->turn->snapshot &&
            dispatch->turn->snapshot->place == route_turn->snapshot->place && dispatch->commands.size() == 1 &&
            is_repeatable && same_command(id, command, dispatch->commands.front())) {
          continuity = restart_words_rule().test(text) ? "restarting" : "continuing";
        } else if (last_command) {
          const std::string scene = string_member(*last_command, "scene");
          auto at_member = last_command->find("at");
          const double at = at_member != last_command->end() && at_member->is_number() ? at_member->get<double>() : 0;
          // The last command must be from this scene and at most 30 seconds old: one at 50000
          // counts until 80000. A time ahead of the clock is refused.
          if (scene == utf16_to_utf8(route_turn->snapshot->place) && !(clock - at > 30000) && !(clock < at)) {
            // last_command keeps the command's id under "name", while same_command reads "id". The
            // copy is relabelled so that the stored record stays as it was.
            json copy = *last_command;
            copy["id"] = string_member(*last_command, "name");
            auto flag = [&](const char* key) {
              auto it = copy.find(key);
              return it != copy.end() && it->is_boolean() && it->get<bool>();
            };
            // Only a finished command tells anything about a repeat. Success and failure are kept
            // apart so that the reply can treat a second request differently.
            if (same_command(id, command, copy) && flag("terminal")) {
              continuity = flag("succeeded") ? "previously_succeeded" : "retry_after_failure";
            }
          }
        }
      }
      if (active) active->continuity = continuity;
      // "continuing" is the one case that sends nothing; the running batch goes on with its
      // progress. Every other value, the empty one included, replaces it.
      if (continuity != "continuing") {
        cancel_companion_actions("new action", now);
        Dispatch batch;
        // Copied and not moved: command_note below still needs the list.
        batch.commands = commands;
        batch.text_id = text_id;
        batch.revision = repeat_count;
        batch.turn = route_turn;
        dispatch = std::move(batch);
        dispatch_actions(now);
      }
    }
  } catch (const std::exception& error) {
    // The reply may have ended before the error was thrown, hence the test. The human hears the
    // fixed sentence; the error's own text goes along only as the reason.
    if (active) deliver_fast_reply(*active, u"That target is no longer available.", error.what(), "neutral", now);
    return;
  }
  if (!active) return;
  // A note means the language model words the answer, knowing what was ordered. An empty one means
  // the fixed answer below will do.
  const std::u16string note = utterance.source == "sound"
                                  ? sound_note(utterance.reason.value_or(""), !commands.empty())
                                  : command_note(commands, *route_turn, plan);
  if (!note.empty()) {
    // For "continuing", dispatch is still the earlier batch, so the reply is tied to the utterance
    // that started it. With no batch left, this utterance's own id is used.
    active->command_text_id = dispatch ? dispatch->text_id : text_id;
    active->note = note;
    active->plan_settled = true;
    generate_reply(*active, text, now);
    return;
  }
  std::u16string reply_text;
  std::string reason;
  // Steps from parse_command can come without a plan object; both strings then stay empty.
  if (plan.is_object()) {
    reply_text = utf8_to_utf16(member_string(plan, "reply", ""));
    reason = member_string(plan, "reason", "");
  }
  deliver_fast_reply(*active, reply_text, reason, "neutral", now);
}

}  // namespace quorin::game
