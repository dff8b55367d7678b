#include "brain/gemma/gemma_response.h"

#include "brain/api/backend_registry.h"

#include <utility>

// Referenced by the link options of this library's users, so the strong
// builtin_mlx_backend below always joins a program that links the back end.
extern "C" {
int quorin_gemma_backend_anchor = 0;
}

namespace quorin {

GemmaRuntime::Config gemma_runtime_config(brain::MlxBackendConfig config) {
  GemmaRuntime::Config out;
  out.model_dir = std::move(config.model_dir);
  out.drafter_dir = std::move(config.drafter_dir);
  out.system_text = std::move(config.system_text);
  out.rows = std::move(config.rows);
  out.bans = std::move(config.bans);
  out.tones = std::move(config.tones);
  out.eos = std::move(config.eos);
  // Negative counts become huge and fail the runtime's range check.
  out.capacity = static_cast<std::uint32_t>(config.capacity);
  out.keep = static_cast<std::uint32_t>(config.keep);
  out.slack = static_cast<std::uint32_t>(config.slack);
  out.budget = config.budget;
  out.hard_budget = config.hard_budget;
  out.fallback = config.fallback;
  out.target_only = config.target_only;
  return out;
}

GemmaSession::Chat gemma_chat(brain::SessionChat chat) {
  GemmaSession::Chat out;
  out.text = std::move(chat.turn);
  out.context = std::move(chat.context);
  out.note = std::move(chat.note);
  out.lead = std::move(chat.cue);
  out.live_text = std::move(chat.live_state);
  out.turn_id = std::move(chat.reply_key);
  out.has_live = chat.has_live;
  if (chat.has_live && chat.live_reply && !chat.live_reply->reply_key.empty()) {
    out.interruption = GemmaSession::Interruption{std::move(chat.live_reply->reply_key), chat.live_reply->heard};
  }
  out.temperature = chat.temperature;
  out.top_p = chat.top_p;
  out.max_tokens = chat.max_tokens;
  out.keep = chat.keep;
  out.action_mode = chat.act_first;
  out.require_action = chat.act_check;
  out.require_action_always = chat.act_always;
  out.seed = chat.seed;
  out.has_seed = chat.fixed_seed;
  return out;
}

std::optional<GemmaSession::Live> gemma_live(std::optional<brain::WorkerLive> live) {
  if (!live) return std::nullopt;
  GemmaSession::Live out;
  out.live_text = std::move(live->state);
  if (live->reply && !live->reply->reply_key.empty()) {
    out.interruption = GemmaSession::Interruption{std::move(live->reply->reply_key), live->reply->heard};
  }
  return out;
}

GemmaWorker::Task gemma_task(brain::WorkerTask task) {
  GemmaWorker::Task out;
  out.kind = task.kind;
  out.count = task.count;
  out.text = std::move(task.text);
  out.key = std::move(task.key);
  out.review_kind = task.review_kind;
  out.image = std::move(task.image);
  out.command = std::move(task.command);
  out.holder = std::move(task.lease_id);
  out.prompt = std::move(task.prompt);
  out.game = std::move(task.game_id);
  return out;
}

brain::SessionReply session_reply(const GemmaSession::Reply& reply) {
  brain::SessionReply out;
  out.text = reply.text;
  out.generated = reply.generated;
  out.context_tokens = reply.context_tokens;
  out.prefilled = reply.prefix_reused;
  out.cancelled = reply.stopped;
  out.rejected = reply.rejected;
  out.finished = reply.committed;
  out.prompt_tokens = reply.prompt_fill.total;
  out.reused_tokens = reply.prompt_fill.reused;
  out.computed_tokens = reply.prompt_fill.added;
  out.state_counters = {reply.live_turns, reply.live_tokens, reply.prefilled};
  out.state_rebuilt = reply.shed;
  out.reply_marked = reply.interruption_applied;
  out.rebuild_reason = reply.world_note;
  return out;
}

brain::MemoryReport memory_report(const GemmaSession::MemoryReport& report) {
  brain::MemoryReport out;
  out.footprint = report.footprint;
  out.footprint_peak = report.peak_footprint;
  out.active = report.mlx_active;
  out.cache = report.mlx_cache;
  out.peak = report.mlx_peak;
  out.snapshots = report.prefix_count;
  out.sheds = report.evictions;
  out.budget = report.budget;
  out.ceiling = report.hard_budget;
  out.own = report.mlx_in_use;
  out.evicted_budget = report.soft_evicted;
  out.evicted_pressure = report.hard_evicted;
  out.evicted_invalid = report.typing_discarded;
  out.evicted_commit = report.turn_discarded;
  out.over_ceiling = report.over_hard_budget;
  return out;
}

brain::WorkerResult worker_result(GemmaWorker::Result result) {
  brain::WorkerResult out;
  out.ticket = result.ticket;
  out.status = result.status;
  out.reply = session_reply(result.reply);
  if (result.memory) out.memory = memory_report(*result.memory);
  out.error = std::move(result.error);
  out.upkeep_error = std::move(result.upkeep_error);
  return out;
}

brain::WorkerTyping worker_typing(GemmaWorker::TypingResult result) {
  brain::WorkerTyping out;
  GemmaSession::Prefill& p = result.outcome;
  out.ticket = result.ticket;
  out.failed = p.failed;
  out.reused = p.cached;
  out.state_rebuilt = p.shed;
  out.reply_marked = p.interruption_applied;
  out.message = std::move(p.error);
  out.key = std::move(p.key);
  out.how = std::move(p.how);
  out.rebuild_reason = std::move(p.world_note);
  out.tokens = p.total;
  out.reused_tokens = p.reused;
  out.computed_tokens = p.added;
  out.bookkeeping = {p.live_turns, p.prefilled};
  out.ms = result.elapsed_ms;
  out.error = std::move(result.error);
  return out;
}

brain::WorkerTaskResult worker_task_result(GemmaWorker::TaskResult result) {
  brain::WorkerTaskResult out;
  out.ticket = result.ticket;
  out.kind = result.kind;
  GemmaSession::Review& r = result.review;
  out.skipped = r.failed;
  out.cancelled = r.interrupted;
  out.review_flag = r.prefix_reused;
  out.why = std::move(r.message);
  out.output = std::move(r.text);
  out.tokens = r.generated;
  out.counts = {r.prefix_tokens, r.prompt_tokens};
  out.prefill_ms = r.prefill_ms;
  out.total_ms = r.total_ms;
  GemmaSession::Inspection& seen = result.inspection;
  out.flags = {seen.busy, seen.cancelled};
  out.summary = std::move(seen.summary);
  out.description = std::move(seen.description);
  out.image_failure = std::move(seen.error);
  out.status = result.status;
  out.message = std::move(result.message);
  out.lease_ended = result.lease_ended;
  out.ms = result.elapsed_ms;
  out.error = std::move(result.error);
  return out;
}

GemmaBackend::GemmaBackend(GemmaRuntime::Config config, GemmaRuntime::Loaders loaders)
    : worker_(std::make_unique<GemmaWorker>(std::move(config), std::move(loaders))) {}

GemmaBackend::~GemmaBackend() = default;

std::uint64_t GemmaBackend::submit(brain::SessionChat chat, brain::SessionCallback callback) {
  GemmaWorker::Callback relay;
  if (callback) {
    // One reply record per chat, refreshed at every event on the worker thread.
    relay = [callback = std::move(callback), view = brain::SessionReply{}](
                std::uint64_t ticket, GemmaSession::Event event, std::string_view text,
                const GemmaSession::Reply& reply) mutable {
      view = session_reply(reply);
      return callback(ticket, static_cast<std::int32_t>(event), text, view);
    };
  }
  return worker_->submit(gemma_chat(std::move(chat)), std::move(relay));
}

std::optional<brain::WorkerResult> GemmaBackend::poll() {
  auto result = worker_->poll();
  if (!result) return std::nullopt;
  return worker_result(std::move(*result));
}

std::optional<brain::WorkerResult> GemmaBackend::wait() {
  auto result = worker_->wait();
  if (!result) return std::nullopt;
  return worker_result(std::move(*result));
}

std::uint64_t GemmaBackend::typing(std::string text, bool idle, std::size_t limit,
                                   std::optional<brain::WorkerLive> live) {
  return worker_->typing(std::move(text), idle, limit, gemma_live(std::move(live)));
}

std::optional<brain::WorkerTaskResult> GemmaBackend::poll_task() {
  auto result = worker_->poll_task();
  if (!result) return std::nullopt;
  return worker_task_result(std::move(*result));
}

std::optional<brain::WorkerTyping> GemmaBackend::poll_typing() {
  auto result = worker_->poll_typing();
  if (!result) return std::nullopt;
  return worker_typing(std::move(*result));
}

}  // namespace quorin

namespace quorin::brain {

// Overrides the empty default of backend_registry.cpp.
MlxBackendFactory builtin_mlx_backend() {
  return [](MlxBackendConfig config) -> std::unique_ptr<Backend> {
    return std::make_unique<GemmaBackend>(gemma_runtime_config(std::move(config)));
  };
}

}  // namespace quorin::brain
