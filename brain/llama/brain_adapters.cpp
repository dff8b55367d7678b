#include "brain/llama/brain_adapters.h"

#include "brain/api/backend_registry.h"

#include <utility>

// Referenced by the link options of this library's users, so the strong
// builtin_llama_backend below always joins a program that links the back end.
extern "C" {
int quorin_llama_backend_anchor = 0;
}

namespace quorin::llama {

Runtime::Config runtime_config(const brain::Config& config) {
  Runtime::Config out;
  out.model_dir = config.model_dir;
  out.drafter_dir = config.drafter_dir;
  out.prompt = config.prompt;
  out.rows = config.rows;
  out.bans = config.bans;
  out.tones = config.tones;
  out.eos = config.eos;
  // Negative counts become huge and fail the runtime's range check.
  out.context_tokens = static_cast<std::uint32_t>(config.context_tokens);
  out.history_keep = static_cast<std::uint32_t>(config.history_keep);
  out.history_slack = static_cast<std::uint32_t>(config.history_slack);
  out.memory_budget = config.memory_budget;
  out.hard_budget = config.hard_budget;
  out.fallback = config.fallback;
  return out;
}

Session::Chat Engine::session_chat(brain::SessionChat chat) {
  Session::Chat out;
  out.text = std::move(chat.turn);
  out.context = std::move(chat.context);
  out.note = std::move(chat.note);
  out.cue = std::move(chat.cue);
  out.live_text = std::move(chat.live_state);
  out.extra = std::move(chat.reply_key);
  out.live = chat.has_live;
  if (chat.has_live && chat.live_reply && !chat.live_reply->reply_key.empty()) {
    out.amend = Session::Amend{std::move(chat.live_reply->reply_key), chat.live_reply->heard};
  }
  out.temperature = chat.temperature;
  out.top_p = chat.top_p;
  out.max_tokens = chat.max_tokens;
  out.keep = chat.keep;
  out.act = chat.act_first;
  out.repair = chat.act_check;
  out.repair_always = chat.act_always;
  out.seed = chat.seed;
  out.seeded = chat.fixed_seed;
  return out;
}

std::optional<Session::TypingLive> Engine::typing_live(std::optional<brain::WorkerLive> live) {
  if (!live) return std::nullopt;
  Session::TypingLive out;
  out.text = std::move(live->state);
  if (live->reply && !live->reply->reply_key.empty()) {
    out.amend = Session::Amend{std::move(live->reply->reply_key), live->reply->heard};
  }
  return out;
}

brain::SessionReply Engine::session_reply(const Session::Reply& reply) {
  brain::SessionReply out;
  out.text = reply.text;
  out.generated = reply.generated;
  out.context_tokens = reply.position;
  out.prefilled = reply.from_typing;
  out.cancelled = reply.cancelled;
  out.rejected = reply.rejected;
  out.finished = reply.recorded;
  out.prompt_tokens = reply.prompt.tokens;
  out.reused_tokens = reply.prompt.reused;
  out.computed_tokens = reply.prompt.computed;
  out.state_counters = {reply.rolled, reply.roll_growth, reply.prefilled};
  out.state_rebuilt = reply.shed;
  out.reply_marked = reply.amended;
  out.rebuild_reason = reply.reason;
  return out;
}

brain::MemoryReport Engine::memory_report(const Session::MemoryReport& report) {
  brain::MemoryReport out;
  out.footprint = report.footprint;
  out.footprint_peak = report.peak_footprint;
  out.active = report.base_bytes;
  out.cache = report.snapshot_bytes;
  out.peak = report.peak_bytes;
  out.snapshots = report.entries;
  out.sheds = report.budget_rounds;
  out.budget = report.budget;
  out.ceiling = report.hard_budget;
  out.own = report.resident_bytes;
  out.evicted_budget = report.budget_evicted;
  out.evicted_pressure = report.hard_evicted;
  out.evicted_invalid = report.typing_replaced;
  out.evicted_commit = report.typing_dropped;
  out.over_ceiling = report.over_hard;
  return out;
}

}  // namespace quorin::llama

namespace quorin::brain {

// Overrides the empty default of backend_registry.cpp.
LlamaBackendFactory builtin_llama_backend() {
  return [](const Config& config) -> std::unique_ptr<Backend> {
    return std::make_unique<llama::LlamaBackend>(llama::runtime_config(config));
  };
}

}  // namespace quorin::brain
