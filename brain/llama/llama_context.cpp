#include "brain/llama/llama_context.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <llama.h>

#include "brain/llama/library_log.h"
#include "platform/cpu_count.h"

#include <dirent.h>
#include <time.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

// llama.cpp exports its per-buffer-type memory report without installing the
// header that declares it; these declarations match the library's own.
struct llama_memory_breakdown_data {
  size_t model = 0;
  size_t context = 0;
  size_t compute = 0;
};
LLAMA_API std::map<ggml_backend_buffer_type_t, llama_memory_breakdown_data> llama_get_memory_breakdown(
    const struct llama_context* ctx);

namespace quorin::llama {
namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count()) /
         1000000.0;
}

// The pool's threads take this name (from the thread that creates them), so that they
// can be told from the others, and are named so in a profile.
constexpr const char* kPoolName = "quorin-llama";

std::set<long> task_ids() {
  std::set<long> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      long id = 0;
      const auto [end, ec] = std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), id);
      if (ec == std::errc() && *end == 0) ids.insert(id);
    }
    ::closedir(dir);
  }
  return ids;
}

// The time a thread has spent ready to run but waiting for a CPU, in seconds: the
// second field of its schedstat, read afresh from the open file; 0 when unreadable.
double run_delay_s(int fd) {
  char text[128];
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  const char* end = text + got;
  const char* space = std::find(static_cast<const char*>(text), end, ' ');
  unsigned long long ns = 0;
  if (space == end || std::from_chars(space + 1, end, ns).ec != std::errc()) return 0;
  return static_cast<double>(ns) / 1e9;
}

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double process_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// How often the CPUs' busy time is read: often enough to follow a program that starts
// or ends, seldom enough to cost nothing (a read of /proc/stat is tens of microseconds).
constexpr double kShareInterval = 0.25;
// The first reading after the one at construction comes sooner, for the warm-up.
constexpr double kFirstShare = 0.05;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(library_log, nullptr);
    llama_backend_init();
  });
}

ggml_backend_dev_t choose_device(const std::string& name, std::string& chosen_name) {
  chosen_name = "cpu";
  if (name.empty() || name == "auto") {
    for (const auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
      for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) == type) {
          chosen_name = ggml_backend_dev_name(dev);
          return dev;
        }
      }
    }
    return nullptr;
  }
  if (name == "cpu") return nullptr;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (name == ggml_backend_dev_name(dev)) {
      chosen_name = ggml_backend_dev_name(dev);
      return dev;
    }
  }
  throw std::invalid_argument("QUORIN_BRAIN_DEVICE names no ggml device: " + name + " (available: " +
                              device_names() + ")");
}

struct BatchFree {
  llama_batch batch;
  ~BatchFree() { llama_batch_free(batch); }
};

// Tokens [from, from + count) of a token batch, sharing its arrays.
llama_batch batch_view(const llama_batch& batch, std::int32_t from, std::int32_t count) {
  llama_batch view = batch;
  view.n_tokens = count;
  view.token += from;
  view.pos += from;
  view.n_seq_id += from;
  view.seq_id += from;
  if (view.logits) view.logits += from;
  return view;
}

// What llama_decode answers when its abort callback ended a graph.
constexpr std::int32_t kAborted = 2;

// Takes the positions of a batch out of the cache: from its first in each of its sequences.
void forget(llama_context* context, const llama_batch& batch) {
  std::map<llama_seq_id, llama_pos> first;
  for (std::int32_t i = 0; i < batch.n_tokens; ++i) {
    for (std::int32_t s = 0; s < batch.n_seq_id[i]; ++s) {
      const auto [at, fresh] = first.try_emplace(batch.seq_id[i][s], batch.pos[i]);
      if (!fresh) at->second = std::min(at->second, batch.pos[i]);
    }
  }
  llama_memory_t memory = llama_get_memory(context);
  for (const auto& [seq, pos] : first) llama_memory_seq_rm(memory, seq, pos, -1);
}

}  // namespace

std::int32_t env_int(const char* name, std::int32_t fallback, std::int32_t min, std::int32_t max) {
  const std::string text = env_text(name);
  if (text.empty()) return fallback;
  const auto refuse = [&]() -> std::int32_t {
    throw std::invalid_argument(std::string(name) + " must be an integer in [" + std::to_string(min) + "," +
                                std::to_string(max) + "]");
  };
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text[i] < '0' || text[i] > '9') return refuse();
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data() + i, end, value);
  if (ec != std::errc() || ptr != end) return refuse();
  if (negative) value = -value;
  if (value < min || value > max) return refuse();
  return static_cast<std::int32_t>(value);
}

std::string device_names() {
  std::string names;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    if (i) names += ", ";
    names += ggml_backend_dev_name(ggml_backend_dev_get(i));
  }
  return names;
}

LlamaContext::LlamaContext(Settings settings)
    : on_text_(std::move(settings.on_text)), abandoned_(std::move(settings.abandoned)) {
  if (settings.capacity < 1 || settings.capacity > kMaxCapacity) {
    throw std::invalid_argument("Invalid Gemma cache capacity");
  }
  capacity_ = settings.capacity;
  resident_ = settings.resident >= 0 ? settings.resident : env_int("QUORIN_LLAMA_RESIDENT", 2, 0, 15);
  if (resident_ >= 16) throw std::invalid_argument("Resident snapshot slots must be 0..15");
  ubatch_ = settings.ubatch >= 1 ? settings.ubatch : env_int("QUORIN_LLAMA_UBATCH", 512, 64, 4096);
  if (ubatch_ < kStep) throw std::invalid_argument("QUORIN_LLAMA_UBATCH must be at least 512 (the step size)");
  kv_type_ = !settings.kv_type.empty() ? settings.kv_type : env_text("QUORIN_LLAMA_KV");
  if (kv_type_.empty()) kv_type_ = "f16";
  ggml_type cache_type = GGML_TYPE_F16;
  if (kv_type_ == "q8_0") {
    cache_type = GGML_TYPE_Q8_0;
  } else if (kv_type_ != "f16") {
    throw std::invalid_argument("QUORIN_LLAMA_KV must be f16 or q8_0");
  }
  kv_unified_ = (settings.kv_unified >= 0 ? settings.kv_unified : env_int("QUORIN_LLAMA_KV_UNIFIED", 1, 0, 1)) != 0;
  threads_ = env_int("QUORIN_LLAMA_THREADS", 0, 0, 256);
  // Never more threads than CPUs to run them: llama.cpp's threads spin at the end of
  // every operation until the last one arrives, and one without a CPU stalls them all.
  const platform::LlamaThreads counts = platform::llama_threads(threads_, platform::usable_cpus());
  decode_threads_ = counts.decode;
  batch_threads_ = counts.batch;
  flash_forced_off_ = env_text("QUORIN_LLAMA_FLASH") == "0";

  init_library_once();
  // The CPUs' busy time from here on, so the warm-up's batch already knows what the
  // model's loading left to other programs.
  cpus_ = platform::affinity_list();
  sample_share(now_s());
  device_ = choose_device(!settings.device.empty() ? settings.device : env_text("QUORIN_BRAIN_DEVICE"),
                          device_name_);

  llama_model_params mp = llama_model_default_params();
  std::array<ggml_backend_dev_t, 2> devices = {device_, nullptr};
  mp.devices = device_ ? devices.data() : devices.data() + 1;
  mp.n_gpu_layers = device_ ? 999 : 0;
  mp.load_mtp = settings.mtp;
  // llama.cpp asks between tensors; false ends the load with no model.
  struct LoadCut {
    const std::function<bool()>& abandoned;
    bool cut = false;
  } load_cut{abandoned_};
  if (abandoned_) {
    mp.progress_callback = [](float, void* data) {
      LoadCut& load = *static_cast<LoadCut*>(data);
      load.cut = load.abandoned();
      return !load.cut;
    };
    mp.progress_callback_user_data = &load_cut;
  }
  const auto load_start = Clock::now();
  const LoadLog load_log;
  model_ = llama_model_load_from_file(settings.model_path.c_str(), mp);
  load_ms_ = elapsed_ms(load_start);
  if (!model_ && load_cut.cut) throw Abandoned();
  if (!model_) throw std::runtime_error(load_log.explain("Gemma GGUF failed to load: " + settings.model_path));

  try {
    vocab_ = llama_model_get_vocab(model_);
    n_vocab_ = llama_vocab_n_tokens(vocab_);
    if (n_vocab_ != kVocabulary) {
      throw std::runtime_error("Gemma GGUF vocabulary is " + std::to_string(n_vocab_) + " tokens, expected 262144");
    }
    embedding_width_ = llama_model_n_embd_inp(model_);

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(kv_unified_ ? capacity_ + 4096 : capacity_ * (resident_ + 1));
    cp.n_seq_max = static_cast<uint32_t>(resident_ + 1);
    cp.n_batch = cp.n_ubatch = static_cast<uint32_t>(ubatch_);
    cp.n_threads = decode_threads_;
    cp.n_threads_batch = batch_threads_;
    cp.flash_attn_type = flash_forced_off_ ? LLAMA_FLASH_ATTN_TYPE_DISABLED : LLAMA_FLASH_ATTN_TYPE_AUTO;
    cp.type_k = cp.type_v = cache_type;
    cp.kv_unified = kv_unified_;
    cp.swa_full = false;
    cp.embeddings = false;
    cp.offload_kqv = true;
    cp.op_offload = true;
    cp.no_perf = true;
    cp.n_rs_seq = 0;
    cp.n_outputs_max = 8;
    cp.n_outputs_max_per_seq = 1;
    const auto context_start = Clock::now();
    context_ = llama_init_from_model(model_, cp);
    context_ms_ = elapsed_ms(context_start);
    if (!context_) throw std::runtime_error("Gemma llama.cpp context creation failed");
    n_ctx_ = static_cast<std::int32_t>(llama_n_ctx(context_));
    // Asked by the calling thread after each of a graph's nodes, so that a decode given up
    // ends within one operation (the CPU back end asks; a device asks between graphs).
    if (abandoned_) {
      llama_set_abort_callback(
          context_, [](void* abandoned) { return (*static_cast<const std::function<bool()>*>(abandoned))(); },
          &abandoned_);
    }
    attach_threadpool();

    char note[384];
    std::snprintf(note, sizeof note,
                  "[llama] load device=%s (%s) flash_attn=%s kv=%s%s n_ctx=%d seqs=%d ubatch=%d load=%.0fms "
                  "context=%.0fms",
                  device_name_.c_str(), device_ ? ggml_backend_dev_description(device_) : "cpu",
                  flash_forced_off_ ? "disabled" : "auto", kv_type_.c_str(), kv_unified_ ? " unified" : " split",
                  n_ctx_, resident_ + 1, ubatch_, load_ms_, context_ms_);
    load_note_ = note;

    if (settings.warm_up) warm_up();
  } catch (...) {
    release();
    throw;
  }
}

LlamaContext::~LlamaContext() { release(); }

void LlamaContext::release() {
  if (context_) llama_free(context_);
  if (threadpool_) free_threadpool_(threadpool_);
  for (const int fd : worker_delays_) ::close(fd);
  worker_delays_.clear();
  if (model_) llama_model_free(model_);
  context_ = nullptr;
  threadpool_ = nullptr;
  model_ = nullptr;
}

// Without a pool of its own the CPU back end starts and ends its threads for every
// graph; with one at the default polling they spin for a long while after each graph,
// taking the CPUs that speech, the page and another program need between two decodes.
// This pool sleeps between graphs. Both decode and batches run on it, with their own
// thread counts (the decode's is the smaller). The functions come through the back end's
// registry, as the CPU library is not linked directly.
void LlamaContext::attach_threadpool() {
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_reg_t reg = cpu ? ggml_backend_dev_backend_reg(cpu) : nullptr;
  if (!reg) return;
  auto* make = reinterpret_cast<decltype(&ggml_threadpool_new)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
  auto* free = reinterpret_cast<decltype(&ggml_threadpool_free)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
  if (!make || !free) return;
  ggml_threadpool_params params = ggml_threadpool_params_default(std::max(decode_threads_, batch_threads_));
  params.poll = 0;
  const std::set<long> before = task_ids();
  char name[16] = {};
  const bool named = ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 &&
                     ::pthread_setname_np(::pthread_self(), kPoolName) == 0;
  threadpool_ = make(&params);
  if (named) ::pthread_setname_np(::pthread_self(), name);
  if (!threadpool_) throw std::runtime_error("Gemma llama.cpp thread pool creation failed");
  free_threadpool_ = free;
  llama_attach_threadpool(context_, threadpool_, threadpool_);
  if (!named) return;
  for (const long id : task_ids()) {
    if (before.count(id)) continue;
    const std::string task = "/proc/self/task/" + std::to_string(id);
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != kPoolName) continue;
    const int fd = ::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) worker_delays_.push_back(fd);
  }
  fit_.emplace(std::max(decode_threads_, batch_threads_));
  fitted_decode_ = decode_threads_;
  fitted_batch_ = batch_threads_;
}

// Reads the busy time of the CPUs this context's threads may use, and from it and this
// process's own CPU time the CPUs that other programs leave (the fit's ceiling).
void LlamaContext::sample_share(double now) const {
  if (cpus_.empty()) return;
  const int stat = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (stat < 0) return;
  stat_text_.resize(std::max<std::size_t>(4096, 128 * static_cast<std::size_t>(cpus_.back() + 2)));
  const ssize_t got = ::pread(stat, stat_text_.data(), stat_text_.size(), 0);
  ::close(stat);
  if (got <= 0) return;
  const CpuTicks ticks = cpu_ticks(std::string_view(stat_text_.data(), static_cast<std::size_t>(got)), cpus_);
  const double ours = process_cpu_s();
  if (share_at_ > 0 && ticks.busy >= ticks_.busy) {
    static const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    ceiling_ = cpus_left(static_cast<int>(cpus_.size()), static_cast<double>(ticks.busy - ticks_.busy) * tick,
                         ours - ours_, now - share_at_);
  }
  ticks_ = ticks;
  ours_ = ours;
  share_at_ = now;
}

void LlamaContext::refresh_share(double now) const {
  if (now - share_at_ >= (ceiling_ == INT_MAX ? kFirstShare : kShareInterval)) sample_share(now);
}

std::int32_t LlamaContext::decode(const llama_batch& batch) const {
  // Asked before each graph here, and by llama.cpp between a graph's nodes.
  if (abandoned_ && abandoned_()) throw Abandoned();
  std::int32_t done = 0;
  std::int32_t result = 0;
  if (fit_) {
    // A lowered count holds for a whole graph, and a full batch on one thread of two ran
    // for seven seconds after the program's own speech, which had crowded the CPUs, was
    // done. While the CPUs found free are fewer than its threads, a long batch goes in
    // pieces up to its first output row, so the count can come back within it. The
    // decision reads the CPUs as they are now, not as the last graph before an idle spell
    // left them.
    refresh_share(now_s());
    std::int32_t first_output = batch.n_tokens - 1;
    if (batch.logits) {
      first_output = 0;
      while (first_output < batch.n_tokens && !batch.logits[first_output]) ++first_output;
    }
    while (!batch.embd && first_output - done > kRefitPiece && free_cpus() < batch_threads_) {
      result = decode_graph(batch_view(batch, done, kRefitPiece));
      if (result != 0) break;
      done += kRefitPiece;
      if (abandoned_ && abandoned_()) {
        result = kAborted;
        break;
      }
    }
  }
  if (result == 0) {
    const llama_batch rest = batch_view(batch, done, batch.n_tokens - done);
    result = fit_ ? decode_graph(rest) : llama_decode(context_, rest);
  }
  if (result == 0) {
    if (done > 0) ++split_batches_;
    return 0;
  }
  // The batch failed or was given up as a whole: the pieces already in the cache go too,
  // and the positions of a graph cut short, so that the cache holds what it held before.
  if (done > 0 || result == kAborted) forget(context_, batch);
  if (result == kAborted) throw Abandoned();
  return result;
}

std::int32_t LlamaContext::decode_graph(const llama_batch& batch) const {
  // One token runs on the decode threads, anything more on the batch threads.
  const bool single = batch.n_tokens == 1;
  const double start = now_s();
  refresh_share(start);
  const int threads = fit_->threads(single ? decode_threads_ : batch_threads_, start, ceiling_);
  int& fitted = single ? fitted_decode_ : fitted_batch_;
  if (threads != fitted) {
    fitted = threads;
    llama_set_n_threads(context_, fitted_decode_, fitted_batch_);
  }
  const int self = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  const auto delays = [&] {
    double sum = run_delay_s(self);
    for (const int fd : worker_delays_) sum += run_delay_s(fd);
    return sum;
  };
  const double waited = delays();
  const std::int32_t result = llama_decode(context_, batch);
  const double end = now_s();
  fit_->ran(threads, end - start, delays() - waited, end);
  if (self >= 0) ::close(self);
  return result;
}

void LlamaContext::warm_up() {
  const auto start = Clock::now();
  // A device compiles its kernels for a full batch and for single steps. The CPU has
  // nothing to compile: a short batch and one step map the weights in and run both
  // graphs once, where a full batch threw away a quarter of the start on two cores.
  const std::int32_t n = std::min(capacity_, device_ ? kStep : kCpuWarmBatch);
  const std::int32_t steps = device_ ? kWarmSteps : 1;
  BatchFree owned{llama_batch_init(n, 0, 1)};
  llama_batch& batch = owned.batch;
  for (std::int32_t i = 0; i < n; ++i) {
    batch.token[i] = (i % 20000) + 1000;
    batch.pos[i] = i;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = i + 1 == n;
  }
  batch.n_tokens = n;
  std::int32_t result = decode(batch);
  for (std::int32_t p = n; result == 0 && p < capacity_ && p < n + steps; ++p) {
    batch.token[0] = (p % 20000) + 1000;
    batch.pos[0] = p;
    batch.n_seq_id[0] = 1;
    batch.seq_id[0][0] = 0;
    batch.logits[0] = 1;
    batch.n_tokens = 1;
    result = decode(batch);
    if (result != 0) break;
    ++warmup_steps_;
    llama_synchronize(context_);
    if (!llama_get_sampled_logits_ith(context_, -1)) llama_get_logits_ith(context_, -1);
  }
  llama_synchronize(context_);
  llama_memory_clear(llama_get_memory(context_), false);
  warmup_batch_ = n;
  warmup_ms_ = elapsed_ms(start);
  if (result != 0) throw std::runtime_error("Gemma warm-up decode failed: " + std::to_string(result));
}

LlamaContext::MemoryBreakdown LlamaContext::memory_breakdown() const {
  MemoryBreakdown out;
  for (const auto& [buft, data] : llama_get_memory_breakdown(context_)) {
    if (ggml_backend_buft_is_host(buft)) {
      out.host += data.model + data.context + data.compute;
      continue;
    }
    if (device_ && ggml_backend_buft_get_device(buft) != device_) continue;
    out.model += data.model;
    out.context += data.context;
    out.compute += data.compute;
  }
  return out;
}

}  // namespace quorin::llama
