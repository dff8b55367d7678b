/*
 * Decides whether an app bundle sits where it may update itself, and answers the menu action with
 * a message. The location test is built from lexical path helpers, so symbolic links are not
 * resolved and the paths need not exist. check_for_updates looks at the feed and key first, then
 * at the location, and returns false after whichever message it shows. may_perform_update_check
 * takes the location verdict from its caller instead of working it out.
 */
#include "app/update_checks.h"

#include <filesystem>

namespace quorin::app {
namespace {

namespace fs = std::filesystem;

std::string or_unknown(const std::string& text) { return text.empty() ? "unknown" : text; }

}  // namespace

BuildInfo this_build_info() {
  // The feed and key are never filled in here, so passing this result to check_for_updates ends at
  // its first guard.
  BuildInfo info;
#ifdef QUORIN_VERSION
  info.short_version = QUORIN_VERSION;
#endif
#ifdef QUORIN_BUILD_VERSION
  info.build_version = QUORIN_BUILD_VERSION;
#endif
  return info;
}

std::string root_path_of(const std::string& path) {
  const fs::path p(path);
  // "/home/a" gives "/", and a relative path gives an empty text.
  return (p.root_name() / p.root_directory()).string();
}

bool path_is_inside(const std::string& path, const std::string& base) {
  const fs::path relative = fs::path(path).lexically_relative(base);
  // Equal paths give ".", so a folder is not inside itself; an absolute path against a relative
  // one gives an empty result.
  if (relative.empty() || relative == "." || relative.has_root_directory()) return false;
  // Whole components are compared: "/ApplicationsOld/Q.app" against "/Applications" gives
  // "../ApplicationsOld/Q.app" and is refused, which a plain prefix test would let through.
  return *relative.begin() != "..";
}

bool is_installed_location(const std::string& bundle_path, const std::string& home_path) {
  // Normalized first, so that "/Applications/../tmp/Q.app" is judged as "/tmp/Q.app".
  const fs::path bundle = fs::path(bundle_path).lexically_normal();
  if (!bundle.has_root_directory()) return false;
  if (bundle.extension() != ".app") return false;
  if (path_is_inside(bundle.string(), "/Applications")) return true;
  const fs::path home = fs::path(home_path).lexically_normal();
  // An empty or relative home, or the bare root, offers no Applications folder of its own.
  if (!home.has_root_directory() || home.string() == root_path_of(home.string())) return false;
  return path_is_inside(bundle.string(), (home / "Applications").string());
}

std::string move_to_applications_text(const std::string& bundle_path) {
  return "Quit Quorin, move Quorin in the jar.app to Applications, and open it from there before "
         "checking for updates. Quorin will not update a copy in Desktop, Documents, Downloads, "
         "or another location that could require access to your files.\n\nCurrent app "
         "location: " +
         or_unknown(bundle_path);
}

CheckVerdict may_perform_update_check(int kind, bool location_allowed,
                                      const std::string& bundle_path) {
  // The location outranks the kind: a background check from a refused place gets code 2, not 1.
  if (!location_allowed) return {false, 2, move_to_applications_text(bundle_path)};
  if (kind == 0) return {true, 0, ""};
  return {false, 1, "Quorin only looks for updates when you ask it to."};
}

bool check_for_updates(ShellWindows& windows, const BuildInfo& build,
                       const std::string& bundle_path, const std::string& home_path) {
  if (build.feed_url.empty() || build.public_key.empty()) {
    const std::string version = build.short_version.empty() ? "?" : build.short_version;
    const std::string number = build.build_version.empty() ? "?" : build.build_version;
    windows.run_alert({Alert::Style::informational,
                       "Updates are not set up in this build",
                       "This is Quorin in the jar " + version + " (" + number +
                           "). It was built without an update feed, so it cannot look for a "
                           "newer version.",
                       {"OK"}});
    return false;
  }
  if (!is_installed_location(bundle_path, home_path)) {
    show_notice(windows, "Move Quorin to Applications to update",
                move_to_applications_text(bundle_path));
    return false;
  }
  // No updater framework exists on this platform: a build with a feed still cannot check.
  show_notice(windows, "Cannot check for updates",
              "Sparkle is not ready to check right now. Quit and reopen Quorin, then try "
              "again.\n\nFeed: " +
                  build.feed_url + "\nBundle: " + or_unknown(bundle_path));
  return false;
}

}  // namespace quorin::app
