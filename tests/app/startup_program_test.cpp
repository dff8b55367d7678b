// The real program started as a child process without a display, from a temporary prefix
// whose bundle holds fixture resources: each start-up fault ends it with its fixed text
// in the log and a failing exit code, and nothing of the partial core keeps it alive.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_fixture.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;
using quorin::testing::TempDir;

const std::string kFixtures = QUORIN_FIXTURES_DIR;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string class_map() {
  std::string out = "index,mid,display_name\n";
  for (int i = 0; i < 521; ++i) out += std::to_string(i) + ",/m/" + std::to_string(i) + ",\"Class " + std::to_string(i) + "\"\n";
  return out;
}

struct Outcome {
  int code = -1;  // -1: killed after the time-out or ended by a signal
  double seconds = 0;
  std::string log;
};

// A prefix with the program linked into bin/ and its bundle in share/QuorinNativePreview.
class ProgramPrefix {
 public:
  ProgramPrefix() {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(bundle());
    fs::create_directories(dir.path() / "web");
    std::error_code ec;
    fs::create_hard_link(QUORIN_PROGRAM, program(), ec);
    if (ec) fs::copy_file(QUORIN_PROGRAM, program());
  }
  fs::path program() const { return dir.path() / "bin" / "QuorinNativePreview"; }
  fs::path bundle() const { return dir.path() / "share" / "QuorinNativePreview"; }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(bundle() / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  Outcome run(const std::vector<std::string>& paths, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), paths.begin(), paths.end());
    std::vector<std::string> env{"HOME=" + (dir.path() / "home").string(),
                                 "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                 "XDG_STATE_HOME=" + (dir.path() / "state").string(),
                                 "QUORIN_NATIVE_PORT=" + std::to_string(quorin::testing::free_port()),
                                 "PATH=/usr/bin:/bin"};
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execve(argv_c[0], argv_c.data(), env_c.data());
      ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - started > limit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.log = file_bytes(dir.path() / "state" / "QuorinNativePreview" / "log");
    return outcome;
  }

  TempDir dir;
};

TEST(StartupProgram, EachStartFaultEndsTheProgramWithItsText) {
  const std::string vad = file_bytes(kFixtures + "/voice/silero.bin");
  std::string nonfinite = vad;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(nonfinite.data() + 64, &nan, 4);
  const std::string sound = file_bytes(kFixtures + "/litert/sound_events.tflite");
  struct Row {
    const char* name;
    std::string a0, a1, a2;  // "" leaves the resource out
    std::string text;
  };
  const Row rows[] = {
      {"no voice-activity weights", "", sound, class_map(), "Missing bundled native VAD resource"},
      {"odd-sized weights", std::string(6, 'x'), sound, class_map(), "Invalid native VAD resource"},
      {"a NaN weight", nonfinite, sound, class_map(), "Nonfinite native VAD weight"},
      {"no class map", vad, sound, "", "Missing bundled sound resources"},
      {"no sound-event model", vad, "", class_map(), "Missing bundled sound resources"},
  };
  for (const Row& row : rows) {
    ProgramPrefix prefix;
    if (!row.a0.empty()) prefix.put("a0.dat", row.a0);
    if (!row.a1.empty()) prefix.put("a1.dat", row.a1);
    if (!row.a2.empty()) prefix.put("a2.dat", row.a2);
    const Outcome outcome = prefix.run({(prefix.dir.path() / "web").string(), "/absent/asr",
                                        kFixtures + "/voice/smart_turn.onnx"});
    EXPECT_EQ(outcome.code, 1) << row.name << "\n" << outcome.log;
    EXPECT_NE(outcome.log.find("Native preview: " + row.text + "\n"), std::string::npos) << row.name << "\n"
                                                                                         << outcome.log;
    EXPECT_EQ(outcome.log.find("Native preview: serving"), std::string::npos) << row.name;
  }
}

TEST(StartupProgram, ARecognizerThatCannotLoadEndsTheStartWithNothingLeftRunning) {
  ProgramPrefix prefix;
  prefix.put("a0.dat", file_bytes(kFixtures + "/voice/silero.bin"));
  prefix.put("a1.dat", file_bytes(kFixtures + "/litert/sound_events.tflite"));
  prefix.put("a2.dat", class_map());
  // The start-up loads the recognizer at its production widths; the tiny fixture is refused.
  const Outcome outcome = prefix.run({(prefix.dir.path() / "web").string(), QUORIN_ASR_FIXTURE,
                                      kFixtures + "/voice/smart_turn.onnx"});
  EXPECT_EQ(outcome.code, 1) << outcome.log;
  EXPECT_NE(outcome.log.find("Native preview: no windows: running the core and the loopback server only\n"),
            std::string::npos)
      << outcome.log;
  EXPECT_EQ(outcome.log.find("Native preview: serving"), std::string::npos) << outcome.log;
}

}  // namespace
}  // namespace quorin::app
