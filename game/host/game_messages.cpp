// The game page's messages after its hello.
#include <string>
#include <utility>

#include "game/host/game_host.h"
#include "game/host/host_json.h"

namespace quorin::game {

// Goodbye is handled first, so it works without a runtime and during a restart. All other types
// except game_restart need a runtime and a session that is neither ended nor restarting.
void GameHost::game_message(Client& c, const ordered_json& message, double now) {
  const std::string type = text_member(message, "type");
  if (type == "game_goodbye") {
    end_session(c, "page goodbye", now);
    return;
  }
  if (type == "game_restart") {
    if (c.ended || c.restart_pending || c.game_id != "brindlemoor" || !c.runtime) return;
    // Set before anything else, so a second restart is ignored and other messages are held off
    // until the restart is over.
    c.restart_pending = true;
    emit(c, json{{"type", "game_restarting"}}, now);
    // Through emit this also stops playback in the voice session, besides telling both pages.
    emit(c, json{{"type", "playback_stop"}, {"reason", "game restart"}}, now);
    voice_command(json{{"type", "reset"}, {"reason", "game restart"}});
    c.closed_turn_id.clear();
    c.office_phone_request.clear();
    c.reply_text.clear();
    // Waiters hear false while the old runtime is still there, before it is disconnected.
    finish_capture(c, false, now);
    if (c.runtime) c.runtime->disconnected(now);
    conversation_.reset_speech_stream();
    c.reset_ticket = conversation_.brain().reset(std::nullopt);
    // Ticket 0 means the reset was not started, so the failure is reported at once instead of
    // being waited for.
    if (c.reset_ticket == 0) restarted(c, false, "Cannot reset game context", now);
    return;
  }
  if (!c.runtime || c.ended || c.restart_pending) return;
  GameRuntime& runtime = *c.runtime;

  if (type == "game_event") {
    if (const ordered_json* event = member(message, "event")) runtime.game_event(*event, now);
  } else if (type == "world_state") {
    const ordered_json* state = member(message, "state");
    if (state == nullptr || !state->is_object()) return;
    bool mouth_full = false;
    if (c.game_id == "quorin_web") {
      if (const ordered_json* companion = member(*state, "companion")) {
        mouth_full = bool_member(*companion, "isMouthFull", false);
      }
    }
    // Only a change is sent: false, true, true, false gives two messages, provided the flag began
    // as false.
    if (mouth_full != c.mouth_full) {
      c.mouth_full = mouth_full;
      send_app(json{{"type", "game_mouth"}, {"gameSession", c.session_id}, {"mouthFull", mouth_full}}, now);
    }
    // The runtime takes the state before the capture is finished, so the turn begins on the world
    // it asked for. A state that is refused or carries another capture id leaves the capture open.
    const bool accepted = runtime.world_state(*state, now);
    if (accepted && c.capture && text_member(message, "captureId") == c.capture->id) finish_capture(c, true, now);
  } else if (type == "world_preview") {
    if (c.game_id != "quorin_web") return;
    if (const ordered_json* state = member(message, "state")) runtime.prepare_arrival(*state, now);
  } else if (type == "text_message") {
    const std::string text = text_member(message, "text");
    log("input: text " + text);
    if (c.game_id == "quorin_web") {
      const std::string turn_id = "typed-" + std::to_string(runtime.next_request_serial());
      // The text is copied into the callback, which may run after this message is gone.
      capture_focus(c, turn_id, [this, text, turn_id](bool) {
        if (!current_ || current_->ended || !current_->runtime) return;
        // The turn id is checked instead of the flag: if the capture failed or another turn took
        // over, the text is not delivered.
        if (current_->runtime->current_turn_id() != turn_id) return;
        GameRuntime::Utterance utterance;
        utterance.source = "text";
        utterance.turn_id = turn_id;
        current_->runtime->human_message(text, utterance, clock_);
      }, true, now);
    } else {
      GameRuntime::Utterance utterance;
      utterance.source = "text";
      const std::string current_turn = runtime.current_turn_id();
      if (!current_turn.empty()) utterance.turn_id = current_turn;
      runtime.human_message(text, utterance, now);
    }
  } else if (type == "human_typing") {
    const std::string text = text_member(message, "text");
    const std::string current_turn = runtime.current_turn_id();
    std::string turn_id;
    // Makes a callback that owns its text and turn id, and does nothing if the turn did not begin
    // or the session has ended since.
    auto typed = [this, text](const std::string& id) {
      return [this, text, id](bool began) {
        if (!began || !current_ || current_->ended || !current_->runtime) return;
        current_->runtime->human_text(text, id, clock_);
      };
    };
    // The first typing opens a turn without barging in. If "he" opens typed-7 and "hell" comes
    // while the capture is pending, the second waits for typed-7 as well, and both are delivered
    // in order.
    if (current_turn.empty() && !c.capture) {
      turn_id = "typed-" + std::to_string(runtime.next_request_serial());
      capture_focus(c, turn_id, typed(turn_id), false, now);
    } else {
      // A pending capture comes before the current turn, because its turn is the one that will
      // begin when the waiters are called.
      turn_id = c.capture ? c.capture->id : current_turn;
      capture_focus(c, "", typed(turn_id), true, now);
    }
  } else if (type == "cancel_text") {
    // The prefix keeps this to typed turns, so a turn with any other id goes on.
    if (c.capture && c.capture->id.starts_with("typed-")) finish_capture(c, false, now);
    if (c.runtime && c.runtime->current_turn_id().starts_with("typed-")) c.runtime->drop_turn(std::nullopt, now);
  } else if (type == "action_result") {
    if (const ordered_json* result = member(message, "result")) {
      log("action_result: " + compact_text(*result));
      runtime.action_result(*result, now);
    }
  } else if (type == "cancel_assistant") {
    runtime.cancel_assistant("client", now);
  } else if (type == "presence") {
    // A message without the flag counts as visible, so only an explicit false stops the turn.
    const bool visible = bool_member(message, "visible", true);
    runtime.set_visible(visible, now);
    if (!visible) {
      // The capture is closed before the turn is dropped; otherwise a late world state could still
      // begin a turn for a hidden page.
      finish_capture(c, false, now);
      if (c.runtime) {
        c.runtime->drop_turn(std::nullopt, now);
        c.runtime->cancel_assistant("game hidden", now);
      }
      voice_command(json{{"type", "reset"}, {"reason", "hidden"}});
    }
  }
}

}  // namespace quorin::game
