/*
 * Passes the worker's idle and inspection calls on to the session, supplying its model or the
 * runtime's vision part; it holds no state.
 */
#include "brain/llama/llama_worker.h"

namespace quorin::llama {

void Engine::idle(Session& session, const std::function<bool()>& stop) { session.model().idle(stop); }

SessionInspection Engine::inspect(Runtime& runtime, Session& session, const std::vector<std::uint8_t>& image) {
  Vision& vision = runtime.vision();
  return session.inspect_image(vision, nullptr, 0, 0, 0, image.data(), image.size());
}

}  // namespace quorin::llama
