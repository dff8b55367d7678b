// The reply in progress: its announcement, fast delivery, speech chunks and
// "assistant_*" messages, completion once the speech has ended, the playback
// reports of the jar page, and cancellation.
#include "game/runtime/companion_runtime.h"

#include "conversation/turns/prompt_sections.h"
#include "game/world/struck_tables.h"
#include "text/speech_chunks.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

constexpr SpeechChunkOptions kChunkOptions{170, 9, 4};

ReplyVoice tone_voice(const ToneGuess& tone) { return {tone.tone, tone.emotion, tone.intensity}; }

// Used to drop chunks with nothing to pronounce, such as "..." or a lone dash. A chunk of digits
// alone, such as "42", counts as having no letters too.
bool has_ascii_letter(std::u16string_view text) {
  for (char16_t unit : text) {
    if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z')) return true;
  }
  return false;
}

}  // namespace

// Reads the voice from the struck tables field by field. A missing or wrongly typed style falls
// back to "sad", while emotion and intensity stay unset.
ReplyVoice struck_voice_style() {
  const nlohmann::ordered_json& voice = struck_quiet_emotion();
  ReplyVoice out;
  auto style = voice.find("style");
  out.style = style != voice.end() && style->is_string() ? utf8_to_utf16(style->get<std::string>()) : u"sad";
  auto emotion = voice.find("emotion");
  if (emotion != voice.end() && emotion->is_string()) out.emotion = utf8_to_utf16(emotion->get<std::string>());
  auto intensity = voice.find("intensity");
  if (intensity != voice.end() && intensity->is_number()) out.intensity = intensity->get<double>();
  return out;
}

pocket::Policy::Options to_stream_voice(const ReplyVoice& voice) {
  pocket::Policy::Options options;
  options.style = utf16_to_utf8(voice.style);
  if (voice.emotion) options.emotion = utf16_to_utf8(*voice.emotion);
  options.intensity = voice.intensity;
  return options;
}

CompanionRuntime::Active CompanionRuntime::runtime_reply(double now) {
  Active reply;
  // The serial is raised before use, so a serial of 41 gives "game:42".
  reply.request_id = "game:" + std::to_string(++serial);
  reply.requested_at = now;
  reply.source = "reaction";
  return reply;
}

// Opens the speech stream, stamps the message with the ids and makes the reply active before the
// message goes out. The stream number stored in audio_serial is what speech_done and audio_started
// compare, so reports for an older stream are ignored.
void CompanionRuntime::start_reply(Active reply, json message, double now) {
  const bool reuse = reply.cue && *reply.cue == "jar_departure";
  const std::uint64_t stream = deps.conversation->open_speech_stream(reuse, now);
  reply.audio_serial = static_cast<std::int64_t>(stream);
  message["requestId"] = reply.request_id;
  message["audioSerial"] = stream;
  message["audioBinary"] = true;
  active = std::move(reply);
  emit(std::move(message));
}

// Delivers a complete text without the brain. If the runtime is not live, is disconnected or the
// companion is dead, it returns before changing the reply; a line spoken as the player fell may
// pass while not live.
void CompanionRuntime::deliver_fast_reply(Active& reply, std::u16string_view text, const std::string& reason,
                                          const std::string& style, double now) {
  if ((!is_live() && !reply.as_player_fell) || is_disconnected || companion_dead) return;
  reply.awaiting_reply = false;
  reply.fast_reply = true;
  reply.reason = reason;
  reply.finished = true;
  emit({{"type", "assistant_done"},
        {"requestId", reply.request_id},
        {"text", utf16_to_utf8(text)},
        {"metrics", {{"reason", reason}, {"route", "fast"}, {"wallMs", now - reply.requested_at}}}});
  if (!text.empty()) {
    // Questions and lines spoken as the player fell are recorded in playback_finished, once they
    // have been played.
    if (!reply.asks && !reply.as_player_fell && reason != "sniff_report") {
      world.push_recent(u"Quorin: " + std::u16string(text));
    }
    ReplyVoice tone = tone_voice(infer_reply_tone(utf8_to_utf16(style), text, u""));
    // The later setting wins: the guessed tone comes first, then the reply's own emotion and
    // intensity with the guessed style kept, and the struck voice replaces everything.
    if (reply.voice) {
      tone.emotion = reply.voice->emotion;
      tone.intensity = reply.voice->intensity;
    }
    if (reply.struck_voice) tone = struck_voice_style();
    const auto index = static_cast<std::uint64_t>(reply.chunks_spoken++);
    deps.conversation->speak_stream_segment(index, std::u16string(text), to_stream_voice(tone));
    emit({{"type", "assistant_speaking"}, {"active", true}});
  }
  reply.reply_text = utf16_to_utf8(text);
  // With empty text no chunk was spoken, so the reply can complete right here. Otherwise the call
  // has no effect until speech_done has counted the chunk.
  try_complete(now);
}

// Adds text to the buffer, speaks the chunks that are ready and keeps the rest for the next call
// or for the final flush in finish. The page gets the full delta, including text that is not
// spoken yet.
void CompanionRuntime::push_reply_text(Active& reply, std::u16string_view text) {
  if (text.empty()) return;
  reply.speech_buffer += text;
  SpeechChunkSplit split = split_speech_chunks(reply.speech_buffer, false, reply.chunks_spoken == 0, kChunkOptions);
  std::vector<std::u16string> chunks;
  for (std::u16string_view chunk : split.chunks) {
    if (has_ascii_letter(chunk)) chunks.emplace_back(chunk);
  }
  // The first chunk may be cut inside a sentence so that speech starts sooner; the comma keeps the
  // voice from treating the cut as an end.
  if (split.first_cut_mid_sentence && !chunks.empty()) chunks.front() += u",";
  reply.speech_buffer = std::u16string(split.rest);
  for (const std::u16string& chunk : chunks) speak_chunk(reply, chunk);
  emit({{"type", "assistant_delta"},
        {"requestId", reply.request_id},
        {"delta", utf16_to_utf8(text)},
        {"text", reply.parser ? utf16_to_utf8(reply.parser->spoken) : std::string()}});
}

void CompanionRuntime::speak_chunk(Active& reply, std::u16string_view chunk) {
  const auto index = static_cast<std::uint64_t>(reply.chunks_spoken++);
  const std::optional<SpeechEmotion> parsed = reply.parser ? reply.parser->style : std::nullopt;
  const std::u16string base = parsed ? parsed->style : u"neutral";
  ReplyVoice tone = tone_voice(infer_reply_tone(base, chunk, reply.text));
  // A style given by the brain overrides the guess, but the guessed emotion and intensity still
  // fill in whatever it left out.
  if (parsed) {
    tone.style = parsed->style;
    if (parsed->emotion) tone.emotion = parsed->emotion;
    if (parsed->intensity) tone.intensity = parsed->intensity;
  }
  if (reply.struck_voice) tone = struck_voice_style();
  deps.conversation->speak_stream_segment(index, std::u16string(chunk), to_stream_voice(tone));
  emit({{"type", "assistant_speaking"}, {"active", true}});
}

// Ends the reply once its text is final and as many chunks are done as were spoken. Both finish
// and speech_done can come last, so both paths lead here, and a call that comes too early does
// nothing.
void CompanionRuntime::try_complete(double now) {
  if (!active || !active->finished || active->chunks_done < active->chunks_spoken) return;
  // The reply is moved out and active emptied before the messages go out, so what follows already
  // sees no reply in progress.
  Active done = std::move(*active);
  active.reset();
  // After a speech failure no line is stored for this reply, so playback_finished has nothing of
  // it to record as heard.
  if (!done.speech_failed) {
    SpokenLine spoken;
    spoken.request_id = done.request_id;
    spoken.text = utf8_to_utf16(done.reply_text);
    // The kind is the reason, or else the cue. For a fast reply the cue takes precedence, and
    // "dying words" overrides both; playback_finished and cancel_assistant decide by this string.
    spoken.kind = done.reason ? *done.reason : (done.cue ? *done.cue : std::string());
    if (done.fast_reply && done.cue) spoken.kind = *done.cue;
    if (done.dying_words) spoken.kind = "dying words";
    spoken.talked = !done.fast_reply;
    spoken.uninterruptible = done.uninterruptible;
    spoken.as_player_fell = done.as_player_fell;
    spoken.asks = done.asks;
    spoken.command_text_id = done.command_text_id;
    line = std::move(spoken);
  }
  emit({{"type", "assistant_complete"}, {"requestId", done.request_id}});
  emit({{"type", "assistant_speaking"}, {"active", speaking}});
  if (!done.dying_words) refresh_idle_prompt(now);
}

// A failed chunk counts as done too, or the reply would wait forever. The first failure is
// reported, and later ones of the same reply are just counted.
void CompanionRuntime::speech_done(std::uint64_t stream, std::uint64_t, const std::string& message, double now) {
  advance_clock(now);
  if (!active || static_cast<std::uint64_t>(active->audio_serial) != stream) return;
  ++active->chunks_done;
  if (!message.empty() && !active->speech_failed) {
    active->speech_failed = true;
    emit({{"type", "assistant_error"}, {"message", message}, {"requestId", active->request_id}});
  }
  try_complete(now);
}

void CompanionRuntime::audio_started(std::uint64_t stream, double now) {
  advance_clock(now);
  // A negative first_audio_at means that no sound has started, so the timing is sent once per
  // reply.
  if (!active || static_cast<std::uint64_t>(active->audio_serial) != stream || active->first_audio_at >= 0) return;
  active->first_audio_at = now;
  json close = active->closed_at ? json(now - *active->closed_at) : json(nullptr);
  emit({{"type", "turn_timing"},
        {"requestId", active->request_id},
        {"requestToAudioMs", now - active->requested_at},
        {"closeToAudioMs", std::move(close)}});
}

void CompanionRuntime::playback_state(bool playing, const std::string& request_id, double now) {
  advance_clock(now);
  // Final lines may play while the runtime is not live, but just under their own request id. The
  // reply is looked for in both places because it moves from active to line on completion.
  const bool own =
      (active && (active->as_player_fell || active->dying_words) && active->request_id == request_id) ||
      (line && (line->as_player_fell || line->kind == "dying words") && line->request_id == request_id);
  speaking = playing && (own || is_live());
}

// What the player heard is recorded here and not when the text was made, so a line cut off by
// cancel_assistant leaves no trace through this path.
void CompanionRuntime::playback_finished(const std::string& request_id, double now) {
  advance_clock(now);
  if (!line || line->request_id != request_id) return;
  if (line->asks && social) {
    world.push_recent(u"Quorin: " + line->text);
    if (line->asks->kind == "social_opening") {
      social->question_open = true;
      SocialQuestion asked = *line->asks;
      // The time to answer runs from the end of playback, not from when the question was written.
      asked.asked_at = now;
      social->asked = std::move(asked);
    }
  }
  // Playing this line closes the open question and costs a little mood: irritation rises by 0.06
  // and sadness by 0.03.
  if (line->asks && line->asks->kind == "ignored_question" && social) {
    social->question_open = false;
    apply_emotion_deltas(emotions, {{u"irritation", 0.06}, {u"sadness", 0.03}});
    publish_emotions();
  }
  if (line->as_player_fell) {
    world.push_recent(u"Quorin, as you fell: " + line->text);
  } else if (visit) {
    const std::string text = utf16_to_utf8(line->text);
    if (line->kind == "jar_departure") visit->departure_words = text;
    // A companion line has no key: each one is a turn of its own in the shared dialogue.
    visit->note_jar_departure_words("dog", text, "");
  }
  if (visit && line->talked) visit->answered = true;
  line.reset();
}

// Drops whatever is being prepared or played: the arrival, the prefill, the finished line and the
// active reply with its chat. Human speech does not stop an uninterruptible line or dying words,
// but other reasons do.
void CompanionRuntime::cancel_assistant(const std::string& reason, double now) {
  advance_clock(now);
  const bool protected_reply = (active && (active->uninterruptible || active->dying_words)) ||
                               (line && (line->uninterruptible || line->kind == "dying words"));
  const bool human = reason == "human speech" || reason == "barge-in";
  if (human && protected_reply) return;
  if (human) {
    // Must run before line and active are reset below, while the interrupted question can still be
    // found.
    note_asked_question();
  } else if (reason == "app audio disconnected" && social) {
    social->clear_question();
  }
  if (arrival) {
    deps.conversation->reset_speech_stream();
    if (arrival->in_flight && arrival->ticket != 0) deps.conversation->brain_cancel_chat(arrival->ticket);
    arrival.reset();
  }
  ++epoch;
  retry_request_id.clear();
  if (prefill) {
    if (prefill->turn) prefill->turn->text_prefill = false;
    prefill.reset();
  }
  // A victory line cut off before its playback ended is marked as due again. The test needs the
  // cue and the line, so it stands before both are cleared.
  if (!was_betrayed && !companion_dead &&
      ((active && active->cue && *active->cue == "wyrm_victory") || (line && line->kind == "wyrm_victory"))) {
    wyrm_victory_due = true;
  }
  line.reset();
  std::optional<std::string> cancelled;
  if (active) {
    cancelled = active->request_id;
    if (active->chat_ticket != 0) deps.conversation->brain_cancel_chat(active->chat_ticket);
    active.reset();
    deps.conversation->reset_speech_stream();
  }
  emit({{"type", "assistant_speaking"}, {"active", false}});
  // The page is told to stop if a reply was cancelled or sound is still playing from a completed
  // one. The speaking flag is read here and so is cleared last.
  if (cancelled || speaking) {
    json abort = {{"type", "assistant_abort"}, {"reason", reason}};
    if (cancelled) abort["requestId"] = *cancelled;
    emit(std::move(abort));
    emit({{"type", "playback_stop"}, {"reason", reason}});
  }
  speaking = false;
}

}  // namespace quorin::game
