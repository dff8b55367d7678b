#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "app/entry.h"
#include "app/headless_windows.h"
#include "app/main_queue.h"
#include "app/model_installer.h"
#include "app/model_profile.h"
#include "app/model_removal.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/scripted_windows.h"
#include "tests/app/test_http_server.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;

using json = nlohmann::json;
using test::ModelSet;
using test::TempFolder;
using test::TestHttpServer;

constexpr const char* kManifest = "manifest-e4b-gguf.json";

struct Report {
  double at;
  ModelInstallProgress progress;
};

struct InstallRun {
  int outcomes = 0;
  bool succeeded = false;
  std::string message;
  std::vector<Report> reports;
  std::chrono::steady_clock::time_point finished_at;
  double outcome_at = 0;  // seconds from the start
};

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class Installer : public ::testing::Test {
 protected:
  TempFolder temp;
  TestHttpServer server;
  fs::path support = temp.path() / "data/QuorinNativePreview";
  fs::path destination = support / "models-e4b-gguf";
  fs::path staging = support / "models-e4b-gguf.partial";
  fs::path outside = temp.path() / "outside";

  void SetUp() override { test::write_file(outside / "keep.txt", "keep"); }

  void serve_set(const ModelSet& set, const json& manifest) {
    server.put(kManifest, {manifest.dump()});
    for (const auto& [path, body] : set) server.put(url_path_escape(path), {body});
  }

  // Runs one installer to its outcome; on_report may cancel it.
  InstallRun install(const std::string& reuse = "",
              std::function<void(ModelInstaller&, const ModelInstallProgress&)> on_report = {},
              std::function<void(ModelInstaller&)> after_start = {}) {
    InstallRun run;
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [started] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    auto installer = std::make_unique<ModelInstaller>(server.base_url(), destination.string(),
                                                      kE4bProfile, reuse);
    ModelInstaller* raw = installer.get();
    installer->start(
        [&, raw](ModelInstallProgress progress) {
          run.reports.push_back({seconds(), progress});
          if (on_report) on_report(*raw, progress);
        },
        [&](bool succeeded, std::string message) {
          ++run.outcomes;
          run.succeeded = succeeded;
          run.message = std::move(message);
          run.finished_at = std::chrono::steady_clock::now();
          run.outcome_at = seconds();
        });
    if (after_start) after_start(*installer);
    EXPECT_TRUE(pump_main_until([&] { return run.outcomes > 0; }, 60));
    // The run settles its folders after its outcome; what the test looks at is what it left.
    const std::size_t reports = run.reports.size();
    EXPECT_TRUE(installer->wait_for_end(60));
    installer.reset();
    // Nothing else may arrive after the outcome.
    drain_main();
    EXPECT_EQ(run.outcomes, 1);
    EXPECT_EQ(run.reports.size(), reports);
    return run;
  }

  // Everything posted to the main context so far has run: posts run in order.
  static void drain_main() {
    bool reached = false;
    post_to_main([&reached] { reached = true; });
    EXPECT_TRUE(pump_main_until([&] { return reached; }, 60));
  }

  // One run to its outcome, with what it logged.
  InstallRun install_logging(std::string& log) {
    ::testing::internal::CaptureStderr();
    InstallRun run = install();
    log = ::testing::internal::GetCapturedStderr();
    return run;
  }

  // One run stopped at step, as a process ended there would be: no outcome, nothing after it.
  void stopped_install(ModelInstaller::PromoteStep step) {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<bool>(false);
    {
      ModelInstaller installer(server.base_url(), destination.string(), kE4bProfile, "");
      installer.stop_at([reached, step](ModelInstaller::PromoteStep at) {
        if (at != step) return false;
        reached->store(true);
        return true;
      });
      installer.start({}, [finished](bool, std::string) { *finished = true; });
      ASSERT_TRUE(pump_main_until([&] { return reached->load() || *finished; }, 60));
      ASSERT_TRUE(installer.wait_for_end(60));
    }
    drain_main();
    EXPECT_FALSE(*finished);
  }

  // What the program's start does beside the models folders, and what it logs; said gets what
  // it has the person told.
  std::string settle(std::string* said = nullptr) {
    ::testing::internal::CaptureStderr();
    std::string told = settle_interrupted_installs(support);
    if (said != nullptr) *said = std::move(told);
    return ::testing::internal::GetCapturedStderr();
  }

  static std::uint64_t bytes_under(const fs::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& [path, size] : test::snapshot(folder)) bytes += size;
    return bytes;
  }

  std::string put_line() const {
    return "[install] put " + destination.string() + " in place from " + staging.string() +
           ", a download that a stopped run verified\n";
  }
  static std::string removed_line(const fs::path& folder) {
    return "[install] removed " + folder.string() + ", an earlier install that a stopped run left behind\n";
  }

  // The models folders and what stands beside them.
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(support)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("models", 0) == 0) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string kept_line(const fs::path& kept) const {
    return "[install] " + destination.string() +
           " held files that this installer did not put there; kept them at " + kept.string() + "\n";
  }
  std::string kept_message(const fs::path& kept) const {
    return "The folder " + destination.string() +
           " held files that Quorin did not put there. Nothing of it was deleted: it is kept at " +
           kept.string() + ".";
  }

  // A person's backup of a folder: a copy of everything in it, and a file of their own.
  static void copy_by_hand(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    test::write_file(to / "notes.txt", "before trying something");
  }

  // No record of a move is left beside the destination.
  void expect_no_note() const {
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination / ".quorin-kept")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / ".quorin-kept")));
  }

  void expect_installed(const ModelSet& set) {
    for (const auto& [path, body] : set)
      EXPECT_EQ(test::read_file(destination / path), body) << path;
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");
  }

  // A complete set of an earlier release: other bytes, and files the current one has not.
  static ModelSet earlier_set() {
    ModelSet set = test::e4b_model_set();
    set["gemma-e4b-gguf/gemma-e4b.gguf"] = test::bytes_of(400'000, 30);
    for (const char* name : {"a.bin", "b.bin", "c.bin", "asr/old.bin"}) set[name] = "old";
    return set;
  }

  // An earlier install of ours at the destination, made by the installer from earlier_set();
  // then the server serves set.
  ModelSet install_earlier(const ModelSet& set) {
    const ModelSet earlier = earlier_set();
    serve_set(earlier, test::manifest_for(earlier));
    EXPECT_TRUE(install().succeeded);
    serve_set(set, test::manifest_for(set));
    return earlier;
  }

  // What one start of the program did.
  struct Start {
    int code = 0;
    int applications = 0;  // it went on to run the companion
    std::string log;
  };

  // The program's start on this support folder (QUORIN_FIRST_RUN when first_run is given), up
  // to the application, with the download at models_url; stop is the run's stop.
  Start start_program(const std::string& models_url, std::optional<std::string> first_run = {},
                      std::shared_ptr<StopRequest> stop = std::make_shared<StopRequest>()) {
    struct Windows : HeadlessWindows {
      using HeadlessWindows::HeadlessWindows;
      int applications = 0;
      int run_application(std::vector<std::string>, const InstanceLock&) override {
        ++applications;
        return 0;
      }
    };
    EntryContext context;
    context.where.resources = temp.path() / "res";
    context.where.support = support;
    context.where.profile = kE4bProfile;
    context.first_run = std::move(first_run);
    context.stop = stop.get();
    test::write_file(context.where.resources / "web/face/index.html", "x");
    test::write_file(context.where.resources / "spec.json", "{}");
    HeadlessWindows::Settings settings;
    settings.models_url = models_url;
    settings.profile = kE4bProfile;
    settings.stop = std::move(stop);
    Windows windows(std::move(settings));
    Start start;
    ::testing::internal::CaptureStderr();
    start.code = run_entry({"prog"}, context, windows);
    start.log = ::testing::internal::GetCapturedStderr();
    start.applications = windows.applications;
    return start;
  }

  // The menu's "Remove Downloaded Models…", confirmed, to its end; what it logged.
  std::string remove_by_menu() {
    test::ScriptedWindows windows;
    windows.answers = {1};
    bool ended = false;
    ModelRemovalHooks hooks;
    hooks.terminate = [&] { ended = true; };
    ::testing::internal::CaptureStderr();
    const bool started = remove_downloaded_models_action(windows, InstanceLock(), support, hooks);
    EXPECT_TRUE(started && pump_main_until([&] { return ended; }, 60));
    return ::testing::internal::GetCapturedStderr();
  }

  // Where nothing answers: a start that needs the download fails.
  static constexpr const char* kUnreachable = "http://127.0.0.1:1/";

  static std::string left_message(const fs::path& folder, const std::string& reason) {
    return "Quorin kept " + folder.string() + ", which it had recorded as an earlier models folder to remove: " +
           reason + (reason == kAdded ? ". Only the models that Quorin put there were removed."
                                      : ". Nothing of it was deleted.");
  }
  static std::string left_line(const fs::path& folder, const std::string& reason) {
    return "[install] kept " + folder.string() + ", recorded as an earlier install to remove: " + reason + "\n";
  }
  static constexpr const char* kAdded = "it holds files that Quorin did not put there";
  static constexpr const char* kChanged =
      "it changed after it was set aside (a copy, a hard-linked backup or a change of owner does that), "
      "so it may be a copy of someone's";
  static constexpr const char* kOlder =
      "it was installed by an older version of Quorin, which kept no list of the files it put there";
  static constexpr const char* kReplaced = "another folder stands there now";
  // The alert that tells the person at the start, as the headless shell logs it.
  static std::string kept_alert(const std::string& message) {
    return "Your earlier models folder was kept\n" + message + "\n";
  }
};

TEST_F(Installer, FreshInstallVerifiesEveryFileAndReportsCalmly) {
  ModelSet set = test::e4b_model_set();
  set["asr/with space#and%.bin"] = test::bytes_of(5000, 9);
  set["asr/empty.json"] = "";
  const json manifest = test::manifest_for(set);
  serve_set(set, manifest);
  // One slow answer, so the transfer reports while it waits.
  server.put("gemma-e4b-gguf/gemma-e4b.gguf",
             {set["gemma-e4b-gguf/gemma-e4b.gguf"], 1, false, -1, false, 0, false, 1.2});

  const InstallRun run = install();
  ASSERT_TRUE(run.succeeded) << run.message;
  EXPECT_EQ(run.message, "");
  expect_installed(set);
  EXPECT_EQ(server.count("asr/with%20space%23and%25.bin"), 1u);

  // At most one report per quarter second, counted over the whole run: every report was
  // posted between the start and the outcome, however late a busy machine delivers it.
  ASSERT_GE(run.reports.size(), 4u);
  EXPECT_LE(run.reports.size(), static_cast<std::size_t>(run.outcome_at / 0.25) + 1)
      << run.outcome_at;
  for (std::size_t i = 1; i < run.reports.size(); ++i)
    EXPECT_GE(run.reports[i].progress.done_bytes, run.reports[i - 1].progress.done_bytes);
  const auto total = manifest["totalBytes"].get<std::uint64_t>();
  for (const auto& report : run.reports) {
    EXPECT_EQ(report.progress.total_bytes, total);
    EXPECT_LE(report.progress.done_bytes, total);
  }
  std::size_t waiting = 0;
  for (const auto& report : run.reports) waiting += report.progress.label == "gemma-e4b-gguf/gemma-e4b.gguf";
  EXPECT_GE(waiting, 3u);
}

TEST_F(Installer, KeepsVerifiedFilesAndResumesPartialOnes) {
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  const std::string& big = set.at("gemma-e4b-gguf/gemma-e4b.gguf");
  // What an earlier run left: one complete file, one half file, one complete but wrong file.
  test::write_file(staging / "asr/config.json", set.at("asr/config.json"));
  test::write_file(staging / "gemma-e4b-gguf/gemma-e4b.gguf", big.substr(0, 600'000));
  std::string damaged = set.at("pocket/models/flow.onnx");
  damaged[10] ^= 1;
  test::write_file(staging / "pocket/models/flow.onnx", damaged);

  const InstallRun run = install();
  ASSERT_TRUE(run.succeeded) << run.message;
  expect_installed(set);
  EXPECT_EQ(server.count("asr/config.json"), 0u);
  EXPECT_EQ(server.count("pocket/models/flow.onnx"), 1u);
  for (const auto& request : server.requests()) {
    if (request.path == "gemma-e4b-gguf/gemma-e4b.gguf") EXPECT_EQ(request.range, "bytes=600000-");
    if (request.path == "pocket/models/flow.onnx") EXPECT_EQ(request.range, "");
  }
  // The kept file comes first, so its report is not folded into a later one.
  ASSERT_FALSE(run.reports.empty());
  EXPECT_EQ(run.reports[0].progress.label, "checking what you already have");
}

struct TransferRow {
  const char* name;
  TestHttpServer::Resource misbehaviour;  // applied to the big file; body filled in
  bool partial_first;                     // a partial file is in staging before the run
  bool succeeds;
  const char* message;                    // when it fails
  std::vector<std::string> ranges;        // the Range header of each request for the big file
};

TEST_F(Installer, TransfersThatMisbehave) {
  const ModelSet set = test::e4b_model_set();
  const std::string path = "gemma-e4b-gguf/gemma-e4b.gguf";
  auto resource = [](int times) {
    TestHttpServer::Resource r;
    r.misbehave = times;
    return r;
  };
  auto ignoring = resource(1);
  ignoring.ignore_range = true;
  auto dropping = resource(1);
  dropping.drop_after = 700'000;
  auto wrong_range_once = resource(1);
  wrong_range_once.wrong_range = true;
  auto missing = resource(3);
  missing.status = 404;
  auto refused_range = resource(3);
  refused_range.status = 416;

  const TransferRow rows[] = {
      {"server_ignores_range", ignoring, true, true, "", {"bytes=400000-", ""}},
      {"server_drops_mid_file", dropping, false, true, "", {"", "bytes=700000-"}},
      {"wrong_content_range_start", wrong_range_once, true, true, "",
       {"bytes=400000-", "bytes=400000-"}},
      {"not_found_three_times", missing, false, false,
       "The download server did not answer for gemma-e4b-gguf/gemma-e4b.gguf.", {"", "", ""}},
      {"range_refused_three_times", refused_range, true, false,
       "The download server did not answer for gemma-e4b-gguf/gemma-e4b.gguf.",
       {"bytes=400000-", "bytes=400000-", "bytes=400000-"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(support);
    TestHttpServer fresh;
    fresh.put(kManifest, {test::manifest_for(set).dump()});
    for (const auto& [p, body] : set) fresh.put(url_path_escape(p), {body});
    TestHttpServer::Resource big = row.misbehaviour;
    big.body = set.at(path);
    fresh.put(path, big);
    if (row.partial_first) test::write_file(staging / path, set.at(path).substr(0, 400'000));

    InstallRun run;
    {
      ModelInstaller installer(fresh.base_url(), destination.string(), kE4bProfile, "");
      installer.start({}, [&](bool ok, std::string message) {
        ++run.outcomes;
        run.succeeded = ok;
        run.message = std::move(message);
      });
      ASSERT_TRUE(pump_main_until([&] { return run.outcomes > 0; }, 60));
    }
    EXPECT_EQ(run.succeeded, row.succeeds) << run.message;
    if (row.succeeds) {
      expect_installed(set);
    } else {
      EXPECT_EQ(run.message, row.message);
      EXPECT_FALSE(fs::exists(destination));
    }
    std::vector<std::string> ranges;
    for (const auto& request : fresh.requests())
      if (request.path == path) ranges.push_back(request.range);
    EXPECT_EQ(ranges, row.ranges);
  }
}

TEST_F(Installer, StaleResumedFileIsFetchedOnceMoreFromTheStart) {
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  const std::string path = "gemma-e4b-gguf/gemma-e4b.gguf";
  // A partial file of an older version: its bytes differ from the current file's.
  test::write_file(staging / path, test::bytes_of(500'000, 77));

  const InstallRun run = install();
  ASSERT_TRUE(run.succeeded) << run.message;
  expect_installed(set);
  std::vector<std::string> ranges;
  for (const auto& request : server.requests())
    if (request.path == path) ranges.push_back(request.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=500000-", ""}));
}

TEST_F(Installer, WrongDigestFailsAndLeavesTheDestinationAlone) {
  const ModelSet set = test::e4b_model_set();
  json manifest = test::manifest_for(set);
  const std::string wrong(64, 'a');
  for (auto& entry : manifest["files"])
    if (entry["path"] == "pocket/voices/voice.safetensors") entry["sha256"] = wrong;
  serve_set(set, manifest);
  test::write_file(destination / "old.bin", "old");
  { std::ofstream mark(destination / ".quorin-installed"); }

  const InstallRun run = install();
  EXPECT_FALSE(run.succeeded);
  EXPECT_EQ(run.message, "A downloaded file did not match its checksum: pocket/voices/voice.safetensors");
  EXPECT_EQ(test::read_file(destination / "old.bin"), "old");
  EXPECT_FALSE(fs::exists(staging / "pocket/voices/voice.safetensors"));
  // What was verified before the failure stays for the next run.
  EXPECT_EQ(test::read_file(staging / "asr/model.safetensors"), set.at("asr/model.safetensors"));
}

TEST_F(Installer, FileInPartsIsJoinedAndVerified) {
  ModelSet set = test::e4b_model_set();
  const std::string path = "gemma-e4b-gguf/gemma-e4b.gguf";
  const std::string& whole = set.at(path);
  const std::string parts[] = {whole.substr(0, 500'000), whole.substr(500'000, 500'000),
                               whole.substr(1'000'000)};
  json manifest = test::manifest_for(set);
  for (auto& entry : manifest["files"]) {
    if (entry["path"] != path) continue;
    entry["parts"] = json::array({
        {{"name", "gemma-e4b.gguf.part0"}, {"bytes", parts[0].size()}, {"sha256", test::hex_digest(parts[0])}},
        // A part without its own digest is checked only through the joined file.
        {{"name", "gemma-e4b.gguf.part1"}, {"bytes", parts[1].size()}, {"sha256", ""}},
        {{"name", "gemma-e4b.gguf.part2"}, {"bytes", parts[2].size()}, {"sha256", test::hex_digest(parts[2])}},
    });
  }
  serve_set(set, manifest);
  server.put("gemma-e4b-gguf/gemma-e4b.gguf.part0", {parts[0]});
  server.put("gemma-e4b-gguf/gemma-e4b.gguf.part1", {parts[1]});
  // The last part arrives damaged once and is fetched again.
  TestHttpServer::Resource damaged{parts[2]};
  damaged.misbehave = 1;
  damaged.corrupt = true;
  server.put("gemma-e4b-gguf/gemma-e4b.gguf.part2", damaged);
  const InstallRun run = install();
  ASSERT_TRUE(run.succeeded) << run.message;
  expect_installed(set);
  EXPECT_EQ(server.count(path), 0u);
  EXPECT_EQ(server.count("gemma-e4b-gguf/gemma-e4b.gguf.part2"), 2u);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(fs::exists(destination / ("gemma-e4b-gguf/gemma-e4b.gguf.part" + std::to_string(i))));
}

TEST_F(Installer, VerifiedFilesOfTheOtherProfileAreCopiedNotFetched) {
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  const fs::path reuse = support / "models";
  test::write_file(reuse / "asr/model.safetensors", set.at("asr/model.safetensors"));
  std::string different = set.at("pocket/voices/voice.safetensors");
  different[5] ^= 1;
  test::write_file(reuse / "pocket/voices/voice.safetensors", different);
  const auto before = test::snapshot(reuse);

  const InstallRun run = install(reuse.string());
  ASSERT_TRUE(run.succeeded) << run.message;
  expect_installed(set);
  EXPECT_EQ(server.count("asr/model.safetensors"), 0u);
  EXPECT_EQ(server.count("pocket/voices/voice.safetensors"), 1u);
  EXPECT_EQ(test::snapshot(reuse), before);
}

TEST_F(Installer, CancelAtEachStage) {
  const ModelSet set = test::e4b_model_set();
  const std::string big = "gemma-e4b-gguf/gemma-e4b.gguf";
  {
    SCOPED_TRACE("while the manifest is on its way");
    TestHttpServer::Resource slow{test::manifest_for(set).dump()};
    slow.delay = 10;
    server.put(kManifest, slow);
    std::chrono::steady_clock::time_point cancelled;
    const InstallRun run = install("", {}, [&](ModelInstaller& installer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancelled = std::chrono::steady_clock::now();
      installer.cancel();
    });
    EXPECT_EQ(run.message, "Download cancelled.");
    EXPECT_LT(seconds_between(cancelled, run.finished_at), 3.0);
  }
  serve_set(set, test::manifest_for(set));
  {
    SCOPED_TRACE("during a transfer, then resumed by the next run");
    TestHttpServer::Resource stalling{set.at(big)};
    stalling.misbehave = 1;
    stalling.stall = true;
    server.put(big, stalling);
    const InstallRun run = install("", {}, [&](ModelInstaller& installer) {
      ASSERT_TRUE(server.wait_for_stall(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      installer.cancel();
    });
    EXPECT_EQ(run.message, "Download cancelled.");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(fs::file_size(staging / big), set.at(big).size() / 2);
    server.release_stalls();
    const InstallRun again = install();
    ASSERT_TRUE(again.succeeded) << again.message;
    expect_installed(set);
    std::vector<std::string> ranges;
    for (const auto& request : server.requests())
      if (request.path == big) ranges.push_back(request.range);
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=750000-"}));
  }
  fs::remove_all(support);
  {
    SCOPED_TRACE("in the pause between attempts");
    TestHttpServer::Resource missing{set.at(big)};
    missing.misbehave = 3;
    missing.status = 503;
    server.put(big, missing);
    const std::size_t before = server.count(big);
    std::chrono::steady_clock::time_point cancelled;
    const InstallRun run = install("", {}, [&](ModelInstaller& installer) {
      while (server.count(big) == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancelled = std::chrono::steady_clock::now();
      installer.cancel();
    });
    EXPECT_EQ(run.message, "Download cancelled.");
    EXPECT_EQ(server.count(big), before + 1);
    // Well inside the 1.5 s pause that a missed cancel would sit out.
    EXPECT_LT(seconds_between(cancelled, run.finished_at), 1.0);
  }
  fs::remove_all(support);
  {
    SCOPED_TRACE("while a large kept file is hashed");
    // A sparse file of 16 GiB: hashing it whole takes many seconds.
    const std::uint64_t huge = 16ull << 30;
    fs::create_directories(staging);
    {
      std::FILE* out = std::fopen((staging / "huge.bin").c_str(), "wb");
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(::ftruncate(fileno(out), static_cast<off_t>(huge)), 0);
      std::fclose(out);
    }
    const json manifest = {{"totalBytes", 0},
                           {"files", json::array({{{"path", "huge.bin"}, {"bytes", huge},
                                                   {"sha256", std::string(64, '0')}}})}};
    server.put(kManifest, {manifest.dump()});
    std::chrono::steady_clock::time_point cancelled;
    const InstallRun run = install("", [&](ModelInstaller& installer, const ModelInstallProgress& progress) {
      if (progress.label != "checking what you already have") return;
      cancelled = std::chrono::steady_clock::now();
      installer.cancel();
    });
    EXPECT_EQ(run.message, "Download cancelled.");
    // The whole hash takes many seconds.
    EXPECT_LT(seconds_between(cancelled, run.finished_at), 3.0);
    EXPECT_TRUE(fs::exists(staging / "huge.bin"));
  }
}

struct ListRow {
  const char* name;
  json entry;  // follows one valid entry
};

TEST_F(Installer, InvalidListsAreRefusedBeforeTheirEntryIsTouched) {
  const std::string body = "valid";
  const json valid = test::manifest_entry("smart-turn.onnx", body);
  const std::string digest = test::hex_digest("x");
  const std::string absolute = (outside / "keep.txt").string();
  auto part = [&](json name, json sha) {
    return json{{"path", "asr/model.bin"}, {"bytes", 1}, {"sha256", digest},
                {"parts", json::array({{{"name", name}, {"bytes", 1}, {"sha256", sha}}})}};
  };
  const ListRow rows[] = {
      {"parent", {{"path", "../outside/keep.txt"}, {"bytes", 1}, {"sha256", digest}}},
      {"inner_parent", {{"path", "asr/../../outside/keep.txt"}, {"bytes", 1}, {"sha256", digest}}},
      {"absolute", {{"path", absolute}, {"bytes", 1}, {"sha256", digest}}},
      {"empty_path", {{"path", ""}, {"bytes", 1}, {"sha256", digest}}},
      {"no_path", {{"bytes", 1}, {"sha256", digest}}},
      {"dot_component", {{"path", "asr/./x"}, {"bytes", 1}, {"sha256", digest}}},
      {"empty_component", {{"path", "asr//x"}, {"bytes", 1}, {"sha256", digest}}},
      {"trailing_slash", {{"path", "asr/"}, {"bytes", 1}, {"sha256", digest}}},
      {"no_digest", {{"path", "asr/x"}, {"bytes", 1}}},
      {"upper_case_digest", {{"path", "asr/x"}, {"bytes", 1}, {"sha256", std::string(64, 'A')}}},
      {"short_digest", {{"path", "asr/x"}, {"bytes", 1}, {"sha256", digest.substr(1)}}},
      {"negative_bytes", {{"path", "asr/x"}, {"bytes", -1}, {"sha256", digest}}},
      {"fractional_bytes", {{"path", "asr/x"}, {"bytes", 1.5}, {"sha256", digest}}},
      {"bytes_as_text", {{"path", "asr/x"}, {"bytes", "1"}, {"sha256", digest}}},
      {"path_as_number", {{"path", 7}, {"bytes", 1}, {"sha256", digest}}},
      {"entry_not_object", "asr/x"},
      {"part_name_with_slash", part("../x", "")},
      {"part_name_parent", part("..", "")},
      {"part_name_empty", part("", "")},
      {"part_bad_digest", part("p0", "xyz")},
      {"part_not_object",
       {{"path", "asr/x"}, {"bytes", 1}, {"sha256", digest}, {"parts", json::array({1})}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(support);
    const json manifest = {{"totalBytes", 0}, {"files", json::array({valid, row.entry})}};
    server.put(kManifest, {manifest.dump()});
    server.put("smart-turn.onnx", {body});
    const auto before = test::snapshot(temp.path());
    const InstallRun run = install();
    EXPECT_EQ(run.message, "The download list is not valid.");
    EXPECT_EQ(test::read_file(staging / "smart-turn.onnx"), body);
    auto after = test::snapshot(temp.path());
    for (const auto& [path, size] : before) EXPECT_EQ(after[path], size) << path;
    for (const auto& [path, size] : after)
      EXPECT_TRUE(before.count(path) || path.rfind("data", 0) == 0) << path;
    EXPECT_FALSE(fs::exists(destination));
  }
}

struct StagingRow {
  const char* name;
  // Lays out the support folder; returns the reason the message must give, or empty to skip.
  std::function<std::string(const fs::path& support, const fs::path& staging)> lay_out;
};

// Where staging cannot be made or is not a real folder, the run ends with the folder and the
// reason, before anything is fetched.
TEST_F(Installer, AStagingFolderThatCannotBeMadeIsNamedWithItsReason) {
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  const std::string not_a_folder = "something that is not a folder is in its place";
  struct Unlock {
    fs::path folder;
    bool immutable = false;
    ~Unlock() {
      std::error_code ignored;
      if (immutable) test::set_immutable(folder, false);
      fs::permissions(folder, fs::perms::owner_all, ignored);
    }
  };
  std::optional<Unlock> unlock;
  const StagingRow rows[] = {
      {"support_not_writable",
       [&](const fs::path& folder, const fs::path&) -> std::string {
         fs::create_directories(folder);
         // Root writes through the permissions; an immutable folder stops it too.
         unlock.emplace();
         unlock->folder = folder;
         unlock->immutable = test::set_immutable(folder, true);
         if (!unlock->immutable) fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         std::error_code refused;
         fs::create_directory(folder / "probe", refused);
         return refused ? refused.message() : std::string();
       }},
      {"a_file_in_its_place",
       [&](const fs::path&, const fs::path& place) {
         test::write_file(place, "x");
         return not_a_folder;
       }},
      {"a_link_in_its_place",
       [&](const fs::path& folder, const fs::path& place) {
         fs::create_directories(folder);
         fs::create_directory_symlink(outside, place);
         return not_a_folder;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(support);
    const std::string reason = row.lay_out(support, staging);
    if (reason.empty()) {
      std::printf("skipped: this user writes into any folder\n");
      unlock.reset();
      continue;
    }
    const InstallRun run = install();
    EXPECT_FALSE(run.succeeded);
    EXPECT_EQ(run.message, "Could not create the download folder " + staging.string() + ": " + reason + ".");
    EXPECT_EQ(server.count(url_path_escape("asr/config.json")), 0u);
    EXPECT_EQ(test::snapshot(outside), (std::map<std::string, std::uintmax_t>{{"keep.txt", 4}}));
    unlock.reset();
  }
}

TEST_F(Installer, LinkInsideStagingNeverLeadsOut) {
  const json manifest = {
      {"totalBytes", 0},
      {"files", json::array({test::manifest_entry("asr/keep.txt", "replaced")})}};
  server.put(kManifest, {manifest.dump()});
  server.put("asr/keep.txt", {"replaced"});
  fs::create_directories(staging);
  fs::create_symlink(outside, staging / "asr");
  const InstallRun run = install();
  EXPECT_EQ(run.message, "The download list is not valid.");
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(server.count("asr/keep.txt"), 0u);
}

TEST_F(Installer, ManifestsThatCannotBeRead) {
  struct Row {
    const char* name;
    std::string body;
    int status;
    const char* message;
  };
  const char* unreadable = "The download list could not be read.";
  const char* unreachable = "Could not reach the download. Check your connection and try again.";
  const Row rows[] = {
      {"not_json", "{files:", 0, unreadable},
      {"array", "[]", 0, unreadable},
      {"no_files", "{}", 0, unreadable},
      {"files_not_array", R"({"files":{}})", 0, unreadable},
      {"total_as_text", R"({"files":[],"totalBytes":"12"})", 0, unreadable},
      {"with_comment", "{\"files\":[] /* no */}", 0, unreadable},
      {"not_found", "", 404, unreachable},
      {"server_error", "", 500, unreachable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestHttpServer::Resource resource{row.body};
    if (row.status != 0) {
      resource.misbehave = 1;
      resource.status = row.status;
    }
    server.put(kManifest, resource);
    const InstallRun run = install();
    EXPECT_FALSE(run.succeeded);
    EXPECT_EQ(run.message, row.message);
  }
}

TEST_F(Installer, OutcomesOfWholeManifests) {
  {
    SCOPED_TRACE("empty list, nothing staged");
    server.put(kManifest, {R"({"files":[]})"});
    EXPECT_EQ(install().message, "The download finished but some models are missing.");
  }
  {
    SCOPED_TRACE("more than the disk holds");
    server.put(kManifest, {R"({"files":[],"totalBytes":1e18})"});
    const std::string message = install().message;
    EXPECT_EQ(message.rfind("Quorin needs 1000000000.3 GB of free space and this disk has ", 0), 0u)
        << message;
    EXPECT_NE(message.find(" GB. Free some room and open Quorin again."), std::string::npos);
  }
  {
    SCOPED_TRACE("no server at all");
    ModelInstaller installer("http://127.0.0.1:1/", destination.string(), kE4bProfile, "");
    std::string message;
    bool done = false;
    installer.start({}, [&](bool, std::string text) {
      message = std::move(text);
      done = true;
    });
    ASSERT_TRUE(pump_main_until([&] { return done; }, 60));
    EXPECT_EQ(message, "Could not reach the download. Check your connection and try again.");
  }
}

TEST_F(Installer, DestinationIsReplacedAndSomeoneElsesFilesAreKeptAside) {
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  {
    SCOPED_TRACE("an earlier install of ours goes entirely, what it had and the current one has not too");
    install_earlier(set);
    const InstallRun run = install();
    ASSERT_TRUE(run.succeeded) << run.message;
    EXPECT_EQ(run.message, "");
    expect_installed(set);
    EXPECT_FALSE(fs::exists(destination / "a.bin"));
    EXPECT_EQ(siblings(), std::vector<std::string>{"models-e4b-gguf"});
  }
  fs::remove_all(support);
  {
    SCOPED_TRACE("an install of an older version, which lists nothing, is kept, and the outcome says so");
    test::write_file(destination / "stray.bin", "stray");
    { std::ofstream mark(destination / ".quorin-installed"); }
    std::string log;
    const InstallRun run = install_logging(log);
    ASSERT_TRUE(run.succeeded) << run.message;
    const fs::path previous = support / "models-e4b-gguf.previous";
    EXPECT_EQ(run.message, left_message(previous, kOlder));
    EXPECT_NE(log.find(left_line(previous, kOlder)), std::string::npos) << log;
    expect_installed(set);
    EXPECT_EQ(test::read_file(previous / "stray.bin"), "stray");
    expect_no_note();
    EXPECT_EQ(settle(), "");
  }
  fs::remove_all(support);
  {
    SCOPED_TRACE("a folder filled by hand is kept aside, and the outcome says where");
    test::write_file(destination / "letters/mine.txt", "mine");
    test::write_file(destination / "asr/model.safetensors", "not the model");
    std::string log;
    const InstallRun run = install_logging(log);
    ASSERT_TRUE(run.succeeded) << run.message;
    expect_installed(set);
    const fs::path kept = support / "models-e4b-gguf.kept";
    EXPECT_EQ(test::read_file(kept / "letters/mine.txt"), "mine");
    EXPECT_EQ(test::read_file(kept / "asr/model.safetensors"), "not the model");
    EXPECT_EQ(run.message, "The folder " + destination.string() +
                               " held files that Quorin did not put there. Nothing of it was deleted: it is kept at " +
                               kept.string() + ".");
    EXPECT_NE(log.find("[install] " + destination.string() +
                       " held files that this installer did not put there; kept them at " + kept.string() + "\n"),
              std::string::npos)
        << log;
  }
  {
    SCOPED_TRACE("a second such folder takes the next free name; the first is left as it was");
    fs::remove_all(destination);
    test::write_file(destination / "letters/other.txt", "other");
    const InstallRun run = install();
    ASSERT_TRUE(run.succeeded) << run.message;
    expect_installed(set);
    EXPECT_EQ(test::read_file(support / "models-e4b-gguf.kept-2/letters/other.txt"), "other");
    EXPECT_EQ(test::read_file(support / "models-e4b-gguf.kept/letters/mine.txt"), "mine");
    EXPECT_NE(run.message.find(" kept at " + (support / "models-e4b-gguf.kept-2").string() + "."), std::string::npos)
        << run.message;
  }
  fs::remove_all(support);
  {
    SCOPED_TRACE("a link in its place is kept as a link; what it points at is not touched");
    fs::create_directories(support);
    fs::create_directory_symlink(outside, destination);
    const InstallRun run = install();
    ASSERT_TRUE(run.succeeded) << run.message;
    expect_installed(set);
    EXPECT_FALSE(fs::is_symlink(destination));
    EXPECT_TRUE(fs::is_symlink(support / "models-e4b-gguf.kept"));
    EXPECT_EQ(test::snapshot(outside), (std::map<std::string, std::uintmax_t>{{"keep.txt", 4}}));
  }
  fs::remove_all(support);
  {
    SCOPED_TRACE("an empty folder is replaced");
    fs::create_directories(destination);
    const InstallRun run = install();
    ASSERT_TRUE(run.succeeded) << run.message;
    EXPECT_EQ(run.message, "");
    expect_installed(set);
    EXPECT_EQ(siblings(), std::vector<std::string>{"models-e4b-gguf"});
  }
}

// A copy of an installed folder under the name the installer gives an earlier install it moves
// aside carries the mark, yet it is the person's: a start, an install that replaces the folder
// and the menu's removal all leave it as it is.
TEST_F(Installer, ACopyOfAnInstallBesideItIsKept) {
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  ASSERT_TRUE(install().succeeded);
  const fs::path copy = support / "models-e4b-gguf.previous";
  copy_by_hand(destination, copy);
  ASSERT_TRUE(fs::exists(copy / ".quorin-installed"));
  const auto made = test::snapshot(copy);

  EXPECT_EQ(settle(), "");
  EXPECT_EQ(test::snapshot(copy), made);

  std::string log;
  const InstallRun run = install_logging(log);
  ASSERT_TRUE(run.succeeded) << run.message;
  EXPECT_EQ(run.message, "");
  expect_installed(set);
  EXPECT_EQ(log.find("removed"), std::string::npos) << log;
  EXPECT_EQ(siblings(), (std::vector<std::string>{"models-e4b-gguf", "models-e4b-gguf.previous"}));
  EXPECT_EQ(test::snapshot(copy), made);
  expect_no_note();

  EXPECT_EQ(measure_downloaded_models(support),
            (std::pair<std::uint64_t, std::size_t>{bytes_under(destination), 1}));
  remove_downloaded_models(support);
  EXPECT_EQ(siblings(), std::vector<std::string>{"models-e4b-gguf.previous"});
  EXPECT_EQ(test::snapshot(copy), made);
  EXPECT_EQ(test::read_file(copy / "notes.txt"), "before trying something");
}

struct StopRow {
  const char* name;
  bool ours;  // the folder replaced was an earlier install of ours, else someone's files
  bool copy;  // a person's copy of that folder stood at "<folder>.previous" before the run
  ModelInstaller::PromoteStep step;
  std::vector<std::string> left;  // the models folders after the stop
  bool aside_left;                // the folder moved aside stands there after the stop
  bool put_in_place;              // the start puts the verified download in place
  bool aside_taken;               // the start removes the folder moved aside
};

// A run stopped at each point of putting the download in place: the next start puts a download
// that was verified but not yet moved into place there, without the network; it removes the
// earlier install of ours that the run recorded once it had moved it aside, and nothing else,
// and forgets its record; it names a folder of someone's kept aside, to the person as well
// when the install is in place, and otherwise the install that follows names it in its outcome.
TEST_F(Installer, AStopWhileTheFoldersMoveIsSettledByTheNextRun) {
  using enum ModelInstaller::PromoteStep;
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  const std::string dest = "models-e4b-gguf";
  const std::string partial = dest + ".partial", previous = dest + ".previous",
                    previous_2 = dest + ".previous-2", kept_name = dest + ".kept";
  const fs::path kept = support / kept_name;
  const StopRow rows[] = {
      {"ours_before_the_renames", true, false, before_renames, {dest, partial}, false, false, false},
      {"ours_moved_aside_not_yet_recorded", true, false, before_recording, {partial, previous}, true,
       true, false},
      {"ours_between_the_renames", true, false, between_renames, {partial, previous}, true, true, true},
      {"ours_between_the_renames_beside_a_copy", true, true, between_renames,
       {partial, previous, previous_2}, true, true, true},
      {"ours_after_the_renames", true, false, after_renames, {dest, previous}, true, false, true},
      {"ours_while_the_earlier_one_goes", true, false, while_removing_earlier, {dest, previous}, true,
       false, true},
      {"ours_while_the_earlier_one_goes_beside_a_copy", true, true, while_removing_earlier,
       {dest, previous, previous_2}, true, false, true},
      {"ours_once_the_earlier_one_went", true, false, after_removing_earlier, {dest}, false, false, false},
      {"someones_before_the_renames", false, false, before_renames, {dest, partial}, false, false, false},
      {"someones_between_the_renames", false, false, between_renames, {kept_name, partial}, true, true,
       false},
      {"someones_after_the_renames", false, false, after_renames, {dest, kept_name}, true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(support);
    if (row.ours) {
      install_earlier(set);
    } else {
      for (const char* name : {"a.bin", "b.bin", "letters/mine.txt"}) test::write_file(destination / name, "mine");
    }
    const auto earlier = test::snapshot(destination);
    const fs::path copy = support / previous;
    if (row.copy) copy_by_hand(destination, copy);
    const auto copied = test::snapshot(copy);
    const fs::path aside = support / (row.copy ? previous_2 : previous);

    stopped_install(row.step);
    ASSERT_EQ(siblings(), row.left);
    if (row.ours && row.aside_left) {
      EXPECT_TRUE(fs::exists(aside / ".quorin-installed"));
      // A stop while it goes leaves some of it, the mark among them.
      if (row.step == while_removing_earlier) {
        EXPECT_LT(test::snapshot(aside).size(), earlier.size());
      } else {
        EXPECT_EQ(test::snapshot(aside), earlier);
      }
    }
    if (!row.ours && row.aside_left) EXPECT_EQ(test::read_file(kept / "letters/mine.txt"), "mine");
    const auto aside_before = test::snapshot(aside);

    const std::size_t requests = server.requests().size();
    std::string said;
    const std::string log = settle(&said);
    EXPECT_EQ(log, std::string(row.put_in_place ? put_line() : "") +
                       (row.aside_taken ? removed_line(aside) : "") +
                       (!row.ours && row.aside_left ? kept_line(kept) : ""));
    EXPECT_EQ(said, !row.ours && row.aside_left && models_folder_complete(destination.string(), kE4bProfile)
                        ? kept_message(kept)
                        : "");
    EXPECT_EQ(server.requests().size(), requests);
    if (row.put_in_place) {
      EXPECT_TRUE(models_folder_complete(destination.string(), kE4bProfile));
      expect_installed(set);
    }
    if (row.ours && row.aside_left && !row.aside_taken) EXPECT_EQ(test::snapshot(aside), aside_before);
    EXPECT_TRUE(earlier_installs_left(destination).empty());
    if (row.ours) expect_no_note();
    // The person's next download, unless the start put the new set in place.
    if (test::read_file(destination / "gemma-e4b-gguf/gemma-e4b.gguf") != set.at("gemma-e4b-gguf/gemma-e4b.gguf")) {
      std::string install_log;
      const InstallRun run = install_logging(install_log);
      ASSERT_TRUE(run.succeeded) << run.message;
      EXPECT_EQ(run.message, row.ours ? "" : kept_message(kept));
      if (!row.ours) EXPECT_NE(install_log.find(kept_line(kept)), std::string::npos) << install_log;
    }
    expect_installed(set);
    std::vector<std::string> settled{dest};
    if (row.copy) settled.push_back(previous);
    if (row.ours && row.aside_left && !row.aside_taken) settled.push_back(previous);
    if (!row.ours) settled.push_back(kept_name);
    EXPECT_EQ(siblings(), settled);
    if (!row.ours) EXPECT_EQ(test::read_file(kept / "letters/mine.txt"), "mine");
    if (row.copy) EXPECT_EQ(test::snapshot(copy), copied);
    // Said once: the start after that has nothing to say.
    EXPECT_EQ(settle(&said), "");
    EXPECT_EQ(said, "");
    expect_no_note();
  }
}

// A change made by hand after a stopped run to two folders that the test names, and whether the
// start still acts on what the run left.
struct ChangeRow {
  const char* name;
  std::function<void(const fs::path&, const fs::path&)> change;
  bool acted_on;
  const char* why = "";   // else, why the folder is kept
  const char* kept = "";  // the name of the folder kept, when it is not the one changed
};

// A change made after a stop between the two renames to staging or where the models folder was,
// and what the start then finds wrong with the download (empty: nothing).
struct DownloadChangeRow {
  const char* name;
  std::function<void(const fs::path& staging, const fs::path& models)> change;
  std::string why;
  bool marked;  // staging still bears its mark
};

// After a stop between the two renames, the real start puts the download in place only when it
// is every file of the list it was verified against, with its size and digest, beside its mark;
// otherwise the earlier install that the run moved aside goes back, whole, and the companion
// starts on it with nothing fetched and nothing deleted, and the person is told. Where a models
// folder was made meanwhile nothing moves, and the earlier install, which may be all there is,
// stays.
TEST_F(Installer, TheStartPutsInPlaceOnlyAWholeVerifiedDownload) {
  const ModelSet set = test::e4b_model_set();
  const std::string model = "gemma-e4b-gguf/gemma-e4b.gguf";
  const fs::path previous = support / "models-e4b-gguf.previous";
  auto cut = [](std::string path, std::uintmax_t size) {
    return [path, size](const fs::path& folder, const fs::path&) { fs::resize_file(folder / path, size); };
  };
  auto gone = [](std::string path) {
    return [path](const fs::path& folder, const fs::path&) { fs::remove_all(folder / path); };
  };
  const DownloadChangeRow rows[] = {
      {"as_the_run_left_it", [](const fs::path&, const fs::path&) {}, "", true},
      {"the_model_cut_in_half", cut(model, 750'000), model + " is 750000 bytes, not 1500000", true},
      {"the_model_at_zero_bytes", cut(model, 0), model + " is 0 bytes, not 1500000", true},
      {"the_speech_model_gone", gone("asr/model.safetensors"), "asr/model.safetensors is missing", true},
      {"the_tokenizer_at_zero_bytes", cut("gemma-e4b-gguf/tokenizer.json", 0),
       "gemma-e4b-gguf/tokenizer.json is 0 bytes, not 12", true},
      {"a_byte_of_the_model_changed",
       [&](const fs::path& folder, const fs::path&) {
         std::string body = set.at(model);
         body[1000] ^= 1;
         test::write_file(folder / model, body);
       },
       model + " does not match its checksum", true},
      {"the_speech_folder_gone", gone("asr"), "asr is missing", true},
      {"the_model_cut_in_half_beside_an_install_of_an_older_version",
       [&](const fs::path& folder, const fs::path&) {
         fs::resize_file(folder / model, 750'000);
         // As the earlier version left its install: no list of its files.
         fs::remove(previous / ".quorin-manifest.json");
       },
       model + " is 750000 bytes, not 1500000", true},
      {"its_list_gone_as_an_older_version_leaves_it", gone(".quorin-manifest.json"),
       "it has no list of the files it was verified against", true},
      {"its_mark_gone", gone(".quorin-installed"), "it was not finished", false},
      {"its_mark_a_link",
       [&](const fs::path& folder, const fs::path&) {
         fs::remove(folder / ".quorin-installed");
         fs::create_symlink(outside / "keep.txt", folder / ".quorin-installed");
       },
       "it was not finished", false},
      {"a_models_folder_made_meanwhile",
       [](const fs::path&, const fs::path& models) { test::write_file(models / "mine.txt", "mine"); }, "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(support);
    const ModelSet earlier = install_earlier(set);
    stopped_install(ModelInstaller::PromoteStep::between_renames);
    row.change(staging, destination);
    const auto earlier_files = test::snapshot(previous);
    auto files_of = [](const fs::path& folder) {
      auto listing = test::snapshot(folder);
      for (const char* own : {".quorin-kept", ".quorin-installed"}) listing.erase(own);
      return listing;
    };
    const auto staged = files_of(staging);
    const auto models = test::snapshot(destination);
    const bool made_meanwhile = !models.empty();

    const Start start = start_program(kUnreachable);
    if (row.why.empty() && !made_meanwhile) {
      EXPECT_EQ(start.applications, 1);
      EXPECT_NE(start.log.find(put_line() + removed_line(previous)), std::string::npos) << start.log;
      expect_installed(set);
      EXPECT_EQ(siblings(), std::vector<std::string>{"models-e4b-gguf"});
      continue;
    }
    EXPECT_EQ(start.log.find("[install] put " + destination.string() + " in place"), std::string::npos)
        << start.log;
    EXPECT_EQ(start.log.find("[install] removed"), std::string::npos) << start.log;
    EXPECT_EQ(files_of(staging), staged);
    if (made_meanwhile) {
      // Nothing to start from: the download is offered, and fails here.
      EXPECT_EQ(start.code, 1);
      EXPECT_EQ(test::snapshot(destination), models);
      EXPECT_EQ(test::snapshot(previous), earlier_files);
      EXPECT_TRUE(fs::exists(staging / ".quorin-installed"));
      continue;
    }
    // The companion starts on the earlier install, back in its place as it was.
    EXPECT_EQ(start.code, 0);
    EXPECT_EQ(start.applications, 1);
    EXPECT_EQ(test::snapshot(destination), earlier_files);
    for (const auto& [path, body] : earlier) EXPECT_EQ(test::read_file(destination / path), body) << path;
    EXPECT_EQ(siblings(), (std::vector<std::string>{"models-e4b-gguf", "models-e4b-gguf.partial"}));
    // Found not whole, the download loses its mark: no later start reads it again.
    if (row.marked) EXPECT_FALSE(fs::exists(fs::symlink_status(staging / ".quorin-installed")));
    const std::string left = "[install] left " + staging.string() +
                             " where it is, a download that a stopped run was putting in place: " + row.why + "\n";
    EXPECT_EQ(start.log.find(left) != std::string::npos, row.marked) << start.log;
    EXPECT_NE(start.log.find("[install] put " + previous.string() + " back at " + destination.string() +
                             ", the install that a stopped run set aside, since the download in " +
                             staging.string() + " is not whole: " + row.why + "\n"),
              std::string::npos)
        << start.log;
    EXPECT_NE(start.log.find(kept_alert("Your earlier models are back at " + destination.string() +
                                        ": the new download that was being put in their place is not whole (" +
                                        row.why + "). What arrived of it stays at " + staging.string() + ".")),
              std::string::npos)
        << start.log;
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");
    // Said once; the next start goes on as before.
    const Start again = start_program(kUnreachable);
    EXPECT_EQ(again.applications, 1);
    EXPECT_EQ(again.log.find("[install]"), std::string::npos) << again.log;
    EXPECT_EQ(again.log.find("was kept"), std::string::npos) << again.log;
  }
}

// An earlier install that cannot be removed yet stays recorded, by the install that replaced it
// and by each start after it, until a start can take it.
TEST_F(Installer, AnEarlierInstallThatCannotGoYetIsTakenLater) {
  const ModelSet set = test::e4b_model_set();
  install_earlier(set);
  const fs::path stuck = destination / "asr/old.bin";
  if (!test::set_immutable(stuck, true)) GTEST_SKIP() << "no immutable files here";
  const fs::path previous = support / "models-e4b-gguf.previous";
  struct Unstick {
    fs::path file;
    ~Unstick() { test::set_immutable(file, false); }
  } unstick{previous / "asr/old.bin"};
  const std::string not_removed = "[install] could not remove " + previous.string() + ", an earlier install left behind: ";

  std::string log;
  const InstallRun run = install_logging(log);
  ASSERT_TRUE(run.succeeded) << run.message;
  EXPECT_EQ(run.message, "");
  expect_installed(set);
  EXPECT_NE(log.find(not_removed), std::string::npos) << log;
  EXPECT_EQ(earlier_installs_left(destination), std::vector<fs::path>{previous});

  EXPECT_EQ(settle().rfind(not_removed, 0), 0u);
  EXPECT_EQ(earlier_installs_left(destination), std::vector<fs::path>{previous});
  test::set_immutable(previous / "asr/old.bin", false);
  EXPECT_EQ(settle(), "[install] removed " + previous.string() +
                          ", an earlier install that a stopped run left behind\n");
  EXPECT_EQ(siblings(), std::vector<std::string>{"models-e4b-gguf"});
  expect_no_note();
}

// What the person sees: the real start-up after a stop between the renames puts the verified
// download in place with no download server to reach, frees the earlier install of ours, and
// names where someone's files went; after a stop past the second rename the same start frees
// the earlier install, and only that one.
TEST_F(Installer, TheNextStartOfTheProgramSettlesAStoppedInstall) {
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  const fs::path kept = support / "models-e4b-gguf.kept";
  {
    SCOPED_TRACE("someone's folder, stopped between the renames");
    test::write_file(destination / "letters/mine.txt", "mine");
    stopped_install(ModelInstaller::PromoteStep::between_renames);
    ASSERT_FALSE(fs::exists(destination));
    const Start start = start_program(kUnreachable);
    EXPECT_EQ(start.applications, 1);
    expect_installed(set);
    EXPECT_EQ(test::read_file(kept / "letters/mine.txt"), "mine");
    const std::size_t at_start = start.log.find(put_line() + kept_line(kept));
    ASSERT_NE(at_start, std::string::npos) << start.log;
    EXPECT_NE(start.log.find(kept_alert(kept_message(kept)), at_start), std::string::npos) << start.log;
  }
  fs::remove_all(support);
  {
    SCOPED_TRACE("an earlier install of ours, stopped between the renames");
    install_earlier(set);
    stopped_install(ModelInstaller::PromoteStep::between_renames);
    ASSERT_EQ(siblings(), (std::vector<std::string>{"models-e4b-gguf.partial", "models-e4b-gguf.previous"}));
    const Start start = start_program(kUnreachable);
    EXPECT_EQ(start.applications, 1);
    expect_installed(set);
    EXPECT_EQ(siblings(), std::vector<std::string>{"models-e4b-gguf"});
    EXPECT_NE(start.log.find(put_line() + removed_line(support / "models-e4b-gguf.previous")), std::string::npos)
        << start.log;
  }
  fs::remove_all(support);
  {
    SCOPED_TRACE("an earlier install of ours, stopped past the second rename, beside a copy");
    install_earlier(set);
    const fs::path copy = support / "models-e4b-gguf.previous";
    copy_by_hand(destination, copy);
    const auto copied = test::snapshot(copy);
    stopped_install(ModelInstaller::PromoteStep::after_renames);
    ASSERT_EQ(siblings(), (std::vector<std::string>{"models-e4b-gguf", "models-e4b-gguf.previous",
                                                    "models-e4b-gguf.previous-2"}));
    const Start start = start_program(server.base_url());
    EXPECT_EQ(start.applications, 1);
    EXPECT_EQ(siblings(), (std::vector<std::string>{"models-e4b-gguf", "models-e4b-gguf.previous"}));
    EXPECT_EQ(test::snapshot(copy), copied);
    EXPECT_NE(start.log.find("[install] removed " + (support / "models-e4b-gguf.previous-2").string() + ","),
              std::string::npos)
        << start.log;
    EXPECT_EQ(start.log.find("[install] removed " + copy.string() + ","), std::string::npos) << start.log;
  }
}

// The removal from the menu takes an earlier install that a stopped run left, counted in the
// size it announces, and nothing of such a name that the installer did not move aside.
TEST_F(Installer, RemovalTakesAnEarlierInstallAStoppedRunLeft) {
  const ModelSet set = test::e4b_model_set();
  install_earlier(set);
  // A copy of it from before, under the name the installer would have taken.
  const fs::path copy = support / "models-e4b-gguf.previous";
  copy_by_hand(destination, copy);
  stopped_install(ModelInstaller::PromoteStep::while_removing_earlier);
  const fs::path aside = support / "models-e4b-gguf.previous-2";
  ASSERT_TRUE(fs::exists(aside / ".quorin-installed"));
  // Beside it, a copy of an install beside the other profile's folder, a folder of someone's
  // files, and a link to the one moved aside.
  copy_by_hand(destination, support / "models.previous");
  test::write_file(support / "models-e4b-gguf.previous-4/mine.txt", "mine");
  fs::create_directory_symlink(aside, support / "models-e4b-gguf.previous-3");
  const std::vector<std::string> others{"models-e4b-gguf.previous", "models-e4b-gguf.previous-4",
                                        "models.previous"};
  std::map<std::string, std::map<std::string, std::uintmax_t>> before;
  for (const std::string& name : others) before[name] = test::snapshot(support / name);

  auto bytes_under = [](const fs::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& [path, size] : test::snapshot(folder)) bytes += size;
    return bytes;
  };
  const std::uint64_t left = bytes_under(aside);
  ASSERT_GT(left, 0u);
  EXPECT_EQ(measure_downloaded_models(support),
            (std::pair<std::uint64_t, std::size_t>{bytes_under(destination) + left, 2}));
  remove_downloaded_models(support);
  EXPECT_EQ(siblings(), (std::vector<std::string>{"models-e4b-gguf.previous", "models-e4b-gguf.previous-3",
                                                  "models-e4b-gguf.previous-4", "models.previous"}));
  for (const std::string& name : others) EXPECT_EQ(test::snapshot(support / name), before[name]) << name;
  EXPECT_TRUE(fs::is_symlink(support / "models-e4b-gguf.previous-3"));
}

// Only the very folder that a run recorded and moved aside is taken, as long as it is as the
// run left it or was emptied by a removal; whatever stands under such a name otherwise, and
// every record that does not name one, is someone's, whatever mark it carries.
TEST_F(Installer, OnlyTheFolderARunMovedAsideIsTaken) {
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  const std::string dest = "models-e4b-gguf";
  const fs::path aside = support / (dest + ".previous");
  auto identity = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino);
  };
  // The change is made to the folder the run moved aside; the second folder is free.
  const ChangeRow rows[] = {
      {"as_left", [](const fs::path&, const fs::path&) {}, true},
      {"emptied",
       [](const fs::path& folder, const fs::path&) {
         for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
       },
       true},
      {"replaced_by_a_copy",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::rename(folder, elsewhere);
         copy_by_hand(elsewhere, folder);
       },
       false, kReplaced},
      {"replaced_by_a_link",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::rename(folder, elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       },
       false, kReplaced},
      {"mark_removed_files_kept",
       [](const fs::path& folder, const fs::path&) { fs::remove(folder / ".quorin-installed"); }, false,
       kChanged},
      {"mark_made_a_folder",
       [](const fs::path& folder, const fs::path&) {
         fs::remove(folder / ".quorin-installed");
         fs::create_directory(folder / ".quorin-installed");
       },
       false, kChanged},
      // Records written into the note by someone else, each with the true identity of what it
      // names: outside, the other profile's name, a kept folder, someone's folder.
      {"forged_records",
       [&](const fs::path& folder, const fs::path&) {
         std::ofstream note(destination / ".quorin-kept", std::ios::app);
         note << "../outside " << identity(outside) << "\n"
              << dest << ".previous-5/../../outside " << identity(outside) << "\n"
              << "models.previous " << identity(support / "models.previous") << "\n"
              << dest << ".kept " << identity(support / (dest + ".kept")) << "\n"
              << dest << ".previous-5 " << identity(support / (dest + ".previous-5")) << "\n";
         fs::remove_all(folder);
       },
       false, kOlder, ".previous-5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(support);
    install_earlier(set);
    // Around it, folders of such names that no run moved aside: copies of an install with its
    // mark, an empty one, someone's files, a kept folder.
    for (const char* suffix : {".previous-12", ".previous-1", ".previous-02", ".previous-", ".previousx",
                               ".previous-2x", ".previous.bak"})
      copy_by_hand(destination, support / (dest + suffix));
    copy_by_hand(destination, support / "models.previous");
    fs::create_directories(support / (dest + ".previous-3"));
    test::write_file(support / (dest + ".previous-5/mine.txt"), "mine");
    test::write_file(support / (dest + ".kept/mine.txt"), "mine");

    stopped_install(ModelInstaller::PromoteStep::after_renames);
    ASSERT_TRUE(fs::exists(aside / ".quorin-installed"));
    row.change(aside, support / "elsewhere");
    const std::vector<fs::path> expected =
        row.acted_on ? std::vector<fs::path>{aside} : std::vector<fs::path>{};
    EXPECT_EQ(earlier_installs_left(destination), expected);

    const auto before = test::snapshot(support);
    // Asked directly, as the menu's removal asks, the removal takes the same rule.
    ::testing::internal::CaptureStderr();
    if (!row.acted_on) remove_earlier_install(destination, aside);
    std::string log = ::testing::internal::GetCapturedStderr();
    std::string said;
    log += settle(&said);
    const fs::path kept = *row.kept ? support / (dest + row.kept) : aside;
    EXPECT_EQ(log, row.acted_on ? "[install] removed " + aside.string() +
                                   ", an earlier install that a stopped run left behind\n"
                                : left_line(kept, row.why));
    // Kept, and said once.
    EXPECT_EQ(said, row.acted_on ? "" : left_message(kept, row.why));
    auto after = test::snapshot(support);
    for (const auto& [path, size] : before) {
      if (path == dest + "/.quorin-kept") continue;
      const bool removed = row.acted_on && (path == aside.filename() || path.rfind(aside.filename().string() + "/", 0) == 0);
      EXPECT_EQ(after.count(path), removed ? 0u : 1u) << path;
    }
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");
    // Every record is settled: the next start has nothing to say or take.
    expect_no_note();
    EXPECT_TRUE(earlier_installs_left(destination).empty());
    EXPECT_EQ(settle(), "");
  }
  EXPECT_TRUE(earlier_installs_left("/nonexistent/quorin/models").empty());
}

struct ByHandRow {
  const char* name;
  ModelInstaller::PromoteStep step;  // where the second install was stopped
  // What the person did then, with the live models folder, the folder the run moved aside and a
  // backup of the first install made before the second.
  std::function<void(const fs::path& live, const fs::path& aside, const fs::path& backup)> change;
};

// A folder that a person put under the name of the one a stopped run moved aside, or files they
// copied into it, carries a mark of an install, and an inode that the file system may give again;
// yet it is theirs: neither the next start nor the menu's removal takes it, and the start still
// leaves a complete models folder.
TEST_F(Installer, WhatAPersonPutsWhereTheEarlierInstallWasIsKept) {
  using enum ModelInstaller::PromoteStep;
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  const fs::path aside = support / "models-e4b-gguf.previous";
  const fs::path backup = temp.path() / "backup";
  auto inode = [](const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
  };
  // cp -a from/. to/: over what is there, the folder itself kept.
  auto copy_into = [](const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    test::write_file(to / "notes.txt", "before trying something");
  };
  auto empty = [](const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  };
  const ByHandRow rows[] = {
      {"the_live_install_copied_over_the_folder_once_it_went", after_renames,
       [&](const fs::path& live, const fs::path& folder, const fs::path&) {
         // As `rm -rf; cp -a` does, most often at the inode that was recorded.
         const std::uint64_t recorded = inode(folder);
         for (int attempt = 0; attempt < 20; ++attempt) {
           fs::remove_all(folder);
           copy_by_hand(live, folder);
           if (inode(folder) == recorded) break;
         }
       }},
      {"the_live_install_copied_into_it", after_renames,
       [&](const fs::path& live, const fs::path& folder, const fs::path&) { copy_into(live, folder); }},
      {"a_backup_of_it_copied_into_it_once_emptied", after_renames,
       [&](const fs::path&, const fs::path& folder, const fs::path& earlier) {
         empty(folder);
         copy_into(earlier, folder);
       }},
      {"the_models_folder_moved_there_after_a_stop_before_the_renames", before_renames,
       [&](const fs::path& live, const fs::path& folder, const fs::path&) {
         fs::rename(live, folder);
         test::write_file(folder / "notes.txt", "before trying something");
       }},
      {"recorded_by_an_older_version", after_renames,
       [&](const fs::path& live, const fs::path& folder, const fs::path&) {
         // Its mark held no token, and its record named the folder alone: nothing tells the
         // folder from a copy, nor from one the person put their notes in.
         test::write_file(folder / ".quorin-installed", "");
         test::write_file(folder / "notes.txt", "before trying something");
         struct stat info {};
         ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
         test::write_file(live / ".quorin-kept", folder.filename().string() + " " +
                                                     std::to_string(info.st_dev) + " " +
                                                     std::to_string(info.st_ino) + "\n");
       }},
  };
  for (const auto& row : rows) {
    for (const bool by_menu : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (by_menu ? ", the menu's removal" : ", the next start"));
      fs::remove_all(support);
      fs::remove_all(backup);
      ASSERT_TRUE(install().succeeded);
      copy_by_hand(destination, backup);
      stopped_install(row.step);
      row.change(destination, aside, backup);
      const auto made = test::snapshot(aside);
      ASSERT_FALSE(made.empty());
      EXPECT_TRUE(earlier_installs_left(destination).empty());

      const std::size_t requests = server.requests().size();
      if (by_menu) {
        const std::string log = remove_by_menu();
        EXPECT_EQ(siblings(), std::vector<std::string>{aside.filename().string()});
        // Its record goes with the models folders; the log says what stays.
        if (row.step != before_renames)
          EXPECT_NE(log.find("[install] kept " + aside.string() + ", recorded as an earlier install to remove: "),
                    std::string::npos)
              << log;
      } else {
        const std::string log = settle();
        EXPECT_EQ(log.find("[install] removed"), std::string::npos) << log;
        EXPECT_TRUE(models_folder_complete(destination.string(), kE4bProfile));
        EXPECT_EQ(siblings(), (std::vector<std::string>{"models-e4b-gguf", aside.filename().string()}));
        expect_no_note();
        EXPECT_EQ(settle(), "");
      }
      EXPECT_EQ(server.requests().size(), requests);
      EXPECT_EQ(test::snapshot(aside), made);
      EXPECT_EQ(test::read_file(aside / "notes.txt"), "before trying something");
    }
  }
}

// An install asked for with no models folder standing (QUORIN_FIRST_RUN, after a stop between
// the renames) leaves the earlier install where it is: a download that then fails has taken
// nothing, what it left in staging bears no mark, and the next start puts the earlier install
// back instead of what the failed run left.
TEST_F(Installer, AnEarlierInstallStaysUntilAWholeInstallStandsInItsPlace) {
  const ModelSet set = test::e4b_model_set();
  const std::string spec = "gemma-e4b-gguf/spec.json";
  install_earlier(set);
  const auto earlier_files = test::snapshot(destination);
  stopped_install(ModelInstaller::PromoteStep::between_renames);
  const fs::path previous = support / "models-e4b-gguf.previous";
  ASSERT_EQ(test::snapshot(previous), earlier_files);
  // The run must fetch the file again, and the server has lost it.
  fs::remove(staging / spec);
  TestHttpServer::Resource lost{set.at(spec)};
  lost.misbehave = 3;
  lost.status = 404;
  server.put(spec, lost);

  const Start run = start_program(server.base_url(), destination.string());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.log.find("The download did not finish\nThe download server did not answer for " + spec + "."),
            std::string::npos)
      << run.log;
  EXPECT_EQ(test::snapshot(previous), earlier_files);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(staging / ".quorin-installed"));

  const Start next = start_program(kUnreachable);
  EXPECT_EQ(next.applications, 1);
  EXPECT_EQ(test::snapshot(destination), earlier_files);
  EXPECT_NE(next.log.find("[install] put " + previous.string() + " back at " + destination.string() +
                          ", the install that a stopped run set aside, since the download in " +
                          staging.string() + " is not whole: it was not finished\n"),
            std::string::npos)
      << next.log;
  EXPECT_EQ(next.log.find("[install] removed"), std::string::npos) << next.log;
}

// What a person did to the earlier install that a stopped run set aside (folder), with a
// folder of their own beside it (theirs).
struct PersonRow {
  const char* name;
  std::function<void(const fs::path& folder, const fs::path& theirs)> change;
};

// Whatever a person does with the earlier install a stopped run set aside changes its mark: a
// tar round trip, a hard-linked backup, a change of owner. The folder is then kept as it is, and
// its record dropped, and the person is told once which folder was kept and why, in the log and
// in the alert of the next start or of the install that comes first.
TEST_F(Installer, ARecordedFolderThatChangedIsKeptAndToldOnce) {
  const ModelSet set = test::e4b_model_set();
  const fs::path previous = support / "models-e4b-gguf.previous";
  const fs::path backup = temp.path() / "backup";
  auto shell = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
  auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
  const PersonRow rows[] = {
      {"a_tar_round_trip",
       [&](const fs::path& folder, const fs::path&) {
         const fs::path tarball = temp.path() / "earlier.tar";
         shell("tar -C " + quoted(folder.parent_path()) + " -cf " + quoted(tarball) + " " +
               quoted(folder.filename()) + " && rm -rf " + quoted(folder) + " && tar -C " +
               quoted(folder.parent_path()) + " -xf " + quoted(tarball));
       }},
      {"a_hard_linked_backup",
       [&](const fs::path& folder, const fs::path&) { shell("cp -al " + quoted(folder) + " " + quoted(backup)); }},
      {"a_change_of_owner",
       [&](const fs::path& folder, const fs::path&) {
         shell("chown -R " + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + " " + quoted(folder));
       }},
  };
  for (const auto& row : rows) {
    for (const bool by_install : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (by_install ? ", an install first" : ", the next start"));
      fs::remove_all(support);
      fs::remove_all(backup);
      install_earlier(set);
      stopped_install(ModelInstaller::PromoteStep::after_renames);
      struct stat recorded {};
      ASSERT_EQ(::lstat(previous.c_str(), &recorded), 0);
      row.change(previous, {});
      struct stat now {};
      ASSERT_EQ(::lstat(previous.c_str(), &now), 0);
      // A round trip may give the folder its old inode or another.
      const std::string why = now.st_ino == recorded.st_ino ? kChanged : kReplaced;
      const auto made = test::snapshot(previous);

      const Start start = by_install ? start_program(server.base_url(), destination.string())
                                     : start_program(kUnreachable);
      EXPECT_EQ(start.code, 0);
      EXPECT_NE(start.log.find(left_line(previous, why)), std::string::npos) << start.log;
      EXPECT_NE(start.log.find(kept_alert(left_message(previous, why))), std::string::npos) << start.log;
      EXPECT_EQ(start.log.find("[install] removed"), std::string::npos) << start.log;
      EXPECT_EQ(test::snapshot(previous), made);
      expect_installed(set);
      expect_no_note();
      const Start again = start_program(kUnreachable);
      EXPECT_EQ(again.applications, 1);
      EXPECT_EQ(again.log.find("[install]"), std::string::npos) << again.log;
      EXPECT_EQ(again.log.find("was kept"), std::string::npos) << again.log;
      EXPECT_EQ(test::snapshot(previous), made);
    }
  }
}

// What a person adds inside the earlier install that a stopped run set aside while its mark
// stays as it was (a note, `cp -an` or `rsync --ignore-existing` of a folder of theirs into it,
// a file of theirs put in place of one of the install's) is theirs: the next start and the
// menu's removal take the files the install put there and the folders that this empties, and
// keep the folder with the rest; the start says so, once.
TEST_F(Installer, WhatAPersonAddsInsideAnEarlierInstallIsKept) {
  const ModelSet set = test::e4b_model_set();
  const fs::path previous = support / "models-e4b-gguf.previous";
  const fs::path theirs = temp.path() / "theirs";
  auto shell = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
  const bool rsync = std::system("command -v rsync >/dev/null 2>&1") == 0;
  const PersonRow rows[] = {
      {"a_note", [](const fs::path& folder, const fs::path&) { test::write_file(folder / "notes.txt", "mine"); }},
      {"cp_an_of_a_folder",
       [&](const fs::path& folder, const fs::path& from) {
         shell("cp -an '" + from.string() + "/.' '" + folder.string() + "/'");
       }},
      {"rsync_ignore_existing",
       [&](const fs::path& folder, const fs::path& from) {
         shell("rsync -a --ignore-existing '" + from.string() + "/' '" + folder.string() + "/'");
       }},
      {"a_file_of_theirs_in_place_of_the_installs",
       [](const fs::path& folder, const fs::path&) { test::write_file(folder / "asr/config.json", "{\"mine\":1}"); }},
  };
  for (const auto& row : rows) {
    if (row.name == std::string("rsync_ignore_existing") && !rsync) {
      std::printf("skipped %s: no rsync here\n", row.name);
      continue;
    }
    for (const bool by_menu : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (by_menu ? ", the menu's removal" : ", the next start"));
      fs::remove_all(support);
      fs::remove_all(theirs);
      // Theirs has a name of the install's, which a copy that adds nothing over it leaves alone.
      for (const char* name : {"letters/mine.txt", "asr/notes.txt", "a.bin"}) test::write_file(theirs / name, "mine");
      install_earlier(set);
      stopped_install(ModelInstaller::PromoteStep::after_renames);
      const auto installed = test::snapshot(previous);
      row.change(previous, theirs);
      // What is theirs: what the install did not put there, and the folders it is in.
      std::map<std::string, std::uintmax_t> kept;
      for (const auto& [path, size] : test::snapshot(previous)) {
        const auto it = installed.find(path);
        if (it != installed.end() && it->second == size) continue;
        kept[path] = size;
        for (fs::path above = fs::path(path).parent_path(); !above.empty(); above = above.parent_path())
          kept[above.string()] = 0;
      }
      ASSERT_FALSE(kept.empty());

      if (by_menu) {
        const std::string log = remove_by_menu();
        EXPECT_NE(log.find(left_line(previous, kAdded)), std::string::npos) << log;
        EXPECT_EQ(siblings(), std::vector<std::string>{previous.filename().string()});
      } else {
        const Start start = start_program(kUnreachable);
        EXPECT_EQ(start.applications, 1);
        EXPECT_NE(start.log.find(left_line(previous, kAdded)), std::string::npos) << start.log;
        EXPECT_NE(start.log.find(kept_alert(left_message(previous, kAdded))), std::string::npos) << start.log;
        expect_no_note();
        const Start again = start_program(kUnreachable);
        EXPECT_EQ(again.log.find("[install]"), std::string::npos) << again.log;
        EXPECT_EQ(again.log.find("was kept"), std::string::npos) << again.log;
      }
      EXPECT_EQ(test::snapshot(previous), kept);
    }
  }
}

// A staging folder, or a folder in it, that stands but cannot be written ends the run with the
// path that could not be written and the system's reason.
TEST_F(Installer, AFolderInStagingThatCannotBeWrittenIsNamedWithItsReason) {
  const ModelSet set = test::e4b_model_set();
  serve_set(set, test::manifest_for(set));
  struct Row {
    const char* name;
    const char* locked;  // made immutable, inside staging ("" for staging itself)
    fs::path named;      // what the message names
  };
  const Row rows[] = {
      {"staging_itself", "", staging / "asr"},
      {"a_folder_in_it", "asr", staging / "asr/config.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(support);
    const fs::path locked = staging / row.locked;
    fs::create_directories(locked);
    if (!test::set_immutable(locked, true)) {
      std::printf("skipped: no immutable folders here\n");
      continue;
    }
    const InstallRun run = install();
    test::set_immutable(locked, false);
    EXPECT_FALSE(run.succeeded);
    EXPECT_EQ(run.message, "cannot write " + row.named.string() + ": " +
                               std::error_code(EPERM, std::generic_category()).message());
    EXPECT_EQ(server.count(url_path_escape("asr/config.json")), 0u);
  }
}

// Checking a stopped run's download reads it whole, seconds for a model of gigabytes: a stop
// in the middle ends the start at once, with nothing moved, and a later start checks it again.
TEST_F(Installer, AStopEndsTheStartWhileItReadsAStoppedDownload) {
  const ModelSet set = test::e4b_model_set();
  install_earlier(set);
  // A sparse model of 4 GiB: its digest is that of as many zero bytes.
  const std::uint64_t huge = 4ull << 30;
  const std::string big = "gemma-e4b-gguf/huge.bin";
  json manifest = test::manifest_for(set);
  manifest["files"].push_back({{"path", big}, {"bytes", huge},
                               {"sha256", "8479e43911dc45e89f934fe48d01297e16f51d17aa561d4d1c216b1ae0fcddca"}});
  server.put(kManifest, {manifest.dump()});
  fs::create_directories((staging / big).parent_path());
  {
    std::FILE* out = std::fopen((staging / big).c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(::ftruncate(fileno(out), static_cast<off_t>(huge)), 0);
    std::fclose(out);
  }
  stopped_install(ModelInstaller::PromoteStep::between_renames);
  ASSERT_TRUE(fs::exists(staging / ".quorin-installed"));
  const auto left = siblings();

  auto stop = std::make_shared<StopRequest>();
  std::chrono::steady_clock::time_point asked;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asked = std::chrono::steady_clock::now();
    stop->request();
  });
  const Start start = start_program(kUnreachable, {}, stop);
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(start.code, 0);
  EXPECT_EQ(start.applications, 0);
  EXPECT_NE(start.log.find(kStoppedDuringStartUpLine), std::string::npos) << start.log;
  // The whole read takes seconds.
  EXPECT_LT(seconds_between(asked, ended), 1.0);
  EXPECT_EQ(siblings(), left);
  EXPECT_TRUE(fs::exists(staging / ".quorin-installed"));
  EXPECT_EQ(start.log.find("[install]"), std::string::npos) << start.log;
}

TEST(InstallerFiles, DigestOfAFileMatchesSha256sum) {
  TempFolder temp;
  const fs::path file = temp.path() / "nine-mib.bin";
  test::write_file(file, test::bytes_of(9u << 20, 11));
  std::string expected;
  {
    std::FILE* pipe = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    expected.assign(line, 64);
  }
  const std::atomic<bool> running{false};
  EXPECT_EQ(sha256_file_hex(file.string(), running), expected);
  const std::atomic<bool> cancelled{true};
  EXPECT_NE(sha256_file_hex(file.string(), cancelled), expected);
  EXPECT_EQ(sha256_file_hex((temp.path() / "absent").string(), running), "");
  EXPECT_EQ(file_size_at(file.string()), 9u << 20);
  EXPECT_EQ(file_size_at((temp.path() / "absent").string()), 0u);
}

TEST(InstallerFiles, UrlComponentsAreEscaped) {
  const std::pair<const char*, const char*> rows[] = {
      {"asr/model.safetensors", "asr/model.safetensors"},
      {"a b/c#d", "a%20b/c%23d"},
      {"100%?x=1&y", "100%25%3Fx%3D1%26y"},
      {"voix/\xc3\xa9t\xc3\xa9.bin", "voix/%C3%A9t%C3%A9.bin"},
      {"tilde~_-.", "tilde~_-."},
  };
  for (const auto& [raw, escaped] : rows) EXPECT_EQ(url_path_escape(raw), escaped) << raw;
}

TEST(InstallerFiles, BaseUrlAndReuseFolder) {
  EXPECT_EQ(download_base_url("http://127.0.0.1:9/models"), "http://127.0.0.1:9/models");
  EXPECT_EQ(download_base_url(""), download_base_url(nullptr));
  EXPECT_EQ(download_base_url(nullptr).rfind("https://", 0), 0u);
  EXPECT_EQ(reuse_folder_for("/s/QuorinNativePreview/models-e4b-gguf", kE4bProfile),
            "/s/QuorinNativePreview/models");
  EXPECT_EQ(reuse_folder_for("/s/QuorinNativePreview/models", kFullProfile),
            "/s/QuorinNativePreview/models-e4b-gguf");
}

}  // namespace
}  // namespace quorin::app
