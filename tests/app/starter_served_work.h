// Work the starter's brain does while the program serves, each started from the page socket
// as the jar page starts it and seen from outside to be under way: the system prefix
// prefilled afresh after "begin again", a prefill of words being typed, the prefill of a
// typed message's turn, and a reply that streams. A stop sent then finds the brain in the
// middle of it; the same work run to its end tells what all of it costs the program. Other
// programs' busy loops on the program's CPUs, started at a moment of the caller's choosing,
// make the machine as busy as a person's builds do.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/starter_brain_step.h"
#include "tests/support/busy_programs.h"

namespace quorin::testing {

enum class ServedWork { kBeginAgain, kTyping, kMessagePrefill, kStreamingReply };

inline const char* served_work_name(ServedWork work) {
  switch (work) {
    case ServedWork::kBeginAgain:
      return "the system prefix prefilled again after begin again";
    case ServedWork::kTyping:
      return "a prefill of words being typed";
    case ServedWork::kMessagePrefill:
      return "the prefill of a long typed message's turn";
    case ServedWork::kStreamingReply:
      return "a streaming reply";
  }
  return "";
}

// The program has computed this long since the work was asked for: it is under way. Idle,
// it computes next to nothing; the brain's graph of a prefill costs it several times as much.
inline constexpr double kAtWorkSeconds = 0.6;
// What an idle program computes in half a second at most.
inline constexpr double kIdleSeconds = 0.05;

// A pasted list of numbers: the tokenizer gives every digit a token of its own, so its
// prefill spans several of the brain's batches (of 512 tokens), yet it is short enough for a
// typed message. Its prefill computes at least this many tokens.
inline constexpr int kPastedNumbersTokens = 1500;
inline std::string pasted_numbers() {
  std::string text = "Here are the readings from the meter, please keep them: ";
  for (unsigned value = 48271; text.size() < 2000; value = value * 1103515245u + 12345u) {
    text += std::to_string(value % 100000) + ' ';
  }
  return text;
}

// This thread, and the programs it starts, on the first `count` CPUs it may use until the
// end of the scope; `cpus` lists them.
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
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() { ::sched_setaffinity(0, sizeof before_, &before_); }
  std::vector<int> cpus;

 private:
  cpu_set_t before_;
};

// What a stop during a piece of work found: the time from the signal to the exit and to the
// end of the brain's threads, the exit code, and the CPU seconds the program ran from the
// work's start to the signal and from the signal until its brain was gone (what the rest of
// the teardown costs is the same whatever the brain was doing).
struct StoppedWork {
  double exit_seconds = 0;
  double brain_seconds = 0;
  int code = -1;
  double program_cpu = 0;  // from the work's start until the brain was gone
  double cpu_before = 0;   // from the work's start to the signal
  double cpu_after = 0;    // from the signal until the brain was gone
  bool streamed = false;   // the reply's text had begun to stream before the program ended
};

class ServedBrain {
 public:
  ServedBrain(ProbedStarterPrefix& prefix, PageSocket& socket) : prefix_(prefix), socket_(socket) {}

  // True once the prefill that the page's greeting sets going (the jar's state, a second
  // later) is done and the program has been idle for half a second since.
  bool settled(std::chrono::seconds limit) {
    return socket_.read_until([](const nlohmann::json& m) { return typed(m, "brain_prefill"); }, limit) && quiet(limit);
  }

  // Asks for the work and waits until it is under way (for a reply: until its text streams).
  // The words being typed are sent again each second, as a page sends them while a person
  // types, until the conversation takes them up (it passes them over while it is busy).
  bool start(ServedWork work) {
    count_from_here();
    if (!send(work)) return false;
    if (work == ServedWork::kStreamingReply) {
      return socket_.read_until([](const nlohmann::json& m) { return typed(m, "assistant_delta"); },
                                std::chrono::seconds(120));
    }
    if (work != ServedWork::kTyping) return under_way(std::chrono::seconds(60));
    return under_way(std::chrono::seconds(60), [&] { send(work); });
  }

  // What the program spends from here on counts as the work's (`stop` reports it).
  void count_from_here() { started_cpu_ = prefix_.program_cpu_seconds(); }
  // True once the program has computed for a moment since `count_from_here`; `again`, when
  // given, is called each second until then.
  bool under_way(std::chrono::seconds limit, const std::function<void()>& again = {}) {
    auto last = std::chrono::steady_clock::now();
    return eventually(
               [&] {
                 if (prefix_.program_cpu_seconds() - started_cpu_ >= kAtWorkSeconds || !prefix_.running()) {
                   return true;
                 }
                 if (again && std::chrono::steady_clock::now() - last >= std::chrono::seconds(1)) {
                   again();
                   last = std::chrono::steady_clock::now();
                 }
                 return false;
               },
               limit) &&
           prefix_.running();
  }

  // Runs begin again or the typed words' prefill to its end, which the page is told; the
  // CPU seconds the program spent on it, none when the page heard no end within `limit`.
  // `ended` gets the message that told the end.
  std::optional<double> run_to_end(ServedWork work, std::chrono::seconds limit, std::string* ended = nullptr) {
    if (work != ServedWork::kBeginAgain && work != ServedWork::kTyping) return std::nullopt;
    started_cpu_ = prefix_.program_cpu_seconds();
    if (!send(work)) return std::nullopt;
    const auto end = [work](const nlohmann::json& m) {
      if (work == ServedWork::kBeginAgain) return typed(m, "begin_again_done");
      // Not the end of another prefill that the typed words replaced.
      return typed(m, "brain_prefill") && !m.value("skipped", true) &&
             m.value("tokens", 0) - m.value("reused", 0) >= kPastedNumbersTokens;
    };
    // Typed words the conversation passed over are sent again, as in `start`.
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (socket_.read_until(end, std::chrono::seconds(1))) {
        if (ended) *ended = socket_.seen.back();
        return prefix_.program_cpu_seconds() - started_cpu_;
      }
      if (work == ServedWork::kTyping) send(work);
    }
    return std::nullopt;
  }

  // SIGTERM, and the program watched until it ends.
  StoppedWork stop(std::chrono::seconds limit) {
    StoppedWork out;
    const double signalled_cpu = prefix_.program_cpu_seconds();
    double brain_ended = signalled_cpu;
    const auto signalled = std::chrono::steady_clock::now();
    prefix_.signal(SIGTERM);
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(); };
    while (prefix_.running() && std::chrono::steady_clock::now() - signalled < limit) {
      // Read before the look at the brain's threads: a reading they were there after is theirs.
      const double cpu = prefix_.program_cpu_seconds();
      const double seconds = since();
      if (prefix_.brain_step() == BrainStep::kContext) {
        brain_ended = cpu;
        out.brain_seconds = seconds;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.exit_seconds = since();
    out.program_cpu = brain_ended - started_cpu_;
    out.cpu_before = signalled_cpu - started_cpu_;
    out.cpu_after = brain_ended - signalled_cpu;
    out.code = prefix_.wait_exit(limit);
    // What the program sent before it ended is still in the socket.
    take_frames(100);
    out.streamed = streamed();
    return out;
  }

  // The frames that come within `ms`, and those right behind them, kept with the socket's
  // others and each handed to `each`.
  void take_frames(int ms, const std::function<void(const nlohmann::json&)>& each = {}) {
    while (const auto frame = socket_.page.read_frame(std::chrono::milliseconds(ms))) {
      ms = 0;
      if (frame->opcode != 1) continue;
      socket_.seen.push_back(frame->payload);
      const nlohmann::json message = nlohmann::json::parse(frame->payload, nullptr, false);
      if (each && message.is_object()) each(message);
    }
  }

 private:
  // The program has been idle for half a second.
  bool quiet(std::chrono::seconds limit) const {
    double from = prefix_.program_cpu_seconds();
    auto since = std::chrono::steady_clock::now();
    return eventually(
        [&] {
          const double now = prefix_.program_cpu_seconds();
          if (now - from > kIdleSeconds) {
            from = now;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(500);
        },
        limit);
  }
  bool send(ServedWork work) {
    switch (work) {
      case ServedWork::kBeginAgain:
        return socket_.send(R"({"type":"begin_again","requestId":"begin-1"})");
      case ServedWork::kTyping:
        return socket_.send(nlohmann::json{{"type", "human_typing"}, {"text", pasted_numbers()}}.dump());
      case ServedWork::kMessagePrefill:
        return socket_.send(nlohmann::json{{"type", "text_message"}, {"text", pasted_numbers()}}.dump());
      case ServedWork::kStreamingReply:
        return socket_.send(nlohmann::json{{"type", "text_message"}, {"text", "Tell me a long story about the sea."}}.dump());
    }
    return false;
  }
  bool streamed() const {
    return std::any_of(socket_.seen.begin(), socket_.seen.end(), [](const std::string& frame) {
      return frame.find(R"("type":"assistant_delta")") != std::string::npos;
    });
  }

  ProbedStarterPrefix& prefix_;
  PageSocket& socket_;
  double started_cpu_ = 0;
};

}  // namespace quorin::testing
