#include "platform/mlx_cpu.h"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/cpu_pool.h"

namespace quorin::platform {
namespace {

std::atomic<bool>& portable_only() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& avx512_held() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& vnni_held() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace mx = mlx::core;

// Each slab before the axis is a's run then b's, so the pieces are slabs.
class PooledConcatenate : public CpuPrimitive {
 public:
  PooledConcatenate(mx::Stream stream, int axis) : CpuPrimitive(stream), axis_(axis) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    dispatch_cpu_task(stream(), inputs, out, [axis = axis_](const std::vector<mx::array>& in, mx::array& o) {
      std::size_t slabs = 1;
      for (int d = 0; d < axis; ++d) slabs *= static_cast<std::size_t>(o.shape(d));
      if (slabs == 0 || o.nbytes() == 0) return;
      const std::size_t a_run = in[0].nbytes() / slabs, b_run = in[1].nbytes() / slabs;
      const char* a = in[0].data<char>();
      const char* b = in[1].data<char>();
      char* to = o.data<char>();
      CpuPool::shared().run_ranges(slabs, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
          std::memcpy(to + s * (a_run + b_run), a + s * a_run, a_run);
          std::memcpy(to + s * (a_run + b_run) + a_run, b + s * b_run, b_run);
        }
      });
    });
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    mx::Shape shape = inputs[0].shape();
    shape[axis_] += inputs[1].shape(axis_);
    return {shape};
  }
  const char* name() const override { return "PooledConcatenate"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    return static_cast<const PooledConcatenate&>(other).axis_ == axis_;
  }

 private:
  int axis_;
};

}  // namespace

mx::array pooled_concatenate(const mx::array& a, const mx::array& b, int axis) {
  const int n = static_cast<int>(a.ndim());
  if (axis < 0) axis += n;
  bool fits = a.dtype() == b.dtype() && a.ndim() == b.ndim() && axis >= 0 && axis < n;
  for (int d = 0; fits && d < n; ++d) fits = d == axis || a.shape(d) == b.shape(d);
  if (!fits) throw std::invalid_argument("Invalid concatenation operands");
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  mx::Shape shape = a.shape();
  shape[axis] += b.shape(axis);
  return mx::array(shape, a.dtype(), std::make_shared<PooledConcatenate>(stream, axis),
                   {row_ordered(a, stream), row_ordered(b, stream)});
}

void keep_freed_buffers() {
  // MLX's CPU allocator takes every buffer from malloc and frees it when the array
  // dies. With glibc's defaults a step's freed temporaries go back to the system and
  // fault in afresh on the next step, which cost a fifth of a decode step; keeping
  // the heap's top and leaving mid-sized buffers in the heap avoids that.
  static const bool once = [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    return true;
  }();
  (void)once;
}

bool simd_path() {
  static const bool yes =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  return yes && !portable_only().load();
}

bool avx512_path() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes && simd_path() && !avx512_held().load();
}

void hold_back_avx512(bool hold) { avx512_held().store(hold); }

bool vnni_path() {
  static const bool yes = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
  return yes && avx512_path() && !vnni_held().load();
}

void hold_back_vnni(bool hold) { vnni_held().store(hold); }

void force_portable_path(bool portable) { portable_only().store(portable); }

}  // namespace quorin::platform
