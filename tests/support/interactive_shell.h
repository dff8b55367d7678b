// An interactive bash on a pseudo-terminal of the test's, as a terminal window runs one: the
// test types at it, reads what it shows and closes the terminal. The test is the subreaper of
// what the shell starts, so that a job the shell leaves behind as it dies comes to the test,
// which waits for it and learns how it ended.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_environment.h"
#include "tests/support/pseudo_terminal.h"

namespace quorin::testing {

class InteractiveShell {
 public:
  // Nothing in its environment but `env`, a prompt of "$ " and no history file; no start-up
  // files and no line editing, so what it shows is what the commands write.
  explicit InteractiveShell(std::vector<std::string> env) {
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    add_test_run_settings(env);
    for (const char* setting : {"PS1=$ ", "HISTFILE=/dev/null", "TERM=dumb"}) env.emplace_back(setting);
    std::vector<char*> env_c;
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    std::string args[] = {"bash", "--norc", "--noprofile", "--noediting", "-i"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The test run's dispositions and mask are not the shell's.
      for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGTSTP, SIGTTOU, SIGTTIN}) ::signal(signal, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      terminal_.become_controlling_terminal();
      ::execve("/bin/bash", argv, env_c.data());
      ::_exit(127);
    }
  }
  ~InteractiveShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // With the shell gone, what is left of the job is the test's.
    if (job_ > 0) {
      ::kill(job_, SIGKILL);
      end_of(job_, std::chrono::seconds(10));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
  }
  InteractiveShell(const InteractiveShell&) = delete;
  InteractiveShell& operator=(const InteractiveShell&) = delete;

  PseudoTerminal& terminal() { return terminal_; }
  bool type(const std::string& keys) const { return terminal_.type(keys); }

  // True once the terminal showed `text` at or after `from`; false after `limit`.
  bool wait_shown(const std::string& text, std::chrono::seconds limit, std::size_t from = 0) {
    return wait([&] { return terminal_.shown().find(text, from) != std::string::npos; }, limit);
  }

  // The job the shell runs in the foreground, once the terminal's keys go to it; -1 when
  // that did not happen within `limit`. Waited for at the end of the test.
  pid_t foreground_job(std::chrono::seconds limit) {
    pid_t group = -1;
    wait([&] { return (group = terminal_.foreground()) > 0 && group != pid_; }, limit);
    return job_ = group > 0 && group != pid_ ? group : -1;
  }
  // A job of the shell's that the test found otherwise (the shell said its number).
  void adopt(pid_t job) { job_ = job; }

  // True once `job` is stopped (as Ctrl-Z stops it); false after `limit`.
  static bool wait_stopped(pid_t job, std::chrono::seconds limit) {
    return wait([&] { return state_of(job) == 'T'; }, limit);
  }
  // True once `job` is gone, its end taken by the shell or by the test; false after `limit`.
  static bool wait_gone(pid_t job, std::chrono::seconds limit) {
    return wait([&] { return ::kill(job, 0) != 0 && errno == ESRCH; }, limit);
  }

  // The wait status of a job that the shell left behind as it died, once the job ended; -1
  // when it was still running after `limit` (counted from the call), or its end was the
  // shell's to take.
  int end_of(pid_t job, std::chrono::seconds limit, double* seconds = nullptr) {
    const auto from = std::chrono::steady_clock::now();
    int status = -1;
    bool ours = false;
    const bool ended = wait(
        [&] {
          const pid_t got = ::waitpid(job, &status, WNOHANG);
          if (got == job) return ours = true;
          // Not the test's child while the shell lives; gone, it was the shell's.
          return got < 0 && errno == ECHILD && ::kill(job, 0) != 0 && errno == ESRCH;
        },
        limit);
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    if (ended && job == job_) job_ = -1;
    return ended && ours ? status : -1;
  }

 private:
  template <typename Done>
  static bool wait(Done done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The state letter of /proc/PID/stat ('T' stopped, 'Z' ended), 0 when there is none.
  static char state_of(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
  }
  static std::string read_all(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[1024];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
  }

  int was_subreaper_ = 0;
  PseudoTerminal terminal_;
  pid_t pid_ = -1;
  pid_t job_ = -1;
};

}  // namespace quorin::testing
