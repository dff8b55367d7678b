/*
 * Lends the session to one game by swapping its conversation context through the read and write
 * hooks, and puts the earlier conversation back when the lease ends. acquire takes or releases the
 * lease, heartbeat moves the deadline on, and end_game does the restoring. Expiry has no timer: a
 * lapsed lease stays installed until an acquire gets past its opening checks. Where both mutexes
 * are needed, the switch mutex is taken before the state mutex.
 */
#include "brain/api/game_context.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

namespace quorin {
namespace {

LeaseAnswer answer(std::int32_t status, std::string message, bool ended = false) {
  return LeaseAnswer{status, ended, std::move(message)};
}

constexpr const char* kLeaseLost = "game lease lost";
constexpr const char* kAlreadyActive = "game already active or invalid lease";

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void keep_last(GemmaContext& context) {
  if (context.keep >= 0 && context.entries.size() > static_cast<std::size_t>(context.keep)) {
    context.entries.erase(context.entries.begin(),
                          context.entries.end() - static_cast<std::ptrdiff_t>(context.keep));
  }
}

}  // namespace

std::size_t utf8_code_points(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) {
    const auto unit = static_cast<unsigned char>(byte);
    // Bytes 0x80 to 0xBF continue a character, so "é" (C3 A9) counts once. The text is not
    // validated.
    if (unit < 0x80 || unit > 0xBF) ++count;
  }
  return count;
}

GemmaGameContext::GemmaGameContext(Hooks hooks, Clock clock) : hooks_(std::move(hooks)), clock_(std::move(clock)) {
  if (!hooks_.read || !hooks_.write || !hooks_.cancel) throw std::invalid_argument("Missing game context hooks");
  if (!clock_) clock_ = steady_seconds;
  // The session must be readable and outside a game at this point: its keep and slack are the base
  // for each game's limits and what end_game puts back.
  const GemmaContext initial = hooks_.read();
  if (initial.keep <= 0 || initial.slack < 0 || initial.game != 0) {
    throw std::invalid_argument("Invalid initial game context");
  }
  initial_keep_ = initial.keep;
  initial_slack_ = initial.slack;
}

double GemmaGameContext::now() const {
  const double value = clock_();
  // Comparisons with NaN are false, so such a reading would keep a lease from expiring; acquire
  // and heartbeat turn the throw into a 500.
  if (!std::isfinite(value)) throw std::invalid_argument("Invalid lease clock");
  return value;
}

std::string GemmaGameContext::holder() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return holder_;
}

LeaseAnswer GemmaGameContext::acquire(const std::string& holder, const std::optional<std::string>& prompt,
                                      const std::string& game) {
  try {
    {
      std::lock_guard<std::mutex> state(state_mutex_);
      if (holder.empty() || utf8_code_points(holder) > kLeaseHolderCodePoints) return answer(409, kLeaseLost);
      // A lease still holds at its exact deadline: taken at 100 s, it shuts others out up to and
      // including 130 s.
      if (!holder_.empty() && holder_ != holder && !(now() > deadline_)) return answer(409, kLeaseLost);
      if (prompt) {
        const std::size_t limit = game == kOfficeGameId ? kOfficePromptCodePoints : kGamePromptCodePoints;
        if (prompt->empty() || utf8_code_points(*prompt) > limit) return answer(400, "invalid game prompt");
      }
    }
    // Runs with neither mutex held, so holder and heartbeat are not blocked meanwhile. The lease
    // can change in that gap, which is why it is examined again under the locks.
    hooks_.cancel(true);
    std::lock_guard<std::mutex> switching(switch_mutex_);
    std::lock_guard<std::mutex> state(state_mutex_);
    bool own_lease_ended = false;
    if (!holder_.empty() && now() > deadline_) {
      own_lease_ended = holder_ == holder;
      end_game();
    }
    if (prompt) {
      // Even the holder cannot switch games under a live lease; it has to release first.
      if (!holder_.empty()) return answer(409, kAlreadyActive);
      if (game != kCompanionGameId && game != kOfficeGameId) return answer(400, "unknown game");
      GemmaContext current = hooks_.read();
      keep_last(current);
      GemmaContext next;
      next.text = *prompt;
      if (game == kOfficeGameId) {
        next.keep = initial_keep_;
        // Keep and slack together come to at least 41: an initial keep of 24 gives a slack of 17,
        // one of 50 gives 0.
        next.slack = initial_keep_ >= 41 ? 0 : 41 - initial_keep_;
        next.game = 2;
      } else {
        next.entries = companion_history_;
        next.keep = initial_keep_ < 16 ? initial_keep_ : 16;
        next.slack = initial_slack_ < 8 ? initial_slack_ : 8;
        next.game = 1;
      }
      const std::int32_t next_game = next.game;
      // Computed before the write hook runs, so a clock that throws leaves the installed context
      // as it is.
      const double deadline = now() + kLeaseSeconds;
      hooks_.write(std::move(next));
      saved_ = std::move(current);
      game_ = next_game;
      holder_ = holder;
      deadline_ = deadline;
      return answer(200, {});
    }
    if (!holder_.empty() && holder_ == holder) {
      end_game();
      return answer(200, {}, true);
    }
    // An expired lease of this holder was ended above: it is gone, but the
    // holder had lost it before asking.
    return answer(409, kLeaseLost, own_lease_ended);
  } catch (const std::exception& error) {
    return answer(500, error.what());
  }
}

void GemmaGameContext::end_game() {
  // Read before the write below replaces it, or the companion game's exchanges would be lost
  // instead of carried into its next lease.
  GemmaContext ending = hooks_.read();
  keep_last(ending);
  GemmaContext restored;
  if (saved_) {
    restored.text = saved_->text;
    restored.entries = saved_->entries;
  }
  restored.keep = initial_keep_;
  restored.slack = initial_slack_;
  restored.game = 0;
  hooks_.write(std::move(restored));
  if (game_ == 1) companion_history_ = std::move(ending.entries);
  saved_.reset();
  holder_.clear();
  deadline_ = 0;
  game_ = 0;
}

LeaseAnswer GemmaGameContext::heartbeat(const std::string& holder) {
  try {
    std::lock_guard<std::mutex> state(state_mutex_);
    // Without a lease holder_ is empty too, so an empty id has to be refused by itself or it would
    // match.
    if (holder.empty() || holder != holder_) return answer(409, kLeaseLost);
    // The old deadline is not consulted: a late heartbeat still renews a lease that no acquire has
    // ended.
    deadline_ = now() + kLeaseSeconds;
    return answer(200, {});
  } catch (const std::exception& error) {
    return answer(500, error.what());
  }
}

std::unique_ptr<GemmaGameContext> make_game_context(GemmaGameContext::Hooks hooks) {
  return std::make_unique<GemmaGameContext>(std::move(hooks), GemmaGameContext::Clock{});
}

GameContextSlot::~GameContextSlot() { delete context_.load(std::memory_order_acquire); }

GemmaGameContext& GameContextSlot::get(const std::function<std::unique_ptr<GemmaGameContext>()>& make) {
  GemmaGameContext* context = context_.load(std::memory_order_acquire);
  if (context) return *context;
  // Creation is not guarded against a second thread, so calls must come from one thread. If make
  // throws or returns null, nothing is published and the next call tries again.
  std::unique_ptr<GemmaGameContext> made = make();
  if (!made) throw std::logic_error("Missing game context");
  context = made.release();
  context_.store(context, std::memory_order_release);
  return *context;
}

std::string GameContextSlot::holder() const {
  const GemmaGameContext* context = context_.load(std::memory_order_acquire);
  return context ? context->holder() : std::string();
}

}  // namespace quorin
