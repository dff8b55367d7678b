// The installer's shared state, held by the installer object and by its running thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/model_installer.h"

namespace quorin::app {

struct ModelInstaller::Impl {
  std::string base_url;
  std::string destination;
  std::string reuse_folder;
  int full_profile = 0;
  std::atomic<bool> cancel_requested{false};
  ProgressCallback on_progress;
  FinishedCallback on_finished;
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> fetched_bytes{0};
  std::uint64_t total_bytes = 0;
  double started_at = 0;  // steady-clock seconds

  std::mutex report_mutex;
  double last_report_at = -1;  // steady-clock seconds of the last posted report
  std::function<bool(PromoteStep)> stop_at;  // the tests' stop seam; empty: never

  std::mutex end_mutex;
  std::condition_variable end_changed;
  bool ended = false;  // under end_mutex: run has returned

  bool stopped_at(PromoteStep step) const { return stop_at && stop_at(step); }

  void run();
  void finish(bool success, std::string message);
  void report_progress(const std::string& label);

  // One file or part: url is the escaped suffix appended to base_url, name is the readable
  // path for labels and messages. resumed is set when the file was continued from a partial.
  bool download_file(const std::string& url, const std::string& name, const std::string& target,
                     std::uint64_t expected, std::uint64_t base, std::string& error,
                     bool* resumed = nullptr);
  // The manifest body; false without one.
  bool fetch_manifest(const std::string& url, std::string& body);
};

double steady_seconds();

}  // namespace quorin::app
