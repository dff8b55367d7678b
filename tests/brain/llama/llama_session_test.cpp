// The session's state: limits, the system turn, compaction and the game
// context (all or nothing under an injected feed failure), shedding a roll,
// amending an interrupted reply, review cancellation, and the handover across
// a model unload.
#include "brain/api/prompt_turn.h"
#include "tests/brain/llama/llama_fixtures.h"
#include "tests/brain/llama/session_rig.h"
#include "text/chat_template.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorin::llama {
namespace {

using testing::chat_turn;
using testing::error_of;
using testing::FakeRig;
using testing::kSystem;
using testing::SessionLimits;
using testing::tokenizer;

// Copying the keys into a set drops their order and any repeats, so tests compare what the cache
// holds and not how it lists it.
std::set<std::string> keys_of(const Session& session) {
  const std::vector<std::string> keys = session.cache().keys();
  return {keys.begin(), keys.end()};
}

// The range comes from two separate calls of pinned(), so both must refer to the same container.
// The set also folds repeats, which lets an expected value name "sys" twice when the base is the
// system entry itself.
std::set<std::string> pins_of(const Session& session) {
  return {session.cache().pinned().begin(), session.cache().pinned().end()};
}

// Here n counts pieces, not bytes. Repeating the two-byte "\xC3\xA9" 200 times gives 200 code
// points in 400 bytes, which is how the tests below tell a code point limit from a byte limit.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A live turn without a game: its live text is merged as world state.
Session::Chat live_turn(const std::string& text, const std::string& world, const std::string& extra) {
  Session::Chat chat = chat_turn(text);
  chat.has_live = true;
  chat.live_state = world;
  // The reply key names this turn's reply. A later chat or typing can mark that reply as
  // interrupted by giving the same key in its LiveReply.
  chat.reply_key = extra;
  return chat;
}

// Everything compaction and a context change must put back when they fail.
struct Picture {
  // The base key must be in the cache, since its entry is looked up here. Pictures are taken both
  // with and without the session mutex held by the calling thread, so the accessors read here must
  // not lock that mutex themselves.
  explicit Picture(const Session& s)
      : system_text(s.system_text()),
        base_key(s.base_key()),
        base_text(s.base_text()),
        typing_key(s.typing_key()),
        keys(keys_of(s)),
        pins(pins_of(s)),
        base_snapshot(s.cache().entry(s.base_key()).snapshot.get()),
        keep(s.keep()),
        slack(s.slack()),
        mode(s.mode()) {
    // Each exchange is flattened to one string, so the comparison below needs nothing from
    // Exchange itself.
    for (const Session::Exchange& x : s.history()) history.push_back(x.user + "|" + x.model);
  }
  // The defaulted comparison covers every field, so a field added to this struct and filled in the
  // constructor is checked by all the rollback tests at once.
  bool operator==(const Picture&) const = default;
  std::string system_text, base_key, base_text, typing_key;
  std::set<std::string> keys, pins;
  // Held for its address alone and not owned. Two pictures are equal only if the base still has
  // the same snapshot object, so a rollback that fed the same text again into a new snapshot would
  // not pass.
  const void* base_snapshot;
  std::int32_t keep, slack, mode;
  std::vector<std::string> history;
};

// Numbering starts at 1, so after three turns the newest exchange is "turn 3". Call this before
// taking the session mutex: the tests lock it afterwards, for compact() or not at all.
void add_turns(FakeRig& rig, int turns) {
  for (int i = 1; i <= turns; ++i) rig.session->chat(chat_turn("turn " + std::to_string(i)), nullptr);
}

// The rows put each limit at its edge: keep runs from 1 to 1024, slack from 0 to 1024, and the
// budget from 1 to just under 2^64 - 2^31. error_of gives an empty string when nothing was thrown,
// so an accepted row expects "".
TEST(Session, Limits) {
  struct Row {
    const char* name;
    std::int32_t keep;
    std::int32_t slack;
    std::uint64_t budget;
    bool accepted;
  };
  // This is 2^64 - 2^31, the first budget that is refused. A hard budget left unset is the budget
  // plus 2^31, so ceiling - 1 gives 2^64 - 1, which still fits, while the ceiling itself would
  // wrap to 0.
  const std::uint64_t ceiling = 18446744071562067968ull;
  const Row rows[] = {
      {"smallest", 1, 0, 1, true},
      {"largest", 1024, 1024, ceiling - 1, true},
      {"keep 0", 0, 8, 1000, false},
      {"keep 1025", 1025, 8, 1000, false},
      {"slack -1", 24, -1, 1000, false},
      {"slack 1025", 24, 1025, 1000, false},
      {"budget 0", 24, 8, 0, false},
      {"budget 2^64 - 2^31", 24, 8, ceiling, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionLimits limits;
    limits.keep = row.keep;
    limits.slack = row.slack;
    limits.budget = row.budget;
    FakeTextModel model(4096);
    Policy policy = testing::word_policy();
    EXPECT_EQ(error_of([&] { testing::make_session(model, policy, limits); }),
              row.accepted ? "" : "Invalid session limits");
  }
  SessionLimits limits;
  limits.budget = 1000;
  FakeTextModel model(4096);
  Policy policy = testing::word_policy();
  // With no hard budget given, 1000 becomes 1000 + 2147483648 = 2147484648. Below, an explicit
  // 5000 is taken as it is, although it lies far under that derived value.
  EXPECT_EQ(testing::make_session(model, policy, limits)->hard_budget(), 1000u + 2147483648u);
  limits.hard_budget = 5000;
  EXPECT_EQ(testing::make_session(model, policy, limits)->hard_budget(), 5000u);
}

TEST(Session, SystemTurn) {
  struct Row {
    const char* name;
    std::string system;
    bool formatted_already;
  };
  // The rows tell raw text from text that is already a system turn. "<bos><|turn>system" is 5 + 7
  // + 6 = 18 bytes and lacks the line break that follows it in a real turn, so it counts as plain
  // text and is wrapped like the first row.
  const std::vector<Row> rows = {
      {"plain text", kSystem, false},
      {"already a system turn", "<bos><|turn>system\nBe kind.<turn|>\n", true},
      {"18 bytes of the opening", "<bos><|turn>system", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionLimits limits;
    limits.system = row.system;
    FakeTextModel model(4096);
    Policy policy = testing::word_policy();
    const auto session = testing::make_session(model, policy, limits);
    EXPECT_EQ(session->base_text(), row.formatted_already ? row.system : wrap_chat_turn(row.system));
    EXPECT_EQ(session->base_key(), "sys");
    // A new session holds one entry, the system turn, which is its base and is pinned as well. The
    // compaction tests below start from this state plus their turns.
    EXPECT_EQ(pins_of(*session), (std::set<std::string>{"sys"}));
    EXPECT_EQ(keys_of(*session), (std::set<std::string>{"sys"}));
    EXPECT_TRUE(session->history().empty());
  }
  // The result is the text before the turn, the user turn closed, and a model turn left open for
  // the reply. With the flag set, "ACT:" follows directly after the line break, so the model
  // continues from there.
  EXPECT_EQ(Session::format_turn("P", "hi", false), "P<|turn>user\nhi<turn|>\n<|turn>model\n");
  EXPECT_EQ(Session::format_turn("P", "hi", true), "P<|turn>user\nhi<turn|>\n<|turn>model\nACT:");
}

// The count to keep is clamped to what exists: 5 of 3 exchanges keeps 3, and -1 keeps none. The
// new base key counts the kept exchanges and not the turns ever taken, so keeping turns 2 and 3
// gives "t2". With nothing kept the base is the system entry again.
TEST(Session, CompactionKeepsTheNewestExchanges) {
  struct Row {
    const char* name;
    std::int32_t keep;
    std::size_t left;
    const char* key;
  };
  const Row rows[] = {
      {"keep 0", 0, 0, "sys"},
      {"keep 2", 2, 2, "t2"},
      {"keep 5 of 3", 5, 3, "t3"},
      {"negative", -1, 0, "sys"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRig rig;
    add_turns(rig, 3);
    // compact() expects its caller to hold the mutex. It is a plain std::mutex, so compact()
    // cannot lock it a second time, and the turns are added before this line.
    std::lock_guard<std::mutex> lock(rig.session->mutex());
    rig.session->compact(row.keep, true, std::nullopt);
    ASSERT_EQ(rig.session->history().size(), row.left);
    if (row.left) EXPECT_EQ(rig.session->history().back().user, "turn 3");
    if (row.left == 2) EXPECT_EQ(rig.session->history().front().user, "turn 2");
    EXPECT_EQ(rig.session->base_key(), row.key);
    // For the rows whose key is "sys", the expected set folds to one element: the system entry is
    // then the base too.
    EXPECT_EQ(pins_of(*rig.session), (std::set<std::string>{"sys", row.key}));
    // The expected text is rebuilt from the history with the same helpers that format a turn.
    // Equality shows that the base holds the system turn and the kept exchanges, in order, and
    // nothing of the dropped ones.
    std::string text = wrap_chat_turn(kSystem);
    for (const Session::Exchange& x : rig.session->history()) text = append_exchange(text, {x.user, x.model});
    EXPECT_EQ(rig.session->base_text(), text);
    EXPECT_EQ(rig.session->rolled(), 0u);
  }
}

TEST(Session, CompactionSystemText) {
  FakeRig rig(65536);
    add_turns(rig, 2);
  std::lock_guard<std::mutex> lock(rig.session->mutex());
  const void* sys = rig.session->cache().entry("sys").snapshot.get();
  // Giving the current system text counts as no change. The snapshot address stays the same here
  // and differs after the next call, which passes a new text.
  rig.session->compact(1, true, std::string(kSystem));
  EXPECT_EQ(rig.session->cache().entry("sys").snapshot.get(), sys);  // kept, not fed again
  rig.session->compact(1, true, std::string("A new head."));
  EXPECT_NE(rig.session->cache().entry("sys").snapshot.get(), sys);
  EXPECT_EQ(rig.session->system_text(), "A new head.");
  EXPECT_EQ(rig.session->base_text().find(wrap_chat_turn("A new head.")), 0u);

  // The limit counts code points. 23,999 letters and one three-byte euro sign make 24,000 code
  // points in 24,002 bytes and are accepted; one more letter makes 24,001 and is refused.
  const std::string largest = std::string(23999, 'x') + "\xE2\x82\xAC";
  rig.session->compact(1, true, largest);
  EXPECT_EQ(rig.session->system_text(), largest);
  const Picture before(*rig.session);
  // The call also asks to keep 0 exchanges, which would empty the history. The unchanged picture
  // shows that the text is checked before anything is dropped.
  EXPECT_EQ(error_of([&] { rig.session->compact(0, true, largest + "x"); }), "Invalid maintenance system text");
  EXPECT_TRUE(Picture(*rig.session) == before);
}

TEST(Session, CompactionWithoutTheSystemTurn) {
  // Such a conversation does not continue the system turn, so it is fed from nothing.
  FakeRig rig;
  add_turns(rig, 3);
  std::lock_guard<std::mutex> lock(rig.session->mutex());
  rig.session->compact(2, false, std::nullopt);
  // The system turn normally brings the opening "<bos>" with it. Without that turn the
  // conversation must supply its own, directly before the first kept exchange.
  std::string text = "<bos>";
  for (const Session::Exchange& x : rig.session->history()) text = append_exchange(text, {x.user, x.model});
  EXPECT_EQ(rig.session->base_text(), text);
  EXPECT_EQ(rig.session->base_key(), "t2");
  // The system entry stays in the cache although the new base does not build on it.
  EXPECT_TRUE(rig.session->cache().contains("sys"));
  EXPECT_EQ(rig.session->cache().entry("t2").recipe.size(), 1u);
}

TEST(Session, CompactionIsAllOrNothing) {
  FakeRig rig;
    add_turns(rig, 3);
  // A typing prefill runs first, so the typing key and the cache entries it leaves belong to what
  // a failed compaction must not disturb.
  rig.session->typing("next words", false, nullptr, 4, std::nullopt);
  for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>("Other.")}) {
    SCOPED_TRACE(text ? "new system text" : "same system text");
    // The picture is taken afresh in each pass, but the second pass works on the session the first
    // failure left behind, so an incomplete rollback can show up in either.
    const Picture before(*rig.session);
    rig.fail_forward = true;
    {
      std::lock_guard<std::mutex> lock(rig.session->mutex());
      EXPECT_EQ(error_of([&] { rig.session->compact(1, true, text); }), "injected feed failure");
    }
    rig.fail_forward = false;
    EXPECT_TRUE(Picture(*rig.session) == before);
    // The model is back at position 0, so no tokens of the broken feed are left in front of the
    // next one.
    EXPECT_EQ(rig.model.position(), 0);
  }
  // The session works on as before.
  EXPECT_TRUE(rig.session->chat(chat_turn("after"), nullptr).finished);
  // Three turns and the new one make four. Had either failed compaction taken effect with its keep
  // of 1, fewer would remain.
  EXPECT_EQ(rig.session->history().size(), 4u);
}

TEST(Session, ConversationContextLimits) {
  struct Row {
    const char* name;
    std::int32_t keep;
    std::int32_t slack;
    std::size_t exchanges;
    std::int32_t mode;
    std::size_t code_points;
    bool accepted;
  };
  // The text limit depends on the mode: 32,000 code points pass in mode 2 and are refused in mode
  // 1, while mode 0 stops at 24,000. Modes outside 0 to 2 are refused, as are more than 1024
  // exchanges. The text is made of two-byte characters, so 32,000 of them are 64,000 bytes.
  const Row rows[] = {
      {"office text of 32,000", 24, 8, 2, 2, 32000, true},
      {"game text of 32,000", 24, 8, 2, 1, 32000, false},
      {"jar text of 24,000", 24, 8, 2, 0, 24000, true},
      {"jar text of 24,001", 24, 8, 2, 0, 24001, false},
      {"keep 0", 0, 8, 2, 0, 10, false},
      {"keep 1025", 1025, 8, 2, 0, 10, false},
      {"slack 1025", 24, 1025, 2, 0, 10, false},
      {"1024 exchanges", 24, 8, 1024, 0, 10, true},
      {"1025 exchanges", 24, 8, 1025, 0, 10, false},
      {"mode 3", 24, 8, 2, 3, 10, false},
      {"mode -1", 24, 8, 2, -1, 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRig rig(65536);
    GemmaContext context;
    context.text = repeat("\xC3\xA9", row.code_points);
    for (std::size_t i = 0; i < row.exchanges; ++i) context.entries.push_back({"u", "m"});
    context.keep = row.keep;
    context.slack = row.slack;
    context.game = row.mode;
    const Picture before(*rig.session);
    EXPECT_EQ(error_of([&] { rig.session->set_context(context); }), row.accepted ? "" : "Invalid conversation context");
    if (row.accepted) {
      // Setting a context does not trim it to its own keep: the row with 1024 exchanges has a keep
      // of 24 and still holds all 1024 afterwards.
      EXPECT_EQ(rig.session->history().size(), row.exchanges);
      EXPECT_EQ(rig.session->base_key(), "t" + std::to_string(row.exchanges));
      const GemmaContext back = rig.session->context();
      EXPECT_EQ(back.text, context.text);
      EXPECT_EQ(back.keep, row.keep);
      EXPECT_EQ(back.slack, row.slack);
      EXPECT_EQ(back.game, row.mode);
      EXPECT_EQ(keys_of(*rig.session), (std::set<std::string>{"sys", back.entries.empty() ? "sys" : rig.session->base_key()}));
    } else {
      EXPECT_TRUE(Picture(*rig.session) == before);
    }
    // This is checked for refused contexts too: whatever the outcome, the session must not be left
    // told to stop.
    EXPECT_FALSE(rig.session->stopping());
  }
}

TEST(Session, ContextChangeIsAllOrNothing) {
  FakeRig rig;
    add_turns(rig, 2);
  const Picture before(*rig.session);
  const std::uint64_t interrupts = rig.session->interrupts();
  GemmaContext context;
  context.text = "The game's head.";
  context.entries = {{"a", "b"}, {"c", "d"}, {"e", "f"}};
  context.keep = 10;
  context.slack = 2;
  context.game = 1;
  rig.fail_forward = true;
  EXPECT_EQ(error_of([&] { rig.session->set_context(context); }), "injected feed failure");
  rig.fail_forward = false;
  EXPECT_TRUE(Picture(*rig.session) == before);
  EXPECT_FALSE(rig.session->stopping());
  // The interrupt count is not part of Picture, because it is not rolled back: a context change
  // that fails still raises it.
  EXPECT_GT(rig.session->interrupts(), interrupts);
  EXPECT_EQ(rig.model.position(), 0);

  // The same context is accepted once the feed works, so the failure above came from the feed
  // alone. The entries of the old conversation are gone afterwards, leaving the system entry and
  // the new base.
  rig.session->set_context(context);
  EXPECT_EQ(rig.session->mode(), 1);
  EXPECT_EQ(rig.session->base_key(), "t3");
  EXPECT_EQ(keys_of(*rig.session), (std::set<std::string>{"sys", "t3"}));
  EXPECT_EQ(rig.session->base_text().find(wrap_chat_turn("The game's head.")), 0u);
}

// Live turns roll: rolled() counts them, and the base carries their live text. A typing whose
// state cannot follow on from that text folds the roll, and the base is then just the system turn
// and the recorded exchanges, under a key ending in "w".
TEST(Session, ShedRollFoldsIntoAFreshEntry) {
  struct Row {
    const char* name;
    int rolled;
    const char* base;
    const char* turn_entry;  // the kept entry of the last rolled turn
  };
  const Row rows[] = {
      {"one rolled turn", 1, "t1w", "sys"},
      {"two rolled turns", 2, "t2w", "t2wh"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRig rig;
    for (int i = 1; i <= row.rolled; ++i) {
      rig.session->chat(live_turn("hi " + std::to_string(i), "mood=awake", "turn-" + std::to_string(i)), nullptr);
    }
    ASSERT_EQ(rig.session->rolled(), static_cast<std::uint64_t>(row.rolled));
    // Falling asleep cannot be written as an update: the roll folds.
    const brain::Typing typed =
        rig.session->typing("hello", false, nullptr, 0, brain::WorkerLive{"mood=asleep", std::nullopt});
    ASSERT_FALSE(typed.failed) << typed.message;
    EXPECT_TRUE(typed.state_rebuilt);
    EXPECT_EQ(typed.rebuild_reason, "sleep changed");
    EXPECT_EQ(typed.bookkeeping[0], 0u);
    EXPECT_EQ(rig.session->base_key(), row.base);
    EXPECT_TRUE(rig.session->cache().contains(row.turn_entry));
    // With two rolled turns there is a kept entry "t2wh" beside the base "t2w". With one there is
    // no "t1wh", because the system entry fills that place, and the expected pins fold to "sys"
    // and "t1w".
    EXPECT_EQ(rig.session->cache().contains(std::string(row.base) + "h"), row.rolled > 1);
    std::string text = wrap_chat_turn(kSystem);
    for (const Session::Exchange& x : rig.session->history()) text = append_exchange(text, {x.user, x.model});
    EXPECT_EQ(rig.session->base_text(), text);
    EXPECT_EQ(pins_of(*rig.session), (std::set<std::string>{"sys", row.base, row.turn_entry}));
    EXPECT_GT(typed.bookkeeping[1], 0u);
  }
}

TEST(Session, AChatMarksOnlyTheReplyALiveTurnNames) {
  struct Row {
    const char* name;
    bool live;
    const char* reply_key;
    bool marked;
  };
  // All three rows send a live reply with the chat. It takes effect only when the chat is live and
  // the key matches: the first row names the right reply but is not live, the second is live with
  // an empty key.
  for (const Row& row : {Row{"a plain turn", false, "turn-1", false}, Row{"a live turn without a key", true, "", false},
                         Row{"a live turn naming the last reply", true, "turn-1", true}}) {
    SCOPED_TRACE(row.name);
    FakeRig rig;
    rig.session->chat(live_turn("hi", "mood=awake", "turn-1"), nullptr);
    const std::string recorded = rig.session->history().back().model;
    Session::Chat next = row.live ? live_turn("more", "mood=awake", "turn-2") : chat_turn("more");
    next.live_reply = brain::SessionChat::LiveReply{row.reply_key, 0.3};
    const Session::Reply reply = rig.session->chat(next, nullptr);
    EXPECT_EQ(reply.reply_marked, row.marked);
    // The second chat adds its own exchange, so the marked reply is at the front of the history.
    // The typing tests below look at the back instead, as a typing adds no exchange.
    EXPECT_EQ(rig.session->history().front().model, row.marked ? mark_interrupted(recorded, 0.3) : recorded);
  }
}

TEST(Session, AmendOncePerRoll) {
  FakeRig rig;
  rig.session->chat(live_turn("hi", "mood=awake", "turn-1"), nullptr);
  const std::string recorded = rig.session->history().back().model;
  const brain::SessionChat::LiveReply amend{"turn-1", 0.3};
  const brain::Typing first =
      rig.session->typing("more", false, nullptr, 0, brain::WorkerLive{"mood=awake", amend});
  EXPECT_TRUE(first.reply_marked);
  // This comes before the exact comparison to show that a cut at 0.3 really alters this reply;
  // otherwise the checks that follow would prove nothing.
  EXPECT_NE(rig.session->history().back().model, recorded);
  EXPECT_EQ(rig.session->history().back().model, mark_interrupted(recorded, 0.3));
  // The conversation entry now closes with the amended reply.
  const std::string closing = close_turn("", rig.session->history().back().model);
  // Compares the tail of the base text with the closing turn. If the base were shorter than the
  // closing, the offset would wrap and compare() would throw std::out_of_range, which also fails
  // the test.
  EXPECT_EQ(rig.session->base_text().compare(rig.session->base_text().size() - closing.size(), closing.size(), closing), 0);
  const std::string amended = rig.session->history().back().model;
  const brain::Typing second =
      rig.session->typing("more words", false, nullptr, 0, brain::WorkerLive{"mood=awake", amend});
  // The same amendment arrives again with the longer text. It must not be applied twice, since the
  // second cut would shorten a reply that is already cut.
  EXPECT_FALSE(second.reply_marked);
  EXPECT_EQ(rig.session->history().back().model, amended);

  // A reply heard in full cuts to itself: nothing changes and the turn entry goes.
  FakeRig other;
  other.session->chat(live_turn("hi", "mood=awake", "turn-1"), nullptr);
  ASSERT_TRUE(other.session->cache().contains("t1p"));
  const std::string kept = other.session->history().back().model;
  const brain::Typing whole =
      other.session->typing("more", false, nullptr, 0,
                            brain::WorkerLive{"mood=awake", brain::SessionChat::LiveReply{"turn-1", 1.0}});
  EXPECT_FALSE(whole.reply_marked);
  EXPECT_EQ(other.session->history().back().model, kept);
  EXPECT_FALSE(other.session->cache().contains("t1p"));
  // The wrong turn is never amended.
  FakeRig third;
  third.session->chat(live_turn("hi", "mood=awake", "turn-1"), nullptr);
  EXPECT_FALSE(third.session
                   ->typing("more", false, nullptr, 0,
                            brain::WorkerLive{"mood=awake", brain::SessionChat::LiveReply{"turn-2", 0.3}})
                   .reply_marked);
}

TEST(Session, ReviewCancellations) {
  FakeRig rig;
  const std::string long_key = repeat("\xC3\xA9", 200);
  rig.session->cancel_review(long_key);
  // A key is cut to 160 code points when it is stored, here 320 of its 400 bytes. The lookup does
  // not cut, so the full key is not found on the next line.
  EXPECT_TRUE(rig.session->review_cancelled(repeat("\xC3\xA9", 160)));
  EXPECT_FALSE(rig.session->review_cancelled(long_key));

  rig.session->cancel_review("again");
  rig.session->cancel_review("again");  // held once
  // The long key, "again" and k0 to k61 make 1 + 1 + 62 = 64 keys, which all fit. Had the repeated
  // "again" taken a second place, the long key would be gone already at the next check.
  for (int i = 0; i < 62; ++i) rig.session->cancel_review("k" + std::to_string(i));
  EXPECT_TRUE(rig.session->review_cancelled(repeat("\xC3\xA9", 160)));
  EXPECT_TRUE(rig.session->review_cancelled("again"));
  rig.session->cancel_review("k62");  // the 65th key pushes out the oldest
  EXPECT_FALSE(rig.session->review_cancelled(repeat("\xC3\xA9", 160)));
  EXPECT_TRUE(rig.session->review_cancelled("again"));
  EXPECT_EQ(rig.session->running_review(), "");
  const std::uint64_t interrupts = rig.session->interrupts();
  // An empty key equals what running_review() gives when idle, so it must not be taken for a match
  // that interrupts the session.
  rig.session->cancel_review("");
  EXPECT_EQ(rig.session->interrupts(), interrupts);  // no review runs
}

TEST(Session, HandoverOfAnOpenRollRebuildsFromTheHistory) {
  FakeRig rig;
  for (const char* text : {"one", "two"}) {
    Session::Chat chat = chat_turn(text);
    // Both turns stay in an open roll, so the handover is marked pending and the base text still
    // holds their rolled prompts.
    chat.has_live = chat.act_first = true;
    rig.session->chat(chat, nullptr);
  }
  const Session::Handover handover = rig.session->handover();
  EXPECT_TRUE(handover.pending);
  EXPECT_EQ(handover.base_key, "t2");
  ASSERT_TRUE(handover.sys.has_value());

  FakeRig fresh;
  // A second rig stands for the session after a reload. From a pending handover it rebuilds the
  // base from the history, so the key is still "t2" but no rolled turn is left.
  fresh.session->restore(handover);
  EXPECT_EQ(fresh.session->base_key(), "t2");
  EXPECT_EQ(fresh.session->rolled(), 0u);
  std::string text = wrap_chat_turn(kSystem);
  for (const Session::Exchange& x : fresh.session->history()) text = append_exchange(text, {x.user, x.model});
  EXPECT_EQ(fresh.session->base_text(), text);
  EXPECT_NE(fresh.session->base_text(), rig.session->base_text());  // the rolled prompts are gone
  EXPECT_EQ(keys_of(*fresh.session), (std::set<std::string>{"sys", "t2"}));
  EXPECT_FALSE(fresh.session->stopping());
  EXPECT_TRUE(fresh.session->chat(chat_turn("three"), nullptr).finished);

  // A closed roll is replayed by its recipe, entry for entry.
  const Session::Handover closed = fresh.session->handover();
  EXPECT_FALSE(closed.pending);
  FakeRig again;
  again.session->restore(closed);
  // The two restored exchanges and "three" give "t3". Besides the text, the tokens and the
  // recipe's chunks must match, so a replay that split the same text differently would fail.
  EXPECT_EQ(again.session->base_key(), "t3");
  EXPECT_EQ(again.session->base_text(), fresh.session->base_text());
  EXPECT_EQ(again.session->cache().entry("t3").tokens, fresh.session->cache().entry("t3").tokens);
  EXPECT_EQ(again.session->cache().recipe("t3").chunks, closed.base.chunks);
}

}  // namespace
}  // namespace quorin::llama
