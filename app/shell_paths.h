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

// An exclusive lock on the data folder, held for as long as this copy runs, so that two
// copies never write over each other's state. A copy that crashed holds nothing.
class DataFolderLock {
 public:
  // Takes "state.lock" in the folder (creating both when needed). When that cannot be done
  // at all (a read-only folder), nothing is held and no other copy is seen.
  explicit DataFolderLock(const std::filesystem::path& folder);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Another copy holds the folder: this one must leave every file alone.
  bool taken() const { return taken_; }

 private:
  int fd_ = -1;
  bool taken_ = false;
};

}  // namespace quorin::app
