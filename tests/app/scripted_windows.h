// A shell whose alerts are answered by a script and recorded, for the flows that ask the user.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/shell_windows.h"

namespace quorin::test {

// A core that serves nothing and counts its going, for the shell's start-up and stop.
struct CountingCore : app::Core {
  std::atomic<int>* destroyed;
  explicit CountingCore(std::atomic<int>* d) : destroyed(d) {}
  ~CountingCore() override { ++*destroyed; }
  std::string origin() const override { return "http://127.0.0.1:4242"; }
  std::string voice_url() const override { return "ws://127.0.0.1:4242/ws/quorin?token=t"; }
};

class ScriptedWindows : public app::ShellWindows {
 public:
  std::vector<app::Alert> alerts;
  // One answer per alert in order; an alert beyond the script gets kNoAnswer.
  std::deque<int> answers;
  // Runs when an alert is shown, before it is answered.
  std::function<void(const app::Alert&)> on_alert;
  std::vector<std::filesystem::path> downloads;
  app::DownloadOutcome download_result = app::DownloadOutcome::declined;
  int applications = 0;

  void create_application() override {}
  int run_alert(const app::Alert& alert) override {
    alerts.push_back(alert);
    if (on_alert) on_alert(alert);
    if (answers.empty()) return kNoAnswer;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  app::DownloadOutcome first_run_download(const std::filesystem::path& destination) override {
    downloads.push_back(destination);
    return download_result;
  }
  int run_application(std::vector<std::string>, const app::InstanceLock&) override {
    ++applications;
    return 0;
  }
};

// Another running copy: a child process holding the same instance lock until destroyed.
class OtherCopy {
 public:
  explicit OtherCopy(const std::filesystem::path& lock_file) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls here: the parent may have other threads.
      ::close(ready[0]);
      ::close(release_[1]);
      const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) ? 1 : 0;
      [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
      char byte;
      n = ::read(release_[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char ok = 0;
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~OtherCopy() {
    ::close(release_[1]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  OtherCopy(const OtherCopy&) = delete;
  OtherCopy& operator=(const OtherCopy&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};

}  // namespace quorin::test
