// Where the facade finds its back ends: the built-in factory of each slot, or
// the one a test installed.
#pragma once

#include "brain/api/backend.h"

namespace quorin::brain {

// The factories this build carries; empty for a back end that is not built.
MlxBackendFactory builtin_mlx_backend();
LlamaBackendFactory builtin_llama_backend();

// The installed factory, else the built-in one (possibly empty).
MlxBackendFactory mlx_backend_factory();
LlamaBackendFactory llama_backend_factory();

}  // namespace quorin::brain
