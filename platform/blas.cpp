/*
 * Holds OpenBLAS to one thread, set once per process through a once_flag.
 */
#include "platform/blas.h"

#include <mutex>

namespace quorin::platform {

void blas_on_caller_thread() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace quorin::platform
