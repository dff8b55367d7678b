// The WebSocket side of the loopback server: the opening handshake and the parser of
// the masked frames the pages send.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "platform/digest.h"
#include "server/transport_state.h"
#include "text/text_convert.h"

namespace quorin {

namespace {

// The fixed string RFC 6455 has a server append to the client's key before hashing; a browser
// rejects the handshake if the result differs.
constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kCapabilities =
    R"({"brain":true,"tts":true,"voiceProfile":"dramatic","voiceVariants":{},"produced":true,"restoring":false})";

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Connection is a comma-separated list, so "keep-alive, Upgrade" has to match on its second entry.
// The views in the loop point into the lower-cased copy, which must outlive them.
bool lists_upgrade(std::string_view connection) {
  const std::string text = lower(connection);
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!entry.empty() && strip(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && strip(entry.back())) entry.remove_suffix(1);
    if (entry == "upgrade") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// Close codes a peer may put in a close frame (RFC 6455, 7.4): the assigned ones
// below 3000 except those reserved for "no code", "abnormal" and "TLS", and the
// registered and private ranges.
bool sendable_close_code(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

// What the jar page hears when it sent a message larger than one socket message.
constexpr std::string_view kMessageTooLong =
    R"({"type":"assistant_error","kind":"input","message":"That message is too long: Quorin takes at most 65,536 bytes at once."})";

constexpr unsigned kProtocolError = 1002;
constexpr unsigned kInvalidPayload = 1007;

}  // namespace

// Three bytes become four characters of six bits each; a remainder of one or two bytes is padded
// with "=". "Ma" leaves two bytes, 0x4D 0x61, which give the indexes 19, 22 and 4 and so "TWE=".
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Checks the alphabet only: empty text passes, and length and the place of "=" are left to the
// caller, as upgrade does for the handshake key.
std::optional<std::size_t> base64_invalid_index(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return i;
  }
  return std::nullopt;
}

std::string random_session_id() {
  std::uint32_t draws[4];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Session random source failed");
  const ssize_t got = ::read(fd, draws, sizeof draws);
  ::close(fd);
  // A short read counts as a failure, since the rest of draws would be uninitialized.
  if (got != static_cast<ssize_t>(sizeof draws)) throw std::runtime_error("Session random source failed");
  // The low 16 bits of each draw make up one quarter of the value, the first draw at the top. Low
  // halves 1, 2, 3 and 4 give "preview-0001000200030004", leading zeros kept.
  const std::uint64_t value = std::uint64_t{draws[0] & 0xFFFF} << 48 | std::uint64_t{draws[1] & 0xFFFF} << 32 |
                              std::uint64_t{draws[2] & 0xFFFF} << 16 | std::uint64_t{draws[3] & 0xFFFF};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "preview-";
  for (int shift = 60; shift >= 0; shift -= 4) id += kDigits[(value >> shift) & 0xF];
  return id;
}

// Tests the target, the origin, the page's single seat and then the handshake headers; each
// refusal returns before any connection state changes. Past the 101 answer, a game socket is
// handed to the game host, while a page socket becomes app and is wired to the conversation and a
// new voice session.
void PreviewTransport::State::upgrade(Peer& peer, const HttpRequest& request, bool page_connected) {
  const bool game_socket = request.target == "/ws/game" && game_host != nullptr;
  const bool page_socket = !game_socket && page_target(request.target);
  if (!game_socket && !page_socket) return peer.respond(403, "Forbidden", "text/plain");
  const std::string* origin_header = request.header("origin");
  // Browsers let a page of any site open a WebSocket to a loopback address and leave the origin
  // check to the server. The header must equal this server's own origin exactly; a missing one is
  // refused too.
  if (origin_header == nullptr || *origin_header != origin()) {
    return peer.respond(403, "Forbidden", "text/plain");
  }
  if (page_socket && page_connected) {
    return peer.respond(409, "Voice session already connected", "text/plain");
  }
  const std::string* upgrade_header = request.header("upgrade");
  const std::string* connection = request.header("connection");
  const std::string* version = request.header("sec-websocket-version");
  const std::string* key = request.header("sec-websocket-key");
  if (upgrade_header == nullptr || lower(*upgrade_header) != "websocket" || connection == nullptr ||
      !lists_upgrade(*connection) || version == nullptr) {
    return peer.respond(400, "Invalid upgrade", "text/plain");
  }
  // A client of another protocol version is told the one this server speaks (RFC 6455, 4.4).
  if (*version != "13") {
    return peer.respond(426, "Unsupported WebSocket version", "text/plain", "Sec-WebSocket-Version: 13\r\n");
  }
  // A key is 16 bytes in base64, which makes 22 characters and "==", 24 in all.
  if (key == nullptr || key->size() != 24 || key->substr(22) != "==" || base64_invalid_index(*key)) {
    return peer.respond(400, "Invalid upgrade", "text/plain");
  }
  // The key is hashed as the text it arrived in, not decoded. The 20-byte digest encodes to 28
  // characters.
  const std::string keyed = *key + std::string(kHandshakeGuid);
  const platform::Sha1 digest = platform::sha1(keyed.data(), keyed.size());
  const std::string accept =
      base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // Queued before any host or session is called, because those calls may send frames and the
  // client must see the 101 answer first.
  peer.queue("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
  peer.websocket = true;

  if (game_socket) {
    // Marked before the host hears of the peer: close_connection and the pong branch of
    // parse_frames report to the game host only for marked peers.
    peer.game = true;
    peer.now = now();
    game_host->open(peer.id, peer.now);
    return;
  }

  if (app != nullptr && app != &peer && app->conversation != nullptr) {
    // The earlier page socket is closing but not yet removed: it lets the conversation go
    // now, so that its removal later cannot take the conversation from this one.
    Peer* earlier = app;
    earlier->conversation = nullptr;
    conversation->disconnect(earlier->now);
  }
  app = &peer;
  // The callbacks below keep this raw pointer. It stays valid while peers grows or shifts, as the
  // vector holds unique_ptrs, but the conversation must be disconnected before the peer is
  // destroyed.
  Peer* page = &peer;
  if (conversation != nullptr) {
    peer.conversation = conversation;
    peer.now = now();
    // Gives the conversation its three ways to the page: text frames, binary audio frames and the
    // count of bytes not yet sent. The voice session does not exist yet at this point, and
    // close_connection drops it early, hence the null test in the audio callback.
    conversation->connect(
        [this, page](std::string_view text) {
          send_to(*page, 1, text);
          notice_outgoing(*page, text);
        },
        [this, page](std::string_view bytes) {
          if (page->voice) page->voice->observe_outgoing("tts_audio", false);
          send_to(*page, 2, bytes);
        },
        [page]() -> unsigned long { return page->unsent(); }, peer.now);
  }
  std::string id = random_session_id();
  peer.voice = make_voice(std::move(id), [this, page](std::string_view text) {
    // While a game is active, voice events go to the game host instead of the page and the
    // conversation. The hello still takes the normal way, so the page gets it during a game too.
    // It is recognized by this exact spelling, so a space after the colon would send it to the
    // game.
    if (game_host != nullptr && game_host->active()) {
      if (text.find(R"("type":"hello")") == std::string_view::npos) {
        game_host->voice_event(text, page->now);
        return;
      }
    }
    send_to(*page, 1, text);
    if (page->conversation != nullptr) page->conversation->voice_event(text, page->now);
  });
  // Refreshed before hello because the event callback passes page->now on as the time of the
  // event.
  peer.now = now();
  if (peer.voice) peer.voice->hello(conversation != nullptr ? kCapabilities : "{}", peer.now);
  if (game_host != nullptr && game_host->active()) game_host->app_opened(peer.now);
}

// Leaves app and the peer's conversation in place; until the peer is removed, a new page socket
// may take the conversation over in upgrade. Setting closing also ends the loop in parse_frames,
// so frames after the close are not handled.
void PreviewTransport::State::close_connection(Peer& peer, unsigned code) {
  if (code == 0) {
    peer.send_frame(8, {});
  } else {
    // The code goes out high byte first: 1002 is 0x03EA, sent as 0x03 0xEA.
    const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    peer.send_frame(8, std::string_view(status, 2));
  }
  peer.closing = true;
  peer.message.clear();
  peer.fragment_opcode = 0;
  peer.voice.reset();
  if (peer.game && game_host != nullptr) game_host->close(peer.id, now());
}

void PreviewTransport::State::refuse_long_message(Peer& peer) {
  // Read before dropping is reset below. Only a text message is answered with the error; a binary
  // one is just logged.
  const bool text = peer.dropping == 1;
  peer.message.clear();
  peer.fragment_opcode = 0;
  peer.dropping = 0;
  peer.discard_final = false;
  log("Native transport: voice message dropped: Websocket message limit\n");
  if (text && &peer == app) send_to(peer, 1, kMessageTooLong);
}

// Walks the input with pos and stops at the first incomplete frame, which stays for the next read.
// Nothing of a frame is changed or consumed until enough of it is there, so parsing it again from
// its start is harmless. Protocol violations throw; a bad close code or invalid UTF-8 is answered
// with a close frame.
void PreviewTransport::State::parse_frames(Peer& peer) {
  std::string& in = peer.input;
  std::size_t pos = 0;
  const bool page = !peer.game;
  while (!peer.closing && !peer.failed && in.size() > pos) {
    // Still inside the payload of an oversized page frame: these bytes are no frame header and
    // must be passed over first. If the frame was not the last of its message, dropping stays set
    // and the message's later frames are swallowed as well.
    if (peer.discard > 0) {
      const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(peer.discard, in.size() - pos));
      pos += skipped;
      peer.discard -= skipped;
      if (peer.discard > 0) break;
      if (peer.discard_final) refuse_long_message(peer);
      continue;
    }
    if (in.size() - pos < 2) break;
    const auto b0 = static_cast<std::uint8_t>(in[pos]);
    const auto b1 = static_cast<std::uint8_t>(in[pos + 1]);
    // No extension is agreed in the handshake, so the three reserved bits must be zero, and a
    // client has to mask every frame.
    if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) throw std::runtime_error("Invalid websocket frame");
    const bool fin = (b0 & 0x80) != 0;
    const int opcode = b0 & 0x0F;
    const std::size_t available = in.size() - pos;
    std::uint64_t length = b1 & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (available < 4) break;
      // A length of 300 arrives as 126, 1, 44 and is read as 1 * 256 + 44. Values under 126 belong
      // in the short form and are refused here.
      length = std::uint64_t{static_cast<std::uint8_t>(in[pos + 2])} << 8 | static_cast<std::uint8_t>(in[pos + 3]);
      if (length < 126) throw std::runtime_error("Noncanonical length");
      header = 4;
    } else if (length == 127) {
      if (available < 10) break;
      length = 0;
      for (std::size_t i = 0; i < 8; ++i) length = length << 8 | static_cast<std::uint8_t>(in[pos + 2 + i]);
      if (length < 65'536) throw std::runtime_error("Noncanonical length");
      header = 10;
      // As shorter lengths were refused just above, a frame in this form gets past here only with
      // exactly 65,536 bytes. With its 14 bytes of header and key that fills kFrameIngressLimit.
      if (length > kClientPayloadLimit) {
        if (!page || opcode > 2 || length > kPageDiscardLimit) throw std::runtime_error("Websocket message limit");
        // The same order rule as for buffered frames below, tested here because a skipped frame
        // never reaches the switch.
        if ((opcode == 0) != (peer.fragment_opcode != 0)) throw std::runtime_error("Invalid continuation");
        if (available < header + 4) break;
        // Skipped as it arrives, so the input never holds it.
        if (!fin && opcode != 0) peer.fragment_opcode = opcode;
        peer.message.clear();
        peer.dropping = opcode != 0 ? opcode : peer.fragment_opcode;
        peer.discard = length;
        peer.discard_final = fin;
        // The masking key is skipped with the header, since the discarded payload is never
        // unmasked.
        pos += header + 4;
        continue;
      }
    }
    // Control frames may not be fragmented and carry at most 125 bytes. They may come between the
    // fragments of a message, so their branches leave a message in progress alone, except for a
    // close.
    if (opcode >= 8 && (!fin || length >= 126)) throw std::runtime_error("Websocket message limit");
    const std::size_t size = static_cast<std::size_t>(length);
    if (available < header + 4 + size) break;

    char* key = in.data() + pos + header;
    char* data = key + 4;
    // Unmasks in place, which must happen once per frame: a second pass would mask the bytes
    // again. The completeness test above ensures that.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
    const std::string_view payload(data, size);
    pos += header + 4 + size;

    switch (opcode) {
      case 9:
        peer.send_frame(10, payload);
        break;
      case 10:
        if (peer.game && game_host != nullptr) game_host->heard(peer.id, now());
        break;
      case 8: {
        // An empty close is answered empty; a code is echoed once it and its reason are valid.
        unsigned code = 0;
        // A close code takes two bytes, so a single byte cannot be valid.
        if (size == 1) {
          code = kProtocolError;
        } else if (size >= 2) {
          code = static_cast<unsigned>(static_cast<std::uint8_t>(payload[0])) << 8 | static_cast<std::uint8_t>(payload[1]);
          if (!sendable_close_code(code)) {
            code = kProtocolError;
          } else if (!utf8_valid(payload.substr(2))) {
            code = kInvalidPayload;
          }
        }
        close_connection(peer, code);
        break;
      }
      case 0:
      case 1:
      case 2: {
        // A continuation needs a message in progress, and a new text or binary frame needs none;
        // either mismatch throws.
        if ((opcode == 0) != (peer.fragment_opcode != 0)) throw std::runtime_error("Invalid continuation");
        if (!fin && opcode != 0) peer.fragment_opcode = opcode;
        // The limit covers the message as a whole: fragments of 40,000 and 30,000 bytes are each
        // small enough but together exceed 65,536. A game's connection fails on that; for the page
        // the parts are dropped up to the final frame, which triggers the refusal.
        if (peer.dropping != 0 || peer.message.size() + size > kClientPayloadLimit) {
          if (!page) throw std::runtime_error("Fragment limit");
          peer.message.clear();
          if (peer.dropping == 0) peer.dropping = opcode != 0 ? opcode : peer.fragment_opcode;
          if (fin) refuse_long_message(peer);
          break;
        }
        // A message in one frame is delivered straight from the input without a copy; only
        // fragments are gathered in peer.message.
        const bool whole = fin && opcode != 0;
        if (!whole) {
          peer.message.append(payload);
          if (!fin) break;
        }
        const int message_opcode = opcode != 0 ? opcode : peer.fragment_opcode;
        const std::string_view complete = whole ? payload : std::string_view(peer.message);
        // Text must be UTF-8 as a whole; a character split at a fragment edge is fine.
        if (message_opcode == 1 && !utf8_valid(complete)) {
          close_connection(peer, kInvalidPayload);
          break;
        }
        peer.now = now();
        deliver(peer, message_opcode, complete);
        // Cleared after deliver, because complete may be a view of this buffer.
        peer.message.clear();
        peer.fragment_opcode = 0;
        break;
      }
      default:
        throw std::runtime_error("Unknown websocket opcode");
    }
  }
  // Erased once after the loop: payload views point into this buffer, and erasing per frame would
  // move the remaining bytes each time.
  if (pos != 0) in.erase(0, pos);
}

}  // namespace quorin
