/*
 * Checks how the program starts and ends, at several levels. Some tests fork and execute the built
 * binary against a temporary installation and compare its exit code, its log file and, through a
 * pseudo-terminal, its standard error. Others call run_entry in this process with scripted windows
 * that record downloads, alerts and application runs, or hold the data folder lock against it. The
 * last ones give the headless shell a core loader of their own and read what it prints.
 * Program::bundle() has to come before Program::run(), since the child finds its folders as they
 * stand when it starts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "app/entry.h"
#include "app/headless_windows.h"
#include "app/model_removal.h"
#include "app/shell_paths.h"
#include "app/terminal_lines.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/scripted_windows.h"
#include "tests/app/test_http_server.h"
#include "tests/support/child_environment.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;

using test::TempFolder;
using test::TestHttpServer;
using test::write_file;

// The result of one run. A code of -1 means that a signal ended the child, -2 that no
// pseudo-terminal could be set up and nothing was started, and 127 that the exec itself failed.
struct Exit {
  int code = -1;
  std::string terminal;  // what reached a terminal on standard error, when one was attached
};

// The real program, copied into a private prefix so that its bundle is a temporary folder.
class Program {
 public:
  // Declared first because members are initialized in the order of declaration and the paths below
  // are built from temp.path().
  TempFolder temp;
  fs::path program = temp.path() / "prefix/bin/QuorinNativePreview";
  fs::path resources = temp.path() / "prefix/share/QuorinNativePreview";
  // Lies under the XDG_DATA_HOME that run() sets, so what a test lays out here is what the child
  // finds. The log path depends on XDG_STATE_HOME in the same way.
  fs::path support = temp.path() / "data/QuorinNativePreview";
  fs::path log = temp.path() / "state/QuorinNativePreview/log";

  Program() {
    fs::create_directories(program.parent_path());
    // The throwing overload: a program that cannot be copied fails the test here, not later as an
    // exit code of 127.
    fs::copy_file(QUORIN_PROGRAM, program);
    fs::permissions(program, fs::perms::owner_all);
  }

  // Starts from nothing each time. Both folders are removed first, so models that one row
  // downloaded cannot make the next row's installation complete. The resources folder exists even
  // when every flag is false; the support folder does not unless models are asked for.
  void bundle(bool pages, bool spec, bool models) {
    fs::remove_all(resources);
    fs::remove_all(support);
    fs::create_directories(resources);
    if (pages) write_file(resources / "web/face/index.html", "<html></html>");
    if (spec) write_file(resources / "spec.json", "{}");
    if (models) lay_out_models(support / "models-e4b-gguf");
  }

  // Static, so the tests that call run_entry can fill a support folder of their own without
  // copying the program.
  static void lay_out_models(const fs::path& folder) {
    for (const auto& [path, body] : test::e4b_model_set()) write_file(folder / path, body);
  }

  std::string log_text() const { return test::read_file(log); }

  // Runs the program to its end. The strings and pointer arrays are built before the fork, so the
  // child only has to open, duplicate and execute.
  Exit run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           bool terminal = false) {
    // Removing a log that is not there is no error, so the first run passes too, and every run
    // leaves only its own lines to be read.
    fs::remove(log);
    // The child's environment is built from scratch: this list, the caller's variables and what
    // add_test_run_settings adds. A variable set in the shell that started the tests is not passed
    // on by this list.
    std::vector<std::string> environment = {
        "HOME=" + (temp.path() / "home").string(), "XDG_DATA_HOME=" + (temp.path() / "data").string(),
        "XDG_STATE_HOME=" + (temp.path() / "state").string(), "PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    quorin::testing::add_test_run_settings(environment);
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());

    int master = -1;
    std::string slave_name;
    if (terminal) {
      // O_NOCTTY keeps the test process from taking the new terminal as its controlling terminal.
      master = ::posix_openpt(O_RDWR | O_NOCTTY);
      // The slave side can be opened only after grantpt and unlockpt; the first step that fails
      // ends the chain with a null name.
      const char* name = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0
                             ? ::ptsname(master)
                             : nullptr;
      // Nothing has been forked yet, so closing the master is all the cleanup there is. No exit
      // status can be -2, as those run from 0 to 255, and the callers turn it into a skipped test.
      if (name == nullptr) {
        if (master >= 0) ::close(master);
        return {-2, ""};
      }
      // ptsname may return static storage that a later call overwrites, hence the copy.
      slave_name = name;
    }
    // execve takes arrays that end with a null pointer. These point into the strings of argv and
    // environment, so neither vector may change from here on.
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : environment) env_c.push_back(e.data());
    env_c.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      // Only standard error can be the terminal; input and output go to /dev/null either way.
      if (terminal) {
        const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        ::dup2(slave, 2);
      } else {
        ::dup2(null_fd, 2);
      }
      ::execve(argv_c[0], argv_c.data(), env_c.data());
      ::_exit(127);
    }
    Exit exit;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit.
    exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (master >= 0) {
      char buffer[4096];
      pollfd ready{master, POLLIN, 0};
      // The child has ended by now and its output waits in the terminal's buffer, so this suits
      // short texts. Once the buffer is drained and no slave is open, read fails on Linux and ends
      // the loop; otherwise 100 ms of silence do.
      while (::poll(&ready, 1, 100) > 0) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        exit.terminal.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(master);
    }
    return exit;
  }
};

// A std::string, so that comparisons look at the text and not at pointers.
std::string usage() { return kUsageText; }

// Pins the length of the text itself. The other tests compare with kUsageText and would follow an
// edit without failing.
TEST(Entry, UsageTextAsItStands) { EXPECT_EQ(usage().size(), 172u); }

// One start of the program: what is installed, the arguments and environment, then the exit code
// and the pieces of text that the log must and must not hold.
struct EntryRow {
  const char* name;
  std::vector<std::string> args;
  bool pages, spec, models;
  std::map<std::string, std::string> env;  // "$URL" is the test server, "$DIR" a fresh folder
  // In the table, 0 is a complete bundle or a finished first run, 2 a wrong command line, 3 a
  // verification that misses the models alone, and 1 the other failures, including missing pages
  // or spec.
  int code;
  std::vector<std::string> log_has;  // "$SUPPORT" is the support folder
  std::vector<std::string> log_lacks;
};

// These bundles hold no voice-activity weights, so the core's start-up stops at its first resource.
const char* kCoreMissing = "Native preview: Missing bundled native VAD resource\n";
// What a folder lacks when it holds none of the E4B profile's entries.
constexpr const char* kEveryEntry =
    "asr, smart-turn.onnx, gemma-e4b-gguf/gemma-e4b.gguf, gemma-e4b-gguf/mmproj-gemma-e4b.gguf, "
    "gemma-e4b-gguf/tokenizer.json, gemma-e4b-gguf/spec.json, pocket/models, pocket/voices";

// Each row lays out its bundle, runs the program once and searches the log of that run. The
// download server is shared, so its list of requests grows from row to row.
TEST(Entry, CommandLinesEnvironmentAndExitCodes) {
  // Three and eight are the path counts that reach the core; two, four to seven and nine get the
  // usage text. A flag among three arguments counts as a path, as verify_as_path shows.
  const std::vector<std::string> three = {"/w", "/q", "/s.onnx"};
  const std::vector<std::string> eight = {"/w", "/q", "/s.onnx", "/g", "/d", "/spec.json", "/pm", "/pv"};
  // Makes n arguments that differ only in their number: paths(2) gives "/path0" and "/path1".
  auto paths = [](int n) {
    std::vector<std::string> list;
    for (int i = 0; i < n; ++i) list.push_back("/path" + std::to_string(i));
    return list;
  };
  const std::string incomplete =
      "Native preview: installation incomplete: the jar pages (Resources/web); the models folder "
      "(expected at $SUPPORT/models-e4b-gguf)";
  // Together the rows fix the order of decisions. A lone --verify-bundle is answered before
  // QUORIN_FIRST_RUN is looked at, and a first run comes before path arguments. Explicit paths
  // skip the check of the installation, and without arguments the models are downloaded only when
  // nothing else is missing. Port 1 on the loopback address stands for a server that cannot be
  // reached. A row that expects kCoreMissing got as far as starting the core.
  const std::vector<EntryRow> rows = {
      {"verify_complete", {"--verify-bundle"}, true, true, true, {}, 0, {}, {"Native preview"}},
      {"verify_models_missing", {"--verify-bundle"}, true, true, false, {}, 3, {}, {"[install]"}},
      {"verify_pages_missing", {"--verify-bundle"}, false, true, true, {}, 1, {}, {}},
      {"verify_spec_missing", {"--verify-bundle"}, true, false, true, {}, 1, {}, {}},
      {"verify_pages_and_models_missing", {"--verify-bundle"}, false, true, false, {}, 1, {}, {}},
      {"verify_ignores_first_run", {"--verify-bundle"}, true, true, false,
       {{"QUORIN_FIRST_RUN", "$DIR"}, {"QUORIN_MODELS_URL", "$URL"}}, 3, {}, {"[install]"}},
      {"verify_with_more", {"--verify-bundle", "x"}, true, true, true, {}, 2, {usage()}, {}},
      {"unknown_flag", {"--help"}, true, true, true, {}, 2, {usage()}, {}},
      {"verify_as_path", {"--verify-bundle", "/q", "/s"}, true, true, true, {}, 1, {kCoreMissing}, {}},
      {"two_paths", paths(2), true, true, true, {}, 2, {usage()}, {}},
      {"four_paths", paths(4), true, true, true, {}, 2, {usage()}, {}},
      {"five_paths", paths(5), true, true, true, {}, 2, {usage()}, {}},
      {"six_paths", paths(6), true, true, true, {}, 2, {usage()}, {}},
      {"seven_paths", paths(7), true, true, true, {}, 2, {usage()}, {}},
      {"nine_paths", paths(9), true, true, true, {}, 2, {usage()}, {}},
      {"three_paths_unchecked", three, false, false, false, {}, 1, {kCoreMissing}, {"incomplete"}},
      {"eight_paths_unchecked", eight, false, false, false, {}, 1, {kCoreMissing}, {"incomplete"}},
      {"empty_first_run_is_unset", three, true, true, true, {{"QUORIN_FIRST_RUN", ""}}, 1,
       {kCoreMissing}, {"[install]"}},
      {"first_run_before_paths", three, false, false, false,
       {{"QUORIN_FIRST_RUN", "$DIR"}, {"QUORIN_MODELS_URL", "$URL"}}, 0,
       {"[install] complete: 0.00 GB fetched"}, {kCoreMissing}},
      {"first_run_that_fails", {}, true, true, true,
       {{"QUORIN_FIRST_RUN", "$DIR"}, {"QUORIN_MODELS_URL", "http://127.0.0.1:1/"}}, 1,
       {"The download did not finish\nCould not reach the download."}, {kCoreMissing}},
      {"bundle_complete", {}, true, true, true, {}, 1,
       {"Native preview: models folder $SUPPORT/models-e4b-gguf\n",
        "Native preview: no windows: running the core and the loopback server only", kCoreMissing},
       {}},
      {"pages_and_models_missing", {}, false, true, false, {{"QUORIN_MODELS_URL", "$URL"}}, 1,
       {incomplete, "Quorin is not fully installed\nMissing: the jar pages (Resources/web); the "
                    "models folder (expected at $SUPPORT/models-e4b-gguf)."},
       {"[install]"}},
      {"models_missing_downloaded", {}, true, true, false, {{"QUORIN_MODELS_URL", "$URL"}}, 1,
       {"[install] complete: 0.00 GB fetched", kCoreMissing}, {"incomplete"}},
      // A download that failed is a failure, for the person and for a script.
      {"models_missing_download_fails", {}, true, true, false,
       {{"QUORIN_MODELS_URL", "http://127.0.0.1:1/"}}, 1, {"The download did not finish"},
       {kCoreMissing, "incomplete"}},
      // An incomplete folder named by QUORIN_MODELS is passed over, with one line that says
      // what it lacks; the support folder is still the one downloaded into.
      {"named_models_folder_lacks_files", {}, true, true, false,
       {{"QUORIN_MODELS", "$DIR"}, {"QUORIN_MODELS_URL", "$URL"}}, 1,
       {std::string("Native preview: QUORIN_MODELS $DIR lacks ") + kEveryEntry +
            "; using $SUPPORT/models-e4b-gguf (not complete)\n",
        "[install] complete: 0.00 GB fetched", kCoreMissing},
       {"incomplete", "The download did not finish"}},
      {"named_models_folder_passed_over", {}, true, true, true, {{"QUORIN_MODELS", "$DIR"}}, 1,
       {std::string("Native preview: QUORIN_MODELS $DIR lacks ") + kEveryEntry + "; using $SUPPORT/models-e4b-gguf\n",
        kCoreMissing},
       {"[install]", "incomplete"}},
      {"verify_named_folder_lacks_files", {"--verify-bundle"}, true, true, false,
       {{"QUORIN_MODELS", "$DIR"}}, 3, {}, {"[install]", "Native preview"}},
  };

  Program program;
  TestHttpServer server;
  // The set is small enough that the completion line rounds what was fetched to 0.00 GB.
  const test::ModelSet set = test::e4b_model_set();
  server.put("manifest-e4b-gguf.json", {test::manifest_for(set).dump()});
  for (const auto& [path, body] : set) server.put(path, {body});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    program.bundle(row.pages, row.spec, row.models);
    // Only a path: the folder is not created here, so finding it absent after the run shows that
    // the program did not make it.
    const fs::path dir = program.temp.path() / (std::string("first-run-") + row.name);
    std::map<std::string, std::string> env;
    // Copies each pair, since the row is const. A placeholder is replaced here only when it is the
    // whole value.
    for (auto [name, value] : row.env) {
      if (value == "$URL") value = server.base_url();
      if (value == "$DIR") value = dir.string();
      env[name] = value;
    }
    // Taken before the run, because the server still remembers the requests of earlier rows.
    const std::size_t requests = server.requests().size();
    const Exit exit = program.run(row.args, env);
    EXPECT_EQ(exit.code, row.code);
    const std::string log = program.log_text();
    for (std::string text : row.log_has) {
      // Replaces every occurrence; 8 is the length of "$SUPPORT". The loop ends because the path
      // put in does not contain the placeholder.
      for (std::size_t at; (at = text.find("$SUPPORT")) != std::string::npos;)
        text.replace(at, 8, program.support.string());
      // One replacement of the 4 characters is enough, as no expected text names the folder twice.
      if (const auto at = text.find("$DIR"); at != std::string::npos) text.replace(at, 4, dir.string());
      EXPECT_NE(log.find(text), std::string::npos) << text << "\nlog:\n" << log;
    }
    // Searched as they stand: placeholders are not filled in, so a text listed here must not use
    // one.
    for (const std::string& text : row.log_lacks)
      EXPECT_EQ(log.find(text), std::string::npos) << text << "\nlog:\n" << log;
    // A first run downloads into the very folder it was given, not into a models folder below it.
    if (row.name == std::string("first_run_before_paths")) {
      for (const auto& [path, body] : set) EXPECT_EQ(test::read_file(dir / path), body) << path;
    }
    if (row.name == std::string("models_missing_downloaded") ||
        row.name == std::string("named_models_folder_lacks_files")) {
      for (const auto& [path, body] : set)
        EXPECT_EQ(test::read_file(program.support / "models-e4b-gguf" / path), body) << path;
    }
    if (row.name == std::string("verify_ignores_first_run") ||
        row.name == std::string("pages_and_models_missing")) {
      // An unchanged count means that not even the download list was asked for.
      EXPECT_EQ(server.requests().size(), requests);
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

// With a terminal on standard error, the usage text must reach both the terminal and the log, and
// be all that either holds.
TEST(Entry, UsageReachesAnAttachedTerminalAndTheLog) {
  Program program;
  program.bundle(true, true, true);
  const Exit exit = program.run({"--nonsense"}, {}, true);
  if (exit.code == -2) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_EQ(exit.code, 2);
  // The terminal turns "\n" into "\r\n" on output.
  std::string shown = exit.terminal;
  // Each pass takes out one "\r", so the loop ends and the text can be compared with the original.
  for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.replace(at, 2, "\n");
  EXPECT_EQ(shown, usage());
  EXPECT_EQ(program.log_text(), usage());
}

TEST(Entry, AnAttachedTerminalHearsWhyTheInstallationIsIncomplete) {
  Program program;
  // The models are present and the pages and spec are not, so no download could complete this
  // installation.
  program.bundle(false, false, true);
  const Exit exit = program.run({}, {}, true);
  if (exit.code == -2) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_EQ(exit.code, 1);
  EXPECT_NE(exit.terminal.find("Quorin is not fully installed"), std::string::npos) << exit.terminal;
}

// One start inside this process: the state of the bundle, the outcome that the scripted download
// reports, and the exit code, downloads and application runs that must follow.
struct ScriptedRow {
  const char* name;
  bool pages, models;
  // No value stands for an unset variable.
  std::optional<std::string> first_run;
  // Has no effect where no download is offered: complete_runs carries failed and still ends with
  // 0, pages_missing_no_offer carries installed and ends with 1.
  DownloadOutcome download_result;
  int code;
  std::size_t downloads;
  int applications;
};

TEST(Entry, FirstRunDownloadAndHandOver) {
  using enum DownloadOutcome;
  // An exit code of 0 does not mean that the application ran. In first_run_succeeds the bundle is
  // complete and the download reports installed, yet applications stays 0: a first run ends after
  // its download.
  const ScriptedRow rows[] = {
      {"complete_runs", true, true, std::nullopt, failed, 0, 0, 1},
      // Not now, at the memory check, the welcome or with Cancel, is the person's choice.
      {"download_declined", true, false, std::nullopt, declined, 0, 1, 0},
      {"download_failed", true, false, std::nullopt, failed, 1, 1, 0},
      // The download reported success but the folder is still incomplete.
      {"download_without_models", true, false, std::nullopt, installed, 1, 1, 0},
      {"first_run_succeeds", true, true, std::string("/x"), installed, 0, 1, 0},
      {"first_run_declined", true, true, std::string("/x"), declined, 0, 1, 0},
      {"first_run_fails", true, true, std::string("/x"), failed, 1, 1, 0},
      {"pages_missing_no_offer", false, false, std::nullopt, installed, 1, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder temp;
    EntryContext context;
    context.where.resources = temp.path() / "res";
    context.where.support = temp.path() / "support";
    context.where.profile = kE4bProfile;
    context.first_run = row.first_run;
    fs::create_directories(context.where.resources);
    if (row.pages) write_file(context.where.resources / "web/face/index.html", "x");
    // Present in every row, so only the pages and the models decide whether the installation is
    // complete.
    write_file(context.where.resources / "spec.json", "{}");
    if (row.models) Program::lay_out_models(context.where.support / "models-e4b-gguf");
    test::ScriptedWindows windows;
    windows.download_result = row.download_result;
    // The program's name alone, which means no arguments.
    EXPECT_EQ(run_entry({"prog"}, context, windows), row.code);
    EXPECT_EQ(windows.downloads.size(), row.downloads);
    EXPECT_EQ(windows.applications, row.applications);
    // A first run names its own destination, so the support folder is expected only without one.
    if (!row.first_run && row.downloads == 1)
      EXPECT_EQ(windows.downloads[0], context.where.support / "models-e4b-gguf");
  }
}

// A second copy on the same data folder finds the first, says so and changes nothing.
TEST(Entry, ASecondCopyLeavesTheFirstOneAlone) {
  TempFolder temp;
  EntryContext context;
  context.where.resources = temp.path() / "res";
  context.where.support = temp.path() / "support";
  context.where.profile = kE4bProfile;
  write_file(context.where.resources / "web/face/index.html", "x");
  write_file(context.where.resources / "spec.json", "{}");
  write_file(context.where.support / "life.json", "{}");

  // Has to live past run_entry, since the lock is let go when this object is destroyed. It also
  // conflicts with another lock taken in the same process, which lets this one test play both
  // copies.
  const DataFolderLock first(context.where.support);
  ASSERT_TRUE(first.held());
  test::ScriptedWindows windows;
  // The models are missing and a download would succeed, so without the lock this start would
  // offer one. The empty list of downloads below therefore shows that the lock comes first.
  windows.download_result = DownloadOutcome::installed;
  EXPECT_EQ(run_entry({"prog"}, context, windows), 1);
  EXPECT_EQ(windows.applications, 0);
  EXPECT_TRUE(windows.downloads.empty());  // not even the missing models are fetched
  ASSERT_EQ(windows.alerts.size(), 1u);
  EXPECT_EQ(windows.alerts[0].message, "Quorin is already running");
  // Exactly the file from before and the lock's own must be there, with no models or staging
  // folder beside them. The names are sorted because a directory iterator promises no order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(context.where.support))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"life.json", "state.lock"}));

  // The lock goes with the copy that held it, crashed or not.
  const DataFolderLock second(context.where.support);
  // taken() says that another copy has the lock, held() that this object has it.
  EXPECT_TRUE(second.taken());
  EXPECT_FALSE(second.held());
}

TEST(Entry, TheDataFolderLockIsFreeOnceItsCopyEnds) {
  TempFolder temp;
  {
    // The support folder does not exist yet, and the lock must be obtained all the same.
    const DataFolderLock lock(temp.path() / "support");
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(lock.taken());
  }
  // _exit runs no destructors, so only the end of the process can free the child's lock.
  const pid_t child = ::fork();
  if (child == 0) {
    // A copy that dies without letting go.
    const DataFolderLock held(temp.path() / "support");
    ::_exit(held.held() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 0 says that the child did hold the lock; without that the check below would prove
  // nothing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const DataFolderLock after(temp.path() / "support");
  EXPECT_TRUE(after.held());
}

TEST(HeadlessShell, RunsTheCoreUntilTerminatedAndReportsAFailedStart) {
  // Atomic, as the loader and the core work on the shell's thread while this one watches.
  std::atomic<int> destroyed{0};
  std::atomic<bool> loaded{false};
  HeadlessWindows::Settings settings;
  settings.load_core = [&](const std::vector<std::string>& args, const StopRequest&) -> std::unique_ptr<Core> {
    // The program's name and the three paths arrive together.
    EXPECT_EQ(args.size(), 4u);
    loaded = true;
    return std::make_unique<test::CountingCore>(&destroyed);
  };
  HeadlessWindows windows(settings);
  const InstanceLock none;
  int code = -1;
  std::thread running([&] { code = windows.run_application({"p", "a", "b", "c"}, none); });
  while (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Leaves time for the shell to go from loading to waiting. The core must still be alive then,
  // not dropped right after its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(destroyed.load(), 0);
  // Reaches the running shell through the stop object it shares with these settings.
  settings.stop->request();
  // code is a plain int written by the other thread, so it may be read only after the join.
  running.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(destroyed.load(), 1);

  struct Row {
    const char* name;
    CoreLoader loader;
    const char* line;
  };
  // Three ways to fail: an exception with a reason, one with an empty reason, which gets a
  // sentence in its place, and a null core without an exception.
  const Row failures[] = {
      {"throws", [](const std::vector<std::string>&, const StopRequest&) -> std::unique_ptr<Core> {
         throw std::runtime_error("Missing bundled native VAD resource");
       },
       "Native preview: Missing bundled native VAD resource\nQuorin could not wake\n"},
      {"empty_message", [](const std::vector<std::string>&, const StopRequest&) -> std::unique_ptr<Core> {
         throw std::runtime_error("");
       },
       "Native preview: The companion's core did not start and gave no reason.\n"},
      {"nothing", [](const std::vector<std::string>&, const StopRequest&) { return std::unique_ptr<Core>(); },
       "Quorin could not wake\n"},
  };
  for (const auto& row : failures) {
    SCOPED_TRACE(row.name);
    HeadlessWindows::Settings failing;
    failing.load_core = row.loader;
    HeadlessWindows shell(failing);
    ::testing::internal::CaptureStderr();
    // Runs on this thread with nobody to request a stop, so a failed start has to return by
    // itself.
    const int result = shell.run_application({"p", "a", "b", "c"}, none);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 1);
    EXPECT_NE(text.find(row.line), std::string::npos) << text;
  }
}

// Without windows the person is handed one line: the address that opens the jar page in
// their own browser, with the socket's token in its fragment. It reaches an attached
// terminal alone and the log beside the serving line.
TEST(HeadlessShell, NamesTheAddressThatOpensThePageInABrowser) {
  struct AddressRow {
    const char* name;
    std::string voice_url;
    std::string address;
  };
  // Only a token that is not empty gives an address. The token moves from the query to the
  // fragment, which a browser does not send to the server.
  const AddressRow rows[] = {
      {"token", "ws://127.0.0.1:4242/ws/quorin?token=ab12", "http://127.0.0.1:4242/face/#token=ab12"},
      {"no token", "ws://127.0.0.1:4242/ws/quorin?token=", ""},
      {"no query", "ws://127.0.0.1:4242/ws/quorin", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(browser_page_address("http://127.0.0.1:4242", row.voice_url), row.address) << row.name;

  std::atomic<int> destroyed{0};
  std::atomic<bool> loaded{false};
  // A pipe plays the terminal: the shell writes to terminal[1] and the test reads from
  // terminal[0].
  int terminal[2];
  ASSERT_EQ(::pipe(terminal), 0);
  std::string log;
  {
    HeadlessWindows::Settings settings;
    // The enclosing block destroys the shell and these settings before the writing end is closed
    // below.
    settings.terminal = std::make_shared<TerminalLines>(terminal[1]);
    settings.load_core = [&](const std::vector<std::string>&, const StopRequest&) -> std::unique_ptr<Core> {
      loaded = true;
      return std::make_unique<test::CountingCore>(&destroyed);
    };
    HeadlessWindows windows(settings);
    const InstanceLock none;
    ::testing::internal::CaptureStderr();
    std::thread running([&] { windows.run_application({"p", "a", "b", "c"}, none); });
    while (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Time for the shell to print its lines before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    settings.stop->request();
    running.join();
    // Taken after the join, so the shell's thread no longer writes to standard error.
    log = ::testing::internal::GetCapturedStderr();
  }
  ::close(terminal[1]);
  std::string shown;
  char buffer[512];
  // Ends at the end of the pipe, which is reached only because the writing end was closed first;
  // with it open, read would block.
  for (ssize_t got; (got = ::read(terminal[0], buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(got));
  ::close(terminal[0]);
  const std::string line = "Native preview: open the jar at http://127.0.0.1:4242/face/#token=t\n";
  EXPECT_EQ(shown, line);
  EXPECT_NE(log.find(line + "Native preview: serving http://127.0.0.1:4242\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorin::app
