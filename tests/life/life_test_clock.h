// A settable wall clock and counting id maker for life state tests, and the
// reader of the stored life.json fixtures beside these tests.
#pragma once

#include "life/life_state.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace quorin::life::testing {

struct TestClock {
  std::shared_ptr<double> ms = std::make_shared<double>(1'700'000'000'000.0);
  LifeState::Clock callback() const {
    return [ms = ms] { return *ms; };
  }
  void advance(double delta) const { *ms += delta; }
  void set(double value) const { *ms = value; }
  double now() const { return *ms; }
};

inline LifeState::IdMaker counting_ids(std::string prefix = "want-") {
  auto count = std::make_shared<int>(0);
  return [count, prefix] { return prefix + std::to_string(++*count); };
}

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/tests/life/fixtures/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quorin::life::testing
