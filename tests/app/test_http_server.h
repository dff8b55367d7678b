// A small HTTP/1.1 file server on 127.0.0.1 for the installer's tests: range requests, and
// resources that misbehave on purpose (ignore the range, drop mid-file, answer a wrong range,
// fail with a status, stall until released).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorin::test {

class TestHttpServer {
 public:
  struct Resource {
    std::string body;
    // The first `misbehave` answers do what the flags say; later ones are served properly.
    int misbehave = 0;
    bool ignore_range = false;     // 200 with the whole body, whatever the Range
    long drop_after = -1;          // close after this many body bytes
    bool wrong_range = false;      // 206 that starts at byte 0 whatever was asked
    int status = 0;                // answer this status with an empty body
    bool stall = false;            // send half the body, then wait until released
    double delay = 0;              // seconds before answering (every answer)
    bool corrupt = false;          // the first byte of the body flipped
    std::string content_type;      // sent as Content-Type when not empty
  };
  struct Request {
    std::string path;
    std::string range;  // the Range header, empty when absent
    std::string method;
    std::string origin;  // the Origin header, empty when absent
    std::size_t body_bytes = 0;
  };

  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // "http://127.0.0.1:PORT/"
  std::string base_url() const;
  // path as it appears on the wire after the first "/" (escaped form).
  void put(const std::string& path, Resource resource);
  std::vector<Request> requests() const;
  std::size_t count(const std::string& path) const;
  void release_stalls();
  // Waits until some answer is stalled.
  bool wait_for_stall(double seconds);

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Resource> resources_;
  std::vector<Request> requests_;
  bool released_ = false;
  int stalled_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace quorin::test
