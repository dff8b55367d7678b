// The companion's first line in the dog game, prepared while the game's menu
// shows: a brain chat for the departure line, its silent synthesis, the
// "arrival_ready" report, and the line's use when the departure moment comes.
#include "game/runtime/companion_runtime.h"
#include "game/runtime/runtime_rules.h"

#include "conversation/turns/prompt_sections.h"
#include "personality/emotion_list.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin::game {

// Starts at most one preparation: a pending arrival or an earlier report stops later calls. The
// state is applied to the world before the scene and combat checks, so a call refused by those has
// still updated it.
void CompanionRuntime::prepare_arrival(const ordered_json& state, double now) {
  advance_clock(now);
  if (is_disconnected || world_ready || arrival || arrival_reported) return;
  if (game_id != "quorin_web") return;
  if (!world.apply_world(state)) return;
  const ordered_json* scene = member_object(&state, "scene");
  const ordered_json* player = member_object(&state, "player");
  const ordered_json* companion = member_object(&state, "companion");
  if (!scene || member_string(*scene, "cellId", "") != "overworld") return;
  if ((player && member_bool(*player, "isInCombat")) || (companion && member_bool(*companion, "isInCombat"))) return;

  ArrivalPrep prep;
  prep.in_flight = true;
  // Remembered so that use_arrival_line can refuse the line if the player is in another cell by
  // then.
  prep.cell = utf8_to_utf16(member_string(*scene, "cellId", ""));
  prep.started_at = now;
  prep.mailbox = new_mailbox();
  prep.parser = make_reply();

  brain::Chat chat;
  chat.turn = "HUMAN\n" + utf16_to_utf8(world_event_line("jar_departure"));
  // The yes or no completes the catalogue sentence before it; with no visit on record the answer
  // is "no".
  chat.context = "\nCURRENT EMOTIONS\n" + utf16_to_utf8(describe_emotions(emotions)) + catalog_text(18) +
                 (visit && visit->returning ? "yes" : "no") + ".\n";
  chat.temperature = 0.9;
  chat.top_p = 0.95;
  chat.max_tokens = 96;
  chat.keep = false;
  chat.act_first = false;
  chat.act_check = true;
  chat.act_always = true;
  chat.fixed_seed = false;
  prep.ticket = deps.conversation->brain_chat(std::move(chat), mailbox_callback(prep.mailbox, false));
  // Ticket 0 means that the brain didn't take the chat. No arrival is stored then, and the failure
  // report below also keeps prepare_arrival from trying again.
  if (prep.ticket != 0) {
    arrival = std::move(prep);
    return;
  }
  report_arrival(false);
  emit({{"type", "runtime_log"},
        {"component", "arrival-preparation"},
        {"message", "Menu preparation unavailable; use normal arrival"},
        {"error", "brain busy"}});
}

// Handles the finished chat and needs arrival to be set. It ends in one of three ways: the line is
// synthesised in the menu, a failure is reported, or a reply already waiting for the line is
// completed.
void CompanionRuntime::arrival_result(const brain::Result& result, double now) {
  arrival->in_flight = false;
  arrival->ticket = 0;
  if (result.status != 0 || result.cancelled) {
    // Only status 2 is logged here; a cancelled chat or another status passes silently and leaves
    // the text empty.
    if (result.status == 2) {
      emit({{"type", "runtime_log"},
            {"component", "arrival-preparation"},
            {"message", "Menu preparation unavailable; use normal arrival"},
            {"error", result.error}});
    }
  } else if (!is_disconnected) {
    std::deque<std::string> pieces;
    {
      // The swap keeps the lock short: the parser then works on a private list of pieces.
      std::lock_guard<std::mutex> hold(arrival->mailbox->lock);
      pieces.swap(arrival->mailbox->chunks);
    }
    std::string tail;
    arrival->parser->append(take_utf8_pieces(tail, pieces), false);
    // Bytes still held in the tail after the last piece are fed in too, so the end of the line
    // isn't lost.
    if (!tail.empty()) arrival->parser->append(utf8_to_utf16(tail), false);
    bool accepted = false;
    try {
      ReplyPlan plan = arrival->parser->plan();
      accepted = true;
      // The line must be speech alone: any step other than "none" rejects it, as does text that
      // fails the letter rule or a plan that throws.
      for (const Step& step : plan.steps) {
        if (step.name != u"none") accepted = false;
      }
      accepted = accepted && spoken_letter_rule().test(arrival->parser->spoken);
    } catch (const std::exception&) {
      accepted = false;
    }
    if (accepted) {
      arrival->text = arrival->parser->spoken;
      arrival->style = arrival->parser->style ? arrival->parser->style->style : u"happy";
      emit({{"type", "runtime_log"},
            {"component", "arrival-preparation"},
            {"message", "Arrival line prepared silently in menu"},
            {"elapsedMs", now - arrival->started_at}});
    }
  }
  if (!world_ready) {
    // In the menu a good line is only synthesised here. Its success is reported later by
    // announce_arrival, once audio exists, whereas a missing line is reported as failed at once.
    if (!arrival->text.empty()) {
      const ToneGuess tone = infer_reply_tone(arrival->style, arrival->text, u"");
      deps.conversation->speak_game_text(arrival->text, to_stream_voice({tone.tone, tone.emotion, tone.intensity}), now);
    } else {
      arrival->announced = true;
      report_arrival(false);
    }
  }
  if (active && active->fast_reply && active->reason == std::optional<std::string>("arrival:wait")) {
    // use_arrival_line parked this reply because the departure came while the chat was still
    // running. It is moved out and its waiting mark removed before it starts for real.
    Active waiting = std::move(*active);
    active.reset();
    waiting.reason.reset();
    const std::string moment = waiting.cue ? *waiting.cue : std::string("jar_departure");
    if (!arrival->text.empty()) {
      // Text and style are copied because resetting the arrival destroys the originals.
      const std::u16string text = arrival->text;
      const std::string style = utf16_to_utf8(arrival->style);
      arrival.reset();
      waiting.fast_reply = false;
      start_reply(std::move(waiting), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", moment}}, now);
      deliver_fast_reply(*active, text, moment, style, now);
    } else {
      arrival.reset();
      // No usable line came, so the departure is sent as an ordinary event and the brain writes
      // one now.
      Utterance event;
      event.source = "event";
      event.reason = moment;
      event.temperature = 0.9;
      human_message(utf16_to_utf8(world_event_line(moment)), event, now);
    }
  }
}

// Safe to call repeatedly: while the synthesis is neither complete with audio nor failed, it
// changes nothing and the next call looks again.
void CompanionRuntime::announce_arrival() {
  if (!arrival || arrival->in_flight || arrival->announced || world_ready) return;
  const PreparedSpeech speech = deps.conversation->prepared_speech();
  if (speech.pending && speech.finished && !speech.failed && speech.audio > 0) {
    arrival->announced = true;
    report_arrival(true);
  } else if (speech.failed) {
    arrival->announced = true;
    report_arrival(false);
  }
}

// The flag makes the first report final, so the game can't hear "ready" and later "failed" for the
// same arrival.
void CompanionRuntime::report_arrival(bool ready) {
  if (arrival_reported) return;
  arrival_reported = true;
  emit({{"type", "arrival_ready"}, {"ready", ready}, {"failed", !ready}});
}

// Returns true when it has taken over the departure moment. False means that the caller must
// provide the line: nothing was prepared, the cell differs, or the chat ended without usable text.
bool CompanionRuntime::use_arrival_line(double now) {
  if (!arrival || !world.world) return false;
  const ordered_json* scene = member_object(world.world.get(), "scene");
  const std::u16string cell = utf8_to_utf16(scene ? member_string(*scene, "cellId", "") : std::string());
  if (cell != arrival->cell || (!arrival->in_flight && arrival->text.empty())) return false;
  Active reply = runtime_reply(now);
  reply.cue = "jar_departure";
  last_companion_line_at = now;
  if (arrival->in_flight) {
    // Parks a reply under the reason "arrival:wait", the exact string that arrival_result looks
    // for when the chat ends. Change both together.
    reply.fast_reply = true;
    reply.reason = "arrival:wait";
    active = std::move(reply);
    return true;
  }
  const std::u16string text = arrival->text;
  const std::string style = utf16_to_utf8(arrival->style);
  arrival.reset();
  start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", "jar_departure"}},
              now);
  deliver_fast_reply(*active, text, "jar_departure", style, now);
  return true;
}

}  // namespace quorin::game
