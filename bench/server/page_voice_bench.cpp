// The loop pass with the jar page streaming 20 ms microphone packets into a real voice
// session (tiny fixture models) while a game page exchanges messages with the game host,
// next to a bare poll over the same sockets, the part of a pass no work can remove.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/support/loopback.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/page_voice_adapter.h"
#include "app/runtime.h"
#include "server/transport_state.h"
#include "tests/app/core_fixtures.h"
#include "tests/asr/asr_fixture.h"
#include "tests/support/recording_hosts.h"

namespace quorin {
namespace {

// Builds a voice session from small model files in a temporary folder and drives the server loop
// by hand: this fixture starts no server thread, so the benchmark thread calls pass itself. A
// client thread plays both pages over loopback, sending audio on one socket and moves on the
// other, and drains whatever comes back. Both benchmarks construct the same fixture, and its
// constructor returns once the two peers are connected, so connection set-up stays out of the
// timed loops.
const std::string kFixtures = QUORIN_FIXTURES_DIR;

using bench::connect_to;
using bench::send_all;
using testing::pcm_packet;

// Builds one final client frame, masked as WebSocket requires of clients. Payloads up to 125 bytes
// carry their length in the second byte; longer ones use the marker 126 and two bytes, high byte
// first, so 300 becomes 0x01 0x2C. The 64-bit length form is not built, so a payload must stay
// within 65,535 bytes.
std::string masked(int opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() <= 125) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(key, 4);
  // The four key bytes repeat along the payload: byte 5 is combined with key[1], because 5 & 3 is
  // 1.
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i & 3]);
  return frame;
}


std::string upgrade(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// Writes a header and 521 rows, such as 7,/m/7,"Class 7" for index 7.
std::string class_map() {
  std::string out = "index,mid,display_name\n";
  for (int i = 0; i < 521; ++i) out += std::to_string(i) + ",/m/" + std::to_string(i) + ",\"Class " + std::to_string(i) + "\"\n";
  return out;
}

// Member order matters: game is built on log, and state, which holds functions made from runtime
// and a pointer to game, is declared after them and so destroyed first.
struct Bench {
  testing::CallLog log;
  testing::RecordingGameHost game{log};
  app::Runtime runtime;
  PreviewTransport::State state;
  std::filesystem::path root;
  std::atomic<bool> done{false};
  std::atomic<bool> ready{false};
  std::thread clients;
  int page_fd = -1;
  int game_fd = -1;
  std::atomic<std::uint64_t> game_replies{0};

  Bench() {
    // The process id keeps concurrent runs apart, while fixtures within one process reuse the same
    // path.
    root = std::filesystem::temp_directory_path() / ("quorin-voice-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "web");
    std::filesystem::copy_file(kFixtures + "/voice/silero.bin", root / "a0.dat",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(kFixtures + "/litert/sound_events.tflite", root / "a1.dat",
                               std::filesystem::copy_options::overwrite_existing);
    // The temporary stream closes at the end of this statement, so the map is complete on disk
    // before the loaders below are given the folder.
    std::ofstream(root / "a2.dat") << class_map();
    app::load_vad(runtime, root);
    runtime.transcriber = std::make_unique<QwenTranscriber>(
        testing::asr_folder(), QwenModelDims{testing::tiny_encoder_dims(), testing::tiny_decoder_dims()}, 480'320,
        4'096);
    runtime.smart_turn = std::make_unique<SmartTurnModel>(kFixtures + "/voice/smart_turn.onnx", 2);
    // Takes runtime.vad as it stands here, so load_vad has to come first.
    state.engines = {app::transcribe_function(runtime), app::score_turn_function(runtime), "smart-turn", runtime.vad,
                     app::load_sound_events(root)};
    // The engines are read when a session is made, not when this function is stored.
    state.make_voice = [this](std::string id, PageVoiceSink sink) {
      return app::make_voice_session(std::move(id), std::move(sink), state.engines);
    };
    state.game_host = &game;
    // canonical throws for a path that does not exist, which is why the web folder was created
    // above.
    state.web_root = std::filesystem::canonical(root / "web");
    state.token = std::string(48, 'a');
    state.log_sink = [](std::string_view) {};
    state.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(state.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(state.listen_fd, 8);
    ::fcntl(state.listen_fd, F_SETFL, O_NONBLOCK);
    // The address was bound with port 0, so the system picked a free port; it is read back here
    // for the client and the Host header.
    socklen_t size = sizeof a;
    ::getsockname(state.listen_fd, reinterpret_cast<sockaddr*>(&a), &size);
    const int port = ntohs(a.sin_port);
    state.host = "127.0.0.1:" + std::to_string(port);
    game.attach(&state);
    // The game host answers each message of the game page at once.
    game.on_receive = [](GameLink& link, std::uint64_t peer, std::string_view text) { link.send_game(peer, text); };
    state.peers.reserve(9);

    // Started last because it reads the token and host set above. The benchmark's CPU figure
    // covers the thread running the loop, so the work done here stays out of it.
    clients = std::thread([this, port] {
      page_fd = connect_to(port);
      send_all(page_fd, upgrade("/ws/quorin?token=" + state.token, state.host));
      game_fd = connect_to(port);
      send_all(game_fd, upgrade("/ws/game", state.host));
      ready = true;
      send_all(page_fd, masked(1, R"({"type":"start_audio"})"));
      // Both audio frames are built once and resent, which keeps the client's own work small.
      const std::string loud = masked(2, pcm_packet(0.1));
      const std::string quiet = masked(2, pcm_packet(0));
      const std::string move = masked(1, R"({"type":"move","x":12,"y":34})");
      auto next_audio = std::chrono::steady_clock::now();
      auto next_game = next_audio;
      std::uint64_t packets = 0;
      pollfd set[2] = {{page_fd, POLLIN, 0}, {game_fd, POLLIN, 0}};
      static char sink[1 << 16];
      while (!done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_audio) {
          // Fifty packets of 20 ms make one second, so packets 0 to 49 are loud, 50 to 99 quiet,
          // and 100 starts loud again.
          send_all(page_fd, (packets++ / 50) % 2 == 0 ? loud : quiet);
          // Stepping from the planned time rather than from now keeps the average rate: a packet
          // sent 3 ms late does not delay the ones after it.
          next_audio += std::chrono::milliseconds(20);
        }
        if (now >= next_game) {
          send_all(game_fd, move);
          next_game += std::chrono::milliseconds(5);
        }
        // The 1 ms limit lets the loop return to its send times when nothing arrives, and reading
        // the replies keeps them from piling up in the socket buffers.
        if (::poll(set, 2, 1) > 0) {
          for (auto& p : set) {
            if (p.revents & POLLIN) {
              const ssize_t got = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
              if (p.fd == game_fd && got > 0) ++game_replies;
            }
          }
        }
      }
      ::close(page_fd);
      ::close(game_fd);
    });
    // Stays false throughout. The handshakes advance inside pass, so the loop below must keep
    // calling it until both peers exist, the game socket is open and the page is registered as
    // app.
    const std::atomic<bool> stop{false};
    while (!ready || state.peers.size() < 2 || log.count("game.open") < 1 || state.app == nullptr) state.pass(stop);
  }
  ~Bench() {
    // The client loop ends on this flag, so it must be set before the join. Peers are then dropped
    // while log, game and runtime are still alive.
    done = true;
    clients.join();
    while (!state.peers.empty()) state.peers.pop_back();
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void BM_LoopPassPageVoiceAndGameSocket(benchmark::State& st) {
  Bench bench;
  const std::atomic<bool> stop{false};
  // Moves already flow during set-up. With 3 counted here and 403 at the end, the counter shows
  // 400.
  const std::size_t received_before = bench.log.count("game.receive");
  for (auto _ : st) bench.state.pass(stop);
  st.counters["game_messages_in"] = static_cast<double>(bench.log.count("game.receive") - received_before);
  // Shows 1 if the page still had its voice session after the last pass, which tells whether the
  // figure includes voice work.
  st.counters["voice_session"] = bench.state.app != nullptr && bench.state.app->voice ? 1 : 0;
}
// A pass mostly waits in poll, so a fixed count of passes: the CPU column is the work.
BENCHMARK(BM_LoopPassPageVoiceAndGameSocket)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The same two connections and the listening socket, polled without waiting: the floor
// of a pass.
void BM_BarePollOfTheSameSockets(benchmark::State& st) {
  Bench bench;
  std::vector<pollfd> set{{bench.state.listen_fd, POLLIN, 0}};
  // The descriptors are copied once; no pass runs during the loop, so the peer list does not
  // change under them.
  for (const auto& peer : bench.state.peers) set.push_back({peer->fd, POLLIN, 0});
  for (auto _ : st) benchmark::DoNotOptimize(::poll(set.data(), set.size(), 0));
}
BENCHMARK(BM_BarePollOfTheSameSockets)->Unit(benchmark::kMicrosecond)->Iterations(200000);

}  // namespace
}  // namespace quorin
