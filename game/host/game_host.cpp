// The host object, its sockets and the hello.
#include "game/host/game_host.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "game/host/game_rules.h"
#include "game/host/host_json.h"
#include "text/json_members.h"
#include "text/json_values.h"

namespace quorin::game {

// The result has 36 characters, grouped 8-4-4-4-12.
std::string make_session_id() {
  unsigned char bytes[16];
  ::arc4random_buf(bytes, sizeof bytes);
  // The high half of byte 6 becomes 4, the version: 0xAB turns into 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the variant: 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kDigits[bytes[i] >> 4];
    id += kDigits[bytes[i] & 0x0F];
  }
  return id;
}

nlohmann::json to_sorted_json(const nlohmann::ordered_json& value) {
  return nlohmann::json::parse(compact_text(value));
}

// Empty factories and functions get defaults here, so the rest of the host can call them without
// checking.
GameHost::GameHost(GameHostSeam& conversation, Options options)
    : conversation_(conversation),
      game_dir_(std::move(options.game_dir)),
      random_(std::move(options.random)),
      log_(std::move(options.log)),
      make_runtime_(std::move(options.make_runtime)),
      make_visit_(std::move(options.make_visit)) {
  build_game_rules();
  // A 32-bit draw divided by 2^32 stays below 1.
  if (!random_) random_ = [] { return static_cast<double>(::arc4random()) / 4294967296.0; };
  if (!make_runtime_) make_runtime_ = make_game_runtime;
  if (!make_visit_) make_visit_ = make_game_visit;
  if (!log_) log_ = [](std::string_view) {};
}

GameHost::~GameHost() = default;

// The clock only moves forward; a smaller time is ignored. Callbacks that get no time of their own
// read it.
void GameHost::raise_clock(double now) {
  if (now > clock_) clock_ = now;
}

void GameHost::log(std::string_view line) const { log_(line); }

void GameHost::attach(GameLink* link) { link_ = link; }

// A new socket only waits in the pending list; it becomes a session once its hello is accepted.
void GameHost::open(std::uint64_t peer, double now) {
  raise_clock(now);
  Client client;
  client.session_id = make_session_id();
  client.peer = peer;
  client.opened_at = now;
  pending_.push_back(std::move(client));
}

// Messages from the greeted current peer go to game_message. A pending peer's first message is
// taken as its hello, and text from any other peer is dropped.
void GameHost::receive(std::uint64_t peer, std::string_view text, double now) {
  raise_clock(now);
  if (current_ && current_->peer == peer && current_->greeted) {
    // Nested deeper than the limit, a message is malformed like any other that is no object.
    ordered_json message = parse_ordered_outside_json(text).value;
    // An empty object has no type, so game_message finds nothing to do for it.
    if (!message.is_object()) message = ordered_json::object();
    game_message(*current_, message, now);
    return;
  }
  const auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Client& c) { return c.peer == peer; });
  if (found == pending_.end()) return;
  Client client = std::move(*found);
  // Removed before the hello is checked, so a peer has one try: after a refusal or an exception it
  // is no longer pending and must open a new socket.
  pending_.erase(found);

  json hello = parse_outside_json(text).value;
  // Null has no members, so the checks below fail and the hello is refused.
  if (!hello.is_object()) hello = nullptr;
  const std::string game_id = json_string_or(hello, "gameId", "");
  const bool accepted = json_string_or(hello, "type", "") == "game_hello" &&
                        json_string_or(hello, "protocol", "") == "quorin-game/1" &&
                        (game_id == "brindlemoor" || game_id == "quorin_web");
  // A wrong protocol is answered and closed here, while a busy or recovering host throws and
  // leaves the answer to the caller.
  if (!accepted) {
    if (link_ != nullptr) {
      const json error = {{"type", "game_error"}, {"message", "Incompatible game protocol."}, {"at", now}};
      link_->send_game(peer, compact_text(error));
      link_->close_game(peer);
    }
    return;
  }
  client.greeted = true;
  client.game_id = game_id;
  client.world_lifecycle = json_bool_or(hello, "worldLifecycle", false);
  // One session at a time: a current client blocks new ones even if it has already ended and is
  // still returning.
  if (current_ || !conversation_.brain().loaded()) {
    throw std::runtime_error("The local companion is busy or still waking.");
  }
  if (now < retry_after_) throw std::runtime_error("Quorin is recovering from the last handoff. Retrying shortly.");
  activate(std::move(client), now);
}

// A pending socket just disappears; the current one goes through end_session, which gets the
// reason.
void GameHost::close(std::uint64_t peer, double now) {
  raise_clock(now);
  std::erase_if(pending_, [&](const Client& c) { return c.peer == peer; });
  if (current_ && current_->peer == peer) end_session(*current_, "socket closed", now);
}

void GameHost::heard(std::uint64_t peer, double now) {
  raise_clock(now);
  if (current_ && current_->peer == peer) current_->last_heard = now;
}

// Stays true for an ended session until current_ is cleared, unlike wants_voice, which stops as
// soon as the session has ended.
bool GameHost::active() { return current_.has_value(); }

bool GameHost::wants_voice() {
  return current_ && current_->runtime && !current_->ended && current_->runtime->is_live();
}

void GameHost::send_app(json value, double now) {
  // Without a link, outgoing messages are dropped, not queued.
  if (link_ == nullptr) return;
  // Only an object can carry "at"; anything else is replaced by one.
  if (!value.is_object()) value = json::object();
  if (!value.contains("at")) value["at"] = now;
  link_->send_app(compact_text(value));
}

void GameHost::send_game(const Client& client, const json& message) {
  if (link_ != nullptr) link_->send_game(client.peer, compact_text(message));
}

void GameHost::voice_command(const json& command) {
  if (link_ != nullptr) link_->voice_command(compact_text(command));
}

}  // namespace quorin::game
