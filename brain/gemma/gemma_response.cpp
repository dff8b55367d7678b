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

GemmaSession::Chat GemmaEngine::session_chat(brain::SessionChat chat) {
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

std::optional<GemmaSession::Live> GemmaEngine::typing_live(std::optional<brain::WorkerLive> live) {
  if (!live) return std::nullopt;
  GemmaSession::Live out;
  out.live_text = std::move(live->state);
  if (live->reply && !live->reply->reply_key.empty()) {
    out.interruption = GemmaSession::Interruption{std::move(live->reply->reply_key), live->reply->heard};
  }
  return out;
}

brain::SessionReply GemmaEngine::session_reply(const GemmaSession::Reply& reply) {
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

brain::MemoryReport GemmaEngine::memory_report(const GemmaSession::MemoryReport& report) {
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

}  // namespace quorin

namespace quorin::brain {

// Overrides the empty default of backend_registry.cpp.
MlxBackendFactory builtin_mlx_backend() {
  return [](MlxBackendConfig config) -> std::unique_ptr<Backend> {
    return std::make_unique<GemmaBackend>(gemma_runtime_config(std::move(config)));
  };
}

}  // namespace quorin::brain
