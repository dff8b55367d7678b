// What our MLX primitives share on the CPU: one fixed pool of threads, the heap
// setting for MLX's buffers and the run-time choice of the AVX2 path.
#pragma once

#include <functional>

namespace quorin::brain {

// Runs body(0) .. body(tasks - 1) over the pool and the calling thread and
// returns when all are done; one caller at a time, others wait their turn.
void run_on_pool(int tasks, const std::function<void(int)>& body);
// Tunes the process heap once for MLX's buffer churn (see the definition).
void keep_freed_buffers();
// AVX2, FMA and F16C are there and `force_portable_product` does not hold them back.
bool simd_path();

}  // namespace quorin::brain
