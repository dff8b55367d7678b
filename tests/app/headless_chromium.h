// Headless Chromium driven over its DevTools socket, as a person's browser would be used,
// and a wait for a condition.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_fixture.h"

namespace quorin::testing {

// Asks at once, then every 50 ms, and one last time after the limit, so a condition that came true
// during the final sleep still counts. The limit is checked between calls and does not interrupt
// one that blocks.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Headless Chromium, driven over its DevTools socket as a person's browser would be used.
class Chromium {
 public:
  // Returns as soon as the child is forked. The browser can be used only after attach() has
  // succeeded.
  explicit Chromium(const std::filesystem::path& profile, const std::vector<std::string>& flags = {}) : profile_(profile) {
    // Port 0 lets the browser choose a free port, which it writes into the profile folder for
    // attach() to read.
    std::vector<std::string> args{"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                  "--remote-debugging-port=0", "--remote-allow-origins=*",
                                  "--user-data-dir=" + profile.string(), "--autoplay-policy=no-user-gesture-required"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.emplace_back("about:blank");
    // Points into args, so it is filled once args is complete.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its own process group, so its helpers end with it.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The browser's output is dropped. If it cannot be executed the child ends with 127, which
      // shows here only as attach() finding no port.
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Chromium() {
    socket_.reset();
    // After a failed fork pid_ is -1, and negating it would signal process 1. For a real child the
    // negative number addresses its whole process group, and waitpid then collects it.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Finds the DevTools port and opens the first page's socket.
  bool attach(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::filesystem::path active = profile_ / "DevToolsActivePort";
    int port = 0;
    if (!eventually(
            [&] {
              // The file may be absent or still empty while the browser starts; the read then
              // fails and is tried again.
              std::ifstream in(active);
              return static_cast<bool>(in >> port) && port > 0;
            },
            limit))
      return false;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string path;
    // The result is not needed, since an empty path says the same. The list may lack a page for a
    // moment after the port opens.
    eventually(
        [&] {
          Client list(port);
          list.send(quorin::testing::get("/json/list", host, "Connection: close\r\n"));
          const std::string reply = list.response();
          const auto body = reply.find("\r\n\r\n");
          if (body == std::string::npos) return false;
          // Parsing without exceptions gives a discarded value for bad text, which is no array and
          // leads to another try.
          const auto targets = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
          if (!targets.is_array()) return false;
          for (const auto& target : targets) {
            if (target.value("type", "") != "page") continue;
            const std::string url = target.value("webSocketDebuggerUrl", "");
            if (const auto at = url.find("/devtools/"); at != std::string::npos) path = url.substr(at);
          }
          return !path.empty();
        },
        std::chrono::seconds(20));
    if (path.empty()) return false;
    socket_ = std::make_unique<Client>(port);
    socket_->send(quorin::testing::upgrade_request(path, host, "http://127.0.0.1"));
    // Reads the reply's head off the socket, so that the next bytes are frames; rfind at position
    // 0 tests for a prefix.
    return socket_->read_head().rfind("HTTP/1.1 101", 0) == 0;
  }

  // One DevTools command and its answer (null when none came).
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    // Numbers start at 1, so the default 0 used below for a message without an id, such as an
    // event, matches no call.
    const int id = ++next_id_;
    socket_->send(quorin::testing::client_frame(1, nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      const auto text = read_message();
      // Silence ends a read after half a second, which lets the loop look at its deadline again.
      if (!text) continue;
      const auto message = nlohmann::json::parse(*text, nullptr, false);
      if (message.is_object() && message.value("id", 0) == id) return message;
    }
    return nullptr;
  }

  // A page expression's value, awaited when it is a promise; strings as their text,
  // anything else as JSON.
  std::string evaluate(const std::string& expression) {
    const auto answer = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!answer.is_object() || !answer.contains("result")) return "";
    const auto& value = answer["result"]["result"];
    // An expression that yields undefined has no value and gives the same empty text as a failed
    // call.
    if (!value.contains("value")) return "";
    return value["value"].is_string() ? value["value"].get<std::string>() : value["value"].dump();
  }

 private:
  // One whole text message; DevTools frames may be long or in pieces.
  std::optional<std::string> read_message() {
    std::string message;
    while (true) {
      const std::string head = socket_->read_exact(2, std::chrono::milliseconds(500));
      if (head.size() < 2) return std::nullopt;
      const bool fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
      // The low seven bits hold a length up to 125. With 126 the next 2 bytes hold it, with 127
      // the next 8, highest byte first: 126 followed by 0x01 0x2C means 300.
      std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
      const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
      if (extra > 0) {
        const std::string bytes = socket_->read_exact(static_cast<std::size_t>(extra));
        length = 0;
        for (unsigned char b : bytes) length = length << 8 | b;
      }
      message += socket_->read_exact(static_cast<std::size_t>(length));
      // Without the final bit the message goes on in the next frame, whose payload is appended.
      if (fin) return message;
    }
  }

  std::filesystem::path profile_;
  pid_t pid_ = -1;
  // Null until attach() has found a page; call() and evaluate() need it set.
  std::unique_ptr<Client> socket_;
  int next_id_ = 0;
};

}  // namespace quorin::testing
