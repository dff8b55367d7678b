// A case both exported-interface test programs run on their back end: a wait
// on an idle runtime ends with no result once another thread closes it.
#pragma once

#include "brain/api/brain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quorin::brain_testing {

inline void expect_close_ends_an_idle_wait(brain::Runtime& runtime) {
  std::optional<brain::Result> waited;
  bool returned = false;
  std::thread closed([&] {
    waited = runtime.wait();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  runtime.close();
  closed.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(waited) << "closed and idle: no result";
}

}  // namespace quorin::brain_testing
