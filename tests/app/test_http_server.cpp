/*
 * Answers HTTP requests on a loopback port from an in-memory table, with one thread and one
 * request per connection. accept_loop hands each accepted descriptor to serve, which parses and
 * logs the request, looks the path up and sends either a proper answer or the misbehaviour its
 * resource asks for. mutex_ guards the table, the request log and the stall state, while changed_
 * carries the wake-ups for stalls starting, stalls released and shutdown.
 */
#include "tests/app/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <stdexcept>

namespace quorin::test {
namespace {

// A short send is continued from where it stopped. MSG_NOSIGNAL turns a client that hung up into a
// false return instead of a SIGPIPE. A size of 0 leaves data untouched, so empty answers can pass
// nullptr.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

TestHttpServer::TestHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test server cannot listen");
  // The port was left at 0, so the kernel picked a free one; it is read back here for base_url.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  // Set before the notify in release_stalls, so a delayed answer finds its condition true, and
  // before the shutdown, so the failed accept ends accept_loop.
  stopping_ = true;
  release_stalls();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // The acceptor is joined by now, so the list can no longer grow. The workers are joined outside
  // the lock because serve takes mutex_ itself and would deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::string TestHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void TestHttpServer::put(const std::string& path, Resource resource) {
  std::lock_guard lock(mutex_);
  resources_[path] = std::move(resource);
}

std::vector<TestHttpServer::Request> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestHttpServer::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& request : requests_) n += request.path == path;
  return n;
}

void TestHttpServer::release_stalls() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

// stalled_ counts up and is not lowered, so after a first stall this returns true at once; false
// means the time ran out.
bool TestHttpServer::wait_for_stall(double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return stalled_ > 0; });
}

void TestHttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void TestHttpServer::serve(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  // Skips the space and the leading slash: in "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so
  // five characters from index 5 give "a.bin".
  std::string path = line.substr(first + 2, second - first - 2);
  std::string range;
  std::string origin;
  std::size_t content_length = 0;
  auto value_of = [](std::string text) {
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
  };
  for (std::size_t at = line_end + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string header = head.substr(at, end - at);
    if (lower(header.substr(0, 6)) == "range:") range = value_of(header.substr(6));
    if (lower(header.substr(0, 7)) == "origin:") origin = value_of(header.substr(7));
    if (lower(header.substr(0, 15)) == "content-length:") {
      const std::string digits = value_of(header.substr(15));
      std::from_chars(digits.data(), digits.data() + digits.size(), content_length);
    }
    at = end + 2;
  }
  // A request body is read and counted, never kept.
  std::size_t body_bytes = head.size() - (head.find("\r\n\r\n") + 4);
  // Body bytes that arrived together with the head are already counted. Five seconds of silence or
  // a closed connection ends the wait, and the request is logged with what came.
  while (body_bytes < content_length) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    body_bytes += static_cast<std::size_t>(got);
  }

  Resource resource;
  bool found = false;
  bool misbehave = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({path, range, line.substr(0, first), origin, body_bytes});
    if (auto it = resources_.find(path); it != resources_.end()) {
      found = true;
      misbehave = it->second.misbehave > 0;
      // Used up before the copy is taken, so with misbehave at 2 the third request is served
      // properly. Working on a copy also keeps the flipped byte of corrupt out of the table.
      if (misbehave) --it->second.misbehave;
      resource = it->second;
    }
  }
  if (resource.delay > 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(resource.delay),
                      [this] { return stopping_.load(); });
  }
  // announced is separate from size so an answer can promise more than it sends: a 10-byte body
  // with drop_after 4 announces 10, sends 4 and is then closed.
  auto answer = [&](int status, const std::string& extra, const char* data, std::size_t size,
                    std::size_t announced) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status < 300 ? " OK" : " Error") +
                      "\r\nContent-Length: " + std::to_string(announced) + "\r\n" + extra +
                      "Connection: close\r\n\r\n";
    if (!send_all(fd, out.data(), out.size())) return;
    send_all(fd, data, size);
  };
  if (!found) return answer(404, "", nullptr, 0, 0);
  if (misbehave && resource.status != 0) return answer(resource.status, "", nullptr, 0, 0);

  if (misbehave && resource.corrupt && !resource.body.empty()) resource.body[0] ^= 1;
  const std::string& body = resource.body;
  std::size_t start = 0;
  bool partial = false;
  if (range.rfind("bytes=", 0) == 0 && !(misbehave && resource.ignore_range)) {
    const char* digits = range.c_str() + 6;
    // Reads the first number alone, and the answer runs to the end of the body: "bytes=4-" on 10
    // bytes gives start 4, six bytes and "bytes 4-9/10".
    std::from_chars(digits, range.c_str() + range.size(), start);
    if (start >= body.size()) return answer(416, "", nullptr, 0, 0);
    partial = true;
  }
  if (misbehave && resource.wrong_range) {
    start = 0;
    partial = true;
  }
  const std::size_t size = body.size() - start;
  std::string extra;
  if (!resource.content_type.empty()) extra = "Content-Type: " + resource.content_type + "\r\n";
  if (partial)
    extra += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) +
            "/" + std::to_string(body.size()) + "\r\n";
  std::size_t send_size = size;
  if (misbehave && resource.drop_after >= 0)
    send_size = std::min<std::size_t>(size, static_cast<std::size_t>(resource.drop_after));
  if (misbehave && resource.stall) send_size = size / 2;
  answer(partial ? 206 : 200, extra, body.data() + start, send_size, size);
  if (misbehave && resource.stall) {
    std::unique_lock lock(mutex_);
    // Half the body is already sent when the stall is announced, and the descriptor stays open
    // until serve returns. released_ stays true once set, so later stalls do not wait.
    ++stalled_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
}

}  // namespace quorin::test
