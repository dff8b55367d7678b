// The loopback server's private part: its connections, the hosts it drives and the
// page token. Used only on the transport thread.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/conversation_host.h"
#include "server/game_host_interface.h"
#include "server/game_link.h"
#include "server/page_voice.h"
#include "server/peer.h"
#include "server/preview_transport.h"

namespace quorin {

// One HTTP request read from the front of a connection's input.
struct HttpRequest {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  // Names lower-cased; values trimmed of spaces, tabs and CRs.
  std::map<std::string, std::string, std::less<>> headers;

  const std::string* header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// The first line of a request head block: its method, target and version words, and the
// header lines after it (empty when there are none).
struct RequestLine {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  std::string_view header_lines;
};
RequestLine request_line(std::string_view block);

struct PreviewTransport::State final : GameLink {
  // Ordinary connections; beyond them kPageSlots more are kept for the jar page itself (its
  // document and assets under kPageFolder, its socket with the token), so that local
  // connections, the game pages' sockets among them, cannot lock the companion's page out.
  static constexpr std::size_t kMaxPeers = 9;
  static constexpr std::size_t kPageSlots = 1;
  static constexpr std::string_view kPageFolder = "/face/";
  static constexpr int kListenBacklog = 64;
  static constexpr int kAcceptsPerPass = 32;
  static constexpr std::size_t kHeaderLimit = 16'384;
  static constexpr std::uint64_t kBodyLimit = 8'388'608;
  // A whole request of the largest header block, its blank line and the largest body.
  static constexpr std::size_t kHttpIngressLimit = kHeaderLimit + 4 + kBodyLimit;
  // One largest client frame with its 14-byte header.
  static constexpr std::size_t kFrameIngressLimit = 65'550;
  static constexpr std::size_t kClientPayloadLimit = 65'536;
  // The page's messages above kClientPayloadLimit are skipped, not buffered, and refused
  // with an error; frames longer than this still end the connection.
  static constexpr std::uint64_t kPageDiscardLimit = 16'777'216;
  static constexpr std::size_t kReadBlock = 8'192;
  static constexpr int kReadsPerPass = 16;
  // Rounds of reading the game sockets before the game host's tick; each round after the
  // first runs only when the one before it took in bytes.
  static constexpr int kGameReadRounds = 4;
  static constexpr double kIdleLimitMs = 5'000;
  // A connection's whole request head (and its upgrade) must arrive within this
  // time of the accept, however slowly its bytes trickle in.
  static constexpr double kRequestHeadLimitMs = 5'000;
  // And the whole request with its body within this time: a request that is arriving
  // keeps its slot against newcomers, but not for ever.
  static constexpr double kRequestLimitMs = 10'000;
  // A request begun and then silent for this long holds its slot without progress and
  // gives it to a newcomer.
  static constexpr double kStallMs = 500;
  // A browser sends its head whole within moments of its first byte: one still coming in
  // after this long is holding its slot, not using it, and gives way like an idle one.
  static constexpr double kHeadProgressMs = 1'000;
  // A local client sends a body far faster than kBodyStep in kBodyStepMs: each kBodyStep,
  // or the rest of the body, must come within that time of the head's end or of the last
  // step, and a body that falls behind gives way like an idle connection.
  static constexpr std::size_t kBodyStep = 65'536;
  static constexpr double kBodyStepMs = 1'000;
  // A connection just taken has this long to send its request before it gives its slot
  // to a newcomer, so that a client paused between its connect and its send is not cut.
  static constexpr double kSendGraceMs = 40;
  // A connection that has its answer (a 503 when it found no slot) is half-closed and
  // held, draining what it still sends, until it closes, this time passes or it sent
  // as much as a whole request may carry: closed with unread input, its socket would
  // reset and could destroy the answer before the client read it. At most this many
  // at once; beyond that, new connections wait in the listen backlog until one leaves.
  static constexpr double kLingerMs = 1'000;
  static constexpr std::size_t kLingerDrainLimit = kHttpIngressLimit;
  static constexpr std::size_t kMaxLingering = 64;
  // The listen backlog is always taken in, so that a flood never fills it and leaves the
  // page's connects unanswered: a connection that finds every slot held waits among at
  // most kMaxWaiting others, for kSlotWaitMs at the most, before it hears that the server
  // is busy. Its head is read as it comes, no further (its body stays in its socket until
  // it has a slot), so that its clocks run from its first byte and a whole head can go first.
  static constexpr std::size_t kMaxWaiting = 64;
  static constexpr double kSlotWaitMs = 2'000;
  static constexpr std::size_t kWaitingReadLimit = kHeaderLimit + 4;

  ConversationHost* conversation = nullptr;
  GameHostInterface* game_host = nullptr;
  std::vector<std::unique_ptr<Peer>> peers;
  Peer* app = nullptr;
  std::uint64_t next_id = 1;
  bool in_call = false;
  std::vector<std::string> queued_commands;
  // The engines of the page's voice sessions (empty when a factory builds them).
  PageVoiceEngines engines;
  PageVoiceFactory make_voice;
  std::filesystem::path web_root;
  std::string token;
  std::string host;
  int listen_fd = -1;
  struct Lingering {
    int fd;
    double until;
    std::size_t drained;
  };
  std::vector<Lingering> lingering;
  struct Waiting {
    std::unique_ptr<Peer> peer;
    bool head_whole = false;
    // Its whole head asks for the page itself.
    bool page = false;
  };
  // In accept order.
  std::vector<Waiting> waiting;
  // The log says once that newcomers are turned away for want of a slot, not for each one:
  // again only after an ordinary slot stayed free, with nobody waiting, for kSlotWaitMs.
  bool held_logged = false;
  double slots_last_held = 0;
  std::function<double()> clock;
  std::function<void(std::string_view)> log_sink;

  State() = default;
  ~State() override;

  double now() const;
  void log(std::string_view line) const;
  std::string origin() const { return "http://" + host; }
  static const char* kind(const Peer& peer);

  // One pass of the main loop; false once stop is set.
  bool pass(const std::atomic<bool>& stop);
  // Reading, request handling or frames, the page tick, flushing; true to remove the peer.
  bool visit(Peer& peer, short revents);
  // Sets *got_any when bytes arrived.
  bool read(Peer& peer, bool* got_any = nullptr);
  // Hands a request that has new bytes to the handler, and an upgrade's frames to the parser.
  void serve_request(Peer& peer, bool head_was_complete);
  // What a waiting connection sent of its head; true when it closed or failed.
  bool read_waiting(Waiting& entry);
  // Takes in what the game sockets sent since they were last read, so that the game
  // host's tick counts a pong that came while the loop was busy.
  void read_games();
  void remove(std::size_t index);
  // False when no connection can be taken in or turned away now.
  bool can_accept() const;
  // Takes the listen backlog in among the waiting connections.
  void accept_all();
  // Gives the waiting connections the slots that are free or given way, the page's own
  // requests first and then the other whole heads, and turns away those that waited too
  // long or gave way themselves (connections accepted from fresh_from on are in their send
  // grace).
  void place_waiting(std::uint64_t fresh_from);
  enum class Placed { kTaken, kWaits, kBusy };
  // kWaits when every slot is held and a connection that may still give way to it soon
  // holds one; kBusy when none can.
  Placed place(Waiting& entry, std::uint64_t fresh_from);
  std::size_t ordinary_peers() const;
  // How a connection whose request has not all come holds its slot against a newcomer.
  enum class Holding { kGivesWay, kMayGiveWay, kKeeps };
  // kGivesWay: nothing sent since its send grace, a request silent for kStallMs, a head
  // not whole kHeadProgressMs after its first byte, or a body step not made in time.
  // kMayGiveWay: it may still do so soon (in its send grace or its head's time, or a body
  // slower on the whole than its steps ask). kKeeps: a body arriving at a local pace.
  static Holding holding(const Peer& peer, double at, std::uint64_t fresh_from);
  // Marks the steps of a request's body after a read, from the input the read left.
  static void note_progress(Peer& peer, bool head_was_complete);
  // The oldest connection in the ordinary slots or in the page's that gives way, with no
  // bytes waiting in its socket; peers.size() when none. Sets *may_give_way when a
  // connection there could give way to a newcomer later (in the page's slot, an answer
  // on its way out too).
  std::size_t giving_way(bool page_slot, std::uint64_t fresh_from, bool* may_give_way) const;
  // Answers a connection that found no free slot (or gave its slot away) and lingers.
  void turn_away(int fd);
  // Turns away a connection that never had a slot, and logs the first of a stretch.
  void refuse(Peer& peer);
  void linger(int fd);
  void drain_lingering();
  // A connection's own failure: logged, and the loop removes it.
  void fail(Peer& peer, const std::exception& error);

  // The request handler for a connection that is not yet a WebSocket.
  void http(Peer& peer, bool page_connected);
  void serve_static(Peer& peer, std::string_view target);
  void upgrade(Peer& peer, const HttpRequest& request, bool page_connected);
  bool page_connected() const;
  // Whether a whole request head asks for the jar page itself: a GET of a file under
  // kPageFolder, or its socket with this server's token. Only the target tells it: any
  // local client can write the page's Origin or fetch metadata.
  bool page_request(std::string_view head) const;
  // The page socket's target with this server's token, compared in constant time.
  bool page_target(std::string_view target) const;

  // Parses the complete frames in the input, erasing what was consumed.
  void parse_frames(Peer& peer);
  // Sends a close frame (with the code unless it is 0) and ends the connection's input.
  void close_connection(Peer& peer, unsigned code);
  void deliver(Peer& peer, int opcode, std::string_view payload);
  // The end of a page message that was too long: the page hears why; the socket stays.
  void refuse_long_message(Peer& peer);
  void audio(Peer& peer, std::string_view packet);
  void tick_page(Peer& peer);

  // Calls into the page's voice session or into a host on its behalf; voice commands
  // that arrive meanwhile run right after, in order.
  void guarded(const std::function<void()>& call);
  void flush_commands();

  // A frame into a connection; a slow consumer fails that connection, not the caller.
  void send_to(Peer& peer, int opcode, std::string_view payload);
  void notice_outgoing(Peer& peer, std::string_view text);
  Peer* open_game(std::uint64_t id);
  bool app_open() const;

  void send_game(std::uint64_t peer, std::string_view text) override;
  void close_game(std::uint64_t peer) override;
  void ping_game(std::uint64_t peer) override;
  void send_app(std::string_view text) override;
  bool app_connected() override;
  void voice_command(std::string_view text) override;
};

}  // namespace quorin
