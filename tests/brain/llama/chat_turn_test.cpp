// The chat turn and its recording: admission, the turn's texts and cue, prefix
// reuse from typing entries, ephemeral turns, the action-line repair, stops and
// seeds; then the conversation keys of plain and rolled turns, rejected and
// cancelled replies, a recording whose feed fails, the history limit over a
// 35-turn conversation on the tiny GGUF, and a conversation that outgrows the
// context.
#include "brain/api/native_checks.h"
#include "tests/brain/llama/llama_fixtures.h"
#include "tests/brain/llama/session_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace quorin::llama {
namespace {

using testing::chat_turn;
using testing::error_of;
using testing::EventLog;
using testing::FakeRig;
using testing::GgufRig;
using testing::SessionLimits;
using testing::token_id;
using testing::tokenizer;
using Event = Session::Event;

// As a set, so that comparisons do not depend on the order in which the cache lists its keys.
std::set<std::string> keys_of(const Session& session) {
  const std::vector<std::string> keys = session.cache().keys();
  return {keys.begin(), keys.end()};
}

std::set<std::string> pins_of(const Session& session) {
  return {session.cache().pinned().begin(), session.cache().pinned().end()};
}

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A live turn that carries its live text into the prompt as it is ("ACT:" opening, no world merge).
Session::Chat act_turn(const std::string& text, std::int32_t max_tokens = 6) {
  Session::Chat chat = chat_turn(text, true, max_tokens);
  chat.has_live = true;
  chat.act_first = true;
  return chat;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A refusal has to come before the turn touches anything: the interrupt count, the chatting flag
// and the history must all read as they did before the call. NaN has its own row because every
// ordered comparison with it is false, so a plain range test could let it through.
TEST(ChatTurn, RefusedOptionsChangeNothing) {
  struct Row {
    const char* name;
    double temperature;
    std::int32_t max_tokens;
  };
  const Row rows[] = {
      {"NaN temperature", std::nan(""), 6},
      {"infinite temperature", std::numeric_limits<double>::infinity(), 6},
      {"negative infinity", -std::numeric_limits<double>::infinity(), 6},
      {"262,145 reply tokens", 0.7, 262145},
  };
  FakeRig rig;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session::Chat chat = chat_turn("hello");
    chat.temperature = row.temperature;
    chat.max_tokens = row.max_tokens;
    const std::uint64_t interrupts = rig.session->interrupts();
    EXPECT_EQ(error_of([&] { rig.session->chat(chat, nullptr); }), "Invalid chat options");
    EXPECT_EQ(rig.session->interrupts(), interrupts);
    EXPECT_FALSE(rig.session->chatting());
    EXPECT_TRUE(rig.session->history().empty());
  }
  // The largest reply budget is admitted; the generator then refuses the room it needs.
  Session::Chat chat = chat_turn("hello", false, 262144);
  EXPECT_EQ(error_of([&] { rig.session->chat(chat, nullptr); }), "MTP context capacity exceeded");
  EXPECT_FALSE(rig.session->chatting());
  EXPECT_FALSE(rig.session->cache().contains("ephemeral"));
  EXPECT_EQ(pins_of(*rig.session), (std::set<std::string>{"sys"}));
}

TEST(ChatTurn, ContextIsCutAtACodePoint) {
  FakeRig rig(32768);
  Session::Chat chat = act_turn("hi");
  const std::string euro = "\xE2\x82\xAC";
  // 7,000 signs of three bytes each, of which 6,500 are kept, or 19,500 bytes. The limit therefore
  // counts characters and not bytes.
  chat.context = repeat(euro, 7000);
  rig.session->chat(chat, nullptr);
  // The rolled conversation holds the turn's prompt, context included.
  const std::string& text = rig.session->base_text();
  // The closing marker directly after the last sign proves that no part of a cut sign is left
  // between them.
  EXPECT_NE(text.find("hi\n\n" + repeat(euro, 6500) + "<turn|>"), std::string::npos);
  EXPECT_EQ(text.find(repeat(euro, 6501)), std::string::npos);
}

TEST(ChatTurn, CueJoinsTheContextAndTheNote) {
  // "x" has no merges: one id per letter, so the token count is under control.
  std::string long_cue = "x";
  while (tokenizer().encode("\n\n" + long_cue).size() < 25) long_cue += "x";
  struct Row {
    const char* name;
    std::string cue;
    bool used;
  };
  // Each refused row breaks a different limit. The 11 words, for example, take just 21 bytes, so
  // their length in bytes is not what rules them out.
  const std::vector<Row> rows = {
      {"three words", "look at me", true},
      {"24 tokens", long_cue.substr(1), true},
      {"65 bytes", std::string(65, 'a'), false},
      {"11 words", "a b c d e f g h i j k", false},
      {"25 tokens", long_cue, false},
      {"only spaces", "   ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRig rig;
    Session::Chat chat = act_turn("hi");
    chat.context = "ctx";
    chat.cue = row.cue;
    const Session::Reply reply = rig.session->chat(chat, nullptr);
    const std::string& text = rig.session->base_text();
    if (row.used) {
      EXPECT_EQ(reply.cue_tokens, tokenizer().encode("\n\n" + row.cue).size());
      EXPECT_NE(text.find("hi\n\nctx\n\n" + row.cue + "<turn|>"), std::string::npos);
      EXPECT_NE(rig.session->history().back().user.find(row.cue), std::string::npos);
    } else {
      // A refused cue does not fail the turn; it is left out together with its separator, and the
      // context closes the prompt.
      EXPECT_EQ(reply.cue_tokens, 0u);
      EXPECT_NE(text.find("hi\n\nctx<turn|>"), std::string::npos);
    }
  }
}

TEST(ChatTurn, KeptLiveTurnStartsFromItsTypingPrefill) {
  FakeRig rig;
  const brain::Typing typed = rig.session->typing("hello there", false, nullptr, 0, std::nullopt);
  ASSERT_FALSE(typed.failed) << typed.message;
  const std::string typing_key = rig.session->typing_key();
  // Read before the chat, because the turn removes the typing entry once it is recorded.
  const std::uint64_t covered = rig.session->cache().covered(typing_key);
  const Session::Reply reply = rig.session->chat(act_turn("hello there"), nullptr);
  EXPECT_TRUE(reply.prefilled);
  EXPECT_EQ(reply.reused_tokens, covered);
  // Nearly the whole prompt comes from the typing entry, and just the few ids that follow the
  // typed text are left to compute.
  EXPECT_LT(reply.computed_tokens, 8u);
  EXPECT_TRUE(rig.session->cache().contains("t1p"));  // the rolled turn's prompt stays
  EXPECT_FALSE(rig.session->cache().contains(typing_key));
  EXPECT_FALSE(rig.session->cache().contains("t1base"));
}

TEST(ChatTurn, MisalignedTypingEntryIsPassedOver) {
  FakeRig rig;
  // A typing base whose text the prompt continues but whose ids do not: one
  // id in the middle differs from what the prompt encodes to.
  const std::string text = rig.session->base_text() + "<|turn>user\nhello";
  const std::vector<std::int32_t> encoded = tokenizer().encode(text);
  std::vector<std::uint32_t> ids(encoded.begin(), encoded.end());
  // Changes one id while the stored text stays the same, so a comparison of texts alone would
  // accept this entry and resume from a wrong state.
  ids[ids.size() - 3] = token_id("x");
  // Feeds all ids but the last, so the snapshot stands one id short of the stored list.
  rig.model.forward(ids.data(), static_cast<std::int32_t>(ids.size()) - 1, 0);
  rig.session->cache().store("t1base", text, ids, rig.model.snapshot());
  // Empties the model again, so that the turn has to start from a cache entry and not from what
  // was just fed.
  rig.model.reset();

  const Session::Reply reply = rig.session->chat(chat_turn("hello there"), nullptr);
  EXPECT_FALSE(reply.prefilled);
  // With the damaged entry passed over, the system turn is the longest prefix left to reuse.
  EXPECT_EQ(reply.reused_tokens, rig.session->cache().covered("sys"));
  EXPECT_TRUE(reply.finished);
}

TEST(ChatTurn, EphemeralTurnLeavesEveryStoredEntry) {
  FakeRig rig;
  rig.session->chat(chat_turn("first"), nullptr);
  rig.session->typing("hello there", false, nullptr, 6, std::nullopt);
  // Fills the cache with further entries. If the ephemeral turn pushed one out to make room for
  // its own, the comparison of keys below would show it.
  for (int i = 0; i < 6; ++i) {
    rig.session->cache().prefill("x" + std::to_string(i), rig.session->base_text() + "x" + std::to_string(i), "t1",
                                 false, nullptr, 0, nullptr);
  }
  const std::set<std::string> before = keys_of(*rig.session);
  ASSERT_GE(before.size(), 8u);
  const Session::Reply reply = rig.session->chat(chat_turn("just asking", false), nullptr);
  // `finished` tells that the turn was recorded in the conversation, not that the reply ran to its
  // end, so it is false for each ephemeral turn.
  EXPECT_FALSE(reply.finished);
  EXPECT_EQ(keys_of(*rig.session), before);
  EXPECT_EQ(pins_of(*rig.session), (std::set<std::string>{"sys", "t1"}));
  EXPECT_EQ(rig.session->history().size(), 1u);
}

TEST(ChatTurn, FailedEphemeralTurnRestoresThePins) {
  FakeRig rig;
  rig.session->chat(chat_turn("first"), nullptr);
  EventLog log;
  rig.fail_forward = false;
  Session::Chat chat = chat_turn("just asking", false);
  EXPECT_EQ(error_of([&] {
              rig.session->chat(chat, [&](Event event, std::string_view, const Session::Reply&) {
                // Turned on from inside the callback, so the failure strikes after the turn has
                // been admitted and not before.
                if (event == Event::started) rig.fail_forward = true;
                return true;
              });
            }),
            "injected feed failure");
  // The error must leave the session as it was after "first": no temporary entry, the pins of the
  // conversation back in place, and an empty model.
  EXPECT_FALSE(rig.session->cache().contains("ephemeral"));
  EXPECT_EQ(pins_of(*rig.session), (std::set<std::string>{"sys", "t1"}));
  EXPECT_FALSE(rig.session->chatting());
  EXPECT_EQ(rig.model.position(), 0);
}

TEST(ChatTurn, ActionLineRepair) {
  struct Row {
    const char* name;
    bool act;
    bool repair_always;
    bool stop_at_start;
    bool repaired;
  };
  // The repair adds a line "ACT:N:-" to a reply that lacks one. Without `act_always` it is not
  // made here, a reply that already opens with "ACT:" has no need of it, and a cancelled reply is
  // left as it stands.
  const Row rows[] = {
      {"plain reply", false, true, false, true},
      {"no game and no repair outside games", false, false, false, false},
      {"reply opens with ACT:", true, true, false, false},
      {"cancelled reply", false, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRig rig;
    Session::Chat chat = chat_turn("hello");
    chat.act_first = row.act;
    chat.act_check = true;
    chat.act_always = row.repair_always;
    EventLog log;
    // The log's callback answers false at this event, which cancels the turn.
    if (row.stop_at_start) log.refuse = static_cast<int>(Event::started);
    const Session::Reply reply = rig.session->chat(chat, log.callback());
    EXPECT_EQ(ends_with(reply.text, "\nACT:N:-"), row.repaired) << reply.text;
    // The added line is also sent to the listener, as the last piece. The empty check comes first
    // because back() on an empty list is undefined.
    EXPECT_EQ(!log.pieces.empty() && log.pieces.back() == "\nACT:N:-", row.repaired);
  }
}

TEST(ChatTurn, LabelledLinesNeedNoRepair) {
  // Replies made of "x", "=" and spaces: a line opening with "x=" at the start
  // or after a space is a labelled line; anything else is repaired.
  FakeRig rig;
  // A bias of 1000 on three ids drowns the logits of all the others, even when divided by the
  // temperature of 5 set below. That temperature then spreads the choice among the three.
  std::vector<float> bias(262144, 0.0f);
  for (const char* text : {"x", "=", "\xE2\x96\x81"}) bias[token_id(text)] = 1000.0f;
  rig.model.set_logit_bias(bias);
  int labelled = 0;
  int repaired = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    // The first draw follows the prompt: a new prompt each time varies it.
    Session::Chat chat = chat_turn("hello " + std::to_string(seed), false, 5);
    chat.act_check = chat.act_always = true;
    chat.seed = seed;
    chat.temperature = 5.0;
    const Session::Reply reply = rig.session->chat(chat, nullptr);
    // Removes the repair again to judge what the model itself wrote; "\nACT:N:-" is 8 characters
    // long.
    const std::string generated = ends_with(reply.text, "\nACT:N:-") ? reply.text.substr(0, reply.text.size() - 8)
                                                                      : reply.text;
    // "x=" and "x x=" hold a labelled line, but "xx=" does not, since there the label follows
    // neither a space nor the start.
    const bool has_line = generated.rfind("x=", 0) == 0 || generated.find(" x=") != std::string::npos;
    SCOPED_TRACE(generated);
    // An unusable reply is neither repaired nor kept.
    EXPECT_EQ(generated != reply.text, !has_line && !native_rule_replace_all(generated));
    if (has_line) ++labelled;
    if (generated != reply.text) ++repaired;
  }
  // Both cases must have occurred among the 40 seeds, or the comparison in the loop would have
  // tested just one of them.
  EXPECT_GT(labelled, 0);
  EXPECT_GT(repaired, 0);
}

TEST(ChatTurn, RefusedStartStopsBeforeTheFirstToken) {
  FakeRig rig;
  EventLog log;
  log.refuse = static_cast<int>(Event::started);
  const Session::Reply reply = rig.session->chat(chat_turn("hello"), log.callback());
  EXPECT_TRUE(reply.cancelled);
  EXPECT_FALSE(reply.rejected);
  EXPECT_EQ(reply.generated, 0u);
  EXPECT_TRUE(reply.finished);
  // A turn stopped before its first token is still recorded, with "..." standing for the reply, so
  // the history keeps what the user said.
  EXPECT_EQ(rig.session->history().back().model, "...");
  EXPECT_EQ(log.events, (std::vector<Event>{Event::started, Event::end, Event::upkeep}));
  // The stop request must end with its turn, or it would carry over into the next one.
  EXPECT_FALSE(rig.session->stopping());
}

TEST(ChatTurn, SeededTurnsRepeatAndUnseededTurnsVary) {
  FakeRig rig;
  // An ephemeral turn, so that each call starts from the same conversation. A recorded turn would
  // change the prompt and with it the draws.
  Session::Chat chat = chat_turn("hello", false, 8);
  chat.temperature = 5.0;
  chat.seed = 0x123456789abcdefull;
  const std::string first = rig.session->chat(chat, nullptr).text;
  EXPECT_EQ(rig.session->chat(chat, nullptr).text, first);
  chat.fixed_seed = false;
  std::set<std::string> texts;
  for (int i = 0; i < 6; ++i) texts.insert(rig.session->chat(chat, nullptr).text);
  // More than one distinct text is enough, because two unseeded replies may coincide by chance.
  EXPECT_GT(texts.size(), 1u);
}

TEST(TurnRecording, PlainTurnsMoveTheConversationEntry) {
  FakeRig rig;
  const Session::Reply first = rig.session->chat(chat_turn("one"), nullptr);
  EXPECT_EQ(first.base.reused, rig.session->cache().covered("sys"));  // grown from the system turn
  EXPECT_TRUE(rig.session->cache().contains("sys"));
  rig.session->chat(chat_turn("two"), nullptr);
  ASSERT_EQ(rig.session->base_key(), "t2");
  rig.session->typing("three", false, nullptr, 2, std::nullopt);
  // Typing leaves two entries behind, the shared base "t3base" and the one under typing_key().
  // Both have to be there for the count below to mean anything.
  ASSERT_TRUE(rig.session->cache().contains("t3base"));
  ASSERT_FALSE(rig.session->typing_key().empty());
  const std::uint64_t dropped = rig.session->upkeep().evicted_commit;

  const Session::Reply third = rig.session->chat(chat_turn("something else"), nullptr);
  EXPECT_TRUE(third.finished);
  // The new text does not continue "three", so recording the turn drops both typing entries, which
  // the count shows as 2 more.
  EXPECT_EQ(rig.session->upkeep().evicted_commit, dropped + 2);
  EXPECT_FALSE(rig.session->cache().contains("t3base"));
  EXPECT_TRUE(rig.session->typing_key().empty());
  EXPECT_EQ(rig.session->base_key(), "t3");
  // The conversation has one entry, which moves on with each plain turn: "t3" takes the place of
  // "t2", and the pins follow it.
  EXPECT_FALSE(rig.session->cache().contains("t2"));
  EXPECT_EQ(pins_of(*rig.session), (std::set<std::string>{"sys", "t3"}));
  EXPECT_EQ(rig.session->history().size(), 3u);
  EXPECT_EQ(rig.session->history()[2].user, "something else");
}

TEST(TurnRecording, LiveTurnsRollAndAPlainTurnShedsTheRoll) {
  FakeRig rig;
  const std::uint64_t sys = rig.session->cache().covered("sys");
  const Session::Reply first = rig.session->chat(act_turn("one"), nullptr);
  // The first counter is the number of rolled turns since the last plain one: 1, then 2, then 0
  // after the plain turn. The second is the number of ids that the rolled conversation covers
  // beyond the system turn.
  EXPECT_EQ(first.state_counters[0], 1u);
  EXPECT_TRUE(rig.session->cache().contains("t1p"));
  EXPECT_EQ(rig.session->base_key(), "t1");
  EXPECT_EQ(first.state_counters[1], rig.session->cache().covered("t1") - sys);

  const Session::Reply second = rig.session->chat(act_turn("two"), nullptr);
  EXPECT_EQ(second.state_counters[0], 2u);
  // A rolled turn keeps two entries, the conversation "t1" and its prompt "t1p". The next turn
  // replaces both, and its own pair is pinned in their place.
  EXPECT_FALSE(rig.session->cache().contains("t1p"));
  EXPECT_FALSE(rig.session->cache().contains("t1"));
  EXPECT_TRUE(rig.session->cache().contains("t2p"));
  EXPECT_EQ(second.state_counters[1], rig.session->cache().covered("t2") - sys);
  EXPECT_EQ(pins_of(*rig.session), (std::set<std::string>{"sys", "t2", "t2p"}));

  const Session::Reply plain = rig.session->chat(chat_turn("three"), nullptr);
  // A plain turn cannot build on a rolled conversation as it stands, so it reports a rebuild,
  // clears both counters and leaves a single entry, "t3".
  EXPECT_TRUE(plain.state_rebuilt);
  EXPECT_EQ(plain.state_counters[0], 0u);
  EXPECT_EQ(plain.state_counters[1], 0u);
  EXPECT_EQ(rig.session->base_key(), "t3");
  EXPECT_EQ(pins_of(*rig.session), (std::set<std::string>{"sys", "t3"}));
  EXPECT_FALSE(rig.session->cache().contains("t2p"));
  EXPECT_EQ(rig.session->history().size(), 3u);
}

TEST(TurnRecording, RejectedReplyIsNotRecorded) {
  FakeRig rig;
  rig.session->typing("goodbye", false, nullptr, 2, std::nullopt);
  const std::string typing_key = rig.session->typing_key();
  // With a budget of 0 tokens, nothing follows the opening that `act_first` supplies.
  const Session::Reply reply = rig.session->chat(act_turn("hello", 0), nullptr);  // a bare "ACT:" is unusable
  EXPECT_TRUE(reply.rejected);
  EXPECT_FALSE(reply.finished);
  EXPECT_TRUE(rig.session->history().empty());
  EXPECT_FALSE(rig.session->cache().contains("t1p"));
  // The rejected turn uses up neither its number nor the typing entries: the next turn is still
  // the first, and what was typed can still serve it.
  EXPECT_TRUE(rig.session->cache().contains("t1base"));
  EXPECT_EQ(rig.session->typing_key(), typing_key);
  EXPECT_EQ(reply.base.tokens, 0u);
  EXPECT_EQ(reply.state_counters[0], 0u);
}

TEST(TurnRecording, CancelledReplyIsRecordedWithItsPart) {
  FakeRig rig;
  EventLog log;
  // Refuses the first piece, so the reply stops long before its 20 tokens.
  log.refuse = static_cast<int>(Event::piece);
  const Session::Reply reply = rig.session->chat(chat_turn("hello", true, 20), log.callback());
  EXPECT_TRUE(reply.cancelled);
  EXPECT_TRUE(reply.finished);
  EXPECT_LT(reply.generated, 20u);
  const std::string& recorded = rig.session->history().back().model;
  // The part that was generated is recorded with " ..." after it, or "..." alone when there is no
  // part to keep.
  EXPECT_TRUE(recorded == "..." || ends_with(recorded, " ...")) << recorded;
}

// A new conversation entry must be complete before it replaces the old one. If the session moved
// its key or history first, a failed feed would leave them naming an entry that does not exist.
TEST(TurnRecording, FailedFeedKeepsTheConversationUsable) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "rolled turn" : "plain turn");
    FakeRig rig;
    for (const char* text : {"one", "two"}) rig.session->chat(live ? act_turn(text) : chat_turn(text), nullptr);
    const std::string base_key = rig.session->base_key();
    const std::string base_text = rig.session->base_text();
    // The reply is done; the feed of the new conversation entry fails.
    const auto fail_after_reply = [&](Event event, std::string_view, const Session::Reply&) {
      // The end event comes after the reply and before the recording, so the failure hits the
      // recording alone.
      if (event == Event::end) rig.fail_forward = true;
      return true;
    };
    EXPECT_EQ(error_of([&] { rig.session->chat(live ? act_turn("three") : chat_turn("three"), fail_after_reply); }),
              "injected feed failure");
    rig.fail_forward = false;
    EXPECT_EQ(rig.session->base_key(), base_key);
    EXPECT_EQ(rig.session->base_text(), base_text);
    EXPECT_TRUE(rig.session->cache().contains(base_key));
    // The third exchange is lost with its entry. "four" then becomes the third, built on the
    // conversation of the first two.
    EXPECT_EQ(rig.session->history().size(), 2u);
    EXPECT_FALSE(rig.session->chatting());

    const Session::Reply next = rig.session->chat(chat_turn("four"), nullptr);
    EXPECT_TRUE(next.finished);
    EXPECT_EQ(rig.session->history().size(), 3u);
    const Session::Handover handover = rig.session->handover();
    EXPECT_EQ(handover.history.size(), 3u);
    // The handover must describe the same conversation as the live session, even after the
    // failure.
    EXPECT_EQ(handover.base.text, rig.session->base_text());
  }
}

// On the narrow model: what counts is the turns' bookkeeping, and its steps cost least.
TEST(TurnRecording, ThirtyFiveTurnsOnTheTinyModel) {
  // The history may grow to 24 + 8 = 32 exchanges. The 33rd takes it over the limit and cuts it
  // back to 24, so trimming happens once in a while and not on every turn.
  SessionLimits limits;
  limits.keep = 24;
  limits.slack = 8;
  Session::Handover handover;
  std::vector<Session::Exchange> history;
  std::string base_text;
  {
    GgufRig rig(4096, limits, 2, "narrow.gguf");
    for (int turn = 1; turn <= 35; ++turn) {
      SCOPED_TRACE(turn);
      EventLog log;
      const Session::Reply reply =
          rig.session->chat(chat_turn("turn " + std::to_string(turn), true, 4), log.callback());
      ASSERT_TRUE(reply.finished) << reply.text;
      // The expected order is built from the pieces that did arrive, since their number depends on
      // the reply. The trim is reported after the upkeep, so it belongs to the work that follows a
      // turn.
      std::vector<Event> order = {Event::started};
      for (std::size_t i = 0; i < log.pieces.size(); ++i) order.push_back(Event::piece);
      order.push_back(Event::end);
      order.push_back(Event::upkeep);
      if (turn == 33) order.push_back(Event::history_trimmed);
      EXPECT_EQ(log.events, order);
      EXPECT_EQ(reply.history, turn == 33 ? 24u : 0u);
      EXPECT_EQ(rig.session->history().size(), turn < 33 ? static_cast<std::size_t>(turn) : 24u + (turn - 33));
    }
    // After turn 33 the newest 24 exchanges are turns 10 to 33. Turns 34 and 35 bring them to 26,
    // and the key "t26" follows that length, not the number of turns held.
    EXPECT_EQ(rig.session->history().front().user, "turn 10");
    EXPECT_EQ(rig.session->base_key(), "t26");
    // Copies, because the rig and its session are gone at the end of this block.
    handover = rig.session->handover();
    history = rig.session->history();
    base_text = rig.session->base_text();
  }  // the model is unloaded with its context

  EXPECT_FALSE(handover.pending);
  SessionLimits fresh;
  // Limits that differ on purpose: the restore has to bring back 24 and 8 from the handover. Were
  // these kept, the history would be cut to a single exchange.
  fresh.system = "";
  fresh.keep = 1;
  fresh.slack = 0;
  GgufRig reloaded(4096, fresh, 2, "narrow.gguf");
  reloaded.session->restore(handover);
  ASSERT_EQ(reloaded.session->history().size(), history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(reloaded.session->history()[i].user, history[i].user);
    EXPECT_EQ(reloaded.session->history()[i].model, history[i].model);
  }
  EXPECT_EQ(reloaded.session->base_key(), "t26");
  EXPECT_EQ(reloaded.session->base_text(), base_text);
  EXPECT_EQ(reloaded.session->keep(), 24);
  EXPECT_EQ(reloaded.session->slack(), 8);
  const std::uint64_t covered = reloaded.session->cache().covered("t26");
  const Session::Reply after = reloaded.session->chat(chat_turn("back again", true, 4), nullptr);
  EXPECT_TRUE(after.finished);
  // The restored entry is really used: the turn starts from all that "t26" covers instead of
  // feeding the conversation again.
  EXPECT_EQ(after.reused_tokens, covered);
  EXPECT_EQ(reloaded.session->history().size(), 27u);
}

TEST(TurnRecording, ConversationThatOutgrowsTheContextCompacts) {
  // A context this small fills up within the 40 turns. Replies of full length alone would come to
  // 40 × 24 = 960 tokens.
  FakeRig rig(640);
  int compactions = 0;
  for (int turn = 1; turn <= 40; ++turn) {
    SCOPED_TRACE(turn);
    EventLog log;
    Session::Reply reply;
    // An ASSERT on the empty error text: outgrowing the context must shorten the history and not
    // fail the turn.
    ASSERT_EQ(error_of([&] {
                reply = rig.session->chat(chat_turn("a longer line of words, turn " + std::to_string(turn), true, 24),
                                          log.callback());
              }),
              "");
    ASSERT_TRUE(reply.finished);
    ASSERT_GE(log.events.size(), 2u);
    // A count other than 0 marks a turn that trimmed the history. Here the trim comes before the
    // reply, to make room for it, while the trim by the history limit in the test above follows
    // the recording.
    if (reply.history != 0) {
      ++compactions;
      EXPECT_EQ(log.events[1], Event::history_trimmed);  // right after the turn started
      EXPECT_GE(reply.history, 1u);
    }
    EXPECT_LE(reply.context_tokens, 640u);
  }
  // Without this, a conversation that happened to fit would pass the test without having compacted
  // once.
  EXPECT_GT(compactions, 0);
}

}  // namespace
}  // namespace quorin::llama
