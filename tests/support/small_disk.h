// A small file system of its own for a test that meets a full disk for real: a tmpfs of a
// given size, mounted directly when the test runs as root, else inside a user and mount
// namespace that a child process holds, and reached through that child's root in /proc.
// Where neither is allowed, path() is empty and why_not() says why.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace quorin::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    char pattern[] = "/tmp/quorin-disk-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      why_not_ = "no temporary folder: " + std::string(std::strerror(errno));
      return;
    }
    mount_point_ = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::geteuid() == 0) {
      if (::mount("tmpfs", pattern, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
        path_ = mount_point_;
        return;
      }
      why_not_ = "mount: " + std::string(std::strerror(errno));
    }
    hold_in_namespace(options);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    if (holder_ > 0) {
      ::close(release_);
      int status = 0;
      ::waitpid(holder_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(mount_point_, ignored);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& why_not() const { return why_not_; }

  // The size of one block of the disk's files.
  std::size_t block_bytes() const {
    struct statvfs info {};
    return ::statvfs(path_.c_str(), &info) == 0 ? info.f_frsize : 0;
  }
  // Bytes the disk still takes.
  std::uint64_t free_bytes() const {
    struct statvfs info {};
    if (::statvfs(path_.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }
  // Fills the disk with files of one block each until it takes no more; false when that failed.
  bool fill() {
    struct statvfs info {};
    if (::statvfs(path_.c_str(), &info) != 0) return false;
    const std::string block(info.f_frsize, 'f');
    for (;;) {
      const std::filesystem::path file = path_ / ("filler-" + std::to_string(fillers_));
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return errno == ENOSPC;
      const ssize_t wrote = ::write(fd, block.data(), block.size());
      const int error = errno;
      ::close(fd);
      if (wrote != static_cast<ssize_t>(block.size())) {
        ::unlink(file.c_str());
        return error == ENOSPC;
      }
      ++fillers_;
    }
  }
  // Gives back `blocks` blocks of the filling (all of it by default).
  void free_blocks(std::size_t blocks = SIZE_MAX) {
    for (; blocks > 0 && fillers_ > 0; --blocks) {
      --fillers_;
      ::unlink((path_ / ("filler-" + std::to_string(fillers_))).c_str());
    }
  }

 private:
  void hold_in_namespace(const std::string& options) {
    // Everything the child needs is made before the fork: it may only make system calls.
    const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
      why_not_ += "; pipe: " + std::string(std::strerror(errno));
      return;
    }
    const char* point = mount_point_.c_str();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const auto put = [](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
      };
      char outcome = 'n';
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && put("/proc/self/setgroups", "deny") &&
          put("/proc/self/uid_map", uid_map) && put("/proc/self/gid_map", gid_map) &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("tmpfs", point, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        outcome = 'y';
      }
      (void)!::write(ready[1], &outcome, 1);
      char byte;
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    if (child < 0) {
      why_not_ += "; fork: " + std::string(std::strerror(errno));
      ::close(ready[0]);
      ::close(release[1]);
      return;
    }
    holder_ = child;
    release_ = release[1];
    char outcome = 'n';
    const bool heard = ::read(ready[0], &outcome, 1) == 1;
    ::close(ready[0]);
    if (!heard || outcome != 'y') {
      why_not_ += "; no user and mount namespace for a tmpfs here";
      return;
    }
    path_ = std::filesystem::path("/proc/" + std::to_string(child) + "/root") / mount_point_.relative_path();
  }

  std::filesystem::path mount_point_;
  std::filesystem::path path_;
  std::string why_not_;
  bool mounted_ = false;
  pid_t holder_ = -1;
  int release_ = -1;
  std::size_t fillers_ = 0;
};

}  // namespace quorin::test
