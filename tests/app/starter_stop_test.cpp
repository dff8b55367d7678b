// The real program over the starter, stopped while its brain loads: the weights' load, the
// tokenizer beside them and the system prefix's prefill are cut where they are (llama.cpp's
// read of the GGUF's header and vocabulary runs to its end), so the program ends within
// seconds of the signal, by its own hand, with the stop in its log; the next start serves.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/app/starter_brain_step.h"

namespace quorin::app {
namespace {

using quorin::testing::BrainStep;

class StarterStop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(quorin::testing::starter_present()); }
};

TEST_F(StarterStop, AStopWhileTheBrainLoadsEndsTheProgramWithinSeconds) {
  struct Row {
    const char* name;
    BrainStep step;
  };
  const Row rows[] = {
      {"while it reads the GGUF's header and vocabulary", BrainStep::kHeader},
      {"while its weights load", BrainStep::kWeights},
      {"while it warms up and prefills its system prefix", BrainStep::kContext},
  };
  quorin::testing::ProbedStarterPrefix prefix;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    prefix.launch({"QUORIN_LLAMA_THREADS=2"});
    // A short step can pass between two looks: the stop then lands in the next one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (prefix.brain_step() < row.step && prefix.running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(prefix.running()) << prefix.dump();
    const BrainStep at = prefix.brain_step();
    double seconds = 0;
    EXPECT_EQ(prefix.terminate(std::chrono::seconds(60), &seconds), 0) << prefix.dump();
    std::printf("%s (%s): stop to exit %.2f s\n", row.name, quorin::testing::brain_step_name(at), seconds);
    EXPECT_LT(seconds, 3.0);
    prefix.expect_stopped_before_serving();
  }
  prefix.expect_next_start_serves();
}

}  // namespace
}  // namespace quorin::app
