// One accepted connection of the loopback server, with its output buffer and frame writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "server/conversation_host.h"
#include "server/page_voice.h"

namespace quorin {

struct Peer {
  // Unsent output a connection may hold before it counts as a slow consumer.
  static constexpr std::size_t kOutputLimit = 1'048'576;
  static constexpr std::size_t kFileBlock = 32'768;
  static constexpr std::size_t kServerPayloadLimit = 65'535;

  int fd = -1;
  bool websocket = false;
  bool closing = false;
  bool game = false;
  // A send into this connection failed inside a host call; the loop removes it.
  bool failed = false;
  std::uint64_t id = 0;
  double last_activity = 0;
  double accepted_at = 0;
  // The request's header block has arrived (the head deadline no longer applies).
  bool head_complete = false;
  // How the request arrives, to tell a client sending it from one holding its slot: when
  // its first bytes came and when its head was whole, and when its body last completed a
  // step of progress, each with the size of the input then.
  double request_began = 0;
  double head_done_at = 0;
  std::size_t body_from = 0;
  double step_at = 0;
  std::size_t step_from = 0;
  // Holds one of the slots kept for the jar page itself.
  bool page_slot = false;
  std::string input;
  std::string output;
  std::string message;
  std::uint64_t sent = 0;
  int fragment_opcode = 0;
  // An over-long message of the page being skipped: payload bytes still to drop, whether
  // its last frame is the one being dropped, and the opcode (1 or 2) of the message whose
  // frames are dropped until its end (0 when none).
  std::uint64_t discard = 0;
  bool discard_final = false;
  int dropping = 0;
  std::ifstream file;
  std::unique_ptr<PageVoice> voice;
  ConversationHost* conversation = nullptr;
  double now = 0;

  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Disconnects the conversation, ends the voice session and closes the socket.
  ~Peer();

  std::size_t unsent() const { return output.size() - static_cast<std::size_t>(sent); }
  // Appends bytes under the output limit ("Slow preview consumer"); nothing on failure.
  void queue(std::string_view bytes);
  // Appends both or neither.
  void queue(std::string_view first, std::string_view second);
  // One final, unmasked server frame ("Preview event limit" above 65,535 bytes).
  void send_frame(int opcode, std::string_view payload);
  // One complete HTTP answer with the fixed headers, and any extra header lines
  // (each ending in CR LF) after them; marks the connection closing.
  void respond(int status, std::string_view body, std::string_view content_type, std::string_view extra = {});
  // Sends what is queued, refilling from the streamed file while the output is empty.
  // False when the socket failed for good.
  bool flush(double now);
};

}  // namespace quorin
