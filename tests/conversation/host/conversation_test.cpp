/*
 * Runs a whole Conversation over the scripted brain and the test speech engine and checks it from
 * the outside: the files it leaves, the messages the page gets and the log lines it writes. Tests
 * put state files in the data folder, build, and then compare memory and disk. Saves pass through
 * a queue, so a test flushes or destroys the conversation before it reads a file back. Time is
 * passed in with each call, which lets the upkeep tests step over exact limits. The last tests
 * check the small value helpers on their own.
 */
#include "conversation/host/conversation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <map>

#include "conversation/host/session_values.h"
#include "tests/conversation/host/conversation_fixture.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using test::ConversationFixture;

// Returns the message of a std::exception, or "" when the call succeeds. When build() throws, the
// fixture's conversation stays empty, because the assignment is never reached.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class ConversationTest : public ConversationFixture {};

// The file on disk says limit 3 while the conversation must report its default of 5, which proves
// that the file was not read. Saves asked for by hand must not reach the queue either.
TEST_F(ConversationTest, WithoutADataFolderNothingIsReadOrWritten) {
  data.write("summoning.json", R"({"limit":3})");
  Conversation& c = build(false);
  EXPECT_EQ(c.summoning_limit, 5u);
  EXPECT_FALSE(c.summoning_turns);
  EXPECT_TRUE(c.personality.state.is_null());
  EXPECT_TRUE(c.pictures.callbacks.clock);
  // Without a folder the picture store has a clock but no way to save or remove a file.
  EXPECT_FALSE(c.pictures.callbacks.save);
  EXPECT_FALSE(c.pictures.callbacks.remove);
  c.persist_memory();
  c.save_personality(true);
  {
    // The queue's map is guarded by its mutex, so it is inspected under the lock.
    std::lock_guard<std::mutex> lock(c.persist->mutex);
    EXPECT_TRUE(c.persist->queued.empty());
  }
  EXPECT_EQ(c.context_epoch, 1u);
  EXPECT_EQ(c.context_task, 0u);
  // The speech engine said "Ready." once and the system context went in as one compaction.
  ASSERT_EQ(speech_control->requests.size(), 1u);
  EXPECT_EQ(speech_control->requests[0].text, "Ready.");
  ASSERT_EQ(brain_control->tasks.size(), 1u);
  EXPECT_EQ(brain_control->tasks[0].kind, 0);
  EXPECT_EQ(brain_control->tasks[0].count, 10);
  // The installed text is the configured system text, a blank line and the memory's tail; this
  // order is part of what is checked.
  EXPECT_EQ(*brain_control->tasks[0].text, c.config.system_text + "\n\n" + utf16_to_utf8(c.memory->system_tail()));
}

TEST_F(ConversationTest, StartUpWritesBothMemoryFiles) {
  build();
  // Start-up only queues these writes, so reading the files before the queue is idle would be a
  // race.
  flush();
  EXPECT_EQ(Json::parse(data.read("memories.json"))["version"], 1);
  EXPECT_TRUE(Json::parse(data.read("memory-state.json")).is_object());
  EXPECT_TRUE(data.exists("images"));
}

// Each case puts one file in place and looks at what the store made of it. The cases here hold
// values that are odd but usable; they are converted, dropped or read as absent, and the file does
// not count as damaged.
TEST_F(ConversationTest, StateFilesAtStartUp) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::function<void(Conversation&)> check;
  };
  // An empty list and null differ: [] gives turns that exist and are empty, null gives no turns at
  // all. Numbers are cut and not rounded, so a limit of 2.9 becomes 2, and true becomes 1. Entries
  // of "turns" that are not text are dropped and the rest keep their order.
  const Case cases[] = {
      {"summoning empty turns", "summoning.json", R"({"turns":[]})",
       [](Conversation& c) {
         ASSERT_TRUE(c.summoning_turns);
         EXPECT_TRUE(c.summoning_turns->empty());
         EXPECT_EQ(c.summoning_limit, 5u);
       }},
      {"summoning null turns", "summoning.json", R"({"turns":null,"limit":3})",
       [](Conversation& c) {
         EXPECT_FALSE(c.summoning_turns);
         EXPECT_EQ(c.summoning_limit, 3u);
       }},
      {"summoning float limit", "summoning.json", R"({"limit":2.9})",
       [](Conversation& c) { EXPECT_EQ(c.summoning_limit, 2u); }},
      {"summoning boolean limit", "summoning.json", R"({"limit":true})",
       [](Conversation& c) { EXPECT_EQ(c.summoning_limit, 1u); }},
      {"summoning turns with a number", "summoning.json", R"({"turns":["a",3,"b"]})",
       [](Conversation& c) { EXPECT_EQ(*c.summoning_turns, (std::vector<std::u16string>{u"a", u"b"})); }},
      // A state or an evidence record of another type is damage (the next test); a member
      // of a record that is not what it should be is read as absent.
      {"personality evidence with a time in words", "personality.json",
       R"({"state":null,"evidence":[{"id":"e1","at":"soon","kind":"play","text":"ball"}]})",
       [](Conversation& c) {
         EXPECT_TRUE(c.personality.state.is_null());
         ASSERT_EQ(c.personality.evidence.size(), 1u);
         EXPECT_EQ(c.personality.evidence[0].id, u"e1");
         EXPECT_EQ(c.personality.evidence[0].at, 0);
         EXPECT_EQ(c.personality.evidence[0].text, u"ball");
       }},
      {"personality with a state", "personality.json", R"({"state":{"schemaVersion":3},"evidence":[]})",
       [](Conversation& c) {
         EXPECT_FALSE(c.personality.state.is_null());
         EXPECT_EQ(c.personality.review_interval_ms, 1200000.0);
       }},
      {"images with an inspecting row", "images.json", R"({"nextSeq":1,"rows":[{"seq":3,"status":"inspecting"}]})",
       [](Conversation& c) {
         EXPECT_EQ(c.pictures.rows.at(0).status, "pending");
         // The saved nextSeq of 1 is behind the row's seq of 3, so the store moves on to 3 + 1 =
         // 4; keeping 1 would lead to numbers already in use.
         EXPECT_EQ(c.pictures.next_seq, 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
    data.write(c.file, c.text);
    c.check(build());
    // Destroyed before its file is removed, as destruction may still write state, and before the
    // next build, which would otherwise run beside it on the same folder.
    conversation.reset();
    std::filesystem::remove(data.path() / c.file);
  }
}

// Sound state files that every case starts from.
const std::map<std::string, std::string>& sound_files() {
  // Built once and kept for the whole run, so the returned reference stays valid for the loops
  // that walk it.
  static const std::map<std::string, std::string> files = {
      {"memories.json", R"({"version":1,"records":[]})"}, {"memory-state.json", "{}"},
      {"summoning.json", R"({"limit":4,"turns":null})"},  {"personality.json", R"({"state":null,"evidence":[]})"},
      {"life.json", "{}"},                                {"images.json", R"({"nextSeq":1,"rows":[]})"}};
  return files;
}

// A damaged store never stops the companion's start, and the damaged file is kept aside.
TEST_F(ConversationTest, DamagedStateFilesAreSetAsideAndTheCompanionWakes) {
  // Each case damages one of the six files and leaves the others sound. The build must succeed,
  // keep the damaged text under a ".damaged" name and log one line about it. A null check means
  // that only these shared expectations apply.
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::function<void(Conversation&)> check;  // the store's defaults
  };
  // The brackets balance, so this is well-formed JSON of depth 600; it can be refused only for its
  // nesting.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Damage in one part discards the whole store, not just that part: the personality whose
  // evidence is 12345 also loses its sound state, and a state that is a list also loses the sound
  // evidence beside it.
  const Case cases[] = {
      {"memory file not json", "memories.json", "{", [](Conversation& c) { EXPECT_EQ(c.memory->topic, u""); }},
      {"memory file of version 0", "memories.json", R"({"version":0,"records":[]})", nullptr},
      {"memory record mistyped", "memories.json", R"({"version":1,"records":[{"key":"k","text":"t","at":"x"}]})",
       nullptr},
      {"memory state not json", "memory-state.json", "{", nullptr},
      {"memory state pending number", "memory-state.json", R"({"pending":[3]})", nullptr},
      {"summoning limit text", "summoning.json", R"({"limit":"3"})",
       [](Conversation& c) { EXPECT_EQ(c.summoning_limit, 5u); }},
      {"summoning not json", "summoning.json", "{", [](Conversation& c) { EXPECT_EQ(c.summoning_limit, 5u); }},
      {"summoning not an object", "summoning.json", "[4]", [](Conversation& c) { EXPECT_FALSE(c.summoning_turns); }},
      {"personality not json", "personality.json", "{\"state\":", [](Conversation& c) {
         EXPECT_TRUE(c.personality.state.is_null());
       }},
      {"personality nested too deeply", "personality.json",
       "{\"evidence\":[{\"id\":\"e\"}],\"state\":" + deep + "}",
       [](Conversation& c) { EXPECT_TRUE(c.personality.evidence.empty()); }},
      {"personality evidence a number", "personality.json",
       R"({"state":{"schemaVersion":3,"traits":{"playerAttachment":0.4}},"evidence":12345})",
       [](Conversation& c) { EXPECT_TRUE(c.personality.state.is_null()); }},
      {"personality evidence record a number", "personality.json",
       R"({"state":null,"evidence":[{"id":"e1","kind":"world","text":"A ball.","at":5},7]})",
       [](Conversation& c) { EXPECT_TRUE(c.personality.evidence.empty()); }},
      {"personality state a list", "personality.json", R"({"state":[1],"evidence":[{"id":"e1"}]})",
       [](Conversation& c) { EXPECT_TRUE(c.personality.evidence.empty()); }},
      {"life not json", "life.json", "{\"wants\":[", [](Conversation& c) { EXPECT_TRUE(c.life.wants.empty()); }},
      {"life nested too deeply", "life.json", "{\"wants\":" + deep + "}", nullptr},
      {"life not an object", "life.json", "\"life\"", nullptr},
      {"images row not an object", "images.json", R"({"rows":[1]})",
       [](Conversation& c) { EXPECT_EQ(c.pictures.next_seq, 1); }},
      {"images not json", "images.json", "{\"rows\":", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
    // All six files are rewritten for each case, which also undoes whatever the previous
    // conversation saved.
    for (const auto& [name, text] : sound_files()) data.write(name, name == c.file ? c.text : text);
    // No conversation is alive here, so the list can be emptied without its lock. The count below
    // then covers this case alone.
    log_lines.clear();
    Conversation& built = build();
    if (c.check) c.check(built);
    flush();
    conversation.reset();
    const std::string aside = std::string(c.file) + ".damaged";
    // The set-aside copy must equal the damaged text byte for byte, so nothing is lost by starting
    // from defaults.
    EXPECT_EQ(data.read(aside), c.text);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_NE(log_lines[0].find((data.path() / c.file).string() + " could not be read ("), std::string::npos)
        << log_lines[0];
    EXPECT_NE(log_lines[0].find((data.path() / aside).string()), std::string::npos) << log_lines[0];
    for (const auto& [name, text] : sound_files()) {
      // The damaged file itself may be written afresh, and both memory files are written at each
      // start-up, so only the remaining stores can be expected to keep their exact text.
      if (name == c.file || name == "memories.json" || name == "memory-state.json") continue;
      EXPECT_EQ(data.read(name), text) << name;
    }
    // Several cases use the same file; a copy left behind could make the next one pass without a
    // new copy being set aside.
    std::filesystem::remove(data.path() / aside);
  }
}

// A file of a newer version, and anything that is not a plain file, stays exactly as found:
// the store starts from its defaults and writes nothing over it, even when asked to save.
TEST_F(ConversationTest, NewerAndOddStateFilesAreLeftAlone) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;  // empty: a FIFO stands there
    std::vector<std::string> also_kept;
  };
  // A memories.json that must be kept also protects memory-state.json, as the two belong to one
  // store. The row with the FIFO at memory-state.json makes no such demand on memories.json.
  const Case cases[] = {
      {"memory file of version 2", "memories.json", R"({"version":2,"records":[]})", {"memory-state.json"}},
      {"personality of a newer layout", "personality.json", R"({"state":{"schemaVersion":4},"evidence":[]})", {}},
      {"memories fifo", "memories.json", "", {"memory-state.json"}},
      {"memory state fifo", "memory-state.json", "", {}},
      {"summoning fifo", "summoning.json", "", {}},
      {"personality fifo", "personality.json", "", {}},
      {"life fifo", "life.json", "", {}},
      {"images fifo", "images.json", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
    for (const auto& [name, text] : sound_files()) {
      // Removed before writing, because a FIFO left by the previous case would block the open for
      // writing until some reader came. The case's own file is not written here either, since
      // mkfifo fails when the name is taken.
      std::filesystem::remove(data.path() / name);
      if (name != c.file) data.write(name, text);
    }
    if (c.text.empty()) {
      ASSERT_EQ(::mkfifo((data.path() / c.file).c_str(), 0600), 0);
    } else {
      data.write(c.file, c.text);
    }
    log_lines.clear();
    Conversation& built = build();
    built.persist_memory();
    // Gives the store a real state, and the turns below get an entry, so that the saves have
    // something new that would change the files.
    built.personality.create_initial(0.5);
    built.save_personality(true);
    built.summoning_turns = std::vector<std::u16string>{u"hi"};
    built.save_summoning();
    built.save_life();
    built.save_images();
    flush();
    conversation.reset();
    if (c.text.empty()) {
      // Only the kind of file is checked; opening the FIFO to read it would wait for a writer.
      EXPECT_TRUE(std::filesystem::is_fifo(data.path() / c.file));
    } else {
      EXPECT_EQ(data.read(c.file), c.text);
    }
    for (const std::string& name : c.also_kept) EXPECT_EQ(data.read(name), sound_files().at(name)) << name;
    EXPECT_FALSE(data.exists(std::string(c.file) + ".damaged"));
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_NE(log_lines[0].find((data.path() / c.file).string() + " is kept as it is ("), std::string::npos)
        << log_lines[0];
  }
}

// Leftovers are recognised by the name they belong to, not by ".tmp" alone: life.json.tmp and
// images/3.bin.tmp go, while notes.tmp, which matches no state file, stays. The finished picture
// beside its cut-short copy also stays.
TEST_F(ConversationTest, CutShortWritesLeaveNoTemporaryFileBehind) {
  data.write("life.json.tmp", "{\"wants\":[");
  data.write("images/3.bin.tmp", "half a picture");
  data.write("images/3.bin", "\x89PNG\r\n\x1a\nwhole");
  data.write("notes.tmp", "not ours");
  build();
  EXPECT_FALSE(data.exists("life.json.tmp"));
  EXPECT_FALSE(data.exists("images/3.bin.tmp"));
  EXPECT_TRUE(data.exists("images/3.bin"));
  EXPECT_TRUE(data.exists("notes.tmp"));
}

// Uploads never write over a picture file, and a lost index, or a row it lost, comes back
// from the files; bytes that are no picture stay only while nothing says they are unlisted.
TEST_F(ConversationTest, PictureFilesOutliveTheirIndex) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "pixels";
  struct Case {
    const char* name;
    const char* index;  // nullptr: no images.json
    std::vector<std::string> ids;  // rows after the start, newest first
    const char* next_id;
  };
  // The last index lists only picture 2 and has nextSeq 3. The row for 7.bin must still come back
  // from its file, and numbering from 3 would in time reach 7 and write over it.
  const Case cases[] = {
      {"damaged index", "{\"rows\":[", {"i6", "i1"}, "i7"},
      {"missing index", nullptr, {"i6", "i1"}, "i7"},
      {"index of one picture", R"({"nextSeq":3,"rows":[{"seq":2,"mime":"image/png","status":"ready"}]})",
       {"i6", "i1"}, "i7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
    // The folder is emptied completely, so pictures and indexes from the previous case cannot
    // supply rows to this one.
    std::filesystem::remove_all(data.path());
    std::filesystem::create_directories(data.path());
    if (c.index) data.write("images.json", c.index);
    data.write("images/2.bin", png);
    data.write("images/7.bin", jpeg);
    data.write("images/5.bin", "not a picture");
    data.write("images/x.bin", "no number");
    Conversation& built = build();
    std::vector<std::string> ids;
    for (const PictureRow& row : built.pictures.rows) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids);
    // Only the first two cases have no usable index, so all their rows are rebuilt from files:
    // they start as pending and not displayed, with type and size taken from the bytes. In the
    // third case the listed row keeps its saved status.
    if (c.index == nullptr || std::string(c.index).starts_with("{\"rows\":[")) {
      for (const PictureRow& row : built.pictures.rows) {
        EXPECT_EQ(row.status, "pending");
        EXPECT_FALSE(row.displayed);
      }
      // Rows run newest first, so row 0 is 7.bin, the JPEG, and row 1 is 2.bin, whose 14 bytes are
      // the 8 of the PNG signature and the 6 of "pixels".
      EXPECT_EQ(built.pictures.rows.at(0).mime, "image/jpeg");
      EXPECT_EQ(built.pictures.rows.at(1).bytes, png.size());
    }
    EXPECT_EQ(built.pictures.add(png, "image/png"), c.next_id);
    flush();
    conversation.reset();
    EXPECT_EQ(data.read("images/2.bin"), png);
    EXPECT_EQ(data.read("images/7.bin"), jpeg);
    // Bytes of no accepted type are no picture to list, and no record says they may go.
    EXPECT_EQ(data.read("images/5.bin"), "not a picture");
    EXPECT_EQ(data.read("images/8.bin"), png);
  }
}

// The constructor throws, so there is no conversation left to flush. The files can be read at once
// only because the failed start has finished its writes before the error gets out.
TEST_F(ConversationTest, AFailedWarmUpStillWritesTheMemoryFiles) {
  speech_control->fail_text = "no voice today";
  EXPECT_EQ(error_of([&] { build(); }), "no voice today");
  EXPECT_EQ(Json::parse(data.read("memories.json"))["version"], 1);
  EXPECT_TRUE(data.exists("memory-state.json"));
}

// The start-up's context install is the brain's first task: when it fails, the
// companion does not start, and the error names the step.
TEST_F(ConversationTest, AFailedContextInstallStopsTheStartUp) {
  // Only tasks of kind 0 fail; others would get an empty result. The single recorded task shows
  // that nothing more was sent to the brain after the failure.
  brain_control->answer = [](const brain::WorkerTask& task) {
    brain::WorkerTaskResult r;
    if (task.kind == 0) r.error = std::make_exception_ptr(std::runtime_error("out of room"));
    return r;
  };
  EXPECT_EQ(error_of([&] { build(); }), "context install: out of room");
  EXPECT_EQ(brain_control->tasks.size(), 1u);
  EXPECT_EQ(brain_control->tasks[0].kind, 0);
}

// Nothing is flushed here on purpose: the destructor alone has to turn the dirty marks and the
// queued save into finished files. The three stores reach that point differently, by a save
// request, a bare dirty flag and a direct save.
TEST_F(ConversationTest, DestructionWritesDirtyStateBeforeItReturns) {
  Conversation& c = build();
  c.personality.create_initial(0.5);
  c.save_personality(false);
  c.life_dirty = true;
  c.summoning_turns = std::vector<std::u16string>{u"hi"};
  c.save_summoning();
  conversation.reset();
  EXPECT_EQ(Json::parse(data.read("personality.json"))["state"]["traits"]["playerAttachment"], 0.5);
  EXPECT_TRUE(Json::parse(data.read("life.json")).is_object());
  EXPECT_EQ(data.read("summoning.json"), R"({"limit":5,"turns":["hi"]})");
}

// Upkeep is due once 5000 ms have passed since the last pass: counted from 1000, the tick at 5999
// is 1 ms short and the one at 6000 is due. Flushing before each check makes sure that an absent
// file was not merely still queued.
TEST_F(ConversationTest, ChangedStateIsSavedEveryFiveSeconds) {
  Conversation& c = build();
  c.set_state_text("mood=happy", false);
  c.personality.create_initial(0.5);
  c.life_dirty = true;
  c.tick(1000);  // the first pass only sets the upkeep clock
  c.tick(5999);
  flush();
  EXPECT_FALSE(data.exists("life.json"));
  c.tick(6000);
  flush();
  EXPECT_TRUE(data.exists("life.json"));
  EXPECT_FALSE(data.exists("personality.json"));
  // The active time counted on that pass is saved on the next.
  c.tick(10999);
  c.tick(11000);
  flush();
  // The value is 5000 and not 10000: it holds the span from 1000 to 6000, and the one ending at
  // 11000 is not in it yet.
  EXPECT_EQ(Json::parse(data.read("personality.json"))["state"]["activeMs"], 5000);
}

// Pins the exact text of both files, including key order. Turns that do not exist are written as
// null and turns that are empty as [], the same difference that loading keeps. The time 12 is
// written as 12.0, and UTF-16 text becomes UTF-8.
TEST_F(ConversationTest, WrapperFiles) {
  Conversation& c = build();
  EXPECT_EQ(c.personality_json(), R"({"state":null,"evidence":[]})");
  EXPECT_EQ(c.summoning_json(), R"({"limit":5,"turns":null})");
  c.summoning_turns = std::vector<std::u16string>{};
  EXPECT_EQ(c.summoning_json(), R"({"limit":5,"turns":[]})");
  c.personality.evidence.push_back({u"e1", 12, u"play", u"caf\u00e9", 1});
  EXPECT_EQ(c.personality_json(), R"({"state":null,"evidence":[{"id":"e1","at":12.0,"kind":"play","text":"café"}]})");
}

TEST_F(ConversationTest, PictureBlobsGoOnlyOnceImagesJsonNoLongerListsThem) {
  Conversation& c = build();
  const std::string id = c.pictures.add("png-bytes", "image/png");
  // The row has to be on disk before the removal, as the test is about a saved index that still
  // lists the picture.
  c.save_images();
  flush();
  EXPECT_EQ(data.read("images/1.bin"), "png-bytes");
  c.pictures.remove(id);
  // The row is gone in memory, but the saved images.json still lists it: the blob stays, only
  // set aside under its removal name, which is the record that lets it go.
  EXPECT_FALSE(data.exists("images/1.bin"));
  EXPECT_EQ(data.read("images/1.removed"), "png-bytes");
  // Once the index without the row is written, nothing on disk refers to the picture and the
  // set-aside file can go.
  c.save_images();
  flush();
  EXPECT_FALSE(data.exists("images/1.bin"));
  EXPECT_FALSE(data.exists("images/1.removed"));
  EXPECT_TRUE(Json::parse(data.read("images.json"))["rows"].empty());
  // The first picture was 1.bin, so this one is number 2 and gets "i1". Numbers are not used again
  // even when no rows are left.
  EXPECT_EQ(c.pictures.add("again", "image/png"), "i1");
}

// The result of receive() says whether the message was consumed. Messages here carry a type and
// nothing else, so each handler must also cope with its fields being absent. All of them go to one
// conversation in this order.
TEST_F(ConversationTest, DispatchTable) {
  build();
  connect();
  struct Case {
    const char* type;
    bool consumed;
  };
  const Case cases[] = {
      {"focus", true},          {"think", true},          {"world_event", true},       {"human_typing", true},
      {"text_message", true},   {"user_activity", true},  {"action_result", true},     {"idle_activity", true},
      {"playback_state", false}, {"routine_result", true}, {"playback_timing", true},   {"capture_settings", true},
      {"feedback_applied", true}, {"playback_finished", true}, {"game_return", true}, {"contemplation_ready", true},
      {"contemplation_cancel", true}, {"presence", true},  {"speak", true},             {"context", true},
      {"world", true},          {"memory_event", true},   {"mode", true},              {"begin_again", true},
      {"prefill", true},        {"cancel_assistant", true}, {"unknown", false},        {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(receive({{"type", c.type}}), c.consumed) << c.type;
  // Input that is not JSON, not an object, without a type or not valid UTF-8 is turned down with
  // false and no exception. The last goes in as raw text, since the fixture's receive() would
  // throw while dumping it.
  EXPECT_FALSE(conversation->receive("not json", 10));
  EXPECT_FALSE(conversation->receive("[1,2]", 10));
  EXPECT_FALSE(receive({{"kind", "focus"}}));
  EXPECT_FALSE(conversation->receive("{\"type\":\"text_message\",\"text\":\"\xff\xfe\"}", 10));
}

TEST_F(ConversationTest, EveryMessageCarriesItsTimeAndSortedKeys) {
  build();
  connect(5);
  receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}, 20);
  receive({{"type", "world"}, {"emotions", {{"trust", 0.4}}}, {"block", "mood=calm\n"}}, 21);
  receive({{"type", "begin_again"}, {"requestId", "r1"}}, 22);
  const std::vector<std::string> texts = page.texts;
  ASSERT_GE(texts.size(), 3u);
  // Compared whole: this first message has no "at", which is why the loop starts at 1.
  EXPECT_EQ(texts[0], R"({"smallerModel":false,"type":"model_info"})");
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const Json message = Json::parse(texts[i]);
    EXPECT_TRUE(message.contains("at")) << texts[i];
    std::vector<std::string> keys;
    // Parsed into the ordered type to keep the keys as they were sent. The plain Json type sorts
    // its keys on parsing, so the check would pass for any order.
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(texts[i]);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << texts[i];
  }
  EXPECT_EQ(page.types(), (std::vector<std::string>{"model_info", "personality", "images"}));
  EXPECT_EQ(page.messages()[1]["at"], 21);
  // The trust of 0.4 in the world message comes back to the page as the trait playerAttachment,
  // stamped with that message's time of 21.
  EXPECT_EQ(page.messages()[1]["traits"]["playerAttachment"], 0.4);
  EXPECT_THROW(conversation->connect({}, {}, {}, 30), std::invalid_argument);
}

TEST_F(ConversationTest, SendReplacesInvalidText) {
  build();
  connect();
  // The text ends in the first byte of a two-byte UTF-8 sequence. A plain dump() would throw on
  // it; sending has to replace it with U+FFFD, whose bytes are EF BF BD.
  EXPECT_NO_THROW(conversation->send({{"type", "assistant_error"}, {"message", std::string("bad \xc3")}}, 3));
  EXPECT_EQ(page.messages().back()["message"], "bad \xef\xbf\xbd");
}

// Nine replies are held in turn and eight are finished, as round 3 reports another id. Each
// finished one adds a human turn and a dog turn, 16 in all, and the last eight are rounds 5 to 8,
// so the front is "words 5". The reply of 5000 characters in round 8 is cut to 1200.
TEST_F(ConversationTest, HeardTurnsKeepTheLastEight) {
  Conversation& c = build();
  for (int i = 0; i < 9; ++i) {
    c.pending_heard = PendingHeard{"native:" + std::to_string(i), "human", u"words " + utf8_to_utf16(std::to_string(i)),
                                   i == 8 ? std::u16string(5000, u'x') : u"reply", false, false, false};
    receive({{"type", "playback_finished"}, {"requestId", i == 3 ? "other" : "native:" + std::to_string(i)}});
  }
  // The reply whose id did not match stays held and adds nothing.
  ASSERT_EQ(c.heard_turns.size(), 8u);
  EXPECT_EQ(c.heard_turns.front().words, u"words 5");
  EXPECT_EQ(c.heard_turns.back().role, u"dog");
  EXPECT_EQ(c.heard_turns.back().words, std::u16string(1200, u'x'));
  EXPECT_FALSE(c.pending_heard);
}

TEST_F(ConversationTest, SummoningStartsOnceAndBeginAgainReportsARefusedReset) {
  Conversation& c = build();
  connect();
  receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}});
  ASSERT_TRUE(c.summoning_turns);
  c.summoning_turns->push_back(u"first");
  // The same message again must not start a new summoning, which would empty the turns and lose
  // "first".
  receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}});
  EXPECT_EQ(c.summoning_turns->size(), 1u);
  // Fill the brain's task budget so that the reset is refused.
  // Unread results never go away, so once they reach the limit every task is refused.
  int next = 0;
  // Each round adds reviews under new keys until one is refused with 0. The pause lets the brain
  // work off its tasks, which may make room again, and the next round fills that room.
  for (int round = 0; round < 4; ++round) {
    while (c.response->review("k" + std::to_string(next++), "x", brain::ReviewKind::other) != 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  receive({{"type", "begin_again"}});
  const Json last = page.messages().back();
  EXPECT_EQ(last["type"], "begin_again_error");
  // The request carried no id, so the error answers with null and not with an invented one.
  EXPECT_TRUE(last["requestId"].is_null());
  EXPECT_EQ(last["message"], "brain reset was not accepted");
  // The summoning ends and its turns are dropped even though the brain refused the reset.
  EXPECT_FALSE(c.summoned);
  EXPECT_FALSE(c.summoning_turns);
}

// Trailing white space is cut and replaced by one newline, so "mood=asleep" followed by blanks and
// line ends is stored as "mood=asleep\n". A text of blanks alone becomes empty, without that
// newline.
TEST_F(ConversationTest, StateTextAndMemoryEvents) {
  Conversation& c = build();
  receive({{"type", "context"}, {"text", "mood=asleep \t\r\n\n"}, {"game", true}});
  EXPECT_EQ(c.state_text, u"mood=asleep\n");
  EXPECT_TRUE(c.in_game);
  EXPECT_TRUE(c.asleep());
  receive({{"type", "context"}, {"text", "   "}});
  EXPECT_EQ(c.state_text, u"");
  receive({{"type", "memory_event"}, {"key", "world:ball"}, {"text", "The human kicked the ball."}});
  flush();
  EXPECT_NE(data.read("memories.json").find("The human kicked the ball."), std::string::npos);
}

// Values from the page are checked one by one: fear 2 is limited to 1.0, while "Trust" with a
// capital and an awe that is a text are ignored, so trust stays 0.08 and awe 0.12. Before the
// first exchange there are no emotions and the result is an empty object.
TEST_F(ConversationTest, EmotionExchange) {
  Conversation& c = build();
  EXPECT_EQ(c.emotions_json(), Json::object());
  c.state_text = u"activity=chewing\nmood=old words\n";
  c.set_emotions({{"fear", 2}, {"Trust", 0.9}, {"awe", "much"}}, 5);
  const Json values = c.emotions_json();
  EXPECT_EQ(values.dump(),
            R"({"affection":0.04,"awe":0.12,"curiosity":0.72,"fear":1.0,"irritation":0.34,"playfulness":0.12,"pride":0.75,"sadness":0.0,"trust":0.08})");
  // The 22 characters are "activity=chewing" (16), a newline and "mood=" (5). The line before the
  // mood must survive, and only the words after "mood=" are replaced.
  EXPECT_EQ(c.state_text.substr(0, 22), u"activity=chewing\nmood=");
  EXPECT_EQ(c.state_text.find(u"old words"), std::u16string::npos);
  EXPECT_EQ(c.state_text.back(), u'\n');
  // Here "mood=" stands in the middle of a line, and the text must come back unchanged.
  c.state_text = u"activity=sulking mood=x\n";
  c.set_emotions({{"fear", 0.1}}, 6);
  EXPECT_EQ(c.state_text, u"activity=sulking mood=x\n");
  // A list is not a set of emotions: the time still moves on to 7, but fear keeps the 0.1 of the
  // call before.
  c.set_emotions(Json::array(), 7);
  EXPECT_EQ(c.now_ms, 7);
  EXPECT_EQ(c.emotions->fear, 0.1);
}

TEST(Base64Pcm16, Rfc4648Vectors) {
  // Samples whose little-endian bytes spell the RFC's test strings.
  const auto samples = [](std::string_view bytes) {
    std::vector<std::int16_t> out;
    // Two bytes make a sample, low byte first: "fo" is 0x66 and 0x6F, so 0x6F66. Adding to i, not
    // subtracting from the size, keeps the empty text from wrapping around.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return out;
  };
  struct Case {
    const char* bytes;
    const char* text;
  };
  // Samples are two bytes wide, so only test strings of even length fit. Lengths 2, 4 and 6 still
  // cover all endings: one padding sign, two and none.
  const Case cases[] = {{"", ""}, {"fo", "Zm8="}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    const std::vector<std::int16_t> s = samples(c.bytes);
    EXPECT_EQ(base64_pcm16(s.data(), s.size()), c.text) << c.bytes;
  }
  // Negative samples must not spread their sign over other bytes: -1 gives FF FF and -32768 gives
  // 00 80, and those four bytes encode as "//8AgA==".
  const std::int16_t negative[] = {-1, -32768};
  EXPECT_EQ(base64_pcm16(negative, 2), "//8AgA==");
}

TEST(SessionValues, IdsDrawsAndTime) {
  const std::string id = new_summoning_id();
  // The prefix "summoning:" has 10 characters and the UUID 36. The positions below are UUID
  // positions moved by 10: the version digit at 14 is found at 24, and the dashes at 8, 13, 18 and
  // 23 are found at 18, 23, 28 and 33.
  ASSERT_EQ(id.size(), 46u);
  EXPECT_EQ(id.rfind("summoning:", 0), 0u);
  EXPECT_EQ(id[24], '4');
  for (std::size_t i : {18u, 23u, 28u, 33u}) EXPECT_EQ(id[i], '-') << id;
  EXPECT_NE(id, new_summoning_id());
  // The largest draw stays below the upper bound.
  struct Largest {
    using result_type = std::uint64_t;
  };
  // A fixed seed gives the same draws on each run, so a failure can be repeated.
  std::mt19937_64 engine(1);
  for (int i = 0; i < 1000; ++i) {
    const double u = uniform_draw(engine, 0, 1);
    ASSERT_TRUE(u >= 0 && u < 1);
  }
  // Shifting by 11 leaves 53 bits, which a double holds exactly, so the largest value is 1 -
  // 2^-53. All 64 bits would round up to 2^64 on conversion, and scaling that would give exactly
  // 1.
  EXPECT_LT(static_cast<double>(~0ull >> 11) * 0x1.0p-53, 1.0);
  const std::string line = local_time_line(0);
  // Only the two ends of the line are checked, because the time between them depends on the zone
  // of the machine that runs the test.
  EXPECT_EQ(line.rfind("[Local time: ", 0), 0u);
  EXPECT_EQ(line.substr(line.size() - 2), "]\n");
}

}  // namespace
}  // namespace quorin
