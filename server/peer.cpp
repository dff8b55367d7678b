/*
 * Buffers what one connection has to send and moves it to the socket. Replies and WebSocket frames
 * are appended to `output`, `sent` marks how far the socket has taken it, and flush sends the rest
 * as the socket allows. An open file follows a block at a time whenever the output has run empty,
 * so its head must be queued first. Setting `closing` only marks the connection; the descriptor is
 * closed in the destructor, after the conversation and the voice session have let go.
 */
#include "server/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace quorin {

Peer::~Peer() {
  if (conversation != nullptr) {
    try {
      conversation->disconnect(now);
    } catch (...) {
      // The page is gone either way; a host that fails to let go must not stop the teardown.
    }
  }
  voice.reset();
  if (fd >= 0) ::close(fd);
}

void Peer::queue(std::string_view bytes) { queue(bytes, {}); }

void Peer::queue(std::string_view first, std::string_view second) {
  // Checked before anything changes, so a throw leaves the output as it was.
  if (unsent() + first.size() + second.size() > kOutputLimit) {
    throw std::runtime_error("Slow preview consumer");
  }
  if (sent != 0) {
    output.erase(0, static_cast<std::size_t>(sent));
    sent = 0;
  }
  output.append(first);
  output.append(second);
}

void Peer::send_frame(int opcode, std::string_view payload) {
  // Only the one-byte and 16-bit length forms are written below, so this limit must not exceed
  // 65535.
  if (payload.size() > kServerPayloadLimit) throw std::length_error("Preview event limit");
  char header[4];
  std::size_t size = 2;
  header[0] = static_cast<char>(0x80 | (opcode & 0x0F));
  if (payload.size() <= 125) {
    header[1] = static_cast<char>(payload.size());
  } else {
    // 126 announces a 16-bit length, high byte first: 300 bytes are sent as 1 and 44.
    header[1] = 126;
    header[2] = static_cast<char>((payload.size() >> 8) & 0xFF);
    header[3] = static_cast<char>(payload.size() & 0xFF);
    size = 4;
  }
  queue(std::string_view(header, size), payload);
}

namespace {

std::string decimal(std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

}  // namespace

void Peer::respond(int status, std::string_view body, std::string_view content_type, std::string_view extra) {
  std::string head = "HTTP/1.1 ";
  head += decimal(static_cast<std::uint64_t>(status < 0 ? 0 : status));
  head += status == 200 ? " OK" : status == 201 ? " Created" : " Error";
  head += "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
          "Content-Type: ";
  head += content_type;
  head += "\r\nContent-Length: ";
  head += decimal(body.size());
  head += "\r\n";
  // Each extra header line must bring its own line ending; the next append is the blank line.
  head += extra;
  head += "\r\n";
  queue(head, body);
  closing = true;
}

// False means the socket failed; a full socket or an interrupted send is true, to be tried again.
bool Peer::flush(double now_ms) {
  if (output.empty() && file.is_open()) {
    char block[kFileBlock];
    file.read(block, static_cast<std::streamsize>(sizeof block));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got > 0) queue(std::string_view(block, got));
    // End of file or a failed read: the connection closes once the output is sent,
    // so a short file is never passed off as complete.
    if (got < sizeof block || !file) file.close();
  }
  if (unsent() == 0) return true;
  const ssize_t n = ::send(fd, output.data() + sent, unsent(), MSG_NOSIGNAL);
  if (n > 0) {
    sent += static_cast<std::uint64_t>(n);
    last_activity = now_ms;
    if (unsent() == 0) {
      output.clear();
      sent = 0;
    }
    return true;
  }
  if (n == 0) return true;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace quorin
