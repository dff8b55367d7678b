// The folders the shell works in: the bundle's resources beside the program, the support folder
// for models and saved state, and the state folder that holds the log.
#pragma once

#include <filesystem>
#include <string>

namespace quorin::app {

inline constexpr const char* kAppFolder = "QuorinNativePreview";

// An XDG base folder: the variable's value when it is an absolute path, else HOME + fallback.
std::filesystem::path xdg_folder(const char* variable, const char* fallback_under_home);
// $XDG_DATA_HOME/QuorinNativePreview.
std::filesystem::path support_folder();
// $XDG_STATE_HOME/QuorinNativePreview/log.
std::filesystem::path log_file();
// PREFIX/share/QuorinNativePreview for a program at PREFIX/bin (the build tree has the same layout).
std::filesystem::path resource_folder_for(const std::filesystem::path& program);
// The running program's own file.
std::filesystem::path running_program();

}  // namespace quorin::app
