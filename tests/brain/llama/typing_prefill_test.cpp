// Typing prefill: exact hits, a growing utterance that extends its entry, a
// changed word that starts again from the typing base, the first prefill after
// a turn, the stable cut, refusals while other work holds the session,
// cancellation, the game's live text, and the chat that follows a prefill.
#include "tests/brain/llama/llama_fixtures.h"
#include "tests/brain/llama/session_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorin::llama {
namespace {

using testing::chat_turn;
using testing::error_of;
using testing::FakeRig;

// Runs prefills on a session over a fake model that counts its forward calls, then compares what
// each result reports with what the session's cache holds. Prefills go through type(), save the
// one that passes live text; user_turn() rebuilds the text an entry should cover. Each test, and
// each row of the stable-cut table, has its own rig, so the serials in the expected keys start at
// 1. Order matters inside a test, because a later prefill or chat works from the entry the earlier
// one left.
brain::Typing type(Session& session, const std::string& text, std::size_t stable = 0,
                            const Session::Stop& stop = nullptr, bool idle = false) {
  // The session takes idle and stop ahead of the stable length, unlike this helper. The last
  // argument is the live text, absent here, so an entry holds the typed words alone behind the
  // turn opening.
  return session.typing(text, idle, stop, stable, std::nullopt);
}

// No closing marker is added, because the utterance may still grow. base_text() is read at the
// call, so the result fits the session as it stands at that moment.
std::string user_turn(const Session& session, const std::string& text) {
  return session.base_text() + "<|turn>user\n" + text;
}

TEST(TypingPrefill, RepeatedPromptIsAnExactHit) {
  FakeRig rig;
  const brain::Typing first = type(*rig.session, "hello there", 6);
  ASSERT_FALSE(first.failed) << first.message;
  // A stable length of 6 ends inside the eleven-character text, so one call builds two entries:
  // the base and the words on top of it.
  EXPECT_EQ(first.how, "block+words");
  EXPECT_EQ(first.key, "t1typing1");
  // Taken after the first prefill, so the last check shows that the second one ran no forward at
  // all.
  const int forwards = rig.forwards;
  const brain::Typing again = type(*rig.session, "hello there", 6);
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.how, "cached");
  EXPECT_EQ(again.key, first.key);
  // On a hit the whole prompt counts as reused and nothing as computed; tokens still gives the
  // full length.
  EXPECT_EQ(again.computed_tokens, 0u);
  EXPECT_EQ(again.tokens, first.tokens);
  EXPECT_EQ(again.reused_tokens, first.tokens);
  EXPECT_EQ(rig.forwards, forwards);
}

TEST(TypingPrefill, GrowingWordsExtendAndTheChatResumesThere) {
  FakeRig rig;
  const brain::Typing first = type(*rig.session, "hello", 0);
  ASSERT_FALSE(first.failed) << first.message;
  const brain::Typing grown = type(*rig.session, "hello there", 0);
  EXPECT_EQ(grown.how, "extend");
  // Extending gives the entry a new key: the serial moves from 1 to 2 and the old key leaves the
  // cache, so a key kept from before is stale.
  EXPECT_EQ(grown.key, "t1typing2");
  EXPECT_EQ(grown.reused_tokens, first.tokens);
  EXPECT_EQ(grown.computed_tokens, grown.tokens - first.tokens);
  EXPECT_FALSE(rig.session->cache().contains(first.key));
  EXPECT_EQ(rig.session->cache().entry(grown.key).text, user_turn(*rig.session, "hello there"));

  // The chat sends the same words that were typed, so its prompt begins with the grown entry's
  // text and reuses all of it.
  const Session::Reply reply = rig.session->chat(chat_turn("hello there"), nullptr);
  EXPECT_TRUE(reply.prefilled);
  EXPECT_EQ(reply.reused_tokens, grown.tokens);
  EXPECT_LT(reply.computed_tokens, 8u);  // only the turn's closing pieces
  EXPECT_TRUE(reply.finished);
}

TEST(TypingPrefill, ChangedWordStartsAgainFromTheTypingBase) {
  FakeRig rig;
  type(*rig.session, "hello there", 6);
  // Read before the change, because typing_key() moves on to the new entry.
  const std::string old_key = rig.session->typing_key();
  const std::uint64_t replaced = rig.session->upkeep().evicted_invalid;
  const brain::Typing changed = type(*rig.session, "hello jar", 6);
  // Both texts share their first six characters, so the base still fits and only the words after
  // it are fed; "block" is therefore missing from how.
  EXPECT_EQ(changed.how, "words");
  EXPECT_EQ(changed.reused_tokens, rig.session->cache().covered("t1base"));
  EXPECT_FALSE(rig.session->cache().contains(old_key));
  EXPECT_EQ(rig.session->upkeep().evicted_invalid, replaced + 1);
  EXPECT_EQ(rig.session->typing_key(), changed.key);
}

TEST(TypingPrefill, FirstPrefillAfterATurnFeedsBoth) {
  FakeRig rig;
  type(*rig.session, "hello there", 6);
  rig.session->chat(chat_turn("something"), nullptr);
  // The chat moved the conversation from t1 to t2, so the same text as before finds no entry to
  // hit.
  const brain::Typing after = type(*rig.session, "hello there", 6);
  EXPECT_EQ(after.how, "block+words");
  EXPECT_EQ(after.key, "t2typing2");  // the serial runs on until the conversation is rebuilt
  // covered() counts from the start of the prompt, so differences give the parts: t1 to t2base is
  // the base's share, and t2base to the end is the words' share. Nothing up to t1 is fed again.
  const std::uint64_t base_part = rig.session->cache().covered("t2base") - rig.session->cache().covered("t1");
  const std::uint64_t words_part = after.tokens - rig.session->cache().covered("t2base");
  EXPECT_EQ(after.computed_tokens, base_part + words_part);
}

TEST(TypingPrefill, StableCut) {
  struct Row {
    const char* name;
    std::string text;
    // A length in bytes, which may run past the text or end inside a character.
    std::size_t stable;
    std::string base_part;  // what the typing base holds after the user-turn opening
    bool single_entry;      // P1 equals P2
  };
  // Length 5 leaves "hello" in the base. Length 100 runs past the text: without HUMAN the whole
  // text goes in, with it the base ends right after the last HUMAN, before its colon. Length 4
  // splits the two-byte character that follows "caf", so the cut falls back to "caf".
  const std::vector<Row> rows = {
      {"stable part", "hello there", 5, "hello", false},
      {"beyond the text, no HUMAN", "hello there", 100, "hello there", true},
      {"beyond the text, with HUMAN", "HUMAN: hi HUMAN: there", 100, "HUMAN: hi HUMAN", false},
      {"cut inside a character", "caf\xC3\xA9 au lait", 4, "caf", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRig rig;
    const brain::Typing first = type(*rig.session, row.text, row.stable);
    ASSERT_FALSE(first.failed) << first.message;
    EXPECT_EQ(rig.session->cache().entry("t1base").text, user_turn(*rig.session, row.base_part));
    if (row.single_entry) {
      EXPECT_EQ(first.how, "block");
      EXPECT_EQ(first.key, "t1base");
      const brain::Typing again = type(*rig.session, row.text, row.stable);
      EXPECT_EQ(again.how, "cached");
      EXPECT_TRUE(again.reused);
      EXPECT_EQ(again.key, "t1base");
      // A hit on the base alone reports zero reused tokens although reused is true, unlike a hit
      // on a words entry.
      EXPECT_EQ(again.reused_tokens, 0u);
      EXPECT_EQ(again.tokens, rig.session->cache().covered("t1base"));
    } else {
      EXPECT_EQ(first.how, "block+words");
    }
  }
}

TEST(TypingPrefill, Refusals) {
  FakeRig rig;
  // A stop that is already true comes back as a message in the result; one that turns true during
  // the feed is thrown, as CancelledChunkStoresNothing expects.
  EXPECT_EQ(type(*rig.session, "hello", 0, [] { return true; }).message, "prefill cancelled");

  const brain::Typing blank = type(*rig.session, "  \n ", 0);
  EXPECT_TRUE(blank.failed);
  // Blank text fails with an empty message, so callers must test failed and not the message.
  EXPECT_EQ(blank.message, "");

  // Inside a chat (its callback runs with the session held and chatting set).
  brain::Typing during_chat;
  // The prefill is called from within the chat, on a mutex that one thread cannot lock twice, so
  // the refusal has to come before any wait for that lock.
  rig.session->chat(chat_turn("hi"), [&](Session::Event event, std::string_view, const Session::Reply&) {
    if (event == Session::Event::started) during_chat = type(*rig.session, "hello", 0);
    return true;
  });
  EXPECT_TRUE(during_chat.failed);
  EXPECT_EQ(during_chat.message, "chat in progress");

  // While other work (a compaction) holds the session.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(rig.session->mutex());
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  // The prefill must give up at once. If it waited for the mutex, release would never be set and
  // the test would hang.
  const brain::Typing busy = type(*rig.session, "hello", 0);
  release = true;
  holder.join();
  EXPECT_TRUE(busy.failed);
  EXPECT_EQ(busy.message, "model busy");
}

TEST(TypingPrefill, OnlyForegroundPrefillsInterrupt) {
  FakeRig rig;
  // One baseline serves both counters: they start equal, an idle prefill moves neither, and a
  // foreground one moves each by one.
  const std::uint64_t interrupts = rig.session->interrupts();
  type(*rig.session, "hello", 0, nullptr, true);
  EXPECT_EQ(rig.session->interrupts(), interrupts);
  EXPECT_EQ(rig.session->upkeep_interrupts(), interrupts);
  type(*rig.session, "hello there", 0, nullptr, false);
  EXPECT_EQ(rig.session->interrupts(), interrupts + 1);
  EXPECT_EQ(rig.session->upkeep_interrupts(), interrupts + 1);
}

TEST(TypingPrefill, CancelledChunkStoresNothing) {
  FakeRig rig;
  type(*rig.session, "hello", 0);
  const std::string old_key = rig.session->typing_key();
  // The stop turns true once the work has started: the changed word's prefill stops at its first chunk.
  int calls = 0;
  // The first poll gives 1 > 1 and lets the work begin; the second gives 2 > 1 and stops it.
  const auto stop = [&] { return ++calls > 1; };
  EXPECT_EQ(error_of([&] { type(*rig.session, "jello", 0, stop); }), "prefill cancelled");
  EXPECT_FALSE(rig.session->cache().contains(old_key));  // erased before the feed, and stays erased
  EXPECT_FALSE(rig.session->cache().contains("t1typing2"));
  // The model is back at position zero, so no half-fed tokens are left for the next prefill to
  // build on.
  EXPECT_EQ(rig.model.position(), 0);
  // The next prefill works normally.
  EXPECT_FALSE(type(*rig.session, "jello", 0).failed);
}

TEST(TypingPrefill, GameLiveTextGoesInFront) {
  FakeRig rig;
  GemmaContext context;
  context.text = "The game.";
  context.game = 1;
  rig.session->set_context(context);
  const brain::Typing typed =
      rig.session->typing("hello", false, nullptr, 0,
                          brain::WorkerLive{"LIVE ", brain::SessionChat::LiveReply{"x", 0.2}});
  ASSERT_FALSE(typed.failed) << typed.message;
  EXPECT_FALSE(typed.reply_marked);
  EXPECT_FALSE(typed.state_rebuilt);
  // The live text sits between the turn opening and the typed words, and brings its own blank as
  // separator.
  EXPECT_EQ(rig.session->cache().entry(typed.key).text, user_turn(*rig.session, "LIVE hello"));
  EXPECT_EQ(typed.bookkeeping[1], 0u);
}

}  // namespace
}  // namespace quorin::llama
