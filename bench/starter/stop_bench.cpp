// A stop at any moment of the start, as a user meets it on a busy machine: the real program
// on the starter, pinned to four CPUs that four other processes keep busy, started cold and
// sent SIGTERM at moments spread over its start; for each, the time from the signal to the
// program's exit, its exit code, and the step the start was in: the last line the program
// had logged and, within the conversation's build, which logs nothing between its first
// line and its last, how far the brain's load was (starter_brain_step.h). One start to
// serving first gives the spread and the steps' times.
//
// A stop in the start's prefill of the system prefix, with the busy programs running from
// before the start, or started 0.5 s or 10 s before that prefill on CPUs that were quiet.
//
// And a stop while it serves, in the middle of the work its page sets going
// (starter_served_work.h): the system prefix prefilled again after begin again, words being
// typed, a long typed message's turn and a streaming reply; a few rounds of each
// (QUORIN_BENCH_ROUNDS, 4 by default), and the time each prefill takes when it runs to its
// end. The busy programs run from before the start, or, for the prefills, start after the
// program has settled and sat idle, 0.5 s or 10 s before the work: the load a person's build
// makes while the companion waits. The context a contemplation installs again is not among
// them: on these CPUs the contemplation's first review ends cancelled, so no install follows.
// Every case runs with the program's default thread counts.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rounds.h"
#include "tests/app/starter_brain_step.h"
#include "tests/app/starter_served_work.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorin::testing::BusyPrograms;
using quorin::testing::PageSocket;
using quorin::testing::Pinned;
using quorin::testing::ProbedStarterPrefix;
using quorin::testing::ServedBrain;
using quorin::testing::ServedWork;
using quorin::testing::StarterPrefix;

constexpr int kCpus = 4;
constexpr int kStops = 24;
constexpr int kRounds = 4;

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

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
    const BusyPrograms busy(pinned.cpus);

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


// When the busy programs start: before the program, or on CPUs that were quiet, `lead`
// seconds before the work (while a serving program sits idle).
struct Load {
  const char* name;
  bool steady = false;
  double lead = 0;
};
constexpr Load kLoads[] = {
    {"busy from before its start", true, 0},
    {"busy from 0.5 s before the work, quiet before", false, 0.5},
    {"busy from 10 s before the work, quiet before", false, 10},
};

struct Stopped {
  double to_exit = -1;  // -1: the case was not reached
  int code = 0;
  bool stopped_line = false;
};

// A table row: the stops of its rounds, each as exit seconds, code and whether the log has
// the stop's line; the row's slowest exit, -1 when no round reached the case.
double print_row(const std::string& name, const std::vector<Stopped>& stops) {
  std::string row;
  double worst = -1;
  for (const Stopped& stop : stops) {
    char cell[64];
    if (stop.to_exit < 0) {
      std::snprintf(cell, sizeof cell, "  -");
    } else {
      std::snprintf(cell, sizeof cell, "  %.2f %d %s", stop.to_exit, stop.code, stop.stopped_line ? "yes" : "no");
      worst = std::max(worst, stop.to_exit);
    }
    row += cell;
  }
  std::printf("  %-100s%s\n", name.c_str(), row.c_str());
  return worst;
}

// How long a start takes until its brain's context step (its warm-up and the system
// prefix's prefill), on the CPUs as they are; 0 when it never got there.
double seconds_to_the_context() {
  ProbedStarterPrefix prefix;
  const auto launched = Clock::now();
  prefix.launch({"QUORIN_LLAMA_THREADS="});
  while (prefix.running() && prefix.brain_step() < quorin::testing::BrainStep::kContext && seconds_since(launched) < 300) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = prefix.running() ? seconds_since(launched) : 0;
  prefix.terminate(std::chrono::seconds(60));
  return seconds;
}

// SIGTERM a second into the start's context step, in which the brain warms up in a moment
// and then prefills its system prefix. A lead longer than the start to that step starts the
// busy programs before the launch.
void BM_StopInTheStartsPrefill(benchmark::State& state) {
  for (auto _ : state) {
    Pinned pinned(kCpus);
    const double quiet = seconds_to_the_context();
    std::printf("\nA start to its brain's context step on %d quiet CPUs: %.2f s\n", kCpus, quiet);
    std::printf("\nSIGTERM 1 s into the start's prefill of the system prefix (%d CPUs, default threads):\n", kCpus);
    std::printf("  %-100s  %s\n", "load", "exit (s), code, stopped line; - not reached");
    double worst = 0;
    for (const Load& load : kLoads) {
      std::vector<Stopped> stops;
      for (int round = 0; round < quorin::bench::rounds(kRounds); ++round) {
        Stopped stop;
        std::optional<BusyPrograms> busy;
        const double busy_at = quiet - load.lead;
        if (load.steady || busy_at < 0) busy.emplace(pinned.cpus);
        if (!load.steady && busy_at < 0) std::this_thread::sleep_for(std::chrono::duration<double>(-busy_at));
        ProbedStarterPrefix prefix;
        const auto launched = Clock::now();
        prefix.launch({"QUORIN_LLAMA_THREADS="});
        std::optional<Clock::time_point> in_context;
        while (prefix.running() && seconds_since(launched) < 300) {
          if (!busy && seconds_since(launched) >= busy_at) busy.emplace(pinned.cpus);
          if (!in_context && prefix.brain_step() == quorin::testing::BrainStep::kContext) in_context = Clock::now();
          if (in_context && seconds_since(*in_context) >= 1.0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (in_context && prefix.running() && !prefix.serving()) {
          stop.code = prefix.terminate(std::chrono::seconds(60), &stop.to_exit);
          stop.stopped_line =
              prefix.started_log().find("Native preview: stopped during start-up\n") != std::string::npos;
        } else {
          prefix.terminate(std::chrono::seconds(60));
        }
        stops.push_back(stop);
      }
      worst = std::max(worst, print_row(load.name, stops));
    }
    state.counters["worst_exit_s"] = worst;
    state.SetIterationTime(worst);
  }
}

BENCHMARK(BM_StopInTheStartsPrefill)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_StopWhileServing(benchmark::State& state) {
  for (auto _ : state) {
    Pinned pinned(kCpus);

    struct Case {
      ServedWork work;
      const Load& load;
    };
    std::vector<Case> cases;
    for (const Load& load : kLoads) {
      for (const ServedWork work : {ServedWork::kBeginAgain, ServedWork::kTyping, ServedWork::kMessagePrefill}) {
        cases.push_back({work, load});
      }
    }
    cases.push_back({ServedWork::kStreamingReply, kLoads[0]});

    // Each prefill run to its end once, for what a stop that waited for it would wait.
    std::printf("\nServed work run to its end on %d busy CPUs:\n", kCpus);
    for (const ServedWork work : {ServedWork::kBeginAgain, ServedWork::kTyping}) {
      const BusyPrograms busy(pinned.cpus);
      ProbedStarterPrefix prefix;
      prefix.launch({"QUORIN_LLAMA_THREADS="});
      if (!prefix.wait_serving(std::chrono::seconds(300))) continue;
      PageSocket socket(prefix);
      ServedBrain brain(prefix, socket);
      if (!socket.opened || !brain.settled(std::chrono::seconds(120))) continue;
      const auto from = Clock::now();
      const bool whole = brain.run_to_end(work, std::chrono::seconds(600)).has_value();
      std::printf("  %-60s %s %.2f s\n", quorin::testing::served_work_name(work), whole ? "" : "(no end seen)",
                  seconds_since(from));
      prefix.terminate(std::chrono::seconds(60));
    }

    std::vector<std::vector<Stopped>> stops(cases.size());
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (int round = 0; round < quorin::bench::rounds(kRounds); ++round) {
        Stopped stop;
        std::optional<BusyPrograms> busy;
        if (cases[c].load.steady) busy.emplace(pinned.cpus);
        ProbedStarterPrefix prefix;
        prefix.launch({"QUORIN_LLAMA_THREADS="});
        if (prefix.wait_serving(std::chrono::seconds(300))) {
          PageSocket socket(prefix);
          ServedBrain brain(prefix, socket);
          if (socket.opened && brain.settled(std::chrono::seconds(120))) {
            if (!busy) {
              busy.emplace(pinned.cpus);
              std::this_thread::sleep_for(std::chrono::duration<double>(cases[c].load.lead));
            }
            if (brain.start(cases[c].work)) {
              const quorin::testing::StoppedWork stopped = brain.stop(std::chrono::seconds(60));
              stop.to_exit = stopped.exit_seconds;
              stop.code = stopped.code;
              stop.stopped_line = prefix.started_log().find("Native preview: stopped\n") != std::string::npos;
            }
          }
        }
        if (prefix.running()) prefix.terminate(std::chrono::seconds(60));
        stops[c].push_back(stop);
      }
    }

    std::printf("\nSIGTERM while serving, in the middle of the page's work (%d CPUs, default threads):\n", kCpus);
    std::printf("  %-100s  %s\n", "work in hand, load", "exit (s), code, stopped line; - not reached");
    double worst = 0;
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const std::string name = std::string(quorin::testing::served_work_name(cases[c].work)) + ", " + cases[c].load.name;
      worst = std::max(worst, print_row(name, stops[c]));
    }
    state.counters["worst_exit_s"] = worst;
    state.SetIterationTime(worst);
  }
}

BENCHMARK(BM_StopWhileServing)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
