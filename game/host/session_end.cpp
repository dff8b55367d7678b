// The way home: the session end, the lease release, the return to the jar, and
// the office game's restart in place.
#include <utility>

#include "game/host/game_host.h"
#include "game/host/host_json.h"

namespace quorin::game {

// Ends the session once; later calls return at the ended flag. The runtime is told that it is
// disconnected but stays alive until release_done, reached directly, from the release result in
// task_result, or from the deadline in tick.
void GameHost::end_session(Client& c, std::string_view reason, double now) {
  if (c.ended) return;
  send_app(json{{"type", "playback_stop"}, {"gameSession", c.session_id}}, now);
  c.ended = true;
  finish_capture(c, false, now);
  send_app(json{{"type", "game_session"}, {"active", true}, {"restoring", true}, {"sessionId", c.session_id}}, now);
  if (link_ != nullptr) {
    link_->close_game(c.peer);
    voice_command(json{{"type", "reset"}, {"reason", "game closed"}});
  }
  log("returning: " + std::string(reason));
  c.end_reason = std::string(reason);
  return_summary_.reset();

  // The summary comes from the runtime if there is one, otherwise from the visit. If that gives
  // null, the visit finished before a restart is asked.
  ordered_json summary;
  if (c.runtime) {
    quiet_ = c.runtime->quiet();
    summary = c.runtime->visit_summary(quiet_, now);
  } else if (c.visit) {
    if (auto written = c.visit->return_summary(quiet_)) summary = std::move(*written);
  }
  if (summary.is_null() && c.finished_visit) {
    if (auto written = c.finished_visit->return_summary(quiet_)) summary = std::move(*written);
  }
  c.finished_visit.reset();
  conversation_.persist_memory();
  if (!summary.is_null()) return_summary_ = to_sorted_json(summary);
  conversation_.reset_speech_stream();
  if (c.runtime) c.runtime->disconnected(now);

  // A lease still being acquired is released as well. Clearing lease_pending keeps its late result
  // from building a runtime for an ended session.
  if (c.lease_held || c.lease_pending) {
    c.lease_held = false;
    c.lease_pending = false;
    c.lease_ticket = conversation_.brain().game_release(c.session_id);
    // With a ticket the return waits for the answer or the deadline; without one nothing would
    // answer, so the return starts at once.
    if (c.lease_ticket != 0) {
      c.release_pending = true;
      c.release_deadline = now + kReleaseWaitMs;
      return;
    }
  }
  release_done(c, now);
}

void GameHost::release_done(Client& c, double now) {
  c.release_pending = false;
  c.runtime.reset();
  begin_return(c, now);
}

// Starts restoring the jar, and does nothing while a restoration is under way. The summary is
// taken out on the first attempt, so a retry restores the jar without delivering it twice.
void GameHost::begin_return(Client& c, double now) {
  if (c.restoring) return;
  c.restoring = true;
  c.restore_error = false;
  send_app(json{{"type", "game_session"}, {"active", true}, {"restoring", true}, {"sessionId", c.session_id}}, now);
  if (return_summary_) {
    json summary = std::move(*return_summary_);
    return_summary_.reset();
    const json* at = member(summary, "at");
    // A summary without a numeric "at" counts as written now, which gives it an age of zero.
    const double written = at != nullptr && at->is_number() ? at->get<double>() : now;
    if (now - written < kSummaryFreshMs) conversation_.return_from_game(summary, now);
  }
  conversation_.restore_jar(now);
}

// Replaces the runtime and visit after the brain's reset, within the same session and lease. When
// the reset failed, the old runtime stays in place and the page is told.
void GameHost::restarted(Client& c, bool success, const std::string& error, double now) {
  c.restart_pending = false;
  if (c.ended) return;
  const json restart_error = {{"type", "game_restart_error"}, {"message", "Could not prepare the next attempt. Try again."}};
  if (!success) {
    emit(c, restart_error, now);
    log("restart: " + error);
    return;
  }
  // The old runtime is held until this function returns, since its request serial, finished visit
  // and quiet setting are still read below.
  std::unique_ptr<GameRuntime> old = std::move(c.runtime);
  ++c.restart_count;
  if (old) {
    c.request_serial = old->request_serial();
    if (auto finished = old->take_finished_visit()) c.finished_visit = std::move(finished);
  }
  c.visit = make_visit("brindlemoor", c);
  // The session's lease, and the game context it carried, is kept over the restart.
  if (c.visit) c.visit->handoff_delivered = true;
  try {
    build_runtime(c, now);
  } catch (const std::exception& failure) {
    emit(c, restart_error, now);
    log(std::string("restart: ") + failure.what());
    return;  // the old runtime goes here
  }
  c.runtime->set_quiet(old ? old->quiet() : quiet_);
  emit(c, json{{"type", "game_restarted"}, {"sessionId", c.session_id}}, now);
  log("restarted; retained office model lease");
}

}  // namespace quorin::game
