// Outgoing game events: voice-session commands, the session's bookkeeping and
// log lines, then the game page and the jar page.
#include <cmath>
#include <cstdint>
#include <utility>

#include "game/host/game_host.h"
#include "game/host/host_json.h"

namespace quorin::game {
namespace {

// An audio serial as the page sent it: any number, a floating one truncated.
std::optional<std::uint64_t> audio_serial(const nlohmann::json& message) {
  // A missing or non-numeric serial gives no value, so assistant_start then records no audio
  // request; 3.7 becomes 3.
  const nlohmann::json* serial = member(message, "audioSerial");
  if (serial == nullptr || !serial->is_number()) return std::nullopt;
  if (serial->is_number_unsigned()) return serial->get<std::uint64_t>();
  if (serial->is_number_integer()) return static_cast<std::uint64_t>(serial->get<std::int64_t>());
  // A double outside the unsigned range would make the cast undefined: saturate.
  const double value = serial->get<double>();
  // NaN, zero and negative doubles all become serial 0.
  if (std::isnan(value) || value <= 0) return 0;
  // The bound is 2^64, the first double above the range; UINT64_MAX itself has no exact double.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// The message is taken by value because it is completed on the way out. Reset and speaking
// messages go to the voice session alone and return early; the others fall through the bookkeeping
// and reach both pages. Once the client has ended, nothing leaves.
void GameHost::emit(Client& c, json m, double now) {
  if (c.ended) return;
  const std::string type = text_member(m, "type");

  if (type == "pipeline_reset") {
    voice_command(json{{"type", "reset"}, {"reason", text_member(m, "reason", "reset")}});
    return;
  }
  if (type == "assistant_speaking") {
    voice_command(json{{"type", "assistant_speaking"}, {"active", bool_member(m, "active", false)}});
    return;
  }
  if (type == "assistant_start") {
    c.reply_text.clear();
    if (const auto serial = audio_serial(m)) {
      c.audio_requests[*serial] = text_member(m, "requestId");
      // The map is ordered by serial, so a 33rd entry drops the lowest serial, not the one stored
      // longest ago.
      if (c.audio_requests.size() > kAudioRequestLimit) c.audio_requests.erase(c.audio_requests.begin());
    }
    if (c.game_id == "brindlemoor" && text_member(m, "reason") == "office phone") {
      c.office_phone_request = text_member(m, "requestId");
    }
  }
  // The phone request lasts only while its reply can still be playing, so a stop, abort or error
  // clears it.
  if (type == "playback_stop" || type == "assistant_abort" || type == "assistant_error") c.office_phone_request.clear();
  if (type == "playback_stop") voice_command(json{{"type", "playback_stop"}});
  if (type == "assistant_done") {
    std::string line = "reply: " + text_member(m, "text");
    const json* metrics = member(m, "metrics");
    if (metrics != nullptr && metrics->is_object() && text_member(*metrics, "route") == "fast") {
      line += " (fast: " + text_member(*metrics, "reason") + ")";
    }
    log(line);
  }
  if (type == "runtime_log") {
    const std::string component = text_member(m, "component");
    // Other components are not logged, but their messages are still sent on below.
    if (component == "pointer" || component == "game-reply") log(component + ": " + compact_text(m));
  }
  if (type == "game_action_rejected" || type == "assistant_error") log(type + ": " + compact_text(m));
  if (type == "brain_prefill") {
    std::string line = "prefill: how=" + text_member(m, "how");
    if (bool_member(m, "idle", false)) line += " idle";
    if (bool_member(m, "partial", false)) line += " partial";
    line += " computed=" + truncated_decimal(number_member(m, "computed", 0));
    line += " reused=" + truncated_decimal(number_member(m, "reused", 0));
    line += " ms=" + truncated_decimal(number_member(m, "ms", 0));
    log(line);
  }
  // The text replaces what was kept, so each delta has to carry the whole reply so far, not just
  // the new piece.
  if (type == "assistant_delta" || type == "assistant_done") c.reply_text = text_member(m, "text");

  // Only an object can carry "at" and "gameSession"; anything else is replaced by one.
  if (!m.is_object()) m = json::object();
  if (!m.contains("at")) m["at"] = now;
  // The game page gets the message before the session id is added; only the jar page sees
  // "gameSession". The jar page comes last because the message is moved into that call.
  send_game(c, m);
  m["gameSession"] = c.session_id;
  send_app(std::move(m), now);
}

}  // namespace quorin::game
