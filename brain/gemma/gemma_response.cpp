#include "brain/gemma/gemma_response.h"

#include "brain/api/backend_registry.h"

#include <utility>

// Referenced by the link options of this library's users, so the strong
// builtin_mlx_backend below always joins a program that links the back end.
extern "C" {
int quorin_gemma_backend_anchor = 0;
}

namespace quorin {

GemmaRuntime::Config gemma_runtime_config(brain::MlxBackendConfig config) {
  GemmaRuntime::Config out;
  out.model_dir = std::move(config.model_dir);
  out.drafter_dir = std::move(config.drafter_dir);
  out.system_text = std::move(config.system_text);
  out.rows = std::move(config.rows);
  out.bans = std::move(config.bans);
  out.tones = std::move(config.tones);
  out.eos = std::move(config.eos);
  // Negative counts become huge and fail the runtime's range check.
  out.capacity = static_cast<std::uint32_t>(config.capacity);
  out.keep = static_cast<std::uint32_t>(config.keep);
  out.slack = static_cast<std::uint32_t>(config.slack);
  out.budget = config.budget;
  out.hard_budget = config.hard_budget;
  out.fallback = config.fallback;
  out.target_only = config.target_only;
  out.token_spec = std::move(config.token_spec);
  return out;
}

}  // namespace quorin

namespace quorin::brain {

// Overrides the empty default of backend_registry.cpp.
MlxBackendFactory builtin_mlx_backend() {
  return [](MlxBackendConfig config) -> std::unique_ptr<Backend> {
    return std::make_unique<GemmaBackend>(gemma_runtime_config(std::move(config)));
  };
}

}  // namespace quorin::brain
