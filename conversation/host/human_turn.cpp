// The road from the human's words to one brain request: feedback, the turn's
// context, merged world events, memory, commands, the request's texts, and
// what the jar page is told.
#include <algorithm>
#include <cmath>

#include "conversation/host/conversation.h"
#include "conversation/turns/action_plan.h"
#include "text/action_input.h"
#include "text/builtin_texts.h"
#include "text/praise.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

// Compared with differences of the now argument, so both are in milliseconds. The bound is
// exclusive: praise 19999 after the last feedback still counts as repeated, praise 20000 after
// does not.
constexpr double kRepeatedPraiseMs = 20000;
constexpr std::size_t kTurnRequestLimit = 128;
constexpr std::size_t kMemoryAnswerLimit = 8;
// These three limits count UTF-16 code units, not bytes: the merged events of a turn, one target's
// state line, and the human words quoted back into the suffix.
constexpr std::size_t kMergedEventUnits = 4096;
constexpr std::size_t kMergedLineUnits = 512;
constexpr std::size_t kCurrentHumanUnits = 300;

// The names become the keys of the "delta" object sent to the page, so renaming one here changes
// that message too.
EmotionList emotion_list(const EmotionLevels& e) {
  return {{u"fear", e.fear},           {u"irritation", e.irritation}, {u"pride", e.pride},
          {u"curiosity", e.curiosity}, {u"playfulness", e.playfulness}, {u"sadness", e.sadness},
          {u"affection", e.affection}, {u"awe", e.awe},               {u"trust", e.trust}};
}

// The state line of a target: "target=..." at the start of the text or after a line feed.
std::u16string target_line(std::u16string_view state, std::u16string_view target) {
  // The "=" belongs to the search key, so target "cat" does not match a line that starts
  // "category=". Searching with a line feed in front likewise rejects "bobcat=".
  const std::u16string lead = std::u16string(target) + u"=";
  std::size_t at = state.starts_with(lead) ? 0 : std::u16string_view::npos;
  if (at == std::u16string_view::npos) {
    const std::size_t found = state.find(u"\n" + lead);
    if (found == std::u16string_view::npos) return {};
    // Steps over the line feed that was part of the match. With state "a=1\ncat=2\nb=3" and target
    // "cat", the match is at 3, the line starts at 4 and ends at 9, and "cat=2" is returned.
    at = found + 1;
  }
  const std::size_t end = state.find(u'\n', at);
  // The last line of the state has no line feed after it, so it runs to the end of the text.
  const std::u16string_view line = state.substr(at, end == std::u16string_view::npos ? std::u16string_view::npos : end - at);
  return std::u16string(line.substr(0, std::min(kMergedLineUnits, line.size())));
}

std::u16string cut(std::u16string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

// Turns the pending message into at most one request. While a reply is still busy the message
// stays pending for a later call; during a jar restore it is dropped. Once past these guards the
// message is consumed, even if the turn then ends early because the jar sleeps on or the praise is
// repeated.
void Conversation::begin_human_turn(double now) {
  if (!pending_message) return;
  if (restoring_jar) {
    pending_message.reset();
    return;
  }
  if (response->busy()) {
    // A reply may have finished with its last events still unread. Handling them first can free
    // the response for this message in the same call.
    handle_reply_events(response->poll({}).items, now);
    if (response->busy()) return;
  }
  if (!pending_message) return;  // the poll may have ended a reply whose abort dropped the message
  const PendingMessage message = std::move(*pending_message);
  // Moving the contents out leaves the optional engaged, so without the reset the next call would
  // run the turn again.
  pending_message.reset();
  const std::uint64_t serial = ++reply_serial;
  const bool voice = message.source_kind == 1 || message.source_kind == 2;
  // A typed turn's id is what its remembered facts are filed under: it carries the run's stamp.
  const std::string turn_id = voice ? "native:" + voice_turn_id
                                    : "native:text:" + std::to_string(text_turn_stamp) + "-" + std::to_string(serial);
  // A voice turn keeps its turn id when its transcript is revised, while the request id is new for
  // each run. With serial 7 the request is "native:7", and a typed turn's id ends in "-7".
  const std::string request_id = "native:" + std::to_string(serial);
  const std::u16string& words = message.text;

  // Feedback, only in the jar.
  std::u16string feedback_kind;
  bool repeated = false;
  if (summoned) {
    const std::optional<Feedback> classification = classify_feedback(words);
    EmotionList list = emotions ? emotion_list(*emotions) : EmotionList{};
    // A revision replaces the current levels with the normalized list, and the page gets just the
    // effects as a delta.
    const std::optional<Feedback> revision =
        revise_feedback(feedback_history, utf8_to_utf16(turn_id), classification, list);
    if (revision) {
      emotions = normalized_emotion_levels(list);
      Json delta = Json::object();
      for (const EmotionEntry& entry : revision->effects) delta[utf16_to_utf8(entry.name)] = entry.value;
      send({{"type", "emotion_appraisal"},
            {"id", "feedback:" + request_id},
            {"interactionId", turn_id},
            {"feedback", utf16_to_utf8(revision->kind)},
            {"delta", std::move(delta)}},
           now);
    }
    if (classification) {
      feedback_kind = classification->kind;
      if (classification->kind == u"praise") {
        // A revised transcript of the same turn must not count as a repeat of itself, so the turn
        // ids have to differ, unless that turn was already marked repeated. The window slides
        // because each classified turn stores its own time: praise at 0, 15000 and 34000 makes the
        // second and third both repeated.
        repeated = is_praise(words) && last_feedback && last_feedback->kind == u"praise" &&
                   (last_feedback->turn_id != turn_id || last_feedback->repeated) &&
                   now - last_feedback->at < kRepeatedPraiseMs;
      }
      last_feedback = LastFeedback{classification->kind, turn_id, now, repeated};
    } else {
      // Words without feedback break the chain, so praise, a plain remark and praise again is not
      // a repeat.
      last_feedback.reset();
    }
  }

  ResponseRequest request;
  request.text = words;
  request.source_id = utf8_to_utf16(turn_id);
  request.mode = static_cast<std::uint32_t>(message.source_kind);
  request.takes_commands = true;

  // The turn's context.
  std::u16string context;
  int sleep_mode = kAwake;
  bool live_allowed = false;
  std::u16string merged;
  HumanTurn* voice_turn = nullptr;
  if (voice) {
    // A voice turn brings its own context, local time and sleep outcome. The pointer is kept
    // because merged events are written back to it below.
    voice_turn = &human_turn(voice_turn_id);
    context = voice_turn->context;
    turn_local_time = voice_turn->local_time;
    sleep_mode = voice_turn->sleep_mode;
    live_allowed = voice_turn->live_allowed;
    merged = voice_turn->merged_events;
  } else {
    // A context prepared during typing is discarded when the mood is asleep, so that the wake
    // outcome is worked out from the finished words.
    if (typing_turn && has_asleep_mood(state_text)) typing_turn.reset();
    if (typing_turn) {
      // The typed words' prefill already holds this context.
      context = typing_turn->turn.context;
      turn_local_time = typing_turn->turn.local_time;
      sleep_mode = typing_turn->turn.sleep_mode;
      live_allowed = typing_turn->turn.live_allowed;
      typing_turn.reset();
    } else {
      const double r = draw_other();
      const WakeState wake = wake_state_lines(prompt_mood(), summoned, true, words, r);
      sleep_mode = wake.outcome;
      live_allowed = summoned && !in_game;
      context = prompt_context(wake.text, live_allowed ? std::u16string_view() : std::u16string_view(words));
      turn_local_time = services.local_time();
    }
    // Sleep swallows typed words unless they are an action or easel command. The return comes
    // before memory observes them and before a request is made.
    if (sleep_mode == kStillAsleep && !parse_action_input(words) && !pictures.easel_command(words)) {
      send({{"type", "sleep_response"}, {"turnId", nullptr}, {"wake", false}}, now);
      return;
    }
    if (sleep_mode == kWoken) send({{"type", "sleep_response"}, {"turnId", nullptr}, {"wake", true}}, now);
  }

  // Waiting world events merged into the turn.
  if (summoned && !in_game && sleep_mode == kAwake && !words.empty() && !events.pending.empty()) {
    // Events are chosen relative to when the human began: the opening of a voice turn, or the
    // arrival of a typed message.
    const EventChoice chosen = events.next(voice_turn ? voice_turn->opened_at : message.at, now);
    if (!chosen.events.empty()) {
      merged += catalog_text16(133);
      merged += chosen.text;
      std::vector<std::u16string> ids;
      for (const PendingEvent& event : chosen.events) {
        ids.push_back(event.id);
        if (!event.target) continue;
        // An event with a target also brings that target's line from the present state text, if
        // there is one.
        const std::u16string line = target_line(state_text, *event.target);
        if (!line.empty()) merged += u"\n" + line;
      }
      merged += u"\n";
      merged = cut(std::move(merged), kMergedEventUnits);
      // Kept on the turn so that a revised transcript starts with the events already merged. The
      // cap therefore covers old and new events together.
      if (voice_turn) voice_turn->merged_events = merged;
      send({{"type", "event_merge"}, {"requestId", request_id}, {"eventIds", Json::parse(json_utf8_array(ids).dump())}},
           now);
    }
  }

  // Memory and the line.
  const std::optional<MemoryAnswer> answer = memory->answer_memory_question(words, context, memory_answers);
  memory->observe(words, utf8_to_utf16(turn_id), utf8_to_utf16(message.source_name));
  // The cue is taken on a copy of the turns, which is written back only if there was a list to
  // begin with. Saving happens only when a cue came out.
  SummoningRecord summoning{summoning_turns.value_or(std::vector<std::u16string>{}), summoning_turns.has_value(),
                            summoning_limit};
  const std::u16string cue = take_summoning_cue(summoning, utf8_to_utf16(turn_id));
  if (summoning_turns) summoning_turns = std::move(summoning.turns);
  if (!cue.empty()) save_summoning();
  // The context travels once: in the live part of the chat when live is allowed, otherwise inside
  // this line.
  const std::u16string line = human_block(live_allowed ? std::u16string_view() : std::u16string_view(context), cue,
                                          utf8_to_utf16(turn_local_time), std::nullopt, words, false);

  ReplyPromptInput input;
  input.sleep_mode = sleep_mode;
  input.typed = !voice;
  input.feedback = feedback_kind;
  input.words = words;
  input.last_reply = last_reply_text;
  input.backstory = memory->recall_backstory(words);
  persist_memory();
  if (answer) input.memory_answer = answer->line;
  input.summoned = summoned;

  std::optional<ReplyCommand> play_dead;
  std::optional<EaselCommand> easel;
  if (summoned) {
    easel = pictures.easel_command(words);
    // The order is trust, fear, irritation. Without known levels it is parsed with trust 0 and the
    // other two at 1.
    play_dead = emotions ? parse_play_dead(words, emotions->trust, emotions->fear, emotions->irritation)
                         : parse_play_dead(words, 0, 1, 1);
    input.command = play_dead.has_value() || parse_action_input(words).has_value() || easel.has_value();
    input.easel = easel.has_value();
    if (easel) input.easel_text = easel->prompt;
  }
  // Only an easel command becomes the request's command here. Play-dead has its own field, and a
  // parsed action merely sets input.command.
  if (easel) {
    ReplyCommand command;
    command.name = utf8_to_utf16(easel->action);
    if (easel->argument) command.argument = utf8_to_utf16(*easel->argument);
    request.command = std::move(command);
  } else {
    input.pictures = pictures.picture_prompt(words);
  }
  request.play_dead = play_dead;
  input.betrayal_return = returned_betrayed;
  input.angry_return = returned_angry;
  input.calm_return = returned_calm;
  if (return_context_pair) input.handoff = return_context_pair->second;
  const ReplyPrompt prompt = reply_prompt(input);

  last_turn_line = utf16_to_utf8(line);
  last_suffix = utf16_to_utf8(prompt.suffix);
  if (!merged.empty()) last_suffix += utf16_to_utf8(merged);
  if (play_dead) last_suffix += catalog_text(play_dead->name == u"Y" ? 135 : 136);
  // Shortly after a return the words are repeated at the very end of the suffix, so the reply
  // answers them rather than the return.
  if (summoned && !words.empty() && return_window && now < return_window_until) {
    last_suffix += "\nCURRENT HUMAN (answer this; do not replay the return speech)\n";
    last_suffix += utf16_to_utf8(cut(words, kCurrentHumanUnits));
    last_suffix += "\n";
  }
  tone_words = words;
  if (prompt.flag) {
    // An empty entry is stored when there was no answer. The ninth entry pushes out the oldest,
    // and later memory questions are given this list.
    memory_answers.push_back(answer ? answer->evidence : std::u16string());
    if (memory_answers.size() > kMemoryAnswerLimit) memory_answers.erase(memory_answers.begin());
  }
  speech_tone = emotions ? tone_label(*emotions, speech_tone) : std::u16string(u"neutral");
  emotion_state.note_experience(utf8_to_utf16(turn_id), u"Human: " + words, now);
  cancel_continuation("activity", now);
  cancel_emotion_appraisal(false, now);

  // Repeated praise gets no brain request, but the page still sees a full start, done and complete
  // sequence, marked quiet. Waking up or merged events rule this out, since those need a real
  // reply.
  if (repeated && sleep_mode != kWoken && merged.empty()) {
    if (!voice) send({{"type", "user_message"}, {"requestId", request_id}, {"source", "text"}, {"text", utf16_to_utf8(words)}}, now);
    Json start = {{"type", "assistant_start"}, {"requestId", request_id}, {"source", message.source_name}, {"quiet", true}};
    if (binary_sink) {
      start["audioSerial"] = serial;
      start["audioBinary"] = true;
    }
    send(std::move(start), now);
    send({{"type", "assistant_done"},
          {"requestId", request_id},
          {"source", message.source_name},
          {"text", ""},
          {"act", nullptr},
          {"quiet", true}},
         now);
    send({{"type", "assistant_complete"}, {"requestId", request_id}}, now);
    return;
  }

  brain::Chat chat = reply_chat(prompt, request_id);
  // Cleared first so a turn without live context does not keep the state of an earlier one.
  last_live.clear();
  if (live_allowed) {
    chat.live = live_context(context);
    if (chat.live) last_live = chat.live->state;
  }
  const brain::Started started = response->start(std::move(request), std::move(chat));
  const char* sleep_word = sleep_mode == kWoken ? "wake" : sleep_mode == kStillAsleep ? "ignore" : "none";
  send({{"type", "brain_request"},
        {"requestId", request_id},
        {"lineChars", last_turn_line.size()},
        {"suffixChars", last_suffix.size()},
        {"memoryReference", answer.has_value()},
        {"summoningCue", !cue.empty()},
        {"sleep", sleep_word}},
       now);
  std::optional<ActiveReply> made = started_reply(started, request_id, message.source_name, now);
  if (!made) return;
  ActiveReply& reply = *made;
  reply.human_words = words;
  reply.answered_turn = turn_id;
  reply.requested_at = message.at;
  reply.memory_text = input.backstory;
  reply.calm_return = returned_calm;
  reply.angry_return = returned_angry;
  // Heard to its end, the reply uses up the hand-off it carried.
  reply.return_context = return_context_pair.has_value();

  // Only a voice turn can already be listed, since a typed id contains a fresh serial. The
  // superseded request loses its plan and the page is told to cancel its actions before the new
  // request takes its place.
  if (const auto earlier = turn_requests.find(turn_id); earlier != turn_requests.end()) {
    const std::string revised = earlier->second;
    if (reply_plans.erase(revised) > 0) std::erase(reply_plan_order, revised);
    send({{"type", "action_cancel"}, {"requestId", revised}, {"reason", "transcript revised"}}, now);
  } else {
    turn_request_order.push_back(turn_id);
    // Ids enter the order list once, on their first request, so the map and the list shrink
    // together; the 129th turn evicts the oldest.
    while (turn_request_order.size() > kTurnRequestLimit) {
      turn_requests.erase(turn_request_order.front());
      turn_request_order.pop_front();
    }
  }
  turn_requests[turn_id] = request_id;

  if (!words.empty()) {
    life.defer_wants();
    if (message.source_kind == 2) life.revise_wants(turn_id);
    reply.trigger_event = life.last_observation;
    if (!config.data_dir.empty()) life_dirty = true;
  }
  // The reply is moved here, so its fields must be filled in above.
  active_reply = std::move(reply);
  page_playing = false;
  page_has_played = false;
  if (!voice) send({{"type", "user_message"}, {"requestId", request_id}, {"source", "text"}, {"text", utf16_to_utf8(words)}}, now);
  Json start = {{"type", "assistant_start"}, {"requestId", request_id}, {"source", message.source_name}};
  if (voice && !closed_turn_id.empty()) start["closedTurnId"] = closed_turn_id;
  if (binary_sink) {
    start["audioSerial"] = serial;
    start["audioBinary"] = true;
  }
  send(std::move(start), now);
  // The events that came with the start are handled last, once active_reply is set and the page
  // has received assistant_start.
  handle_reply_events(started.items, now);
}

}  // namespace quorin
