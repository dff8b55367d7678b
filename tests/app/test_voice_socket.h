// A one-connection WebSocket server on 127.0.0.1 standing in for the core's voice socket in
// the jar page's tests: it records what the page sends and sends what a test tells it to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorin::test {

class TestVoiceSocket {
 public:
  TestVoiceSocket();
  ~TestVoiceSocket();
  TestVoiceSocket(const TestVoiceSocket&) = delete;
  TestVoiceSocket& operator=(const TestVoiceSocket&) = delete;

  // "ws://127.0.0.1:PORT/ws/quorin?token=t0ken"
  std::string url() const;
  bool connected() const { return connected_; }
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // Copies of what arrived so far.
  std::vector<std::string> texts() const;
  std::vector<std::string> binaries() const;

 private:
  void serve();
  void send_frame(int opcode, const std::string& payload);

  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<std::string> binaries_;
  std::thread thread_;
};

}  // namespace quorin::test
