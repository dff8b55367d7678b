// What the jar page and the shell may say to each other, apart from the web view: the
// navigation and microphone policies, the page's messages to the "quorin" handler, the page
// functions the shell calls, and the loopback-only content rules.
#pragma once

#include <optional>
#include <string>

namespace quorin::app {

// Same scheme, host and explicit port as allowed_origin; an empty origin allows nothing.
bool navigation_allowed(const std::string& allowed_origin, const std::string& url);

// A capture request is granted only to the main frame at the allowed origin over http, and
// only for the microphone alone.
struct CaptureRequest {
  std::string origin;   // the requesting document's URL or origin
  bool main_frame = true;
  bool audio = false;
  bool video = false;
  bool display = false;
};
bool media_capture_allowed(const std::string& allowed_origin, const CaptureRequest& request);

// One message from the page, with the members that had the expected kind.
struct BridgeMessage {
  enum class Kind {
    ignored,
    microphone_permission,
    microphone,
    microphone_setting,
    open_game,
    client_ready,
    audio_setting,
    audio_ready,
    controls_ready,
    text_input,
    hearing,
  };
  Kind kind = Kind::ignored;
  std::optional<bool> flag;       // "pending", "enabled", "muted"
  std::optional<std::string> text;  // "state", "game", "text"
  std::optional<double> level;    // "level"
  std::optional<bool> active;     // "active"
};

// The message in the page's JSON text. Flags arrive as booleans or numbers; anything that is
// not an object with a string "type", and any row missing its required member, is ignored.
BridgeMessage parse_bridge_message(const std::string& json_text);

// The path a game's name opens under the origin; empty for names that open nothing.
std::string game_path(const std::string& game);

// "true" or "false".
const char* script_flag(bool value);

struct VisibilityReport {
  bool showing = false;
  std::string source;
  bool window_visible = false;
  bool miniaturized = false;
  bool occluded = false;
  bool key_window = false;
  bool focused = false;
};
std::string visibility_script(const VisibilityReport& report);
std::string controls_hovered_script(bool hovered);
// Only the three quality values produce a script; anything else gives an empty text.
std::string quality_script(const std::string& quality);
std::string audio_muted_script(bool muted);
std::string microphone_enabled_script(bool enabled);
std::string text_input_script(bool enabled);
const char* connect_script();
const char* begin_again_script();
// The document-start scripts that hand the page its default quality and its voice URL.
std::string default_quality_user_script(const std::string& quality);
std::string voice_url_user_script(const std::string& voice_url);

// The content rules "quorin-loopback-only": every load blocked except the loopback host over
// http(s) and ws(s), and about:, data: and blob:.
inline constexpr const char* kLoopbackRuleListName = "quorin-loopback-only";
const std::string& loopback_rule_list();

}  // namespace quorin::app
