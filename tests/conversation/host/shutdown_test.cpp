// The conversation destroyed as the program's stop destroys it, while its brain still has
// work in hand: that work is given up where it stands, so the destructor does not wait for
// it, and what the page changed is still written whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/conversation/host/conversation_fixture.h"

namespace quorin {
namespace {

using Clock = std::chrono::steady_clock;

class Shutdown : public test::ConversationFixture {
 protected:
  // Destroys the conversation on a thread of its own and returns the seconds it took. One
  // still waiting after `limit` has its brain let go, so that the test ends.
  double destroy(std::chrono::seconds limit) {
    std::atomic<bool> ended{false};
    const auto from = Clock::now();
    Clock::time_point ended_at;
    std::thread destroyer([&] {
      conversation.reset();
      ended_at = Clock::now();
      ended = true;
    });
    while (!ended && Clock::now() < from + limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    brain_control->release();
    brain_control->release_tasks();
    destroyer.join();
    return std::chrono::duration<double>(ended_at - from).count();
  }
};

TEST_F(Shutdown, TheBrainsWorkInHandIsGivenUpAndThePagesChangesStillSaved) {
  struct Row {
    const char* name;
    bool begin_again;  // else a reply whose cancelled chat winds down only when the brain closes
  };
  const Row rows[] = {
      {"while the brain installs the system context again after begin again", true},
      {"while a reply's aborted chat winds down", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    brain_control = std::make_shared<test::ScriptedControl>();
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
    std::filesystem::remove_all(data.path());
    std::filesystem::create_directories(data.path());
    build();
    double now = 10;
    connect(now);
    receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}, now);
    if (row.begin_again) {
      brain_control->hold_tasks = true;
      receive({{"type", "begin_again"}, {"requestId", "b1"}}, now);
      ASSERT_NE(conversation->context_task, 0u);
    } else {
      brain_control->hold_chats();
      brain_control->linger = true;
      receive({{"type", "text_message"}, {"text", "hello"}}, now);
      ASSERT_TRUE(conversation->active_reply.has_value());
      ASSERT_TRUE(conversation->response->busy());
    }
    // The drink the page played changes the life state, which only the shutdown writes.
    receive({{"type", "routine_result"}, {"status", "completed"}, {"id", "r1"}, {"name", "drink"}}, now);

    EXPECT_LT(destroy(std::chrono::seconds(15)), 2.0);
    EXPECT_NE(data.read("life.json").find("\"result:routine:r1\""), std::string::npos) << data.read("life.json");
    expect_state_files_whole();
  }
}

}  // namespace
}  // namespace quorin
