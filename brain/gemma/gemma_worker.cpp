#include "brain/gemma/gemma_worker.h"

#include <span>

namespace quorin {

void GemmaEngine::interrupt(GemmaSession& session, bool stop) {
  session.review_epoch.fetch_add(1);
  session.image_epoch.fetch_add(1);
  if (stop) session.stop.store(true);
}

SessionInspection GemmaEngine::inspect(GemmaRuntime& runtime, GemmaSession& session,
                                       const std::vector<std::uint8_t>& image) {
  const GemmaVision& vision = runtime.vision();
  return session.inspect_image(vision, nullptr, 0, 0, 0, std::span<const std::uint8_t>(image));
}

}  // namespace quorin
