// OpenBLAS's CBLAS stands in for the platform's matrix and vector arithmetic. The
// voice front ends multiply small matrices on threads of their own, where OpenBLAS's
// worker threads cost far more than they save, so its products run on the caller.
#pragma once

#include <cblas.h>

namespace quorin::platform {

// Sets OpenBLAS to run every product on the calling thread; idempotent, thread-safe.
void blas_on_caller_thread();

}  // namespace quorin::platform
