/*
 * Hands the image bytes and the runtime's vision part to the session's own inspection, with null
 * and zeros between them.
 */
#include "brain/gemma/gemma_worker.h"

#include <span>

namespace quorin {

SessionInspection GemmaEngine::inspect(GemmaRuntime& runtime, GemmaSession& session,
                                       const std::vector<std::uint8_t>& image) {
  const GemmaVision& vision = runtime.vision();
  return session.inspect_image(vision, nullptr, 0, 0, 0, std::span<const std::uint8_t>(image));
}

}  // namespace quorin
