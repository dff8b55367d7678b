#include "brain/api/mlx_support.h"

#include <array>
#include <charconv>

#if __has_include(<mlx/version.h>) && __has_include(<mlx/memory.h>)
#include <mlx/memory.h>
#include <mlx/version.h>
#define QUORIN_BRAIN_HAS_MLX 1
#else
#define QUORIN_BRAIN_HAS_MLX 0
#endif

namespace quorin::brain {
namespace {

#if QUORIN_BRAIN_HAS_MLX
constexpr std::array<int, 3> kMlxVersion = {MLX_VERSION_MAJOR, MLX_VERSION_MINOR, MLX_VERSION_PATCH};
#else
// The release the MLX back end is written for, when this build has no MLX headers.
constexpr std::array<int, 3> kMlxVersion = {0, 32, 2};
#endif

}  // namespace

void apply_mlx_limits(std::uint64_t cache_limit, std::uint64_t wired_limit) {
#if QUORIN_BRAIN_HAS_MLX
  if (cache_limit != 0) mlx::core::set_cache_limit(static_cast<std::size_t>(cache_limit));
  if (wired_limit != 0) mlx::core::set_wired_limit(static_cast<std::size_t>(wired_limit));
#else
  (void)cache_limit;
  (void)wired_limit;
#endif
}

std::string mlx_version_text() {
  std::string text;
  for (std::size_t i = 0; i < kMlxVersion.size(); ++i) {
    if (i) text.push_back('.');
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, kMlxVersion[i]);
    text.append(digits, written.ptr);
  }
  return text;
}

}  // namespace quorin::brain

#if QUORIN_BRAIN_HAS_MLX
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorin::brain {
namespace {

namespace mx = mlx::core;

constexpr int kGroup = 64;
constexpr int kRowBlock = 8;      // input rows that share one decoded weight word
constexpr int kOutputTile = 16;   // output rows per task: their weights stay in cache across row blocks

// A fixed pool; `run` splits [0, tasks) over the workers and the caller.
class ProductPool {
 public:
  ProductPool() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
    if (const char* env = std::getenv("QUORIN_MLX_THREADS")) {
      int value = 0;
      const char* end = env + std::char_traits<char>::length(env);
      if (std::from_chars(env, end, value).ec == std::errc() && value > 0) n = value;
    }
    n = std::max(1, std::min(n, 256));
    for (int i = 1; i < n; ++i) workers_.emplace_back([this] { work(); });
    size_ = n;
  }
  ~ProductPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }
  int size() const { return size_; }

  void run(int tasks, const std::function<void(int)>& body) {
    if (size_ == 1 || tasks <= 1) {
      for (int i = 0; i < tasks; ++i) body(i);
      return;
    }
    // One product at a time: callers on other MLX streams wait their turn.
    std::lock_guard<std::mutex> turn(turn_);
    std::unique_lock<std::mutex> lock(mutex_);
    body_ = &body;
    tasks_ = tasks;
    next_ = 0;
    pending_ = tasks;
    ++generation_;
    wake_.notify_all();
    lock.unlock();
    drain();
    lock.lock();
    done_.wait(lock, [&] { return pending_ == 0; });
    body_ = nullptr;
  }

 private:
  void drain() {
    for (;;) {
      int i;
      const std::function<void(int)>* body;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!body_ || next_ >= tasks_) return;
        i = next_++;
        body = body_;
      }
      (*body)(i);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) done_.notify_all();
    }
  }
  void work() {
    unsigned long seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      drain();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex turn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int)>* body_ = nullptr;
  int tasks_ = 0;
  int next_ = 0;
  int pending_ = 0;
  unsigned long generation_ = 0;
  bool stopping_ = false;
  int size_ = 1;
};

ProductPool& pool() {
  static ProductPool p;
  return p;
}

float widen(const mx::array& a, std::size_t i) {
  switch (a.dtype()) {
    case mx::float32: return a.data<float>()[i];
    case mx::bfloat16: return static_cast<float>(a.data<mx::bfloat16_t>()[i]);
    default: return static_cast<float>(a.data<mx::float16_t>()[i]);
  }
}

struct Job {
  const float* x;        // [m, k] widened activations
  const float* xsums;    // [m, k / 64] sums of each group of activations
  const std::uint32_t* w;
  const std::uint16_t* scales;  // [n, k / 64], bfloat16 or float16 bits, widened as read
  const std::uint16_t* biases;
  bool bf16_tables;
  float* out;            // [m, n]
  int m, n, k;

  float table(const std::uint16_t* t, std::size_t i) const {
    if (bf16_tables) return std::bit_cast<float>(static_cast<std::uint32_t>(t[i]) << 16);
    return static_cast<float>(std::bit_cast<mx::float16_t>(t[i]));
  }
};

// Output rows [r0, r1) for input rows [i0, i1), at most kRowBlock of them.
void block_portable(const Job& j, int r0, int r1, int i0, int i1) {
  const int groups = j.k / kGroup;
  for (int r = r0; r < r1; ++r) {
    float acc[kRowBlock] = {};
    const std::uint32_t* wr = j.w + static_cast<std::size_t>(r) * (j.k / 8);
    for (int g = 0; g < groups; ++g) {
      float part[kRowBlock] = {};
      for (int word = 0; word < 8; ++word) {
        const std::uint32_t packed = wr[g * 8 + word];
        const int base = g * kGroup + word * 8;
        for (int q = 0; q < 8; ++q) {
          const float code = static_cast<float>((packed >> (4 * q)) & 15u);
          for (int i = i0; i < i1; ++i) part[i - i0] += code * j.x[static_cast<std::size_t>(i) * j.k + base + q];
        }
      }
      const float s = j.table(j.scales, static_cast<std::size_t>(r) * groups + g);
      const float b = j.table(j.biases, static_cast<std::size_t>(r) * groups + g);
      for (int i = i0; i < i1; ++i) {
        acc[i - i0] += s * part[i - i0] + b * j.xsums[static_cast<std::size_t>(i) * groups + g];
      }
    }
    for (int i = i0; i < i1; ++i) j.out[static_cast<std::size_t>(i) * j.n + r] = acc[i - i0];
  }
}

__attribute__((target("avx2,fma"))) float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) void block_avx2(const Job& j, int r0, int r1, int i0, int i1) {
  const int groups = j.k / kGroup;
  const int rows = i1 - i0;
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i nibble = _mm256_set1_epi32(15);
  for (int r = r0; r < r1; ++r) {
    __m256 acc[kRowBlock];
    float bias_acc[kRowBlock] = {};
    for (int i = 0; i < rows; ++i) acc[i] = _mm256_setzero_ps();
    const std::uint32_t* wr = j.w + static_cast<std::size_t>(r) * (j.k / 8);
    for (int g = 0; g < groups; ++g) {
      __m256 part[kRowBlock];
      for (int i = 0; i < rows; ++i) part[i] = _mm256_setzero_ps();
      for (int word = 0; word < 8; ++word) {
        const __m256i packed = _mm256_set1_epi32(static_cast<int>(wr[g * 8 + word]));
        const __m256 codes = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(packed, shifts), nibble));
        const int base = g * kGroup + word * 8;
        for (int i = 0; i < rows; ++i) {
          const __m256 xv = _mm256_loadu_ps(j.x + static_cast<std::size_t>(i0 + i) * j.k + base);
          part[i] = _mm256_fmadd_ps(codes, xv, part[i]);
        }
      }
      const __m256 s = _mm256_set1_ps(j.table(j.scales, static_cast<std::size_t>(r) * groups + g));
      const float b = j.table(j.biases, static_cast<std::size_t>(r) * groups + g);
      for (int i = 0; i < rows; ++i) {
        acc[i] = _mm256_fmadd_ps(s, part[i], acc[i]);
        bias_acc[i] += b * j.xsums[static_cast<std::size_t>(i0 + i) * groups + g];
      }
    }
    for (int i = 0; i < rows; ++i) {
      j.out[static_cast<std::size_t>(i0 + i) * j.n + r] = horizontal_sum(acc[i]) + bias_acc[i];
    }
  }
}

std::atomic<bool>& portable_only() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes && !portable_only().load();
}

void compute(const mx::array& x, const mx::array& w, const mx::array& scales, const mx::array& biases,
             mx::array& out) {
  const int k = x.shape(-1);
  const int m = static_cast<int>(x.size() / static_cast<std::size_t>(k));
  const int n = w.shape(0);
  const int groups = k / kGroup;
  std::vector<float> xs(static_cast<std::size_t>(m) * k);
  std::vector<float> sums(static_cast<std::size_t>(m) * groups, 0.0f);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = widen(x, i);
  for (int i = 0; i < m; ++i) {
    for (int g = 0; g < groups; ++g) {
      float s = 0;
      for (int c = 0; c < kGroup; ++c) s += xs[static_cast<std::size_t>(i) * k + g * kGroup + c];
      sums[static_cast<std::size_t>(i) * groups + g] = s;
    }
  }
  std::vector<float> result(static_cast<std::size_t>(m) * n);
  const bool bf16_tables = scales.dtype() == mx::bfloat16;
  auto bits = [&](const mx::array& t) {
    return bf16_tables ? reinterpret_cast<const std::uint16_t*>(t.data<mx::bfloat16_t>())
                       : reinterpret_cast<const std::uint16_t*>(t.data<mx::float16_t>());
  };
  const Job job{xs.data(), sums.data(), w.data<std::uint32_t>(), bits(scales), bits(biases), bf16_tables,
                result.data(), m, n, k};
  const bool simd = has_avx2();
  const int tiles = (n + kOutputTile - 1) / kOutputTile;
  pool().run(tiles, [&](int t) {
    const int r0 = t * kOutputTile;
    const int r1 = std::min(n, r0 + kOutputTile);
    for (int i0 = 0; i0 < m; i0 += kRowBlock) {
      const int i1 = std::min(m, i0 + kRowBlock);
      if (simd) {
        block_avx2(job, r0, r1, i0, i1);
      } else {
        block_portable(job, r0, r1, i0, i1);
      }
    }
  });
  switch (out.dtype()) {
    case mx::float32:
      std::copy(result.begin(), result.end(), out.data<float>());
      break;
    case mx::bfloat16:
      for (std::size_t i = 0; i < result.size(); ++i) out.data<mx::bfloat16_t>()[i] = mx::bfloat16_t(result[i]);
      break;
    default:
      for (std::size_t i = 0; i < result.size(); ++i) out.data<mx::float16_t>()[i] = mx::float16_t(result[i]);
      break;
  }
}

class QuantizedProduct : public mx::UnaryPrimitive {
 public:
  explicit QuantizedProduct(mx::Stream stream) : mx::UnaryPrimitive(stream) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& a : inputs) encoder.set_input_array(a);
    encoder.set_output_array(out);
    encoder.dispatch([x = mx::array::unsafe_weak_copy(inputs[0]), w = mx::array::unsafe_weak_copy(inputs[1]),
                      s = mx::array::unsafe_weak_copy(inputs[2]), b = mx::array::unsafe_weak_copy(inputs[3]),
                      o = mx::array::unsafe_weak_copy(out)]() mutable { compute(x, w, s, b, o); });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("QuantizedProduct has no GPU evaluation");
  }
  std::vector<mx::array> vjp(const std::vector<mx::array>&, const std::vector<mx::array>&, const std::vector<int>&,
                             const std::vector<mx::array>&) override {
    throw std::runtime_error("QuantizedProduct has no vjp");
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    mx::Shape shape = inputs[0].shape();
    shape.back() = inputs[1].shape(0);
    return {shape};
  }
  const char* name() const override { return "QuantizedProduct"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

}  // namespace

void force_portable_product(bool portable) { portable_only().store(portable); }

mx::array quantized_product(const mx::array& x, const mx::array& w, const mx::array& scales,
                            const mx::array& biases) {
  const bool act = x.dtype() == mx::float32 || x.dtype() == mx::bfloat16 || x.dtype() == mx::float16;
  const bool table = (scales.dtype() == mx::bfloat16 || scales.dtype() == mx::float16) &&
                     biases.dtype() == scales.dtype();
  if (!act || !table || x.ndim() < 1 || w.ndim() != 2 || w.dtype() != mx::uint32 || x.shape(-1) % kGroup != 0 ||
      w.shape(1) * 8 != x.shape(-1) || scales.shape() != mx::Shape{w.shape(0), x.shape(-1) / kGroup} ||
      biases.shape() != scales.shape()) {
    throw std::invalid_argument("Invalid quantized product operands");
  }
  mx::Shape shape = x.shape();
  shape.back() = w.shape(0);
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  return mx::array(shape, x.dtype(), std::make_shared<QuantizedProduct>(stream),
                   {mx::contiguous(x, false, stream), mx::contiguous(w, false, stream),
                    mx::contiguous(scales, false, stream), mx::contiguous(biases, false, stream)});
}

}  // namespace quorin::brain
#endif
