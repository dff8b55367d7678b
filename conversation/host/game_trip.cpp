// The companion's trips into games as the conversation sees them: the seams the
// game host and the game runtime reach it through, leaving the jar and
// restoring it, the game speech stream with a line rendered in advance, the
// tick while a game holds the companion, and the return with its first words.
#include <cmath>
#include <filesystem>
#include <limits>

#include "conversation/host/conversation.h"
#include "conversation/host/persist_queue.h"
#include "conversation/turns/action_plan.h"
#include "life/game_texts.h"
#include "text/builtin_texts.h"
#include "text/json_members.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using Event = pocket::ResponseSpeech::Event;

// Added to the stream's serial to form its speech id: serial 7 speaks as 2000007, and
// game_speech_event claims events by that id.
constexpr std::uint64_t kGameStreamOffset = 2000000;
// Cap on the samples held for a line rendered in advance; a line that would pass it is dropped
// whole.
constexpr std::uint64_t kHeldSampleLimit = 720000;
constexpr std::size_t kHeldChunksPerPass = 16;
constexpr double kRestoreRetryMs = 100;
constexpr double kReturnWindowMs = 60000;
constexpr double kReturnSpeechMs = 120000;
constexpr double kReturnDueMs = 750;
constexpr double kReturnRetryMs = 250;
constexpr double kBalloonLifeMs = 3600000;
constexpr std::size_t kReturnedTurns = 8;
constexpr std::size_t kBeforeGameUnits = 600;

ResponseItem stream_item(std::int32_t kind, std::uint64_t id) {
  ResponseItem item;
  item.kind = kind;
  item.request_id = id;
  return item;
}

// "returnTurns" decided in floating point: only 2 and 3 (after truncation) are kept.
int return_turn_count(const Json& hand_off) {
  // 2.9 truncates to 2 and is kept, while 1.5 and 4 give 0. Comparing doubles avoids converting a
  // huge or NaN value to int, which would be undefined.
  const auto value = hand_off.find("returnTurns");
  if (value == hand_off.end() || !value->is_number()) return 0;
  const double turns = std::trunc(value->get<double>());
  if (turns == 2) return 2;
  if (turns == 3) return 3;
  return 0;
}

// Dumped without indentation, so each turn takes one line of the prompt text. The replace handler
// puts a substitute character for invalid UTF-8, where the default would throw.
std::string compact_turn(std::u16string_view role, std::u16string_view text) {
  return Json{{"role", utf16_to_utf8(role)}, {"text", utf16_to_utf8(text)}}.dump(-1, ' ', false,
                                                                                 Json::error_handler_t::replace);
}

}  // namespace

// ---------------------------------------------------------------- the seams

brain::Response& Conversation::brain() { return *response; }

CachedMemoryStore& Conversation::memory_store() { return *memory; }

GameConversation* Conversation::runtime_conversation() { return this; }

GameHooks& Conversation::game_hooks() {
  // Reset and lease results reach the game through the task observer; the hook is
  // called through a copy because it may end the trip and replace the hooks.
  task_observer = [this](const brain::TaskResult& result) {
    // The hook is looked up when a result arrives, so after restore_jar has emptied game_bridge
    // the observer stays installed but calls nothing.
    const auto hook = game_bridge.task;
    if (hook) hook(result);
  };
  return game_bridge;
}

bool Conversation::jar_restoring() const { return restoring_jar; }

bool Conversation::jar_restore_failed() const { return restore_failed; }

// True both while the return waits for its due time and while its reply is the active one, so
// there is no gap when one turns into the other.
bool Conversation::game_return_pending() const {
  return pending_return.has_value() || (active_reply && active_reply->source == "game_return");
}

std::u16string Conversation::personality_text() const { return {}; }

std::uint64_t Conversation::brain_chat(brain::Chat chat, brain::ChatCallback callback) {
  return response->chat(std::move(chat), std::move(callback));
}

bool Conversation::brain_cancel_chat(std::uint64_t ticket) { return response->cancel_chat(ticket); }

std::uint64_t Conversation::brain_typing(std::string text, bool idle, std::size_t limit,
                                         std::optional<brain::Live> live) {
  return response->typing(std::move(text), idle, limit, std::move(live));
}

bool Conversation::brain_busy() const { return response->busy(); }

PreparedSpeech Conversation::prepared_speech() const {
  PreparedSpeech prepared;
  // Stays true after rendering has finished, until open_speech_stream takes the line over; read it
  // together with finished and failed.
  prepared.pending = stream_open && stream_armed;
  prepared.finished = prepared_done;
  prepared.failed = prepared_failed;
  prepared.audio = prepared_samples;
  return prepared;
}

// ---------------------------------------------------------------- leaving and coming back

Json Conversation::leave_for_game(double now) {
  raise_clock(now);
  // Copied before the reply is aborted below, so the caller gets the turns as they stood on
  // leaving.
  Json turns = Json::array();
  for (const HeardTurn& turn : heard_turns) {
    turns.push_back(Json{{"role", utf16_to_utf8(turn.role)}, {"text", utf16_to_utf8(turn.words)}});
  }
  inspection_suspended = true;
  // A negative time means that nothing is scheduled; restore_jar tests for that before it sets a
  // new one.
  inspection_due = -1;
  if (inspection) response->cancel_image();
  interrupt_contemplation(now);
  cancel_continuation("activity", now);
  events.pending.clear();
  cancel_emotion_appraisal(false, now);
  pending_return.reset();
  pending_message.reset();
  abort_reply("socket_closed", true, false, 0, now);
  page_playing = false;
  page_has_played = false;
  // The closing item needs the kept stream's id, so the record is dropped only after it has been
  // sent.
  if (kept_speech) {
    (void)speech->on_reply_event(stream_item(kItemClosed, kept_speech->stream_id), pocket::Policy::Options{});
    kept_speech.reset();
  }
  idle_typing = 0;
  idle_prefill_due = -1;
  typing_tickets.clear();
  speech_backlog.clear();
  human_turns.clear();
  human_turn_order.clear();
  voice_turn_open = false;
  turn_pending = false;
  voice_started_turn = false;
  turn_prefill_retry = -1;
  // Set last, once running work has been stopped and the queues are empty; restore_jar clears it
  // again.
  jar_suspended = true;
  restoring_jar = false;
  return turns;
}

// Ends the trip and prefills the brain with the jar's state. With a loaded brain and a state text,
// restoring_jar is still set on return, whether the prefill got a ticket or waits for a retry.
void Conversation::restore_jar(double now) {
  raise_clock(now);
  // Dropping the hooks first means that later results and speech events no longer reach the
  // finished game.
  game_bridge = GameHooks{};
  reset_speech_stream();
  jar_suspended = false;
  restoring_jar = true;
  restore_failed = false;
  restore_started_at = now;
  restore_retry_at = -1;
  const std::u16string context = prompt_context(state_text, u"");
  restore_live = live_context(context);
  // When there is a live context, it travels in restore_live and the text holds only the HUMAN
  // line; otherwise the context is written in front of that line. Both forms come from the same
  // state.
  restore_prefill_text = restore_live ? std::string("HUMAN\n") : utf16_to_utf8(context) + "HUMAN\n";
  if (response->loaded() && !state_text.empty()) {
    restore_typing = response->typing(restore_prefill_text, false, std::numeric_limits<std::size_t>::max(),
                                      restore_live);
    // Ticket 0 means that no prefill was started, so another try is set 100 ms on: at 5000 the
    // retry is due at 5100.
    if (restore_typing == 0) restore_retry_at = now + kRestoreRetryMs;
    return;
  }
  // With no loaded brain or no state text there is nothing to prefill, so the restore ends at once
  // as failed and the page is told.
  restoring_jar = false;
  restore_failed = true;
  send({{"type", "assistant_error"}, {"message", "Jar world is unavailable"}}, now);
  inspection_suspended = false;
  // Leaves a running or already scheduled inspection alone, so only one is due at a time.
  if (!inspection && inspection_due < 0) inspection_due = now + kRestoreRetryMs;
}

// ---------------------------------------------------------------- the game speech stream

void Conversation::reset_speech_stream() {
  // The fields of the prepared line are cleared even when no stream is open, so a later stream
  // cannot take over old audio.
  stream_armed = false;
  prepared_done = false;
  prepared_failed = false;
  prepared_samples = 0;
  prepared_audio.clear();
  prepared_text.clear();
  skip_prepared_text = false;
  if (stream_open) {
    // Waiting items go before the close is sent; otherwise offer_game_speech could still pass
    // chunks of a closed stream.
    stream_backlog.clear();
    (void)speech->on_reply_event(stream_item(kItemClosed, stream_id), pocket::Policy::Options{});
    stream_options.reset();
    stream_open = false;
  }
}

// Returns the serial that the game knows the stream by. With reuse, a line that was fully rendered
// in advance is taken over under its existing serial; in every other case the old stream is closed
// and a new one begins.
std::uint64_t Conversation::open_speech_stream(bool reuse, double now) {
  if (reuse && stream_open && stream_armed && prepared_done && !prepared_failed && prepared_samples > 0) {
    // Disarming is what lets release_held_game_speech send the held audio, and the skip flag keeps
    // the same text from being rendered a second time.
    stream_armed = false;
    skip_prepared_text = true;
    return stream_serial;
  }
  raise_clock(now);
  reset_speech_stream();
  const std::uint64_t serial = ++reply_serial;
  stream_serial = serial;
  stream_id = serial + kGameStreamOffset;
  stream_chunks = 0;
  stream_options.reset();
  stream_open = true;
  const ResponseItem begin = stream_item(kItemStarted, stream_id);
  // A start that the speech side cannot take yet goes to the backlog, and later chunks then queue
  // behind it.
  if (speech->on_reply_event(begin, pocket::Policy::Options{}) == pocket::ResponseSpeech::kBusy) {
    stream_backlog.push_back(begin);
  }
  return serial;
}

// Renders a line ahead of its use: the audio is held by game_speech_event until open_speech_stream
// is called with reuse.
void Conversation::speak_game_text(std::u16string_view text, const pocket::Policy::Options& options, double now) {
  open_speech_stream(false, now);
  prepared_done = false;
  prepared_failed = false;
  prepared_samples = 0;
  prepared_audio.clear();
  // Has to follow the opening, because that resets the stream and clears this flag and the
  // prepared text. It also has to precede the segment, so that its first audio is held.
  stream_armed = true;
  prepared_text = std::u16string(text);
  speak_stream_segment(0, std::u16string(text), options);
}

void Conversation::speak_stream_segment(std::uint64_t sequence, std::u16string text,
                                        const pocket::Policy::Options& options) {
  if (skip_prepared_text) {
    // Used up by the first segment, whether it matches or not. Only segment 0 with exactly the
    // prepared text is dropped; another text is spoken as usual.
    skip_prepared_text = false;
    if (sequence == 0 && text == prepared_text) {
      prepared_text.clear();
      return;
    }
  }
  if (!stream_open) return;
  // Remembered for the whole stream: offer_game_speech sends waiting chunks with the most recent
  // options, not with those they arrived with.
  stream_options = options;
  ResponseItem item = stream_item(kItemChunk, stream_id);
  item.index = sequence;
  item.text = std::move(text);
  // Once something waits, new chunks have to queue behind it, or they would be spoken out of
  // order.
  if (!stream_backlog.empty()) {
    stream_backlog.push_back(std::move(item));
    return;
  }
  // The item is moved into the backlog only after the busy answer, so it is still whole when it is
  // queued.
  if (speech->on_reply_event(item, options) == pocket::ResponseSpeech::kBusy) stream_backlog.push_back(std::move(item));
}

// Sends the held audio of a line that has been taken over, at most 16 chunks a call. Forty chunks
// need three calls of 16, 16 and 8, and the last one also sends the end of the segment.
void Conversation::release_held_game_speech(double now) {
  if (!stream_open || stream_armed || !prepared_done) return;
  for (std::size_t sent = 0; sent < kHeldChunksPerPass && !prepared_audio.empty(); ++sent) {
    // The chunk is moved into a local first, because the event only points at its samples and the
    // queue entry is removed before sending.
    const std::vector<std::int16_t> chunk = std::move(prepared_audio.front());
    prepared_audio.pop_front();
    Event event;
    event.kind = Event::kAudio;
    event.reply = stream_id;
    event.segment = 0;
    event.pcm = chunk.data();
    event.count = chunk.size();
    send_tts_audio(event, now);
  }
  if (!prepared_audio.empty()) return;
  // Cleared so that the next call returns early and the end of the segment is sent just once.
  prepared_done = false;
  prepared_failed = false;
  prepared_samples = 0;
  Event end;
  end.kind = Event::kSegmentDone;
  end.reply = stream_id;
  end.segment = 0;
  send_tts_audio(end, now);
}

void Conversation::offer_game_speech() {
  while (stream_open && !stream_backlog.empty()) {
    const ResponseItem& item = stream_backlog.front();
    // A start item, or a chunk with no recorded options, goes out with default options.
    const pocket::Policy::Options style =
        item.kind == kItemStarted || !stream_options ? pocket::Policy::Options{} : *stream_options;
    // Stops at the first busy answer and removes an item only once it is accepted, so nothing is
    // lost and the order holds.
    if (speech->on_reply_event(item, style) == pocket::ResponseSpeech::kBusy) break;
    stream_backlog.pop_front();
  }
}

// Returns true for every event of the game stream, even one that is held or ignored, so true means
// taken and not forwarded. While the stream is armed, events fill the prepared line; otherwise
// they go to the game's hooks and the chunk sender.
bool Conversation::game_speech_event(const Event& event, const GameChunkSender& send_chunk) {
  if (!stream_open || event.reply != stream_id) return false;
  if (stream_armed) {
    // Drops the whole line, so a partly rendered one is never reused. The failed flag also makes
    // later audio of that line be ignored.
    const auto give_up = [&] {
      prepared_failed = true;
      prepared_audio.clear();
      prepared_samples = 0;
    };
    if (event.kind == Event::kSegmentFailed) {
      give_up();
    } else if (event.kind == Event::kSegmentDone) {
      prepared_done = true;
      // A line that ends without samples counts as failed, and a line that failed earlier stays
      // failed, since its samples were set to 0.
      if (prepared_samples == 0) give_up();
    } else if (event.kind == Event::kAudio && !prepared_failed && event.pcm != nullptr) {
      // Reaching the limit exactly is allowed: 719000 held plus 1000 is kept, plus 1001 gives the
      // line up.
      if (prepared_samples + event.count > kHeldSampleLimit) {
        give_up();
      } else {
        // Copied, because the event carries only a pointer and the samples are kept beyond this
        // call.
        prepared_audio.emplace_back(event.pcm, event.pcm + event.count);
        prepared_samples += event.count;
      }
    }
    return true;
  }
  if (event.kind == Event::kSegmentFailed || event.kind == Event::kSegmentDone) {
    // An empty message tells the hook that the segment ended well.
    std::string message;
    if (event.kind == Event::kSegmentFailed) {
      message = "TTS failed";
      if (event.error) {
        try {
          // Rethrown only to read its text; an exception outside std::exception keeps the plain
          // "TTS failed".
          std::rethrow_exception(event.error);
        } catch (const std::exception& failure) {
          message = std::string("TTS: ") + failure.what();
        } catch (...) {
        }
      }
    }
    // Called through a copy, since the hook may end the trip and replace game_bridge while it
    // runs.
    const auto hook = game_bridge.segment_ended;
    if (hook) hook(stream_serial, event.segment, message);
  } else if (event.kind == Event::kAudio && event.pcm != nullptr && event.count > 0) {
    // The start hook runs once per stream, before the first chunk is sent. The last argument of
    // send_chunk is false for that chunk and true for later ones.
    const bool first = stream_chunks == 0;
    ++stream_chunks;
    if (first) {
      const auto hook = game_bridge.audio_started;
      if (hook) hook(stream_serial);
    }
    send_chunk("game-serial:" + std::to_string(stream_serial), stream_serial, event.segment, !first);
  }
  return true;
}

// ---------------------------------------------------------------- the tick during a game

void Conversation::collect_game_leftovers() {
  // Outside a game only the game's own chats use the brain's chat slot: a result left
  // there is from a chat that was still running when the game let go of the companion.
  if (game_bridge.result || response->busy()) return;
  (void)response->poll_chat();
}

void Conversation::game_tick(double now) {
  // Empties all waiting typing results in one tick, while at most one chat result is taken below.
  while (std::optional<brain::Typing> typing = response->poll_typing()) {
    const auto hook = game_bridge.typing;
    if (hook) hook(*typing);
  }
  // Items of a reply are discarded here, since leave_for_game has already aborted the
  // conversation's own reply.
  if (response->busy()) (void)response->poll({});
  drain_task_results(now);
  if (std::optional<brain::Result> result = response->poll_chat()) {
    const auto hook = game_bridge.result;
    if (hook) hook(*result);
  }
  drain_speech(now);
}

// ---------------------------------------------------------------- the return

void Conversation::return_from_game(const Json& hand_off, double now) {
  pending_return.reset();
  // A hand-off that is not an object only cancels a waiting return; the remaining fields keep
  // their values.
  if (!hand_off.is_object()) return;
  const double at = json_number_or(hand_off, "at", now);
  const std::string reason = json_string_or(hand_off, "reason", "");
  const bool office = reason == "brindlemoor";
  returned_angry = json_string_or(hand_off, "mood", "") == "angry";

  for (const MemoryRecord& record : memory->records) {
    if (record.key != life::trip_memory_key) continue;
    // The second part of the time shifts the wall clock back when now lies behind now_ms: 900
    // against 1000 gives 100 ms earlier, and a later now gives no shift. Only the first record
    // with the trip's key is used.
    personality.append_experience(u"game:" + number_to_utf16(at), u"game", record.text,
                                  services.wall_clock() + (now - std::max(now, now_ms)));
    if (!config.data_dir.empty()) personality_dirty = true;
    break;
  }
  // Counted from the hand-off's own time, not from now, so a hand-off that arrives late leaves a
  // shorter window: one stamped 10000 closes at 70000.
  return_window_until = at + kReturnWindowMs;
  // Queued return, snap and whistle events are removed, while other kinds stay.
  std::erase_if(events.pending, [](const PendingEntry& entry) {
    const std::u16string& kind = entry.event.kind;
    return kind == u"human.returned" || kind == u"sound.snap" || kind == u"sound.whistle";
  });
  returned_betrayed = reason == "betrayal";
  return_turns = office ? 0 : return_turn_count(hand_off);
  std::string context = json_string_or(hand_off, "context", "");
  std::string prompt = json_string_or(hand_off, "prompt", "");
  const std::string trophy = json_string_or(hand_off, "trophy", "");

  if (trophy == "tarnwick-selfie" && !office) {
    try {
      std::string bytes;
      if (!config.resources_dir.empty()) {
        bytes = read_text_file(std::filesystem::path(config.resources_dir) / "trophies" / "tarnwick-selfie.png");
      }
      // Covers an unset resources folder as well as an empty file; both end in the handler below.
      if (bytes.empty()) throw std::runtime_error("trophy asset missing");
      // The picture comes first because its id is written into the context, the prompt and the
      // memory. If adding it throws, the context and prompt are still as handed over.
      const std::string id =
          pictures.add_reward("tarnwick-selfie", bytes, "image/png", catalog_text16(3), catalog_text16(4));
      context += "You brought home picture " + id + catalog_text(5);
      if (returned_betrayed) {
        prompt += " The souvenir picture " + id + catalog_text(6);
      } else {
        prompt += " Briefly react to your souvenir picture " + id + ", using a visible detail from its image observations.";
      }
      memory->remember_world(utf8_to_utf16("Quorin brought home Tarnwick trophy picture " + id + catalog_text(7)),
                             std::u16string_view(u"game:tarnwick-trophy"));
      persist_memory();
      save_images();
      pictures_changed(now);
    } catch (const std::exception& failure) {
      // The failure is only reported; the return itself carries on.
      send({{"type", "assistant_error"},
            {"message", std::string("Tarnwick trophy could not be displayed: ") + failure.what()}},
           now);
    }
  }

  if (office) {
    const bool playful = json_string_or(hand_off, "outcome", "") == "escaped" ||
                         json_string_or(hand_off, "style", "") == "playful";
    // An office return keeps its context with a style, playful after an escape or a playful
    // hand-off and quiet otherwise. The trophy step has to come earlier, as it may extend the
    // context.
    return_context_pair = std::make_pair(std::u16string(playful ? u"playful" : u"quiet"),
                                         std::u16string(catalog_text16(8)) + utf8_to_utf16(context));
  } else {
    return_context_pair.reset();
  }
  // Needs the pair decided just above: an angry return or one from the office is not calm.
  returned_calm = !returned_angry && !return_context_pair;

  if (!context.empty()) {
    return_speech = utf8_to_utf16(context);
    return_window = true;
    return_speech_end = at + kReturnSpeechMs;
  } else {
    // The end time goes with the speech: the snap and whistle guard reads it alone.
    return_speech.clear();
    return_window = false;
    return_speech_end = -1;
  }

  if (const auto found = hand_off.find("dialogue"); found != hand_off.end() && found->is_array()) {
    const Json* dialogue = &*found;
    heard_turns.clear();
    // Keeps the last eight entries, so twelve start at index 4. Entries that are not objects still
    // count towards the eight but are skipped.
    const std::size_t from = dialogue->size() > kReturnedTurns ? dialogue->size() - kReturnedTurns : 0;
    for (std::size_t i = from; i < dialogue->size(); ++i) {
      const Json& entry = (*dialogue)[i];
      if (!entry.is_object()) continue;
      heard_turns.push_back(
          {utf8_to_utf16(json_string_or(entry, "role", "")), utf8_to_utf16(json_string_or(entry, "text", ""))});
    }
    return_conversation.clear();
    if (!heard_turns.empty()) {
      std::string text = "RECENT SHARED CONVERSATION (before returning to the jar)\n";
      for (const HeardTurn& turn : heard_turns) text += compact_turn(turn.role, turn.words) + "\n";
      return_conversation = utf8_to_utf16(text);
    }
  }

  // Has to follow the dialogue step, because it compares with the new heard_turns and puts its
  // lines in front of return_conversation.
  if (const auto found = hand_off.find("beforeGameDialogue"); found != hand_off.end() && found->is_array()) {
    const Json* before = &*found;
    const std::size_t from = before->size() > kReturnedTurns ? before->size() - kReturnedTurns : 0;
    std::string lines;
    for (std::size_t i = from; i < before->size(); ++i) {
      const Json& entry = (*before)[i];
      if (!entry.is_object()) continue;
      const std::u16string role = utf8_to_utf16(json_string_or(entry, "role", ""));
      const std::u16string text = utf8_to_utf16(json_string_or(entry, "text", ""));
      bool heard = false;
      for (const HeardTurn& turn : heard_turns) {
        // Only the first 600 units of the heard words are compared, so a heard turn of 900 units
        // still matches an entry that holds just its first 600. Such turns are left out to avoid
        // repeating them.
        if (turn.role == role && turn.words.substr(0, kBeforeGameUnits) == text) heard = true;
      }
      if (!heard) lines += compact_turn(role, text) + "\n";
    }
    if (!lines.empty()) {
      return_conversation = utf8_to_utf16("CONVERSATION IN THE JAR BEFORE THE OFFICE VISIT\n" + lines) +
                            catalog_text16(9) + return_conversation;
    }
  }

  // The balloon expires an hour after the corrected wall clock time, and its id is built from the
  // hand-off's time.
  if (office && json_string_or(hand_off, "outcome", "") == "escaped") {
    send({{"type", "office_balloon"},
          {"id", "tollpike:" + utf16_to_utf8(number_to_utf16(at))},
          {"expiresAt", services.wall_clock() + (now - std::max(now, now_ms)) + kBalloonLifeMs}},
         now);
  }

  // A quiet return updates the state above but schedules no first words.
  if (!json_bool_or(hand_off, "quiet", false)) {
    Json kept = hand_off;
    // The stored hand-off gets the context and prompt as extended above, so the later reply knows
    // about the souvenir.
    kept["context"] = context;
    kept["prompt"] = prompt;
    pending_return = PendingReturn{std::move(kept), at, now + kReturnDueMs};
  }
}

// Speaks the first words after a trip. It needs a free brain, so it ends a running reply first and
// puts the return back when the brain stays busy.
void Conversation::start_game_return_reply(std::u16string_view prompt, double now) {
  if (active_reply) abort_reply("superseded", false, false, 0, now);
  if (response->busy()) {
    // Handling the waiting items may be enough to finish the old reply, hence the second busy
    // check.
    handle_reply_events(response->poll({}).items, now);
    if (response->busy()) {
      // The brain is still closing a reply: the return waits for it instead of being lost.
      if (started_return) {
        pending_return = std::move(*started_return);
        // Moving the value out leaves the optional filled, so it has to be reset explicitly.
        started_return.reset();
        pending_return->due = now + kReturnRetryMs;
      }
      return;
    }
  }
  cancel_emotion_appraisal(false, now);
  // Drawn only after the busy check, so a postponed return uses up no serial.
  const std::uint64_t serial = ++reply_serial;
  const std::string request_id = "native:" + std::to_string(serial);
  const std::u16string turn_id = u"native:game_return:" + utf8_to_utf16(std::to_string(serial));

  const WakeState wake = wake_state_lines(prompt_mood(), summoned, false, u"", 1.0);
  const std::u16string context = prompt_context(wake.text, prompt);
  const std::u16string local_time = utf8_to_utf16(services.local_time());
  const std::u16string line = human_block(context, u"", local_time, prompt, u"", false);

  ReplyPromptInput input;
  // These flags and the office text were set by return_from_game and shape the prompt here.
  input.betrayal_return = returned_betrayed;
  input.angry_return = returned_angry;
  input.calm_return = returned_calm;
  if (return_context_pair) input.handoff = return_context_pair->second;
  input.last_reply = last_reply_text;
  const ReplyPrompt texts = reply_prompt(input);

  last_turn_line = utf16_to_utf8(line);
  last_suffix = utf16_to_utf8(texts.suffix);
  last_live.clear();
  tone_words.clear();

  ResponseRequest request;
  request.source_id = turn_id;
  request.mode = 5;
  request.takes_commands = true;
  request.silent = false;
  request.no_action = true;

  brain::Chat chat = reply_chat(texts, request_id);

  const brain::Started started = response->start(std::move(request), std::move(chat));
  std::optional<ActiveReply> made = started_reply(started, request_id, "game_return", now);
  // Without a started reply nothing is announced, so the page gets no start message for it.
  if (!made) return;
  ActiveReply& reply = *made;
  reply.calm_return = returned_calm;
  reply.angry_return = returned_angry;
  reply.return_context = return_context_pair.has_value();
  // Has to be in place before the first items are handled below, since they belong to this reply.
  active_reply = std::move(reply);
  page_playing = false;
  page_has_played = false;
  send({{"type", "user_message"}, {"requestId", request_id}, {"text", ""}, {"source", "game_return"}}, now);
  Json start = {{"type", "assistant_start"}, {"requestId", request_id}, {"source", "game_return"}};
  // The audio serial is announced only when there is a binary sink.
  if (binary_sink) {
    start["audioSerial"] = serial;
    start["audioBinary"] = true;
  }
  send(std::move(start), now);
  // Handled last, so the page has seen the user message and the start before any event of the
  // reply.
  handle_reply_events(started.items, now);
}

}  // namespace quorin
