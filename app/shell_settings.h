// The user's settings of the jar window and its page, kept in one key file that survives
// restarts; every change is written at once. The file is read line by line: a line that
// cannot be read costs only its own key and is written back exactly as it was found.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/jar_geometry.h"

namespace quorin::app {

// "medium" on the full model profile, "low" otherwise.
std::string default_render_quality(int profile);
// Whether text is one of the stored quality values "low", "medium", "high".
bool is_quality_value(const std::string& text);

// $XDG_CONFIG_HOME/QuorinNativePreview/settings.ini.
std::filesystem::path settings_file();

class ShellSettings {
 public:
  // Where reading reports unreadable lines or a file it keeps; standard error by default.
  using Log = std::function<void(std::string_view)>;

  // Reads the file when it exists, key by key, after removing the temporary files of writes
  // that were cut short. A missing file reads as no settings; a path that holds no regular
  // file is not read and never written.
  ShellSettings(std::filesystem::path file, int profile, Log log = {});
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
  // One line of the file as found: a group header, a key's entry, or anything else (blank
  // lines, comments and lines that cannot be read), kept verbatim.
  struct Line {
    std::string text;
    std::string group;  // the group the line stands in; "" before the first header
    std::string key;    // set for an entry
    bool header = false;
  };

  // The text of the last entry of the key in the group; nothing when there is none.
  std::optional<std::string> value(std::string_view group, std::string_view key) const;
  std::optional<std::vector<double>> numbers(std::string_view group, std::string_view key) const;
  void set_value(std::string_view group, std::string_view key, const std::string& text);
  void save() const;

  std::filesystem::path file_;
  int profile_;
  std::vector<Line> lines_;
  bool writable_ = true;
};

}  // namespace quorin::app
