// The GGUF back end behind the brain interface: the shared worker backend
// over one llama::Worker. The facade builds it for kind 1 through
// builtin_llama_backend() and wraps it in its streamed response.
#pragma once

#include "brain/llama/llama_worker.h"

namespace quorin::llama {

// The runtime configuration a brain::Config describes (kind and MLX limits dropped).
Runtime::Config runtime_config(const brain::Config& config);

using LlamaBackend = brain::WorkerBackend<Engine>;

}  // namespace quorin::llama
