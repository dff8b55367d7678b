// The MLX back end's worker: the shared worker thread and queues of
// brain/api/worker.h over a GemmaRuntime, with the session calls that are the
// MLX back end's own.
#pragma once

#include "brain/api/worker.h"
#include "brain/gemma/gemma_runtime.h"
#include "brain/gemma/gemma_session.h"

#include <cstdint>
#include <vector>

namespace quorin {

struct GemmaEngine {
  using Runtime = GemmaRuntime;
  using Session = GemmaSession;

  static SessionInspection inspect(GemmaRuntime& runtime, GemmaSession& session,
                                   const std::vector<std::uint8_t>& image);
};

using GemmaWorker = brain::Worker<GemmaEngine>;

}  // namespace quorin
