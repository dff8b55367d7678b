// The game host: at most one game session at a time for a page on "/ws/game".
// It greets the page, leases the shared brain for the game, routes between the
// game page, the session's runtime, the jar page and its voice session, keeps
// the time limits, and brings the companion back to its jar at the end. The
// loopback server drives it through GameHostInterface on the transport thread;
// the conversation's hooks and the runtime's callbacks run there too.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/game_host_seam.h"
#include "game/host/game_visit.h"
#include "game/runtime/game_runtime.h"
#include "server/game_host_interface.h"

namespace quorin::game {

class GameHost final : public GameHostInterface {
 public:
  using json = nlohmann::json;
  using ordered_json = nlohmann::ordered_json;

  static constexpr double kPendingLimitMs = 5000;
  static constexpr double kPingIntervalMs = 1000;
  static constexpr double kPongLimitMs = 3000;
  static constexpr double kHeartbeatMs = 5000;
  static constexpr double kReleaseWaitMs = 5000;
  static constexpr double kReturnWaitMs = 2500;
  static constexpr double kCaptureMs = 150;
  static constexpr double kRetryAfterMs = 15000;
  static constexpr double kSummaryFreshMs = 60000;
  static constexpr double kRateGateMs = 30000;
  static constexpr std::size_t kAudioRequestLimit = 32;
  static constexpr std::size_t kCaptureWaiterLimit = 32;

  // The runtime factory, shaped as make_game_runtime; null means no runtime for the game.
  using RuntimeMaker =
      std::function<std::unique_ptr<GameRuntime>(const GameRuntime::Deps&, GameRuntime::Options&&, double)>;
  // The visit for a game id ("brindlemoor" gets the office visit); null means none.
  using VisitMaker =
      std::function<std::unique_ptr<GameVisit>(const std::string& game_id, CachedMemoryStore&, GameVisit::Deps)>;

  struct Options {
    std::string game_dir;                    // kept, not used
    std::function<double()> random;          // [0, 1); empty: arc4random / 2^32
    std::function<void(std::string_view)> log;  // one line, no newline; empty: dropped
    RuntimeMaker make_runtime;               // empty: make_game_runtime
    VisitMaker make_visit;                   // empty: make_game_visit
  };

  struct Capture {
    std::string id;
    double deadline = 0;
    bool barge_in = false;
  };

  // One game socket, from its opening until its session has returned to the jar.
  struct Client {
    std::string session_id;
    std::string game_id;
    std::uint64_t peer = 0;
    bool greeted = false;
    bool world_lifecycle = false;
    bool ended = false;
    bool restoring = false;
    bool restore_error = false;
    bool restart_pending = false;
    bool lease_held = false;
    bool lease_pending = false;
    double return_wait_until = -1;
    double opened_at = 0;
    double last_heard = 0;
    double next_ping = 0;
    double last_heartbeat = -1e300;
    std::uint64_t heartbeat_ticket = 0;
    std::uint64_t lease_ticket = 0;  // the lease request, later the release
    std::uint64_t reset_ticket = 0;
    std::unique_ptr<GameRuntime> runtime;
    std::string mic_state = "unknown";
    std::string reply_text;
    std::string office_phone_request;
    std::string closed_turn_id;
    bool mouth_full = false;
    json jar_history = json::array();
    std::int32_t restart_count = 1;
    std::map<std::uint64_t, std::string> audio_requests;  // audio serial -> request id
    std::unique_ptr<GameVisit> visit;
    std::unique_ptr<GameVisit> finished_visit;
    std::int64_t request_serial = 0;
    std::optional<Capture> capture;
    std::deque<std::function<void(bool)>> capture_waiters;
    bool release_pending = false;
    double release_deadline = 0;
    std::string end_reason;

    Client() = default;
    Client(Client&&) = default;
    Client& operator=(Client&&) = default;
  };

  GameHost(GameHostSeam& conversation, Options options);
  ~GameHost() override;
  GameHost(const GameHost&) = delete;
  GameHost& operator=(const GameHost&) = delete;

  // --- GameHostInterface ---
  void attach(GameLink* link) override;
  void open(std::uint64_t peer, double now) override;
  // Throws std::runtime_error for a hello it refuses (busy, recovering, lease not queued).
  void receive(std::uint64_t peer, std::string_view text, double now) override;
  void close(std::uint64_t peer, double now) override;
  void heard(std::uint64_t peer, double now) override;
  bool active() override;
  bool wants_voice() override;
  void voice_event(std::string_view text, double now) override;
  void app_event(std::string_view text, double now) override;
  void app_opened(double now) override;
  void app_closed(double now) override;
  void tick(double now) override;
  HttpReply http(std::string_view method, std::string_view path, std::string_view query, double now,
                 std::string_view origin) override;

  // Everything the game side says during a session leaves here.
  void emit(Client& client, json message, double now);
  // To the jar page; a value without "at" gets it.
  void send_app(json value, double now);
  void game_message(Client& client, const ordered_json& message, double now);
  void end_session(Client& client, std::string_view reason, double now);
  void release_done(Client& client, double now);
  void begin_return(Client& client, double now);
  void restarted(Client& client, bool success, const std::string& error, double now);
  // Throws std::runtime_error "No runtime for this game." when the factory makes none.
  void build_runtime(Client& client, double now);
  void capture_focus(Client& client, const std::string& capture_id, std::function<void(bool)> callback,
                     bool barge_in, double now);
  void finish_capture(Client& client, bool captured, double now);

  // The active client, null when there is none (for reports and tests).
  const Client* active_client() const { return current_ ? &*current_ : nullptr; }
  std::size_t pending_count() const { return pending_.size(); }
  double clock() const { return clock_; }

 private:
  void raise_clock(double now);
  void activate(Client client, double now);
  void task_result(const brain::TaskResult& result);
  void audio_started(std::uint64_t serial);
  std::string game_prompt(const Client& client);
  void lease_failed(Client& client, const std::string& message, double now);
  void send_game(const Client& client, const json& message);
  void voice_command(const json& command);
  void log(std::string_view line) const;
  void companion_speaking(Client& client, const ordered_json& frame, double now);
  GameVisit::Deps visit_deps(const Client& client) const;
  std::unique_ptr<GameVisit> make_visit(const std::string& game_id, const Client& client) const;

  GameHostSeam& conversation_;
  std::string game_dir_;
  std::function<double()> random_;
  std::function<void(std::string_view)> log_;
  RuntimeMaker make_runtime_;
  VisitMaker make_visit_;
  GameLink* link_ = nullptr;
  std::optional<Client> current_;
  std::vector<Client> pending_;
  double retry_after_ = 0;
  double rate_gate_last_ = -1e300;
  double clock_ = 0;
  bool quiet_ = false;
  std::optional<json> return_summary_;
};

// A session id: 16 random bytes as a version-4, variant-1 UUID in lower-case hex.
std::string make_session_id();

// A key-sorted copy of the value, made through its compact text.
nlohmann::json to_sorted_json(const nlohmann::ordered_json& value);

}  // namespace quorin::game
