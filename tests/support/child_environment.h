// What a program that a test starts with an environment of its own still takes from the
// test run's: the model runtimes' thread settings, since their threads spin while they
// wait and a child on more threads than the test's share of cores crawls, and the
// sanitizers' options, so that a sanitized child reads the same suppressions and sends
// its reports where the run asked.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorin::testing {

// Appends "NAME=value" for each of those settings the run has and `env` does not give.
inline void add_test_run_settings(std::vector<std::string>& env) {
  for (const char* name : {"QUORIN_MLX_THREADS", "QUORIN_LLAMA_THREADS", "TSAN_OPTIONS", "ASAN_OPTIONS",
                           "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const std::string prefix = std::string(name) + "=";
    const bool given =
        std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    if (const char* value = std::getenv(name); value && !given) env.push_back(prefix + value);
  }
}

}  // namespace quorin::testing
