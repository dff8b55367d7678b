// The game lease on an injected clock, over a recorded session context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain/api/game_context.h"

namespace quorin {
namespace {

// Tests who may hold the game lease, when it lapses, which context a game installs and what
// returns when it ends. A Lease connects a GemmaGameContext to a FakeSession through hooks that
// read, write and stop it, with a clock that reads the now field; a test ages the lease by adding
// seconds to now. A successful write is logged and becomes the session's context, so the next read
// sees it. Tests then compare the answer, the log and the session.
struct FakeSession {
  GemmaContext context;
  std::vector<std::string> writes;  // "<game>:<text>:<entries>"
  // Counts only the stop calls made with hard set to true.
  int hard_cancels = 0;
  bool fail_write = false;
};

// The hooks and the clock capture this, so a Lease has to stay where it was built; a moved one
// would leave them pointing at the old object.
struct Lease {
  explicit Lease(std::int32_t keep = 24, std::int32_t slack = 8) {
    // Filled in before the GemmaGameContext is made, because its constructor already reads and
    // checks the session's context.
    session.context.text = "jar prompt";
    session.context.keep = keep;
    session.context.slack = slack;
    for (int i = 0; i < 3; ++i) session.context.entries.push_back({"user " + std::to_string(i), "model " + std::to_string(i)});
    GemmaGameContext::Hooks hooks{
        [this] { return session.context; },
        [this](GemmaContext next) {
          // Throws before the log and the assignment, so a failed write leaves the session as it
          // was.
          if (session.fail_write) throw std::invalid_argument("Invalid conversation context");
          // Logged before the move below, which would leave next without its text and entries.
          session.writes.push_back(std::to_string(next.game) + ":" + next.text + ":" + std::to_string(next.entries.size()));
          session.context = std::move(next);
        },
        [this](bool hard) { session.hard_cancels += hard ? 1 : 0; }};
    context = std::make_unique<GemmaGameContext>(std::move(hooks), [this] { return now; });
  }
  LeaseAnswer acquire(const std::string& holder, const std::string& prompt, const std::string& game) {
    return context->acquire(holder, prompt, game);
  }
  // A release is an acquire without a prompt; the game id plays no part and stays empty.
  LeaseAnswer release(const std::string& holder) { return context->acquire(holder, std::nullopt, {}); }

  // Declared before context, like now: members are destroyed in reverse order, so the context goes
  // while what its hooks refer to still exists.
  FakeSession session;
  double now = 1000.0;
  std::unique_ptr<GemmaGameContext> context;
};

std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

struct AcquireRow {
  const char* name;
  std::string holder;
  // The test repeats a two-byte character this many times, so 24000 code points make 48000 bytes
  // and a limit counted in bytes would refuse the prompt.
  std::size_t prompt_code_points;
  std::string game;
  std::int32_t status;
  const char* message;
  bool cancelled;  // the session's work was stopped
};

void PrintTo(const AcquireRow& row, std::ostream* os) { *os << row.name; }

class LeaseAcquire : public testing::TestWithParam<AcquireRow> {};

TEST_P(LeaseAcquire, Answers) {
  const AcquireRow& row = GetParam();
  Lease lease;
  // Multi-byte characters: limits count code points, not bytes.
  const std::string prompt = repeat("\xC3\xA9", row.prompt_code_points);
  const LeaseAnswer answer = lease.acquire(row.holder, prompt, row.game);
  EXPECT_EQ(answer.status, row.status);
  EXPECT_EQ(answer.message, row.message);
  // Holder and prompt are checked before the session is stopped, but the game id after it, so an
  // unknown game is refused with the session already stopped.
  EXPECT_EQ(lease.session.hard_cancels, row.cancelled ? 1 : 0);
  // Whatever the reason for a refusal, no holder may be left behind.
  EXPECT_EQ(lease.context->holder(), row.status == 200 ? row.holder : std::string());
}

// The pairs sit on both sides of each limit: 100 and 101 for the holder, 24000 and 24001 for
// quorin_web, 32000 and 32001 for brindlemoor. A prompt of 24001 is refused for one game and
// accepted for the other, so the limit depends on the game.
INSTANTIATE_TEST_SUITE_P(
    Rows, LeaseAcquire,
    testing::Values(
        AcquireRow{"HolderOf100CodePoints", repeat("\xC3\xA9", 100), 10, "quorin_web", 200, "", true},
        AcquireRow{"HolderOf101CodePoints", repeat("\xC3\xA9", 101), 10, "quorin_web", 409, "game lease lost", false},
        AcquireRow{"EmptyHolder", "", 10, "quorin_web", 409, "game lease lost", false},
        AcquireRow{"CompanionPromptAtLimit", "web", 24000, "quorin_web", 200, "", true},
        AcquireRow{"CompanionPromptOverLimit", "web", 24001, "quorin_web", 400, "invalid game prompt", false},
        AcquireRow{"OfficeTakesTheLongerPrompt", "office", 24001, "brindlemoor", 200, "", true},
        AcquireRow{"OfficePromptAtLimit", "office", 32000, "brindlemoor", 200, "", true},
        AcquireRow{"OfficePromptOverLimit", "office", 32001, "brindlemoor", 400, "invalid game prompt", false},
        AcquireRow{"EmptyPrompt", "web", 0, "quorin_web", 400, "invalid game prompt", false},
        AcquireRow{"UnknownGameStillStopsTheSession", "web", 10, "chess", 400, "unknown game", true}),
    [](const testing::TestParamInfo<AcquireRow>& info) { return std::string(info.param.name); });

TEST(LeaseHolders, SecondHolderWaitsForTheLeaseToExpire) {
  Lease lease;
  ASSERT_EQ(lease.acquire("first", "first prompt", "quorin_web").status, 200);
  lease.now += 20;
  EXPECT_EQ(lease.context->heartbeat("first").status, 200);
  // The clock is at 1049: 49 s after the acquire but only 29 s after the heartbeat at 1020, so the
  // lease still holds.
  lease.now += 29;
  const LeaseAnswer early = lease.acquire("second", "second prompt", "brindlemoor");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.message, "game lease lost");
  lease.now += 2;  // 31 s after the last heartbeat
  // Drops the first game's writes, so that the log shows only what the takeover does.
  lease.session.writes.clear();
  const LeaseAnswer late = lease.acquire("second", "second prompt", "brindlemoor");
  EXPECT_EQ(late.status, 200);
  EXPECT_FALSE(late.ended) << "the ended lease was another holder's";
  // The first game's context is restored before the second game's is installed.
  EXPECT_EQ(lease.session.writes, (std::vector<std::string>{"0:jar prompt:3", "2:second prompt:0"}));
  EXPECT_EQ(lease.context->holder(), "second");
}

TEST(LeaseHolders, SameHolderTwiceWhileFresh) {
  Lease lease;
  ASSERT_EQ(lease.acquire("web", "prompt", "quorin_web").status, 200);
  lease.now += 29;
  // At 29 s the holder's own second acquire is refused too, with another message than a stranger
  // gets.
  const LeaseAnswer again = lease.acquire("web", "prompt", "quorin_web");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.message, "game already active or invalid lease");
  EXPECT_EQ(lease.session.hard_cancels, 2) << "the session is stopped even when the answer is 409";
  // Now 31 s after the first acquire. The refused attempt at 29 s didn't renew the lease, or it
  // would still be fresh.
  lease.now += 2;
  EXPECT_EQ(lease.acquire("web", "prompt", "quorin_web").status, 200) << "an expired lease is taken again";
}

TEST(LeaseHolders, HeartbeatRules) {
  Lease lease;
  EXPECT_EQ(lease.context->heartbeat("web").status, 409);
  ASSERT_EQ(lease.acquire("web", "prompt", "quorin_web").status, 200);
  EXPECT_EQ(lease.context->heartbeat("other").message, "game lease lost");
  EXPECT_EQ(lease.context->heartbeat("").status, 409);
  // Far past the limit, but expiry is acted on only when somebody acquires or releases; until then
  // the holder can still renew.
  lease.now += 100;
  EXPECT_EQ(lease.context->heartbeat("web").status, 200) << "an expired lease nobody ended is renewed";
  // Measured from the renewal at 1100, this is 29 s, so another holder is refused.
  lease.now += 29;
  EXPECT_EQ(lease.acquire("other", "prompt", "quorin_web").status, 409) << "the renewed lease holds again";
  // Comparisons with NaN are false, so an age test alone could not recognise this clock; it is
  // answered as an error of its own.
  lease.now = std::numeric_limits<double>::quiet_NaN();
  const LeaseAnswer broken = lease.context->heartbeat("web");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.message, "Invalid lease clock");
}

TEST(LeaseRelease, BothWaysTheLeaseIsGone) {
  struct Row {
    const char* name;
    double wait;
    std::int32_t status;
    const char* message;
  };
  // After 10 s the release succeeds; after 31 s it answers 409, because the lease had already
  // lapsed. Both ways the lease ends and the session gets its earlier context back.
  for (const Row& row : {Row{"Fresh", 10, 200, ""}, Row{"Expired", 31, 409, "game lease lost"}}) {
    SCOPED_TRACE(row.name);
    Lease lease;
    ASSERT_EQ(lease.acquire("web", "prompt", "quorin_web").status, 200);
    lease.now += row.wait;
    const LeaseAnswer answer = lease.release("web");
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.message, row.message);
    EXPECT_TRUE(answer.ended) << "the caller is told its lease ended";
    EXPECT_EQ(lease.context->holder(), "");
    // Game 0 is the session outside any game.
    EXPECT_EQ(lease.session.context.game, 0);
    EXPECT_EQ(lease.session.context.text, "jar prompt");
    EXPECT_EQ(lease.session.context.keep, 24);
    EXPECT_EQ(lease.session.context.slack, 8);
  }
}

TEST(LeaseRelease, OthersCannotRelease) {
  Lease lease;
  ASSERT_EQ(lease.acquire("web", "prompt", "quorin_web").status, 200);
  const LeaseAnswer answer = lease.release("someone");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.message, "game lease lost");
  EXPECT_FALSE(answer.ended);
  EXPECT_EQ(lease.context->holder(), "web");
  // The temporary Lease never had a holder, so there is nothing to end; it lives until the end of
  // this expression and the answer is kept by value.
  const LeaseAnswer nobody = Lease().release("web");
  EXPECT_EQ(nobody.status, 409);
  EXPECT_FALSE(nobody.ended);
}

TEST(LeaseContexts, KeepAndSlackOfEachGame) {
  struct Row {
    std::int32_t keep, slack;
    const char* game;
    std::int32_t game_keep, game_slack, code;
  };
  // In these rows quorin_web gets at most 16 entries and a slack of at most 8, so 24/8 becomes
  // 16/8 while 12/4 stays. Brindlemoor keeps the session's keep and gets what is left up to 41 as
  // slack: 24 gives 17, while 41 and 45 give 0, never a negative number.
  for (const Row& row : {Row{24, 8, "brindlemoor", 24, 17, 2}, Row{24, 8, "quorin_web", 16, 8, 1},
                         Row{12, 4, "quorin_web", 12, 4, 1}, Row{45, 8, "brindlemoor", 45, 0, 2},
                         Row{41, 8, "brindlemoor", 41, 0, 2}, Row{40, 20, "quorin_web", 16, 8, 1}}) {
    Lease lease(row.keep, row.slack);
    ASSERT_EQ(lease.acquire("g", "prompt", row.game).status, 200);
    EXPECT_EQ(lease.session.context.keep, row.game_keep) << row.keep << " " << row.game;
    EXPECT_EQ(lease.session.context.slack, row.game_slack) << row.keep << " " << row.game;
    EXPECT_EQ(lease.session.context.game, row.code);
    EXPECT_EQ(lease.session.context.text, "prompt");
  }
}

TEST(LeaseContexts, CompanionGameKeepsItsHistoryBetweenVisits) {
  Lease lease;
  ASSERT_EQ(lease.acquire("web", "web prompt", "quorin_web").status, 200);
  EXPECT_TRUE(lease.session.context.entries.empty()) << "the first visit starts empty";
  // Stands for play during the visit: the entries go straight into the session, where the release
  // has to pick them up.
  for (int i = 0; i < 20; ++i) lease.session.context.entries.push_back({"play " + std::to_string(i), "ok"});
  ASSERT_EQ(lease.release("web").status, 200);
  EXPECT_EQ(lease.session.context.entries.size(), 3u) << "the jar's own history is back";

  ASSERT_EQ(lease.acquire("office", "office prompt", "brindlemoor").status, 200);
  EXPECT_TRUE(lease.session.context.entries.empty()) << "the office game always starts empty";
  // This entry must disappear with the office visit and not show up in the companion game's
  // history below.
  lease.session.context.entries.push_back({"escape", "ok"});
  ASSERT_EQ(lease.release("office").status, 200);

  // Another holder name finds the same history, so it belongs to the game and not to the holder.
  ASSERT_EQ(lease.acquire("web2", "web prompt", "quorin_web").status, 200);
  ASSERT_EQ(lease.session.context.entries.size(), 16u) << "the kept history, cut to the game's keep";
  // Of the 20 entries play 0 to play 19 the newest 16 stay, so the oldest four are gone and play 4
  // comes first.
  EXPECT_EQ(lease.session.context.entries.front().user, "play 4");
  EXPECT_EQ(lease.session.context.entries.back().user, "play 19");
}

// With a keep of 2 and the three entries a Lease starts with, user 0 is dropped and user 1 and
// user 2 come back.
TEST(LeaseContexts, PreGameHistoryIsCutToItsKeep) {
  Lease lease(2, 8);
  ASSERT_EQ(lease.acquire("web", "prompt", "quorin_web").status, 200);
  ASSERT_EQ(lease.release("web").status, 200);
  ASSERT_EQ(lease.session.context.entries.size(), 2u);
  EXPECT_EQ(lease.session.context.entries.front().user, "user 1");
}

// An exception from a hook doesn't reach the caller: it becomes a 500 with the exception's text,
// and the lease isn't taken.
TEST(LeaseFailures, HookFailureAnswers500) {
  Lease lease;
  lease.session.fail_write = true;
  const LeaseAnswer answer = lease.acquire("web", "prompt", "quorin_web");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.message, "Invalid conversation context");
  EXPECT_EQ(lease.context->holder(), "");
}

TEST(LeaseFailures, Construction) {
  GemmaContext session;
  // Only the write hook is empty, and one missing hook is enough to refuse construction.
  GemmaGameContext::Hooks missing{[&] { return session; }, {}, [](bool) {}};
  try {
    GemmaGameContext context(missing, {});
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Missing game context hooks");
  }
  // Each context differs from an acceptable one in a single field: a keep of 0, a slack of -1, or
  // a game already running, since the starting context has to be the one outside any game.
  for (const GemmaContext bad : {GemmaContext{"t", {}, 0, 8, 0}, GemmaContext{"t", {}, 24, -1, 0}, GemmaContext{"t", {}, 24, 8, 1}}) {
    GemmaGameContext::Hooks hooks{[&] { return bad; }, [](GemmaContext) {}, [](bool) {}};
    try {
      GemmaGameContext context(hooks, {});
      FAIL();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Invalid initial game context");
    }
  }
  // The default GemmaContext passes the same checks.
  GemmaGameContext::Hooks fine{[&] { return session; }, [](GemmaContext) {}, [](bool) {}};
  EXPECT_NO_THROW(make_game_context(fine));
}

}  // namespace
}  // namespace quorin
