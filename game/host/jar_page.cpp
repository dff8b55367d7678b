// The jar page during a game: it plays the companion's speech, owns the
// microphone and shows the session.
#include <string>

#include "game/host/game_host.h"
#include "game/host/host_json.h"
#include "text/json_values.h"

namespace quorin::game {
namespace {

// Maps whatever the page reports onto a fixed set of words. A missing or non-string state reaches
// this as an empty string and so becomes "unknown".
std::string normalised_mic_state(const std::string& state) {
  if (state == "on" || state == "off" || state == "muted" || state == "paused" || state == "disconnected") return state;
  return "unknown";
}

}  // namespace

// Brings a newly opened jar page up to date with the session. An ended session gets just the
// restoring notice again, with its restore error. Otherwise the page learns whether a runtime
// exists, and the game page hears that audio is connected. activate also calls this for a new
// session, before the lease is requested.
void GameHost::app_opened(double now) {
  raise_clock(now);
  if (!current_) return;
  Client& c = *current_;
  if (c.ended) {
    send_app(json{{"type", "game_session"}, {"active", true}, {"restoring", true}, {"restoreError", c.restore_error},
                  {"sessionId", c.session_id}},
             now);
    return;
  }
  // A page that has just opened has not reported its microphone, so the earlier state is forgotten
  // until an app_microphone message sets it again.
  c.mic_state = "unknown";
  if (c.runtime) c.runtime->set_app_connected(true);
  send_app(json{{"type", "game_session"}, {"active", true}, {"sessionId", c.session_id}, {"ready", c.runtime != nullptr},
                {"mouthFull", c.mouth_full}, {"produced", true}},
           now);
  if (c.runtime) {
    send_app(json{{"type", "game_ready"}, {"gameSession", c.session_id}, {"audioOwner", "app"}, {"appConnected", true},
                  {"produced", true}},
             now);
    if (c.runtime->betrayed()) {
      send_app(json{{"type", "game_emotions"}, {"gameSession", c.session_id}, {"emotions", c.runtime->emotions_json()}},
               now);
    }
  }
  send_game(c, json{{"type", "app_audio"}, {"connected", true}, {"state", "unknown"}, {"at", now}});
}

// Undoes what depends on the page: the pending reaction, the companion's reply, the focus capture
// and the open turn are dropped, then the voice session is reset. Without a runtime, just the
// microphone state and the notice to the game page change.
void GameHost::app_closed(double now) {
  raise_clock(now);
  if (!current_ || current_->ended) return;
  Client& c = *current_;
  c.mic_state = "disconnected";
  send_game(c, json{{"type", "app_audio"}, {"connected", false}, {"state", "disconnected"}, {"at", now}});
  if (!c.runtime) return;
  c.runtime->set_app_connected(false);
  c.runtime->drop_pending_reaction();
  c.runtime->cancel_assistant("app audio disconnected", now);
  finish_capture(c, false, now);
  if (c.runtime) c.runtime->drop_turn(std::nullopt, now);
  voice_command(json{{"type", "reset"}, {"reason", "app disconnected"}});
}

// Passes a page message through several gates before acting on it: nesting depth, a string "type",
// the ended session, then the runtime. Microphone reports are taken before the runtime gate, so
// the state is already known when game_ready is built. The other types are dropped while no
// runtime exists or a restart is pending.
void GameHost::app_event(std::string_view text, double now) {
  raise_clock(now);
  if (!current_) return;
  Client& c = *current_;
  const OutsideJson<ordered_json> read = parse_ordered_outside_json(text);
  if (read.too_deep) {
    // The jar page hears it as it would outside a game, and nothing walks the message.
    send_app(json{{"type", "assistant_error"}, {"kind", "input"}, {"message", too_deep_message_text()}}, now);
    return;
  }
  const ordered_json& frame = read.value;
  const ordered_json* type_member = member(frame, "type");
  if (type_member == nullptr || !type_member->is_string()) return;
  const std::string type = type_member->get<std::string>();
  if (c.ended) {
    // Once the session has ended, a retry is the one message still heard, and just after a failed
    // restoration. tick has cleared the restoring flag by then, which is what lets begin_return
    // run a second time.
    if (type == "game_restore_retry" && c.restore_error) begin_return(c, now);
    return;
  }
  if (type == "app_microphone") {
    c.mic_state = normalised_mic_state(text_member(frame, "state"));
    send_game(c, json{{"type", "app_audio"}, {"connected", true}, {"state", c.mic_state}, {"at", now}});
    return;
  }
  if (!c.runtime || c.restart_pending) return;
  GameRuntime& runtime = *c.runtime;
  if (type == "stop_audio") {
    // A live turn is finished before the stop is forwarded, so finish_turn goes out ahead of
    // stop_audio. The message itself is passed on as the text that was received.
    if (runtime.is_live()) voice_command(json{{"type", "finish_turn"}});
    if (link_ != nullptr) link_->voice_command(text);
  } else if (type == "finish_turn") {
    if (runtime.is_live()) voice_command(json{{"type", "finish_turn"}});
  } else if (type == "start_audio") {
    if (link_ != nullptr) link_->voice_command(text);
    emit(c, json{{"type", "audio_started"}}, now);
  } else if (type == "cancel_assistant") {
    runtime.cancel_assistant("app", now);
  } else if (type == "playback_finished") {
    runtime.playback_finished(text_member(frame, "requestId"), now);
  } else if (type == "playback_timing") {
    // Jar-page frames are key-sorted objects: the logged text lists their members in key order.
    log("playback_timing: " + compact_text(to_sorted_json(frame)));
  } else if (type == "playback_state") {
    companion_speaking(c, frame, now);
  } else if (type == "voice_profile") {
    emit(c, json{{"type", "voice_profile"}, {"profile", "dramatic"}, {"produced", true}}, now);
  }
}

// Feeds a playback report to the runtime, then tells the voice session and the game page what the
// runtime makes of it. is_speaking must be read after playback_state, or it would describe the
// time before this report.
void GameHost::companion_speaking(Client& c, const ordered_json& frame, double now) {
  if (!c.runtime) return;
  const std::string request_id = text_member(frame, "requestId");
  c.runtime->playback_state(bool_member(frame, "playing", false), request_id, now);
  const bool speaking = c.runtime->is_speaking();
  if (link_ == nullptr) return;
  // The two receivers can be told different things. If playback has stopped but the runtime is
  // still replying, the voice session gets active true while the game page gets
  // companion_speaking_end.
  voice_command(json{{"type", "assistant_speaking"}, {"active", speaking || c.runtime->replying()}});
  send_game(c, json{{"type", speaking ? "companion_speaking_start" : "companion_speaking_end"},
                    {"speakingId", request_id},
                    {"text", c.reply_text},
                    {"timeoutMs", 60000},
                    {"at", now}});
}

}  // namespace quorin::game
