// A running loopback server over a temporary web root, recording hosts behind it, and a
// raw-socket client that speaks HTTP and masked WebSocket frames byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "server/preview_transport.h"
#include "tests/support/recording_hosts.h"

namespace quorin::testing {

inline int free_port() {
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

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("quorin-server-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& relative, std::string_view content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }

 private:
  std::filesystem::path path_;
};

struct ServerSetup {
  bool with_conversation = true;
  bool with_game_host = true;
  // The server's time moves only by still.advance, so that how long a connection has
  // waited is what the test says and not what the machine's load makes it.
  bool still_clock = false;
};

// Milliseconds that pass only when a test moves them.
class StillClock {
 public:
  double operator()() const { return at_.load(); }
  void advance(double ms) { at_ = at_.load() + ms; }

 private:
  std::atomic<double> at_{1'000'000};
};

class RunningServer {
 public:
  explicit RunningServer(ServerSetup setup = {})
      : conversation(calls), game(calls), root_dir(std::make_unique<TempDir>()) {
    root = root_dir->path() / "web";
    std::filesystem::create_directories(root);
    setup_ = setup;
  }
  ~RunningServer() { stop(); }

  void start() {
    PreviewTransport::Options options;
    options.port_variable = std::to_string(free_port());
    options.clock = [this] { return setup_.still_clock ? still() : clock(); };
    options.log = [this](std::string_view line) { logs.add(std::string(line)); };
    transport = std::make_unique<PreviewTransport>(root, recording_voices(calls),
                                                   setup_.with_conversation ? &conversation : nullptr,
                                                   setup_.with_game_host ? &game : nullptr, options);
    port = std::stoi(transport->origin().substr(std::string("http://127.0.0.1:").size()));
    thread = std::thread([this] {
      try {
        transport->run(halt);
      } catch (const std::exception& error) {
        logs.add(std::string("run ended: ") + error.what());
      }
      ended = true;
    });
  }
  void stop() {
    halt = true;
    if (thread.joinable()) thread.join();
  }
  void write(const std::string& relative, std::string_view content) const {
    const auto file = root / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::string origin() const { return transport->origin(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string page_target() const {
    const std::string url = transport->voice_url();
    return url.substr(url.find("/ws/"));
  }

  CallLog calls;
  CallLog logs;
  ManualClock clock;
  StillClock still;
  RecordingConversation conversation;
  RecordingGameHost game;
  std::unique_ptr<TempDir> root_dir;
  std::filesystem::path root;
  std::unique_ptr<PreviewTransport> transport;
  std::atomic<bool> halt{false};
  std::atomic<bool> ended{false};
  std::thread thread;
  int port = 0;

 private:
  ServerSetup setup_;
};

struct Frame {
  int opcode = -1;
  bool fin = false;
  std::string payload;
};

// A blocking client socket with time-outs, writing raw bytes.
class Client {
 public:
  explicit Client(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the server closes (or the time-out passes); true when it closed.
  bool read_to_close(std::string& out, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    out += pending_;
    pending_.clear();
    char block[65536];
    while (std::chrono::steady_clock::now() < until) {
      if (!wait_readable(until)) return false;
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      out.append(block, static_cast<std::size_t>(n));
    }
    return false;
  }

  std::string response(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    read_to_close(out, timeout);
    return out;
  }

  // Exactly n bytes, or fewer when the socket closed or the time-out passed.
  std::string read_exact(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    fill(n, std::chrono::steady_clock::now() + timeout);
    const std::size_t take = std::min(n, pending_.size());
    std::string out = pending_.substr(0, take);
    pending_.erase(0, take);
    return out;
  }

  // Reads up to the end of an HTTP header block.
  std::string read_head(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      const std::string c = read_exact(1, timeout);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }

  // The next whole frame. A frame that has not fully arrived when the time-out passes stays
  // buffered and is read whole by a later call, so a slow or large frame is never lost.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    if (!fill(2, until)) return std::nullopt;
    Frame frame;
    frame.fin = (static_cast<unsigned char>(pending_[0]) & 0x80) != 0;
    frame.opcode = static_cast<unsigned char>(pending_[0]) & 0x0F;
    std::uint64_t length = static_cast<unsigned char>(pending_[1]) & 0x7F;
    std::size_t header = 2;
    // Server frames are never masked, and the server never writes the 8-byte length form.
    if ((static_cast<unsigned char>(pending_[1]) & 0x80) || length == 127) {
      pending_.erase(0, 2);
      return std::nullopt;
    }
    if (length == 126) {
      header = 4;
      if (!fill(header, until)) return std::nullopt;
      length = static_cast<unsigned char>(pending_[2]) << 8 | static_cast<unsigned char>(pending_[3]);
    }
    if (!fill(header + static_cast<std::size_t>(length), until)) return std::nullopt;
    frame.payload = pending_.substr(header, static_cast<std::size_t>(length));
    pending_.erase(0, header + static_cast<std::size_t>(length));
    return frame;
  }

  // True when the server has closed the connection within the time-out.
  bool closed_within(std::chrono::milliseconds timeout) {
    std::string ignored;
    return read_to_close(ignored, timeout);
  }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  // Buffers until `pending_` holds n bytes; never reads past them, so that a test of the
  // server's flow control sees the socket drained only as far as it asked.
  bool fill(std::size_t n, std::chrono::steady_clock::time_point until) {
    while (pending_.size() < n) {
      if (!wait_readable(until)) return false;
      char block[65536];
      const ssize_t got = ::recv(fd_, block, std::min(sizeof block, n - pending_.size()), 0);
      if (got <= 0) return false;
      pending_.append(block, static_cast<std::size_t>(got));
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // received, not yet taken
};

// One masked client frame; the length form may be forced to test noncanonical lengths.
inline std::string client_frame(int opcode, std::string_view payload, bool fin = true, bool masked = true,
                                int force_form = 0) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  const std::uint64_t n = payload.size();
  const int form = force_form != 0 ? force_form : n <= 125 ? 1 : n <= 65535 ? 2 : 8;
  if (form == 1) {
    frame += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (form == 2) {
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>((n >> 8) & 0xFF);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  const char key[4] = {0x37, static_cast<char>(0xFA), 0x21, 0x3D};
  if (masked) frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  }
  return frame;
}

inline std::string get(const std::string& target, const std::string& host, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

inline std::string upgrade_request(const std::string& target, const std::string& host, const std::string& origin,
                                   const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
}

inline const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

inline std::string switching_protocols() {
  return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: ") + kSampleAccept + "\r\n\r\n";
}

// A fixed answer exactly as the server writes it.
inline std::string answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Type: " +
         std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Opens a game socket and waits until the game host has it; returns its peer id.
inline std::uint64_t open_game(RunningServer& server, Client& client) {
  const std::size_t before = server.calls.count("game.open ");
  EXPECT_TRUE(client.send(upgrade_request("/ws/game", server.host(), server.origin())));
  EXPECT_EQ(client.read_head(), switching_protocols());
  for (int i = 0; i < 500 && server.calls.count("game.open ") == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto opens = server.calls.matching("game.open ");
  EXPECT_GT(opens.size(), before);
  return opens.empty() ? 0 : std::stoull(opens.back().substr(10));
}

}  // namespace quorin::testing
