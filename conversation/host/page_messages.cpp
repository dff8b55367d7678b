// The jar page side of the conversation: its socket's callbacks, the envelope
// of every message sent, and the dispatch of every message received.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "conversation/host/conversation.h"
#include "conversation/host/session_values.h"
#include "text/json_members.h"
#include "text/json_values.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

std::u16string text_member(const Json& message, const char* key) {
  return utf8_to_utf16(json_string_or(message, key, ""));
}

// A typed message may take at most a quarter of the brain's context, so that it always fits
// beside the system prompt, the memories and the history.
constexpr std::size_t kContextShareOfTypedText = 4;

// Counts every unit except low surrogates, so an emoji stored as a pair counts once.
std::size_t code_points(std::u16string_view text) {
  std::size_t count = 0;
  for (const char16_t unit : text) count += unit < 0xDC00 || unit > 0xDFFF;
  return count;
}

// The limit is in UTF-16 units. For the letter a followed by a two-unit emoji, a limit of 2 would
// split the pair, so the result is just the letter, one unit under the limit.
std::u16string cut_units(std::u16string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::u16string(text);
  // Never leave half a surrogate pair behind the cut.
  std::size_t end = limit;
  if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
  return std::u16string(text.substr(0, end));
}

}  // namespace

// Checks the text sink before touching any state, so a refused call leaves the previous connection
// as it was. An empty binary sink is accepted.
void Conversation::connect(Sink text, Sink binary, QueuedBytes queued, double now) {
  if (!text) throw std::invalid_argument("conversation needs a send sink");
  raise_clock(now);
  text_sink = std::move(text);
  binary_sink = std::move(binary);
  queued_bytes = std::move(queued);
  page_playing = false;
  page_has_played = false;
  turn_closed_at = -1;
  const bool smaller = config.brain.kind == 1 || config.brain.kind == 2;
  const Json info = {{"smallerModel", smaller}, {"type", "model_info"}};
  // Written straight to the sink, so unlike messages that pass through send it carries no "at"
  // time.
  text_sink(info.dump());
}

void Conversation::disconnect(double now) {
  raise_clock(now);
  // The abort must run while the sinks are still set, or the page would not receive it. Afterwards
  // send and send_ordered quietly do nothing.
  if (active_reply) abort_reply("disconnected", false, false, 0, now);
  text_sink = {};
  binary_sink = {};
  queued_bytes = {};
}

// Returns false for text that is not a JSON object and otherwise passes on client_message's
// answer. Messages that are refused as too deep or that throw count as handled.
bool Conversation::receive(std::string_view text, double now) {
  const OutsideJson<Json> read = parse_outside_json(text);
  if (read.too_deep) {
    // Refused here, so that nothing walks it, and told like a message over the size limit.
    send({{"type", "assistant_error"}, {"kind", "input"}, {"message", too_deep_message_text()}}, now);
    return true;
  }
  const Json& message = read.value;
  if (message.is_discarded() || !message.is_object()) return false;
  try {
    return client_message(message, now);
  } catch (const std::exception& error) {
    // One bad message must never stop the companion or the server's loop.
    log_line(std::string("Native preview: page message failed: ") + error.what() + "\n");
    return true;
  }
}

void Conversation::send(Json message, double now) {
  if (!text_sink) return;
  // Stamps the message and replaces any "at" value the caller had put in.
  message["at"] = now;
  // Texts from the brain or the page may hold invalid UTF-8: replaced, never thrown on.
  text_sink(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Same envelope as send, but members keep the order they were inserted in, where plain json sorts
// them by name.
void Conversation::send_ordered(nlohmann::ordered_json message, double now) {
  if (!text_sink) return;
  message["at"] = now;
  text_sink(message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The gap is judged before the clock is moved, so activity after a long absence still marks the
// page idle. Only a change to focused in client_message clears that mark. The first call merely
// starts the clock.
void Conversation::note_activity(double now) {
  if (activity_at < 0) activity_at = now;
  if (!focused && now - activity_at >= kIdleAfterMs) idle = true;
  activity_at = now;
}

// Returns true when the page is not idle. When it is, the planned prefill is dropped and a running
// idle typing request is cancelled.
bool Conversation::check_idle(double now) {
  if (activity_at < 0) activity_at = now;
  if (!focused && now - activity_at >= kIdleAfterMs) idle = true;
  if (!idle) return true;
  idle_prefill_due = -1;
  if (idle_typing != 0 && !idle_typing_cancelled) {
    response->cancel_idle_typing(idle_typing);
    // Remembered so that repeated checks do not cancel the same request again.
    idle_typing_cancelled = true;
  }
  return false;
}

bool Conversation::asleep() { return has_asleep_mood(state_text); }

// Takes no time argument and works from now_ms, so the clock must have been raised beforehand, as
// client_message does.
void Conversation::set_state_text(std::string_view text, bool game) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) {
    --end;
  }
  const std::string trimmed(text.substr(0, end));
  // Text that differs only in trailing blanks ends up the same: "calm" and "calm \n\n" both become
  // "calm\n" and count as no change. Empty text stays empty and gets no newline.
  std::u16string next = trimmed.empty() ? std::u16string() : utf8_to_utf16(trimmed) + u"\n";
  const bool changed = next != state_text || game != in_game;
  state_text = std::move(next);
  state_text_utf8 = utf16_to_utf8(state_text);
  in_game = game;
  // Once the companion is awake, a nap announcement is out of date both as a queued event and as a
  // reply in progress.
  if (!has_asleep_mood(state_text)) {
    events.remove(u"sleep.announce");
    if (active_reply && active_reply->nap_announcement) {
      abort_reply("nap ended before its announcement", false, false, 0, now_ms);
    }
  }
  if (changed) {
    if (state_text.empty() || !summoned || game) {
      idle_prefill_due = -1;
    } else {
      // Each change pushes the prefill back, so it runs once the state has been still for a while:
      // 1 second before the first prefill, 4 seconds after one has been made.
      idle_prefill_due = now_ms + (idle_prefilled ? 4000 : 1000);
    }
    state_changed_at = now_ms;
  }
}

// Also true when the jar is hidden or the companion is not summoned, so false means it is both
// present and has nothing running or queued.
bool Conversation::busy() const {
  return restoring_jar || context_task != 0 || jar_suspended || contemplation_active || continuation_wait.has_value() ||
         continuation_ticket != 0 || active_reply.has_value() || typing_turn.has_value() || turn_pending || voice_turn_open || !jar_visible || !summoned ||
         pending_message.has_value() || page_playing || !events.pending.empty();
}

void Conversation::send_personality(double now) {
  if (personality.state.is_null()) return;
  const std::pair<double, double> traits{personality.bond, personality.praise_comfort};
  // Unchanged traits are not sent again. begin_again clears sent_traits, so the next values go out
  // even if they equal the old ones.
  if (sent_traits && sent_traits->first == traits.first && sent_traits->second == traits.second) return;
  sent_traits = traits;
  send({{"type", "personality"},
        {"traits", {{"playerAttachment", traits.first}, {"privatePraiseComfort", traits.second}}}},
       now);
}

void Conversation::playback_finished(std::string_view request_id, double now) {
  // Cleared before the id is compared: the page has stopped playing even if the report is for some
  // other reply.
  page_playing = false;
  if (!pending_heard || pending_heard->request_id != request_id) return;
  const PendingHeard heard = std::move(*pending_heard);
  pending_heard.reset();
  bool skip_flags = false;
  // Only replies to human words use up a return turn. With return_turns at 2, the first such reply
  // lowers it to 1 and leaves the mood flags; the second lowers it to 0 and may clear them. A
  // reply without human words does not count down and may clear them at once.
  if (return_turns >= 1 && !heard.human_words.empty()) {
    --return_turns;
    skip_flags = return_turns > 0;
  }
  if (!skip_flags) {
    // Only the mood the reply actually expressed is cleared, and betrayal goes with either. A calm
    // reply leaves returned_angry standing.
    if (heard.calm_return) returned_calm = returned_betrayed = false;
    if (heard.angry_return) returned_angry = returned_betrayed = false;
  }
  if (heard.return_context && return_context_pair) return_context_pair.reset();
  // The human's words are stored before the reply so that the history reads in spoken order. Both
  // are cut to the same length.
  if (!heard.human_words.empty()) heard_turns.push_back({u"human", cut_units(heard.human_words, kHeardWordsUnits)});
  heard_turns.push_back({u"dog", cut_units(heard.reply_words, kHeardWordsUnits)});
  while (heard_turns.size() > kHeardTurnLimit) heard_turns.pop_front();
  if (heard.source == "continuation") {
    last_continuation_words = heard.reply_words;
    last_reply_text = heard.reply_words;
  } else if (heard.source == "game_return") {
    // Set one second beyond the end of playback.
    return_speech_end = now + 1000;
    said_on_return = heard.reply_words;
    last_reply_text = heard.reply_words;
    memory->remember_world(u"On returning to his jar, Quorin said: " + heard.reply_words, u"game:return-voice");
    // The wait's playback end is taken from the reply it belongs to, and only once.
    persist_memory();
  } else if (continuation_wait && continuation_wait->request_id == request_id && continuation_wait->playback_end < 0) {
    continuation_wait->playback_end = now;
  }
}

// Wipes the conversation, personality, life, pictures and memories, saves the emptied state, and
// only then asks the brain to reset. Later state that must not outlive a new beginning needs its
// own line here.
void Conversation::begin_again(const Json& request_id, double now) {
  turn_pending = false;
  voice_started_turn = false;
  turn_prefill_retry = -1;
  heard_reply.reset();
  idle_typing = 0;
  idle_prefill_due = -1;
  state_changed_at = -1;
  typing_tickets.clear();
  summoned = false;
  // The page is told to stop before the histories below are emptied.
  abort_reply("begin_again", false, false, 0, now);

  human_turns.clear();
  human_turn_order.clear();
  last_reply_text.clear();
  events.clear();
  waiting_interaction.reset();
  recent_action_results.clear();
  heard_turns.clear();
  pending_heard.reset();
  last_continuation_words.clear();
  reply_plans.clear();
  reply_plan_order.clear();
  // Cancelled appraisals are stored with the epoch current at that moment, so the one cancelled
  // just below already carries the new number.
  ++context_epoch;
  cancel_continuation("activity", now);
  cancel_emotion_appraisal(false, now);
  emotions.reset();

  interrupt_contemplation(now);
  personality.clear();
  sent_traits.reset();
  save_personality(true);
  life.reset();
  save_life();

  // A running image request has to be cancelled while inspection still shows that there is one.
  if (inspection) response->cancel_image();
  inspection.reset();
  pictures.clear();
  save_images();
  send({{"type", "images"}, {"images", Json::array()}}, now);

  return_turns = 0;
  return_speech_end = -1;
  returned_calm = returned_angry = returned_betrayed = false;
  return_context_pair.reset();
  pending_return.reset();
  deferred_return.reset();
  started_return.reset();
  kept_speech.reset();
  meal_ledger.clear();
  meal_ledger_order.clear();
  return_speech.clear();
  return_window = false;
  return_window_until = -1;
  return_conversation.clear();
  said_on_return.clear();
  last_follow_up.clear();

  memory->begin_again(utf8_to_utf16(services.make_id()));
  summoning_turns.reset();
  persist_memory();
  save_summoning();

  // The reset is a task whose number is kept, and busy() reports true while context_task is not 0.
  // The request id is stored beside it instead of being answered here. A result of 0 means the
  // reset was refused: the page gets an error, but the state above is already gone.
  context_task = response->reset(config.system_text);
  context_size = 0;
  if (context_task != 0) {
    begin_again_requests.emplace_back(context_task, request_id);
  } else {
    send({{"type", "begin_again_error"}, {"requestId", request_id}, {"message", "brain reset was not accepted"}}, now);
  }
}

// Dispatches on the type. True means the message was dealt with, even if its content was ignored;
// an unknown type gives false, and so does playback_state although it is acted on.
bool Conversation::client_message(const Json& message, double now) {
  raise_clock(now);
  const std::string type = json_string_or(message, "type", "");
  if (type == "human_typing" || type == "text_message" || type == "user_activity") note_activity(now);
  // Accepted without further work; user_activity has already been noted above.
  if (type == "user_activity" || type == "idle_activity" || type == "capture_settings" || type == "feedback_applied") {
    return true;
  }
  if (type == "focus") {
    const auto focus = message.find("focused");
    if (focus == message.end() || !focus->is_boolean()) return true;
    const bool now_focused = focus->get<bool>();
    // Must be read before focused changes, because a focused page is not newly marked idle.
    const bool was_idle = !check_idle(now);
    if (!focused && now_focused) {
      idle = false;
      activity_at = now;
    }
    focused = now_focused;
    if (focused && was_idle && summoned && !in_game && !state_text.empty()) {
      // Gives the state 4 seconds to settle: if it changed at 10000 and focus comes at 12000, the
      // prefill is due at 14000; if focus comes at 20000, it is due at once.
      idle_prefill_due = std::max(now, state_changed_at + 4000);
    }
    // If the page is still idle, this takes back the prefill time just set.
    check_idle(now);
    return true;
  }
  if (type == "think") {
    WorldEvent event;
    // Drops the first ten characters of the made id. An id shorter than that would throw, which
    // receive catches and logs.
    event.id = utf8_to_utf16(services.make_id().substr(10));
    event.kind = u"world.notice";
    event.summary = text_member(message, "event");
    event.key = utf8_to_utf16(json_string_or(message, "key", "ambient"));
    world_event(std::move(event), now);
    return true;
  }
  if (type == "world_event") {
    WorldEvent event;
    // Without an "event" member the event is passed on with its default values.
    if (const auto it = message.find("event"); it != message.end()) parse_world_event(*it, event);
    world_event(std::move(event), now);
    return true;
  }
  if (type == "human_typing") {
    human_typing(message, now);
    return true;
  }
  if (type == "text_message") {
    std::u16string text = text_member(message, "text");
    if (text.empty()) return true;
    // A negative token count is raised to 0 first, since the cast would turn it into a huge limit.
    // A context of 8192 tokens allows 2048 code points, and a context of 0 refuses any text.
    const std::size_t limit =
        static_cast<std::size_t>(std::max(config.brain.context_tokens, 0)) / kContextShareOfTypedText;
    if (code_points(text) > limit) {
      send({{"type", "assistant_error"},
            {"kind", "input"},
            {"source", "text"},
            {"message", "That message is too long for Quorin to take in at once: at most " + std::to_string(limit) +
                            " characters."}},
           now);
      return true;
    }
    turn_closed_at = -1;
    accept_user_message(std::move(text), 0, "text", now);
    return true;
  }
  if (type == "action_result") {
    action_result(message, now);
    return true;
  }
  if (type == "playback_state") {
    const auto playing = message.find("playing");
    // A missing or non-boolean "playing" counts as not playing.
    page_playing = playing != message.end() && playing->is_boolean() && playing->get<bool>();
    if (page_playing) {
      page_has_played = true;
      // Only the first report for the active reply sets the start, because heard_fraction measures
      // from it and a later report would make too little seem heard.
      if (active_reply && active_reply->playback_started_at < 0 &&
          json_string_or(message, "requestId", "") == active_reply->reply_id) {
        active_reply->playback_started_at = now;
      }
    }
    return false;
  }
  if (type == "routine_result") {
    // Written out and parsed again because life takes the ordered JSON type. Invalid UTF-8 is
    // replaced on the way, so both parses get valid text.
    const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    life.routine_result(nlohmann::ordered_json::parse(text));
    // Without a data directory there is nowhere to save, so the flag stays unset.
    if (!config.data_dir.empty()) life_dirty = true;
    personality.record_routine(Json::parse(text), wall_time_of(now));
    if (!config.data_dir.empty()) personality_dirty = true;
    return true;
  }
  if (type == "playback_timing") {
    // A second way to learn the playback start; whichever of the two messages comes first sets it.
    if (active_reply && active_reply->playback_started_at < 0 &&
        json_string_or(message, "requestId", "") == active_reply->reply_id) {
      active_reply->playback_started_at = now;
    }
    return true;
  }
  if (type == "playback_finished") {
    playback_finished(json_string_or(message, "requestId", ""), now);
    return true;
  }
  if (type == "contemplation_ready") {
    contemplation_ready(json_string_or(message, "id", ""), json_bool_or(message, "ready", false), now);
    return true;
  }
  if (type == "contemplation_cancel") {
    // A cancellation for an earlier contemplation must not interrupt the current one.
    if (contemplation && json_string_or(message, "id", "") == contemplation->id) interrupt_contemplation(now);
    return true;
  }
  if (type == "game_return") {
    // The cue may be nested under "cue" or be the message itself.
    const auto cue = message.find("cue");
    return_from_game(cue != message.end() && cue->is_object() ? *cue : message, now);
    return true;
  }
  if (type == "prefill") {
    prefill_idle();
    return true;
  }
  if (type == "speak") {
    speak_text(utf8_to_utf16_strict(json_string_or(message, "text", "")),
               utf8_to_utf16_strict(json_string_or(message, "style", "")), "scripted", now);
    return true;
  }
  if (type == "cancel_assistant") {
    abort_reply("client", false, false, 0, now);
    return true;
  }
  if (type == "presence") {
    set_presence(json_bool_or(message, "visible", true), now);
    return true;
  }
  if (type == "context") {
    set_state_text(json_string_or(message, "text", ""), json_bool_or(message, "game", false));
    return true;
  }
  if (type == "world") {
    if (const auto values = message.find("emotions"); values != message.end() && values->is_object()) {
      EmotionList list;
      for (const auto& [name, value] : values->items()) {
        // An emotion whose value is not a number stays in the list as NaN instead of being
        // dropped.
        list.push_back({utf8_to_utf16(name), value.is_number() ? value.get<double>() : std::nan("")});
      }
      emotions = emotion_levels_from_list(list);
    }
    set_state_text(json_string_or(message, "block", ""), false);
    // Reads the trimmed text that the call above has just stored, so the two must stay in this
    // order.
    life.set_nearby_objects(state_text);
    if (summoned) {
      // Without emotions the trust is passed as NaN, not as zero.
      personality.create_initial(emotions ? emotions->trust : std::nan(""));
      send_personality(now);
      save_personality(false);
    }
    return true;
  }
  if (type == "memory_event") {
    const auto key = message.find("key");
    const std::u16string text = text_member(message, "text");
    // A key that is not a string is ignored and the text is remembered without one.
    if (key != message.end() && key->is_string()) {
      memory->remember_world(text, utf8_to_utf16(key->get_ref<const std::string&>()));
    } else {
      memory->remember_world(text);
    }
    persist_memory();
    return true;
  }
  if (type == "mode") {
    const std::string mode = json_string_or(message, "mode", "");
    const bool jar = mode == "jar";
    // Only a true summoning from outside the jar starts a new list of summoning turns; repeating
    // the message while summoned does not restart it.
    if (jar && json_bool_or(message, "summoned", false) && !summoned) {
      summoning_turns = std::vector<std::u16string>{};
      summoning_limit = 5;
      save_summoning();
    }
    if (jar != summoned) {
      state_changed_at = now_ms;
      idle_prefilled = false;
      // Leaving the jar, or entering it before any state text is known, plans no prefill.
      idle_prefill_due = !jar || state_text.empty() ? -1 : now_ms + 1000;
    }
    // Set last, because both tests above compare the new mode with the old one.
    summoned = jar;
    return true;
  }
  if (type == "begin_again") {
    const auto id = message.find("requestId");
    // A missing id is passed on as null, so an error reply still has a requestId member.
    begin_again(id == message.end() ? Json(nullptr) : *id, now);
    return true;
  }
  return false;
}

}  // namespace quorin
