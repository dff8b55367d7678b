// The user's settings of the jar window and its page, kept in one key file that survives
// restarts; every change is written at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/jar_geometry.h"

struct _GKeyFile;

namespace quorin::app {

// "medium" on the full model profile, "low" otherwise.
std::string default_render_quality(int profile);
// Whether text is one of the stored quality values "low", "medium", "high".
bool is_quality_value(const std::string& text);

// $XDG_CONFIG_HOME/QuorinNativePreview/settings.ini.
std::filesystem::path settings_file();

class ShellSettings {
 public:
  // Reads the file when it exists; a missing or unreadable file reads as no settings at all.
  ShellSettings(std::filesystem::path file, int profile);
  ~ShellSettings();
  ShellSettings(const ShellSettings&) = delete;
  ShellSettings& operator=(const ShellSettings&) = delete;

  bool always_on_top() const { return flag("alwaysOnTop", false); }
  bool audio_muted() const { return flag("audioMuted", false); }
  // An absent key reads as enabled.
  bool microphone_enabled() const { return flag("microphoneEnabled", true); }
  bool text_input() const { return flag("textInput", false); }
  // The stored quality when it is one of the three values, else the profile's default.
  std::string quality() const;
  // The stored quality when it is a valid value; nothing otherwise.
  std::optional<std::string> stored_quality() const;
  // The saved bottom-left corner when it is exactly two finite numbers.
  std::optional<std::pair<double, double>> window_origin() const;

  bool flag(const char* key, bool absent) const;
  void set_flag(const char* key, bool value);
  // Only the three quality values are stored; anything else is ignored.
  void set_quality(const std::string& value);
  void set_window_origin(double x, double y);
  // A window frame kept under its own name, like the window system's frame autosave.
  std::optional<Frame> saved_frame(const std::string& name) const;
  void set_saved_frame(const std::string& name, const Frame& frame);

 private:
  void save() const;

  std::filesystem::path file_;
  int profile_;
  ::_GKeyFile* keys_;
};

}  // namespace quorin::app
