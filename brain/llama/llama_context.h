// The one llama.cpp context of the GGUF back end: settings resolved from the
// caller and the QUORIN_LLAMA_* environment, the compute device, the loaded
// model with its checks, and the warm-up decode. Sequence 0 holds the
// conversation; sequences 1..resident hold resident snapshots. Built on the
// loading thread; after that, decode is called by one thread at a time and the
// rest is only read.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/llama/thread_fit.h"

struct llama_batch;
struct llama_model;
struct llama_context;
struct llama_vocab;
struct ggml_threadpool;
typedef struct ggml_backend_device* ggml_backend_dev_t;

namespace quorin::llama {

inline constexpr std::int32_t kVocabulary = 262144;
inline constexpr std::int32_t kStep = 512;  // tokens per decode
// The warm-up on a device: one full batch and this many single steps.
inline constexpr std::int32_t kWarmSteps = 8;
// The warm-up batch on the CPU, long enough to take the batched product path.
inline constexpr std::int32_t kCpuWarmBatch = 32;
// The piece a long batch is cut into while its thread count is lowered.
inline constexpr std::int32_t kRefitPiece = 64;
inline constexpr std::int32_t kMaxCapacity = kVocabulary - 4096;

// An integer environment variable: unset or empty gives `fallback`; otherwise
// the whole text must be a base-10 integer in [min, max]. Throws
// std::invalid_argument "NAME must be an integer in [min,max]".
std::int32_t env_int(const char* name, std::int32_t fallback, std::int32_t min, std::int32_t max);

// The names of every registered ggml device, joined with ", ".
std::string device_names();

// What a load or a decode throws once the work it serves was given up (Settings::abandoned).
// Not a std::runtime_error, so that no loader takes it for a fault of its file.
class Abandoned : public std::exception {
 public:
  const char* what() const noexcept override { return "Gemma work abandoned"; }
};

class LlamaContext {
 public:
  struct Settings {
    std::string model_path;
    std::int32_t capacity = 0;
    std::int32_t resident = -1;    // < 0: QUORIN_LLAMA_RESIDENT
    std::int32_t ubatch = 0;       // < 1: QUORIN_LLAMA_UBATCH
    std::string device;            // empty: QUORIN_BRAIN_DEVICE
    std::string kv_type;           // empty: QUORIN_LLAMA_KV
    std::int32_t kv_unified = -1;  // < 0: QUORIN_LLAMA_KV_UNIFIED
    bool warm_up = true;
    bool mtp = false;
    std::function<void(std::string_view)> on_text;
    // Asked between the model's tensors as it loads, before every graph and between a
    // graph's nodes, on the thread that loads or decodes (keep it to an atomic load); true
    // ends the load, or the decode with the batch's tokens gone from the cache, with Abandoned.
    std::function<bool()> abandoned;
  };

  struct MemoryBreakdown {
    std::uint64_t model = 0;
    std::uint64_t context = 0;
    std::uint64_t compute = 0;
    std::uint64_t host = 0;
  };

  // Loads and checks everything; throws on any failure with nothing left allocated.
  explicit LlamaContext(Settings settings);
  LlamaContext(const LlamaContext&) = delete;
  LlamaContext& operator=(const LlamaContext&) = delete;
  ~LlamaContext();

  llama_model* model() const { return model_; }
  llama_context* context() const { return context_; }
  const llama_vocab* vocab() const { return vocab_; }
  ggml_backend_dev_t device() const { return device_; }  // null for the CPU
  const std::string& device_name() const { return device_name_; }
  std::int32_t capacity() const { return capacity_; }
  std::int32_t resident() const { return resident_; }
  std::int32_t n_ctx() const { return n_ctx_; }
  std::int32_t ubatch() const { return ubatch_; }
  std::int32_t n_vocab() const { return n_vocab_; }
  std::int32_t embedding_width() const { return embedding_width_; }
  std::int32_t threads() const { return threads_; }  // QUORIN_LLAMA_THREADS, 0 when unset
  // The threads llama.cpp runs on: 2 for one token and 4 for batches, or threads() for
  // both, each at most the CPUs this process may use.
  std::int32_t decode_threads() const { return decode_threads_; }
  std::int32_t batch_threads() const { return batch_threads_; }
  // The context's threads: kept across decodes and asleep between them (no polling),
  // null where the CPU back end offers no pool of its own.
  ggml_threadpool* threadpool() const { return threadpool_; }
  // llama_decode with the thread counts fitted to the CPUs that are free now (ThreadFit):
  // the counts above while nothing else takes them, fewer while something does. A decode
  // given up (Settings::abandoned) ends within the operation it is in, with Abandoned and
  // none of the batch's positions left in the cache.
  // The fit is state of the CPUs, not of the model, so the text model decodes through
  // its const owner.
  std::int32_t decode(const llama_batch& batch) const;
  // The CPUs the last graphs found free, at most the larger count above; 0 without a
  // pool of the context's own.
  int free_cpus() const { return fit_ ? std::min(fit_->free_cpus(), ceiling_) : 0; }
  // Batches that decode() cut into pieces because their thread count was lowered.
  std::int64_t split_batches() const { return split_batches_; }
  bool flash_forced_off() const { return flash_forced_off_; }
  bool kv_unified() const { return kv_unified_; }
  const std::string& kv_type() const { return kv_type_; }
  double load_ms() const { return load_ms_; }
  double context_ms() const { return context_ms_; }
  double warmup_ms() const { return warmup_ms_; }
  // What the warm-up decoded: its batch's tokens and the single steps after it.
  std::int32_t warmup_batch() const { return warmup_batch_; }
  std::int32_t warmup_steps() const { return warmup_steps_; }
  // The diagnostic line of the load, composed but written nowhere by the back end.
  const std::string& load_note() const { return load_note_; }

  // The context's memory per buffer type, host memory gathered in `host`.
  MemoryBreakdown memory_breakdown() const;

 private:
  void warm_up();
  void attach_threadpool();
  void sample_share(double now) const;
  void refresh_share(double now) const;  // sample_share when the last reading is due
  std::int32_t decode_graph(const llama_batch& batch) const;
  void release();

  std::function<void(std::string_view)> on_text_;
  std::function<bool()> abandoned_;
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
  ggml_backend_dev_t device_ = nullptr;
  ggml_threadpool* threadpool_ = nullptr;
  void (*free_threadpool_)(ggml_threadpool*) = nullptr;
  mutable std::optional<ThreadFit> fit_;
  std::vector<int> worker_delays_;  // the pool's workers' schedstat files
  mutable int fitted_decode_ = 0;
  mutable int fitted_batch_ = 0;
  // What other programs take of the CPUs, read from /proc/stat now and then.
  std::vector<int> cpus_;  // the threads' CPUs
  mutable std::string stat_text_;
  mutable CpuTicks ticks_;
  mutable double ours_ = 0;
  mutable double share_at_ = 0;
  mutable int ceiling_ = INT_MAX;
  std::string device_name_ = "cpu";
  std::int32_t capacity_ = 0;
  std::int32_t resident_ = 0;
  std::int32_t n_ctx_ = 0;
  std::int32_t ubatch_ = 0;
  std::int32_t n_vocab_ = 0;
  std::int32_t embedding_width_ = 0;
  std::int32_t threads_ = 0;
  std::int32_t decode_threads_ = 0;
  std::int32_t batch_threads_ = 0;
  bool flash_forced_off_ = false;
  bool kv_unified_ = true;
  std::string kv_type_;
  double load_ms_ = 0;
  double context_ms_ = 0;
  double warmup_ms_ = 0;
  std::int32_t warmup_batch_ = 0;
  std::int32_t warmup_steps_ = 0;
  mutable std::int64_t split_batches_ = 0;
  std::string load_note_;
};

}  // namespace quorin::llama
