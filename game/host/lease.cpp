// Activation: the companion leaves the jar, the brain is leased for the game,
// and the conversation's hooks route brain and speech results to the session.
#include <stdexcept>
#include <utility>

#include "game/host/game_host.h"
#include "game/host/host_json.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game {

// Collects what a visit needs from the host. The clock hook captures the host and reads clock_ at
// each call, so it must not be called after the host is gone. The jar history is turned into an
// ordered value by writing it as text and parsing that.
GameVisit::Deps GameHost::visit_deps(const Client& client) const {
  GameVisit::Deps deps;
  deps.clock = [this] { return clock_; };
  deps.random = random_;
  deps.turns = ordered_json::parse(compact_text(client.jar_history));
  return deps;
}

// Gives null when no visit factory is set, so callers test the visit before they use it.
std::unique_ptr<GameVisit> GameHost::make_visit(const std::string& game_id, const Client& client) const {
  if (!make_visit_) return nullptr;
  return make_visit_(game_id, conversation_.memory_store(), visit_deps(client));
}

// Builds the system prompt in a fixed order: the visit's handoff text, the asset text for the
// game, then the memory store's tail. The plain personality block is a fallback, written when the
// tail is empty and a personality exists.
std::string GameHost::game_prompt(const Client& client) {
  std::string prompt = client.visit ? client.visit->handoff_text : std::string();
  prompt += '\n';
  prompt += asset_text(client.game_id == "brindlemoor" ? 10 : 9);
  prompt += '\n';
  const std::string personality = utf16_to_utf8(conversation_.personality_text());
  // An empty personality is passed as no personality at all, which selects the system_tail
  // overload without an argument.
  std::optional<std::u16string> given;
  if (!personality.empty()) given = utf8_to_utf16(personality);
  const std::string tail =
      utf16_to_utf8(given ? conversation_.memory_store().system_tail(std::u16string_view(*given))
                          : conversation_.memory_store().system_tail());
  if (!tail.empty()) {
    prompt += tail;
  } else if (!personality.empty()) {
    prompt += "CURRENT PERSONALITY\n" + personality + "\n";
  }
  return prompt;
}

// Makes the client the current session and requests the brain for it. The runtime is not built
// here: that waits for the lease result in task_result.
void GameHost::activate(Client client, double now) {
  current_ = std::move(client);
  return_summary_.reset();
  Client& c = *current_;
  c.last_heard = now;
  c.next_ping = now + kPingIntervalMs;

  // The hooks capture the host and not the session, and look up current_ when they run. A result
  // that arrives after the session or its runtime is gone is therefore dropped instead of reaching
  // a dead object.
  GameHooks hooks;
  hooks.typing = [this](const brain::Typing& typing) {
    if (current_ && current_->runtime) current_->runtime->brain_prefill(typing, clock_);
  };
  hooks.task = [this](const brain::TaskResult& result) { task_result(result); };
  hooks.result = [this](const brain::Result& result) {
    if (current_ && current_->runtime) current_->runtime->chat_result(result, clock_);
  };
  hooks.segment_ended = [this](std::uint64_t serial, std::uint64_t segment, const std::string& message) {
    if (current_ && current_->runtime) current_->runtime->speech_done(serial, segment, message, clock_);
  };
  hooks.audio_started = [this](std::uint64_t serial) { audio_started(serial); };
  conversation_.game_hooks() = std::move(hooks);

  // These steps depend on each other: leave_for_game yields the history that visit_deps hands to
  // the visit, and game_prompt reads the handoff text from that visit.
  c.jar_history = conversation_.leave_for_game(now);
  app_opened(now);
  c.visit = make_visit(c.game_id, c);

  const std::string prompt = game_prompt(c);
  c.lease_pending = true;
  c.lease_ticket = conversation_.brain().game_acquire(c.session_id, prompt, c.game_id);
  log("lease: acquiring " + c.game_id + " (system " + std::to_string(prompt.size()) +
      " chars, jar restoring=" + (conversation_.jar_restoring() ? "1" : "0") + ")");
  // task_result ignores ticket zero, so a request that got no ticket would never be answered and
  // has to fail here.
  if (c.lease_ticket == 0) throw std::runtime_error("Cannot acquire model");
}

// Reports a failed start and closes the session. The error is emitted before end_session, because
// that call closes the game connection.
void GameHost::lease_failed(Client& client, const std::string& message, double now) {
  retry_after_ = now + kRetryAfterMs;
  log("startup failed: " + message);
  emit(client, json{{"type", "game_error"}, {"message", message}}, now);
  end_session(client, "startup failed", now);
}

// Matches finished brain tasks to the session by ticket. Kind 1 is compared with the reset ticket,
// kind 4 with the lease and heartbeat tickets. Acquire and release share lease_ticket, and the
// pending flags tell which of them is answered. When a session ends during the acquire,
// end_session replaces the ticket, so the late acquire result matches nothing.
void GameHost::task_result(const brain::TaskResult& result) {
  if (!current_ || result.ticket == 0) return;
  Client& c = *current_;
  const double t = clock_;
  if (result.kind == 1) {
    if (result.ticket == c.reset_ticket) {
      c.reset_ticket = 0;
      restarted(c, result.error.empty(), result.error, t);
    }
    return;
  }
  if (result.kind != 4) return;
  const bool succeeded = result.status == 200 && result.error.empty();
  if (result.ticket == c.lease_ticket) {
    c.lease_ticket = 0;
    if (c.lease_pending) {
      c.lease_pending = false;
      std::string line = "lease: result status " + std::to_string(result.status) + " after " +
                         truncated_decimal(result.ms) + " ms";
      if (!result.error.empty()) line += " error=" + result.error;
      log(line);
      if (!succeeded) {
        const std::string message = !result.error.empty()     ? result.error
                                    : !result.message.empty() ? result.message
                                                              : std::string("Cannot acquire model");
        lease_failed(c, message, t);
        return;
      }
      // Set before the runtime is built, so that if build_runtime throws, the end_session inside
      // lease_failed sees a held lease and releases it. After a refused lease neither flag is set
      // and no release is requested.
      c.lease_held = true;
      if (c.visit) c.visit->handoff_delivered = true;
      if (c.ended) return;
      try {
        build_runtime(c, t);
      } catch (const std::exception& error) {
        // A runtime that cannot be built fails the start like a refused lease.
        lease_failed(c, error.what(), t);
        return;
      }
      json ready = {{"type", "game_ready"},       {"protocol", "quorin-game/1"}, {"gameId", c.game_id},
                    {"sessionId", c.session_id}, {"voiceProfile", "dramatic"},   {"produced", true},
                    {"audioOwner", "app"},
                    {"appConnected", link_ != nullptr && link_->app_connected()},
                    {"micState", c.mic_state}};
      emit(c, std::move(ready), t);
      log("connected; shared brain, ear and voice");
    } else if (c.release_pending) {
      c.release_pending = false;
      release_done(c, t);
    }
    return;
  }
  if (result.ticket == c.heartbeat_ticket) {
    // Clearing the ticket is what allows tick to send the next heartbeat. A failure that arrives
    // after the end or during a restart is then ignored.
    c.heartbeat_ticket = 0;
    if (succeeded || c.ended || c.restart_pending) return;
    const std::string text = !result.error.empty() ? result.error : result.message;
    emit(c, json{{"type", "game_error"}, {"message", "Model connection lost: " + text}}, t);
    end_session(c, "model heartbeat failed", t);
  }
}

// Tells the runtime that a reply has become audible, and the game page when that reply is the
// awaited phone greeting. Clearing office_phone_request makes the notice go out once per request,
// even if more audio of the same request starts later.
void GameHost::audio_started(std::uint64_t serial) {
  if (!current_) return;
  Client& c = *current_;
  if (c.runtime) c.runtime->audio_started(serial, clock_);
  const auto found = c.audio_requests.find(serial);
  if (found == c.audio_requests.end()) return;
  if (c.office_phone_request.empty() || c.office_phone_request != found->second) return;
  const std::string request = found->second;
  c.office_phone_request.clear();
  send_game(c, json{{"type", "office_greeting_ready"}, {"requestId", request}, {"at", clock_}});
}

}  // namespace quorin::game
