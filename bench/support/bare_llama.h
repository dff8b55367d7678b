// llama.cpp's own decode loop on a GGUF, with nothing of ours around it: the
// bound the brain's engines are measured against in the same run.
#pragma once

#include <llama.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorin::bench {

struct BareLlamaShape {
  std::uint32_t context = 2048;
  std::uint32_t sequences = 1;
  bool unified = false;
  bool operator==(const BareLlamaShape&) const = default;
};

class BareLlama {
 public:
  BareLlama(const std::string& path, int threads, BareLlamaShape shape) {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    ggml_backend_dev_t none[] = {nullptr};
    mp.devices = none;
    model_ = llama_model_load_from_file(path.c_str(), mp);
    if (!model_) throw std::runtime_error("cannot load " + path);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = shape.context;
    cp.n_seq_max = shape.sequences;
    cp.n_batch = cp.n_ubatch = 512;
    cp.n_threads = cp.n_threads_batch = threads;
    cp.kv_unified = shape.unified;
    cp.no_perf = true;
    context_ = llama_init_from_model(model_, cp);
    batch_ = llama_batch_init(512, 0, 1);
  }
  BareLlama(const BareLlama&) = delete;
  BareLlama& operator=(const BareLlama&) = delete;
  ~BareLlama() {
    llama_batch_free(batch_);
    llama_free(context_);
    llama_model_free(model_);
  }

  llama_context* context() const { return context_; }
  const llama_model* model() const { return model_; }

  // Positions from..from+n-1 of sequence 0; `token_at` gives each position's token.
  template <class TokenAt>
  void decode(TokenAt token_at, std::int32_t from, std::int32_t n, bool all_logits) {
    for (std::int32_t i = 0; i < n; ++i) {
      batch_.token[i] = static_cast<llama_token>(token_at(from + i));
      batch_.pos[i] = from + i;
      batch_.n_seq_id[i] = 1;
      batch_.seq_id[i][0] = 0;
      batch_.logits[i] = all_logits || i + 1 == n;
    }
    batch_.n_tokens = n;
    if (llama_decode(context_, batch_) != 0) throw std::runtime_error("decode failed");
  }

 private:
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  llama_batch batch_{};
};

// The last context asked for is kept, so repeated benchmark runs on the same model,
// threads and shape reuse the load; any other request loads afresh.
inline BareLlama& bare_llama(const std::string& path, int threads, BareLlamaShape shape) {
  struct Key {
    std::string path;
    int threads;
    BareLlamaShape shape;
    bool operator==(const Key&) const = default;
  };
  static std::unique_ptr<BareLlama> held;
  static Key held_key{"", -1, {}};
  const Key key{path, threads, shape};
  if (!held || !(held_key == key)) {
    held.reset();
    held = std::make_unique<BareLlama>(path, threads, shape);
    held_key = key;
  }
  return *held;
}

}  // namespace quorin::bench
