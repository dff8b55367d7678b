// The real program over the starter in a prefix of its own, started with no argument and no
// display, and its page socket opened with the token of the line the program prints.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/core_fixtures.h"
#include "tests/app/headless_chromium.h"
#include "tests/app/program_folder.h"
#include "tests/app/starter_support.h"

namespace quorin::testing {

constexpr const char* kOpenLine = "Native preview: open the jar at ";

// A prefix with the program, the starter's bundle resources and a models folder of links to
// the starter's models, named by QUORIN_MODELS.
class StarterPrefix : public quorin::testing::ProgramFolder {
 public:
  StarterPrefix() : ProgramFolder(QUORIN_BUILD_PROGRAM) {
    namespace fs = std::filesystem;
    for (const char* item : {"a0.dat", "a1.dat", "a2.dat", "spec.json"}) fs::create_symlink(kStarter / item, bundle() / item);
    const fs::path built = fs::path(QUORIN_BUILD_PROGRAM).parent_path().parent_path() / "share" / "QuorinNativePreview";
    fs::create_symlink(built / "web", bundle() / "web");
    models = quorin::testing::starter_models_copy(dir.path());
  }
  std::filesystem::path data() const { return dir.path() / "data" / "QuorinNativePreview"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Starts the program with no argument and no display; true once it serves. Its language
  // model runs on four threads of the five cores ctest keeps for each of these cases (the
  // fifth for speech and the page), or on half of a smaller machine's cores (at least two):
  // threads that outnumber their cores spin in each other's way.
  // On `terminal`, when given, which it then has for its controlling terminal.
  bool start(const PseudoTerminal* terminal = nullptr) {
    launch({model_threads()}, terminal);
    const auto from = std::chrono::steady_clock::now();
    const bool up = wait_serving(std::chrono::seconds(180));
    std::printf("start to serving: %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
    return up;
  }
  // The setting of the language model's threads that start() gives the program.
  static std::string model_threads() {
    cpu_set_t usable;
    const int cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 2;
    return "QUORIN_LLAMA_THREADS=" + std::to_string(std::clamp(cores / 2, 2, 4));
  }
  // Starts the program with no argument and no display and returns at once. Each of
  // `settings` ("NAME=value") replaces the prefix's own or the test run's value of NAME;
  // "QUORIN_LLAMA_THREADS=" leaves the program to its own counts.
  void launch(const std::vector<std::string>& settings, const PseudoTerminal* terminal = nullptr) {
    log_from_ = file_bytes(log()).size();
    spawn({}, environment(settings), terminal);
  }
  // The environment of a start: the prefix's folders, port and models, with `settings` as
  // launch() takes them.
  std::vector<std::string> environment(const std::vector<std::string>& settings) const {
    std::vector<std::string> env{"HOME=" + (dir.path() / "home").string(),
                                 "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                 "XDG_STATE_HOME=" + (dir.path() / "state").string(),
                                 "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                 "QUORIN_NATIVE_PORT=" + std::to_string(port), "QUORIN_MODELS=" + models.string(),
                                 "PATH=/usr/bin:/bin"};
    for (const std::string& setting : settings) {
      const std::string name = setting.substr(0, setting.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env.push_back(setting);
    }
    return env;
  }
  // True once the program serves, false when it ended or `limit` passed first.
  bool wait_serving(std::chrono::seconds limit) const {
    return eventually([&] { return serving() || !running(); }, limit) && serving();
  }
  // This start's part of the log.
  std::string started_log() const {
    const std::string text = file_bytes(log());
    return text.size() > log_from_ ? text.substr(log_from_) : std::string();
  }
  bool serving() const { return started_log().find("Native preview: serving " + origin() + "\n") != std::string::npos; }
  bool running() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // The address the program printed for the person's browser, empty when none.
  std::string jar_address() const {
    const std::string text = started_log();
    const auto at = text.rfind(kOpenLine);
    if (at == std::string::npos) return {};
    const auto end = text.find('\n', at);
    return text.substr(at + std::strlen(kOpenLine), end - at - std::strlen(kOpenLine));
  }
  // The page socket's target, with the token of the printed address.
  std::string socket_target() const {
    const std::string address = jar_address();
    const auto at = address.find("#token=");
    return at == std::string::npos ? std::string() : "/ws/quorin?token=" + address.substr(at + 7);
  }
  // SIGTERM (or `signal`); the exit code, -1 when it had to be killed after `limit`.
  int terminate(std::chrono::seconds limit, double* seconds = nullptr, int signal = SIGTERM) {
    ::kill(pid_, signal);
    return wait_exit(limit, seconds);
  }
  // The exit code once the program ends, -1 when it had to be killed after `limit` or died of
  // a signal (which it prints); `seconds` gets the time it took.
  int wait_exit(std::chrono::seconds limit, double* seconds = nullptr) {
    const auto asked = std::chrono::steady_clock::now();
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - asked > limit) {
        if (seconds) *seconds = std::chrono::duration<double>(limit).count();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    if (WIFSIGNALED(status)) std::printf("the program died of signal %d\n", WTERMSIG(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string dump() const { return "log:\n" + file_bytes(log()); }
  // This start ended by its stop before it served: the log says so and names no address.
  void expect_stopped_before_serving() const {
    const std::string text = started_log();
    EXPECT_NE(text.find("Native preview: stopped during start-up\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Native preview: serving "), std::string::npos) << text;
  }
  // A start over the same folders after the stopped ones serves and ends on SIGTERM.
  void expect_next_start_serves() {
    ASSERT_TRUE(start()) << dump();
    EXPECT_EQ(terminate(std::chrono::seconds(30)), 0) << dump();
  }

  std::filesystem::path models;

 private:
  std::size_t log_from_ = 0;
};

// The page socket, open and greeted, with the jar shown and summoned as the page reports it.
struct PageSocket {
  explicit PageSocket(const StarterPrefix& prefix) : page(prefix.port) {
    opened = !prefix.socket_target().empty() &&
             quorin::testing::open_page(page, prefix.port, prefix.socket_target(), seen) &&
             page.send(quorin::testing::client_frame(1, R"({"type":"context","text":"mood=calm"})")) &&
             page.send(quorin::testing::client_frame(1, R"({"type":"mode","mode":"jar","summoned":true})"));
  }
  bool send(const std::string& json) { return page.send(quorin::testing::client_frame(1, json)); }
  // Reads text frames until one satisfies `done`; the frames are kept in `seen`.
  bool read_until(const std::function<bool(const nlohmann::json&)>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto frame = page.read_frame(std::chrono::milliseconds(100));
      if (!frame || frame->opcode != 1) continue;
      seen.push_back(frame->payload);
      const auto message = nlohmann::json::parse(frame->payload, nullptr, false);
      if (message.is_object() && done(message)) return true;
    }
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const auto& t : seen) out += t.substr(0, 400) + "\n";
    return out;
  }

  Client page;
  std::vector<std::string> seen;
  bool opened = false;
};

inline bool typed(const nlohmann::json& m, const char* type) { return m.value("type", "") == type; }

struct Reply {
  double first_text_ms = -1;  // from the message to the first streamed text
  double done_ms = -1;        // from the message to the finished reply
  std::string streamed;  // the deltas, joined
  std::string done;      // the finished reply's text
  bool plan_error = false;
  std::string aborted;   // the reason of an abort that ended it
};

// Sends a typed message and reads its reply to the end. Only messages of this message's
// request count: the message itself supersedes a reply still being spoken, whose abort
// comes first.
inline Reply ask(PageSocket& socket, const std::string& text) {
  Reply reply;
  const auto sent = std::chrono::steady_clock::now();
  const auto since = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count(); };
  socket.send(nlohmann::json{{"type", "text_message"}, {"text", text}}.dump());
  std::string request;
  socket.read_until(
      [&](const nlohmann::json& m) {
        if (request.empty() && typed(m, "user_message") && m.value("text", "") == text) request = m.value("requestId", "");
        if (request.empty() || m.value("requestId", "") != request) return false;
        if (typed(m, "assistant_delta") && reply.first_text_ms < 0) reply.first_text_ms = since();
        if (typed(m, "assistant_done")) reply.done_ms = since();
        if (typed(m, "assistant_delta")) reply.streamed += m.value("delta", "");
        if (typed(m, "assistant_error") && m.value("kind", "") == "plan") reply.plan_error = true;
        if (typed(m, "assistant_done")) reply.done = m.value("text", "");
        if (typed(m, "assistant_abort")) reply.aborted = m.value("reason", "(no reason)");
        return typed(m, "assistant_done") || typed(m, "assistant_abort");
      },
      std::chrono::seconds(90));
  return reply;
}

}  // namespace quorin::testing
