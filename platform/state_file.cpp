#include "platform/state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kAsideNames = 1000;

bool write_all(int fd, std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A rename that never replaces: 0, or the errno of the failure (EEXIST when the name is taken).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link is just as careful.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string read_regular_file(const fs::path& path, std::size_t limit) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    throw UnreadableStateFile(error_text(errno));
  }
  // Opening a FIFO would wait for a writer forever; a device may do anything.
  if (!S_ISREG(info.st_mode)) throw UnreadableStateFile("not a regular file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw UnreadableStateFile(error_text(errno));
  }
  // The path may have changed between the two looks.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw UnreadableStateFile("not a regular file");
  }
  std::string text;
  char buffer[65536];
  while (text.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw UnreadableStateFile(error_text(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::error_code sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::error_code failure;
  if (::fsync(fd) != 0) failure = std::error_code(errno, std::generic_category());
  ::close(fd);
  return failure;
}

fs::path move_aside_damaged(const fs::path& path) {
  for (int n = 1; n <= kAsideNames; ++n) {
    fs::path target = path;
    target += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
    const int error = rename_no_replace(path, target);
    if (error == 0) {
      sync_folder(path.parent_path());
      return target;
    }
    if (error != EEXIST) return {};
  }
  return {};
}

void create_private_folders(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  create_private_folders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    if (error == EEXIST && fs::is_directory(folder, ec)) return;
    throw fs::filesystem_error("cannot create folder", folder,
                               std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
  }
}

bool write_file_durably(const fs::path& path, std::string_view text, std::error_code* failure) {
  create_private_folders(path.parent_path());
  const fs::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The first step that fails gives the reason: a full disk, a folder that cannot be written.
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (!write_all(fd, text)) error = errno;
    // Some file systems (FAT, exFAT, some network mounts) refuse any permission change; the
    // file was created for its owner alone, and a refusal must not cost the save.
    (void)::fchmod(fd, 0600);
    // The data must be on disk before the rename makes it the file: otherwise a
    // power loss can leave a renamed but empty file.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  }
  if (error != 0) {
    // Whatever holds the temporary name (a stale file, a planted link) is not kept.
    ::unlink(temporary.c_str());
    if (failure != nullptr) *failure = std::error_code(error, std::generic_category());
    return false;
  }
  sync_folder(path.parent_path());
  return true;
}

void report_kept_file(const fs::path& path, std::string_view why, const StateLog& log) {
  if (!log) return;
  log("Native preview: " + path.string() + " is kept as it is (" + std::string(why) +
      "); it is not written during this run\n");
}

bool set_aside_damaged_file(const fs::path& path, std::string_view why, const StateLog& log) {
  const fs::path aside = move_aside_damaged(path);
  if (aside.empty()) {
    if (log) {
      log("Native preview: " + path.string() + " could not be read (" + std::string(why) +
          ") nor moved aside; it is kept as it is and not written during this run\n");
    }
    return false;
  }
  if (log) {
    log("Native preview: " + path.string() + " could not be read (" + std::string(why) + "); it was moved to " +
        aside.string() + " and its store starts from the defaults\n");
  }
  return true;
}

}  // namespace quorin::platform
