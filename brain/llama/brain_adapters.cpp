#include "brain/llama/brain_adapters.h"

#include "brain/api/backend_registry.h"

#include <utility>

// Referenced by the link options of this library's users, so the strong
// builtin_llama_backend below always joins a program that links the back end.
extern "C" {
int quorin_llama_backend_anchor = 0;
}

namespace quorin::llama {

Runtime::Config runtime_config(const brain::Config& config) {
  Runtime::Config out;
  out.model_dir = config.model_dir;
  out.drafter_dir = config.drafter_dir;
  out.prompt = config.prompt;
  out.rows = config.rows;
  out.bans = config.bans;
  out.tones = config.tones;
  out.eos = config.eos;
  // Negative counts become huge and fail the runtime's range check.
  out.context_tokens = static_cast<std::uint32_t>(config.context_tokens);
  out.history_keep = static_cast<std::uint32_t>(config.history_keep);
  out.history_slack = static_cast<std::uint32_t>(config.history_slack);
  out.memory_budget = config.memory_budget;
  out.hard_budget = config.hard_budget;
  out.fallback = config.fallback;
  out.token_spec = config.token_spec;
  return out;
}

}  // namespace quorin::llama

namespace quorin::brain {

// Overrides the empty default of backend_registry.cpp.
LlamaBackendFactory builtin_llama_backend() {
  return [](const Config& config) -> std::unique_ptr<Backend> {
    return std::make_unique<llama::LlamaBackend>(llama::runtime_config(config));
  };
}

}  // namespace quorin::brain
