// The voice session's events: turns opening and closing, partial words that
// keep the brain's prefill fresh, barge-in, the final words and sounds heard
// around the jar.
#include <array>

#include "conversation/host/conversation.h"
#include "text/action_input.h"
#include "text/json_members.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

// The budget is filled again when a turn opens and whenever new partial words start a prefill.
constexpr std::int32_t kTurnPrefillAttempts = 40;
constexpr double kPrefillRetryMs = 100;
constexpr double kDeferredReturnMs = 60000;
constexpr double kRestoredReturnDelayMs = 250;

// The quotes are part of each entry, so the raw text can be searched before it is parsed. A match
// may sit anywhere in the message, which is why voice_event reads the real type afterwards.
constexpr std::array<std::string_view, 12> kQuotedTypes = {
    "\"prefill_ready\"", "\"user_message\"", "\"turn_close\"", "\"barge_in\"",   "\"turn_open\"",      "\"partial\"",
    "\"turn_pause\"",    "\"turn_resume\"",  "\"turn_drop\"",  "\"turn_reset\"", "\"sound_observed\"", "\"turn_silent\""};

bool is_silent_unit(char16_t c) {
  switch (c) {
    case u'\t': case u'\n': case u'\v': case u'\f': case u'\r': case u' ': case u'\u00A0': case u'\u1680':
    case u'\u2028': case u'\u2029': case u'\u202F': case u'\u205F': case u'\u3000': case u'\uFEFF': case u'\u2026':
    case u'!': case u',': case u'-': case u'.': case u':': case u';': case u'?':
      return true;
    default:
      // The range of typographic spaces, from en quad to hair space.
      return c >= u'\u2000' && c <= u'\u200A';
  }
}

// Narrower than the silent set: a hyphen at the end, for example, stays part of the words.
bool is_trailing_pause(char16_t c) {
  return c == u'\t' || c == u'\n' || c == u' ' || c == u'!' || c == u',' || c == u'.' || c == u':' || c == u';' ||
         c == u'?' || c == u'\u2026';
}

// A letter or digit of any script: words without one are no user turn.
bool has_word_unit(std::u16string_view text) {
  static const TextRule word_unit(u"[\\p{L}\\p{N}]", false, true);
  return word_unit.test(text);
}

// "hi..." and "hi " are the same partial words.
std::u16string partial_words(std::u16string_view text) {
  std::u16string_view words = trim_utf16(text);
  while (!words.empty() && is_trailing_pause(words.back())) words.remove_suffix(1);
  return std::u16string(words);
}

}  // namespace

// Empty text counts as silent, since no unit contradicts it.
bool is_silent_text(std::u16string_view text) {
  for (const char16_t c : text) {
    if (!is_silent_unit(c)) return false;
  }
  return true;
}

// Starts a prefill from the turn's frozen context and the words so far. If no ticket comes back,
// it only sets the time for another try, 100 ms ahead.
void Conversation::start_turn_prefill(const std::string& turn_id, const HumanTurn& turn, std::u16string_view partial,
                                      double now) {
  turn_typing = start_typing(turn, typing_prompt(turn, partial, "native:" + turn_id), false);
  if (turn_typing != 0) {
    typing_tickets.insert(turn_typing);
  } else {
    turn_prefill_retry = now + kPrefillRetryMs;
  }
}

// Takes one raw message of the voice session. Unknown types are dropped before the costly parse,
// and an exception while handling an event is logged here and does not reach the caller.
void Conversation::voice_event(std::string_view text, double now) {
  bool known = false;
  for (const std::string_view quoted : kQuotedTypes) {
    if (text.find(quoted) != std::string_view::npos) {
      known = true;
      break;
    }
  }
  if (!known) return;
  // With exceptions turned off, broken JSON comes back as a discarded value, which is tested next.
  const Json event = Json::parse(text.begin(), text.end(), nullptr, false);
  if (event.is_discarded() || !event.is_object()) {
    log_line("Native preview: voice event is not a JSON object; ignored\n");
    return;
  }
  try {
    const std::string type = json_string_or(event, "type", "");
    // Sounds around the jar belong to no turn, so they are passed on without touching any turn
    // state.
    if (type == "sound_observed") {
      if (const auto inner = event.find("event"); inner != event.end() && inner->is_object()) {
        WorldEvent observed;
        parse_world_event(*inner, observed);
        world_event(std::move(observed), now);
      }
      return;
    }
    raise_clock(now);

    if (type == "turn_open") {
      const std::string turn_id = json_string_or(event, "turnId", "");
      voice_turn_open = turn_pending = voice_started_turn = true;
      turn_prefill_retry = -1;
      prefill_budget = kTurnPrefillAttempts;
      // Tickets of the previous turn's prefills are forgotten, so the set holds only this turn's.
      typing_tickets.clear();
      turn_typing = 0;
      // The user speaks before the return line could be heard, so it is set aside. That covers a
      // return still waiting and one already started but without audio; turn_drop can bring it
      // back.
      if (pending_return) {
        deferred_return = std::move(pending_return);
      } else if (active_reply && active_reply->source == "game_return" && active_reply->first_audio_at < 0 &&
                 started_return) {
        deferred_return = started_return;
      }
      // A moved-from optional still counts as holding a value, so it has to be cleared by hand.
      pending_return.reset();
      // Only a reply that is held back, or a return line without sound, gives way at once. One
      // already being heard goes on until a barge_in event.
      if (active_reply &&
          (active_reply->held || (active_reply->source == "game_return" && active_reply->first_audio_at < 0))) {
        abort_reply("human turn takes priority", false, false, 0, now);
      }
      voice_turn_id = turn_id;
      HumanTurn& turn = human_turn(turn_id);
      turn_local_time = turn.local_time;
      turn.prefill_deferred = json_bool_or(event, "prefillDeferred", false);
      // Small remarks waiting to be made would come at the wrong moment once the user talks.
      for (const char16_t* kind : {u"sleep.announce", u"meal.comment", u"fart.comment", u"music.woke", u"sound.woke"}) {
        events.remove(kind);
      }
      cancel_continuation("activity", now);
      cancel_emotion_appraisal(false, now);
      typing_turn.reset();
      // The turn stays open without a prefill in these cases. A deferred one can still start
      // through prefill_ready or through the first partial words.
      if (turn.prefill_deferred || state_text.empty() || turn.sleep_mode == kStillAsleep || active_reply ||
          pending_message) {
        return;
      }
      start_turn_prefill(turn_id, turn, {}, now);
      return;
    }

    if (type == "partial" || type == "turn_pause" || type == "turn_resume") {
      const std::u16string words = utf8_to_utf16_strict(json_string_or(event, "text", ""));
      const std::string turn_id = json_string_or(event, "turnId", voice_turn_id.c_str());
      if (!words.empty()) note_voice_activity(now);
      if (words.empty() || state_text.empty() || active_reply || pending_message) return;
      HumanTurn& turn = human_turn(turn_id);
      const std::u16string partial = partial_words(words);
      if (partial.empty()) return;
      // "hi" followed by "hi..." gives the same partial, so pauses and resumes without new words
      // start no second prefill.
      if (turn.sleep_mode == kStillAsleep || partial == turn.prefilled_partial) return;
      // Real words end the deferral, and a prefill_ready that comes later is then ignored.
      turn.prefill_deferred = false;
      turn.prefilled_partial = partial;
      prefill_budget = kTurnPrefillAttempts;
      start_turn_prefill(turn_id, turn, partial, now);
      return;
    }

    if (type == "barge_in") {
      abort_reply("barge_in", false, false, 0, now);
      return;
    }
    if (type == "turn_close") {
      // turn_pending stays set: the turn is closed, but its final words are still to come as a
      // user_message. The time is kept for the closeToAudioMs figure.
      voice_turn_open = false;
      turn_closed_at = now;
      closed_turn_id = json_string_or(event, "turnId", "");
      return;
    }
    if (type == "turn_reset" || type == "turn_drop") {
      voice_turn_open = turn_pending = voice_started_turn = false;
      turn_prefill_retry = -1;
      if (type == "turn_drop") {
        // No turn came of it after all, so the return set aside is restored if it is at most 60 s
        // old. It keeps its original time and falls due 250 ms from now. A turn_reset leaves it
        // set aside.
        if (deferred_return && !pending_return && now - deferred_return->at <= kDeferredReturnMs) {
          pending_return = PendingReturn{std::move(deferred_return->hand_off), deferred_return->at,
                                         now + kRestoredReturnDelayMs};
        }
        deferred_return.reset();
      }
      return;
    }

    if (type == "user_message") {
      const std::string source = json_string_or(event, "source", "");
      if (source != "voice" && source != "voice_revision") return;
      const std::string said = json_string_or(event, "text", "");
      const std::string turn_id = json_string_or(event, "turnId", voice_turn_id.c_str());
      if (!said.empty()) note_voice_activity(now);
      turn_pending = false;
      turn_prefill_retry = -1;
      // Without a summoning the words start no reply. The record goes from the map and the order
      // list alike, and only the first version is sent on, so a revision is not reported twice.
      if (!summoned) {
        if (human_turns.erase(turn_id) > 0) std::erase(human_turn_order, turn_id);
        if (source == "voice") send({{"type", "rite_heard"}, {"text", said}}, now);
        return;
      }
      std::u16string words = utf8_to_utf16_strict(said);
      // A request to stop is used up here and does not become a user message.
      if (stop_speech(words, now)) return;
      HumanTurn& turn = human_turn(turn_id);
      // Sent once per turn, so a revision of the same words does not repeat it.
      if (turn.sleep_mode != kAwake && !turn.sleep_response_sent) {
        turn.sleep_response_sent = true;
        send({{"type", "sleep_response"}, {"turnId", turn_id}, {"wake", turn.sleep_mode == kWoken}}, now);
      }
      if (is_silent_text(words) || !has_word_unit(words)) return;
      // While still asleep, only words that parse as an action or as an easel command get through.
      if (turn.sleep_mode == kStillAsleep && !parse_action_input(words) && !pictures.easel_command(words)) return;
      voice_turn_id = turn_id;
      const bool revision = source == "voice_revision";
      accept_user_message(std::move(words), revision ? 2 : 1, source, now);
      return;
    }

    if (type == "prefill_ready") {
      const std::string turn_id = json_string_or(event, "turnId", "");
      // Ignored if the turn has closed or another one has opened since.
      if (!voice_turn_open || turn_id != voice_turn_id) return;
      const auto found = human_turns.find(turn_id);
      if (found == human_turns.end() || !found->second.prefill_deferred) return;
      found->second.prefill_deferred = false;
      // A retry time of now is due at once, so the prefill is left to the next upkeep and not
      // started in this call.
      turn_prefill_retry = now;
    }
  } catch (const std::exception& error) {
    log_line(std::string("Native preview: voice event failed: ") + error.what() + "\n");
  }
}

}  // namespace quorin
