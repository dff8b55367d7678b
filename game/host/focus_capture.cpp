// The session's runtime and the focus capture: before a Tarnwick turn begins
// the page freezes and reports its world, so the turn sees what the player saw.
#include <stdexcept>
#include <utility>

#include "game/host/game_host.h"
#include "game/host/host_json.h"

namespace quorin::game {

// The callbacks hold the host rather than the client and look up current_ when they run, so a late
// call without a session sends nothing. They use clock_ as their time because most of them are
// given none.
void GameHost::build_runtime(Client& c, double now) {
  GameRuntime::Deps deps;
  deps.conversation = conversation_.runtime_conversation();
  deps.send = [this](json message) {
    if (current_) emit(*current_, std::move(message), clock_);
  };
  deps.random = random_;
  deps.emotions = [this](const json& values) { conversation_.set_emotions(values, clock_); };
  deps.rate_gate = [this] {
    // A refused ask also restarts the wait. Asks at 0, 20 and 45 seconds open only the first time,
    // since the third comes 25 seconds after the second; a gap of more than 30 seconds opens the
    // gate.
    const bool open = clock_ - rate_gate_last_ > kRateGateMs;
    rate_gate_last_ = clock_;
    return open;
  };
  deps.capture_focus = [this](const std::string& id, double time) {
    if (current_) capture_focus(*current_, id, nullptr, true, time);
  };

  GameRuntime::Options options;
  options.game_id = c.game_id;
  options.restart_count = c.restart_count;
  options.world_lifecycle = c.world_lifecycle;
  options.emotions = conversation_.emotions_json();
  options.quiet = quiet_;
  options.app_connected = link_ != nullptr && link_->app_connected();
  // The visit moves to the runtime, so the client holds none from here on.
  options.visit = std::move(c.visit);
  options.request_serial = c.request_serial;

  std::unique_ptr<GameRuntime> runtime;
  if (make_runtime_) runtime = make_runtime_(deps, std::move(options), now);
  c.runtime = std::move(runtime);
  if (!c.runtime) throw std::runtime_error("No runtime for this game.");
  c.runtime->set_quiet(quiet_);
}

// With an id it starts a turn: the web game first asks its page for a world state, other games
// begin at once. With an empty id it only waits for a capture already running, or calls back with
// true when there is none.
void GameHost::capture_focus(Client& c, const std::string& capture_id, std::function<void(bool)> callback,
                             bool barge_in, double now) {
  if (!c.runtime) {
    if (callback) callback(false);
    return;
  }
  if (!capture_id.empty()) {
    if (c.game_id == "quorin_web") {
      // The old capture must be closed first, so that its waiters hear false and do not end up
      // waiting on the new one.
      if (c.capture) finish_capture(c, false, now);
      c.capture = Capture{capture_id, now + kCaptureMs, barge_in};
      if (callback) c.capture_waiters.push_back(std::move(callback));
      send_game(c, json{{"type", "capture_focus"}, {"captureId", capture_id}, {"at", now}});
    } else {
      c.runtime->begin_turn(capture_id, barge_in, now);
      if (callback) callback(true);
    }
    return;
  }
  if (!c.capture) {
    if (callback) callback(true);
    return;
  }
  if (!callback) return;
  // At the limit the oldest waiter is dropped without being called.
  if (c.capture_waiters.size() >= kCaptureWaiterLimit) c.capture_waiters.pop_front();
  c.capture_waiters.push_back(std::move(callback));
}

// Closes the pending capture, beginning its turn only if the world was captured and the runtime is
// still live; waiters learn which it was, in the order they came.
void GameHost::finish_capture(Client& c, bool captured, double now) {
  if (!c.capture) return;
  const Capture capture = std::move(*c.capture);
  c.capture.reset();
  bool began = false;
  if (captured && !c.ended && c.runtime && c.runtime->is_live()) {
    c.runtime->forget_turn(capture.id);
    c.runtime->begin_turn(capture.id, capture.barge_in, now);
    began = true;
  }
  // Capture and waiters are both taken out of the client before any callback runs, so a waiter may
  // open a new capture without disturbing this loop.
  std::deque<std::function<void(bool)>> waiters = std::move(c.capture_waiters);
  c.capture_waiters.clear();
  for (auto& waiter : waiters) waiter(began);
}

}  // namespace quorin::game
