// What a brain back end offers the facade: one worker that takes ticketed
// chats, typing prefills and background tasks, in the back end's own records.
// The facade converts the public types to these and back, and builds the
// streamed-response adapter over the worker, so a back end plugs in by
// implementing Backend and naming its factory (backend_registry.cpp) without
// touching the facade. Header-only: a test may implement it against the
// shared library and install its factory with set_backend_factory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/api/brain.h"

namespace quorin::brain {

// The worker's chat record (the public Chat with the live context unpacked).
struct SessionChat {
  std::string turn;
  std::string context;
  std::string note;
  std::string cue;
  std::string live_state;  // empty without a live context
  std::string reply_key;
  bool has_live = false;
  struct LiveReply {
    std::string reply_key;  // the interrupted reply
    double heard = 1.0;
  };
  std::optional<LiveReply> live_reply;  // only with a live context whose reply is not empty
  double temperature = 0.7;
  double top_p = 0.95;
  std::int32_t max_tokens = 160;
  bool keep = true;
  bool act_first = false;
  bool act_check = false;
  bool act_always = false;
  std::uint64_t seed = 0;
  bool fixed_seed = false;
};

// The worker's live record of a typing prefill.
struct WorkerLive {
  std::string state;
  std::optional<SessionChat::LiveReply> reply;
};

// The interrupted reply a session marks: only one that names its reply.
inline const SessionChat::LiveReply* marked_reply(const std::optional<SessionChat::LiveReply>& reply) {
  return reply && !reply->reply_key.empty() ? &*reply : nullptr;
}

// The session's running reply, passed with every event. Its four flags are
// kept in the session's order: prefilled, cancelled, rejected, finished. The
// state counters: the live turns of the running roll, the tokens they added,
// and the tokens prefilled for them during this turn.
struct SessionReply {
  std::string text;
  std::uint64_t generated = 0;
  std::uint64_t context_tokens = 0;
  bool prefilled = false;
  bool cancelled = false;
  bool rejected = false;
  bool finished = false;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t reused_tokens = 0;
  std::uint64_t computed_tokens = 0;
  std::array<std::uint64_t, 3> state_counters{};
  bool state_rebuilt = false;
  bool reply_marked = false;
  std::string rebuild_reason;
};

// Events as brain::Event: 0 started, 1 piece, 2 end, 3 upkeep, 4 history trimmed.
using SessionCallback =
    std::function<bool(std::uint64_t ticket, std::int32_t event, std::string_view text, const SessionReply& reply)>;

struct WorkerResult {
  std::uint64_t ticket = 0;
  std::int32_t status = 1;  // 0 ran to its end, 1 stopped, anything else failed
  SessionReply reply;
  std::optional<MemoryReport> memory;
  std::exception_ptr error;
  std::exception_ptr upkeep_error;
};

// The worker's results are the interface's records with the failure itself in
// place of its text (`error` hides the text field; the facade writes it).
struct WorkerTyping : Typing {
  std::exception_ptr error;
};

// Task kinds: 0 compaction, 1 reset, 2 review, 3 image inspection, 4 game lease.
struct WorkerTask {
  std::int32_t kind = 0;
  std::int32_t count = 8;
  std::optional<std::string> text;
  std::string key;
  std::int32_t review_kind = 0;
  std::vector<std::uint8_t> image;
  std::string command;  // lease: "acquire", "release" or "heartbeat"
  std::string lease_id;
  std::string prompt;
  std::string game_id;
};

struct WorkerTaskResult : TaskResult {
  std::exception_ptr error;
};

// One back end: its worker thread, its model runtime and its game lease.
// Every member is called from the application's thread unless said otherwise;
// tickets count from 1 per request kind and 0 means refused. Input checks throw
// on the calling thread with the same texts on every back end; failures of work
// done on the worker come back inside the results.
class Backend {
 public:
  virtual ~Backend() = default;  // closes the worker and joins its thread

  // One chat at a time: 0 while closing or while a chat is queued, running or
  // finished and not yet taken. Throws std::invalid_argument "Gemma worker input
  // too large" (a text, or the four together, above 16 MiB) and
  // std::overflow_error "Gemma ticket exhausted". Drops the pending prefill
  // ("prefill replaced") and stops running reviews and image inspections.
  // The callback runs on the worker, once per event and in order; at event 2
  // the reply's `cancelled` and `rejected` flags are final (the reply stream's
  // end mark reads them). False at event 0 or 1 (or at 4 right after 0) stops
  // the chat (status 1).
  virtual std::uint64_t submit(SessionChat chat, SessionCallback callback) = 0;
  virtual bool cancel(std::uint64_t ticket) = 0;  // the queued or running chat
  // Refuses all later work, cancels the chat and running work; queued tasks
  // finish skipped and cancelled with why "worker closed".
  virtual void close() = 0;
  // Gives up the work queued or running now and answers each of its tickets: queued tasks
  // skipped and cancelled with why "abandoned", a pending prefill refused "abandoned", the
  // chat as cancel does, a running task that was cut cancelled with why "abandoned" beside
  // its error. A back end with nothing to cut leaves its work to run. Later work runs as usual.
  virtual void abandon() {}
  virtual std::optional<WorkerResult> poll() = 0;  // takes the finished chat
  virtual std::optional<WorkerResult> wait() = 0;  // blocks: finished chat, or idle and closed
  // 0 while closing or with 16 typing results outstanding; with a chat queued,
  // running or untaken, a ticket whose result "chat pending" is posted at once.
  // Throws std::invalid_argument "Gemma typing input too large" and
  // std::overflow_error "Gemma typing ticket exhausted".
  virtual std::uint64_t typing(std::string text, bool idle, std::size_t limit, std::optional<WorkerLive> live) = 0;
  // Ticket 0 matches nothing; a pending idle prefill is dropped ("prefill
  // cancelled"); a running one with a non-empty identity is told to stop.
  virtual bool cancel_idle_typing(std::uint64_t ticket) = 0;
  // 0 while closing, with 8 tasks queued or 16 results unread. Throws
  // std::invalid_argument "Gemma task input too large" (text above 16 MiB, key
  // above 160 bytes). Lease tasks: "acquire" always carries its prompt (an empty
  // one is answered 400), "release" and "heartbeat" none; the answer goes into
  // status, message and lease_ended.
  virtual std::uint64_t task(WorkerTask task) = 0;
  virtual std::optional<WorkerTaskResult> poll_task() = 0;
  virtual std::optional<WorkerTyping> poll_typing() = 0;
  virtual void cancel_review(const std::string& key) = 0;  // nothing before the model loads
  virtual std::string running_review() = 0;
  virtual void cancel_image() = 0;
  virtual bool loaded() const = 0;
  // The game lease holder (GameContextSlot::holder); safe while the worker
  // creates the game context.
  virtual std::string active_game() const = 0;
};

// What the MLX back end is built from (kinds 0 and 2).
struct MlxBackendConfig {
  std::string model_dir;
  std::string drafter_dir;
  std::string system_text;
  std::vector<std::int32_t> rows;
  std::vector<std::int32_t> bans;
  std::vector<std::int32_t> tones;
  std::vector<std::int32_t> eos;
  std::int32_t capacity = 8192;
  std::int32_t keep = 24;
  std::int32_t slack = 8;
  std::uint64_t budget = 0;
  std::uint64_t hard_budget = 0;
  bool fallback = false;
  bool target_only = false;
  std::string token_spec;
};

using MlxBackendFactory = std::function<std::unique_ptr<Backend>(MlxBackendConfig)>;
using LlamaBackendFactory = std::function<std::unique_ptr<Backend>(const Config&)>;

// Replace the factory of the MLX slot (kinds other than 1) or of the llama.cpp
// slot (kind 1) for this process; an empty factory restores the built-in one.
// Objects built earlier keep their back end. Tests use these to run the
// interface over a scripted back end.
QUORIN_BRAIN_API void set_mlx_backend_factory(MlxBackendFactory factory);
QUORIN_BRAIN_API void set_llama_backend_factory(LlamaBackendFactory factory);

}  // namespace quorin::brain
