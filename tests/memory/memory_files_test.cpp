/*
 * Tests how a store is written to its memory file and state file and what happens when they are
 * read back. to_memory_file() holds the records, to_state_file() the pending utterances, topic and
 * selected keys, and the two strings together rebuild an equal store. load_memory_store() does
 * this from a folder, where damaged files are renamed, while newer or unreadable ones stay where
 * they are. Its result also says for each file whether this run may write it, which the caller has
 * to respect to keep the old memories.
 */
#include "memory/memory_files.h"
#include "text/text_convert.h"
#include "memory_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <string>

namespace quorin {
namespace {

using memory_test::backstory_record;
using memory_test::plain_options;
using memory_test::record;
using memory_test::TempFolder;

// Builds one store with the cases that are hard to write: quotes, a newline, a character outside
// the 16-bit range, an unpaired surrogate, an empty source id, and backstory with and without a
// rotation value. The utterances are observed after construction, so pending holds two.
std::unique_ptr<CachedMemoryStore> varied_store() {
  MemoryStore::Options options = plain_options();
  MemoryRecord lore = backstory_record(u"the-ferryman", u"A ferryman rowed you \"across\".", 2.5);
  lore.tags = {u"ferryman", u"river"};
  lore.thread = u"the crossing";
  lore.intention = u"Pay with a story.";
  lore.feeling = u"Safe.";
  lore.revision = 3;
  // The fraction .25 is exact in a double even at this size, so the text comparison does not hang
  // on rounding.
  lore.at = 1700000000123.25;
  options.records.push_back(lore);
  options.records.push_back(backstory_record(u"plain", u"No rotation yet."));
  MemoryRecord human = record(u"human:name", u"My name is Zo\u00eb \U0001F600.", 6);
  human.sourceId = u"";
  options.records.push_back(human);
  options.records.push_back(record(u"world:gift", u"You got a ribbon\nand a bone.", 2, u"world", u"episode"));
  // The length is given by hand: 5 units before the surrogate, the surrogate itself and 10 after
  // it make 16.
  MemoryRecord odd = record(u"human:work", std::u16string(u"Lone \xd83d surrogate", 16), 3);
  options.records.push_back(odd);
  auto store = std::make_unique<CachedMemoryStore>(std::move(options), "");
  store->observe(u"I love the harbour at dusk.", u"turn:1", u"voice");
  store->observe(u"Tell me a joke.", u"turn:2", u"text");
  return store;
}

TEST(MemoryFiles, WrittenReadAndWrittenAgainByteForByte) {
  const std::unique_ptr<CachedMemoryStore> first = varied_store();
  const std::string memories = first->to_memory_file();
  const std::string state = first->to_state_file();
  // The file is a single line. The newline inside the gift's text must be written as an escape,
  // not as a real line break.
  EXPECT_EQ(memories.find('\n'), std::string::npos);
  // Searching backwards from position 0 can only match at the very start, so this tests a prefix.
  EXPECT_EQ(memories.rfind(R"({"version":1,"records":[{"id":"the-ferryman","thread":"the crossing",)", 0), 0u);
  EXPECT_NE(memories.find(R"("recallOrder":2.5,"revision":3,"importance":2,"at":1700000000123.25})"), std::string::npos);
  // An entry without a rotation value or revision has no member for either: sourceId is followed
  // directly by importance.
  EXPECT_NE(memories.find(R"("sourceId":"summoning:old","importance":2,"at":0.0})"), std::string::npos);
  EXPECT_NE(memories.find(R"({"key":"human:name","text":"My name is Zo)"), std::string::npos);
  // The human record keeps its sourceId member even when it is empty; the world record below is
  // written without one.
  EXPECT_NE(memories.find(R"("source":"human","sourceId":"","importance":6)"), std::string::npos);
  EXPECT_NE(memories.find(R"({"key":"world:gift","text":"You got a ribbon\nand a bone.","kind":"episode","source":"world","importance":2,"at":500.0})"),
            std::string::npos);
  // UTF-8 has no form for an unpaired surrogate, so it becomes U+FFFD in the first file. From then
  // on the text stays the same, which lets the later round trips match.
  EXPECT_NE(memories.find("Lone \xEF\xBF\xBD surrogate"), std::string::npos);
  EXPECT_EQ(state.rfind(R"({"pending":[{"id":"turn:1","text":"I love the harbour at dusk."},)", 0), 0u);

  TempFolder folder;
  folder.write(kMemoryFileName, memories);
  folder.write(kMemoryStateFileName, state);
  // Taking store from the temporary result moves the pointer out, so the store outlives the rest
  // of it. A null log function is accepted.
  const std::unique_ptr<CachedMemoryStore> second = load_memory_store(plain_options(), folder.path(), nullptr).store;
  EXPECT_EQ(second->to_memory_file(), memories);
  EXPECT_EQ(second->to_state_file(), state);
  EXPECT_EQ(second->pending.size(), 2u);
  EXPECT_EQ(second->topic, u"Tell me a joke.");
  ASSERT_EQ(second->records.size(), first->records.size());
  EXPECT_EQ(second->records[0].tags, first->records[0].tags);
  EXPECT_EQ(second->records[0].recallOrder, 2.5);
  // The third store skips the folder and is built from the strings alone, which must lead to the
  // same two files.
  const std::unique_ptr<CachedMemoryStore> third =
      std::make_unique<CachedMemoryStore>([&] {
        MemoryStore::Options options = plain_options();
        options.records = parse_memory_file(second->to_memory_file());
        return options;
      }(), second->to_state_file());
  EXPECT_EQ(third->to_memory_file(), memories);
  EXPECT_EQ(third->to_state_file(), state);
}

TEST(MemoryFiles, EmptyStoreAndDroppedMembers) {
  CachedMemoryStore empty(plain_options(), "");
  EXPECT_EQ(empty.to_memory_file(), R"({"version":1,"records":[]})");
  EXPECT_EQ(empty.to_state_file(), R"({"pending":[],"topic":"","selected":[]})");
  EXPECT_TRUE(parse_memory_file(empty.to_memory_file()).empty());
  // Version 1.5 still reads as the current one. The first record has no text and the second has a
  // number for its key, so both are dropped. In the third, a kind of the wrong type reads as
  // empty, and so does the tag, which keeps its place in the list.
  const std::vector<MemoryRecord> read = parse_memory_file(
      R"({"version":1.5,"records":[{"key":"k"},{"key":1,"text":"t"},)"
      R"({"key":"a","text":"b","kind":3,"id":"x","tags":["t",2],"feeling":"f"}]})");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].kind, u"");
  EXPECT_EQ(read[0].tags, (std::vector<std::u16string>{u"t", u""}));
  MemoryStore::Options options = plain_options();
  options.records = read;
  CachedMemoryStore store(std::move(options), "");
  // The source is empty, so the record is not written as backstory: id, tags and feeling are gone
  // from the file.
  EXPECT_EQ(store.to_memory_file(), R"({"version":1,"records":[{"key":"a","text":"b","kind":"","source":"","importance":0,"at":0.0}]})");
  // A JSON true converts to the number 1 and so passes as the version, unlike the text "1" in the
  // rows below.
  EXPECT_EQ(parse_memory_file(R"({"version":true,"records":[]})").size(), 0u);
}

// Every bad record file is kept: a damaged one aside under a name that says so, a newer
// one where it is, never to be written over by this run; the store starts either way.
TEST(MemoryFiles, BadRecordFilesAreSetAsideOrKept) {
  // 100 KB of nesting: copied recursively it would overflow the stack at every start.
  const std::string nested = std::string(50000, '[') + std::string(50000, ']');
  struct Row {
    const char* name;
    std::string text;
    bool newer;
    const char* message;  // the log line contains it
  };
  // A version above 1 counts as newer, and such a file stays. 4294967297 is 2^32 + 1: cut to 32
  // bits it would read as 1 and pass for the current version. A missing or zero version gives the
  // same message but counts as damaged. Errors inside a record also condemn the whole file, since
  // loading just the good part would lose the rest at the next save.
  const Row rows[] = {
      {"not_json", R"({"version":1,"records":[)", false, "[json.exception.parse_error.101]"},
      {"root_array", R"([])", false, "could not be read (memories.json is not a JSON object)"},
      {"root_text", R"("memories")", false, "could not be read (memories.json is not a JSON object)"},
      {"root_null", "null", false, "could not be read (memories.json is not a JSON object)"},
      {"version_2", R"({"version":2,"records":[]})", true, "Unsupported memory file; refusing to replace it."},
      {"version_beyond_32_bits", R"({"version":4294967297,"records":[]})", true,
       "Unsupported memory file; refusing to replace it."},
      {"version_2_5", R"({"version":2.5,"records":{}})", true, "Unsupported memory file; refusing to replace it."},
      {"version_missing", R"({"records":[]})", false, "Unsupported memory file; refusing to replace it."},
      {"version_0", R"({"version":0,"records":[]})", false, "Unsupported memory file; refusing to replace it."},
      {"version_string", R"({"version":"1","records":[]})", false,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"records_object", R"({"version":1,"records":{}})", false, "Unsupported memory file; refusing to replace it."},
      // Read past, a record of another type would be gone with the next save.
      {"record_number", R"({"version":1,"records":[{"key":"k","text":"t"},7]})", false,
       "records[1] is a number, not an object"},
      {"tags_text", R"({"version":1,"records":[{"key":"k","text":"t","tags":"river"}]})", false,
       "records[0].tags is a string, not a list"},
      {"importance_string", R"({"version":1,"records":[{"key":"k","text":"t","importance":"3"}]})", false,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"at_boolean", R"({"version":1,"records":[{"key":"k","text":"t","at":true}]})", false,
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {"recall_order_null", R"({"version":1,"records":[{"key":"k","text":"t","recallOrder":null}]})", false,
       "[json.exception.type_error.302] type must be number, but is null"},
      {"nested_100_kb", R"({"version":1,"records":[{"key":"k","text":"t","tags":)" + nested + "}]}", false,
       "[json.exception.parse_error.101] parse error: nesting deeper than 512 levels"},
      {"number_overflow", R"({"version":1,"records":[{"key":"k","text":"t","at":1e400}]})", false,
       "[json.exception.parse_error.101] parse error: number overflow parsing '1e400'"},
  };
  const std::string state = R"({"pending":[],"topic":"kept","selected":[]})";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    folder.write(kMemoryFileName, row.text);
    folder.write(kMemoryStateFileName, state);
    std::vector<std::string> lines;
    const LoadedMemory loaded =
        load_memory_store(plain_options(), folder.path(), [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_TRUE(loaded.store->records.empty());
    // The state file is sound in every row, and its topic must be loaded even when the records
    // could not be.
    EXPECT_EQ(loaded.store->topic, u"kept");
    // A damaged file has been moved away, so its name is free for writing. A newer one still holds
    // memories, and then the state file that goes with it must not be written either.
    EXPECT_EQ(loaded.records_writable, !row.newer);
    EXPECT_EQ(loaded.state_writable, !row.newer);
    const std::string aside = std::string(kMemoryFileName) + ".damaged";
    if (row.newer) {
      EXPECT_EQ(folder.read(kMemoryFileName), row.text);
      EXPECT_FALSE(folder.exists(aside));
    } else {
      EXPECT_FALSE(folder.exists(kMemoryFileName));
      EXPECT_EQ(folder.read(aside), row.text);
    }
    EXPECT_EQ(folder.read(kMemoryStateFileName), state);
    // One problem gives one log line, which names the full path and the reason.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find((folder.path() / kMemoryFileName).string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(row.message), std::string::npos) << lines[0];
  }
}

TEST(MemoryFiles, NumbersBeyond32BitsSaturate) {
  // 4294967297 is 2^32 + 1 and would wrap to 1, and -4294967296 would wrap to 0; both must stop at
  // the nearest 32-bit limit instead. Fractions are cut towards zero, so -7.9 gives -7 and not -8.
  const std::vector<MemoryRecord> read = parse_memory_file(
      R"({"version":1,"records":[)"
      R"({"key":"a","text":"t","importance":4294967297,"revision":-4294967296},)"
      R"({"key":"b","text":"t","importance":3e10,"revision":-7.9}]})");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].importance, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(read[0].revision, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(read[1].importance, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(read[1].revision, -7);
}

// A path that holds no readable file must not pass for a missing one, or the next save
// would replace the memories with an empty list: it is left alone and never written.
TEST(MemoryFiles, WhatCannotBeReadIsLeftAloneAndNotWritten) {
  TempFolder folder;
  // A directory under the file's name exists but cannot be read as a file. Renaming it like a
  // damaged file would be wrong too, so the checks want it still in place.
  std::filesystem::create_directory(folder.path() / kMemoryFileName);
  folder.write(kMemoryStateFileName, R"({"pending":[],"topic":"kept","selected":[]})");
  std::string logged;
  const LoadedMemory loaded =
      load_memory_store(plain_options(), folder.path(), [&](std::string_view line) { logged += line; });
  EXPECT_FALSE(loaded.records_writable);
  EXPECT_FALSE(loaded.state_writable);
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / kMemoryFileName));
  EXPECT_EQ(folder.read(kMemoryStateFileName), R"({"pending":[],"topic":"kept","selected":[]})");
  EXPECT_NE(logged.find("is kept as it is (not a regular file)"), std::string::npos) << logged;

  // Only the state file is kept when it is the one that cannot be read.
  TempFolder second;
  second.write(kMemoryFileName, R"({"version":1,"records":[]})");
  // Opening a FIFO for reading normally waits until something opens it for writing, so the loader
  // has to look at the file type first or this test would hang.
  ASSERT_EQ(::mkfifo((second.path() / kMemoryStateFileName).c_str(), 0600), 0);
  const LoadedMemory fifo = load_memory_store(plain_options(), second.path(), nullptr);
  // The records were read without trouble and stay writable. The block goes one way: unreadable
  // records hold back the state file, but not the reverse.
  EXPECT_TRUE(fifo.records_writable);
  EXPECT_FALSE(fifo.state_writable);
  EXPECT_TRUE(std::filesystem::is_fifo(second.path() / kMemoryStateFileName));
}

TEST(MemoryFiles, DamagedStateIsMovedAsideAndTheStoreStartsAfresh) {
  const std::string nested = std::string(50000, '[') + std::string(50000, ']');
  struct Row {
    const char* name;
    std::string text;
    const char* reason;
  };
  // The reasons separate three kinds of damage: text that does not parse, a root that is not an
  // object, and members or entries of the wrong type. The last kind names the exact place, such as
  // pending[0].
  const Row rows[] = {
      {"not_json", "{\"pending\":[", "parse_error"},
      {"root_string", "\"state\"", "could not be read (memory-state.json is not a JSON object)"},
      {"root_array", R"([{"id":"t","text":"hello"}])", "could not be read (memory-state.json is not a JSON object)"},
      {"pending_number", R"({"pending":[3],"topic":"x"})", "pending[0] is a number, not an object"},
      {"nested_100_kb", R"({"pending":[],"topic":)" + nested + "}", "nesting deeper than 512 levels"},
      {"number_overflow", R"({"pending":[],"topic":"x","selected":[1e400]})", "number overflow parsing '1e400'"},
      // Lists read as empty would be replaced by the next save.
      {"pending_object", R"({"pending":{"id":"t","text":"hello"},"topic":"x"})", "pending is an object, not a list"},
      {"pending_a_number", R"({"pending":12345,"topic":"x"})", "pending is a number, not a list"},
      {"selected_text", R"({"pending":[],"topic":"x","selected":"human:name"})", "selected is a string, not a list"},
      {"selected_null", R"({"pending":[],"topic":"x","selected":null})", "selected is null, not a list"},
  };
  const std::string memories = R"({"version":1,"records":[{"key":"human:name","text":"My name is Sam.","kind":"fact","source":"human","sourceId":"t","importance":6,"at":1.0}]})";
  for (const Row& row : rows) {
    TempFolder folder;
    folder.write(kMemoryFileName, memories);
    folder.write(kMemoryStateFileName, row.text);
    std::string logged;
    const auto store =
        load_memory_store(plain_options(), folder.path(), [&](std::string_view line) { logged += line; }).store;
    EXPECT_TRUE(store->pending.empty()) << row.name;
    EXPECT_EQ(store->topic, u"") << row.name;
    ASSERT_EQ(store->selected.size(), 1u) << row.name;  // a fresh ranking, name first
    EXPECT_EQ(folder.read(std::string(kMemoryStateFileName) + ".damaged"), row.text) << row.name;
    EXPECT_FALSE(folder.exists(kMemoryStateFileName)) << row.name;
    // Damage to the state must not touch the records: they stay as they were on disk and the one
    // record is selected again.
    EXPECT_EQ(folder.read(kMemoryFileName), memories) << row.name;
    EXPECT_EQ(logged.rfind("Native preview: " + (folder.path() / kMemoryStateFileName).string() + " could not be read", 0),
              0u)
        << logged;
    EXPECT_NE(logged.find(row.reason), std::string::npos) << logged;
    EXPECT_NE(logged.find("memory-state.json.damaged"), std::string::npos) << logged;
    // The message brings its own newline, so a log function can write it out as it comes.
    EXPECT_EQ(logged.back(), '\n');
  }
  // A second damaged file does not replace the first one set aside.
  TempFolder folder;
  folder.write(std::string(kMemoryStateFileName) + ".damaged", "first");
  folder.write(kMemoryStateFileName, "second{");
  // The returned store is not needed, only what loading does to the folder. As the first name is
  // taken, the second file gets -2 after it, and both contents survive.
  load_memory_store(plain_options(), folder.path(), nullptr);
  EXPECT_EQ(folder.read(std::string(kMemoryStateFileName) + ".damaged"), "first");
  EXPECT_EQ(folder.read(std::string(kMemoryStateFileName) + ".damaged-2"), "second{");
}

// A selection of memories reads back as it was saved: a restart without any word from the
// human changes nothing. An empty list, or one of the name alone (which always leads), is no
// selection (a store that never ranked writes it): that start ranks, and from then on the
// ranking reads back as it was saved.
TEST(MemoryFiles, LoadSaveLoadKeepsTheSavedText) {
  using Keys = std::vector<std::u16string>;
  struct Row {
    const char* name;
    bool with_name;
    std::string state;
    Keys first;  // chosen by the first start
    Keys later;  // by every start after it
  };
  const Keys ranked = {u"preference:green tea", u"human:work"};
  const Keys named = {u"human:name", u"preference:green tea", u"human:work"};
  // In the first row the key "gone" matches nothing, so the first start chooses nothing and saves
  // an empty list; the second start takes that as no selection and ranks. In partly_gone one key
  // still matches, so human:work stays alone through every restart and tea is not added. The row
  // no_state has no topic and still ranks tea before work.
  const Row rows[] = {
      {"selection_of_memories_now_gone", false, R"({"topic":"green tea","selected":["gone"]})", {}, ranked},
      {"gone_memories_and_a_name", true, R"({"topic":"green tea","selected":["gone"]})", {u"human:name"}, named},
      {"partly_gone", false, R"({"topic":"x","selected":["gone","human:work"]})", {u"human:work"}, {u"human:work"}},
      {"empty_selection", false, R"({"topic":"green tea","selected":[]})", ranked, ranked},
      {"no_selection_member", false, R"({"topic":"green tea"})", ranked, ranked},
      {"only_the_name", true, R"({"topic":"green tea","selected":["human:name"]})", named, named},
      {"no_state", true, "", named, named},
  };
  const auto keys_of = [](const CachedMemoryStore& store) {
    Keys keys;
    for (const MemoryRecord& chosen : store.selected) keys.push_back(chosen.key);
    return keys;
  };
  // Passes the store through its two file texts without a folder, with the same options as the
  // first start.
  const auto restart = [](const CachedMemoryStore& store) {
    MemoryStore::Options options = plain_options();
    options.records = parse_memory_file(store.to_memory_file());
    return std::make_unique<CachedMemoryStore>(std::move(options), store.to_state_file());
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStore::Options options = plain_options();
    options.records.push_back(record(u"human:work", u"I work as a nurse.", 3));
    options.records.push_back(record(u"preference:green tea", u"I really like green tea!", 3));
    if (row.with_name) options.records.push_back(record(u"human:name", u"My name is Sam.", 6));
    const CachedMemoryStore first(options, row.state);
    EXPECT_EQ(keys_of(first), row.first);
    const auto second = restart(first);
    EXPECT_EQ(keys_of(*second), row.later);
    const auto third = restart(*second);
    // The third start is compared with the second, not the first, because the first may have
    // chosen nothing where the second ranks.
    EXPECT_EQ(utf16_to_utf8(third->savedText), utf16_to_utf8(second->savedText));
    EXPECT_EQ(third->to_state_file(), second->to_state_file());
  }
}

// A new human tells their name and their dog's; observing ranks nothing, so the state file
// still holds an empty selection when the companion restarts before any memory review.
TEST(MemoryFiles, WhatTheHumanToldReachesThePromptAfterARestart) {
  // Neither call renews the saved text, so both facts exist only as records when the files are
  // written.
  CachedMemoryStore first(plain_options(), "");
  first.observe(u"My name is Sam.", u"turn:1", u"text");
  first.observe(u"I have a dog named Rex.", u"turn:2", u"voice");
  ASSERT_NE(first.to_state_file().find(R"("selected":[)"), std::string::npos);
  TempFolder folder;
  folder.write(kMemoryFileName, first.to_memory_file());
  folder.write(kMemoryStateFileName, first.to_state_file());

  const auto second = load_memory_store(plain_options(), folder.path(), nullptr).store;
  const std::string saved = utf16_to_utf8(second->savedText);
  EXPECT_NE(saved.find("I have a dog named Rex."), std::string::npos) << saved;
  EXPECT_NE(saved.find("My name is Sam."), std::string::npos) << saved;
  // The utterances themselves survive the restart too, and stay pending after their facts have
  // been saved.
  EXPECT_EQ(second->pending.size(), 2u);
}

TEST(MemoryFiles, MissingFilesGiveAFreshStore) {
  TempFolder folder;
  const auto store = load_memory_store(plain_options(), folder.path(), nullptr).store;
  EXPECT_TRUE(store->records.empty());
  // Loading from an empty folder must not create the file.
  EXPECT_FALSE(folder.exists(kMemoryFileName));
  // An empty path stands for no folder at all and also gives an empty store.
  EXPECT_TRUE(load_memory_store(plain_options(), {}, nullptr).store->records.empty());
  // Texts of the wrong type read as empty.
  CachedMemoryStore odd(plain_options(), R"({"pending":[{"id":1}],"topic":5,"selected":[3]})");
  EXPECT_EQ(odd.topic, u"");
  ASSERT_EQ(odd.pending.size(), 1u);
  EXPECT_EQ(odd.pending[0].id, u"");
}

}  // namespace
}  // namespace quorin
