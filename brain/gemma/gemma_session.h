// The conversation engine of the MLX back end: the system turn and the history
// of one loaded Gemma model in its chat template, kept prefilled as named
// prefixes, and the work that runs on top of them: the chat turn with its live
// world-state runs and history shedding, the typing prefill, the background
// reviews, compaction, context installation, export and restore, and the
// memory upkeep. Model work runs on the worker thread; other threads touch only
// the atomic flags and epochs and the calls that take the session mutex.
#pragma once

#include "brain/api/backend.h"
#include "brain/api/exchange_record.h"
#include "brain/api/game_context.h"
#include "brain/api/reply_complete.h"
#include "brain/api/review_register.h"
#include "brain/gemma/gemma_drafter.h"
#include "brain/gemma/gemma_fallback.h"
#include "brain/gemma/gemma_model.h"
#include "brain/gemma/gemma_policy.h"
#include "brain/gemma/gemma_prefix_cache.h"
#include "brain/gemma/gemma_tokenizer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

class GemmaVision;

class GemmaSession {
 public:
  using Exchange = SessionExchange;

  using Chat = brain::SessionChat;

  using Event = brain::Event;

  // The shared reply and what only this session counts.
  struct Reply : brain::SessionReply {
    std::uint64_t lead_tokens = 0;
    GemmaPrefixCache::Filled history_fill;
    std::uint64_t kept_exchanges = 0;
  };

  // Answering false asks the generation to stop.
  using Callback = std::function<bool(Event, std::string_view, const Reply&)>;

  struct State {
    std::string system_text;
    std::vector<Exchange> history;
    std::int32_t keep = 24;
    std::int32_t slack = 8;
    std::uint32_t mode = 0;
    std::string history_key;
    GemmaPrefixCache::Recipe history_prefix;
    std::optional<GemmaPrefixCache::Recipe> sys_prefix;
    bool live = false;
  };

  using MemoryReport = brain::MemoryReport;
  using Inspection = SessionInspection;  // gemma_inspection.cpp

  // What the live-turn bookkeeping answers for the world-state part of a turn.
  struct WorldPart {
    std::string state;
    std::string updates;
    bool shed = false;
    std::string note;
  };

  static constexpr std::uint64_t kPrefixCapacity = 8;
  static constexpr std::size_t kReviewKeyCodePoints = ReviewRegister::kKeyCodePoints;

  // Target-only decoding: the model must carry the E4B extension. Throws
  // std::invalid_argument "Invalid session decoder owner" or "Invalid session
  // limits"; the prefix cache's and the model's errors of storing "sys".
  GemmaSession(GemmaModel& model, const GemmaPolicy& policy, GemmaTokenizer tokenizer, std::vector<std::int32_t> eos_ids,
               std::string system_text, std::int32_t keep, std::int32_t slack, std::uint64_t budget,
               std::uint64_t hard_budget);
  // The full model with its speculative drafter (not owned).
  GemmaSession(GemmaModel& model, const GemmaDrafter& drafter, const GemmaPolicy& policy, GemmaTokenizer tokenizer,
               std::vector<std::int32_t> eos_ids, std::string system_text, std::int32_t keep, std::int32_t slack,
               std::uint64_t budget, std::uint64_t hard_budget);
  // The full model with its single-kernel fallback decoder (not owned), which must belong to it.
  GemmaSession(GemmaModel& model, GemmaFallback& fallback, const GemmaPolicy& policy, GemmaTokenizer tokenizer,
               std::vector<std::int32_t> eos_ids, std::string system_text, std::int32_t keep, std::int32_t slack,
               std::uint64_t budget, std::uint64_t hard_budget);
  GemmaSession(const GemmaSession&) = delete;
  GemmaSession& operator=(const GemmaSession&) = delete;

  // One chat turn (takes the session mutex).
  Reply chat(const Chat& request, const Callback& callback);
  // Prefills the coming turn's prompt while the human types; never throws.
  brain::Typing typing(std::string text, bool idle, const std::function<bool()>& cancel, std::size_t limit,
                       const std::optional<brain::WorkerLive>& live);
  // One background review; refusals come back in the result (its review
  // fields; counts: the reused prefix tokens, then the prompt tokens).
  brain::TaskResult review(const std::string& key, const std::string& packet, int kind);
  void cancel_review(const std::string& key);
  // Describes one picture (decoded from `encoded` when given); never waits for
  // the session mutex and reports refusals and failures in the result.
  Inspection inspect_image(const GemmaVision& vision, const std::uint8_t* pixels, std::size_t size, int width,
                           int height, std::optional<std::span<const std::uint8_t>> encoded);
  std::string running_review() const;

  // The caller holds the session mutex.
  void compact(std::int64_t keep_count, bool with_system, const std::optional<std::string>& maintenance_text);
  MemoryReport upkeep();
  std::int32_t keep() const { return keep_; }

  GemmaContext context() const;
  void set_context(GemmaContext context);
  State export_state() const;
  void restore(const State& state);

  std::string format_turn(std::string_view prefix, std::string_view body, bool action_mode) const;
  void clear_context();

  // Flags other threads raise (the worker's cancels, the game lease's cancel hook).
  std::atomic<bool> busy{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> review_epoch{0};
  std::atomic<std::uint64_t> image_epoch{0};
  // Running reviews and image inspections give way; a stop also ends the chat.
  void raise_interrupts() {
    ++review_epoch;
    ++image_epoch;
  }
  void request_stop() { stop = true; }
  std::mutex& mutex() { return mutex_; }

  // Read by the owner and the tests with the session idle.
  const GemmaPrefixCache& prefixes() const { return prefixes_; }
  const std::vector<Exchange>& history() const { return history_; }
  const std::string& history_key() const { return history_key_; }
  const std::string& history_text() const { return history_text_; }
  const std::string& typing_key() const { return typing_key_; }
  const std::string& system_text() const { return system_text_; }
  std::uint64_t live_turns() const { return live_turns_; }
  std::uint64_t prefilled_tokens() const { return prefilled_tokens_; }
  std::uint64_t typing_discarded() const { return typing_discarded_; }
  std::uint64_t turn_discarded() const { return turn_discarded_; }
  std::uint32_t mode() const { return mode_; }
  const std::string& last_turn_key() const { return last_turn_key_; }
  const std::string& base_key() const { return base_key_; }

 private:
  struct Rollback {
    GemmaPrefixCache prefixes;
    std::string system_text, history_text, history_key, typing_key;
    std::vector<Exchange> history;
    std::uint64_t typing_serial;
  };

  GemmaSession(GemmaModel& model, const GemmaDrafter* drafter, GemmaFallback* fallback, const GemmaPolicy& policy,
               GemmaTokenizer tokenizer, std::vector<std::int32_t> eos_ids, std::string system_text, std::int32_t keep,
               std::int32_t slack, std::uint64_t budget, std::uint64_t hard_budget);
  // Prepares the turn's prompt and runs the decoder over it into `reply`.
  template <typename Driver>
  void generate(Driver& driver, const std::string& turn_key, bool keep_prompt, Reply& reply,
                const std::function<void(Event, std::string_view)>& send);

  Rollback save_rollback() const;
  void apply_rollback(Rollback& saved);
  void rebuild(bool with_system, std::vector<Exchange> exchanges);
  void pin_current();
  GemmaPrefixCache::Filled fill(const std::string& key, const std::string& text, const std::optional<std::string>& base,
                                bool drop_base, const GemmaPrefixCache::Cancel& cancel = {});
  std::string turn_key(std::uint64_t n, std::string_view suffix) const;
  std::uint64_t read_footprint() const;

  // Live turns and shedding.
  WorldPart world_update(const std::string& live_text);
  GemmaPrefixCache::Filled commit_live_turn(const Exchange& exchange, const std::string& prompt,
                                            const std::string& prompt_key, const Chat& request);
  GemmaPrefixCache::Filled commit_plain_turn(const Exchange& exchange, const std::string& prompt_key, bool& shed);
  bool shed_history();
  bool apply_interruption(const std::string& turn_id, double spoken);
  void drop_last_turn();
  void drop_prefix(const std::string& key);

  // Reviews.
  bool review_should_stop(const std::string& key, std::uint64_t epoch, double seconds,
                          std::chrono::steady_clock::time_point start) const;

  // Live-run state.
  std::uint64_t live_turns_ = 0;
  std::uint64_t base_tokens_ = 0;
  std::uint64_t prefilled_tokens_ = 0;
  bool interrupted_ = false;
  bool words_only_last_ = false;
  std::string base_key_, base_text_, live_log_, live_base_, last_turn_id_, last_reply_, last_turn_key_, last_prompt_;

  GemmaModel& model_;
  const GemmaDrafter* drafter_ = nullptr;
  GemmaFallback* fallback_ = nullptr;
  const GemmaPolicy& policy_;
  GemmaTokenizer tokenizer_;
  std::vector<std::int32_t> eos_ids_;
  GemmaPrefixCache prefixes_;
  std::string system_text_;
  std::string history_text_;
  std::string history_key_;
  std::string typing_key_;
  std::vector<Exchange> history_;
  std::int32_t keep_ = 24;
  std::int32_t slack_ = 8;
  std::uint64_t typing_serial_ = 0;
  std::uint32_t mode_ = 0;
  mutable std::mutex mutex_;
  std::uint64_t budget_ = 0;
  std::uint64_t hard_budget_ = 0;
  std::uint64_t peak_footprint_ = 0;
  std::uint64_t evictions_ = 0;
  std::uint64_t soft_evicted_ = 0;
  std::uint64_t hard_evicted_ = 0;
  std::uint64_t typing_discarded_ = 0;
  std::uint64_t turn_discarded_ = 0;
  ReviewRegister reviews_;
};

// At most 200 code points of `text`, never cutting one.
std::string utf8_prefix(std::string_view text);
// The process's resident memory from /proc/self (0 when it cannot be read).
std::uint64_t process_footprint();

}  // namespace quorin
