#include "brain/gemma/gemma_worker.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>

namespace quorin {

void GemmaEngine::interrupt(GemmaSession& session, bool stop) {
  session.review_epoch.fetch_add(1);
  session.image_epoch.fetch_add(1);
  if (stop) session.stop.store(true);
}

brain::MemoryReport GemmaEngine::upkeep(GemmaSession& session) {
  std::lock_guard<std::mutex> held(session.session_mutex());
  return memory_report(session.memory_upkeep());
}

void GemmaEngine::compact(GemmaSession& session, std::int32_t keep, const std::optional<std::string>& text) {
  const std::int64_t kept = std::min<std::int64_t>(keep, session.context().keep);
  std::lock_guard<std::mutex> held(session.session_mutex());
  session.compact(kept, true, text);
}

void GemmaEngine::review(GemmaSession& session, const brain::WorkerTask& task, brain::WorkerTaskResult& result) {
  GemmaSession::Review r = session.review(task.key, task.text.value_or(std::string()), task.review_kind);
  result.skipped = r.failed;
  result.cancelled = r.interrupted;
  result.review_flag = r.prefix_reused;
  result.why = std::move(r.message);
  result.output = std::move(r.text);
  result.tokens = r.generated;
  result.counts = {r.prefix_tokens, r.prompt_tokens};
  result.prefill_ms = r.prefill_ms;
  result.total_ms = r.total_ms;
}

SessionInspection GemmaEngine::inspect(GemmaRuntime& runtime, GemmaSession& session,
                                       const std::vector<std::uint8_t>& image) {
  const GemmaVision& vision = runtime.vision();
  return session.inspect_image(vision, nullptr, 0, 0, 0, std::span<const std::uint8_t>(image));
}

brain::WorkerTyping GemmaEngine::typing(GemmaSession& session, std::string text, bool idle,
                                        const std::function<bool()>& stop, std::size_t limit,
                                        std::optional<Live> live) {
  GemmaSession::Prefill p = session.typing(std::move(text), idle, stop, limit, live ? &*live : nullptr);
  brain::WorkerTyping out;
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
  return out;
}

}  // namespace quorin
