// A scripted conversation on the tiny E4B model: kept and ephemeral turns with
// their prefix keys and pins, the events in order, compaction after the slack
// and the capacity recovery, live turns with their keys, shedding and an
// interruption note, context installation, and export and restore into a new
// model giving the same seeded reply as a session that never unloaded.
#include "brain/api/prompt_turn.h"
#include "tests/brain/gemma/session_fixture.h"
#include "text/chat_template.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace engine_testing;

std::string history_of(const std::vector<GemmaSession::Exchange>& exchanges, const std::string& start) {
  std::string text = start;
  for (const auto& e : exchanges) text = append_exchange(text, ChatExchange{e.user, e.model});
  return text;
}

TEST(GemmaSession, ConstructionRefusals) {
  auto e4b = e4b_model(1024);
  auto plain = tiny_model(1024);
  const std::vector<std::int32_t> eos = {kEos};
  struct Row {
    const char* name;
    GemmaModel* model;
    std::int32_t keep;
    std::int32_t slack;
    std::uint64_t budget;
    const char* error;
  };
  const Row table[] = {
      {"target-only over a model without E4B", plain.get(), 24, 8, kLargeBudget, "Invalid session decoder owner"},
      {"keep 0", e4b.get(), 0, 8, kLargeBudget, "Invalid session limits"},
      {"keep 1025", e4b.get(), 1025, 8, kLargeBudget, "Invalid session limits"},
      {"slack -1", e4b.get(), 24, -1, kLargeBudget, "Invalid session limits"},
      {"slack 1025", e4b.get(), 24, 1025, kLargeBudget, "Invalid session limits"},
      {"budget 0", e4b.get(), 24, 8, 0, "Invalid session limits"},
      {"budget at 2^64 - 2^31", e4b.get(), 24, 8, ~std::uint64_t{0} - (std::uint64_t{1} << 31) + 1,
       "Invalid session limits"},
  };
  for (const Row& row : table) {
    EXPECT_EQ(error_of([&] { GemmaSession s(*row.model, policy(), tokenizer(), eos, kSystem, row.keep, row.slack,
                                            row.budget, 0); }),
              row.error)
        << row.name;
  }
  GemmaSession s(*e4b, policy(), tokenizer(), eos, kSystem, 1024, 0, 1000, 0);
  std::lock_guard<std::mutex> lock(s.mutex());
  EXPECT_EQ(s.upkeep().ceiling, 1000u + (std::uint64_t{1} << 31));
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys"}));
  EXPECT_EQ(s.history_text(), wrap_chat_turn(kSystem));
}

TEST(GemmaSession, KeptAndEphemeralTurnsWithTheirKeysAndEvents) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  EXPECT_EQ(error_of([&] { s.chat(chat_request("hi", 262145), {}); }), "Invalid chat options");
  GemmaSession::Chat nan = chat_request("hi");
  nan.temperature = std::nan("");
  EXPECT_EQ(error_of([&] { s.chat(nan, {}); }), "Invalid chat options");

  Recorded first;
  const GemmaSession::Reply a = s.chat(chat_request("hello there", 12), recorder(first));
  ASSERT_FALSE(a.rejected) << a.text;
  EXPECT_TRUE(a.finished);
  EXPECT_EQ(squeezed(first.events), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(first.pieces, a.text);
  EXPECT_EQ(a.context_tokens, a.generated + a.prompt_tokens + 1);
  EXPECT_EQ(a.reused_tokens, s.prefixes().length("sys"));
  EXPECT_EQ(a.state_counters[2], a.computed_tokens + a.history_fill.added);
  ASSERT_EQ(s.history().size(), 1u);
  EXPECT_EQ(s.history()[0].user, "hello there");
  EXPECT_EQ(s.history_key(), "t1");
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys", "t1"}));
  EXPECT_EQ(sorted_pins(s), (std::vector<std::string>{"sys", "t1"}));
  EXPECT_EQ(s.history_text(), history_of(s.history(), wrap_chat_turn(kSystem)));
  EXPECT_TRUE(caches_empty(*rig.model));

  const GemmaSession::Reply b = s.chat(chat_request("how are you today", 12, 9), {});
  ASSERT_FALSE(b.rejected) << b.text;
  EXPECT_EQ(s.history_key(), "t2");
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys", "t2"}));
  EXPECT_EQ(b.reused_tokens, a.history_fill.total);

  // An ephemeral turn leaves history, keys and pins as they were.
  GemmaSession::Chat passing = chat_request("just a thought", 8);
  passing.keep = false;
  const GemmaSession::Reply c = s.chat(passing, {});
  EXPECT_FALSE(c.finished);
  EXPECT_EQ(s.history().size(), 2u);
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys", "t2"}));
  EXPECT_EQ(sorted_pins(s), (std::vector<std::string>{"sys", "t2"}));

  // A callback that refuses the first piece stops the reply; a stopped reply is committed.
  int pieces = 0;
  const GemmaSession::Reply d = s.chat(chat_request("tell me about the stars", 30), [&](auto e, auto, const auto&) {
    if (e == GemmaSession::Event::piece) ++pieces;
    return e != GemmaSession::Event::piece;
  });
  EXPECT_TRUE(d.cancelled);
  EXPECT_FALSE(d.rejected);
  EXPECT_TRUE(d.finished);
  EXPECT_LE(d.generated, 2u);
  EXPECT_EQ(s.history().size(), 3u);
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.stop);
}

TEST(GemmaSession, HistoryOverTheSlackIsCompactedAfterTheCommit) {
  SessionRig rig = session_rig(2048, 2, 1);
  GemmaSession& s = *rig.session;
  std::vector<GemmaSession::Exchange> three = {{"one", "first"}, {"two", "second"}, {"three", "third"}};
  s.set_context(GemmaContext{kSystem, three, 2, 1, 0});
  EXPECT_EQ(s.history_key(), "t3");
  Recorded r;
  const GemmaSession::Reply reply = s.chat(chat_request("four", 10), recorder(r));
  ASSERT_TRUE(reply.finished) << reply.text;
  EXPECT_EQ(squeezed(r.events), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(reply.kept_exchanges, 2u);
  ASSERT_EQ(s.history().size(), 2u);
  EXPECT_EQ(s.history()[0].user, "three");
  EXPECT_EQ(s.history_key(), "t2");
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys", "t2"}));
}

TEST(GemmaSession, APromptThatDoesNotFitCompactsTheHistoryOnce) {
  SessionRig rig = session_rig(1024);
  GemmaSession& s = *rig.session;
  std::vector<GemmaSession::Exchange> long_ones;
  for (int i = 0; i < 4; ++i) long_ones.push_back({digits(150, i), "fine"});
  s.set_context(GemmaContext{kSystem, long_ones, 24, 8, 0});

  // The same prompt in an ephemeral turn: the error reaches the caller, nothing is left behind.
  GemmaSession::Chat passing = chat_request(digits(300), 50);
  passing.keep = false;
  EXPECT_THROW(s.chat(passing, {}), GemmaPrefixCache::Capacity);
  EXPECT_FALSE(s.prefixes().contains("ephemeral"));
  EXPECT_EQ(s.history().size(), 4u);

  Recorded r;
  const GemmaSession::Reply reply = s.chat(chat_request(digits(300), 50), recorder(r));
  ASSERT_GE(r.events.size(), 3u);
  EXPECT_EQ(r.events[0], 0);
  EXPECT_EQ(r.events[1], 4);
  EXPECT_GE(reply.kept_exchanges, 1u);
  EXPECT_LT(reply.kept_exchanges, 4u);
  ASSERT_TRUE(reply.finished) << reply.text;
  EXPECT_EQ(s.history().size(), reply.kept_exchanges + 1);
  EXPECT_EQ(s.history().back().user, digits(300));
  EXPECT_TRUE(caches_empty(*rig.model));

  // When even the system turn and the words leave no room, the error reaches the caller.
  EXPECT_THROW(s.chat(chat_request(digits(1100), 10), {}), GemmaPrefixCache::Capacity);
}

TEST(GemmaSession, LiveTurnsKeepTheirPromptsThenShedToWordsOnly) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  GemmaSession::Chat one = chat_request("what do you see", 12);
  one.has_live = true;
  one.live_state = "WORLD\nmood=calm\nlight=on\n";
  one.reply_key = "a";
  const GemmaSession::Reply r1 = s.chat(one, {});
  ASSERT_TRUE(r1.finished) << r1.text;
  EXPECT_EQ(r1.state_counters[0], 1u);
  EXPECT_EQ(s.history_key(), "t1");
  EXPECT_EQ(s.last_turn_key(), "t1p");
  EXPECT_EQ(s.base_key(), "sys");
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys", "t1", "t1p"}));
  EXPECT_EQ(sorted_pins(s), (std::vector<std::string>{"sys", "t1", "t1p"}));
  EXPECT_EQ(r1.state_counters[1], s.prefixes().length("t1") - s.prefixes().length("sys"));
  // The first live turn places the whole state before the words.
  EXPECT_EQ(s.history()[0].user, one.live_state + "what do you see");

  // The second carries only what changed, on top of the first turn's prompt and
  // reply; an interruption note for the first turn cuts its reply.
  GemmaSession::Chat two = chat_request("and now", 12, 8);
  two.has_live = true;
  two.live_state = "WORLD\nmood=happy\nlight=on\n";
  two.reply_key = "b";
  two.live_reply = brain::SessionChat::LiveReply{"a", 0.3};
  const std::string first_reply = s.history()[0].model;
  const GemmaSession::Reply r2 = s.chat(two, {});
  ASSERT_TRUE(r2.finished) << r2.text;
  EXPECT_TRUE(r2.reply_marked);
  EXPECT_EQ(s.history()[0].model, mark_interrupted(first_reply, 0.3));
  EXPECT_EQ(r2.state_counters[0], 2u);
  EXPECT_EQ(s.history_key(), "t2");
  EXPECT_EQ(s.last_turn_key(), "t2p");
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys", "t2", "t2p"}));
  EXPECT_NE(s.history()[1].user.find("mood=happy"), std::string::npos);
  EXPECT_EQ(s.history()[1].user.find("light=on"), std::string::npos);

  // A note for a turn that is not the last, or a second note, changes nothing.
  GemmaSession::Chat three = chat_request("still there", 12, 3);
  three.has_live = true;
  three.live_state = two.live_state;
  three.reply_key = "c";
  three.live_reply = brain::SessionChat::LiveReply{"a", 0.1};
  const GemmaSession::Reply r3 = s.chat(three, {});
  ASSERT_TRUE(r3.finished) << r3.text;
  EXPECT_FALSE(r3.reply_marked);
  EXPECT_EQ(s.live_turns(), 3u);

  // A plain turn sheds the live run to words only, then appends its exchange.
  const GemmaSession::Reply plain = s.chat(chat_request("bye", 10, 4), {});
  ASSERT_TRUE(plain.finished) << plain.text;
  EXPECT_TRUE(plain.state_rebuilt);
  EXPECT_EQ(plain.state_counters[0], 0u);
  EXPECT_EQ(s.history().size(), 4u);
  EXPECT_EQ(s.history_key(), "t4");
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys", "t4"}));
  EXPECT_EQ(s.history_text(), history_of(s.history(), wrap_chat_turn(kSystem)));
  EXPECT_TRUE(caches_empty(*rig.model));
}

TEST(GemmaSession, ARestartedWorldLogShedsAOneTurnRunOnItsBase) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  GemmaSession::Chat one = chat_request("look", 10);
  one.has_live = true;
  one.live_state = "WORLD\nmood=calm\n";
  one.reply_key = "a";
  ASSERT_TRUE(s.chat(one, {}).finished);
  // Falling asleep cannot be appended: the log restarts and the one-turn run is shed.
  GemmaSession::Chat two = chat_request("sleep well", 10, 6);
  two.has_live = true;
  two.live_state = "WORLD\nmood=asleep\n";
  two.reply_key = "b";
  const GemmaSession::Reply r = s.chat(two, {});
  ASSERT_TRUE(r.finished) << r.text;
  EXPECT_TRUE(r.state_rebuilt);
  EXPECT_EQ(r.rebuild_reason, "sleep changed");
  EXPECT_EQ(r.state_counters[0], 1u);
  EXPECT_EQ(s.base_key(), "t1w");
  EXPECT_FALSE(s.prefixes().contains("t1wh"));
  EXPECT_EQ(s.history()[0].user, one.live_state + "look");
  EXPECT_EQ(s.history()[1].user, two.live_state + "sleep well");
}

TEST(GemmaSession, ContextInstallationAndCompactionRefuseAndRollBack) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  std::vector<GemmaSession::Exchange> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"q" + std::to_string(i), "a" + std::to_string(i)});
  s.set_context(GemmaContext{kSystem, ten, 24, 8, 0});
  EXPECT_EQ(s.history_key(), "t10");

  std::vector<GemmaSession::Exchange> too_many(1025, GemmaSession::Exchange{"q", "a"});
  const std::string long_text(24001, 'x');
  struct Row {
    const char* name;
    GemmaContext context;
  };
  const Row table[] = {
      {"mode 3", GemmaContext{kSystem, {}, 24, 8, 3}},
      {"keep 0", GemmaContext{kSystem, {}, 0, 8, 0}},
      {"keep 1025", GemmaContext{kSystem, {}, 1025, 8, 0}},
      {"slack 1025", GemmaContext{kSystem, {}, 24, 1025, 0}},
      {"1025 exchanges", GemmaContext{kSystem, too_many, 24, 8, 0}},
      {"24001 code points in mode 0", GemmaContext{long_text, {}, 24, 8, 0}},
  };
  for (const Row& row : table) {
    EXPECT_EQ(error_of([&] { s.set_context(row.context); }), "Invalid conversation context") << row.name;
  }
  EXPECT_EQ(s.history().size(), 10u);

  std::unique_lock<std::mutex> lock(s.mutex());
  EXPECT_EQ(error_of([&] { s.compact(3, true, long_text); }), "Invalid maintenance system text");
  EXPECT_EQ(s.history().size(), 10u);
  s.compact(3, true, std::string(kSystem));
  EXPECT_EQ(s.history().size(), 3u);
  EXPECT_EQ(s.history()[0].user, "q7");
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys", "t3"}));
  s.compact(0, true, std::string("You are someone else."));
  EXPECT_EQ(s.system_text(), "You are someone else.");
  EXPECT_EQ(s.history_key(), "sys");
  EXPECT_EQ(s.history_text(), wrap_chat_turn("You are someone else."));
  lock.unlock();

  const GemmaContext c = s.context();
  EXPECT_EQ(c.text, "You are someone else.");
  EXPECT_TRUE(c.entries.empty());
}

TEST(GemmaSession, GameTurnsWithoutAnActionLineGetTheNoActionLine) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  s.set_context(GemmaContext{kSystem, {}, 24, 8, 1});
  EXPECT_EQ(s.mode(), 1u);
  GemmaSession::Chat words = chat_request("hello there", 12);
  words.act_check = true;
  Recorded r;
  const GemmaSession::Reply a = s.chat(words, recorder(r));
  ASSERT_TRUE(a.text.ends_with("\nACT:N:-")) << a.text;
  EXPECT_EQ(r.pieces, a.text);
  EXPECT_EQ(r.events[r.events.size() - (a.finished ? 3 : 2)], 1);  // the line is a piece of its own

  GemmaSession::Chat acting = chat_request("follow me", 6, 3);
  acting.act_check = true;
  acting.act_first = true;
  const GemmaSession::Reply b = s.chat(acting, {});
  EXPECT_TRUE(b.text.starts_with("ACT:"));
  EXPECT_FALSE(b.text.ends_with("\nACT:N:-"));

  // In the plain conversation the line is added only when asked for always.
  s.set_context(GemmaContext{kSystem, {}, 24, 8, 0});
  const GemmaSession::Reply c = s.chat(words, {});
  EXPECT_FALSE(c.text.ends_with("\nACT:N:-"));
  words.act_always = true;
  const GemmaSession::Reply d = s.chat(words, {});
  EXPECT_TRUE(d.text.ends_with("\nACT:N:-")) << d.text;
}

TEST(GemmaSession, ACompactionThatDoesNotFitDropsTheOldestExchangesFirst) {
  SessionRig rig = session_rig(1024);
  GemmaSession& s = *rig.session;
  std::vector<GemmaSession::Exchange> three;
  for (int i = 0; i < 3; ++i) three.push_back({digits(250, i), "ok"});
  s.set_context(GemmaContext{kSystem, three, 24, 8, 0});
  std::unique_lock<std::mutex> lock(s.mutex());
  // A system text of some 500 tokens leaves room for one exchange only.
  const std::string longer = std::string(kSystem) + " " + digits(500);
  s.compact(3, true, longer);
  ASSERT_EQ(s.history().size(), 1u);
  EXPECT_EQ(s.history()[0].user, digits(250, 2));
  EXPECT_EQ(s.history_key(), "t1");
  EXPECT_EQ(s.system_text(), longer);
  // Not even the system turn fits: nothing changes.
  EXPECT_THROW(s.compact(3, true, std::string(kSystem) + " " + digits(1100)), GemmaPrefixCache::Capacity);
  EXPECT_EQ(s.system_text(), longer);
  EXPECT_EQ(s.history_key(), "t1");
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys", "t1"}));
  EXPECT_TRUE(caches_empty(*rig.model));
}

TEST(GemmaSession, ExportAndRestoreIntoANewModelGiveTheSameSeededReply) {
  SessionRig kept = session_rig();
  ASSERT_TRUE(kept.session->chat(chat_request("hello there", 12), {}).finished);
  ASSERT_TRUE(kept.session->chat(chat_request("how are you", 12, 9), {}).finished);
  const GemmaSession::State state = kept.session->export_state();
  EXPECT_EQ(state.history_key, "t2");
  EXPECT_FALSE(state.live);
  ASSERT_TRUE(state.sys_prefix);

  SessionRig fresh = session_rig();
  fresh.session->restore(state);
  EXPECT_EQ(fresh.session->history_key(), "t2");
  EXPECT_EQ(fresh.session->history_text(), kept.session->history_text());
  EXPECT_EQ(sorted_keys(*fresh.session), (std::vector<std::string>{"sys", "t2"}));
  EXPECT_TRUE(same_caches(fresh.session->prefixes().entry("t2").snapshot.caches,
                          kept.session->prefixes().entry("t2").snapshot.caches));

  const GemmaSession::Chat next = chat_request("tell me a story", 16, 77);
  const GemmaSession::Reply a = kept.session->chat(next, {});
  const GemmaSession::Reply b = fresh.session->chat(next, {});
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.generated, b.generated);
  EXPECT_EQ(kept.session->history_text(), fresh.session->history_text());

  // A live run cannot be replayed: the restore rebuilds the history.
  GemmaSession::Chat live = chat_request("what now", 10, 3);
  live.has_live = true;
  live.live_state = "WORLD\nmood=calm\n";
  ASSERT_TRUE(kept.session->chat(live, {}).finished);
  const GemmaSession::State live_state = kept.session->export_state();
  EXPECT_TRUE(live_state.live);
  fresh.session->restore(live_state);
  EXPECT_EQ(fresh.session->history_key(), "t4");
  EXPECT_EQ(fresh.session->live_turns(), 0u);
  EXPECT_EQ(fresh.session->history_text(), history_of(fresh.session->history(), wrap_chat_turn(kSystem)));
}

TEST(GemmaSession, UpkeepOverTheBudgetDropsOnlyUnpinnedPrefixes) {
  SessionRig rig = session_rig(2048, 24, 8, 1);
  GemmaSession& s = *rig.session;
  const brain::Typing p = s.typing("HUMAN: 12", false, {}, ~std::size_t{0}, std::nullopt);
  EXPECT_FALSE(p.failed) << p.message;
  std::lock_guard<std::mutex> lock(s.mutex());
  const GemmaSession::MemoryReport r = s.upkeep();
  EXPECT_EQ(r.budget, 1u);
  EXPECT_GE(r.evicted_pressure + r.evicted_budget, 2u);  // the typing run's base and words
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"sys"}));
  EXPECT_TRUE(s.typing_key().empty());
  EXPECT_GT(r.footprint, 0u);
  EXPECT_EQ(r.own, r.active + r.cache);
}

TEST(GemmaSession, TheFullModelDecodesWithItsDrafterOrItsFallbackKernel) {
  auto model = tiny_model(2048);
  auto e4b = e4b_model(1024);
  auto drafter = GemmaDrafterTestAccess::drafter(variant_fixture::drafter_folder(), variant_fixture::drafter_dims());
  GemmaFallback fallback(*model, rows());
  auto other = tiny_model(1024);
  GemmaFallback foreign(*other, rows());
  const std::vector<std::int32_t> eos = {kEos};
  EXPECT_EQ(error_of([&] { GemmaSession s(*e4b, *drafter, policy(), tokenizer(), eos, kSystem, 24, 8, kLargeBudget, 0); }),
            "Invalid session decoder owner");
  EXPECT_EQ(error_of([&] { GemmaSession s(*model, foreign, policy(), tokenizer(), eos, kSystem, 24, 8, kLargeBudget, 0); }),
            "Invalid session decoder owner");

  GemmaSession speculative(*model, *drafter, policy(), tokenizer(), eos, kSystem, 24, 8, kLargeBudget, 0);
  // The full model's turns come from the stored template pieces.
  EXPECT_EQ(speculative.format_turn("P", "words", true), open_turn("P", "words", true));
  Recorded r;
  const GemmaSession::Reply a = speculative.chat(chat_request("hello there", 12), recorder(r));
  EXPECT_GT(a.generated, 0u);
  EXPECT_EQ(r.pieces, a.text);
  EXPECT_EQ(speculative.history().size(), a.finished ? 1u : 0u);
  EXPECT_TRUE(caches_empty(*model));

  GemmaSession kernel(*model, fallback, policy(), tokenizer(), eos, kSystem, 24, 8, kLargeBudget, 0);
  GemmaSession::Chat no_top_p = chat_request("hello there", 12);
  no_top_p.top_p = 0;
  EXPECT_EQ(error_of([&] { kernel.chat(no_top_p, {}); }), "Invalid chat options");
  GemmaSession::Chat nucleus = chat_request("hello there", 12);
  nucleus.top_p = 0.9;
  const GemmaSession::Reply b = kernel.chat(nucleus, {});
  EXPECT_GT(b.generated, 0u);
  EXPECT_TRUE(caches_empty(*model));
}

TEST(GemmaSessionHelpers, Utf8PrefixAndFootprint) {
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "\xC3\xA9";
  EXPECT_EQ(utf8_prefix(two_hundred), two_hundred);
  EXPECT_EQ(utf8_prefix(two_hundred + "x"), two_hundred);
  EXPECT_EQ(utf8_prefix("abc"), "abc");
  EXPECT_GT(process_footprint(), 0u);
}

}  // namespace
}  // namespace quorin
