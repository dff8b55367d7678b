/*
 * Tests how a CachedMemoryStore turns what it hears into records and which of them reach the
 * prompt. observe() and remember_world() add to the live records, while savedText is a frozen copy
 * that changes at set points, such as construction or set_personality(). recall() supplies what
 * the frozen copy lacks, system_tail() joins it to the personality, and answer_memory_question()
 * answers from a record whose line the prompt already shows. The order of calls therefore matters:
 * a memory observed after the copy was taken is live but not yet saved.
 */
#include "memory/cached_memory_store.h"
#include "memory/memory_files.h"
#include "memory_test_support.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quorin {
namespace {

using memory_test::plain_options;
using memory_test::record;

// Opens every non-empty saved text. It is two lines and 60 bytes, which count towards the limits
// tested below.
constexpr std::u16string_view kHeader = u"END OF EXAMPLES\nACTUAL SAVED MEMORIES FOR THIS CONVERSATION\n";

std::size_t line_count(std::u16string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), u'\n')); }

TEST(CachedMemoryExtraction, PetsAndLearning) {
  struct Row {
    const char* name;
    std::u16string utterance;
    std::u16string key;  // empty: nothing stored
    std::u16string text;
    std::int32_t importance;
  };
  // Pets end up at importance 5, while learning a language stays at 3. The whole utterance is kept
  // as the text, with a leading "Actually," too. Questions and imagined cases must leave no
  // record, but a pet called Ignore is a name like another.
  const Row rows[] = {
      {"dog_raised_to_core", u"I have a dog called Rex.", u"human:dog", u"I have a dog called Rex.", 5},
      {"cat_keeps_correction_word", u"Actually, I have a cat named Momo.", u"human:cat",
       u"Actually, I have a cat named Momo.", 5},
      {"unicode_name", u"I have a cat named Zo\u00eb.", u"human:cat", u"I have a cat named Zo\u00eb.", 5},
      {"learning", u"I started learning Spanish.", u"human:learning:spanish", u"I started learning Spanish.", 3},
      {"question", u"Do I have a dog named Rex?", u"", u"", 0},
      {"hypothetical", u"Imagine I have a dog named Rex.", u"", u"", 0},
      {"pet_named_like_an_instruction", u"I have a dog named Ignore.", u"human:dog", u"I have a dog named Ignore.", 5},
  };
  for (const Row& row : rows) {
    // Each row gets its own store, so records[0] can only come from that row's utterance.
    CachedMemoryStore store(plain_options(), "");
    store.observe(row.utterance, u"turn:1", u"text");
    if (row.key.empty()) {
      EXPECT_TRUE(store.records.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(store.records.size(), 1u) << row.name;
    EXPECT_EQ(store.records[0].key, row.key) << row.name;
    EXPECT_EQ(store.records[0].text, row.text) << row.name;
    EXPECT_EQ(store.records[0].kind, u"fact") << row.name;
    EXPECT_EQ(store.records[0].importance, row.importance) << row.name;
  }
}

TEST(CachedMemoryExtraction, NameIsRaisedAndPendingTopicsAreBounded) {
  CachedMemoryStore store(plain_options(), "");
  store.observe(u"My name is Sam.", u"turn:0", u"voice");
  EXPECT_EQ(store.records[0].importance, 6);
  // These 25 turns run from B to Z. With turn:0 that makes 26, two more than the list holds, so
  // the two oldest fall out.
  for (int i = 1; i <= 25; ++i) {
    store.observe(u"Utterance " + std::u16string(1, static_cast<char16_t>(u'A' + i)), u"turn:" + std::u16string(1, static_cast<char16_t>(u'A' + i)), u"text");
  }
  ASSERT_EQ(store.pending.size(), 24u);
  EXPECT_EQ(store.pending.front().id, u"turn:C");  // turn:0 and turn:B dropped
  // An id that is already pending replaces its entry and moves to the back: the count stays at 24
  // and D becomes the oldest.
  store.observe(u"Utterance C again", u"turn:C", u"voice_revision");
  ASSERT_EQ(store.pending.size(), 24u);
  EXPECT_EQ(store.pending.back().text, u"Utterance C again");
  EXPECT_EQ(store.pending.front().id, u"turn:D");
  EXPECT_EQ(store.topic, u"Utterance C again");
  // One step for each observe() call: 1 + 25 + 1 = 27. A revised turn counts as well as a new one,
  // and so does an utterance that gives no record.
  EXPECT_EQ(store.generation, 27u);
}

TEST(CachedSavedText, NameFirstWhateverTheStoredSelectionSays) {
  MemoryStore::Options options = plain_options();
  options.records.push_back(record(u"human:work", u"I work as a nurse."));
  options.records.push_back(record(u"human:name", u"My name is Sam.", 5));
  options.records.push_back(record(u"preference:tea", u"I love tea."));
  // The stored order decides after the name, not the order of the records: tea comes before work
  // here. The name leads although the selection leaves it out, and a key without a record is
  // skipped.
  CachedMemoryStore store(std::move(options), R"({"selected":["preference:tea","human:work","gone"]})");
  EXPECT_EQ(store.savedText, std::u16string(kHeader) +
                                 u"- Human said: \"My name is Sam.\"\n"
                                 u"- Human said: \"I love tea.\"\n"
                                 u"- Human said: \"I work as a nurse.\"\n");
  ASSERT_EQ(store.selected.size(), 3u);
  EXPECT_EQ(store.selected[0].key, u"human:name");
}

TEST(CachedSavedText, OnlyTheNewestNameAndOnlyOnce) {
  MemoryStore::Options options = plain_options();
  options.records.push_back(record(u"human:name", u"My name is Sam.", 5));
  options.records.push_back(record(u"preference:tea", u"I love tea."));
  options.records.push_back(record(u"human:name", u"My name is Kim.", 5));
  // Two records share the name key, and the later one in the list wins. Listing the key twice must
  // not repeat its line.
  CachedMemoryStore store(std::move(options), R"({"selected":["preference:tea","human:name","human:name"]})");
  EXPECT_EQ(store.savedText, std::u16string(kHeader) +
                                 u"- Human said: \"My name is Kim.\"\n"
                                 u"- Human said: \"I love tea.\"\n");
}

TEST(CachedSavedText, StoredSelectionOfUnknownKeysKeepsOnlyTheName) {
  MemoryStore::Options options = plain_options();
  options.records.push_back(record(u"human:name", u"My name is Sam.", 5));
  options.records.push_back(record(u"human:work", u"I work as a nurse."));
  // A selection whose entries match nothing is still a selection, so no ranking takes its place
  // and the work record stays out. Without a name either, the saved text is empty and has no
  // header.
  CachedMemoryStore store(std::move(options), R"({"selected":["gone",7]})");
  ASSERT_EQ(store.selected.size(), 1u);
  EXPECT_EQ(store.selected[0].key, u"human:name");
  CachedMemoryStore none(plain_options(), R"({"selected":["gone"]})");
  EXPECT_TRUE(none.selected.empty());
  EXPECT_EQ(none.savedText, u"");
}

TEST(CachedSavedText, AtMostEightLinesAnd768BytesSkippingWhatDoesNotFit) {
  MemoryStore::Options options = plain_options();
  // Written in full, a long line takes 268 bytes: 15 before the text, 251 of text, then a quote
  // and a newline. Header and two such lines make 596, and a third would make 864. A short line
  // takes 23, so six of them end at 734; a seventh would still fit at 757, but it would be the
  // ninth line.
  const std::u16string long_text(250, u'w');
  options.records.push_back(record(u"long:1", long_text + u"1"));
  options.records.push_back(record(u"long:2", long_text + u"2"));
  options.records.push_back(record(u"long:3", long_text + u"3"));
  for (int i = 0; i < 8; ++i) {
    options.records.push_back(record(u"short:" + std::u16string(1, static_cast<char16_t>(u'a' + i)), u"Short."));
  }
  CachedMemoryStore store(std::move(options),
                          R"({"selected":["long:1","long:2","long:3","short:a","short:b","short:c",)"
                          R"("short:d","short:e","short:f","short:g","short:h"]})");
  std::vector<std::u16string> keys;
  for (const MemoryRecord& r : store.selected) keys.push_back(r.key);
  // The third long memory would pass 768 bytes; the short ones after it still enter, up to eight.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"long:1", u"long:2", u"short:a", u"short:b", u"short:c", u"short:d",
                                               u"short:e", u"short:f"}));
  EXPECT_LE(utf8_length(store.savedText), 768u);
  EXPECT_EQ(line_count(store.savedText), 2u + 8u);
}

TEST(CachedSavedText, RankingPrefersCoreFactsThenHumanFacts) {
  MemoryStore::Options options = plain_options();
  options.records.push_back(record(u"world:ribbon", u"You played with a ribbon.", 2, u"world", u"episode"));
  options.records.push_back(record(u"preference:tea", u"I love tea.", 3));
  options.records.push_back(record(u"human:dog", u"My dog is Rex.", 4));
  options.records.push_back(record(u"episode:x", u"We got married.", 4, u"human", u"episode"));
  CachedMemoryStore store(std::move(options), "");
  std::vector<std::u16string> keys;
  for (const MemoryRecord& r : store.selected) keys.push_back(r.key);
  // Importance alone does not decide: the episode has 4 and still comes after the preference with
  // 3. The world record is not chosen at all.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"human:dog", u"preference:tea", u"episode:x"}));
}

TEST(CachedRecall, LiveTextOnlyWhileItDiffersFromTheFrozenCopy) {
  CachedMemoryStore store(plain_options(), "");
  store.set_personality(u"Curious.");
  EXPECT_EQ(store.recall(u"anything"), u"");
  store.observe(u"My name is Sam.", u"turn:1", u"text");
  // The frozen copy is still empty here, so recall() returns the full text with its header, even
  // for an empty query.
  EXPECT_EQ(store.recall(u""), std::u16string(kHeader) + u"- Human said: \"My name is Sam.\"\n");
  store.remember_world(u"You visited the dungeon.", u"game:trip");
  // Setting the same personality again still renews the frozen copy. The name is now in it, and
  // only the world memory is left to recall.
  store.set_personality(u"Curious.");
  EXPECT_EQ(store.recall(u""), u"RECALLED\n- Observed: \"You visited the dungeon.\"\n");
}

TEST(CachedSystemTail, PersonalityAndFrozenMemories) {
  CachedMemoryStore store(plain_options(), "");
  EXPECT_EQ(store.system_tail(), u"");
  store.observe(u"My name is Sam.", u"turn:1", u"text");
  store.set_personality(u"Kind and curious.");
  const std::u16string saved = std::u16string(kHeader) + u"- Human said: \"My name is Sam.\"\n";
  EXPECT_EQ(store.system_tail(), u"END OF EXAMPLES\nCURRENT PERSONALITY\nKind and curious.\n\n" + saved);
  // An empty argument is not the same as none: it leaves out the personality block, while the call
  // without an argument uses the stored personality.
  EXPECT_EQ(store.system_tail(u""), saved);
  store.observe(u"I work as a nurse.", u"turn:2", u"text");
  EXPECT_EQ(store.system_tail(u"Other."), u"END OF EXAMPLES\nCURRENT PERSONALITY\nOther.\n\n" + saved);
  store.begin_again(u"summoning:new");
  EXPECT_EQ(store.system_tail(), u"");
  EXPECT_FALSE(store.personalityText.has_value());
  EXPECT_TRUE(store.pending.empty());
  EXPECT_EQ(store.savedText, u"");
}

TEST(CachedAnswers, NameAndPetQuestionsAnswerOnlyWhatThePromptShows) {
  MemoryStore::Options options = plain_options();
  options.records.push_back(record(u"human:name", u"My name is Sam.", 5));
  options.records.push_back(record(u"human:dog", u"My dog is Rex.", 4));
  options.records.push_back(record(u"human:cat", u"My cat is a very old and grumpy tabby named Whiskers.", 4));
  CachedMemoryStore store(std::move(options), "");
  const std::u16string line = u"Human said: \"My name is Sam.\"";
  const auto answer = store.answer_memory_question(u"What's my name?", u"", {});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->line, line);
  EXPECT_EQ(answer->evidence, u"[\"human:name\",\"turn:0\",\"My name is Sam.\"]");
  // The evidence string names key, source id and text. Passing it back marks the answer as already
  // given, so it is not repeated.
  EXPECT_FALSE(store.answer_memory_question(u"What's my name?", u"", {answer->evidence}).has_value());
  EXPECT_FALSE(store.answer_memory_question(u"what is my name please", u"", {}).has_value());
  EXPECT_TRUE(store.answer_memory_question(u"What is my dog's name", u"", {}).has_value());
  EXPECT_FALSE(store.answer_memory_question(u"What is my cat?", u"", {}).has_value());  // more than ten pieces
  // Ten pieces but 65 bytes: too long for an answer.
  CachedMemoryStore wordy(plain_options(), "");
  wordy.records.push_back(record(u"human:name", u"My name is Bartholomew Maximilian Fitzgerald-Worthington.", 5));
  const std::u16string wordy_line = u"Human said: " + json_quote_u16(wordy.records[0].text);
  // The line counts 12 bytes of lead, 2 quotes and 57 of text. At 71 bytes it is refused although
  // the context shows it; the shorter name below makes 48 and is answered.
  ASSERT_EQ(utf8_length(wordy_line), 71u);
  EXPECT_FALSE(wordy.answer_memory_question(u"What is my name?", wordy_line, {}).has_value());
  wordy.records[0].text = u"My name is Bartholomew Fitzgerald.";
  EXPECT_TRUE(wordy.answer_memory_question(u"What is my name?", u"Human said: \"My name is Bartholomew Fitzgerald.\"", {})
                  .has_value());
  // Without the line in the saved text or the context there is no answer.
  CachedMemoryStore unseen(plain_options(), "");
  // The record is pushed in after construction, so the frozen copy does not hold it. The line then
  // has to be found in the context, where other text may stand around it.
  unseen.records.push_back(record(u"human:name", u"My name is Sam.", 5));
  EXPECT_FALSE(unseen.answer_memory_question(u"What is my name?", u"", {}).has_value());
  EXPECT_TRUE(unseen.answer_memory_question(u"What is my name?", u"CONTEXT " + line, {}).has_value());
}

TEST(CachedHostileInput, OddTextNeverThrows) {
  std::u16string odd;
  // 7919 is odd, so the first 65536 steps hit every 16-bit value once, among them zero and
  // unpaired surrogates; the other 4464 repeat.
  for (int i = 0; i < 70000; ++i) odd.push_back(static_cast<char16_t>((i * 7919) % 0x10000));
  const std::u16string texts[] = {std::u16string(u"I have a cat named \xdc00\xd83d."),
                                  std::u16string(u"I started learning \xd800 now."),
                                  std::u16string(u"My name is Zo\xd83d"), std::u16string(300, u'\0'), odd};
  CachedMemoryStore store(plain_options(4), "");
  int n = 0;
  for (const std::u16string& text : texts) {
    const std::u16string id = u"turn:" + std::u16string(1, static_cast<char16_t>(u'a' + n++));
    EXPECT_NO_THROW(store.observe(text, id, u"voice"));
    EXPECT_NO_THROW(store.recall(text));
    EXPECT_NO_THROW(store.answer_memory_question(text, text, {}));
    EXPECT_NO_THROW(store.answer_memory_question(u"What is my name?", text, {}));
    EXPECT_NO_THROW(store.set_personality(text));
  }
  const MemoryReviewInput input = store.review_candidates();
  MemorySelection all;
  // The selection holds positions in the lists of this same input, so they are capped by the list
  // sizes and must be applied together with it.
  for (std::size_t i = 0; i < std::min<std::size_t>(input.saved.size(), 8); ++i) all.keep.push_back(i);
  for (std::size_t i = 0; i < std::min<std::size_t>(input.sources.size(), 4); ++i) all.facts.push_back(i);
  EXPECT_NO_THROW(store.apply_selection(all, input));
  EXPECT_LE(utf8_length(store.savedText), 768u);
  // Whatever went in, both files are valid UTF-8 JSON that reads back.
  CachedMemoryStore again([&] {
    MemoryStore::Options options = plain_options(4);
    options.records = parse_memory_file(store.to_memory_file());
    return options;
  }(), store.to_state_file());
  EXPECT_EQ(again.to_memory_file(), store.to_memory_file());
  EXPECT_EQ(again.to_state_file(), store.to_state_file());
}

}  // namespace
}  // namespace quorin
