/*
 * Tests the built-in backstory list and what a MemoryStore does with it. The list is first
 * compared with its JSON data file, then drawn from by stores with a seeded or constant random
 * function, so that the outcome can be worked out beforehand. A helper repeats the drawing rule on
 * its own, and both sides must use up their random numbers in the same order to agree. Later tests
 * load an older record to see it updated, and put the whole list into a store to match questions
 * against it.
 */
#include "memory/memory_store.h"
#include "memory_test_support.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace quorin {
namespace {

using memory_test::plain_options;
using memory_test::seeded_random;

// Binary mode keeps the bytes as they are on disk, which the size check depends on. A file that
// cannot be opened gives an empty string, so the failure shows up in that check.
std::string data_file() {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/memory/data/backstory.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::u16string> ids_of(const std::vector<MemoryRecord>& records) {
  std::vector<std::u16string> ids;
  for (const MemoryRecord& r : records) ids.push_back(r.id);
  return ids;
}

// The fresh set a summoning gets, replayed from the same random draws.
std::vector<std::u16string> expected_fresh_set(const std::function<double()>& random) {
  // The core ids come first in their own order, then one random draw for each further id until
  // there are ten. With four core ids that is six draws; a store that drew once more or less would
  // shift what the next set gets.
  const std::vector<MemoryRecord>& builtin = builtin_backstory();
  std::vector<std::u16string> ids(core_backstory_ids().begin(), core_backstory_ids().end());
  while (ids.size() < 10) {
    std::vector<std::u16string> candidates;
    // Candidates are gathered anew for each draw, in list order and without the ids already taken,
    // so n shrinks by one each time and no id comes twice.
    for (const MemoryRecord& r : builtin) {
      if (r.id != u"city-of-applause" && std::find(ids.begin(), ids.end(), r.id) == ids.end()) {
        candidates.push_back(r.id);
      }
    }
    const double n = static_cast<double>(candidates.size());
    const double pick = std::floor(random() * n);
    // A random value of 0.5 with 13 candidates gives floor(6.5) = 6, the seventh. Anything from n
    // - 1 up gives the last one, so a value of 1.0 stays inside the list.
    ids.push_back(candidates[pick >= n - 1 ? candidates.size() - 1 : static_cast<std::size_t>(pick)]);
  }
  return ids;
}

TEST(BuiltinBackstory, IsTheDataFileAndFitsTheRules) {
  const std::string text = data_file();
  EXPECT_EQ(text.size(), 12611u);
  EXPECT_EQ(ids_of(builtin_backstory()), ids_of(parse_backstory_list(text)));
  const std::vector<MemoryRecord>& list = builtin_backstory();
  std::set<std::u16string> ids;
  std::size_t others = 0;
  for (const MemoryRecord& r : list) {
    EXPECT_FALSE(r.id.empty());
    EXPECT_TRUE(ids.insert(r.id).second) << "duplicate id";
    EXPECT_FALSE(r.text.empty());
    EXPECT_FALSE(r.feeling.empty());
    EXPECT_GT(r.revision, 0);
    // Tags only match when stored folded, one word each.
    for (const std::u16string& tag : r.tags) EXPECT_EQ(memory_words(tag), WordSet{tag});
    if (r.id != u"city-of-applause") ++others;
  }
  for (std::u16string_view core : core_backstory_ids()) EXPECT_TRUE(ids.count(std::u16string(core)));
  // A fresh set needs ten ids; with at least ten to choose from, the drawing loop cannot run out
  // of candidates before the set is full.
  EXPECT_GE(others, 10u);
}

TEST(BuiltinBackstory, SeededSummoningsGetTheCoreAndRandomOthers) {
  MemoryStore::Options options = plain_options();
  options.backstory = true;
  options.random = seeded_random(42);
  options.summoningId = u"summoning:first";
  // A second generator with the same seed yields the same numbers as the store's own. It keeps its
  // position between calls, so the second expected set goes on where the first stopped, as the
  // store does in begin_again().
  const std::function<double()> replay = seeded_random(42);
  MemoryStore store(std::move(options));
  EXPECT_EQ(ids_of(store.records), expected_fresh_set(replay));
  store.records.push_back(memory_test::record(u"human:name", u"My name is Sam."));
  store.begin_again(u"summoning:second");
  const std::vector<std::u16string> expected = expected_fresh_set(replay);
  EXPECT_EQ(ids_of(store.records), expected);
  for (const MemoryRecord& r : store.records) {
    EXPECT_EQ(r.key, u"backstory:" + r.id);
    EXPECT_EQ(r.kind, u"lore");
    EXPECT_EQ(r.source, u"backstory");
    EXPECT_EQ(r.sourceId, u"summoning:second");
    EXPECT_EQ(r.importance, 2);
    EXPECT_GE(r.at, 1000);
    EXPECT_TRUE(r.textWordsReady);
    EXPECT_EQ(r.textWords, memory_words(r.text));
  }
}

// Each row lists six ids after the four core ones. Zero takes the first remaining candidate every
// time; 1.0 takes the last, so its ids run backwards from the end of the list. Not-a-number and
// values below zero must act like zero and not become an index out of range.
TEST(BuiltinBackstory, RandomValuesAtTheEdgesPickFirstOrLast) {
  struct Row {
    const char* name;
    double value;
    std::vector<std::u16string> picked;
  };
  const Row rows[] = {
      {"zero", 0.0,
       {u"the-cave", u"the-tax-collector", u"the-coronation", u"heaven-gate", u"the-infernal-kitchen",
        u"the-lighthouse-keeper"}},
      {"nan", std::numeric_limits<double>::quiet_NaN(),
       {u"the-cave", u"the-tax-collector", u"the-coronation", u"heaven-gate", u"the-infernal-kitchen",
        u"the-lighthouse-keeper"}},
      {"negative", -3.0,
       {u"the-cave", u"the-tax-collector", u"the-coronation", u"heaven-gate", u"the-infernal-kitchen",
        u"the-lighthouse-keeper"}},
      {"one", 1.0,
       {u"the-night-train", u"the-clockwork-mouse", u"the-rain-market", u"the-sleeping-giant",
        u"the-painter-of-doors", u"the-orrery"}},
  };
  for (const Row& row : rows) {
    const double value = row.value;
    const std::vector<MemoryRecord> fresh = with_backstory([value] { return value; }, {}, u"summoning:x", 7);
    std::vector<std::u16string> expected(core_backstory_ids().begin(), core_backstory_ids().end());
    expected.insert(expected.end(), row.picked.begin(), row.picked.end());
    EXPECT_EQ(ids_of(fresh), expected) << row.name;
  }
}

TEST(BuiltinBackstory, LoadedRecordsTakeNewerRevisionsAndKeepTheirRotation) {
  MemoryStore::Options options = plain_options();
  options.backstory = true;
  MemoryRecord old = memory_test::backstory_record(u"first-summoning", u"An older telling.", 7);
  old.revision = 1;
  old.sourceId = u"summoning:kept";
  old.at = 42;
  options.records.push_back(memory_test::record(u"human:name", u"My name is Sam."));
  options.records.push_back(old);
  MemoryStore store(std::move(options));
  // The name and the loaded entry stay at 0 and 1; nine added entries bring the backstory up to
  // ten, which makes eleven records.
  ASSERT_EQ(store.records.size(), 11u);
  const MemoryRecord& updated = store.records[1];
  const MemoryRecord* builtin = nullptr;
  for (const MemoryRecord& r : builtin_backstory()) {
    if (r.id == u"first-summoning") builtin = &r;
  }
  ASSERT_NE(builtin, nullptr);
  // Unless the list holds a newer revision than the loaded 1, the checks below would not show an
  // update.
  ASSERT_GT(builtin->revision, 1);
  EXPECT_EQ(updated.text, builtin->text);
  EXPECT_EQ(updated.feeling, builtin->feeling);
  EXPECT_EQ(updated.revision, builtin->revision);
  EXPECT_EQ(updated.recallOrder, 7);
  EXPECT_EQ(updated.textWords, memory_words(builtin->text));
  // Added records join the summoning of the records already there.
  for (std::size_t i = 2; i < store.records.size(); ++i) {
    EXPECT_EQ(store.records[i].sourceId, u"summoning:kept");
    EXPECT_EQ(store.records[i].at, 42);
  }
}

TEST(BuiltinBackstory, BeginAgainWithoutBackstoryLeavesNothing) {
  MemoryStore::Options options = plain_options();
  options.records.push_back(memory_test::record(u"human:name", u"My name is Sam."));
  MemoryStore store(std::move(options));
  store.begin_again(u"summoning:next");
  EXPECT_TRUE(store.records.empty());
}

TEST(BuiltinBackstory, ItsPeopleAndPlacesAreRecalledByName) {
  MemoryStore::Options options = plain_options();
  // The whole list goes in, not a drawn ten, so that no question depends on luck. Key, source and
  // kind get the values a store gives its own backstory records.
  for (const MemoryRecord& r : builtin_backstory()) {
    MemoryRecord copy = r;
    copy.key = u"backstory:" + r.id;
    copy.source = u"backstory";
    copy.kind = u"lore";
    options.records.push_back(copy);
  }
  MemoryStore store(std::move(options));
  struct Row {
    std::u16string query;
    std::u16string id;
  };
  // A question need not use the title: the baker leads to first-summoning, the conductor to
  // the-night-train.
  const Row rows[] = {
      {u"Tell me about the ferryman", u"the-ferryman"},
      {u"Did you meet a tax collector?", u"the-tax-collector"},
      {u"What was your cave like?", u"the-cave"},
      {u"Were there shadows on the wall?", u"the-cave"},
      {u"Have you been to hell?", u"the-infernal-kitchen"},
      {u"Tell me about heaven", u"heaven-gate"},
      {u"What happened at the coronation?", u"the-coronation"},
      {u"Do you hear the bells?", u"city-of-applause"},
      {u"What is the Hollow Between?", u"the-hollow-between"},
      {u"Who was your first summoner?", u"first-summoning"},
      {u"Tell me about the glassblower", u"the-glassblower"},
      {u"Was the lighthouse keeper nice?", u"the-lighthouse-keeper"},
      {u"Who is the Moth Queen?", u"the-moth-queen"},
      {u"What did the toymaker make?", u"the-toymaker"},
      {u"Tell me about the orrery", u"the-orrery"},
      {u"Who was the painter of doors?", u"the-painter-of-doors"},
      {u"Was the demon cook scary?", u"the-infernal-kitchen"},
      {u"Where is the sleeping giant?", u"the-sleeping-giant"},
      {u"What did the rain market sell?", u"the-rain-market"},
      {u"Tell me about the clockwork mouse", u"the-clockwork-mouse"},
      {u"Where does the night train go?", u"the-night-train"},
      {u"Tell me about the baker", u"first-summoning"},
      {u"Is the gatekeeper kind?", u"heaven-gate"},
      {u"Was the demon scary?", u"the-infernal-kitchen"},
      {u"Is the giant still asleep?", u"the-sleeping-giant"},
      {u"What did the conductor say?", u"the-night-train"},
      {u"Where is the black river?", u"the-ferryman"},
      {u"Is the city of canals pretty?", u"the-glassblower"},
  };
  for (const Row& row : rows) {
    const MemoryRecord* found = store.match_backstory_question(row.query);
    ASSERT_NE(found, nullptr) << utf16_to_utf8(row.query);
    EXPECT_EQ(found->id, row.id) << utf16_to_utf8(row.query);
  }
  // A question that names nobody and no place from the rows above must give null, not the closest
  // entry.
  EXPECT_EQ(store.match_backstory_question(u"Shall we play with the ball?"), nullptr);
}

}  // namespace
}  // namespace quorin
