// The MLX back end behind the brain interface: the shared worker backend over
// one GemmaWorker. The facade builds it for kinds 0 and 2 through
// builtin_mlx_backend() and wraps it in its streamed response, which joins the
// worker's chat to the reply stream the same way for every back end.
#pragma once

#include "brain/gemma/gemma_worker.h"

namespace quorin {

GemmaRuntime::Config gemma_runtime_config(brain::MlxBackendConfig config);

using GemmaBackend = brain::WorkerBackend<GemmaEngine>;

}  // namespace quorin
