// The game host behind the real loopback server: a scripted game page on
// "/ws/game" over loopback sockets, the host driven by the server's loop.
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <regex>

#include "tests/game/host/host_fixture.h"
#include "tests/server/server_fixture.h"
#include "text/json_values.h"

namespace quorin::game::testing {
namespace {

namespace st = quorin::testing;

// The conversation's tick hands brain results to the hooks during a game; here
// the loop's own tick does it just before the host's.
class DrivenHost final : public GameHostInterface {
 public:
  DrivenHost(GameHost& host, TestConversation& conversation) : host_(host), conversation_(conversation) {}
  void attach(GameLink* link) override { host_.attach(link); }
  void open(std::uint64_t peer, double now) override { host_.open(peer, now); }
  void receive(std::uint64_t peer, std::string_view text, double now) override {
    if (on_receive) on_receive();
    host_.receive(peer, text, now);
  }
  void close(std::uint64_t peer, double now) override { host_.close(peer, now); }
  void heard(std::uint64_t peer, double now) override { host_.heard(peer, now); }
  bool active() override { return host_.active(); }
  bool wants_voice() override { return host_.wants_voice(); }
  void voice_event(std::string_view text, double now) override { host_.voice_event(text, now); }
  void app_event(std::string_view text, double now) override { host_.app_event(text, now); }
  void app_opened(double now) override { host_.app_opened(now); }
  void app_closed(double now) override { host_.app_closed(now); }
  void tick(double now) override {
    conversation_.pump();
    host_.tick(now);
  }
  HttpReply http(std::string_view method, std::string_view path, std::string_view query, double now,
                 std::string_view origin) override {
    return host_.http(method, path, query, now, origin);
  }

  // Runs on the transport thread before each page message reaches the host.
  std::function<void()> on_receive;

 private:
  GameHost& host_;
  TestConversation& conversation_;
};

const std::string kHello = R"({"type":"game_hello","protocol":"quorin-game/1","gameId":"quorin_web"})";

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    control->lease = [this](const brain::WorkerTask& task) {
      brain::WorkerTaskResult r;
      if (task.command == "acquire" && refuse_next_acquire.exchange(false)) {
        r.status = 409;
        r.message = "Game lease is held";
      }
      return r;
    };
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(control));
    conversation = std::make_unique<TestConversation>(calls);
  }
  void TearDown() override {
    stop();
    server.reset();
    driven.reset();
    host.reset();
    conversation.reset();
    brain::set_mlx_backend_factory({});
  }

  void start(bool loaded = true) {
    if (loaded) conversation->load();
    GameHost::Options options;
    options.log = [this](std::string_view line) { host_log.add(std::string(line)); };
    options.make_runtime = [this](const GameRuntime::Deps& deps, GameRuntime::Options&& o,
                                  double) -> std::unique_ptr<GameRuntime> {
      return std::make_unique<RecordingRuntime>(calls, deps, std::move(o));
    };
    host = std::make_unique<GameHost>(*conversation, std::move(options));
    driven = std::make_unique<DrivenHost>(*host, *conversation);
    driven->on_receive = [this] {
      if (stalls_left.load() == 0) return;
      --stalls_left;
      const int mine = ++stalled;
      while (released.load() < mine) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    PreviewTransport::Options transport;
    transport.port_variable = std::to_string(st::free_port());
    transport.clock = [this] { return now.load(); };
    transport.log = [this](std::string_view line) { server_log.add(std::string(line)); };
    server = std::make_unique<PreviewTransport>(root.path(), st::recording_voices(voices), nullptr, driven.get(),
                                                transport);
    port = std::stoi(server->origin().substr(std::string("http://127.0.0.1:").size()));
    thread = std::thread([this] { server->run(halt); });
  }
  void stop() {
    halt = true;
    if (thread.joinable()) thread.join();
  }
  std::string host_header() const { return "127.0.0.1:" + std::to_string(port); }

  // A game socket that has completed its upgrade.
  std::unique_ptr<st::Client> game_socket() {
    auto client = std::make_unique<st::Client>(port);
    EXPECT_TRUE(client->send(st::upgrade_request("/ws/game", host_header(), server->origin())));
    EXPECT_EQ(client->read_head(), st::switching_protocols());
    return client;
  }
  // A game socket whose hello the host answered "game_ready".
  std::unique_ptr<st::Client> ready_game_socket() {
    auto client = game_socket();
    EXPECT_TRUE(client->send(st::client_frame(1, kHello)));
    const auto ready = next_text(*client);
    EXPECT_TRUE(ready.has_value() && json::parse(ready->payload).value("type", "") == "game_ready");
    return client;
  }
  // The next frame, skipping pings and the jar page's audio reports.
  std::optional<st::Frame> next_text(st::Client& client) {
    for (;;) {
      auto frame = client.read_frame();
      if (!frame || frame->opcode == 9) {
        if (!frame) return frame;
        continue;
      }
      if (frame->opcode == 1 && frame->payload.find(R"("type":"app_audio")") != std::string::npos) continue;
      return frame;
    }
  }
  std::string status() {
    st::Client client(port);
    client.send(st::get("/api/game", host_header()));
    const std::string response = client.response();
    const auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? response : response.substr(body + 4);
  }

  std::shared_ptr<test::ScriptedControl> control = std::make_shared<test::ScriptedControl>();
  std::atomic<bool> refuse_next_acquire{false};
  // The next stalls_left page messages each hold the loop until released counts them.
  std::atomic<int> stalls_left{0};
  std::atomic<int> stalled{0};
  std::atomic<int> released{0};
  Calls calls;  // touched on the transport thread only while it runs
  st::CallLog voices;
  st::CallLog host_log;
  st::CallLog server_log;
  st::TempDir root;
  std::unique_ptr<TestConversation> conversation;
  std::unique_ptr<GameHost> host;
  std::unique_ptr<DrivenHost> driven;
  std::unique_ptr<PreviewTransport> server;
  std::atomic<double> now{5000};
  std::atomic<bool> halt{false};
  std::thread thread;
  int port = 0;
};

TEST_F(Served, AFirstFrameThatIsNoHelloGetsTheErrorByteForByteThenTheClose) {
  start();
  // A hello that nests deeper than the host reads is malformed, whatever else it says.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  for (const std::string first : {std::string("hello"), std::string(R"({"type":"game_hello","protocol":"x","gameId":"quorin_web"})"),
                                  kHello.substr(0, kHello.size() - 1) + R"(,"extra":)" + deep + "}"}) {
    SCOPED_TRACE(first.substr(0, 100));
    auto page = game_socket();
    ASSERT_TRUE(page->send(st::client_frame(1, first)));
    const auto error = page->read_frame();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->opcode, 1);
    EXPECT_EQ(error->payload, R"({"at":5000.0,"message":"Incompatible game protocol.","type":"game_error"})");
    const auto close = page->read_frame();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->opcode, 8);
  }
  EXPECT_EQ(status(), R"({"appConnected":false,"audioOwner":"app","game":null,"protocol":"quorin-game/1","state":"dormant"})");
}

TEST_F(Served, AGrantedSessionIsReadyAndRefusedHellosDropTheirSockets) {
  start();
  auto first = game_socket();
  ASSERT_TRUE(first->send(st::client_frame(1, kHello)));
  auto ready = next_text(*first);
  ASSERT_TRUE(ready.has_value());
  const json message = json::parse(ready->payload);
  EXPECT_EQ(message.value("type", ""), "game_ready");
  const std::string id = message.value("sessionId", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_EQ(ready->payload,
            R"({"appConnected":false,"at":5000.0,"audioOwner":"app","gameId":"quorin_web","micState":"unknown",)"
            R"("produced":true,"protocol":"quorin-game/1","sessionId":")" + id +
                R"(","type":"game_ready","voiceProfile":"dramatic"})");
  EXPECT_EQ(status(),
            R"({"appConnected":false,"audioOwner":"app","game":"quorin_web","protocol":"quorin-game/1","state":"connected"})");

  // Busy: the second page's socket is dropped without a word.
  auto second = game_socket();
  ASSERT_TRUE(second->send(st::client_frame(1, kHello)));
  std::string bytes;
  EXPECT_TRUE(second->read_to_close(bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(server_log.wait_for("Native transport: game connection closed: The local companion is busy or still waking."));

  // The server passes only GET and POST: DELETE never reaches the host.
  {
    st::Client client(port);
    client.send("DELETE /api/game HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n");
    EXPECT_EQ(client.response().substr(0, 12), "HTTP/1.1 400");
  }
  // The page leaves through the disconnect route with its id.
  {
    st::Client client(port);
    client.send("POST /api/game/disconnect?session=" + id + " HTTP/1.1\r\nHost: " + host_header() +
                "\r\nOrigin: " + server->origin() + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.response().substr(0, 12), "HTTP/1.1 204");
  }
  EXPECT_TRUE(host_log.wait_for("returning: page exit"));
  EXPECT_TRUE(host_log.wait_for("dormant"));
  EXPECT_EQ(status(), R"({"appConnected":false,"audioOwner":"app","game":null,"protocol":"quorin-game/1","state":"dormant"})");
}

TEST_F(Served, AnUnloadedBrainDropsTheSocket) {
  start(false);
  auto page = game_socket();
  ASSERT_TRUE(page->send(st::client_frame(1, kHello)));
  std::string bytes;
  EXPECT_TRUE(page->read_to_close(bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(server_log.wait_for("Native transport: game connection closed: The local companion is busy or still waking."));
}

TEST_F(Served, ARefusedLeaseKeepsHellosOutForFifteenSeconds) {
  start();
  refuse_next_acquire = true;
  {
    auto page = game_socket();
    ASSERT_TRUE(page->send(st::client_frame(1, kHello)));
    const auto error = next_text(*page);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->payload, R"({"at":5000.0,"message":"Game lease is held","type":"game_error"})");
    const auto close = next_text(*page);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->opcode, 8);
  }
  ASSERT_TRUE(host_log.wait_for("dormant"));
  now = 19999;
  {
    auto page = game_socket();
    ASSERT_TRUE(page->send(st::client_frame(1, kHello)));
    std::string bytes;
    EXPECT_TRUE(page->read_to_close(bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(server_log.wait_for(
        "Native transport: game connection closed: Quorin is recovering from the last handoff. Retrying shortly."));
  }
  now = 20000;
  auto page = game_socket();
  ASSERT_TRUE(page->send(st::client_frame(1, kHello)));
  const auto ready = next_text(*page);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(json::parse(ready->payload).value("type", ""), "game_ready");
}

TEST_F(Served, ALeaseThatCannotBeQueuedDropsTheSocketAndEndsTheSession) {
  control->refuse = [](const brain::WorkerTask& task) { return task.command == "acquire"; };
  start();
  auto page = game_socket();
  ASSERT_TRUE(page->send(st::client_frame(1, kHello)));
  std::string bytes;
  EXPECT_TRUE(page->read_to_close(bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(server_log.wait_for("Native transport: game connection closed: Cannot acquire model"));
  EXPECT_TRUE(host_log.wait_for("returning: socket closed"));
  EXPECT_TRUE(host_log.wait_for("dormant"));
}

// Messages nested 30,000 levels deep fit in one socket message. The host ignores them as it
// does any malformed message, before anything walks them, and answers the next one.
TEST_F(Served, AGameMessageNestedTooDeeplyIsIgnoredAndTheNextOneAnswered) {
  start();
  auto page = ready_game_socket();
  ASSERT_FALSE(HasFailure());
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"an action result", R"({"type":"action_result","result":)" + deep + "}"},
      {"a typed message", R"({"type":"text_message","text":"deep words","extra":)" + deep + "}"},
  };
  int answered = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LT(row.text.size(), 65536u);
    ASSERT_TRUE(page->send(st::client_frame(1, row.text)));
    const std::string words = "next words " + std::to_string(++answered);
    ASSERT_TRUE(page->send(st::client_frame(1, json{{"type", "text_message"}, {"text", words}}.dump())));
    // A typed message is answered with the capture of the world it was said in.
    std::optional<st::Frame> frame;
    while ((frame = next_text(*page)) && frame->payload.find(R"("type":"capture_focus")") == std::string::npos) {
    }
    EXPECT_TRUE(frame.has_value());
    EXPECT_TRUE(host_log.wait_for("input: text " + words));
  }
  EXPECT_FALSE(host_log.contains("input: text deep words"));
  EXPECT_FALSE(host_log.contains("action_result: "));

  // The jar page's messages reach the host during the game: a deep one is refused to the
  // page as it would be outside a game, and the page's next message is acted on.
  st::Client jar(port);
  const std::string url = server->voice_url();
  ASSERT_TRUE(jar.send(st::upgrade_request(url.substr(url.find("/ws/")), host_header(), server->origin())));
  ASSERT_EQ(jar.read_head(), st::switching_protocols());
  ASSERT_TRUE(jar.send(st::client_frame(1, R"({"type":"app_microphone","state":"muted","extra":)" + deep + "}")));
  ASSERT_TRUE(jar.send(st::client_frame(1, R"({"type":"app_microphone","state":"on"})")));
  std::optional<st::Frame> refused;
  while ((refused = jar.read_frame()) && refused->payload.find(R"("type":"assistant_error")") == std::string::npos) {
  }
  ASSERT_TRUE(refused.has_value());
  const json error = json::parse(refused->payload);
  EXPECT_EQ(error.value("kind", ""), "input");
  EXPECT_EQ(error.value("message", ""), too_deep_message_text());
  std::vector<std::string> states;
  for (std::optional<st::Frame> frame; (frame = page->read_frame()) && states.size() < 8;) {
    if (frame->payload.find(R"("type":"app_audio")") == std::string::npos) continue;
    states.push_back(json::parse(frame->payload).value("state", ""));
    if (states.back() == "on") break;
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "on");
  EXPECT_EQ(std::count(states.begin(), states.end(), "muted"), 0);
  EXPECT_FALSE(server_log.contains("game connection closed"));
}

// Sends a frame from the page and waits until it has left the page's socket: sent at
// once rather than held back until the frame before it is acknowledged.
void send_now(st::Client& page, const std::string& frame) {
  const int one = 1;
  ASSERT_EQ(::setsockopt(page.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
  ASSERT_TRUE(page.send(frame));
  int unsent = -1;
  for (int i = 0; i < 5'000 && unsent != 0; ++i) {
    ASSERT_EQ(::ioctl(page.fd(), SIOCOUTQNSD, &unsent), 0);
    if (unsent != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(unsent, 0);
}

// A pass that stalls for 5 s (here in the handling of a page message) while the page's
// pong has already arrived: the pong counts before the host judges the page silent,
// also when the stall is in a message the loop read just before the host's tick.
TEST_F(Served, APongWaitingThroughAStalledPassKeepsTheSession) {
  start();
  auto page = ready_game_socket();
  ASSERT_FALSE(HasFailure());
  const std::string presence = st::client_frame(1, R"({"type":"presence","visible":true})");
  const auto wait_stalled = [&](int count) {
    for (int i = 0; i < 5'000 && stalled < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return stalled == count;
  };

  struct Row {
    const char* name;
    // Messages that stall the loop; each one after the first is sent while the one
    // before it stalls, so the loop reads it right before the next tick.
    int stalls;
  };
  const Row rows[] = {{"a stall in a message the poll found", 1}, {"a stall in a message read before the tick", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = stalled;
    stalls_left = row.stalls;
    ASSERT_TRUE(page->send(presence));
    for (int stall = 1; stall < row.stalls; ++stall) {
      ASSERT_TRUE(wait_stalled(before + stall));
      send_now(*page, presence);
      released = before + stall;
    }
    ASSERT_TRUE(wait_stalled(before + row.stalls));
    send_now(*page, st::client_frame(10, ""));
    now = now + 5'000;
    released = before + row.stalls;

    // The status answer comes passes later, each of which ticked the host at the new time.
    EXPECT_EQ(status(),
              R"({"appConnected":false,"audioOwner":"app","game":"quorin_web","protocol":"quorin-game/1","state":"connected"})");
    EXPECT_FALSE(host_log.contains("heartbeat expired"));
    // The loop goes on pinging the page it kept.
    std::optional<st::Frame> frame;
    while ((frame = page->read_frame()) && frame->opcode == 1) {
    }
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, 9);
  }
}

// A local program that keeps `count` connections open with one request each and opens a
// new one as soon as the server closes one or turns it away.
class Reopener {
 public:
  Reopener(int port, std::string request, int count) : port_(port), request_(std::move(request)) {
    thread_ = std::thread([this, count] { run(count); });
  }
  ~Reopener() {
    stop_ = true;
    thread_.join();
  }
  // Connections the server upgraded and has not closed.
  int holding() const { return holding_; }
  // Connections the server closed or turned away.
  int ended() const { return ended_; }

 private:
  struct Held {
    std::unique_ptr<st::Client> client;
    std::string got;
  };
  void run(int count) {
    std::vector<Held> all(static_cast<std::size_t>(count));
    while (!stop_) {
      int holding = 0;
      for (Held& one : all) {
        if (!one.client) {
          one.client = std::make_unique<st::Client>(port_);
          one.client->send(request_);
          one.got.clear();
        }
        char block[4'096];
        const ssize_t n = ::recv(one.client->fd(), block, sizeof block, MSG_DONTWAIT);
        if (n > 0) one.got.append(block, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          one.client.reset();
          ++ended_;
          continue;
        }
        holding += one.got.starts_with("HTTP/1.1 101 ");
      }
      holding_ = holding;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  int port_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<int> holding_{0};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

// Game sockets opened with the page's Origin, as the built-in games open them, and more
// than there are slots, each opened again as soon as the host drops it for never saying
// hello or the server turns it away, hold every ordinary slot. The slot kept for the page
// stays the page's, whatever the sockets' requests forge: each load of the jar page (its
// document, its two assets at once, its socket with the token) is answered, both with the
// sockets in place and right after the host dropped them all.
TEST_F(Served, GameSocketsReopenedAsTheyCloseLeaveThePagesSlotToThePage) {
  root.write("face/index.html", "<p>jar</p>");
  root.write("face/face.css", "p{}");
  root.write("face/face.js", "jar();");
  start();
  const std::string h = host_header();
  const std::string origin = server->origin();
  const std::string url = server->voice_url();
  const std::string page_socket = url.substr(url.find("/ws/"));
  const auto load_page = [&] {
    st::Client document(port);
    ASSERT_TRUE(document.send(st::get("/face/", h, "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n")));
    EXPECT_EQ(document.response(std::chrono::seconds(2)), st::answer(200, "OK", "text/html", "<p>jar</p>"));
    const std::string asset_headers = "Sec-Fetch-Site: same-origin\r\nReferer: " + origin + "/face/\r\n";
    st::Client style(port);
    st::Client script(port);
    ASSERT_TRUE(style.send(st::get("/face/face.css", h, asset_headers)));
    ASSERT_TRUE(script.send(st::get("/face/face.js", h, asset_headers)));
    EXPECT_EQ(style.response(std::chrono::seconds(2)), st::answer(200, "OK", "text/css", "p{}"));
    EXPECT_EQ(script.response(std::chrono::seconds(2)), st::answer(200, "OK", "text/javascript", "jar();"));
    st::Client socket(port);
    ASSERT_TRUE(socket.send(st::upgrade_request(page_socket, h, origin)));
    EXPECT_EQ(socket.read_head(std::chrono::seconds(2)), st::switching_protocols());
    ASSERT_TRUE(socket.send(st::client_frame(8, "")));
    EXPECT_TRUE(socket.closed_within(std::chrono::seconds(2)));
  };

  struct Row {
    const char* name;
    std::string request;
  };
  const Row rows[] = {
      {"as the games open them", st::upgrade_request("/ws/game", h, origin)},
      {"with the page's fetch metadata",
       st::upgrade_request("/ws/game", h, origin,
                           "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: websocket\r\nReferer: " + origin + "/face/\r\n")},
      {"named by the absolute target", st::upgrade_request("http://" + h + "/ws/game", h, origin)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reopener games(port, row.request, 12);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (int i = 0; i < 2'000 && games.holding() < 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_GE(games.holding(), 9);
      const int ended = games.ended();
      // The three beyond the slots are turned away and opened again meanwhile.
      for (int i = 0; i < 2'000 && games.ended() < ended + 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      load_page();
      now = now + GameHost::kPendingLimitMs + 1;
      load_page();
    }
  }
  EXPECT_FALSE(server_log.contains("connection closed"));
}

}  // namespace
}  // namespace quorin::game::testing
