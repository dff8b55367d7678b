// The GGUF back end's worker: the shared worker thread and queues of
// brain/api/worker.h over a llama::Runtime, with the session calls that are
// the GGUF back end's own, its idle upkeep among them.
#pragma once

#include "brain/api/worker.h"
#include "brain/llama/llama_runtime.h"
#include "brain/llama/llama_session.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace quorin::llama {

struct Engine {
  using Runtime = llama::Runtime;
  using Session = llama::Session;

  static void idle(Session& session, const std::function<bool()>& stop);
  static SessionInspection inspect(Runtime& runtime, Session& session, const std::vector<std::uint8_t>& image);
};

using Worker = brain::Worker<Engine>;

}  // namespace quorin::llama
