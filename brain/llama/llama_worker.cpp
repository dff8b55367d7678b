#include "brain/llama/llama_worker.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace quorin::llama {

void Engine::interrupt(Session& session, bool stop) {
  session.raise_interrupts();
  if (stop) session.request_stop();
}

brain::MemoryReport Engine::upkeep(Session& session) {
  std::lock_guard<std::mutex> held(session.mutex());
  return memory_report(session.upkeep());
}

void Engine::idle(Session& session, const std::function<bool()>& stop) { session.model().idle(stop); }

void Engine::compact(Session& session, std::int32_t keep, const std::optional<std::string>& text) {
  std::lock_guard<std::mutex> held(session.mutex());
  session.compact(std::min(keep, session.keep()), true, text);
}

void Engine::review(Session& session, const brain::WorkerTask& task, brain::WorkerTaskResult& result) {
  Session::ReviewOutcome outcome = session.review(task.key, task.text.value_or(std::string()), task.review_kind);
  result.skipped = outcome.failed;
  result.cancelled = outcome.cancelled;
  result.review_flag = outcome.prefix_hit;
  result.why = std::move(outcome.error);
  result.output = std::move(outcome.text);
  result.tokens = outcome.tokens;
  result.counts = {outcome.reused, outcome.prompt};
  result.prefill_ms = outcome.prefill_ms;
  result.total_ms = outcome.total_ms;
}

SessionInspection Engine::inspect(Runtime& runtime, Session& session, const std::vector<std::uint8_t>& image) {
  Vision& vision = runtime.vision();
  return session.inspect_image(vision, nullptr, 0, 0, 0, image.data(), image.size());
}

brain::WorkerTyping Engine::typing(Session& session, std::string text, bool idle, const std::function<bool()>& stop,
                                   std::size_t limit, std::optional<Live> live) {
  Session::TypingOutcome outcome = session.typing(std::move(text), idle, stop, limit, std::move(live));
  brain::WorkerTyping out;
  out.failed = outcome.failed;
  out.reused = outcome.cached;
  out.state_rebuilt = outcome.shed;
  out.reply_marked = outcome.amended;
  out.message = std::move(outcome.error);
  out.key = std::move(outcome.key);
  out.how = std::move(outcome.how);
  out.rebuild_reason = std::move(outcome.reason);
  out.tokens = outcome.tokens;
  out.reused_tokens = outcome.reused;
  out.computed_tokens = outcome.computed;
  out.bookkeeping = {outcome.rolled, outcome.prefilled};
  return out;
}

}  // namespace quorin::llama
