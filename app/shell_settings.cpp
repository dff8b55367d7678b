#include "app/shell_settings.h"

#include <glib.h>

#include <cmath>
#include <system_error>

#include "app/shell_paths.h"

namespace quorin::app {
namespace {

constexpr const char* kGroup = "defaults";

}  // namespace

std::string default_render_quality(int profile) { return profile == 1 ? "medium" : "low"; }

bool is_quality_value(const std::string& text) {
  return text == "low" || text == "medium" || text == "high";
}

std::filesystem::path settings_file() {
  return xdg_folder("XDG_CONFIG_HOME", ".config") / kAppFolder / "settings.ini";
}

ShellSettings::ShellSettings(std::filesystem::path file, int profile)
    : file_(std::move(file)), profile_(profile), keys_(g_key_file_new()) {
  g_key_file_load_from_file(keys_, file_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
}

ShellSettings::~ShellSettings() { g_key_file_free(keys_); }

bool ShellSettings::flag(const char* key, bool absent) const {
  GError* error = nullptr;
  const gboolean value = g_key_file_get_boolean(keys_, kGroup, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return absent;
  }
  return value != FALSE;
}

void ShellSettings::set_flag(const char* key, bool value) {
  g_key_file_set_boolean(keys_, kGroup, key, value ? TRUE : FALSE);
  save();
}

std::optional<std::string> ShellSettings::stored_quality() const {
  gchar* value = g_key_file_get_string(keys_, kGroup, "quality", nullptr);
  if (value == nullptr) return std::nullopt;
  std::string text = value;
  g_free(value);
  // The value reaches a script inside quotes: only the known words may go there.
  if (!is_quality_value(text)) return std::nullopt;
  return text;
}

std::string ShellSettings::quality() const {
  return stored_quality().value_or(default_render_quality(profile_));
}

void ShellSettings::set_quality(const std::string& value) {
  if (!is_quality_value(value)) return;
  g_key_file_set_string(keys_, kGroup, "quality", value.c_str());
  save();
}

std::optional<std::pair<double, double>> ShellSettings::window_origin() const {
  gsize length = 0;
  GError* error = nullptr;
  // GKeyFile reads doubles with g_ascii_strtod, so the process locale plays no part.
  gdouble* values = g_key_file_get_double_list(keys_, kGroup, "jarWindowOrigin", &length, &error);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  std::optional<std::pair<double, double>> origin;
  if (length == 2 && std::isfinite(values[0]) && std::isfinite(values[1]))
    origin = std::make_pair(values[0], values[1]);
  g_free(values);
  return origin;
}

void ShellSettings::set_window_origin(double x, double y) {
  gdouble values[2] = {x, y};
  g_key_file_set_double_list(keys_, kGroup, "jarWindowOrigin", values, 2);
  save();
}

std::optional<Frame> ShellSettings::saved_frame(const std::string& name) const {
  gsize length = 0;
  GError* error = nullptr;
  gdouble* values = g_key_file_get_double_list(keys_, "frames", name.c_str(), &length, &error);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  std::optional<Frame> frame;
  if (length == 4 && std::isfinite(values[0]) && std::isfinite(values[1]) &&
      std::isfinite(values[2]) && std::isfinite(values[3]) && values[2] > 0 && values[3] > 0)
    frame = Frame{values[0], values[1], values[2], values[3]};
  g_free(values);
  return frame;
}

void ShellSettings::set_saved_frame(const std::string& name, const Frame& frame) {
  gdouble values[4] = {frame.x, frame.y, frame.width, frame.height};
  g_key_file_set_double_list(keys_, "frames", name.c_str(), values, 4);
  save();
}

void ShellSettings::save() const {
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  g_key_file_save_to_file(keys_, file_.c_str(), nullptr);
}

}  // namespace quorin::app
