#include "server/preview_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "server/transport_state.h"

namespace quorin {

namespace {

constexpr int kDefaultPort = 8791;

// Bytes that came after the pass's poll: the request they may start is read next pass.
// A burst of newcomers otherwise turned away a page whose request was in its socket.
bool unread_input(int fd) {
  int bytes = 0;
  return ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
}

void set_socket_options(int fd) {
  // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    throw std::runtime_error("Socket setup failed");
  }
}

bool bind_loopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string hex_token() {
  unsigned char bytes[24];
  ::arc4random_buf(bytes, sizeof bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(48);
  for (unsigned char byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 0x0F];
  }
  return token;
}

// Finds where the type of an outgoing page message starts and ends ("type":"...").
std::string_view message_type(std::string_view text) {
  constexpr std::string_view kKey = "\"type\":\"";
  const auto start = text.find(kKey);
  if (start == std::string_view::npos) return {};
  const auto from = start + kKey.size();
  const auto end = text.find('"', from);
  if (end == std::string_view::npos) return {};
  return text.substr(from, end - from);
}

}  // namespace

int preview_port(const char* value) {
  if (value == nullptr) return kDefaultPort;
  const char* p = value;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long number = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    number = number * 10 + (*p - '0');
    if (number > 65'535) return kDefaultPort;  // Out of range however it continues.
  }
  if (negative) number = -number;
  return number >= 1 && number <= 65'535 ? static_cast<int>(number) : kDefaultPort;
}

PreviewTransport::Options PreviewTransport::Options::from_environment() {
  Options options;
  if (const char* value = std::getenv("QUORIN_NATIVE_PORT")) options.port_variable = value;
  return options;
}

PreviewTransport::PreviewTransport(std::filesystem::path web_root, PageTranscribe transcribe,
                                   PageScoreTurn score_turn, std::string turn_label,
                                   std::shared_ptr<const SileroModel> vad, PageSoundWorkers make_yamnet,
                                   ConversationHost* conversation, GameHostInterface* game_host,
                                   PageVoiceMaker make_session, Options options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.engines.transcribe = std::move(transcribe);
  s.engines.score_turn = std::move(score_turn);
  s.engines.turn_label = std::move(turn_label);
  s.engines.vad = std::move(vad);
  s.engines.make_yamnet = std::move(make_yamnet);
  if (s.engines.transcribe && make_session) {
    State* state = &s;
    s.make_voice = [state, make = std::move(make_session)](std::string id, PageVoiceSink sink) {
      return make(std::move(id), std::move(sink), state->engines);
    };
  }
  s.conversation = conversation;
  s.game_host = game_host;
  listen(web_root, std::move(options));
}

PreviewTransport::PreviewTransport(std::filesystem::path web_root, PageVoiceFactory make_voice,
                                   ConversationHost* conversation, GameHostInterface* game_host,
                                   Options options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.make_voice = std::move(make_voice);
  s.conversation = conversation;
  s.game_host = game_host;
  listen(web_root, std::move(options));
}

void PreviewTransport::listen(const std::filesystem::path& web_root, Options options) {
  State& s = *state_;
  s.clock = std::move(options.clock);
  s.log_sink = std::move(options.log);
  s.web_root = std::filesystem::canonical(web_root);
  if (!s.make_voice || !std::filesystem::is_directory(s.web_root)) {
    throw std::invalid_argument("Preview assets/decoder required");
  }
  s.token = hex_token();

  s.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s.listen_fd < 0) throw std::runtime_error("Preview socket failed");
  try {
    set_socket_options(s.listen_fd);
    const int port = preview_port(options.port_variable ? options.port_variable->c_str() : nullptr);
    const int one = 1;
    ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!bind_loopback(s.listen_fd, port)) {
      s.log("Native preview: port " + std::to_string(port) +
            " is taken; using a temporary port, so the jar's saved state is not visible this run\n");
      if (!bind_loopback(s.listen_fd, 0)) throw std::runtime_error("Preview bind failed");
    }
    if (::listen(s.listen_fd, State::kListenBacklog) != 0) throw std::runtime_error("Preview listen failed");
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
      throw std::runtime_error("Preview address failed");
    }
    s.host = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  } catch (...) {
    ::close(s.listen_fd);
    s.listen_fd = -1;
    throw;
  }
  if (s.game_host != nullptr) s.game_host->attach(&s);
}

PreviewTransport::~PreviewTransport() = default;

std::string PreviewTransport::origin() const { return state_->origin(); }

std::string PreviewTransport::voice_url() const {
  return "ws://" + state_->host + "/ws/quorin?token=" + state_->token;
}

void PreviewTransport::run(const std::atomic<bool>& stop) {
  state_->peers.reserve(State::kMaxPeers + State::kPageSlots);
  while (state_->pass(stop)) {
  }
}

PreviewTransport::State::~State() {
  app = nullptr;
  while (!peers.empty()) peers.pop_back();
  waiting.clear();
  for (const Lingering& entry : lingering) ::close(entry.fd);
  if (listen_fd >= 0) ::close(listen_fd);
}

double PreviewTransport::State::now() const {
  if (clock) return clock();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1'000'000.0;
}

void PreviewTransport::State::log(std::string_view line) const {
  if (log_sink) {
    log_sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

const char* PreviewTransport::State::kind(const Peer& peer) {
  if (peer.game) return "game";
  return peer.websocket ? "voice" : "http";
}

void PreviewTransport::State::fail(Peer& peer, const std::exception& error) {
  if (peer.failed) return;
  log(std::string("Native transport: ") + kind(peer) + " connection closed: " + error.what() + "\n");
  peer.failed = true;
}

bool PreviewTransport::State::pass(const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_acquire)) return false;
  if (game_host != nullptr) {
    // A pong that came while the last pass stalled counts before the host judges the silence.
    read_games();
    game_host->tick(now());
  }

  std::vector<pollfd> set;
  set.reserve(1 + peers.size() + waiting.size());
  // While nothing can be taken in, newcomers wait in the backlog and do not wake the loop.
  set.push_back({can_accept() ? listen_fd : -1, POLLIN, 0});
  for (const auto& peer : peers) {
    short events = 0;
    if (!peer->failed) {
      if (!peer->closing) events |= POLLIN;
      if (peer->unsent() > 0 || peer->file.is_open()) events |= POLLOUT;
    }
    set.push_back({peer->fd, events, 0});
  }
  const std::size_t first_waiting = set.size();
  for (const Waiting& entry : waiting) {
    const bool more = !entry.head_whole && entry.peer->input.size() < kWaitingReadLimit;
    set.push_back({entry.peer->fd, static_cast<short>(more ? POLLIN : 0), 0});
  }
  if (::poll(set.data(), set.size(), 10) < 0) {
    if (errno == EINTR) return true;
    throw std::runtime_error("Preview poll failed");
  }

  // Peers are only ever erased here, never inside a host call, so the indexes hold.
  for (std::size_t i = peers.size(); i-- > 0;) {
    Peer& peer = *peers[i];
    bool drop = false;
    try {
      drop = visit(peer, set[i + 1].revents);
    } catch (const std::exception& error) {
      fail(peer, error);
    }
    if (drop || peer.failed) remove(i);
  }
  for (std::size_t i = waiting.size(); i-- > 0;) {
    const short revents = set[first_waiting + i].revents;
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) || ((revents & POLLIN) && read_waiting(waiting[i]))) {
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  drain_lingering();
  const std::uint64_t fresh_from = next_id;
  if (set[0].revents & POLLIN) accept_all();
  place_waiting(fresh_from);
  return true;
}

void PreviewTransport::State::read_games() {
  // A message handled here may itself stall, and what came meanwhile (on this socket or on
  // one read before it) must count too: so again, until a round finds nothing new.
  for (int round = 0; round < kGameReadRounds; ++round) {
    bool got = false;
    for (std::size_t i = peers.size(); i-- > 0;) {
      Peer& peer = *peers[i];
      if (!peer.game || peer.closing || peer.failed) continue;
      bool drop = false;
      try {
        drop = read(peer, &got);
      } catch (const std::exception& error) {
        fail(peer, error);
      }
      if (drop || peer.failed) remove(i);
    }
    if (!got) return;
  }
}

bool PreviewTransport::State::visit(Peer& peer, short revents) {
  if (peer.failed) return true;
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (revents & POLLIN) {
    if (read(peer)) return true;
  }
  if (peer.failed) return true;
  tick_page(peer);
  if (peer.failed) return true;
  if (revents & POLLOUT) {
    if (!peer.flush(now())) return true;
  }
  if (peer.closing && peer.unsent() == 0 && !peer.file.is_open()) return true;
  // A request head sent a byte at a time would otherwise hold its slot for ever, and so
  // would a body whose bytes come just inside the idle limit.
  if (!peer.websocket && !peer.head_complete && now() - peer.accepted_at > kRequestHeadLimitMs) return true;
  if (!peer.websocket && !peer.closing && now() - peer.accepted_at > kRequestLimitMs) return true;
  // A closing connection that never takes its last bytes would otherwise keep its slot.
  if ((!peer.websocket || peer.closing) && now() - peer.last_activity > kIdleLimitMs) return true;
  return false;
}

bool PreviewTransport::State::read(Peer& peer, bool* got_any) {
  char block[kReadBlock];
  bool got = false;
  for (int call = 0; call < kReadsPerPass; ++call) {
    const ssize_t n = ::recv(peer.fd, block, sizeof block, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      return true;
    }
    const auto size = static_cast<std::size_t>(n);
    if (!peer.websocket && peer.input.size() + size > kHttpIngressLimit) {
      throw std::runtime_error("Ingress limit");
    }
    peer.last_activity = now();
    if (!peer.websocket && peer.input.empty()) peer.request_began = peer.last_activity;
    peer.input.append(block, size);
    got = true;
    if (got_any != nullptr) *got_any = true;
    if (peer.websocket) {
      // Whole frames leave the input at once, so the limit counts only a frame in progress.
      parse_frames(peer);
      if (peer.closing || peer.failed) break;
      if (peer.input.size() > kFrameIngressLimit) throw std::runtime_error("Ingress limit");
    }
    if (size < sizeof block) break;
  }
  if (got && !peer.websocket) serve_request(peer, peer.head_complete);
  return false;
}

void PreviewTransport::State::serve_request(Peer& peer, bool head_was_complete) {
  http(peer, page_connected());
  if (!peer.websocket && !peer.closing) note_progress(peer, head_was_complete);
  if (peer.websocket && !peer.closing && !peer.failed) {
    parse_frames(peer);
    if (!peer.closing && peer.input.size() > kFrameIngressLimit) {
      throw std::runtime_error("Ingress limit");
    }
  }
}

bool PreviewTransport::State::read_waiting(Waiting& entry) {
  Peer& peer = *entry.peer;
  char block[kReadBlock];
  for (int call = 0; call < kReadsPerPass && !entry.head_whole && peer.input.size() < kWaitingReadLimit; ++call) {
    const std::size_t room = std::min(sizeof block, kWaitingReadLimit - peer.input.size());
    const ssize_t n = ::recv(peer.fd, block, room, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    peer.last_activity = now();
    if (peer.input.empty()) peer.request_began = peer.last_activity;
    // The terminator may straddle the bytes already held.
    const std::size_t from = peer.input.size() < 3 ? 0 : peer.input.size() - 3;
    peer.input.append(block, static_cast<std::size_t>(n));
    entry.head_whole = peer.input.find("\r\n\r\n", from) != std::string::npos;
    entry.page = entry.head_whole && page_request(peer.input);
    if (static_cast<std::size_t>(n) < room) break;
  }
  return false;
}

bool PreviewTransport::State::page_connected() const {
  for (const auto& peer : peers) {
    if (peer->websocket && !peer->game && !peer->closing && !peer->failed) return true;
  }
  return false;
}

bool PreviewTransport::State::page_request(std::string_view head) const {
  const RequestLine line = request_line(head.substr(0, head.find("\r\n\r\n")));
  if (line.method != "GET") return false;
  if (page_target(line.target)) return true;
  const std::string_view path = line.target.substr(0, line.target.find('?'));
  // The page's files have plain names; an escape or a dot segment could name a file elsewhere
  // in the web root, a large one that a client reading slowly would hold the slot with.
  return path.starts_with(kPageFolder) && path.find('%') == std::string_view::npos &&
         path.find("..") == std::string_view::npos;
}

bool PreviewTransport::State::page_target(std::string_view target) const {
  constexpr std::string_view kPrefix = "/ws/quorin?token=";
  if (!target.starts_with(kPrefix)) return false;
  const std::string_view given = target.substr(kPrefix.size());
  // Only the length may show early: it is fixed, so it tells nothing of the token.
  if (given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

void PreviewTransport::State::remove(std::size_t index) {
  Peer& peer = *peers[index];
  try {
    if (&peer == app) {
      app = nullptr;
      if (game_host != nullptr && game_host->active()) game_host->app_closed(now());
    }
    if (peer.game && game_host != nullptr && !peer.closing) game_host->close(peer.id, now());
  } catch (const std::exception& error) {
    log(std::string("Native transport: ") + kind(peer) + " connection closed: " + error.what() + "\n");
  }
  // An answer may leave input unread (the body of a refused request): the socket lingers
  // rather than reset under the answer.
  const bool answered = !peer.websocket && peer.closing && !peer.failed && peer.unsent() == 0 && !peer.file.is_open();
  if (answered && peer.fd >= 0) {
    linger(peer.fd);
    peer.fd = -1;
  }
  peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(index));
}

bool PreviewTransport::State::can_accept() const {
  // A newcomer beyond the waiting list, or the waiter it displaces, hears the 503 and lingers.
  return waiting.size() < kMaxWaiting || lingering.size() < kMaxLingering;
}

std::size_t PreviewTransport::State::ordinary_peers() const {
  return static_cast<std::size_t>(
      std::count_if(peers.begin(), peers.end(), [](const auto& peer) { return !peer->page_slot; }));
}

void PreviewTransport::State::note_progress(Peer& peer, bool head_was_complete) {
  if (!peer.head_complete) return;
  // Until its request is whole a connection's input holds all it sent of it.
  if (!head_was_complete) {
    peer.head_done_at = peer.step_at = peer.last_activity;
    peer.body_from = peer.step_from = peer.input.size();
    return;
  }
  const std::size_t steps = (peer.input.size() - peer.step_from) / kBodyStep;
  if (steps > 0) {
    peer.step_from += steps * kBodyStep;
    peer.step_at = peer.last_activity;
  }
}

PreviewTransport::State::Holding PreviewTransport::State::holding(const Peer& peer, double at,
                                                                  std::uint64_t fresh_from) {
  if (peer.input.empty()) {
    // Taken in this pass, or a moment ago: its request may be on its way.
    const bool fresh = peer.id >= fresh_from || at - peer.accepted_at < kSendGraceMs;
    return fresh ? Holding::kMayGiveWay : Holding::kGivesWay;
  }
  // Progress, not the time of the last byte, tells use from occupation: a trickle just
  // inside the stall window would otherwise hold its slot until the request deadline.
  if (at - peer.last_activity >= kStallMs) return Holding::kGivesWay;
  if (!peer.head_complete) {
    return at - peer.request_began < kHeadProgressMs ? Holding::kMayGiveWay : Holding::kGivesWay;
  }
  if (at - peer.step_at >= kBodyStepMs) return Holding::kGivesWay;
  // A body behind its pace on the whole is likely to miss a step; a newcomer waits for
  // it rather than take the page's slot or be turned away.
  const auto body = static_cast<double>(peer.input.size() - peer.body_from);
  const bool behind = body * kBodyStepMs < static_cast<double>(kBodyStep) * (at - peer.head_done_at);
  return behind ? Holding::kMayGiveWay : Holding::kKeeps;
}

std::size_t PreviewTransport::State::giving_way(bool page_slot, std::uint64_t fresh_from,
                                                bool* may_give_way) const {
  const double at = now();
  std::size_t oldest = peers.size();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const Peer& peer = *peers[i];
    if (peer.page_slot != page_slot || peer.failed) continue;
    // Answered connections and sockets are past their request; closing marks the answer.
    // An answer in the page's slot is one of the page's small files or its socket's close,
    // out within a pass or two: the page's next request (its assets come together) waits.
    if (peer.closing) {
      if (page_slot) *may_give_way = true;
      continue;
    }
    if (peer.websocket) continue;
    const Holding held = holding(peer, at, fresh_from);
    if (held == Holding::kKeeps) continue;
    if (held == Holding::kMayGiveWay) {
      *may_give_way = true;
      continue;
    }
    // The socket is asked only about a connection older than any found so far; bytes
    // waiting in it are read next pass, when it is judged again.
    if (oldest != peers.size() && peer.accepted_at >= peers[oldest]->accepted_at) continue;
    if (unread_input(peer.fd)) {
      *may_give_way = true;
    } else {
      oldest = i;
    }
  }
  return oldest;
}

void PreviewTransport::State::accept_all() {
  for (int taken = 0; taken < kAcceptsPerPass && can_accept(); ++taken) {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    try {
      set_socket_options(fd);
    } catch (const std::exception& error) {
      // One connection's setup failing closes that connection, not the server.
      ::close(fd);
      log(std::string("Native transport: http connection closed: ") + error.what() + "\n");
      continue;
    }
    auto peer = std::make_unique<Peer>();
    peer->fd = fd;
    peer->id = next_id++;
    peer->last_activity = now();
    peer->accepted_at = peer->last_activity;
    if (waiting.size() >= kMaxWaiting) {
      // A full list gives way as the slots do: its oldest connection without a whole head
      // (idle, or trickling one in) hears that the server is busy and the newcomer takes
      // its place; when every head there is whole, the newcomer hears it.
      const auto given =
          std::find_if(waiting.begin(), waiting.end(), [](const Waiting& entry) { return !entry.head_whole; });
      if (given == waiting.end()) {
        refuse(*peer);
        continue;
      }
      refuse(*given->peer);
      waiting.erase(given);
    }
    waiting.push_back({std::move(peer), false});
  }
}

void PreviewTransport::State::place_waiting(std::uint64_t fresh_from) {
  const double at = now();
  const auto refuse_where = [&](const auto& turned_away) {
    std::erase_if(waiting, [&](Waiting& entry) {
      if (!turned_away(entry)) return false;
      refuse(*entry.peer);
      return true;
    });
  };
  // A waiter that would give its slot away at once (a head not whole a second after its
  // first byte, or begun and then silent) gives way here too.
  refuse_where([&](const Waiting& entry) {
    const Peer& peer = *entry.peer;
    return !entry.head_whole && !peer.input.empty() && holding(peer, at, fresh_from) == Holding::kGivesWay;
  });
  // The page's own requests first, which alone may take its slot; then the other heads
  // already whole: each is answered at once and gives its slot back soonest, and a
  // browser's request is among them, not behind the trickles.
  enum class Order { kPage, kWhole, kArriving };
  const auto order = [](const Waiting& entry) {
    if (entry.page) return Order::kPage;
    return entry.head_whole ? Order::kWhole : Order::kArriving;
  };
  const auto place_in_order = [&](Order group) {
    for (std::size_t i = 0; i < waiting.size();) {
      if (order(waiting[i]) != group) {
        ++i;
        continue;
      }
      const Placed placed = place(waiting[i], fresh_from);
      // Whoever comes later in this order would find the same slots.
      if (placed == Placed::kWaits) return false;
      if (placed == Placed::kBusy) refuse(*waiting[i].peer);
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return true;
  };
  if (place_in_order(Order::kPage) && place_in_order(Order::kWhole)) place_in_order(Order::kArriving);
  // And none waits for ever.
  refuse_where([&](const Waiting& entry) { return at - entry.peer->accepted_at > kSlotWaitMs; });
  if (!waiting.empty() || ordinary_peers() >= kMaxPeers) {
    slots_last_held = at;
  } else if (at - slots_last_held >= kSlotWaitMs) {
    held_logged = false;
  }
}

PreviewTransport::State::Placed PreviewTransport::State::place(Waiting& entry, std::uint64_t fresh_from) {
  // Every ordinary slot taken: a connection that holds one without progress gives way at
  // once. Otherwise only the page's own request, told by its whole head, takes the page's
  // slot; a head still arriving cannot be told yet and waits for either, and any other
  // request waits while a connection that may still give way holds an ordinary slot (taken
  // in this pass or within its send grace, a head within its time, a body behind its pace)
  // and hears that the server is busy when none can (answers, sockets, bodies at a local
  // pace).
  bool page_slot = false;
  std::size_t evict = peers.size();
  if (ordinary_peers() >= kMaxPeers) {
    bool may_give_way = false;
    evict = giving_way(false, fresh_from, &may_give_way);
    if (evict == peers.size()) {
      if (entry.head_whole && !entry.page) return may_give_way ? Placed::kWaits : Placed::kBusy;
      if (!entry.head_whole && may_give_way) return Placed::kWaits;
      page_slot = true;
      if (peers.size() >= kMaxPeers + kPageSlots) {
        evict = giving_way(true, fresh_from, &may_give_way);
        if (evict == peers.size()) return may_give_way ? Placed::kWaits : Placed::kBusy;
      }
      if (!entry.head_whole) return Placed::kWaits;
    }
  }
  if (evict != peers.size()) {
    const int given = peers[evict]->fd;
    peers[evict]->fd = -1;
    remove(evict);
    turn_away(given);
  }
  Peer& peer = *entry.peer;
  peer.page_slot = page_slot;
  peer.input.reserve(kFrameIngressLimit);
  peer.output.reserve(8'192);
  peers.push_back(std::move(entry.peer));
  if (!peer.input.empty()) {
    try {
      serve_request(peer, false);
      // The body was left in the socket while the connection waited: its pace counts from here.
      if (!peer.websocket && !peer.closing && peer.head_complete) peer.head_done_at = peer.step_at = now();
    } catch (const std::exception& error) {
      fail(peer, error);
    }
  }
  return Placed::kTaken;
}

void PreviewTransport::State::turn_away(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Error\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Type: text/plain\r\nContent-Length: 20\r\n\r\nToo many connections";
  // A socket set up at its accept, whose fresh send buffer takes the short answer whole.
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL);
  linger(fd);
}

void PreviewTransport::State::refuse(Peer& peer) {
  if (!held_logged) {
    log("Native transport: every connection slot is held; new connections hear that the server is busy\n");
    held_logged = true;
  }
  const int fd = peer.fd;
  peer.fd = -1;
  turn_away(fd);
}

void PreviewTransport::State::linger(int fd) {
  if (lingering.size() >= kMaxLingering) {
    ::close(fd);
    return;
  }
  ::shutdown(fd, SHUT_WR);
  lingering.push_back({fd, now() + kLingerMs, 0});
}

void PreviewTransport::State::drain_lingering() {
  const double at = now();
  std::erase_if(lingering, [at](Lingering& entry) {
    char block[kReadBlock];
    bool open = at <= entry.until;
    for (int call = 0; open && call < kReadsPerPass; ++call) {
      const ssize_t n = ::recv(entry.fd, block, sizeof block, 0);
      if (n > 0) {
        entry.drained += static_cast<std::size_t>(n);
        open = entry.drained <= kLingerDrainLimit;
        continue;
      }
      open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      break;
    }
    if (open) return false;
    ::close(entry.fd);
    return true;
  });
}

void PreviewTransport::State::tick_page(Peer& peer) {
  if (!peer.voice || peer.closing) return;
  peer.now = now();
  if (peer.conversation != nullptr) peer.voice->set_asleep(peer.conversation->asleep());
  guarded([&] { peer.voice->tick(peer.now); });
  if (peer.conversation != nullptr && !peer.failed) peer.conversation->tick(peer.now);
}

void PreviewTransport::State::guarded(const std::function<void()>& call) {
  in_call = true;
  try {
    call();
  } catch (...) {
    in_call = false;
    throw;
  }
  in_call = false;
  flush_commands();
}

void PreviewTransport::State::flush_commands() {
  std::vector<std::string> commands;
  commands.swap(queued_commands);
  for (const std::string& command : commands) {
    if (app != nullptr && app->voice && !app->closing && !app->failed) {
      app->voice->command(command, now());
    }
  }
}

void PreviewTransport::State::deliver(Peer& peer, int opcode, std::string_view payload) {
  if (peer.game) {
    if (opcode == 1 && game_host != nullptr) game_host->receive(peer.id, payload, peer.now);
    return;
  }
  if (&peer != app) return;
  const bool game = game_host != nullptr && game_host->active();
  if (opcode == 2) {
    if (peer.voice && (!game || game_host->wants_voice())) audio(peer, payload);
    return;
  }
  if (game) {
    guarded([&] { game_host->app_event(payload, peer.now); });
    return;
  }
  try {
    guarded([&] {
      const bool consumed = peer.conversation != nullptr && peer.conversation->receive(payload, peer.now);
      if (!consumed && peer.voice) peer.voice->command(payload, peer.now);
    });
  } catch (const std::exception& error) {
    // A page text that cannot be handled is dropped; the page stays connected.
    std::string line = "Native transport: command failed (";
    line += error.what();
    line += "): ";
    line += payload.substr(0, 200);
    line += "\n";
    log(line);
  }
}

void PreviewTransport::State::audio(Peer& peer, std::string_view packet) {
  guarded([&] { peer.voice->audio(packet, peer.now); });
}

void PreviewTransport::State::send_to(Peer& peer, int opcode, std::string_view payload) {
  if (peer.failed) return;
  try {
    peer.send_frame(opcode, payload);
  } catch (const std::length_error&) {
    throw;  // The caller's message is too long; the connection is fine.
  } catch (const std::exception& error) {
    fail(peer, error);
  }
}

void PreviewTransport::State::notice_outgoing(Peer& peer, std::string_view text) {
  if (!peer.voice || text.size() < 8) return;
  const std::string_view type = message_type(text);
  const bool keep = text.find("\"keepPlayback\":true") != std::string_view::npos;
  if (type == "tts_audio" || type == "assistant_start" || type == "assistant_done" ||
      type == "assistant_complete") {
    peer.voice->observe_outgoing(type, false);
  } else if (type == "playback_stop") {
    if (!keep) peer.voice->observe_outgoing(type, true);
  } else if (type == "assistant_abort") {
    peer.voice->observe_outgoing(type, !keep);
  }
}

bool PreviewTransport::State::app_open() const {
  return app != nullptr && !app->closing && !app->failed;
}

Peer* PreviewTransport::State::open_game(std::uint64_t id) {
  for (const auto& peer : peers) {
    if (peer->id == id && peer->game && !peer->closing && !peer->failed) return peer.get();
  }
  return nullptr;
}

void PreviewTransport::State::send_game(std::uint64_t id, std::string_view text) {
  if (Peer* peer = open_game(id)) send_to(*peer, 1, text);
}

void PreviewTransport::State::close_game(std::uint64_t id) {
  if (Peer* peer = open_game(id)) {
    send_to(*peer, 8, {});
    peer->closing = true;
  }
}

void PreviewTransport::State::ping_game(std::uint64_t id) {
  if (Peer* peer = open_game(id)) send_to(*peer, 9, {});
}

void PreviewTransport::State::send_app(std::string_view text) {
  if (app_open()) send_to(*app, 1, text);
}

bool PreviewTransport::State::app_connected() { return app_open(); }

void PreviewTransport::State::voice_command(std::string_view text) {
  if (!app_open() || !app->voice) return;
  if (in_call) {
    queued_commands.emplace_back(text);
    return;
  }
  try {
    app->voice->command(text, now());
  } catch (const std::exception& error) {
    // The page's session failed, not the game host that asked: only the page socket closes.
    fail(*app, error);
  }
}

}  // namespace quorin
