// The vision fixture folders the build writes (tools/fixtures/gemma_vision.py,
// see tests/brain/gemma/CMakeLists.txt), the small tower's dims record and the
// access that builds encoders from it; the runtime loaders over the tiny E4B
// copy that carries that tower, for the runtime, worker and back-end tests.
#pragma once

#include "brain/gemma/gemma_runtime.h"
#include "brain/gemma/gemma_vision.h"
#include "tests/brain/gemma/engine_fixture.h"
#include "tests/brain/gemma/gemma_variant_fixture.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

namespace quorin {

struct GemmaVisionTestAccess {
  static std::unique_ptr<GemmaVision> build(const std::filesystem::path& folder, const GemmaVisionDims& dims) {
    return std::unique_ptr<GemmaVision>(new GemmaVision(folder.string(), dims));
  }
};

namespace vision_fixture {

inline std::filesystem::path folder(const char* name) {
  return std::filesystem::path(QUORIN_BINARY_DIR) / "fixtures" / name;
}
inline std::filesystem::path unified_folder() { return folder("gemma_vision_unified"); }
inline std::filesystem::path e4b_folder() { return folder("gemma_vision_e4b"); }
// The tiny E4B model with a small tower and a tokenizer that knows the picture markers.
inline std::filesystem::path model_folder() { return folder("gemma_e4b_vision_model"); }

inline GemmaVisionDims small_tower() {
  GemmaVisionDims d;
  d.e4b_text_width = 128;
  d.hidden = 128;
  d.intermediate = 256;
  d.layers = 2;
  d.heads = 2;
  d.head_dim = 64;
  return d;
}

// A target-only configuration over the vision model folder.
inline GemmaRuntime::Config runtime_config(std::uint64_t hard_budget = 0) {
  GemmaRuntime::Config c;
  c.model_dir = model_folder().string();
  c.system_text = "You are Quorin, a small creature in a jar.";
  c.rows = engine_testing::rows();
  c.tones = {300, 301};
  c.eos = {engine_testing::kEos};
  c.capacity = 2048;
  c.keep = 24;
  c.slack = 8;
  c.budget = std::uint64_t{64} << 30;
  c.hard_budget = hard_budget;
  c.target_only = true;
  return c;
}

// What the test loaders saw: the last model built, the number of loads, and a
// hook that runs before each model load (a test may hold the worker there).
struct LoadLog {
  std::atomic<GemmaModel*> model{nullptr};
  std::atomic<int> loads{0};
  std::function<void()> before_load;
};

inline GemmaRuntime::Loaders loaders(std::shared_ptr<LoadLog> log = std::make_shared<LoadLog>()) {
  GemmaRuntime::Loaders out;
  out.model = [log](const GemmaRuntime::Config& c) {
    if (log->before_load) log->before_load();
    auto model = GemmaTestAccess::model(c.model_dir, c.rows, static_cast<std::int32_t>(c.capacity),
                                        variant_fixture::e4b_dims());
    log->model.store(model.get());
    log->loads.fetch_add(1);
    return model;
  };
  out.drafter = [](const GemmaRuntime::Config& c) { return std::make_unique<GemmaDrafter>(c.drafter_dir); };
  out.vision = [](const GemmaRuntime::Config& c) { return GemmaVisionTestAccess::build(c.model_dir, small_tower()); };
  return out;
}

}  // namespace vision_fixture
}  // namespace quorin
