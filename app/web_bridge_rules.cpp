/*
 * Judges navigation and microphone requests against one allowed origin, reads the page's JSON
 * messages, and builds the script texts and content rules as strings. Both policies compare the
 * parts that parse_url returns and refuse when either side fails to parse. The message reader
 * starts from an ignored message and fills it through small lookups that come back empty for a
 * missing or wrongly typed member. The script builders only return text, so running it is up to
 * the caller. The one lasting state is the rule list, built on first use.
 */
#include "app/web_bridge_rules.h"

#include <glib.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace quorin::app {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
  int port = -1;  // -1: none written
};

std::optional<UrlParts> parse_url(const std::string& text) {
  if (text.empty()) return std::nullopt;
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  UrlParts parts;
  // GLib returns null for a part the URI lacks, such as the host of "about:blank", and a
  // std::string must not be built from null. The strings belong to uri, so they are copied before
  // the unref.
  parts.scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  parts.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  parts.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return parts;
}

std::optional<bool> flag_member(const nlohmann::json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end()) return std::nullopt;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) {
    const double value = found->get<double>();
    // NaN compares unequal to zero and would otherwise read as true. Other numbers follow the test
    // below: 0 is false, 1 and 0.5 are true.
    if (std::isnan(value)) return std::nullopt;
    return value != 0;
  }
  return std::nullopt;
}

std::optional<double> number_member(const nlohmann::json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<std::string> text_member(const nlohmann::json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

bool navigation_allowed(const std::string& allowed_origin, const std::string& url) {
  const auto allowed = parse_url(allowed_origin);
  const auto target = parse_url(url);
  // Two URLs that both lack a port would compare equal at -1, so a written port is required on
  // both sides.
  if (!allowed || !target || allowed->port < 0 || target->port < 0) return false;
  return allowed->scheme == target->scheme && allowed->host == target->host &&
         allowed->port == target->port;
}

bool media_capture_allowed(const std::string& allowed_origin, const CaptureRequest& request) {
  const auto allowed = parse_url(allowed_origin);
  const auto origin = parse_url(request.origin);
  if (!allowed || !origin || !request.main_frame) return false;
  if (origin->scheme != "http" || origin->host != allowed->host || origin->port < 0 ||
      origin->port != allowed->port)
    return false;
  return request.audio && !request.video && !request.display;
}

BridgeMessage parse_bridge_message(const std::string& json_text) {
  BridgeMessage message;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so leaves the message ignored.
  const nlohmann::json body = nlohmann::json::parse(json_text, nullptr, false);
  if (!body.is_object()) return message;
  const auto type = text_member(body, "type");
  if (!type) return message;
  using Kind = BridgeMessage::Kind;
  // The kind is set after the member has been found, so a handler for one of these kinds can rely
  // on the flag being there. "muted": 1 gives true, while "muted": "yes" leaves the message
  // ignored.
  auto with_flag = [&](Kind kind, const char* member) {
    message.flag = flag_member(body, member);
    if (message.flag) message.kind = kind;
  };
  auto with_text = [&](Kind kind, const char* member) {
    message.text = text_member(body, member);
    if (message.text) message.kind = kind;
  };
  if (*type == "microphone_permission") with_flag(Kind::microphone_permission, "pending");
  else if (*type == "microphone") with_text(Kind::microphone, "state");
  else if (*type == "microphone_setting") with_flag(Kind::microphone_setting, "enabled");
  else if (*type == "open_game") with_text(Kind::open_game, "game");
  else if (*type == "client_ready") message.kind = Kind::client_ready;
  else if (*type == "audio_setting") with_flag(Kind::audio_setting, "muted");
  else if (*type == "audio_ready") message.kind = Kind::audio_ready;
  else if (*type == "controls_ready") message.kind = Kind::controls_ready;
  else if (*type == "text_input") with_flag(Kind::text_input, "enabled");
  else if (*type == "hearing") {
    // No member is required for this kind, so a reader has to test each optional before using it.
    message.kind = Kind::hearing;
    message.flag = flag_member(body, "muted");
    message.level = number_member(body, "level");
    message.text = text_member(body, "text");
    message.active = flag_member(body, "active");
  }
  return message;
}

std::string game_path(const std::string& game) {
  if (game == "tarnwick") return "/game/";
  if (game == "tollpike") return "/game/escape.html";
  return "";
}

const char* script_flag(bool value) { return value ? "true" : "false"; }

std::string visibility_script(const VisibilityReport& r) {
  // Control characters go too, since a raw newline would break the quoted literal. The cast keeps
  // UTF-8 bytes of 0x80 and above, which a signed char would make negative and drop.
  std::string source;
  // The source is one of the shell's own words, but a quote must never end the literal.
  for (char c : r.source)
    if (c != '\'' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) source.push_back(c);
  return std::string("window.__setVisible && window.__setVisible(") + script_flag(r.showing) +
         ", {source:'" + source + "', windowVisible:" + script_flag(r.window_visible) +
         ", miniaturized:" + script_flag(r.miniaturized) + ", occluded:" +
         script_flag(r.occluded) + ", keyWindow:" + script_flag(r.key_window) +
         ", focused:" + script_flag(r.focused) + "})";
}

std::string controls_hovered_script(bool hovered) {
  return std::string("window.__setControlsHovered?.(") + script_flag(hovered) + ")";
}

std::string quality_script(const std::string& quality) {
  if (quality != "low" && quality != "medium" && quality != "high") return "";
  return "window.__setQuality && window.__setQuality('" + quality + "')";
}

std::string audio_muted_script(bool muted) {
  return std::string("window.__setAudioMuted?.(") + script_flag(muted) + ")";
}

std::string microphone_enabled_script(bool enabled) {
  return std::string("window.__client?.setMicrophoneEnabled(") + script_flag(enabled) + ")";
}

std::string text_input_script(bool enabled) {
  return std::string("window.__setTextInput && window.__setTextInput(") + script_flag(enabled) +
         ")";
}

// If __client is missing, the optional chain skips the catch as well; a rejected connect is
// swallowed.
const char* connect_script() { return "window.__client?.connect().catch(()=>{})"; }

const char* begin_again_script() { return "window.__beginAgain && window.__beginAgain()"; }

std::string default_quality_user_script(const std::string& quality) {
  const std::string safe =
      (quality == "low" || quality == "medium" || quality == "high") ? quality : "low";
  return "window.__nativeDefaultQuality='" + safe + "';";
}

std::string voice_url_user_script(const std::string& voice_url) {
  // Dumping a one-element array lets the JSON writer do the quoting, and [0] takes the string back
  // out. Invalid UTF-8 is replaced, where the default handler would throw.
  const nlohmann::json holder = nlohmann::json::array({voice_url});
  return "window.__nativeVoiceURL=(" +
         holder.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")[0];";
}

const std::string& loopback_rule_list() {
  static const std::string rules = [] {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Order matters: the block comes first and each later row lifts it for what it matches. The
    // [:/] after the address demands a port or path, so a longer host name that merely starts with
    // it stays blocked.
    const std::pair<const char*, const char*> rows[] = {
        {".*", "block"},
        {"^https?://127\\.0\\.0\\.1[:/]", "ignore-previous-rules"},
        {"^wss?://127\\.0\\.0\\.1[:/]", "ignore-previous-rules"},
        {"^about:", "ignore-previous-rules"},
        {"^data:", "ignore-previous-rules"},
        {"^blob:", "ignore-previous-rules"},
    };
    for (const auto& [filter, action] : rows)
      list.push_back(nlohmann::ordered_json{
          {"trigger", nlohmann::ordered_json{{"url-filter", filter}}},
          {"action", nlohmann::ordered_json{{"type", action}}}});
    return list.dump();
  }();
  return rules;
}

}  // namespace quorin::app
