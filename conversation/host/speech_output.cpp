// Speech the brain did not write (scripted lines), the speech drain that sends
// the synthesized audio to the jar page, and the tick that drives it all.
#include <algorithm>
#include <cstring>

#include "conversation/host/conversation.h"
#include "conversation/host/session_values.h"
#include "conversation/turns/action_plan.h"
#include "text/speech_chunks.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using Event = pocket::ResponseSpeech::Event;

// A scripted reply with serial 7 uses speech stream 1000007. Its start, chunk and closing items
// must all carry that number, because send_tts_audio matches events to the active reply by it.
constexpr std::uint64_t kScriptedStreamOffset = 1000000;
constexpr std::int32_t kSampleRate = 24000;
constexpr double kSuspendAfterMs = 8000;

// The tone words a caller may ask for. For any other word, the empty one included, speak_text
// derives the tone itself.
bool is_tone_word(std::u16string_view word) {
  return word == u"neutral" || word == u"angry" || word == u"annoyed" || word == u"happy" || word == u"playful" ||
         word == u"quiet";
}

// Pieces of at most `limit` units, cut on code-point boundaries.
std::vector<std::u16string_view> pieces_within(std::u16string_view text, std::size_t limit) {
  std::vector<std::u16string_view> out;
  while (text.size() > limit) {
    std::size_t end = limit;
    // A high surrogate as the last unit would be parted from its low half, so the cut moves one
    // unit back: with a limit of 4 and a high surrogate at index 3 the piece has 3 units. The
    // limit must be at least 2, since a piece of no units would not shorten the text.
    if (text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  // Empty text still gives one empty piece, so the caller gets at least one segment for each
  // chunk.
  if (!text.empty() || out.empty()) out.push_back(text);
  return out;
}

// An exception_ptr can be read only by rethrowing it. A null pointer and an exception not derived
// from std::exception both end in the general text.
std::string failure_text(const std::exception_ptr& error) {
  if (!error) return "TTS failed";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("TTS: ") + e.what();
  } catch (...) {
  }
  return "TTS failed";
}

// The brain's memory report as the page reads it: byte counts in whole MiB, rounded down.
nlohmann::ordered_json brain_memory_message(const brain::Result& result) {
  constexpr std::uint64_t kMb = 1048576;
  // The caller must have checked that the report is present; tick does so before it calls this.
  const brain::MemoryReport& m = *result.memory;
  nlohmann::ordered_json message;
  message["type"] = "brain_memory";
  message["footprintMb"] = m.footprint / kMb;
  message["ownMb"] = m.own / kMb;
  message["activeMb"] = m.active / kMb;
  message["cacheMb"] = m.cache / kMb;
  message["peakMb"] = m.peak / kMb;
  message["budgetMb"] = m.budget / kMb;
  message["ceilingMb"] = m.ceiling / kMb;
  message["snapshots"] = m.snapshots;
  message["sheds"] = m.sheds;
  nlohmann::ordered_json evictions;
  evictions["budget"] = m.evicted_budget;
  evictions["pressure"] = m.evicted_pressure;
  evictions["invalid"] = m.evicted_invalid;
  evictions["commit"] = m.evicted_commit;
  message["evictions"] = std::move(evictions);
  message["overCeiling"] = m.over_ceiling;
  message["tokens"] = result.tokens;
  message["fromTyping"] = result.prefilled;
  return message;
}

// Writes the low byte first on any host. The buffer must already reach to at + 4.
void put32(std::vector<char>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

// Makes a ready line the active reply and feeds it to the speech controller in segments. Nothing
// is spoken inside this call: drain_speech sends the audio on later ticks, and tick closes the
// reply once it has played.
void Conversation::speak_text(std::u16string_view text, std::u16string_view tone, const std::string& source, double now) {
  raise_clock(now);
  // A continuation is optional talk, so it gives way to anything else going on and is dropped
  // without a message, not queued.
  if (source == "continuation" &&
      (restoring_jar || context_task != 0 || typing_turn || turn_pending || contemplation_active || !jar_visible || jar_suspended ||
       !summoned || active_reply || pending_message || voice_turn_open || page_playing || pending_appraisal ||
       !events.pending.empty())) {
    return;
  }
  if (contemplation_active) return;
  // The return line does not interrupt a reply under way. The sources that get past these checks
  // supersede the active reply instead.
  if (source == "game_return" && (!summoned || !jar_visible || jar_suspended || active_reply || voice_turn_open)) return;
  if (active_reply) abort_reply("superseded", false, false, 0, now);
  // The serial names the reply in three places: 7 gives the id "native:7", the audio serial 7 and
  // the speech stream with the offset added.
  const std::uint64_t serial = ++reply_serial;
  const std::string request_id = "native:" + std::to_string(serial);
  // An accepted tone word wins, then the label derived from the emotions and the previous tone,
  // then "neutral".
  std::u16string word = is_tone_word(tone) ? std::u16string(tone)
                        : emotions         ? tone_label(*emotions, speech_tone)
                                           : std::u16string(u"neutral");
  ActiveReply reply;
  reply.reply_id = request_id;
  reply.source = source;
  reply.scripted = true;
  reply.speech_stream = serial + kScriptedStreamOffset;
  reply.spoken_text = std::u16string(text);
  reply.requested_at = now;
  // The whole text is known already and no more items will come from the brain, so tick may
  // complete the reply as soon as its speech is done.
  reply.done_received = true;
  pocket::Policy::Options style;
  style.style = utf16_to_utf8(word);
  reply.speech_style = style;
  active_reply = std::move(reply);
  speech_tone = word;
  // Both flags describe the previous reply's playback. Left set, they would make tick judge this
  // reply finished or still playing by the old sound.
  page_playing = false;
  page_has_played = false;

  Json start = {{"type", "assistant_start"}, {"requestId", request_id}, {"scripted", source == "scripted"}, {"source", source}};
  // Binary frames carry the serial but no request id, so the page has to learn here which serial
  // belongs to this reply.
  if (binary_sink) {
    start["audioSerial"] = serial;
    start["audioBinary"] = true;
  }
  send(std::move(start), now);
  // The text arrives in one go, so the full text and the delta are the same. Lines from the source
  // "scripted" send no text.
  if (source != "scripted") {
    const std::string whole = utf16_to_utf8(text);
    send({{"type", "assistant_delta"}, {"requestId", request_id}, {"source", source}, {"text", whole}, {"delta", whole}},
         now);
  }
  std::vector<std::u16string_view> chunks;
  // The return line stays one chunk and is cut only if it exceeds the controller's limit.
  if (source == "game_return") {
    chunks.push_back(text);
  } else {
    chunks = split_speech_chunks(text, true, false, SpeechChunkOptions{170, 9, 4}).chunks;
  }
  // The speech controller takes at most 65,536 units a segment: a longer line is spoken in pieces.
  std::vector<std::u16string_view> segments;
  for (const std::u16string_view chunk : chunks) {
    for (const std::u16string_view piece : pieces_within(chunk, pocket::kResponseSpeechTextLimit)) segments.push_back(piece);
  }
  // The start item opens the stream ahead of its chunks. Segment indexes run on from 0 across
  // chunks and pieces, and each item copies its text because the segments are only views into the
  // caller's string.
  ResponseItem begin;
  begin.kind = kItemStarted;
  begin.request_id = serial + kScriptedStreamOffset;
  feed_speech(begin);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ResponseItem item;
    item.kind = kItemChunk;
    item.request_id = serial + kScriptedStreamOffset;
    item.index = i;
    item.text = std::u16string(segments[i]);
    feed_speech(item);
  }
}

// Moves synthesized audio out before offering new text, since emptying the controller's events can
// make room for items it refused earlier.
void Conversation::drain_speech(double now) {
  // With too many bytes waiting on the socket the whole pass is skipped. The events stay in the
  // controller until a later tick finds the queue within the budget.
  if (queued_bytes && queued_bytes() > config.socket_budget) return;
  release_held_game_speech(now);
  speech->drain_events([this, now](const Event& event) { send_tts_audio(event, now); });
  while (!speech_backlog.empty()) {
    pocket::Policy::Options style;
    if (active_reply && active_reply->speech_style) style = *active_reply->speech_style;
    // A busy controller leaves the item at the front for the next pass, which keeps the items in
    // order. Any other answer counts as taken, and the item is removed.
    if (speech->on_reply_event(speech_backlog.front(), style) == pocket::ResponseSpeech::kBusy) break;
    speech_backlog.pop_front();
  }
  offer_game_speech();
}

// Routes one speech event to its owner: game speech gets the first look, then kept speech, then
// the active reply. An event that matches none of them is dropped.
void Conversation::send_tts_audio(const Event& event, double now) {
  const auto send_chunk = [&](const std::string& request_id, std::uint64_t serial, std::uint64_t segment, bool append,
                              bool replace) {
    if (binary_sink) {
      // A frame is a 16-byte header and then two bytes a sample, so 240 samples make 496 bytes.
      // The header holds the value 1, the flags, two zero bytes, and then serial, segment and
      // sample rate as 32-bit little-endian numbers.
      frame_buffer.assign(16 + 2 * event.count, 0);
      frame_buffer[0] = 1;
      // Bit 0 asks the page to append, bit 1 to replace the playback: a first chunk that replaces
      // has 2, a later chunk has 1.
      frame_buffer[1] = static_cast<char>((append ? 1 : 0) | (replace ? 2 : 0));
      put32(frame_buffer, 4, static_cast<std::uint32_t>(serial));
      put32(frame_buffer, 8, static_cast<std::uint32_t>(segment));
      put32(frame_buffer, 12, kSampleRate);
      for (std::size_t i = 0; i < event.count; ++i) {
        const auto sample = static_cast<std::uint16_t>(event.pcm[i]);
        frame_buffer[16 + 2 * i] = static_cast<char>(sample & 0xff);
        frame_buffer[17 + 2 * i] = static_cast<char>(sample >> 8);
      }
      // The view points into frame_buffer, which the next frame overwrites, so the sink must be
      // done with the bytes or have copied them when it returns.
      binary_sink(std::string_view(frame_buffer.data(), frame_buffer.size()));
      return;
    }
    Json message = {{"type", "tts_audio"},
                    {"encoding", "pcm_s16le"},
                    {"sampleRate", kSampleRate},
                    {"requestId", request_id},
                    {"segment", segment},
                    {"append", append},
                    {"audio", base64_pcm16(event.pcm, event.count)}};
    if (replace) message["replacePlayback"] = true;
    send(std::move(message), now);
  };

  if (game_speech_event(event, [&](const std::string& request_id, std::uint64_t serial, std::uint64_t segment,
                                   bool append) { send_chunk(request_id, serial, segment, append, false); })) {
    return;
  }
  // Kept speech goes on under its own request id and serial beside the active reply. Its audio is
  // always appended; a failed segment is passed over, and any other event that is not audio ends
  // it.
  if (kept_speech && event.reply == kept_speech->stream_id) {
    if (event.kind == Event::kAudio) {
      send_chunk(kept_speech->request_id, kept_speech->audio_serial, event.segment, true, false);
    } else if (event.kind != Event::kSegmentFailed) {
      kept_speech.reset();
    }
    return;
  }
  // Audio of a stream that is no longer the reply's (a superseded one draining out) is not the reply's to send.
  if (!active_reply || event.reply != active_reply->speech_stream) return;
  ActiveReply& reply = *active_reply;
  if (event.kind == Event::kAudio && event.pcm != nullptr && event.count > 0) {
    const bool first = reply.first_audio_at < 0;
    // A negative first_audio_at means no audio yet. The timing message therefore goes out once per
    // reply, with the time since the turn closed only if a turn has closed.
    if (first) {
      reply.first_audio_at = now;
      Json timing = {{"type", "turn_timing"},
                     {"requestId", reply.reply_id},
                     {"source", reply.source},
                     {"requestToAudioMs", now - reply.requested_at}};
      if (turn_closed_at >= 0) timing["closeToAudioMs"] = now - turn_closed_at;
      send(std::move(timing), now);
    }
    ++reply.audio_chunks;
    reply.last_audio_at = now;
    // Adds up the samples made for each segment. A segment number beyond the reply's list is still
    // sent, just not counted.
    if (event.segment < reply.segments.size()) reply.segments[event.segment].second += event.count;
    // The first chunk starts the sound and may replace what is playing; the later ones are
    // appended to it.
    send_chunk(reply.reply_id, reply_serial, event.segment, !first, first && reply.replaces_playback);
  } else if (event.kind == Event::kSegmentFailed) {
    // One failed segment is reported, but the reply goes on and may still deliver its other
    // segments.
    send({{"type", "assistant_error"}, {"requestId", reply.reply_id}, {"message", failure_text(event.error)}}, now);
  }
}

// One pass of the whole conversation. The order matters: brain results and errors come first, then
// reply items and audio, then completion, and only then new turns and background reviews, which
// look at the state the earlier steps left.
void Conversation::tick(double now) {
  raise_clock(now);
  try {
    check_idle(now);
    // While a game holds the companion its brain results go to the game.
    if (game_bridge.result) {
      game_tick(now);
      return;
    }
    collect_game_leftovers();
    prefill_upkeep(now);
    drain_task_results(now);
    background_upkeep(now);
    brain::Progress progress = response->poll({});
    if (active_reply && active_reply->generation_started_at < 0 && progress.has_elapsed) {
      // Dated back to when the brain began, not to when this poll saw it: now = 5000 with 300 ms
      // elapsed gives 4700.
      active_reply->generation_started_at = now - progress.elapsed_ms;
    }
    if (progress.result && progress.result->status == 0 && progress.result->context_used > 0) {
      context_size = progress.result->context_used;
      // A threshold of 0 turns compaction off.
      if (config.compaction_threshold != 0 && context_size > config.compaction_threshold) compaction_needed = true;
      // The chat moved the brain's context on: the jar context is prefilled again for the next turn,
      // and the chat took in the reply the brain had not absorbed yet.
      idle_prefilled = false;
      // The next prefill is only scheduled here, and not at all while the state text shows a
      // sleeping mood.
      if (!state_text.empty() && !has_asleep_mood(state_text)) idle_prefill_due = now + kIdlePrefillAfterChatMs;
      heard_reply.reset();
    }
    start_compaction(now);
    if (progress.result && progress.result->memory) send_ordered(brain_memory_message(*progress.result), now);
    std::string error = progress.error;
    if (error.empty() && progress.result && progress.result->status == 2) {
      error = progress.result->error.empty() ? "brain error" : progress.result->error;
    }
    // A reply the brain's checks refused ends as visibly as a failed one, also when
    // its closing items came a poll before the chat result.
    const bool refused = error.empty() && progress.result && progress.result->status == 0 && progress.result->rejected;
    if (refused) {
      log_line(std::string("Native preview: brain refused a reply: ") + kUnusableReplyText + "\n");
      // The refused reply has already been closed, so there is nothing to abort and the page is
      // told by id. Otherwise the refusal becomes an ordinary error and takes the abort path
      // below.
      if (!brain_closed_reply.empty()) {
        send({{"type", "assistant_error"}, {"requestId", brain_closed_reply}, {"message", kUnusableReplyText}}, now);
      } else {
        error = kUnusableReplyText;
      }
    }
    // Forgotten with each result, so that a later refusal is not reported against this older
    // reply.
    if (progress.result) brain_closed_reply.clear();
    // The page shows the text only while its reply is on screen; a user's report needs it
    // afterwards, also when no reply was waiting for it.
    if (!error.empty() && !refused) log_line("Native preview: brain error: " + error + "\n");
    // A failed reply is reported before its closing items, which would otherwise end it silently.
    if (!error.empty() && active_reply) {
      send({{"type", "assistant_error"}, {"requestId", active_reply->reply_id}, {"message", error}}, now);
      abort_reply("brain_error", false, false, 0, now);
    }
    // Runs after the abort above, so closing items that came in the same poll as an error find the
    // failed reply already reported.
    handle_reply_events(progress.items, now);
    drain_speech(now);

    // Speech still being made belongs to the reply too: it completes once the controller is done with it.
    if (active_reply && active_reply->done_received && !active_reply->abort_sent && speech_backlog.empty() &&
        !active_reply->held && !speech->in_flight()) {
      // A reply that made no audio has no playback to wait for and completes at once. With audio,
      // the page's own playback reports decide; if it has reported none, the reply counts as
      // played once the grace period since the last chunk is over.
      bool played = true;
      if (active_reply->audio_chunks > 0) {
        played = page_has_played ? !page_playing : now - active_reply->last_audio_at >= config.playback_grace_ms;
      }
      // A reply from the brain is completed through the response object, whose closing items then
      // end it. A scripted one has no such stream and is ended right here.
      if (played && !active_reply->scripted) {
        handle_reply_events(response->complete(active_reply->stream_id), now);
      } else if (played) {
        const ActiveReply reply = std::move(*active_reply);
        // Only a line that was heard is remembered as the last follow-up, which prompt_context
        // puts into later prompts.
        if (reply.audio_chunks > 0 && (reply.source == "continuation" || reply.source == "game_return")) {
          last_follow_up = reply.spoken_text;
          send({{"type", "assistant_done"},
                {"requestId", reply.reply_id},
                {"source", reply.source},
                {"text", utf16_to_utf8(reply.spoken_text)}},
               now);
        }
        send({{"type", "assistant_complete"}, {"requestId", reply.reply_id}}, now);
        active_reply.reset();
        // Closes the stream in the speech controller. The id comes from the moved-out copy,
        // because active_reply is already empty.
        ResponseItem end;
        end.kind = kItemClosed;
        end.request_id = reply.speech_stream;
        (void)speech->on_reply_event(end, pocket::Policy::Options{});
      }
    }
    // Comes after the completion step, so a waiting turn can start in the same tick in which the
    // previous reply ended.
    begin_human_turn(now);
    if (next_appraisal_at >= 0 && next_appraisal_at <= now) appraise_events(now);
    run_review(now);
    run_continuation(now);
    // Hiding the jar briefly changes nothing. After more than 8 s hidden the reply is aborted and
    // the waiting turns are forgotten, map and order list together because the list holds the
    // map's keys.
    if (!jar_visible && !jar_suspended && hidden_since >= 0 && now - hidden_since > kSuspendAfterMs) {
      jar_suspended = true;
      abort_reply("jar suspended", false, false, 0, now);
      human_turns.clear();
      human_turn_order.clear();
      turn_pending = false;
      turn_prefill_retry = -1;
    }
  } catch (const std::exception& failure) {
    // One failing reply ends with the page's error message; the next one starts clean.
    log_line(std::string("Native preview: tick failed: ") + failure.what() + "\n");
    // Reporting the failure can throw as well. In that case the reply and its backlog are dropped
    // directly, so the next tick does not run into them again.
    try {
      if (active_reply) {
        send({{"type", "assistant_error"}, {"requestId", active_reply->reply_id}, {"message", failure.what()}}, now);
        abort_reply("brain_error", false, false, 0, now);
      }
    } catch (const std::exception&) {
      active_reply.reset();
      speech_backlog.clear();
    }
  }
}

}  // namespace quorin
