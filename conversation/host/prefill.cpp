// Warming the brain up before the user speaks or types: the idle prefill of the
// jar context, the prefill of words being typed, and the tick's upkeep of every
// prefill with its report to the page.
#include <algorithm>
#include <limits>

#include "conversation/host/conversation.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

constexpr double kTypingDelayMs = 150;
constexpr double kTypingExpiryMs = 30000;
constexpr double kPrefillRetryMs = 100;
constexpr double kIdlePrefillRetryMs = 1000;
constexpr double kRestoreLimitMs = 30000;
constexpr double kIdleRescheduleMs = 4000;

}  // namespace

void Conversation::note_voice_activity(double now) {
  // A negative time means no activity yet; starting from now keeps the first call from counting as
  // a long silence.
  if (activity_at < 0) activity_at = now;
  // Read before idle is cleared below. Either the silence measured here, while unfocused, or the
  // stored flag counts as having been idle.
  const bool was_idle = !focused && now - activity_at >= kIdleAfterMs ? true : idle;
  idle = false;
  activity_at = now;
  if (was_idle && summoned && !in_game && !state_text.empty()) {
    // Waits until the state text has been stable for 4 s. With a change at 10000 and activity at
    // 11000 the prefill is due at 14000; with activity at 20000 it is due at once.
    idle_prefill_due = std::max(now, state_changed_at + kIdleRescheduleMs);
  }
}

// Empty when there is no summoning list or when it already holds summoning_limit turns.
std::u16string Conversation::open_summoning_cue() const {
  if (summoning_turns && summoning_turns->size() < summoning_limit) return summoning_cue_text();
  return {};
}

// Joins the parts in a fixed order: context, cue or listed text, the HUMAN line, local time, then
// the words so far. The words come last, so a longer partial extends the earlier prompt and leaves
// its beginning unchanged.
std::string Conversation::typing_prompt(const HumanTurn& turn, std::u16string_view partial,
                                        std::string_view prefix) const {
  std::u16string text;
  // With live context allowed the context travels beside the prompt, not in it.
  if (!turn.live_allowed) text += turn.context;
  if (!prefix.empty()) {
    // The separate has_value flag keeps a missing list distinct from an empty one, which value_or
    // alone would merge.
    const SummoningRecord record{summoning_turns.value_or(std::vector<std::u16string>{}), summoning_turns.has_value(),
                                 summoning_limit};
    text += find_listed_text_utf16(record, utf8_to_utf16(prefix));
  } else {
    text += open_summoning_cue();
  }
  text += u"HUMAN\n";
  text += utf8_to_utf16(turn.local_time);
  text += partial;
  return utf16_to_utf8(text);
}

// Returns true only when a prefill has started. False covers both a busy or unsuitable moment and
// a refused start, and prefill_upkeep retries after either.
bool Conversation::prefill_idle() {
  const double now = now_ms;
  if (!check_idle(now)) return false;
  if (!jar_visible || !summoned || in_game || state_text.empty() || idle_typing != 0 || jar_suspended ||
      restoring_jar || voice_turn_open || turn_pending || typing_turn || (active_reply && response->busy()) ||
      pending_message || contemplation_active) {
    return false;
  }
  idle_prefill_text = state_text;
  HumanTurn turn;
  turn.context = prompt_context(state_text, {});
  turn.live_allowed = true;
  // The context travels in turn because live_allowed is set, so the prompt itself holds just the
  // cue and the HUMAN line. Ticket 0 means nothing was started.
  idle_typing = start_typing(turn, utf16_to_utf8(open_summoning_cue()) + "HUMAN\n", true);
  if (idle_typing == 0) return false;
  idle_typing_cancelled = false;
  idle_prefill_at = now;
  return true;
}

// Even a message without text counts as activity: the pending return and the continuation are
// dropped before the text is looked at.
void Conversation::human_typing(const Json& message, double now) {
  pending_return.reset();
  cancel_continuation("activity", now);
  // Typing cuts off only speech the companion began by itself. With a reply active its own source
  // decides; otherwise the source of the last reply waiting in pending_heard does. An ordinary
  // answer plays on.
  if (active_reply ? active_reply->source == "continuation" || active_reply->source == "game_return"
                   : pending_heard && pending_heard->source == "continuation") {
    abort_reply("human typing", false, false, 0, now);
  }
  const auto typed = message.find("text");
  if (typed == message.end() || !typed->is_string()) return;
  std::u16string text = utf8_to_utf16_strict(typed->get_ref<const std::string&>());
  if (trim_utf16(text).empty()) {
    typing_turn.reset();
    return;
  }
  cancel_emotion_appraisal(false, now);
  // Leaves an already open typing turn as it is; its expiry in prefill_upkeep still removes it.
  if (!summoned || !jar_visible || jar_suspended || contemplation_active || !response->loaded() || active_reply ||
      voice_turn_open || state_text.empty() || has_asleep_mood(state_text)) {
    return;
  }
  // Mood, context and local time are fixed at the first keystroke, so later prompts of this turn
  // differ only in the typed words.
  if (!typing_turn) {
    TypingTurn opened;
    const WakeState wake = wake_state_lines(prompt_mood(), summoned, false, {}, draw_other());
    opened.turn.opened_at = now;
    opened.turn.sleep_mode = wake.outcome;
    opened.turn.mood_lines = wake.text;
    opened.turn.context = prompt_context(opened.turn.mood_lines, {});
    opened.turn.live_allowed = summoned && !in_game;
    opened.turn.local_time = services.local_time();
    typing_turn = std::move(opened);
  }
  typing_turn->text = std::move(text);
  // Later keystrokes do not push the start back. Keys at 0 and 100 ms give one prefill due at 150,
  // not 250, and it uses the newest text.
  if (typing_turn->due < 0) typing_turn->due = now + kTypingDelayMs;
  typing_turn->expires = now + kTypingExpiryMs;
}

// In the due and retry times a negative value means nothing is scheduled. Each is cleared before
// its attempt, so an attempt runs once unless a failure sets a new time.
void Conversation::prefill_upkeep(double now) {
  const auto resume_inspection = [&] {
    inspection_suspended = false;
    if (!inspection && inspection_due < 0) inspection_due = now + kPrefillRetryMs;
  };

  // The jar context after a game.
  if (restoring_jar) {
    if (restore_retry_at >= 0 && restore_retry_at <= now) {
      restore_retry_at = -1;
      // Ticket 0 means the request was not taken; it is tried again after 100 ms.
      restore_typing = response->typing(restore_prefill_text, false, std::numeric_limits<std::size_t>::max(),
                                        restore_live);
      if (restore_typing == 0) restore_retry_at = now + kPrefillRetryMs;
    }
    // The limit runs from the start of the restoration and covers all retries. Once restoring_jar
    // is false, a late result no longer counts as a restoration.
    if (now - restore_started_at > kRestoreLimitMs) {
      restoring_jar = false;
      restore_failed = true;
      send({{"type", "brain_prefill"}, {"restored", false}, {"error", "Jar response cache restoration timed out"}}, now);
      resume_inspection();
    }
  }

  // Words being typed in the page.
  if (typing_turn) {
    if (typing_turn->expires <= now) {
      typing_turn.reset();
    } else if (typing_turn->due >= 0 && typing_turn->due <= now) {
      // If the conditions below do not hold, this start is dropped and the next keystroke
      // schedules another.
      typing_turn->due = -1;
      if (!active_reply && !pending_message && !voice_turn_open && typing_prefill &&
          typing_turn->turn.sleep_mode != kStillAsleep) {
        const std::string prompt = typing_prompt(typing_turn->turn, typing_turn->text, {});
        if (start_typing(typing_turn->turn, prompt, false) == 0) typing_turn->due = now + kPrefillRetryMs;
      }
    }
  }

  // The jar context while nothing happens.
  if (idle_prefill_due >= 0 && idle_prefill_due <= now) {
    idle_prefill_due = -1;
    // An empty or asleep state ends the retries; any other refusal is tried again each second.
    if (!state_text.empty() && !has_asleep_mood(state_text) && !prefill_idle()) {
      idle_prefill_due = now + kIdlePrefillRetryMs;
    }
  }

  // The open voice turn.
  if (turn_prefill_retry >= 0 && turn_prefill_retry <= now) {
    turn_prefill_retry = -1;
    const auto found = human_turns.find(voice_turn_id);
    if (turn_pending && prefill_budget > 0 && typing_prefill && !active_reply && !pending_message && !restoring_jar &&
        !jar_suspended && found != human_turns.end() && !found->second.prefill_deferred &&
        found->second.sleep_mode != kStillAsleep) {
      // Spent on the attempt, whatever its outcome, so failing prefills cannot repeat without end.
      --prefill_budget;
      start_turn_prefill(voice_turn_id, found->second, found->second.prefilled_partial, now);
    }
  }

  // One finished prefill.
  const std::optional<brain::Typing> result = response->poll_typing();
  if (!result) return;
  const bool succeeded = !result->failed && result->error.empty();
  if (idle_typing != 0 && idle_typing == result->ticket) {
    // Must be cleared on failure too, because prefill_idle refuses to start while it is nonzero.
    idle_typing = 0;
    if (succeeded) {
      idle_prefilled = true;
      idle_prefilled_at = now;
    } else if (idle_prefill_due < 0 && !voice_turn_open && !active_reply && !pending_message &&
               !state_text.empty() && !has_asleep_mood(state_text) && !jar_suspended && check_idle(now)) {
      idle_prefill_due = now + kIdlePrefillRetryMs;
    }
  }
  typing_tickets.erase(result->ticket);
  if (result->ticket == turn_typing && turn_pending && prefill_budget > 0 && !succeeded) {
    turn_prefill_retry = now + kPrefillRetryMs;
  }
  if (restoring_jar && result->ticket == restore_typing) {
    if (succeeded) {
      restoring_jar = false;
      send({{"type", "brain_prefill"},
            {"restored", true},
            {"how", result->how},
            {"tokens", result->tokens},
            {"reused", result->reused_tokens},
            {"ms", result->ms},
            {"wallMs", now - restore_started_at}},
           now);
      resume_inspection();
      emotion_state.last_note_at = now;
      next_appraisal_at = now;
      // A return held back until later may now happen at once; one already due keeps its time.
      if (pending_return && pending_return->due > now) pending_return->due = now;
    } else {
      // A prefill that was accepted but failed takes the same retry path as a refused one, still
      // under the 30 s limit.
      restore_retry_at = now + kPrefillRetryMs;
    }
  }
  if (result->reply_marked && heard_reply) heard_reply.reset();
  // Sent for every finished prefill, so a successful restoration gives the page two brain_prefill
  // messages: the restored one, then this.
  Json report = {{"type", "brain_prefill"},     {"partial", true},          {"how", result->how},
                 {"tokens", result->tokens},   {"reused", result->reused_tokens}, {"ms", result->ms},
                 {"skipped", result->failed}, {"cached", result->reused}};
  if (!result->message.empty()) report["why"] = result->message;
  if (!result->error.empty()) report["error"] = result->error;
  send(std::move(report), now);
}

}  // namespace quorin
