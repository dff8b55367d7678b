/*
 * Works out the program's folders from the environment and its own location, and guards the data
 * folder with a file lock. Each XDG path starts from its variable when that is absolute, else from
 * the home folder, which comes from HOME, then the password database, then "/". Nothing here
 * throws on a lock failure; the outcome is read through held() and taken().
 */
#include "app/shell_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <system_error>

namespace quorin::app {
namespace {

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return "/";
}

}  // namespace

std::filesystem::path xdg_folder(const char* variable, const char* fallback_under_home) {
  // Relative values are invalid for XDG base folders and are ignored.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  return home_folder() / fallback_under_home;
}

std::filesystem::path support_folder() {
  return xdg_folder("XDG_DATA_HOME", ".local/share") / kAppFolder;
}

std::filesystem::path log_file() {
  return xdg_folder("XDG_STATE_HOME", ".local/state") / kAppFolder / "log";
}

// Pure path arithmetic, no disk access: /usr/bin/app loses two parts and becomes
// /usr/share/QuorinNativePreview.
std::filesystem::path resource_folder_for(const std::filesystem::path& program) {
  return program.parent_path().parent_path() / "share" / kAppFolder;
}

std::filesystem::path running_program() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
}

DataFolderLock::DataFolderLock(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const int fd = ::open((folder / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // An open-file lock: it goes with this descriptor, so even a second lock taken inside the
  // same process is refused.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Only this error means somebody else has the lock; after another failure held() and taken()
    // are both false.
    taken_ = errno == EWOULDBLOCK;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

DataFolderLock::~DataFolderLock() {
  // Closing the descriptor is also what releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorin::app
