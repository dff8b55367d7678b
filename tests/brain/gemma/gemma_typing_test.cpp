// The typing prefill on the tiny E4B model: the base cut after the last
// "HUMAN" label, block and words, extension of the previous typing prefix,
// replacement when an earlier character changes, cached repeats, the refusals
// that never wait for the session, and a chat that starts from the prefix.
#include "tests/brain/gemma/session_fixture.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace engine_testing;

constexpr std::size_t kNoLimit = ~std::size_t{0};

TEST(GemmaTyping, BlockWordsExtendReplaceAndCached) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  const std::string head = s.history_text() + "<|turn>user\n";

  const brain::Typing first = s.typing("CONTEXT\nHUMAN: 12", false, {}, kNoLimit, std::nullopt);
  ASSERT_FALSE(first.failed) << first.message;
  EXPECT_EQ(first.how, "block+words");
  EXPECT_EQ(first.key, "t1typing1");
  EXPECT_EQ(s.typing_key(), "t1typing1");
  EXPECT_EQ(s.prefixes().entry("t1base").text, head + "CONTEXT\nHUMAN");
  // Both prefills of the call: everything after "sys".
  EXPECT_EQ(first.computed_tokens, first.tokens - s.prefixes().length("sys"));
  EXPECT_TRUE(caches_empty(*rig.model));

  const brain::Typing grown = s.typing("CONTEXT\nHUMAN: 123", false, {}, kNoLimit, std::nullopt);
  ASSERT_FALSE(grown.failed) << grown.message;
  EXPECT_EQ(grown.how, "extend");
  EXPECT_EQ(grown.key, "t1typing2");
  EXPECT_EQ(grown.computed_tokens, 1u);
  EXPECT_EQ(grown.reused_tokens, first.tokens);
  EXPECT_FALSE(s.prefixes().contains("t1typing1"));
  EXPECT_TRUE(s.prefixes().contains("t1base"));

  const std::uint64_t discarded = s.typing_discarded();
  const brain::Typing changed = s.typing("CONTEXT\nHUMAN: 193", false, {}, kNoLimit, std::nullopt);
  ASSERT_FALSE(changed.failed) << changed.message;
  EXPECT_EQ(changed.how, "words");
  EXPECT_EQ(changed.key, "t1typing3");
  EXPECT_EQ(s.typing_discarded(), discarded + 1);
  EXPECT_FALSE(s.prefixes().contains("t1typing2"));
  EXPECT_EQ(changed.reused_tokens, s.prefixes().length("t1base"));

  const brain::Typing again = s.typing("CONTEXT\nHUMAN: 193", false, {}, kNoLimit, std::nullopt);
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.how, "cached");
  EXPECT_EQ(again.computed_tokens, 0u);
  EXPECT_EQ(again.key, "t1typing3");

  // The chat of the typed words starts from the typing prefix and consumes it.
  const GemmaSession::Reply reply = s.chat(chat_request("CONTEXT\nHUMAN: 193", 10), {});
  EXPECT_TRUE(reply.prefilled);
  EXPECT_EQ(reply.reused_tokens, again.tokens);
  EXPECT_TRUE(s.typing_key().empty());
  EXPECT_FALSE(s.prefixes().contains("t1typing3"));
  EXPECT_FALSE(s.prefixes().contains("t1base"));
}

TEST(GemmaTyping, TheBaseCutWithoutALabelAndAfterTheSecondLabel) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  const std::string head = s.history_text() + "<|turn>user\n";

  const brain::Typing block = s.typing("1234", false, {}, kNoLimit, std::nullopt);
  EXPECT_EQ(block.how, "block");
  EXPECT_EQ(block.key, "t1base");
  EXPECT_EQ(s.typing("1234", false, {}, kNoLimit, std::nullopt).how, "cached");
  const brain::Typing longer = s.typing("12345", false, {}, kNoLimit, std::nullopt);
  EXPECT_EQ(longer.how, "block");
  EXPECT_EQ(s.prefixes().entry("t1base").text, head + "12345");
  EXPECT_TRUE(s.typing_key().empty());

  s.typing("HUMAN: 1\nHUMAN: 2", false, {}, kNoLimit, std::nullopt);
  EXPECT_EQ(s.prefixes().entry("t1base").text, head + "HUMAN: 1\nHUMAN");
  // A text at the size limit is cut at the limit instead.
  s.typing("HUMAN: 1\nHUMAN: 3", false, {}, 4, std::nullopt);
  EXPECT_EQ(s.prefixes().entry("t1base").text, head + "HUMA");
}

TEST(GemmaTyping, RefusalsAndTheRuleTail) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  EXPECT_EQ(s.typing("1", false, [] { return true; }, kNoLimit, std::nullopt).message, "prefill cancelled");
  s.busy = true;
  EXPECT_EQ(s.typing("1", false, {}, kNoLimit, std::nullopt).message, "chat in progress");
  s.busy = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex());
    const std::uint64_t epoch = s.review_epoch.load();
    EXPECT_EQ(s.typing("1", false, {}, kNoLimit, std::nullopt).message, "model busy");
    EXPECT_EQ(s.review_epoch.load(), epoch + 1);  // a prefill that is not idle preempts reviews first
    EXPECT_EQ(s.typing("1", true, {}, kNoLimit, std::nullopt).message, "model busy");
    EXPECT_EQ(s.review_epoch.load(), epoch + 1);
  }
  const brain::Typing stripped = s.typing("\x01\x02<bos>", false, {}, kNoLimit, std::nullopt);
  EXPECT_TRUE(stripped.failed);
  EXPECT_EQ(stripped.message, "");

  // Cancelled between chunks: nothing stored.
  int asked = 0;
  const brain::Typing cut = s.typing(digits(1200), true, [&] { return ++asked > 1; }, kNoLimit, std::nullopt);
  EXPECT_EQ(cut.message, "prefill cancelled");
  EXPECT_FALSE(s.prefixes().contains("t1base"));
  EXPECT_TRUE(caches_empty(*rig.model));

  // Too long for the context: the typing prefixes are discarded.
  s.typing("HUMAN: 1", false, {}, kNoLimit, std::nullopt);
  const brain::Typing huge = s.typing(digits(2100), false, {}, kNoLimit, std::nullopt);
  EXPECT_EQ(huge.message, "Gemma prefix plus reply budget exceeds context capacity");
  EXPECT_TRUE(s.typing_key().empty());
  EXPECT_FALSE(s.prefixes().contains("t1base"));

  struct Row {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Row table[] = {
      {"empty", "", ""},
      {"only stripped code points", "\x01\x02", ""},
      {"a trailing control after a two-byte letter", "caf\xC3\xA9\x07", "caf\xC3\xA9"},
      {"nothing to trim", "hi there", "hi there"},
  };
  for (const Row& row : table) EXPECT_EQ(trim_rule_tail(row.text), row.trimmed) << row.name;
}

TEST(GemmaTyping, LiveDataPrefillsTheWorldStateAsTheBase) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  brain::WorkerLive live{"WORLD\nmood=calm\n", std::nullopt};
  const brain::Typing p = s.typing("look 1", false, {}, kNoLimit, live);
  ASSERT_FALSE(p.failed) << p.message;
  EXPECT_EQ(p.how, "block+words");
  const std::string head = s.history_text() + "<|turn>user\n";
  EXPECT_EQ(s.prefixes().entry("t1base").text, head + live.state);
  EXPECT_EQ(s.prefixes().entry(p.key).text, head + live.state + "look 1");
  EXPECT_EQ(p.bookkeeping[0], 0u);

  // The live chat of the same words reuses it.
  GemmaSession::Chat c = chat_request("look 1", 10);
  c.has_live = true;
  c.live_state = live.state;
  const GemmaSession::Reply r = s.chat(c, {});
  EXPECT_TRUE(r.prefilled);
  EXPECT_EQ(r.state_counters[0], r.finished ? 1u : 0u);
}

}  // namespace
}  // namespace quorin
