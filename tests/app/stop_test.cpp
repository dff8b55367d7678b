// A stop asked for while the shell without windows is still starting: before the application
// runs, during the first-run download and while the core assembles, each ends the start with
// its line in the log and the exit code of a clean end. Then the stop signals as the program's
// own entry takes them, in a child process on a terminal of the test's: a hang-up stops a
// served run as SIGTERM does, unless the program was started to outlive it; a second stop
// signal ends a shutdown that holds at once, while signals that come together are one stop;
// and a terminal held by Ctrl-S holds neither the start nor the exit. The program tests send
// them to the real program.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/entry.h"
#include "app/headless_windows.h"
#include "app/model_removal.h"
#include "app/stop_request.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/scripted_windows.h"
#include "tests/app/test_http_server.h"
#include "tests/support/pseudo_terminal.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::TestHttpServer;
using test::write_file;

// Scripted windows whose download asks for the stop, as a signal during the download would.
struct StoppedDownload : test::ScriptedWindows {
  StopRequest* stop = nullptr;
  DownloadOutcome first_run_download(const fs::path& destination) override {
    downloads.push_back(destination);
    stop->request();
    return DownloadOutcome::failed;
  }
};

TEST(StopDuringStartUp, TheEntryEndsAtItsNextStep) {
  struct Row {
    const char* name;
    bool stopped_first;   // asked before the entry begins
    bool models;          // else the models are missing and downloaded
    std::size_t downloads;
  };
  const Row rows[] = {
      {"before_anything", true, true, 0},
      {"before_the_download", true, false, 0},
      {"during_the_download", false, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder temp;
    EntryContext context;
    context.where.resources = temp.path() / "res";
    context.where.support = temp.path() / "support";
    context.where.profile = kE4bProfile;
    write_file(context.where.resources / "web/face/index.html", "x");
    write_file(context.where.resources / "spec.json", "{}");
    if (row.models)
      for (const auto& [path, body] : test::e4b_model_set()) write_file(context.where.support / "models-e4b-gguf" / path, body);
    StopRequest stop;
    if (row.stopped_first) stop.request();
    context.stop = &stop;
    StoppedDownload windows;
    windows.stop = &stop;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_entry({"prog"}, context, windows), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(kStoppedDuringStartUpLine), std::string::npos) << log;
    EXPECT_EQ(windows.applications, 0);
    EXPECT_EQ(windows.downloads.size(), row.downloads);
    // No alert: a failed download that was a stop is not a failure to tell about.
    EXPECT_TRUE(windows.alerts.empty());
  }
}

// The download is stalled halfway through its largest file when the stop comes: it ends as
// Cancel would, says nothing failed and installs nothing.
TEST(StopDuringStartUp, TheHeadlessDownloadEndsAsCancelWould) {
  TestHttpServer server;
  const test::ModelSet set = test::e4b_model_set();
  server.put("manifest-e4b-gguf.json", {test::manifest_for(set).dump()});
  for (const auto& [path, body] : set) {
    TestHttpServer::Resource resource{body};
    resource.stall = path == "gemma-e4b-gguf/gemma-e4b.gguf";
    resource.misbehave = resource.stall ? 1 : 0;
    server.put(path, resource);
  }
  TempFolder temp;
  HeadlessWindows::Settings settings;
  settings.models_url = server.base_url();
  settings.profile = kE4bProfile;
  HeadlessWindows windows(settings);
  const fs::path destination = temp.path() / "models-e4b-gguf";
  ::testing::internal::CaptureStderr();
  std::atomic<bool> stalled{false};
  std::thread stopper([&] {
    stalled = server.wait_for_stall(60);
    settings.stop->request();
    // The stalled answer goes on only once the stop had its time to cancel the download.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.release_stalls();
  });
  const DownloadOutcome outcome = windows.first_run_download(destination);
  stopper.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stalled);
  EXPECT_EQ(outcome, DownloadOutcome::declined);
  EXPECT_EQ(log.find("The download did not finish"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(destination / "gemma-e4b-gguf/gemma-e4b.gguf"));
}

// The stop comes while the core assembles: a step that finishes anyway hands over a core that
// goes down before it serves; a step that sees the stop unwinds. Either way the run ends 0.
TEST(StopDuringStartUp, TheHeadlessRunEndsWhileTheCoreAssembles) {
  struct Row {
    const char* name;
    bool throws;  // the step sees the stop and throws StartUpStopped
  };
  for (const Row& row : {Row{"step_finishes", false}, Row{"step_unwinds", true}}) {
    SCOPED_TRACE(row.name);
    std::atomic<int> destroyed{0};
    std::atomic<bool> loading{false};
    HeadlessWindows::Settings settings;
    settings.load_core = [&](const std::vector<std::string>&, const StopRequest& stop) -> std::unique_ptr<Core> {
      loading = true;
      stop.wait();
      if (row.throws) stop.check();
      return std::make_unique<test::CountingCore>(&destroyed);
    };
    HeadlessWindows windows(settings);
    const InstanceLock none;
    ::testing::internal::CaptureStderr();
    int code = -1;
    std::thread running([&] { code = windows.run_application({"p", "a", "b", "c"}, none); });
    while (!loading) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    settings.stop->request();
    running.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(destroyed.load(), row.throws ? 0 : 1);
    EXPECT_NE(log.find(kStoppedDuringStartUpLine), std::string::npos) << log;
    EXPECT_EQ(log.find("serving"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not wake"), std::string::npos) << log;
  }
}

// A core that stands for a served run; with `holds`, its shutdown holds until the process
// ends, saying so in the log first and, with `own_signal`, sending the process its own
// SIGTERM as it begins, as the transport's fatal error does.
struct ServedCore : Core {
  bool holds = false;
  bool own_signal = false;
  ServedCore(bool h, bool o) : holds(h), own_signal(o) {}
  ~ServedCore() override {
    if (!holds) return;
    std::fputs("test: the core's shutdown holds\n", stderr);
    if (own_signal) ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  }
  std::string origin() const override { return "http://127.0.0.1:4242"; }
  std::string voice_url() const override { return "ws://127.0.0.1:4242/ws/quorin?token=t"; }
};

// The program's own entry, stop signals and log in a child process of the test, started on a
// terminal of the test's with four paths, over a ServedCore.
class EntryChild {
 public:
  struct Options {
    bool holds = false;
    bool own_signal = false;
    bool hangup_ignored = false;  // started as nohup starts it
    bool held_before = false;     // started on a terminal already held by Ctrl-S
    bool fails = false;           // its core does not start
    bool usage = false;           // started with a command line it refuses
  };

  explicit EntryChild(Options options) {
    if (options.held_before) hold_terminal();
    // What the test wrote and holds in a buffer is not the program's to write.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ != 0) return;
    // The test run's own dispositions are not the program's.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, options.hangup_ignored ? SIG_IGN : SIG_DFL);
    terminal_.become_controlling_terminal();
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      ::setenv(name, (temp_.path() / name).c_str(), 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QUORIN_FIRST_RUN", "QUORIN_MODELS"}) ::unsetenv(name);
    std::string args[] = {"QuorinNativePreview", "web", "asr", "smart-turn.onnx"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), options.usage ? nullptr : args[3].data(), nullptr};
    const CoreLoader load = [options](const std::vector<std::string>&, const StopRequest&) -> std::unique_ptr<Core> {
      if (options.fails) throw std::runtime_error("test: the core did not start");
      return std::make_unique<ServedCore>(options.holds, options.own_signal);
    };
    ::_exit(program_main(options.usage ? 3 : 4, argv, load));
  }
  ~EntryChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  EntryChild(const EntryChild&) = delete;
  EntryChild& operator=(const EntryChild&) = delete;

  std::string log() const { return test::read_file(temp_.path() / "XDG_STATE_HOME/QuorinNativePreview/log"); }
  // True once the log holds `text`; false when the program ended or 30 s passed first.
  bool wait_for_log(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log().find(text) == std::string::npos) {
      if (!running() || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // True once the program is stopped (SIGSTOP), false after 30 s.
  bool wait_stopped() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The status flags of the program's standard input: the open file description of the
  // terminal that it shares with whoever started it.
  int terminal_flags() const {
    std::ifstream info("/proc/" + std::to_string(pid_) + "/fdinfo/0");
    std::string key, octal;
    while (info >> key >> octal)
      if (key == "flags:") return static_cast<int>(std::stol(octal, nullptr, 8));
    return -1;
  }
  void send(int signal) const { ::kill(pid_, signal); }
  quorin::testing::PseudoTerminal& terminal() { return terminal_; }
  // Ctrl-S typed at the terminal; true once it holds what its programs write.
  bool hold_terminal() {
    if (!terminal_.type("\x13")) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!terminal_.output_held()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void hang_up() { terminal_.hang_up(); }
  const std::string& shown() { return terminal_.shown(); }
  // The wait status once the program ended, or -1 when it had to be killed after `limit`.
  int wait_end(std::chrono::seconds limit, double* seconds = nullptr) {
    const auto from = std::chrono::steady_clock::now();
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - from > limit) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    return status;
  }

 private:
  TempFolder temp_;
  quorin::testing::PseudoTerminal terminal_;
  pid_t pid_ = -1;
};

const char* name_of(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP"; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

constexpr const char* kServing = "Native preview: serving http://127.0.0.1:4242\n";
constexpr const char* kTerminalLine = "Quorin is stopping (interrupt or terminate it again to end it at once)\n";
// A person's second Ctrl-C comes 80 ms or more after the first.
constexpr auto kPersonsPace = std::chrono::milliseconds(100);

// The terminal closed, or a SIGHUP sent, stops a served run as SIGTERM does: the core goes
// down, the log says so and the program exits 0; writing to the terminal that hung up does no
// harm. Started under nohup, the program outlives its terminal and still stops on SIGTERM.
TEST(StopSignals, AHangUpStopsAServedRunUnlessItWasStartedToOutliveIt) {
  struct Row {
    const char* name;
    bool hangup_ignored;
    bool closes_terminal;  // else SIGHUP is sent
  };
  const Row rows[] = {
      {"the terminal closed", false, true},
      {"SIGHUP sent", false, false},
      {"the terminal closed under nohup", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EntryChild child({.hangup_ignored = row.hangup_ignored});
    ASSERT_TRUE(child.wait_for_log(kServing)) << child.log();
    EXPECT_NE(child.shown().find("Native preview: open the jar at http://127.0.0.1:4242/face/#token=t\n"), std::string::npos)
        << child.shown();
    if (row.closes_terminal) child.hang_up();
    else child.send(SIGHUP);
    int stop = SIGHUP;
    if (row.hangup_ignored) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(child.running());
      EXPECT_EQ(child.log().find("stopping"), std::string::npos) << child.log();
      child.send(stop = SIGTERM);
    }
    const int status = child.wait_end(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << child.log();
    const std::string log = child.log();
    EXPECT_NE(log.find(std::string("Native preview: stopping on ") + name_of(stop) + "\nNative preview: stopped\n"),
              std::string::npos)
        << log;
  }
}

// The notice goes out on a description of the program's own: the one it shares with the
// shell that started it still blocks, as the shell's reads expect.
void expect_the_terminal_blocking(const EntryChild& child) {
  const int flags = child.terminal_flags();
  EXPECT_TRUE(flags >= 0 && (flags & O_NONBLOCK) == 0) << flags;
}

// A shutdown that holds: the first stop signal says on the terminal that Quorin is stopping,
// once; a second SIGINT or SIGTERM from outside, at a person's pace, ends the program at once,
// with its line in the log, by the signal itself. A hang-up is never that second signal (a
// closed terminal sends it more than once), nor is the program's own SIGTERM; SIGINT still
// ends it after them. Signals sent to a stopped program come together as it continues, as the
// hang-up and SIGTERM of a shell whose job was stopped with Ctrl-Z do: they are one stop,
// whichever of them its threads take first, so those rows repeat.
TEST(StopSignals, ASecondStopSignalEndsAHeldShutdownAtOnce) {
  enum class Timing { paced, together };
  struct Row {
    const char* name;
    int first;
    int second;   // 0: the core sends the program its own SIGTERM as it begins to hold
    Timing timing;
    int ends_by;  // the signal the program dies of at once; 0: the shutdown holds on
    int runs;
  };
  const Row rows[] = {
      {"interrupt after terminate", SIGTERM, SIGINT, Timing::paced, SIGINT, 1},
      {"terminate after interrupt", SIGINT, SIGTERM, Timing::paced, SIGTERM, 1},
      {"interrupt again", SIGINT, SIGINT, Timing::paced, SIGINT, 1},
      {"terminate a while after a hang-up", SIGHUP, SIGTERM, Timing::paced, SIGTERM, 1},
      {"a hang-up again", SIGHUP, SIGHUP, Timing::paced, 0, 1},
      {"a hang-up after terminate", SIGTERM, SIGHUP, Timing::paced, 0, 1},
      {"its own terminate after interrupt", SIGINT, 0, Timing::paced, 0, 1},
      {"a hang-up and terminate to a stopped program", SIGHUP, SIGTERM, Timing::together, 0, 20},
      {"interrupt and terminate to a stopped program", SIGINT, SIGTERM, Timing::together, 0, 3},
  };
  for (const Row& row : rows) {
    for (int run = 0; run < row.runs; ++run) {
      SCOPED_TRACE(std::string(row.name) + ", run " + std::to_string(run + 1));
      EntryChild child({.holds = true, .own_signal = row.second == 0});
      ASSERT_TRUE(child.wait_for_log(kServing)) << child.log();
      if (row.timing == Timing::together) {
        child.send(SIGSTOP);
        ASSERT_TRUE(child.wait_stopped());
        child.send(row.first);
        child.send(row.second);
        child.send(SIGCONT);
        ASSERT_TRUE(child.wait_for_log("test: the core's shutdown holds\n")) << child.log();
        EXPECT_EQ(count_of(child.log(), "Native preview: stopping on "), 1u) << child.log();
        expect_the_terminal_blocking(child);
      } else {
        child.send(row.first);
        ASSERT_TRUE(child.wait_for_log("test: the core's shutdown holds\n")) << child.log();
        EXPECT_NE(child.log().find(std::string("Native preview: stopping on ") + name_of(row.first) + "\n"),
                  std::string::npos)
            << child.log();
        expect_the_terminal_blocking(child);
        std::this_thread::sleep_for(kPersonsPace);
        if (row.second != 0) child.send(row.second);
      }
      int ends_by = row.ends_by;
      if (ends_by == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(child.running()) << child.log();
        EXPECT_EQ(child.log().find("ends Quorin at once"), std::string::npos) << child.log();
        child.send(ends_by = SIGINT);
      }
      double seconds = 0;
      const int status = child.wait_end(std::chrono::seconds(10), &seconds);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ends_by) << status << "\n" << child.log();
      EXPECT_LT(seconds, 5.0);
      std::printf("%s: %s to the end %.3f s\n", row.name, name_of(ends_by), seconds);
      const std::string log = child.log();
      EXPECT_EQ(count_of(log, std::string("Native preview: a second stop signal (") + name_of(ends_by) +
                                  ") ends Quorin at once; each state file is written whole and renamed into place, "
                                  "so none is half-written\n"),
                1u)
          << log;
      EXPECT_EQ(log.find("Native preview: stopped\n"), std::string::npos) << log;
      EXPECT_EQ(count_of(child.shown(), kTerminalLine), 1u) << child.shown();
    }
  }
}

// With its terminal held by Ctrl-S, from before the start or from after it served, the
// program stopped from elsewhere ends as it would otherwise, one whose core did not start
// ends with its alert and one given a wrong command line with its usage: no line waits for
// the terminal, the address, the alert, the usage and the notice included. A terminal let
// go with Ctrl-Q shows the address that waited for it.
TEST(StopSignals, ATerminalHeldByCtrlSNeverHoldsTheStartOrTheExit) {
  enum class Held {
    after_serving,
    before_the_start,
    before_a_failed_start,
    before_a_wrong_command_line,
    before_the_start_then_let_go
  };
  struct Row {
    const char* name;
    Held held;
  };
  const Row rows[] = {
      {"held after it served", Held::after_serving},
      {"held before it started", Held::before_the_start},
      {"held before a start that fails", Held::before_a_failed_start},
      {"held before a wrong command line", Held::before_a_wrong_command_line},
      {"held before it started, then let go", Held::before_the_start_then_let_go},
  };
  constexpr const char* kAddress = "Native preview: open the jar at http://127.0.0.1:4242/face/#token=t\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EntryChild child({.held_before = row.held != Held::after_serving,
                      .fails = row.held == Held::before_a_failed_start,
                      .usage = row.held == Held::before_a_wrong_command_line});
    if (row.held == Held::before_a_failed_start || row.held == Held::before_a_wrong_command_line) {
      const bool usage = row.held == Held::before_a_wrong_command_line;
      double seconds = 0;
      const int status = child.wait_end(std::chrono::seconds(20), &seconds);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (usage ? 2 : 1)) << status << "\n" << child.log();
      EXPECT_NE(child.log().find(usage ? kUsageText : "Quorin could not wake\ntest: the core did not start\n"),
                std::string::npos)
          << child.log();
      std::printf("%s: to the end %.3f s\n", row.name, seconds);
      continue;
    }
    // The log has the address before the terminal is told it.
    ASSERT_TRUE(child.wait_for_log(row.held == Held::after_serving ? kServing : kAddress)) << child.log();
    expect_the_terminal_blocking(child);
    if (row.held == Held::after_serving) ASSERT_TRUE(child.hold_terminal());
    if (row.held == Held::before_the_start_then_let_go) {
      EXPECT_EQ(child.shown().find(kAddress), std::string::npos) << child.shown();
      ASSERT_TRUE(child.terminal().type("\x11"));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (child.shown().find(kAddress) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_NE(child.shown().find(kAddress), std::string::npos) << child.shown();
    }
    child.send(SIGTERM);
    double seconds = 0;
    const int status = child.wait_end(std::chrono::seconds(20), &seconds);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << child.log();
    std::printf("%s: SIGTERM to the end %.3f s\n", row.name, seconds);
    EXPECT_NE(child.log().find("Native preview: stopping on SIGTERM\nNative preview: stopped\n"), std::string::npos)
        << child.log();
  }
}

}  // namespace
}  // namespace quorin::app
