#include "brain/api/backend_registry.h"

#include <mutex>
#include <utility>

namespace quorin::brain {
namespace {

struct Installed {
  std::mutex mutex;
  MlxBackendFactory mlx;
  LlamaBackendFactory llama;
};

Installed& installed() {
  static Installed table;
  return table;
}

}  // namespace

// A back end joins the build by returning its factory here. The llama.cpp and
// MLX back ends live above this library (they link it), so their factories are
// defined in brain/llama and brain/gemma and override these weak defaults
// wherever those back ends are linked.
__attribute__((weak)) MlxBackendFactory builtin_mlx_backend() { return {}; }
__attribute__((weak)) LlamaBackendFactory builtin_llama_backend() { return {}; }

void set_mlx_backend_factory(MlxBackendFactory factory) {
  std::lock_guard<std::mutex> lock(installed().mutex);
  installed().mlx = std::move(factory);
}

void set_llama_backend_factory(LlamaBackendFactory factory) {
  std::lock_guard<std::mutex> lock(installed().mutex);
  installed().llama = std::move(factory);
}

MlxBackendFactory mlx_backend_factory() {
  {
    std::lock_guard<std::mutex> lock(installed().mutex);
    if (installed().mlx) return installed().mlx;
  }
  return builtin_mlx_backend();
}

LlamaBackendFactory llama_backend_factory() {
  {
    std::lock_guard<std::mutex> lock(installed().mutex);
    if (installed().llama) return installed().llama;
  }
  return builtin_llama_backend();
}

}  // namespace quorin::brain
