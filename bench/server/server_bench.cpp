// Loopback server figures: the cost of one loop pass with nine busy connections, requests
// per second for a small static file (serial client, and wrk when installed), and how long
// a page load waits beside a flood of connections trickling their requests or beside game
// sockets holding every slot.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/support/loopback.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/transport_state.h"
#include "tests/support/recording_hosts.h"

namespace quorin {
namespace {

using testing::CallLog;

std::filesystem::path web_root() {
  const auto root = std::filesystem::temp_directory_path() / ("quorin-server-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "small.txt") << "a small static file of the jar page\n";
  return root;
}

using bench::connect_to;
using bench::send_all;

std::string masked_binary(std::size_t size) {
  std::string frame;
  frame += static_cast<char>(0x82);
  frame += static_cast<char>(0x80 | 126);
  frame += static_cast<char>(size >> 8);
  frame += static_cast<char>(size & 0xFF);
  frame.append("\x11\x22\x33\x44", 4);
  frame.append(size, '\x55');
  return frame;
}

std::string upgrade(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// One pass of the loop with the jar page and eight game pages connected: the page sends a
// 640-byte audio packet every 20 ms, and 64 KiB text frames go out to the pages that
// have taken their last one.
void BM_LoopPassNineConnections(benchmark::State& st) {
  CallLog log;
  testing::RecordingConversation conversation(log);
  testing::RecordingGameHost game(log);
  PreviewTransport::State state;
  state.web_root = std::filesystem::canonical(web_root());
  state.make_voice = testing::recording_voices(log);
  state.conversation = &conversation;
  state.game_host = &game;
  state.token = std::string(48, 'a');
  state.log_sink = [](std::string_view) {};
  state.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(state.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(state.listen_fd, 8);
  ::fcntl(state.listen_fd, F_SETFL, O_NONBLOCK);
  socklen_t size = sizeof a;
  ::getsockname(state.listen_fd, reinterpret_cast<sockaddr*>(&a), &size);
  const int port = ntohs(a.sin_port);
  state.host = "127.0.0.1:" + std::to_string(port);
  game.attach(&state);
  state.peers.reserve(9);

  const std::string big(65'535, 'w');
  std::uint64_t frames_out = 0;
  auto low = [](const Peer& peer) { return peer.unsent() < 131'072; };
  game.on_tick = [&](GameLink& link, double) {
    for (const auto& peer : state.peers) {
      if (peer->game && low(*peer)) {
        link.send_game(peer->id, big);
        ++frames_out;
      }
    }
  };
  conversation.on_tick = [&](testing::RecordingConversation& c, double) {
    if (c.text_sink && state.app != nullptr && low(*state.app)) {
      c.text_sink(big);
      ++frames_out;
    }
  };

  std::atomic<bool> done{false};
  std::atomic<bool> ready{false};
  std::thread clients([&] {
    std::vector<int> fds;
    fds.push_back(connect_to(port));
    send_all(fds[0], upgrade("/ws/quorin?token=" + state.token, state.host));
    for (int i = 0; i < 8; ++i) {
      fds.push_back(connect_to(port));
      send_all(fds.back(), upgrade("/ws/game", state.host));
    }
    ready = true;
    const std::string packet = masked_binary(640);
    auto next = std::chrono::steady_clock::now();
    std::vector<pollfd> set;
    for (int fd : fds) set.push_back({fd, POLLIN, 0});
    static char sink[1 << 16];
    while (!done) {
      if (std::chrono::steady_clock::now() >= next) {
        send_all(fds[0], packet);
        next += std::chrono::milliseconds(20);
      }
      if (::poll(set.data(), set.size(), 2) > 0) {
        for (auto& p : set) {
          if (p.revents & POLLIN) ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
        }
      }
    }
    for (int fd : fds) ::close(fd);
  });
  const std::atomic<bool> stop{false};
  while (!ready || state.peers.size() < 9 || log.count("game.open") < 8 || log.count("voice.hello") < 1) {
    state.pass(stop);
  }
  frames_out = 0;
  const std::size_t audio_before = log.count("voice.audio");
  for (auto _ : st) state.pass(stop);
  st.counters["frames_out_64k"] = static_cast<double>(frames_out);
  st.counters["audio_packets_in"] = static_cast<double>(log.count("voice.audio") - audio_before);
  st.counters["peers"] = static_cast<double>(state.peers.size());
  done = true;
  clients.join();
}
BENCHMARK(BM_LoopPassNineConnections)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct RunningServer {
  CallLog log;
  std::unique_ptr<PreviewTransport> transport;
  std::atomic<bool> stop{false};
  std::thread thread;
  int port = 0;

  explicit RunningServer(GameHostInterface* game_host = nullptr) {
    PreviewTransport::Options options;
    options.port_variable = std::to_string(free_port());
    options.log = [](std::string_view) {};
    transport =
        std::make_unique<PreviewTransport>(web_root(), testing::recording_voices(log), nullptr, game_host, options);
    port = std::stoi(transport->origin().substr(17));
    thread = std::thread([this] { transport->run(stop); });
  }
  ~RunningServer() {
    stop = true;
    thread.join();
  }
};

void BM_StaticFileSerialRequests(benchmark::State& st) {
  RunningServer server;
  const std::string request = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n\r\n";
  char buffer[4096];
  for (auto _ : st) {
    const int fd = connect_to(server.port);
    send_all(fd, request);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StaticFileSerialRequests)->Unit(benchmark::kMicrosecond);

// Beside connections that send a request head a byte every 400 ms and are renewed as soon
// as the server cuts them: how long each page load takes to hear its answer, and what
// share of the loads are served rather than told that the server is busy.
void BM_PageLoadBesideTricklingHeads(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  RunningServer server;
  const std::string host = "127.0.0.1:" + std::to_string(server.port);
  const std::string slow =
      "GET /small.txt HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: " + std::string(100, 'w') + "\r\n\r\n";
  std::atomic<bool> done{false};
  std::thread holder([&] {
    struct Slow {
      int fd = -1;
      std::size_t sent = 0;
      Clock::time_point next;
    };
    const auto open = [&](Slow& one) {
      if (one.fd >= 0) ::close(one.fd);
      one.fd = connect_to(server.port);
      if (one.fd >= 0) send_all(one.fd, slow.substr(0, 1));
      one.sent = 1;
      one.next = Clock::now() + std::chrono::milliseconds(400);
    };
    std::vector<Slow> all(static_cast<std::size_t>(st.range(0)));
    for (Slow& one : all) open(one);
    while (!done) {
      for (Slow& one : all) {
        pollfd p{one.fd, POLLIN, 0};
        const bool ended = one.fd < 0 || ::poll(&p, 1, 0) > 0;
        if (!ended && Clock::now() >= one.next && one.sent < slow.size()) {
          send_all(one.fd, slow.substr(one.sent++, 1));
          one.next += std::chrono::milliseconds(400);
        }
        if (ended) open(one);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (Slow& one : all) {
      if (one.fd >= 0) ::close(one.fd);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::string load = "GET /small.txt HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  int served = 0;
  int answered = 0;
  double slowest = 0;
  for (auto _ : st) {
    const auto asked = Clock::now();
    std::string reply;
    if (const int fd = connect_to(server.port); fd >= 0) {
      send_all(fd, load);
      char buffer[4096];
      pollfd p{fd, POLLIN, 0};
      for (ssize_t n = 1; n > 0 && ::poll(&p, 1, 10'000) > 0;) {
        n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    st.SetIterationTime(seconds);
    slowest = std::max(slowest, seconds * 1'000);
    served += reply.starts_with("HTTP/1.1 200 ");
    answered += reply.starts_with("HTTP/1.1 ");
  }
  done = true;
  holder.join();
  const auto loads = static_cast<double>(st.iterations());
  st.counters["served_share"] = served / loads;
  st.counters["answered_share"] = answered / loads;
  st.counters["slowest_ms"] = slowest;
}
BENCHMARK(BM_PageLoadBesideTricklingHeads)
    ->Arg(10)
    ->Arg(80)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A game host that drops each game socket a second after it opened, as the real host drops
// one that has not said hello within five seconds.
class DroppingGameHost final : public testing::RecordingGameHost {
 public:
  using RecordingGameHost::RecordingGameHost;
  void open(std::uint64_t peer, double now) override { opened_.push_back({peer, now}); }
  void close(std::uint64_t peer, double) override {
    std::erase_if(opened_, [&](const Opened& one) { return one.peer == peer; });
  }
  void tick(double now) override {
    std::erase_if(opened_, [&](const Opened& one) {
      if (now - one.at < 1'000) return false;
      link->close_game(one.peer);
      return true;
    });
  }

 private:
  struct Opened {
    std::uint64_t peer;
    double at;
  };
  std::vector<Opened> opened_;
};

// Sends each request on a connection of its own, all before any answer is read, and
// returns the answers, each read to its end.
std::vector<std::string> fetch_together(int port, const std::vector<std::string>& requests) {
  std::vector<int> fds;
  for (const std::string& request : requests) {
    fds.push_back(connect_to(port));
    if (fds.back() >= 0) send_all(fds.back(), request);
  }
  std::vector<std::string> replies;
  for (const int fd : fds) {
    std::string reply;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    for (ssize_t n = 1; fd >= 0 && n > 0 && ::poll(&p, 1, 10'000) > 0;) {
      n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
      // The page's socket: its answer is the head; it is then closed with a close frame.
      if (reply.starts_with("HTTP/1.1 101 ") && reply.find("\r\n\r\n") != std::string::npos) {
        send_all(fd, std::string_view("\x88\x80\x01\x02\x03\x04", 6));
        reply.resize(reply.find("\r\n\r\n") + 4);
        while (::poll(&p, 1, 10'000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        break;
      }
    }
    if (fd >= 0) ::close(fd);
    replies.push_back(std::move(reply));
  }
  return replies;
}

// Beside game sockets opened with the page's Origin, as the built-in games open them, each
// opened again as soon as the host drops it or the server turns it away: how long a whole
// load of the jar page takes (its document, its two assets at once, its socket with the
// token), and what share of the loads had every answer.
void BM_PageLoadBesideGameSockets(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  const std::filesystem::path root = web_root();
  std::filesystem::create_directories(root / "face");
  std::ofstream(root / "face/index.html") << "<p>jar</p>";
  std::ofstream(root / "face/face.css") << "p{}";
  std::ofstream(root / "face/face.js") << "jar();";
  CallLog log;
  DroppingGameHost game(log);
  RunningServer server(&game);
  const std::string host = "127.0.0.1:" + std::to_string(server.port);
  const std::string game_socket = upgrade("/ws/game", host);
  std::atomic<bool> done{false};
  std::atomic<int> held{0};
  std::thread holder([&] {
    std::vector<int> all(static_cast<std::size_t>(st.range(0)), -1);
    while (!done) {
      int open = 0;
      for (int& fd : all) {
        if (fd < 0) {
          fd = connect_to(server.port);
          if (fd >= 0) send_all(fd, game_socket);
        }
        char sink[4096];
        const ssize_t n = fd < 0 ? 0 : ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          if (fd >= 0) ::close(fd);
          fd = -1;
          continue;
        }
        ++open;
      }
      held = open;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const int fd : all) {
      if (fd >= 0) ::close(fd);
    }
  });
  while (held < std::min<int>(9, static_cast<int>(st.range(0)))) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::string url = server.transport->voice_url();
  const std::string page_socket = upgrade(url.substr(url.find("/ws/")), host);
  // With a browser's fetch metadata, which the server read before it told the page by its target.
  const auto get = [&](const std::string& path, const std::string& site) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nSec-Fetch-Site: " + site + "\r\n\r\n";
  };
  int whole = 0;
  double slowest = 0;
  for (auto _ : st) {
    const auto asked = Clock::now();
    std::vector<std::string> replies = fetch_together(server.port, {get("/face/", "none")});
    for (std::string& reply :
         fetch_together(server.port, {get("/face/face.css", "same-origin"), get("/face/face.js", "same-origin")})) {
      replies.push_back(std::move(reply));
    }
    replies.push_back(fetch_together(server.port, {page_socket}).front());
    const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    st.SetIterationTime(seconds);
    slowest = std::max(slowest, seconds * 1'000);
    whole += std::all_of(replies.begin(), replies.begin() + 3,
                         [](const std::string& r) { return r.starts_with("HTTP/1.1 200 "); }) &&
             replies[3].starts_with("HTTP/1.1 101 ");
    // Loads a person makes, a moment apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  holder.join();
  st.counters["whole_load_share"] = whole / static_cast<double>(st.iterations());
  st.counters["slowest_ms"] = slowest;
}
BENCHMARK(BM_PageLoadBesideGameSockets)
    ->Arg(9)
    ->Arg(12)
    ->Arg(40)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// wrk opens eight connections; each request closes its connection, as the server answers one per connection.
void BM_StaticFileWrk(benchmark::State& st) {
  RunningServer server;
  const std::string command = "wrk -t2 -c8 -d3s http://127.0.0.1:" + std::to_string(server.port) + "/small.txt 2>&1";
  for (auto _ : st) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      st.SkipWithError("wrk did not start");
      return;
    }
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (::pclose(pipe) != 0 || out.find("Requests/sec:") == std::string::npos) {
      st.SkipWithError("wrk is not installed or failed");
      return;
    }
    std::string_view figure = std::string_view(out).substr(out.find("Requests/sec:") + 13);
    while (!figure.empty() && figure.front() == ' ') figure.remove_prefix(1);
    double rps = 0;
    std::from_chars(figure.data(), figure.data() + figure.size(), rps);
    st.counters["requests_per_second"] = rps;
    const auto errors = out.find("Socket errors:");
    st.counters["socket_errors_reported"] = errors == std::string::npos ? 0 : 1;
  }
}
BENCHMARK(BM_StaticFileWrk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin
