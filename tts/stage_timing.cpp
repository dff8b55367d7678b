/*
 * Collects stage durations into a process-wide table and builds a per-stream list of the times at
 * which stages were reached. A ScopedStage hands its duration to the profile when it is destroyed;
 * FirstChunkStages gathers marks and prints them at most once per flag. The profile and the mark
 * list each have a mutex of their own.
 */
#include "tts/stage_timing.h"

#include <charconv>
#include <cstdio>

namespace quorin::pocket {
namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
         1e6;
}

// A value too long for the buffer adds nothing.
void append_fixed3(std::string& out, double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  if (error == std::errc()) out.append(buffer, end);
}

}  // namespace

StageProfile& StageProfile::instance() {
  static StageProfile profile;
  return profile;
}

void StageProfile::record(const std::string& name, double ms) {
  std::lock_guard lock(mutex_);
  // The first record creates the entry, whose starting minimum of 1e9 gives way to any shorter
  // time.
  StageStat& stat = stages_[name];
  stat.name = name;
  stat.total_ms += ms;
  stat.count += 1;
  if (ms < stat.min_ms) stat.min_ms = ms;
  if (ms > stat.max_ms) stat.max_ms = ms;
}

std::unordered_map<std::string, StageStat> StageProfile::snapshot() const {
  std::lock_guard lock(mutex_);
  return stages_;
}

void StageProfile::clear() {
  std::lock_guard lock(mutex_);
  stages_.clear();
}

ScopedStage::ScopedStage(std::string name, StageProfile& profile)
    : profile_(profile), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}

ScopedStage::~ScopedStage() {
  // Asked at the end, so a stage already running when the switch goes on is recorded from its
  // start.
  if (!profile_.enabled()) return;
  // An exception leaving a destructor would end the process.
  try {
    profile_.record(name_, ms_since(start_));
  } catch (...) {
    // A diagnostic never ends a stream.
  }
}

FirstChunkStages::FirstChunkStages(bool enabled) : enabled_(enabled) {
  if (!enabled_) return;
  start_ = std::chrono::steady_clock::now();
  marks_.reserve(16);
}

void FirstChunkStages::mark(const char* stage) {
  if (!enabled_) return;
  // Read before the lock, so waiting for it does not count.
  const double ms = ms_since(start_);
  std::lock_guard lock(lock_);
  marks_.push_back({stage, ms});
}

std::vector<StageMark> FirstChunkStages::marks() const {
  std::lock_guard lock(lock_);
  return marks_;
}

std::string FirstChunkStages::format(const std::vector<StageMark>& marks) {
  std::string out = "  First-chunk stages:\n";
  // Each line shows the time since the start and since the mark before: 12.5 and 20 give +12.500ms
  // and +7.500ms.
  double previous = 0.0;
  for (const StageMark& m : marks) {
    out += "    ";
    std::string name = m.stage;
    if (name.size() < 24) name.append(24 - name.size(), ' ');
    out += name;
    append_fixed3(out, m.ms);
    out += "ms  +";
    append_fixed3(out, m.ms - previous);
    out += "ms\n";
    previous = m.ms;
  }
  return out;
}

void FirstChunkStages::report(bool& printed) {
  if (!enabled_ || printed) return;
  printed = true;
  const std::string text = format(marks());
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace quorin::pocket
