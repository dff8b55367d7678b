// A stop at any moment of the start, as a user meets it on a busy machine: the real program
// on the starter, pinned to four CPUs that four other processes keep busy, started cold and
// sent SIGTERM at moments spread over its start; for each, the time from the signal to the
// program's exit, its exit code, and the step the start was in: the last line the program
// had logged and, within the conversation's build, which logs nothing between its first
// line and its last, how far the brain's load was (starter_brain_step.h). One start to
// serving first gives the spread and the steps' times.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/spinner.h"
#include "tests/app/starter_brain_step.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorin::testing::ProbedStarterPrefix;
using quorin::testing::StarterPrefix;

constexpr int kCpus = 4;
constexpr int kStops = 24;

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// This thread (and the programs it starts) on the first `count` CPUs it may use, until the
// end of the scope; the CPUs are listed for the spinners.
class Pinned {
 public:
  explicit Pinned(int count) {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus.size()) < count; ++cpu) {
      if (!CPU_ISSET(cpu, &before_)) continue;
      CPU_SET(cpu, &narrow);
      cpus.push_back(cpu);
    }
    ::sched_setaffinity(0, sizeof narrow, &narrow);
  }
  ~Pinned() { ::sched_setaffinity(0, sizeof before_, &before_); }
  std::vector<int> cpus;

 private:
  cpu_set_t before_;
};

// The lines a start logs, each with the time it was first seen since the launch.
struct Timeline {
  std::vector<std::pair<double, std::string>> lines;
  std::size_t taken = 0;  // bytes of the log already split into lines

  void read(const StarterPrefix& prefix, double at) {
    const std::string log = prefix.started_log();
    for (std::size_t end; (end = log.find('\n', taken)) != std::string::npos; taken = end + 1) {
      lines.emplace_back(at, log.substr(taken, end - taken));
    }
  }
  // The step a moment fell in: the last line logged before it, cut to its first words. The
  // sound-event model's library logs last before the speech recognizer and the end-of-turn
  // model load, which log nothing.
  std::string step_at(double at) const {
    std::string line = "(nothing logged yet)";
    for (const auto& [when, text] : lines) {
      if (when <= at) line = text;
    }
    if (line.starts_with("INFO: ") || line.starts_with("WARNING: ")) return "speech recognizer, end-of-turn model";
    return line.substr(0, 60);
  }
};

// Polls the log every 5 ms until `done` or `limit` seconds.
template <typename Done>
void follow(const StarterPrefix& prefix, Timeline& timeline, Clock::time_point launched, double limit, Done&& done) {
  while (seconds_since(launched) < limit && !done()) {
    timeline.read(prefix, seconds_since(launched));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  timeline.read(prefix, seconds_since(launched));
}

struct Stop {
  double at = 0;        // since the launch
  double to_exit = 0;   // from the signal
  int code = 0;
  bool stopped_line = false;
  std::string step;
};

void BM_StopDuringTheStart(benchmark::State& state) {
  for (auto _ : state) {
    Pinned pinned(kCpus);
    std::vector<std::unique_ptr<quorin::bench::Spinner>> busy;
    for (const int cpu : pinned.cpus) busy.push_back(std::make_unique<quorin::bench::Spinner>(cpu));

    // One start to serving: the steps' times and the length of the start.
    double serving = 0;
    {
      ProbedStarterPrefix prefix;
      Timeline timeline;
      const auto launched = Clock::now();
      prefix.launch({"QUORIN_LLAMA_THREADS="});
      // With the brain's progress beside the lines, once the conversation's build begins.
      std::string step;
      follow(prefix, timeline, launched, 300, [&] {
        const std::string log = prefix.started_log();
        const bool building = log.find(" scripted voice clips ") != std::string::npos &&
                              log.find(") and TTS ready in ") == std::string::npos;
        if (building && brain_step_name(prefix.brain_step()) != step) {
          step = brain_step_name(prefix.brain_step());
          timeline.lines.emplace_back(seconds_since(launched), "  (" + step + ")");
        }
        return prefix.serving() || !prefix.running();
      });
      serving = seconds_since(launched);
      prefix.terminate(std::chrono::seconds(30));
      std::printf("\nA start to serving on %d busy CPUs, %.2f s:\n", kCpus, serving);
      for (const auto& [when, text] : timeline.lines) std::printf("  %6.2f s  %.100s\n", when, text.c_str());
      if (!prefix.serving()) {
        state.SkipWithError("the program did not serve");
        return;
      }
    }

    std::vector<Stop> stops;
    for (int i = 0; i < kStops; ++i) {
      ProbedStarterPrefix prefix;
      Timeline timeline;
      Stop stop;
      stop.at = serving * (i + 0.5) / kStops;
      const auto launched = Clock::now();
      prefix.launch({"QUORIN_LLAMA_THREADS="});
      follow(prefix, timeline, launched, stop.at, [] { return false; });
      stop.step = timeline.step_at(seconds_since(launched));
      if (stop.step.find(" scripted voice clips ") != std::string::npos) {
        stop.step = std::string("conversation: ") + brain_step_name(prefix.brain_step());
      }
      stop.code = prefix.terminate(std::chrono::seconds(60), &stop.to_exit);
      timeline.read(prefix, seconds_since(launched));
      stop.stopped_line = prefix.started_log().find("Native preview: stopped during start-up\n") != std::string::npos;
      stops.push_back(stop);
    }

    std::printf("\nSIGTERM at spread moments of the start (%d CPUs, %d of them busy):\n", kCpus, kCpus);
    std::printf("  %7s  %8s  %4s  %7s  %s\n", "at (s)", "exit (s)", "code", "stopped", "step in progress (last line)");
    double worst = 0, sum = 0;
    for (const Stop& stop : stops) {
      std::printf("  %7.2f  %8.2f  %4d  %7s  %s\n", stop.at, stop.to_exit, stop.code, stop.stopped_line ? "yes" : "no",
                  stop.step.c_str());
      worst = std::max(worst, stop.to_exit);
      sum += stop.to_exit;
    }
    state.counters["serving_s"] = serving;
    state.counters["worst_exit_s"] = worst;
    state.counters["mean_exit_s"] = sum / static_cast<double>(stops.size());
    state.SetIterationTime(worst);
  }
}

BENCHMARK(BM_StopDuringTheStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
