// A stop just after a reply's end, as a user meets it: the real program on the starter with
// its default thread counts on the CPUs the benchmark may use (`taskset -c 0-3` for the four
// of the figures), a typed message answered, and SIGTERM 0, 50 or 100 ms after the reply's
// text ended, on quiet CPUs, beside a busy program on each CPU that ran from before the
// start, and beside one on each that starts as the reply ends. For each round, the time
// from the signal to the exit, the exit code, whether the exchange was on disk, and from
// /proc what ran after the signal: how long the brain's worker went on (it records the
// finished turn) and the CPU time of the speech worker's threads, and the teardown from the
// brain's end to the exit. QUORIN_BENCH_ROUNDS rounds of each (2 by default).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rounds.h"
#include "tests/app/starter_program.h"
#include "tests/support/busy_programs.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorin::testing::BusyPrograms;
using quorin::testing::PageSocket;
using quorin::testing::StarterPrefix;

constexpr int kRounds = 2;

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::string first_line(const std::string& path) {
  std::string line;
  std::getline(std::ifstream(path), line);
  return line;
}

// The threads of a process by id: name and seconds run so far.
std::map<long, std::pair<std::string, double>> threads_of(pid_t pid) {
  std::map<long, std::pair<std::string, double>> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = task + "/" + entry->d_name;
    double nanoseconds = 0;
    std::istringstream(first_line(base + "/schedstat")) >> nanoseconds;
    out[std::atol(entry->d_name)] = {first_line(base + "/comm"), nanoseconds / 1e9};
  }
  ::closedir(dir);
  return out;
}

// What the program's threads did from the signal to the exit, sampled every 2 ms.
struct AfterSignal {
  double brain_ends = 0;   // the brain's worker last seen alive, seconds after the signal
  double speech_cpu = 0;   // CPU seconds of the speech worker's threads after the signal
  std::map<long, double> at_signal;

  void sample(pid_t pid, double at) {
    for (const auto& [id, named] : threads_of(pid)) {
      const auto [name, ran] = named;
      if (at == 0) {
        at_signal[id] = ran;
        continue;
      }
      if (name == "quorin-brain") brain_ends = at;
      if (name == "quorin-speech") speech_cpu = std::max(speech_cpu, ran - at_signal[id]);
    }
  }
};

struct TracedPrefix : StarterPrefix {
  pid_t pid() const { return pid_; }
};

enum class Load { quiet, from_the_start, from_the_reply_end };

const char* load_name(Load load) {
  switch (load) {
    case Load::quiet:
      return "quiet CPUs";
    case Load::from_the_start:
      return "a busy program on each from before the start";
    case Load::from_the_reply_end:
      return "a busy program on each from the reply's end";
  }
  return "";
}

struct Round {
  int delay_ms = 0;
  double to_exit = -1;  // -1: not reached
  int code = -1;
  bool kept = false;
  AfterSignal after;
};

Round stop_after_a_reply(Load load, int delay_ms, const std::vector<int>& cpus) {
  Round round;
  round.delay_ms = delay_ms;
  std::optional<BusyPrograms> busy;
  if (load == Load::from_the_start) busy.emplace(cpus);
  TracedPrefix prefix;
  prefix.launch({"QUORIN_LLAMA_THREADS="});
  if (!prefix.wait_serving(std::chrono::seconds(300))) return round;
  PageSocket socket(prefix);
  socket.send(R"({"type":"world","emotions":{"trust":0.4},"block":"mood=calm\n"})");
  socket.send(R"({"type":"routine_result","status":"completed","id":"r1","name":"drink"})");
  const quorin::testing::Reply reply = quorin::testing::ask(socket, "My name is Robin and I brought you a ball.");
  if (reply.done.empty()) return round;
  if (load == Load::from_the_reply_end) busy.emplace(cpus);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  const auto asked = Clock::now();
  round.after.sample(prefix.pid(), 0);
  ::kill(prefix.pid(), SIGTERM);
  int status = 0;
  while (::waitpid(prefix.pid(), &status, WNOHANG) == 0 && seconds_since(asked) < 60) {
    round.after.sample(prefix.pid(), seconds_since(asked));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  round.to_exit = seconds_since(asked);
  round.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string personality = quorin::testing::file_bytes(prefix.data() / "personality.json");
  round.kept = personality.find("Human: My name is Robin") != std::string::npos;
  return round;
}

void BM_StopJustAfterAReplysEnd(benchmark::State& state) {
  for (auto _ : state) {
    // The CPUs this process may use, which the program and the busy programs share.
    const std::vector<int> cpus = quorin::testing::usable_cpus_times(1);
    double worst = 0;
    for (const Load load : {Load::quiet, Load::from_the_start, Load::from_the_reply_end}) {
      std::printf("\nSIGTERM just after a reply's text ended, %zu CPUs, %s, default threads:\n", cpus.size(),
                  load_name(load));
      std::printf("  %8s  %8s  %4s  %8s  %13s  %13s  %11s\n", "delay", "exit (s)", "code", "exchange",
                  "brain on (s)", "teardown (s)", "speech (s)");
      for (const int delay : {0, 50, 100}) {
        for (int r = 0; r < quorin::bench::rounds(kRounds); ++r) {
          const Round round = stop_after_a_reply(load, delay, cpus);
          if (round.to_exit < 0) {
            std::printf("  %5d ms  not reached\n", delay);
            continue;
          }
          std::printf("  %5d ms  %8.2f  %4d  %8s  %13.2f  %13.2f  %11.3f\n", delay, round.to_exit, round.code,
                      round.kept ? "kept" : "LOST", round.after.brain_ends, round.to_exit - round.after.brain_ends,
                      round.after.speech_cpu);
          worst = std::max(worst, round.to_exit);
        }
      }
    }
    state.counters["worst_exit_s"] = worst;
    state.SetIterationTime(worst);
  }
}

BENCHMARK(BM_StopJustAfterAReplysEnd)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
