// The real program started from a temporary prefix as an installed copy lays it out, its
// bundle holding fixture resources, without a display: started, waited for, its log read.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/core_fixtures.h"
#include "tests/app/program_folder.h"

namespace quorin::testing {

inline const std::string kFixtures = QUORIN_FIXTURES_DIR;

struct Outcome {
  int code = -1;  // -1: killed after the time-out or ended by a signal
  double seconds = 0;
  std::string log;
};

// A prefix with a program linked into bin/ and its bundle in share/QuorinNativePreview.
class ProgramPrefix : public ProgramFolder {
 public:
  explicit ProgramPrefix(const std::filesystem::path& source = QUORIN_PROGRAM) : ProgramFolder(source) {}
  std::filesystem::path data() const { return dir.path() / "data" / "QuorinNativePreview"; }
  void put_resources() const {
    put("a0.dat", file_bytes(kFixtures + "/voice/silero.bin"));
    put("a1.dat", file_bytes(kFixtures + "/litert/sound_events.tflite"));
    put("a2.dat", class_map());
  }

  // Starts the program without a display.
  void start(const std::vector<std::string>& paths) {
    started_ = std::chrono::steady_clock::now();
    spawn(paths, {"HOME=" + (dir.path() / "home").string(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                  "XDG_STATE_HOME=" + (dir.path() / "state").string(), "QUORIN_NATIVE_PORT=" + std::to_string(port),
                  "QUORIN_TEST_VOICE_URL=" + voice_url_file().string(), "PATH=/usr/bin:/bin"});
  }

  // Waits for the program to end, killing it after `limit`.
  Outcome finish(std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    Outcome outcome;
    int status = 0;
    const auto from = std::chrono::steady_clock::now();
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - from > limit) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.log = file_bytes(log().string());
    return outcome;
  }

  Outcome run(const std::vector<std::string>& paths, std::chrono::seconds limit = std::chrono::seconds(60)) {
    start(paths);
    return finish(limit);
  }

  // Waits until the log holds `line` (true) or the program ends or the time passes.
  bool wait_for_log(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (file_bytes(log().string()).find(line) != std::string::npos) return true;
      siginfo_t info{};
      // Looks without reaping, so finish() still reads the exit status.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void terminate() const { ::kill(pid_, SIGTERM); }
  pid_t pid() const { return pid_; }
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

 private:
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quorin::testing
