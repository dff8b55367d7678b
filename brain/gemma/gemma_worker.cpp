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
  return session.memory_upkeep();
}

void GemmaEngine::compact(GemmaSession& session, std::int32_t keep, const std::optional<std::string>& text) {
  const std::int64_t kept = std::min<std::int64_t>(keep, session.context().keep);
  std::lock_guard<std::mutex> held(session.session_mutex());
  session.compact(kept, true, text);
}

SessionInspection GemmaEngine::inspect(GemmaRuntime& runtime, GemmaSession& session,
                                       const std::vector<std::uint8_t>& image) {
  const GemmaVision& vision = runtime.vision();
  return session.inspect_image(vision, nullptr, 0, 0, 0, std::span<const std::uint8_t>(image));
}

}  // namespace quorin
