// The real program over the starter, stopped while its brain loads: the weights' load, the
// tokenizer beside them and the system prefix's prefill are cut where they are (llama.cpp's
// read of the GGUF's header and vocabulary runs to its end), so the program ends within
// seconds of the signal, by its own hand, with the stop in its log; the next start serves.
// Stopped while it serves, it cuts the work its page set going in the same way.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include "tests/app/starter_brain_step.h"
#include "tests/app/starter_served_work.h"

namespace quorin::app {
namespace {

using quorin::testing::BrainStep;
using quorin::testing::ServedBrain;

// Stopped while it serves, in the middle of work the page set going, the program gives that
// work up where it stands, inside the brain's graph whatever the machine did before: its
// brain is gone within moments of the signal, having computed less after the signal than
// it had on the work before it, and the program ends by its own hand with the stop in its
// log. With busy programs that start after the program has settled, the brain's last look
// at the CPUs is from before them. The figures, and the cost of the work run to its end,
// are the stop benchmark's.
struct ServedStopRow {
  quorin::testing::ServedWork work;
  bool busy_after_settling = false;  // busy programs on its two CPUs from after it settled
};

class StarterStop : public ::testing::Test {
 protected:
  using ServedWork = quorin::testing::ServedWork;
  void SetUp() override { ASSERT_TRUE(quorin::testing::starter_present()); }
  // A start that serves for each row, stopped in the middle of the row's work.
  void stop_each(std::initializer_list<ServedStopRow> rows);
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

void StarterStop::stop_each(std::initializer_list<ServedStopRow> rows) {
  for (const ServedStopRow& row : rows) {
    SCOPED_TRACE(std::string(quorin::testing::served_work_name(row.work)) +
                 (row.busy_after_settling ? ", busy programs started after it settled" : ""));
    // The program's CPUs are the two the busy programs take.
    std::optional<quorin::testing::Pinned> pinned;
    if (row.busy_after_settling) pinned.emplace(2);
    quorin::testing::ProbedStarterPrefix prefix;
    prefix.launch({"QUORIN_LLAMA_THREADS=2"});
    ASSERT_TRUE(prefix.wait_serving(std::chrono::seconds(180))) << prefix.dump();
    quorin::testing::PageSocket socket(prefix);
    ServedBrain brain(prefix, socket);
    ASSERT_TRUE(socket.opened && brain.settled(std::chrono::seconds(120))) << socket.dump() << prefix.dump();
    std::optional<quorin::testing::BusyPrograms> busy;
    if (row.busy_after_settling) {
      busy.emplace(pinned->cpus);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!brain.start(row.work)) {
      brain.take_frames(100);
      FAIL() << socket.dump() << prefix.dump();
    }
    const quorin::testing::StoppedWork stopped = brain.stop(std::chrono::seconds(60));
    std::printf("%s%s: stop to exit %.2f s, brain gone %.2f s after it; %.2f CPU s of work before the stop, "
                "%.2f after it%s\n",
                quorin::testing::served_work_name(row.work), row.busy_after_settling ? " (busy after settling)" : "",
                stopped.exit_seconds, stopped.brain_seconds, stopped.cpu_before, stopped.cpu_after,
                stopped.streamed ? ", its reply streamed" : "");
    EXPECT_EQ(stopped.code, 0) << prefix.dump();
    EXPECT_LT(stopped.exit_seconds, 15.0);
    EXPECT_LT(stopped.cpu_after, stopped.cpu_before) << "the brain went on with its work after the stop";
    if (row.work == ServedWork::kMessagePrefill) EXPECT_FALSE(stopped.streamed) << "its prefill ended";
    EXPECT_NE(prefix.started_log().find("Native preview: stopped\n"), std::string::npos) << prefix.dump();
  }
}

TEST_F(StarterStop, AStopInAServedRunCutsTheBrainsWork) {
  stop_each({{ServedWork::kBeginAgain}, {ServedWork::kBeginAgain, true}});
}

TEST_F(StarterStop, AStopInAServedRunCutsATypedPrefill) {
  stop_each({{ServedWork::kTyping}, {ServedWork::kMessagePrefill}});
}

// A streaming reply, which the stop aborts, ends as quickly.
TEST_F(StarterStop, AStopInAServedRunEndsAStreamingReply) { stop_each({{ServedWork::kStreamingReply}}); }

}  // namespace
}  // namespace quorin::app
