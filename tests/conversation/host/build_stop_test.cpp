// A stop that comes while the conversation's build waits on one of its parts: the build
// gives up at once, with every thread it started ended and the state files whole.
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tests/conversation/host/conversation_fixture.h"

namespace quorin {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

class BuildStop : public test::ConversationFixture {};

// Held where the build waits on it (the speech warm-up's first segment, the brain's first
// task, which installs the system context), each part ends only when the build gives it up
// (the speech cancel, the brain's abandon), so a build that waited on would still be
// waiting when the test lets go.
TEST_F(BuildStop, AStopWhileTheBuildWaitsUnwindsItAtOnceWithTheStateFilesWhole) {
  struct Row {
    const char* name;
    bool speech;  // held in the speech warm-up, else in the brain's first task
  };
  const Row rows[] = {
      {"while the speech warms up", true},
      {"while the brain installs the system context", false},
  };
  const auto held = [this](const Row& row) {
    if (row.speech) return speech_control->wait_held(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(brain_control->mutex);
    return !brain_control->tasks.empty();
  };
  const std::map<std::string, std::string> found = {
      {"summoning.json", R"({"limit":4,"turns":["hello"]})"},
      {"personality.json", R"({"state":{"schemaVersion":3},"evidence":[]})"},
      {"life.json", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    brain_control = std::make_shared<test::ScriptedControl>();
    speech_control = std::make_shared<test::TestSpeechControl>();
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
    for (const auto& [name, text] : found) data.write(name, text);
    (row.speech ? speech_control->hold : brain_control->hold_tasks) = true;

    const std::size_t threads_before = thread_count();
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::string outcome;
    Clock::time_point ended_at;
    ConversationServices s = services();
    s.stopping = [&stopping] { return stopping.load(); };
    std::thread builder([&] {
      try {
        Conversation built(config(), std::move(s));
        outcome = "built";
      } catch (const ConversationStopped& stop) {
        outcome = stop.what();
      } catch (const std::exception& error) {
        outcome = std::string("failed: ") + error.what();
      }
      ended_at = Clock::now();
      ended = true;
    });
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!held(row) && !ended && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(ended) << outcome;
    const auto stopped_at = Clock::now();
    stopping = true;
    while (!ended && Clock::now() < stopped_at + std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A build that missed the stop is let go, so that the test ends.
    speech_control->release();
    brain_control->release_tasks();
    builder.join();

    EXPECT_EQ(outcome, "conversation build stopped");
    EXPECT_LT(std::chrono::duration<double>(ended_at - stopped_at).count(), 2.0);
    EXPECT_EQ(thread_count(), threads_before);
    for (const auto& [name, text] : found) EXPECT_EQ(data.read(name), text) << name;
    expect_state_files_whole();
  }
}

}  // namespace
}  // namespace quorin
