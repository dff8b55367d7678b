// The jar page's voice session during a game: turn openings with a focus
// capture, transcripts, barge-in, sounds and turn ends for the session's runtime.
#include <string>
#include <utility>

#include "game/host/game_host.h"
#include "game/host/host_json.h"
#include "game/office/transcript_repair.h"
#include "text/text_convert.h"

namespace quorin::game {

// Handles one event of the voice session while the runtime is live. Most events also go on to the
// game page at the end, after the runtime has acted on them.
void GameHost::voice_event(std::string_view text, double now) {
  raise_clock(now);
  if (!current_ || !current_->runtime || !current_->runtime->is_live()) return;
  Client& c = *current_;
  // Parsing without exceptions yields a discarded value on bad text. Anything but an object
  // becomes null, so the type reads as empty and no branch below is taken.
  json event = json::parse(text, nullptr, false);
  if (!event.is_object()) event = nullptr;

  if (c.game_id == "brindlemoor" && event.is_object()) {
    const json* words = member(event, "text");
    if (words != nullptr && words->is_string()) {
      // The repair is written back into the event, so the runtime and the game page get the same
      // words.
      if (auto repaired = repair_office_transcript(c.game_id, utf8_to_utf16(words->get<std::string>()))) {
        event["text"] = utf16_to_utf8(*repaired);
      }
    }
  }

  const std::string type = text_member(event, "type");
  GameRuntime& runtime = *c.runtime;
  if (type == "yamnet") {
    const json* scores = member(event, "scores");
    if (bool_member(event, "ready", false) && !runtime.is_speaking() && !runtime.replying() && scores != nullptr) {
      const ordered_json plain = ordered_json::parse(compact_text(*scores));
      if (const auto kind = runtime.heard_sounds(plain, now)) log("input: sound " + *kind);
    }
  } else if (type == "barge_in") {
    runtime.cancel_assistant("barge-in", now);
  } else if (type == "turn_open") {
    capture_focus(c, text_member(event, "turnId"), nullptr, true, now);
    emit(c, json{{"type", "player_speaking_start"}}, now);
  } else if (type == "user_message") {
    const std::string source = text_member(event, "source");
    if (source == "voice" || source == "voice_revision") {
      const std::string words = text_member(event, "text");
      log("input: " + source + " " + words);
      GameRuntime::Utterance utterance;
      utterance.source = source;
      const std::string turn_id = text_member(event, "turnId");
      utterance.turn_id = turn_id;
      // A voice message refers to the last turn that turn_close recorded, or to its own turn if
      // there is none. After a close of "t1", a message for "t2" carries "t1" as the closed turn.
      // A revision uses its continuationTurnId instead, again falling back to its own turn.
      if (source == "voice") {
        utterance.closed_turn_id = c.closed_turn_id.empty() ? turn_id : c.closed_turn_id;
      } else {
        const json* continued = member(event, "continuationTurnId");
        utterance.closed_turn_id = continued != nullptr && continued->is_string() ? continued->get<std::string>() : turn_id;
      }
      // The callback holds copies and looks the session up again, because it may run after this
      // event is gone. It also reads clock_ instead of the time of this call. If the capture did
      // not begin, the utterance is dropped.
      capture_focus(c, "", [this, words, utterance](bool began) {
        if (!began || !current_ || current_->ended || !current_->runtime) return;
        current_->runtime->human_message(words, utterance, clock_);
      }, true, now);
      // Voice messages and revisions leave here and are not emitted below; a user_message from
      // another source is.
      return;
    }
  } else if (type == "partial") {
    const std::string words = text_member(event, "text");
    const std::string turn_id = text_member(event, "turnId");
    // Unlike a full utterance, partial words are passed on whether or not the capture began.
    capture_focus(c, "", [this, words, turn_id](bool) {
      if (!current_ || !current_->runtime) return;
      current_->runtime->human_text(words, turn_id, clock_);
    }, true, now);
  } else if (type == "turn_close") {
    c.closed_turn_id = text_member(event, "turnId");
    runtime.turn_closed(event, now);
    emit(c, json{{"type", "player_speaking_end"}}, now);
  } else if (type == "turn_drop" || type == "turn_reset") {
    emit(c, json{{"type", "player_speaking_end"}}, now);
    finish_capture(c, false, now);
    const std::string turn_id = text_member(event, "turnId");
    // A drop without a turn id is passed as nullopt instead of as an empty id.
    if (c.runtime) c.runtime->drop_turn(turn_id.empty() ? std::nullopt : std::optional<std::string>(turn_id), now);
  }
  // The session is looked up again because the handlers above may have ended it.
  if (current_ && !current_->ended) emit(*current_, std::move(event), now);
}

}  // namespace quorin::game
