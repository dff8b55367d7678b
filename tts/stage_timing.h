// Latency instrumentation of the speech engine: running statistics per named
// stage and a per-stream record of when each stage was reached before the
// first audio. Both sleep behind one process-wide switch that starts off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorin::pocket {

struct StageStat {
  std::string name;
  double total_ms = 0.0;
  std::int32_t count = 0;
  double min_ms = 1e9;
  double max_ms = 0.0;
};

class StageProfile {
 public:
  // The one profile of the process.
  static StageProfile& instance();

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // For developers and tests only: nothing in the program turns it on.
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  void record(const std::string& name, double ms);
  std::unordered_map<std::string, StageStat> snapshot() const;
  void clear();

 private:
  mutable std::mutex mutex_;  // timers end on the worker and the generation threads
  std::unordered_map<std::string, StageStat> stages_;
  std::atomic<bool> enabled_{false};
};

// Times one run of a stage; records it at the end of its scope, also on an exception.
class ScopedStage {
 public:
  explicit ScopedStage(std::string name, StageProfile& profile = StageProfile::instance());
  ~ScopedStage();
  ScopedStage(const ScopedStage&) = delete;
  ScopedStage& operator=(const ScopedStage&) = delete;

 private:
  StageProfile& profile_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

struct StageMark {
  const char* stage;  // a static literal
  double ms;
};

// When each stage of one stream was reached, for the first-chunk report.
class FirstChunkStages {
 public:
  explicit FirstChunkStages(bool enabled = StageProfile::instance().enabled());
  void mark(const char* stage);
  // Writes the report to standard error once per stream (`printed` is the stream's flag).
  void report(bool& printed);
  std::vector<StageMark> marks() const;
  bool enabled() const { return enabled_; }
  // The report's text for these marks.
  static std::string format(const std::vector<StageMark>& marks);

 private:
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex lock_;
  std::vector<StageMark> marks_;
};

}  // namespace quorin::pocket
