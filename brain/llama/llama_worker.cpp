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
  return session.upkeep();
}

void Engine::idle(Session& session, const std::function<bool()>& stop) { session.model().idle(stop); }

void Engine::compact(Session& session, std::int32_t keep, const std::optional<std::string>& text) {
  std::lock_guard<std::mutex> held(session.mutex());
  session.compact(std::min(keep, session.keep()), true, text);
}

SessionInspection Engine::inspect(Runtime& runtime, Session& session, const std::vector<std::uint8_t>& image) {
  Vision& vision = runtime.vision();
  return session.inspect_image(vision, nullptr, 0, 0, 0, image.data(), image.size());
}

}  // namespace quorin::llama
