// The host's time limits, enforced once per loop pass, and the game routes.
#include <exception>
#include <string>

#include "game/host/game_host.h"
#include "game/host/host_json.h"

namespace quorin::game {

// Closes game connections that stayed pending too long, even with no session, then serves the
// current one. An ended session moves through release, restoration and removal; a running one has
// its capture, connection, lease heartbeat and runtime attended to.
void GameHost::tick(double now) {
  raise_clock(now);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->opened_at > kPendingLimitMs) {
      // The peer is copied first because erase destroys the entry it is read from.
      const std::uint64_t peer = it->peer;
      it = pending_.erase(it);
      if (link_ != nullptr) link_->close_game(peer);
    } else {
      ++it;
    }
  }
  if (!current_) return;
  Client& c = *current_;

  if (c.ended) {
    // release_done clears the pending flag, so a release result that comes after the deadline has
    // no further effect.
    if (c.release_pending && now >= c.release_deadline) {
      log("cleanup: release timed out");
      release_done(c, now);
      return;
    }
    if (!c.restoring || conversation_.jar_restoring()) return;
    if (conversation_.jar_restore_failed()) {
      // Clearing the restoring flag lets game_restore_retry start begin_return again, and -1 makes
      // that attempt begin a new wait.
      c.restoring = false;
      c.restore_error = true;
      c.return_wait_until = -1;
      log("resume: jar restoration failed");
      send_app(json{{"type", "game_session"}, {"active", true}, {"restoring", true}, {"restoreError", true},
                    {"sessionId", c.session_id}},
               now);
      return;
    }
    if (conversation_.game_return_pending()) {
      // A negative value means no wait has begun. The first pass that finds the return pending
      // sets the limit; later passes compare with it, so the session goes dormant at the limit
      // even if the return is still pending.
      if (c.return_wait_until < 0) c.return_wait_until = now + kReturnWaitMs;
      if (now < c.return_wait_until) return;
    }
    // c refers into current_, so the id must be copied before the reset destroys it.
    const std::string session_id = c.session_id;
    current_.reset();
    send_app(json{{"type", "game_session"}, {"active", false}, {"cacheReady", true}, {"sessionId", session_id}},
             now);
    log("dormant");
    return;
  }

  if (c.capture && now >= c.capture->deadline) finish_capture(c, true, now);
  if (now - c.last_heard > kPongLimitMs) {
    end_session(c, "game transport heartbeat expired", now);
    return;
  }
  if (now >= c.next_ping) {
    c.next_ping = now + kPingIntervalMs;
    if (link_ != nullptr) link_->ping_game(c.peer);
  }
  // At most one heartbeat is outstanding. The time is noted before the request, so if no ticket
  // comes back the next try still waits a full interval.
  if (c.lease_held && c.heartbeat_ticket == 0 && now - c.last_heartbeat >= kHeartbeatMs) {
    c.last_heartbeat = now;
    c.heartbeat_ticket = conversation_.brain().game_heartbeat(c.session_id);
  }
  if (c.runtime) {
    try {
      c.runtime->tick(now);
    } catch (const std::exception& error) {
      // A failing runtime must not stop the server's loop; the session ends as if its page went.
      log(std::string("runtime: ") + error.what());
      end_session(c, "socket closed", now);
    }
  }
}

HttpReply GameHost::http(std::string_view method, std::string_view path, std::string_view query, double now,
                         std::string_view origin) {
  raise_clock(now);
  HttpReply reply;
  reply.status = 404;
  reply.content_type = "application/json";
  reply.body = R"({"error":"not found"})";
  if (path == "/api/game") {
    // The ended flag is tested before the runtime because an ended session keeps its runtime until
    // the release is done.
    const char* state = !current_                ? "dormant"
                        : current_->ended        ? "returning"
                        : current_->runtime      ? "connected"
                                                 : "starting";
    json status = {{"protocol", "quorin-game/1"},
                   {"state", state},
                   {"game", current_ ? json(current_->game_id) : json(nullptr)},
                   {"audioOwner", "app"},
                   {"appConnected", link_ != nullptr && link_->app_connected()}};
    reply.status = 200;
    reply.body = compact_text(status);
    return reply;
  }
  if (path == "/api/game/disconnect") {
    constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";
    // An empty origin is accepted; a given one must begin with the loopback prefix, whatever port
    // follows.
    if (method != "POST" || (!origin.empty() && !origin.starts_with(kLoopbackPrefix))) {
      reply.status = 403;
      reply.body = "{}";
      return reply;
    }
    std::string_view asked;
    constexpr std::string_view kKey = "session=";
    const std::size_t at = query.find(kKey);
    // Takes the value up to the next ampersand or the end: "session=abc&x=1" gives "abc".
    if (at != std::string_view::npos) {
      asked = query.substr(at + kKey.size());
      asked = asked.substr(0, asked.find('&'));
    }
    // A request naming another session ends nothing, yet gets the same 204 reply.
    if (current_ && current_->session_id == asked) end_session(*current_, "page exit", now);
    reply.status = 204;
    reply.body.clear();
    return reply;
  }
  return reply;
}

}  // namespace quorin::game
