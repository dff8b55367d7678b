// The game lease: lends one brain session to one game at a time under a
// 30-second lease and swaps the session's conversation context while the game
// holds it. Lease operations run on the back end's worker thread;
// `holder` may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brain/api/exchange_record.h"

namespace quorin {

inline constexpr double kLeaseSeconds = 30.0;
inline constexpr std::size_t kLeaseHolderCodePoints = 100;
inline constexpr std::size_t kGamePromptCodePoints = 24000;
inline constexpr std::size_t kOfficePromptCodePoints = 32000;

// The companion's own game and the office game.
inline constexpr const char* kCompanionGameId = "quorin_web";
inline constexpr const char* kOfficeGameId = "brindlemoor";

// A session's conversation context, as the hooks read and install it.
struct GemmaContext {
  std::string text;
  std::vector<SessionExchange> entries;
  std::int32_t keep = 24;
  std::int32_t slack = 8;
  std::int32_t game = 0;  // 0 none, 1 the companion's own game, 2 the office game
};

struct LeaseAnswer {
  std::int32_t status = 200;
  // The caller's own lease ended here: a release, including the release of a
  // lease that had already expired (answered 409 "game lease lost").
  bool ended = false;
  std::string message;
};

class GemmaGameContext {
 public:
  struct Hooks {
    std::function<GemmaContext()> read;
    std::function<void(GemmaContext)> write;
    std::function<void(bool hard)> cancel;
  };
  using Clock = std::function<double()>;  // seconds

  // std::invalid_argument "Missing game context hooks" / "Invalid initial game context".
  GemmaGameContext(Hooks hooks, Clock clock);
  GemmaGameContext(const GemmaGameContext&) = delete;
  GemmaGameContext& operator=(const GemmaGameContext&) = delete;

  // With a prompt: acquire the lease for the game; without: release the holder's lease.
  LeaseAnswer acquire(const std::string& holder, const std::optional<std::string>& prompt, const std::string& game);
  LeaseAnswer heartbeat(const std::string& holder);
  std::string holder() const;

 private:
  void end_game();  // both mutexes held
  double now() const;

  Hooks hooks_;
  Clock clock_;
  mutable std::mutex state_mutex_;
  std::mutex switch_mutex_;
  std::string holder_;
  double deadline_ = 0;
  std::int32_t initial_keep_ = 0;
  std::int32_t initial_slack_ = 0;
  std::optional<GemmaContext> saved_;
  std::int32_t game_ = 0;
  std::vector<SessionExchange> companion_history_;
};

// A context built with the default (steady) clock.
std::unique_ptr<GemmaGameContext> make_game_context(GemmaGameContext::Hooks hooks);

// The back end's lazily created game context. The worker creates it once and
// publishes it with release order; any thread may read the holder without the
// runtime mutex, because the context is never replaced or freed before the slot.
class GameContextSlot {
 public:
  GameContextSlot() = default;
  GameContextSlot(const GameContextSlot&) = delete;
  GameContextSlot& operator=(const GameContextSlot&) = delete;
  ~GameContextSlot();

  // Worker thread: the context, created on first use by `make`.
  GemmaGameContext& get(const std::function<std::unique_ptr<GemmaGameContext>()>& make);
  // Any thread: the holder id, empty when there is no context or no lease.
  std::string holder() const;

 private:
  std::atomic<GemmaGameContext*> context_{nullptr};
};

// Code points of UTF-8 text: the bytes that are not continuation bytes.
std::size_t utf8_code_points(std::string_view text);

}  // namespace quorin
