// "Check for Updates…": the guards around the updater. This build carries no update feed, so
// the first guard answers; the location rules decide whether a bundle may update itself.
#pragma once

#include <string>

#include "app/shell_windows.h"

namespace quorin::app {

// What the build says about itself; empty texts are missing.
struct BuildInfo {
  std::string feed_url;      // the update feed
  std::string public_key;    // the feed's signing key entry
  std::string short_version;
  std::string build_version;
};
// The running build's own information.
BuildInfo this_build_info();

// Lexical path tests, without touching the disk.
std::string root_path_of(const std::string& path);
bool path_is_inside(const std::string& path, const std::string& base);
bool is_installed_location(const std::string& bundle_path, const std::string& home_path);
std::string move_to_applications_text(const std::string& bundle_path);

// The updater's question whether a check of a kind (0 asked by the user, 1 in the background,
// 2 update information) may run.
struct CheckVerdict {
  bool allowed = false;
  int error_code = 0;  // 1: not asked for; 2: outside the Applications folders
  std::string error_text;
};
CheckVerdict may_perform_update_check(int kind, bool location_allowed,
                                      const std::string& bundle_path);

// The menu action: explains which guard stops the check. True only when every guard passed.
bool check_for_updates(ShellWindows& windows, const BuildInfo& build,
                       const std::string& bundle_path, const std::string& home_path);

}  // namespace quorin::app
