/*
 * Plays the server end of one WebSocket connection on a loopback port and keeps the text and
 * binary messages it receives. The thread in serve accepts a single client, answers the upgrade,
 * then reads frames until a close frame, an error or shutdown. Callers on other threads send
 * through fd_, which is shared under mutex_ with the two message lists. Reads go through
 * read_exact, which watches stopping_ so that the destructor can join.
 */
#include "tests/app/test_voice_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "platform/digest.h"

namespace quorin::test {
namespace {

// Three bytes become four characters, with '=' standing in for missing bytes: the single byte 0x4D
// gives "TQ==".
std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned v = (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) |
                       (i + 2 < size ? data[i + 2] : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? kAlphabet[v & 63] : '=');
  }
  return out;
}

bool read_exact(int fd, void* into, std::size_t size, const std::atomic<bool>& stopping) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    pollfd waiting{fd, POLLIN, 0};
    // The 100 ms limit lets a thread with no data coming in notice stopping_; a timeout by itself
    // just polls again.
    const int ready = ::poll(&waiting, 1, 100);
    if (stopping) return false;
    if (ready <= 0) continue;
    const ssize_t got = ::recv(fd, at, size, 0);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

TestVoiceSocket::TestVoiceSocket() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  ::listen(listen_fd_, 4);
  thread_ = std::thread([this] { serve(); });
}

TestVoiceSocket::~TestVoiceSocket() {
  stopping_ = true;
  thread_.join();
  // Closed after the join because serve reads from this descriptor until it returns, and it leaves
  // it open when it does.
  if (fd_ >= 0) ::close(fd_);
  ::close(listen_fd_);
}

std::string TestVoiceSocket::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/quorin?token=t0ken";
}

std::vector<std::string> TestVoiceSocket::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

std::vector<std::string> TestVoiceSocket::binaries() const {
  std::lock_guard lock(mutex_);
  return binaries_;
}

void TestVoiceSocket::send_text(const std::string& text) { send_frame(1, text); }
void TestVoiceSocket::send_binary(const std::string& bytes) { send_frame(2, bytes); }

void TestVoiceSocket::send_frame(int opcode, const std::string& payload) {
  // 0x80 marks the frame as final, so the text "hi" goes out as 81 02 68 69, unmasked as a
  // server's frames must be.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else {
    frame.push_back(126);
    // The length goes high byte first: 300 is sent as 126, 1, 44.
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  }
  frame += payload;
  std::lock_guard lock(mutex_);
  // Until serve has answered the handshake fd_ is -1, and the frame is dropped without notice.
  if (fd_ >= 0) [[maybe_unused]] ssize_t sent = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
}

void TestVoiceSocket::serve() {
  int fd = -1;
  while (!stopping_ && fd < 0) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) > 0) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (fd < 0) return;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read_exact(fd, &c, 1, stopping_)) head.push_back(c);
  std::string key;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    std::string lower = line;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.rfind("sec-websocket-key:", 0) == 0) {
      // Taken from line and not from lower, because the key is case-sensitive base64 and is hashed
      // below.
      key = line.substr(18);
      while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    }
    if (end == std::string::npos) break;
    at = end + 2;
  }
  const std::string accept_input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const auto digest = platform::sha1(accept_input.data(), accept_input.size());
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                             base64(digest.data(), digest.size()) + "\r\n\r\n";
  ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  {
    std::lock_guard lock(mutex_);
    // Published after the answer is sent, so send_frame cannot put a frame ahead of the handshake.
    fd_ = fd;
  }
  connected_ = true;
  for (;;) {
    unsigned char header[2];
    if (!read_exact(fd, header, 2, stopping_)) return;
    const int opcode = header[0] & 0x0f;
    std::uint64_t size = header[1] & 0x7f;
    if (size == 126) {
      unsigned char more[2];
      if (!read_exact(fd, more, 2, stopping_)) return;
      size = (more[0] << 8) | more[1];
    } else if (size == 127) {
      unsigned char more[8];
      if (!read_exact(fd, more, 8, stopping_)) return;
      size = 0;
      for (unsigned char b : more) size = (size << 8) | b;
      // Checked before the payload is allocated; a length above 16 MiB ends the thread.
      if (size > (1u << 24)) return;
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if ((header[1] & 0x80) && !read_exact(fd, mask, 4, stopping_)) return;
    std::string payload(size, '\0');
    if (size > 0 && !read_exact(fd, payload.data(), size, stopping_)) return;
    // An unmasked frame leaves mask at zeros, and XOR with zero changes nothing.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    // Tested after the payload is read. Opcodes other than 1, 2 and 8 are also read in full, then
    // dropped, so the next header lines up.
    if (opcode == 8) return;
    std::lock_guard lock(mutex_);
    if (opcode == 1) texts_.push_back(payload);
    else if (opcode == 2) binaries_.push_back(payload);
  }
}

}  // namespace quorin::test
