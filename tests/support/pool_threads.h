// The shared pool's size as a test found it, set back when the guard goes: also
// where a failed assertion ends the test early, so that the tests after it do
// not run on the size it left.
#pragma once

#include "platform/cpu_pool.h"

namespace quorin::testing {

class KeepPoolThreads {
 public:
  KeepPoolThreads() : threads_(platform::CpuPool::shared().threads()) {}
  ~KeepPoolThreads() { platform::CpuPool::shared().set_threads(threads_); }
  KeepPoolThreads(const KeepPoolThreads&) = delete;
  KeepPoolThreads& operator=(const KeepPoolThreads&) = delete;

 private:
  unsigned threads_;
};

}  // namespace quorin::testing
