// The brain library's public interface: brain::Response (the streamed spoken
// reply, free chats, typing prefills, background tasks and the game lease) and
// brain::Runtime (the same back end without the streamed reply), with every
// value type that crosses the library boundary. Requests are moved in, results
// come back by value from the poll family; the only calls into the caller are
// the chat callbacks, which run on the back end's worker thread.
//
// Threads: build the object, call every operation from one thread, destroy it
// there. Only `wait` (and the destructor) blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/api/reply_types.h"
#include "text/speech_chunks.h"

#define QUORIN_BRAIN_API __attribute__((visibility("default")))

namespace quorin::brain {

// Limits the back ends enforce on the calling thread.
inline constexpr std::size_t kChatInputLimit = 16777216;    // turn + context + note + cue, bytes
inline constexpr std::size_t kTypingInputLimit = 16777216;  // typed text, live state, bytes each
inline constexpr std::size_t kTaskInputLimit = 16777216;    // task text, bytes
inline constexpr std::size_t kReviewKeyLimit = 160;         // review key, bytes
inline constexpr std::size_t kChatContextCodePoints = 6500;
inline constexpr std::size_t kChatNoteCodePoints = 1000;
inline constexpr std::int32_t kMaxReplyTokens = 262144;
inline constexpr std::size_t kMaintenanceTextCodePoints = 24000;
inline constexpr std::size_t kTypingResultLimit = 16;
inline constexpr std::size_t kTaskQueueLimit = 8;
inline constexpr std::size_t kTaskResultLimit = 16;

struct Config {
  std::int32_t kind = 0;  // 0 Gemma on MLX, 1 llama.cpp (GGUF), 2 Gemma E4B target-only; other values as 0
  std::string model_dir;
  std::string drafter_dir;
  std::string prompt;
  std::vector<std::int32_t> rows;
  std::vector<std::int32_t> bans;
  std::vector<std::int32_t> tones;
  std::vector<std::int32_t> eos;
  std::int32_t context_tokens = 8192;
  std::int32_t history_keep = 24;
  std::int32_t history_slack = 8;
  std::uint64_t memory_budget = 10737418240ull;
  std::uint64_t hard_budget = 0;  // 0: memory_budget + 2 GiB
  bool fallback = false;
  std::uint64_t mlx_cache_limit = 268435456ull;
  std::uint64_t mlx_wired_limit = 0;
  std::string token_spec;  // the file rows, bans, tones and eos were read from; named in errors about them
};

struct Live {
  std::string state;
  std::string reply;  // reply_key of the companion's last reply
  double heard = 1.0;
};

struct Chat {
  std::string turn;
  std::string context;
  std::string note;
  std::string cue;
  std::optional<Live> live;
  std::string reply_key;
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

enum class Event : std::int32_t { started = 0, piece = 1, end = 2, upkeep = 3, history_trimmed = 4 };

struct ReplyView {
  std::string_view text;
  std::uint64_t tokens = 0;
  bool cancelled = false;
  bool rejected = false;
  bool finished = false;
  bool prefilled = false;
};

using ChatCallback = std::function<bool(std::uint64_t ticket, Event event, std::string_view text, const ReplyView& reply)>;

struct MemoryReport {
  std::uint64_t footprint = 0;
  std::uint64_t footprint_peak = 0;
  std::uint64_t active = 0;
  std::uint64_t cache = 0;
  std::uint64_t peak = 0;
  std::uint64_t snapshots = 0;
  std::uint64_t sheds = 0;
  std::uint64_t budget = 0;
  std::uint64_t ceiling = 0;
  std::uint64_t own = 0;
  std::uint64_t evicted_budget = 0;
  std::uint64_t evicted_pressure = 0;
  std::uint64_t evicted_invalid = 0;
  std::uint64_t evicted_commit = 0;
  bool over_ceiling = false;
};

struct Result {
  std::uint64_t ticket = 0;
  std::int32_t status = 0;  // 0 completed, 1 cancelled, 2 failed
  std::string text;
  std::uint64_t tokens = 0;
  std::uint64_t context_used = 0;
  bool cancelled = false;
  bool rejected = false;
  bool finished = false;
  bool prefilled = false;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t reused_tokens = 0;
  std::uint64_t computed_tokens = 0;
  std::array<std::uint64_t, 3> state_counters{};
  bool state_rebuilt = false;
  bool reply_marked = false;
  std::string rebuild_reason;
  std::optional<MemoryReport> memory;
  std::string error;
  std::string error2;
};

struct Typing {
  std::uint64_t ticket = 0;
  bool failed = false;
  bool reused = false;
  bool state_rebuilt = false;
  bool reply_marked = false;
  std::string message;  // "chat pending", "prefill replaced", "prefill cancelled", ...
  std::string key;
  std::string how;
  std::string rebuild_reason;
  std::uint64_t tokens = 0;
  std::uint64_t reused_tokens = 0;
  std::uint64_t computed_tokens = 0;
  std::array<std::uint64_t, 2> bookkeeping{};
  double ms = 0;
  std::string error;
};

struct TaskResult {
  std::uint64_t ticket = 0;
  std::int32_t kind = 0;  // 0 compaction, 1 reset, 2 review, 3 image inspection, 4 game lease
  bool skipped = false;
  bool cancelled = false;
  bool review_flag = false;
  std::string why;
  std::string output;
  std::uint64_t tokens = 0;
  std::array<std::uint64_t, 2> counts{};
  double prefill_ms = 0;
  double total_ms = 0;
  std::array<bool, 2> flags{};
  std::string summary;
  std::string description;
  std::string image_failure;
  std::int32_t status = 200;  // game lease: 200, 400, 409 or 500
  std::string message;
  // Game lease: the caller's own lease ended in this operation, also when the
  // answer is 409 because it had already expired.
  bool lease_ended = false;
  double ms = 0;
  std::string error;
};

struct Started {
  std::uint64_t ticket = 0;
  std::uint64_t request_id = 0;
  std::vector<ResponseItem> items;
  std::string error;
};

struct Progress {
  double elapsed_ms = 0;
  bool has_elapsed = false;
  std::vector<ResponseItem> items;
  std::optional<Result> result;
  std::string error;
};

// Values outside 1..4 are queued as 0.
enum class ReviewKind : std::int32_t { other = 0, continuation = 1, proposal = 2, verification = 3, extra = 4 };

class QUORIN_BRAIN_API Runtime {
 public:
  explicit Runtime(Config config);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::uint64_t submit(Chat chat, ChatCallback callback);
  bool cancel(std::uint64_t ticket);
  void close();
  std::optional<Result> poll();
  std::optional<Result> wait();
  std::uint64_t typing(std::string text, bool idle, std::size_t limit, std::optional<Live> live);
  std::uint64_t compact(std::int32_t keep, std::optional<std::string> system);
  std::uint64_t reset(std::optional<std::string> system);
  std::uint64_t review(std::string key, std::string text, ReviewKind kind);
  void cancel_review(const std::string& key);
  std::string running_review();
  std::uint64_t inspect_image(std::vector<std::uint8_t> image);
  void cancel_image();
  std::optional<TaskResult> poll_task();
  std::optional<Typing> poll_typing();
  bool loaded() const;

  static const char* mlx_version();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class QUORIN_BRAIN_API Response {
 public:
  Response(Config config, SpeechChunkOptions options);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Started start(ResponseRequest request, Chat chat);
  Progress poll(std::u16string_view held);
  std::vector<ResponseItem> abort();
  std::vector<ResponseItem> complete(std::uint64_t request_id);
  bool busy() const;

  std::uint64_t chat(Chat chat, ChatCallback callback);
  std::optional<Result> poll_chat();
  bool cancel_chat(std::uint64_t ticket);

  std::uint64_t typing(std::string text, bool idle, std::size_t limit, std::optional<Live> live);
  bool cancel_idle_typing(std::uint64_t ticket);
  std::uint64_t compact(std::int32_t keep, std::optional<std::string> system);
  std::uint64_t reset(std::optional<std::string> system);
  std::uint64_t review(std::string key, std::string text, ReviewKind kind);
  void cancel_review(const std::string& key);
  std::string running_review();
  std::uint64_t inspect_image(std::vector<std::uint8_t> image);
  void cancel_image();
  std::optional<TaskResult> poll_task();
  std::optional<Typing> poll_typing();
  bool loaded() const;
  // Gives up the work queued or running now, for a caller that will not wait for it (a
  // stop): the chat is cancelled, queued tasks end skipped and a pending prefill refused,
  // both "abandoned", and a model load or a prefill in progress ends at its next step, its
  // task cancelled with why "abandoned"; the model is left as after a failed load or
  // prefill. Every ticket still gets its one result; work asked for afterwards runs as usual.
  void abandon();

  std::uint64_t game_acquire(std::string lease_id, std::string prompt, std::string game_id);
  std::uint64_t game_release(std::string lease_id);
  std::uint64_t game_heartbeat(std::string lease_id);
  std::string active_game();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::brain
