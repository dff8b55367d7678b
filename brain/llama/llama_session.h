// The conversation engine of the llama.cpp back end: one session per loaded
// model, holding the system text, the history, the conversation prefix as a
// chain of prefix-cache entries, the state of a chat roll, the typing keys,
// the memory budgets and the review cancellations. The worker thread drives
// it; `context`, `set_context`, `handover`, `restore`, `cancel_review` and the
// interrupt counters may be reached from other threads.
#pragma once

#include "brain/api/backend.h"
#include "brain/api/exchange_record.h"
#include "brain/api/game_context.h"
#include "brain/api/reply_complete.h"
#include "brain/api/review_register.h"
#include "brain/gemma/gemma_tokenizer.h"
#include "brain/llama/policy.h"
#include "brain/llama/prefix_cache.h"
#include "brain/llama/target_generation.h"
#include "brain/llama/text_model.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::llama {

class LlamaTextModel;
class Vision;

class Session {
 public:
  // One finished turn: the user side as it went into the prompt (without
  // template markers) and the reply as recorded.
  using Exchange = SessionExchange;

  // One chat turn's request.
  using Chat = brain::SessionChat;

  using Event = brain::Event;

  // One chat turn's result; also handed with every event. Beside the shared
  // reply: the cue's tokens, the recorded base and the history after a compaction.
  struct Reply : brain::SessionReply {
    std::uint64_t cue_tokens = 0;
    PrefixCache::Counts base;
    std::uint64_t history = 0;
  };

  // Runs on the calling thread with the session mutex held; false stops the generation.
  using Callback = std::function<bool(Event event, std::string_view text, const Reply& reply)>;
  using Stop = std::function<bool()>;

  struct LiveMerge {
    std::string text;
    std::string update;
    bool shed = false;
    std::string reason;
  };

  using MemoryReport = brain::MemoryReport;

  // What the runtime keeps while the model is unloaded.
  struct Handover {
    std::string system_text;
    std::vector<Exchange> history;
    std::int32_t keep = 24;
    std::int32_t slack = 8;
    std::int32_t mode = 0;
    std::string base_key;
    PrefixCache::Recipe base;
    std::optional<PrefixCache::Recipe> sys;
    bool pending = false;
  };

  using Inspection = SessionInspection;

  static constexpr int kCacheSnapshots = 8;

  // Throws std::invalid_argument "Invalid session limits" (keep 1..1024, slack
  // 0..1024, budget 1..2^64-2^31-1); a hard budget of 0 is budget + 2 GiB.
  // Prompts are written in the "<|turn>" form and fed in the model's `form`.
  Session(TextModel& model, TextModel* drafter, Policy& policy, GemmaTokenizer tokenizer, const std::uint32_t* eos,
          std::size_t eos_count, std::string system_text, std::int32_t keep, std::int32_t slack, std::uint64_t budget,
          std::uint64_t hard_budget, TurnForm form = TurnForm::kTurn);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // prefix + "<|turn>user\n" + user + "<turn|>\n<|turn>model\n" (+ "ACT:").
  static std::string format_turn(std::string_view prefix, std::string_view user, bool act);

  // One chat turn: reuse the longest stored prefix, generate, repair the action
  // line, judge, record. Throws std::invalid_argument "Invalid chat options".
  Reply chat(const Chat& chat, const Callback& callback);

  // Speculative prefill of the coming turn's prompt; refusals come back in the result.
  brain::Typing typing(std::string text, bool idle, const Stop& stop, std::size_t stable,
                       const std::optional<brain::WorkerLive>& live);

  // A background review on its own prompt (kind 0..4), in the review fields of
  // the result (counts: the reused prefix tokens, then the prompt tokens).
  brain::TaskResult review(const std::string& key, const std::string& text, std::int32_t kind);
  // Image inspection through the vision projector; encoded bytes win over RGB input.
  Inspection inspect_image(Vision& vision, const std::uint8_t* rgb, std::size_t rgb_size, std::int32_t width,
                           std::int32_t height, const std::uint8_t* encoded, std::size_t encoded_size);

  // History maintenance; the caller holds `mutex()`. All or nothing.
  // Throws std::invalid_argument "Invalid maintenance system text".
  void compact(std::int32_t keep, bool with_system, const std::optional<std::string>& text);

  // The conversation context exchanged with the game lease; both take the mutex.
  GemmaContext context();
  // Throws std::invalid_argument "Invalid conversation context". All or nothing.
  void set_context(GemmaContext context);

  // State across a model unload; both take the mutex.
  Handover handover();
  void restore(const Handover& handover);

  // Review cancellation; callable from any thread.
  void cancel_review(const std::string& key);
  std::string running_review() const;
  // Whether the key (already cut to 160 code points) was cancelled.
  bool review_cancelled(const std::string& key) const;
  // Resets the model and clears the running review.
  void end_review();

  // Memory budgets: enforce both after a piece of work; the caller holds `mutex()`.
  MemoryReport upkeep();
  // The process's memory footprint in bytes.
  std::uint64_t footprint();
  // Bytes the model's snapshot store holds outside the context.
  std::uint64_t snapshot_bytes();

  // Foreground signals, read without the mutex by running prefills and reviews.
  // raise_interrupts adds one to both counters; raise_upkeep_interrupts to the upkeep one only.
  void raise_interrupts();
  void raise_upkeep_interrupts();
  void request_stop() { stop_.store(true); }
  std::uint64_t interrupts() const { return interrupts_.load(); }
  std::uint64_t upkeep_interrupts() const { return upkeep_interrupts_.load(); }
  bool chatting() const { return chatting_.load(); }
  bool stopping() const { return stop_.load(); }

  std::mutex& mutex() { return mutex_; }
  TextModel& model() { return model_; }
  const GemmaTokenizer& tokenizer() const { return tokenizer_; }
  Policy& policy() { return policy_; }

  // Read-only views for diagnostics and the worker; the caller holds `mutex()`.
  std::int32_t keep() const { return keep_; }
  std::int32_t slack() const { return slack_; }
  std::int32_t mode() const { return mode_; }
  const std::string& system_text() const { return system_text_; }
  const std::string& base_key() const { return base_key_; }
  const std::string& base_text() const { return base_text_; }
  const std::string& typing_key() const { return typing_key_; }
  const std::vector<Exchange>& history() const { return history_; }
  std::uint64_t rolled() const { return rolled_; }
  std::uint64_t prefilled() const { return prefilled_; }
  std::uint64_t budget() const { return budget_; }
  std::uint64_t hard_budget() const { return hard_budget_; }
  std::uint64_t base_bytes() const { return base_bytes_; }
  const PrefixCache& cache() const { return cache_; }
  PrefixCache& cache() { return cache_; }
  // The latest chat turn's figures, when a turn ran.
  std::optional<TargetGeneration::Stats> metrics() const;

  // The system turn of the configured text.
  std::string system_turn() const;

 private:
  struct Rollback;

  void rebuild_base(bool with_system, std::vector<Exchange> history);
  void pin_standard();
  void clear_context();
  bool shed_history();
  LiveMerge merge_live(const std::string& live);
  bool amend(const brain::SessionChat::LiveReply& record);
  void drop_turn_entry();
  void erase_entry(const std::string& key);
  void erase_unless_sys(const std::string& key);
  std::string turn_number_key(const char* suffix) const;
  Rollback save_rollback() const;
  void put_back(Rollback& rollback);

  // The chat turn's pieces.
  struct TurnState;
  void record_turn(TurnState& turn, const Chat& chat, Reply& reply, const Callback& callback);
  void end_turn_cleanup(const Chat& chat, const std::string& turn_key, bool failed);

  // Roll state.
  std::uint64_t rolled_ = 0;
  std::uint64_t roll_tokens_ = 0;
  std::uint64_t prefilled_ = 0;
  bool amended_ = false;
  bool rebased_ = false;
  std::string roll_key_;
  std::string roll_text_;
  std::string live_text_;
  std::string live_log_;
  std::string turn_extra_;
  std::string turn_reply_;
  std::string turn_key_;
  std::string turn_prompt_;

  TextModel& model_;
  TextModel* drafter_;
  Policy& policy_;
  LlamaTextModel* llama_model_;
  std::uint64_t base_bytes_ = 0;
  std::uint64_t peak_bytes_ = 0;
  mutable std::mutex metrics_mutex_;
  std::optional<TargetGeneration::Stats> metrics_;
  GemmaTokenizer tokenizer_;
  std::vector<std::uint32_t> eos_;
  PrefixCache cache_;
  std::string system_text_;
  std::string base_text_;
  std::string base_key_;
  std::string typing_key_;
  std::vector<Exchange> history_;
  std::int32_t keep_ = 24;
  std::int32_t slack_ = 8;
  std::uint64_t typing_serial_ = 0;
  std::int32_t mode_ = 0;
  std::mutex mutex_;
  std::atomic<bool> chatting_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> interrupts_{0};
  std::atomic<std::uint64_t> upkeep_interrupts_{0};
  std::uint64_t budget_ = 0;
  std::uint64_t hard_budget_ = 0;
  std::uint64_t peak_footprint_ = 0;
  std::uint64_t budget_rounds_ = 0;
  std::uint64_t budget_evicted_ = 0;
  std::uint64_t hard_evicted_ = 0;
  std::uint64_t typing_replaced_ = 0;
  std::uint64_t typing_dropped_ = 0;
  ReviewRegister reviews_;
};


}  // namespace quorin::llama
