// A stop asked for while the shell without windows is still starting: before the application
// runs, during the first-run download and while the core assembles, each ends the start with
// its line in the log and the exit code of a clean end. The signals themselves reach the real
// program in the program tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/entry.h"
#include "app/headless_windows.h"
#include "app/model_removal.h"
#include "app/stop_request.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/scripted_windows.h"
#include "tests/app/test_http_server.h"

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

}  // namespace
}  // namespace quorin::app
