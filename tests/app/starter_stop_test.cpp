// The real program over the starter, stopped while its brain loads: the weights' load, the
// tokenizer beside them and the system prefix's prefill are cut where they are (llama.cpp's
// read of the GGUF's header and vocabulary runs to its end), so the program ends within
// seconds of the signal, by its own hand, with the stop in its log; the next start serves.
// Stopped while it serves, it cuts the work its page set going in the same way.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tests/app/starter_brain_step.h"
#include "tests/app/starter_served_work.h"

namespace quorin::app {
namespace {

using quorin::testing::BrainStep;
using quorin::testing::ServedBrain;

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
    // The figure is the stop benchmark's; the bound holds for a sanitized or loaded run too,
    // where the GGUF's header read, which nothing cuts, alone took more than three seconds.
    EXPECT_LT(seconds, 15.0);
    prefix.expect_stopped_before_serving();
  }
  prefix.expect_next_start_serves();
}

// Stopped while it serves, in the middle of work the page set going, the program gives that
// work up where it stands: it runs on for a small part of what the same work costs whole
// (measured in a run of its own to the end), and ends by its own hand with the stop in its
// log. A streaming reply, which the stop aborts, ends as quickly.
TEST_F(StarterStop, AStopInAServedRunCutsTheBrainsWork) {
  using quorin::testing::ServedWork;
  struct Row {
    ServedWork work;
    std::optional<ServedWork> whole;  // the work whose run to its end costs what this one does
  };
  const Row rows[] = {
      {ServedWork::kBeginAgain, ServedWork::kBeginAgain},
      {ServedWork::kTyping, ServedWork::kTyping},
      // The same words prefilled while they are typed are the turn's prefill.
      {ServedWork::kMessagePrefill, ServedWork::kTyping},
      {ServedWork::kStreamingReply, std::nullopt},
  };
  quorin::testing::ProbedStarterPrefix prefix;
  std::optional<quorin::testing::PageSocket> socket;
  std::optional<ServedBrain> brain;
  const auto serve = [&] {
    brain.reset();
    socket.reset();
    prefix.launch({"QUORIN_LLAMA_THREADS=2"});
    if (!prefix.wait_serving(std::chrono::seconds(180))) return false;
    socket.emplace(prefix);
    brain.emplace(prefix, *socket);
    return socket->opened && brain->settled(std::chrono::seconds(120));
  };
  std::map<ServedWork, double> wholes;
  for (const Row& row : rows) {
    SCOPED_TRACE(quorin::testing::served_work_name(row.work));
    if (row.whole && !wholes.contains(*row.whole)) {
      ASSERT_TRUE(serve()) << prefix.dump();
      std::string ended;
      const std::optional<double> cpu = brain->run_to_end(*row.whole, std::chrono::seconds(300), &ended);
      ASSERT_TRUE(cpu) << socket->dump() << prefix.dump();
      std::printf("%s, run to its end: %.2f CPU s, ended by %.300s\n", quorin::testing::served_work_name(*row.whole),
                  *cpu, ended.c_str());
      wholes[*row.whole] = *cpu;
      EXPECT_EQ(prefix.terminate(std::chrono::seconds(60)), 0) << prefix.dump();
    }
    ASSERT_TRUE(serve()) << prefix.dump();
    if (!brain->start(row.work)) {
      brain->take_frames(100);
      FAIL() << socket->dump() << prefix.dump();
    }
    const quorin::testing::StoppedWork stopped = brain->stop(std::chrono::seconds(60));
    std::printf("%s: stop to exit %.2f s, %.2f CPU s from its start%s\n", quorin::testing::served_work_name(row.work),
                stopped.exit_seconds, stopped.program_cpu, stopped.streamed ? ", its reply streamed" : "");
    EXPECT_EQ(stopped.code, 0) << prefix.dump();
    EXPECT_LT(stopped.exit_seconds, 15.0);
    if (row.whole) {
      EXPECT_LT(stopped.program_cpu, 0.75 * wholes[*row.whole]) << "the brain went on with its work after the stop";
    }
    if (row.work == ServedWork::kMessagePrefill) EXPECT_FALSE(stopped.streamed) << "its prefill ended";
    EXPECT_NE(prefix.started_log().find("Native preview: stopped\n"), std::string::npos) << prefix.dump();
  }
}

}  // namespace
}  // namespace quorin::app
