// The main loop: port choice, the connection cap, idle drops, stopping, slow consumers,
// and a large static file streaming while another connection's frames keep flowing.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>

#include "server/transport_state.h"
#include "tests/server/server_fixture.h"

namespace quorin::testing {
namespace {

// While positive, that many requests to make a socket non-blocking fail: the server's
// setup of an accepted connection has no other way to fail on Linux.
std::atomic<int> failing_nonblock{0};
// When not negative, the next request to make a socket non-blocking first sends
// `late_bytes` on this socket: bytes that reach the server after its poll, between the
// connections it takes in one pass.
std::atomic<int> late_bytes_socket{-1};
std::string late_bytes;

}  // namespace
}  // namespace quorin::testing

// Stands in for the C library's fcntl in this test program and passes every call on
// unchanged unless a test asked for a failure.
extern "C" int fcntl(int fd, int cmd, ...) {
  if (cmd == F_GETFL || cmd == F_GETFD) return static_cast<int>(::syscall(SYS_fcntl, fd, cmd));
  va_list args;
  va_start(args, cmd);
  long arg = 0;
  void* pointer = nullptr;
  const bool int_arg = cmd == F_SETFL || cmd == F_SETFD || cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC;
  if (int_arg) {
    arg = va_arg(args, int);
  } else {
    pointer = va_arg(args, void*);
  }
  va_end(args);
  if (cmd == F_SETFL && (arg & O_NONBLOCK) != 0) {
    if (const int late = quorin::testing::late_bytes_socket.exchange(-1); late >= 0) {
      (void)::send(late, quorin::testing::late_bytes.data(), quorin::testing::late_bytes.size(), MSG_NOSIGNAL);
    }
    int left = quorin::testing::failing_nonblock.load();
    while (left > 0 && !quorin::testing::failing_nonblock.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
      errno = EINVAL;
      return -1;
    }
  }
  return static_cast<int>(int_arg ? ::syscall(SYS_fcntl, fd, cmd, arg) : ::syscall(SYS_fcntl, fd, cmd, pointer));
}

namespace quorin::testing {
namespace {

// What a connection hears when the server cannot take it, and the health answer.
std::string busy_answer() { return answer(503, "Error", "text/plain", "Too many connections"); }
std::string health_answer() {
  return answer(200, "OK", "application/json", R"({"ok":true,"native":true,"brain":true,"tts":true,"asr":true})");
}

// A picture upload from the page's origin with a body of `length` bytes.
std::string picture_upload(const RunningServer& s, std::size_t length) {
  return "POST /api/images HTTP/1.1\r\nHost: " + s.host() + "\r\nOrigin: " + s.origin() +
         "\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
         std::string(length, 'p');
}
// The size of a request's head with its blank line.
std::size_t head_size(std::string_view request) { return request.find("\r\n\r\n") + 4; }
// Game sockets that hold slots for as long as a test runs.
std::vector<std::unique_ptr<Client>> game_sockets(RunningServer& server, int count) {
  std::vector<std::unique_ptr<Client>> games;
  for (int i = 0; i < count; ++i) {
    games.push_back(std::make_unique<Client>(server.port));
    open_game(server, *games.back());
  }
  return games;
}
// A request head sent a byte at a time, far slower than a browser's.
std::string slow_head(const RunningServer& s) {
  return get("/face/", s.host(), "X-Slow: " + std::string(100, 'w') + "\r\n");
}

TEST(PortChoice, ReadLikeAtoi) {
  const std::pair<const char*, int> rows[] = {
      {nullptr, 8791}, {"0", 8791},  {"-5", 8791},     {"70000", 8791},        {"abc", 8791},
      {"", 8791},      {"9000", 9000}, {"  42x", 42}, {"+65535", 65535}, {"99999999999999999999", 8791},
  };
  for (const auto& [value, port] : rows) EXPECT_EQ(preview_port(value), port) << (value ? value : "unset");
}

TEST(PortChoice, TakenPortFallsBackToATemporaryOne) {
  TempDir root;
  CallLog log;
  PreviewTransport::Options options;
  options.port_variable = std::to_string(free_port());
  options.log = [&](std::string_view line) { log.add(std::string(line)); };
  PreviewTransport first(root.path(), recording_voices(log), nullptr, nullptr, options);
  EXPECT_EQ(first.origin(), "http://127.0.0.1:" + *options.port_variable);
  PreviewTransport second(root.path(), recording_voices(log), nullptr, nullptr, options);
  EXPECT_TRUE(log.contains("Native preview: port " + *options.port_variable +
                           " is taken; using a temporary port, so the jar's saved state is not visible this run\n"));
  const std::string origin = second.origin();
  ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(origin, first.origin());
  EXPECT_NE(origin.back(), '/');
  const std::string url = second.voice_url();
  const std::string prefix = "ws://" + origin.substr(7) + "/ws/quorin?token=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  const std::string token = url.substr(prefix.size());
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Construction, RefusesAMissingRootOrVoiceFactory) {
  TempDir root;
  CallLog log;
  root.write("file.txt", "x");
  EXPECT_THROW(PreviewTransport(root.path() / "absent", recording_voices(log), nullptr, nullptr), std::filesystem::filesystem_error);
  EXPECT_THROW(PreviewTransport(root.path() / "file.txt", recording_voices(log), nullptr, nullptr), std::invalid_argument);
  EXPECT_THROW(PreviewTransport(root.path(), PageVoiceFactory{}, nullptr, nullptr), std::invalid_argument);
}

// Nine game sockets hold the ordinary slots; the tenth slot is kept for the jar page itself,
// told by the target alone: whatever a request's headers say, one that is not for the
// page's files or its socket with the token hears that the server is busy, and so does a
// path that only passes through the page's folder. A file of the page's folder is served
// from it whatever else the request asks, the page's socket then takes it, and with that
// taken a newcomer is told at once. The nine are unaffected.
TEST(Loop, TheSlotKeptForThePageTakesOnlyThePagesOwnRequests) {
  RunningServer server;
  server.write("a.txt", "A");
  server.write("face/index.html", "<p>face</p>");
  // Larger than a loopback connection's buffers take, so that a client that stops reading
  // holds whatever slot it is served from.
  server.write("big.bin", std::string(8'000'000, 'b'));
  server.start();
  std::vector<std::unique_ptr<Client>> nine = game_sockets(server, 9);
  const std::string busy = busy_answer();
  const std::string busy_head = busy.substr(0, head_size(busy));
  const std::string h = server.host();
  const std::string o = server.origin();
  const std::string page_fetch = "Origin: " + o + "\r\nSec-Fetch-Site: same-origin\r\nReferer: " + o + "/face/\r\n";
  std::string wrong_token = server.page_target();
  wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';
  struct Row {
    const char* name;
    std::string request;
  };
  const Row refused[] = {
      {"a request for something else", get("/health", h)},
      {"a game socket from another origin", upgrade_request("/ws/game", h, "http://localhost:" + std::to_string(server.port))},
      {"a game socket with the page's origin and fetch metadata",
       upgrade_request("/ws/game", h, o, "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: websocket\r\n")},
      {"a game socket named by the absolute target", upgrade_request("http://" + h + "/ws/game", h, o)},
      {"the page's socket with a wrong token", upgrade_request(wrong_token, h, o)},
      {"a file outside the page's folder, as a navigation", get("/a.txt", h, "Sec-Fetch-Site: none\r\n")},
      {"a large file through the page's folder by a dot segment", get("/face/../big.bin", h, page_fetch)},
      {"a large file through the page's folder by an escape", get("/face/%2e%2e/big.bin", h, page_fetch)},
  };
  // Each stays open without reading, as a client holding a slot would.
  std::vector<std::unique_ptr<Client>> strangers;
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    strangers.push_back(std::make_unique<Client>(server.port, 4'096));
    ASSERT_TRUE(strangers.back()->send(row.request));
    EXPECT_EQ(strangers.back()->read_head(std::chrono::seconds(2)), busy_head);
  }
  {
    Client forged(server.port);
    ASSERT_TRUE(forged.send(upgrade_request("/face/", h, o)));
    EXPECT_EQ(forged.response(std::chrono::seconds(2)), answer(200, "OK", "text/html", "<p>face</p>"));
  }
  Client page(server.port);
  ASSERT_TRUE(page.send(upgrade_request(server.page_target(), h, o)));
  EXPECT_EQ(page.read_head(std::chrono::seconds(2)), switching_protocols());
  Client late(server.port);
  ASSERT_TRUE(late.send(get("/face/", h)));
  EXPECT_EQ(late.response(std::chrono::seconds(2)), busy);
  for (auto& client : nine) EXPECT_FALSE(client->closed_within(std::chrono::milliseconds(10)));
  EXPECT_EQ(server.calls.count("game.close"), 0u);
}

// Connections that never send a request give their slots to newcomers at once, the
// oldest first, and hear why they are closed; the page's own slot stays free.
TEST(Loop, IdleConnectionsGiveWayToNewcomersAtOnce) {
  RunningServer server;
  server.start();
  const std::string busy = busy_answer();
  const std::string health = health_answer();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 9; ++i) {
    idle.push_back(std::make_unique<Client>(server.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  for (std::size_t given = 0; given < 2; ++given) {
    SCOPED_TRACE(given);
    Client newcomer(server.port);
    ASSERT_TRUE(newcomer.send(get("/health", server.host())));
    EXPECT_EQ(newcomer.response(std::chrono::seconds(2)), health);
    EXPECT_EQ(idle[given]->response(std::chrono::seconds(2)), busy);
    // The slot the answered newcomer left is taken again, so every slot is held once more.
    idle.push_back(std::make_unique<Client>(server.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closed_within(std::chrono::milliseconds(10))) << i;
  Client page(server.port);
  ASSERT_TRUE(page.send(upgrade_request(server.page_target(), server.host(), server.origin())));
  EXPECT_EQ(page.read_head(std::chrono::seconds(2)), switching_protocols());
}

// A server of the face page whose loop a test can hold before a pass's poll, so that
// what it sends meanwhile waits in the backlog or the sockets for that pass.
struct FacePageServer {
  RunningServer server;
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  FacePageServer() {
    server.write("face/index.html", "<p>face</p>");
    server.game.on_tick = [this](GameLink&, double) {
      while (hold) {
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    server.start();
  }
  // True once the loop waits.
  bool hold_loop() {
    hold = true;
    for (int i = 0; i < 5'000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return held;
  }
  void release() { hold = false; }
};

// A request that reaches the backlog together with nine idle connections, all taken in
// one pass: a load of the page is served at once from the page's slot and the nine keep
// theirs; any other request waits in the backlog, then takes the oldest idle one's slot.
TEST(Loop, ALoadAcceptedWithNineIdleConnectionsIsServed) {
  struct Row {
    const char* name;
    std::string target;
    std::string reply;
    bool oldest_gives_way;
  };
  const Row rows[] = {
      {"the page's document", "/face/", answer(200, "OK", "text/html", "<p>face</p>"), false},
      {"another request", "/health", health_answer(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FacePageServer held;
    RunningServer& server = held.server;
    ASSERT_TRUE(held.hold_loop());
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 9; ++i) idle.push_back(std::make_unique<Client>(server.port));
    Client load(server.port);
    ASSERT_TRUE(load.send(get(row.target, server.host())));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held.release();
    EXPECT_EQ(load.response(std::chrono::seconds(2)), row.reply);
    if (row.oldest_gives_way) EXPECT_EQ(idle[0]->response(std::chrono::seconds(2)), busy_answer());
    for (std::size_t i = row.oldest_gives_way ? 1 : 0; i < idle.size(); ++i) {
      EXPECT_FALSE(idle[i]->closed_within(std::chrono::milliseconds(10))) << i;
    }
  }
}

// A page load whose request reaches the server while it takes a burst of nine
// newcomers, after the pass's poll, keeps its slot: the nine take the idle ones' slots
// and the last waits in the backlog, rather than turn the page away with its request unread.
TEST(Loop, APageLoadWhoseRequestCameDuringABurstIsServed) {
  FacePageServer held;
  RunningServer& server = held.server;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 9; ++i) {
    idle.push_back(std::make_unique<Client>(server.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // The page's connection takes the oldest idle one's slot before it sends anything.
  Client page(server.port);
  EXPECT_EQ(idle[0]->response(std::chrono::seconds(2)), busy_answer());
  ASSERT_TRUE(held.hold_loop());
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < 9; ++i) burst.push_back(std::make_unique<Client>(server.port));
  late_bytes = get("/face/", server.host());
  late_bytes_socket = page.fd();
  held.release();
  EXPECT_EQ(page.response(std::chrono::seconds(2)), answer(200, "OK", "text/html", "<p>face</p>"));
  EXPECT_EQ(late_bytes_socket.load(), -1) << "the request was sent during the burst";
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_EQ(idle[i]->response(std::chrono::seconds(2)), busy_answer()) << i;
}

// Nine idle connections hold the ordinary slots, one more connection takes the oldest
// one's, sends what the row says, and nine newcomers arrive: eight take the other idle
// ones' slots. A connection that has just been taken (a client between its connect and
// its send) or whose request is arriving at a local client's pace keeps its slot, and the
// ninth newcomer waits for one to free; one that sent part of its request and then
// nothing, a head not whole a second after its first byte, or a body slower than 64 KiB
// a second gives its slot away. The server's clock moves only as the rows say.
TEST(Loop, AConnectionKeepsItsSlotWhileItsRequestCanStillArrive) {
  struct Piece {
    std::size_t bytes;  // kHead: the rest of the request head
    double then;        // ms of the server's time after them
  };
  constexpr std::size_t kHead = std::numeric_limits<std::size_t>::max();
  struct Row {
    const char* name;
    std::function<std::string(const RunningServer&)> request;
    std::vector<Piece> pieces;  // sent before the newcomers come
    bool kept;
    std::string status;  // what the connection hears once it sent the rest
  };
  const auto face_load = [](const RunningServer& s) { return get("/face/", s.host()); };
  const auto upgrade = [](const RunningServer& s) { return upgrade_request(s.page_target(), s.host(), s.origin()); };
  const auto upload = [](const RunningServer& s) { return picture_upload(s, 400'000); };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string busy = "HTTP/1.1 503 Error\r\n";
  const std::string opened = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::vector<Row> rows = {
      {"taken a moment ago, nothing sent", face_load, {{0, 0}}, true, ok},
      {"nothing sent for a while", face_load, {{0, 100}}, false, busy},
      {"page socket head in two pieces", upgrade, {{60, 100}}, true, opened},
      {"picture body arriving", upload, {{100'000, 100}}, true, ok},
      {"part of a head, then silence", upgrade, {{60, 600}}, false, busy},
      {"a head trickling in, 0.9 s after its first byte", upgrade, {{20, 400}, {1, 400}, {1, 100}}, true, opened},
      {"a head trickling in, 1.05 s after its first byte", upgrade, {{20, 400}, {1, 400}, {1, 250}}, false, busy},
      {"a body slower than 64 KiB a second", upload, {{kHead, 0}, {1'000, 400}, {1'000, 400}, {1'000, 250}}, false,
       busy},
      {"a body at a local client's pace", upload,
       {{kHead, 0}, {70'000, 300}, {70'000, 300}, {70'000, 300}, {70'000, 300}}, true, ok},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerSetup setup;
    setup.still_clock = true;
    RunningServer server(setup);
    server.write("face/index.html", "<p>face</p>");
    server.start();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 9; ++i) idle.push_back(std::make_unique<Client>(server.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.still.advance(1'000);
    Client tested(server.port);
    ASSERT_EQ(idle[0]->response(std::chrono::seconds(2)), busy_answer());
    const std::string request = row.request(server);
    std::size_t sent = 0;
    for (const Piece& piece : row.pieces) {
      const std::size_t bytes = piece.bytes == kHead ? head_size(request) - sent : piece.bytes;
      ASSERT_TRUE(tested.send(request.substr(sent, bytes)));
      sent += bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      server.still.advance(piece.then);
    }

    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i = 0; i < 9; ++i) newcomers.push_back(std::make_unique<Client>(server.port));
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_EQ(idle[i]->response(std::chrono::seconds(2)), busy_answer()) << i;
    if (row.kept) {
      EXPECT_FALSE(tested.closed_within(std::chrono::milliseconds(100)));
      EXPECT_TRUE(tested.send(request.substr(sent)));
    }
    EXPECT_EQ(tested.read_head(std::chrono::seconds(2)).substr(0, row.status.size()), row.status);
    // The ninth newcomer was taken, at once or once a slot came free, and not turned away;
    // where the tested connection stays (a page socket), an idle newcomer gives way to it.
    server.still.advance(100);
    ASSERT_TRUE(newcomers.back()->send(get("/face/", server.host())));
    EXPECT_EQ(newcomers.back()->response(std::chrono::seconds(2)), answer(200, "OK", "text/html", "<p>face</p>"));
    EXPECT_FALSE(server.logs.contains("connection closed"));
  }
}

// A request whose bytes keep coming just inside the idle limit is cut once the whole
// request has taken longer than its deadline, head or body.
TEST(Loop, ARequestTricklingInIsCutAtTheWholeRequestDeadline) {
  ServerSetup setup;
  setup.still_clock = true;
  RunningServer server(setup);
  server.start();
  Client trickle(server.port);
  const std::string head = "POST /api/images HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: " +
                           server.origin() + "\r\nContent-Type: image/png\r\nContent-Length: 100\r\n\r\n";
  ASSERT_TRUE(trickle.send(head));
  for (int step = 0; step < 4; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    server.still.advance(2'400);  // 9.6 s after the accept, never 5 s without a byte
    ASSERT_TRUE(trickle.send("p"));
  }
  EXPECT_FALSE(trickle.closed_within(std::chrono::milliseconds(100)));
  server.still.advance(500);
  EXPECT_TRUE(trickle.closed_within(std::chrono::seconds(2)));
  EXPECT_EQ(server.calls.count("conversation.http"), 0u);
  // A request that arrives in time is answered as ever.
  Client whole(server.port);
  ASSERT_TRUE(whole.send(head + std::string(100, 'p')));
  EXPECT_EQ(whole.response(std::chrono::seconds(2)).substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// Another local process holds nine connections without a request for 20 s, renewing each
// every 4 s (before the idle limit) and at once when the server closes it: every load of
// the page in that time is served within 100 ms, and every connection that gave its slot
// away heard why.
TEST(Loop, IdleConnectionsRenewedEveryFourSecondsNeverKeepThePageOut) {
  RunningServer server;
  server.write("face/index.html", "<p>face</p>");
  server.start();
  const std::string busy = busy_answer();
  const std::string face = answer(200, "OK", "text/html", "<p>face</p>");
  using Clock = std::chrono::steady_clock;
  constexpr auto kHeld = std::chrono::seconds(20);
  constexpr auto kRenewal = std::chrono::seconds(4);

  std::atomic<bool> holding{true};
  std::atomic<int> given_away{0};
  std::atomic<int> renewals{0};
  std::vector<std::string> other_endings;  // holder thread only until joined
  std::thread holder([&] {
    std::vector<std::unique_ptr<Client>> nine(9);
    for (auto& client : nine) client = std::make_unique<Client>(server.port);
    auto renewal = Clock::now() + kRenewal;
    while (holding) {
      const bool renew = Clock::now() >= renewal;
      for (auto& client : nine) {
        pollfd p{client->fd(), POLLIN, 0};
        if (!renew && ::poll(&p, 1, 0) <= 0) continue;
        if (!renew) {
          const std::string ending = client->response(std::chrono::seconds(1));
          if (ending == busy) {
            ++given_away;
          } else {
            other_endings.push_back(ending);
          }
        }
        client = std::make_unique<Client>(server.port);
      }
      if (renew) {
        ++renewals;
        renewal += kRenewal;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int loads = 0;
  std::vector<std::string> failures;
  const auto until = Clock::now() + kHeld;
  while (Clock::now() < until) {
    const auto asked = Clock::now();
    Client page(server.port);
    std::string reply;
    if (page.send(get("/face/", server.host()))) reply = page.response(std::chrono::seconds(1));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    ++loads;
    if (reply != face || took > std::chrono::milliseconds(100)) {
      failures.push_back(std::to_string(took.count()) + " ms: " + reply.substr(0, 40));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  holding = false;
  holder.join();

  EXPECT_GE(loads, 100);
  EXPECT_EQ(failures, std::vector<std::string>{});
  // The loads took the slots of the nine, which were renewed on time throughout.
  EXPECT_GE(given_away.load(), loads * 9 / 10);
  EXPECT_GE(renewals.load(), 4);
  EXPECT_EQ(other_endings, std::vector<std::string>{});
  EXPECT_FALSE(server.logs.contains("connection closed"));
}

// Another local process keeps connections sending their requests far slower than a
// browser, never silent for the stall window, and renews each at once when the server
// cuts it: a request head a byte every 400 ms, or a picture upload's whole head with the
// page's Origin and then its body a byte at a time. Beside ten of them, ten loads of the
// page at random moments are each served within 2 s, and the page's socket opens. Beside
// eighty, far more than the slots and the listen queue hold, each load and the socket
// still hear an answer within 3 s, served or told that the server is busy, and the log
// says once that the slots are held.
TEST(Loop, SlowRequestsRenewedWhenCutNeverKeepThePageOut) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kHead = std::numeric_limits<std::size_t>::max();
  struct Row {
    const char* name;
    std::function<std::string(const RunningServer&)> request;
    std::size_t opening;  // bytes sent on connecting (kHead: the whole head); the rest a byte at a time
    std::chrono::milliseconds every;
    int slow;          // connections kept sending so
    bool busy_heard;   // a load may hear that the server is busy instead of the page
    std::chrono::milliseconds within;
  };
  const auto slow_body = [](const RunningServer& s) { return picture_upload(s, 100'000); };
  const std::vector<Row> rows = {
      {"ten request heads a byte every 400 ms", slow_head, 1, std::chrono::milliseconds(400), 10, false,
       std::chrono::seconds(2)},
      {"ten picture bodies a byte every 50 ms", slow_body, kHead, std::chrono::milliseconds(50), 10, false,
       std::chrono::seconds(2)},
      {"eighty request heads a byte every 400 ms", slow_head, 1, std::chrono::milliseconds(400), 80, true,
       std::chrono::seconds(3)},
      {"eighty picture bodies a byte every 50 ms", slow_body, kHead, std::chrono::milliseconds(50), 80, true,
       std::chrono::seconds(3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunningServer server;
    server.write("face/index.html", "<p>face</p>");
    server.start();
    const std::string face = answer(200, "OK", "text/html", "<p>face</p>");
    const std::string request = row.request(server);
    const std::size_t opening = row.opening == kHead ? head_size(request) : row.opening;

    std::atomic<bool> holding{true};
    std::atomic<int> cut{0};
    std::thread holder([&] {
      struct Slow {
        std::unique_ptr<Client> client;
        std::size_t sent = 0;
        Clock::time_point next;
      };
      const auto open = [&](Slow& slow) {
        slow.client = std::make_unique<Client>(server.port);
        slow.client->send(request.substr(0, opening));
        slow.sent = opening;
        slow.next = Clock::now() + row.every;
      };
      std::vector<Slow> all(static_cast<std::size_t>(row.slow));
      for (Slow& slow : all) open(slow);
      while (holding) {
        for (Slow& slow : all) {
          // An answer (the busy one when it gave way) or a close at a deadline.
          pollfd p{slow.client->fd(), POLLIN, 0};
          bool ended = ::poll(&p, 1, 0) > 0;
          if (!ended && Clock::now() >= slow.next && slow.sent < request.size()) {
            ended = !slow.client->send(request.substr(slow.sent++, 1));
            slow.next += row.every;
          }
          if (ended) {
            ++cut;
            open(slow);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause_ms(0, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> failures;
    for (int load = 0; load < 10; ++load) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      const auto asked = Clock::now();
      Client page(server.port);
      std::string reply;
      if (page.send(get("/face/", server.host()))) reply = page.response(row.within);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
      if ((reply != face && !(row.busy_heard && reply == busy_answer())) || took > row.within) {
        failures.push_back(std::to_string(took.count()) + " ms: " + reply.substr(0, 40));
      }
    }
    Client socket(server.port);
    std::string opened;
    if (socket.send(upgrade_request(server.page_target(), server.host(), server.origin()))) {
      opened = socket.read_head(row.within);
    }
    holding = false;
    holder.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    if (!(row.busy_heard && opened.starts_with("HTTP/1.1 503 "))) EXPECT_EQ(opened, switching_protocols());
    // The slow ones held the slots and were cut to let the page in.
    EXPECT_GE(cut.load(), 10);
    EXPECT_FALSE(server.logs.contains("connection closed"));
    if (row.busy_heard) EXPECT_EQ(server.logs.count("Native transport: every connection slot is held"), 1u);
  }
}

// Eight game sockets and a request head hold the ordinary slots; another head trickles in
// while it waits and takes the first one's slot once that falls silent. Its second runs
// from its first byte, not from its slot: 1.05 s after that byte, 0.5 s after it got the
// slot, a page load takes the slot and the trickle hears that the server is busy. The
// server's clock moves only as the test says.
TEST(Loop, AHeadThatWaitedForItsSlotKeepsTheSecondOfItsFirstByte) {
  ServerSetup setup;
  setup.still_clock = true;
  RunningServer server(setup);
  server.write("face/index.html", "<p>face</p>");
  server.start();
  std::vector<std::unique_ptr<Client>> games = game_sockets(server, 8);
  const std::string request = slow_head(server);
  Client holder(server.port);
  ASSERT_TRUE(holder.send(request.substr(0, 60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client trickle(server.port);
  ASSERT_TRUE(trickle.send(request.substr(0, 20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.still.advance(400);
  ASSERT_TRUE(trickle.send(request.substr(20, 1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.still.advance(150);  // the holder silent for the stall window
  EXPECT_EQ(holder.response(std::chrono::seconds(2)), busy_answer());
  server.still.advance(350);
  ASSERT_TRUE(trickle.send(request.substr(21, 1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.still.advance(150);

  Client page(server.port);
  ASSERT_TRUE(page.send(get("/face/", server.host())));
  EXPECT_EQ(page.response(std::chrono::seconds(2)), answer(200, "OK", "text/html", "<p>face</p>"));
  EXPECT_EQ(trickle.response(std::chrono::seconds(2)), busy_answer());
  for (auto& game : games) EXPECT_FALSE(game->closed_within(std::chrono::milliseconds(10)));
  EXPECT_FALSE(server.logs.contains("connection closed"));
}

// Nine game sockets hold the ordinary slots. A request head trickling in and a connection
// that sends nothing wait rather than take the page's slot: the head hears that the server
// is busy a second after its first byte, the silent one two seconds after its connect, the
// log says so once, and the page's socket then takes its slot. Once a slot has been free
// for a while, the next connection turned away is logged again. The clock is the test's.
TEST(Loop, NeitherATrickleNorASilentConnectionWaitsInThePagesSlot) {
  ServerSetup setup;
  setup.still_clock = true;
  RunningServer server(setup);
  server.start();
  std::vector<std::unique_ptr<Client>> games = game_sockets(server, 9);
  const std::string request = slow_head(server);
  Client trickle(server.port);
  ASSERT_TRUE(trickle.send(request.substr(0, 20)));
  Client silent(server.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.still.advance(500);
  ASSERT_TRUE(trickle.send(request.substr(20, 1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(trickle.closed_within(std::chrono::milliseconds(50)));
  server.still.advance(550);
  EXPECT_EQ(trickle.response(std::chrono::seconds(2)), busy_answer());
  EXPECT_FALSE(silent.closed_within(std::chrono::milliseconds(100)));
  server.still.advance(1'000);
  EXPECT_EQ(silent.response(std::chrono::seconds(2)), busy_answer());
  EXPECT_EQ(server.logs.count("Native transport: every connection slot is held"), 1u);

  Client page(server.port);
  ASSERT_TRUE(page.send(upgrade_request(server.page_target(), server.host(), server.origin())));
  EXPECT_EQ(page.read_head(std::chrono::seconds(2)), switching_protocols());
  for (auto& game : games) EXPECT_FALSE(game->closed_within(std::chrono::milliseconds(10)));

  games.pop_back();
  ASSERT_TRUE(server.calls.wait_for("game.close"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.still.advance(2'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  games.push_back(std::make_unique<Client>(server.port));
  open_game(server, *games.back());
  Client late(server.port);
  EXPECT_EQ(late.response(std::chrono::seconds(2)), busy_answer());
  EXPECT_EQ(server.logs.count("Native transport: every connection slot is held"), 2u);
}

// Nine uploads arriving at a local client's pace keep the ordinary slots, and the page's
// socket takes the slot kept for it at once rather than wait for one of them to end.
TEST(Loop, ThePagesSlotIsTakenBesideNineUploadsArrivingAtPace) {
  ServerSetup setup;
  setup.still_clock = true;
  RunningServer server(setup);
  server.start();
  const std::string request = picture_upload(server, 200'000);
  const std::size_t head = head_size(request);
  std::vector<std::unique_ptr<Client>> uploads;
  for (int i = 0; i < 9; ++i) {
    uploads.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(uploads.back()->send(request.substr(0, head)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& upload : uploads) ASSERT_TRUE(upload->send(request.substr(head, 70'000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.still.advance(300);

  Client page(server.port);
  ASSERT_TRUE(page.send(upgrade_request(server.page_target(), server.host(), server.origin())));
  EXPECT_EQ(page.read_head(std::chrono::seconds(2)), switching_protocols());
  for (auto& upload : uploads) {
    ASSERT_TRUE(upload->send(request.substr(head + 70'000)));
    EXPECT_EQ(upload->read_head(std::chrono::seconds(2)).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  }
}

// Many connections at once: every one is answered, served or told the server is busy;
// none is closed without a word or reset.
TEST(Loop, EveryConnectionOfABurstHearsAnAnswer) {
  RunningServer server;
  server.start();
  const std::string busy = busy_answer();
  const std::string health = health_answer();
  int served = 0, refused = 0;
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 70; ++i) {
      burst.push_back(std::make_unique<Client>(server.port));
      ASSERT_TRUE(burst.back()->send(get("/health", server.host())));
    }
    for (auto& client : burst) {
      const std::string reply = client->response(std::chrono::seconds(5));
      if (reply == health) ++served;
      if (reply == busy) ++refused;
      EXPECT_TRUE(reply == health || reply == busy) << reply;
      client.reset();
    }
  }
  EXPECT_EQ(served + refused, 210);
  EXPECT_GE(served, 9);
}

// Idle sockets and request heads sent a byte at a time fill every slot; a newcomer takes
// the oldest one's slot, and the rest are gone once the head deadline has passed.
TEST(Loop, SlotsHeldByIdleAndTricklingClientsComeBack) {
  RunningServer server;
  server.start();
  const std::string health = health_answer();
  std::vector<std::unique_ptr<Client>> idle;
  std::vector<std::unique_ptr<Client>> trickling;
  for (int i = 0; i < 9; ++i) {
    (i % 2 == 0 ? idle : trickling).push_back(std::make_unique<Client>(server.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  Client newcomer(server.port);
  ASSERT_TRUE(newcomer.send(get("/health", server.host())));
  EXPECT_EQ(newcomer.response(std::chrono::seconds(2)), health);
  EXPECT_EQ(idle[0]->response(std::chrono::seconds(2)), busy_answer());

  // One byte a second from each trickling client: never idle for the idle limit.
  const std::string head = get("/health", server.host());
  for (int second = 0; second < 4; ++second) {
    for (auto& client : trickling) ASSERT_TRUE(client->send(head.substr(second, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    server.clock.advance(1'000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (auto& client : trickling) EXPECT_FALSE(client->closed_within(std::chrono::milliseconds(20)));
  for (auto& client : trickling) ASSERT_TRUE(client->send(head.substr(4, 1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  server.clock.advance(1'100);  // 5.1 s after the accepts, 1.1 s after the last byte
  for (auto& client : trickling) EXPECT_TRUE(client->closed_within(std::chrono::seconds(2)));
  for (auto& client : idle) EXPECT_TRUE(client->closed_within(std::chrono::seconds(2)));

  Client later(server.port);
  ASSERT_TRUE(later.send(get("/health", server.host())));
  EXPECT_EQ(later.response(std::chrono::seconds(2)), health);
}

// The head deadline is for the head only: a complete upgrade keeps its socket.
TEST(Loop, HeadDeadlineSparesUpgradedAndAnsweredConnections) {
  RunningServer server;
  server.start();
  Client page(server.port);
  ASSERT_TRUE(page.send(upgrade_request(server.page_target(), server.host(), server.origin())));
  ASSERT_EQ(page.read_head(), switching_protocols());
  Client slow(server.port);
  const std::string head = get("/health", server.host());
  ASSERT_TRUE(slow.send(head.substr(0, head.size() - 1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  server.clock.advance(4'900);
  ASSERT_TRUE(slow.send(head.substr(head.size() - 1)));
  EXPECT_EQ(slow.response(std::chrono::seconds(2)).substr(0, 15), "HTTP/1.1 200 OK");
  server.clock.advance(10'000);
  EXPECT_FALSE(page.closed_within(std::chrono::milliseconds(100)));
}

TEST(Loop, IdleHttpConnectionsAreDroppedAfterFiveSeconds) {
  RunningServer server;
  server.start();
  Client idle(server.port);
  Client page(server.port);
  ASSERT_TRUE(page.send(upgrade_request(server.page_target(), server.host(), server.origin())));
  ASSERT_EQ(page.read_head(), switching_protocols());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.clock.advance(4'500);
  EXPECT_FALSE(idle.closed_within(std::chrono::milliseconds(100)));
  server.clock.advance(600);
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(2)));
  // WebSockets have no idle limit.
  EXPECT_FALSE(page.closed_within(std::chrono::milliseconds(100)));
}

// A download that keeps taking bytes is not idle, however long it lasts.
TEST(Loop, DownloadThatKeepsReadingOutlivesTheIdleLimit) {
  RunningServer server;
  constexpr std::size_t kSize = 8'000'000;
  server.write("big.bin", std::string(kSize, 'd'));
  server.start();
  Client download(server.port, 16'384);
  ASSERT_TRUE(download.send(get("/big.bin", server.host())));
  const std::string head = download.read_head();
  ASSERT_NE(head.find("Content-Length: 8000000\r\n"), std::string::npos);
  std::size_t received = 0;
  for (int step = 0; step < 4; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    server.clock.advance(2'000);  // 8 s in all, never 5 s without a send.
    received += download.read_exact(100'000).size();
  }
  std::string rest;
  EXPECT_TRUE(download.read_to_close(rest));
  EXPECT_EQ(received + rest.size(), kSize);
  EXPECT_FALSE(server.logs.contains("connection closed"));
}

// A connection whose socket options cannot be set is closed alone; the loop and the
// connections around it go on.
TEST(Loop, AcceptedSocketWhoseSetupFailsIsClosedAlone) {
  RunningServer server;
  server.write("a.txt", "A");
  server.start();
  Client before(server.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  failing_nonblock = 1;
  Client victim(server.port);
  EXPECT_TRUE(victim.closed_within(std::chrono::seconds(2)));
  EXPECT_TRUE(server.logs.wait_for("Native transport: http connection closed: Socket setup failed\n"));
  EXPECT_EQ(failing_nonblock.load(), 0);
  ASSERT_TRUE(before.send(get("/a.txt", server.host())));
  EXPECT_EQ(before.response(), answer(200, "OK", "application/octet-stream", "A"));
  Client after(server.port);
  ASSERT_TRUE(after.send(get("/a.txt", server.host())));
  EXPECT_EQ(after.response(), answer(200, "OK", "application/octet-stream", "A"));
  EXPECT_FALSE(server.ended);
}

TEST(Loop, StopEndsTheLoopWithinAPass) {
  RunningServer server;
  server.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto asked = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
  EXPECT_TRUE(server.ended);
}

// A game page that stops reading while its host keeps sending loses its connection;
// the loop, the host and every other connection go on.
TEST(Loop, SlowGameConsumerClosesOnlyItsConnection) {
  RunningServer server;
  server.write("a.txt", "A");
  std::atomic<std::uint64_t> target{0};
  server.game.on_tick = [&](GameLink& link, double) {
    if (const std::uint64_t id = target.load()) link.send_game(id, std::string(60'000, 's'));
  };
  server.start();
  Client slow(server.port, 4'096);
  const std::uint64_t id = open_game(server, slow);
  target = id;
  EXPECT_TRUE(server.logs.wait_for("Native transport: game connection closed: Slow preview consumer\n"));
  EXPECT_TRUE(server.calls.wait_for("game.close " + std::to_string(id)));
  Client other(server.port);
  ASSERT_TRUE(other.send(get("/a.txt", server.host())));
  EXPECT_EQ(other.response(), answer(200, "OK", "application/octet-stream", "A"));
  EXPECT_FALSE(server.ended);
}

// A closing connection whose last bytes are never taken gets the idle limit too.
TEST(Loop, ClosingConnectionThatNeverReadsIsDropped) {
  RunningServer server;
  std::atomic<bool> filled{false};
  std::atomic<bool> fill{true};
  server.conversation.on_tick = [&](RecordingConversation& c, double) {
    // Speech audio piles up until the kernel buffers are full and output stays pending.
    if (fill && c.binary_sink && c.queued_bytes && c.queued_bytes() < 800'000) {
      c.binary_sink(std::string(60'000, 'c'));
      if (c.queued_bytes() > 300'000) filled = true;
    }
  };
  server.start();
  Client page(server.port, 4'096);
  ASSERT_TRUE(page.send(upgrade_request(server.page_target(), server.host(), server.origin())));
  for (int i = 0; i < 5'000 && !filled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(filled);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fill = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(page.send(client_frame(8, "")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.clock.advance(5'100);
  EXPECT_TRUE(server.calls.wait_for("conversation.disconnect"));
  std::string got;
  EXPECT_TRUE(page.read_to_close(got, std::chrono::seconds(5)));
  // Dropped before its close frame could go out.
  ASSERT_GE(got.size(), 2u);
  EXPECT_NE(got.substr(got.size() - 2), std::string("\x88\x00", 2));
}

// A new page socket that opens while the old one is still closing keeps the conversation
// when the old one is finally dropped.
TEST(Loop, PageSocketOpenedWhileTheOldOneClosesKeepsTheConversation) {
  RunningServer server;
  std::atomic<bool> filled{false};
  std::atomic<bool> fill{true};
  std::atomic<bool> say{false};
  server.conversation.on_tick = [&](RecordingConversation& c, double) {
    if (fill && c.binary_sink && c.queued_bytes && c.queued_bytes() < 800'000) {
      c.binary_sink(std::string(60'000, 'c'));
      if (c.queued_bytes() > 300'000) filled = true;
    }
    if (say.exchange(false) && c.text_sink) c.text_sink(R"({"type":"still_here"})");
  };
  server.start();
  Client old_page(server.port, 4'096);
  ASSERT_TRUE(old_page.send(upgrade_request(server.page_target(), server.host(), server.origin())));
  for (int i = 0; i < 5'000 && !filled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(filled);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fill = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(old_page.send(client_frame(8, "")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  Client new_page(server.port);
  ASSERT_TRUE(new_page.send(upgrade_request(server.page_target(), server.host(), server.origin())));
  ASSERT_EQ(new_page.read_head(), switching_protocols());
  ASSERT_TRUE(server.calls.wait_for("voice.hello"));
  server.clock.advance(5'100);  // The old socket never takes its output and is dropped.
  std::string ignored;
  EXPECT_TRUE(old_page.read_to_close(ignored));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  say = true;
  const auto frame = new_page.read_frame(std::chrono::seconds(2));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, R"({"type":"still_here"})");
  EXPECT_EQ(server.calls.matching("conversation."),
            (std::vector<std::string>{"conversation.connect", "conversation.disconnect", "conversation.connect"}));
}

TEST(Loop, LargeFileStreamsWhileFramesKeepFlowing) {
  RunningServer server;
  constexpr std::size_t kSize = 50 * 1'000'000;
  {
    std::string content(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 7 + i / 65'536) & 0xFF);
    server.write("big.bin", content);
  }
  server.game.on_receive = [](GameLink& link, std::uint64_t id, std::string_view text) { link.send_game(id, text); };
  server.start();
  Client game(server.port);
  open_game(server, game);

  Client download(server.port, 65'536);
  ASSERT_TRUE(download.send(get("/big.bin", server.host())));
  const std::string head = download.read_head();
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                  "Content-Type: application/octet-stream\r\nContent-Length: 50000000\r\n\r\n");
  std::size_t received = 0;
  bool intact = true;
  int echoes = 0;
  char block[16'384];
  while (received < kSize) {
    const ssize_t n = ::recv(download.fd(), block, sizeof block, 0);
    ASSERT_GT(n, 0);
    for (ssize_t i = 0; i < n; ++i) {
      const std::size_t at = received + static_cast<std::size_t>(i);
      intact = intact && block[i] == static_cast<char>((at * 7 + at / 65'536) & 0xFF);
    }
    received += static_cast<std::size_t>(n);
    if (received / 2'000'000 != (received - static_cast<std::size_t>(n)) / 2'000'000) {
      // Every 2 MB the game socket makes a round trip while the download is in flight.
      const std::string text = "ping " + std::to_string(echoes);
      ASSERT_TRUE(game.send(client_frame(1, text)));
      const auto echo = game.read_frame(std::chrono::seconds(2));
      ASSERT_TRUE(echo);
      EXPECT_EQ(echo->payload, text);
      ++echoes;
    }
  }
  EXPECT_TRUE(intact);
  EXPECT_GE(echoes, 20);
  EXPECT_TRUE(download.closed_within(std::chrono::seconds(2)));
  EXPECT_FALSE(server.logs.contains("Slow preview consumer"));
}

// A streamed file is read a block at a time, and only while nothing else is queued.
TEST(FileStream, ReadsOneBlockAtATimeIntoAnEmptyOutput) {
  TempDir dir;
  dir.write("f.bin", std::string(100'000, 'f'));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int small = 4'096;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  Peer peer;
  peer.fd = pair[0];
  peer.file.open(dir.path() / "f.bin", std::ios::binary);
  std::size_t most = 0;
  std::string got;
  for (int i = 0; i < 10'000 && (peer.file.is_open() || peer.unsent() > 0); ++i) {
    ASSERT_TRUE(peer.flush(0));
    most = std::max(most, peer.output.size());
    char buffer[8'192];
    const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  char buffer[8'192];
  for (ssize_t n; (n = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(most, Peer::kFileBlock);
  EXPECT_EQ(got, std::string(100'000, 'f'));
  EXPECT_FALSE(peer.file.is_open());
  ::close(pair[1]);
}

}  // namespace
}  // namespace quorin::testing
