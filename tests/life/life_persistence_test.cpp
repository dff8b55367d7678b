/*
 * Checks how a life is turned into JSON text and read back. Stored text goes through one of two
 * readers: load makes the best life it can and falls back to a fresh one, while load_file throws
 * std::invalid_argument for a damaged file. Loading also repairs state, putting interrupted wants
 * back to waiting and rebuilding knowledge and sequence numbers, which the file does not hold. The
 * tests drive a settable clock, so the times written by that repair can be compared exactly.
 */
#include "life/life_state.h"
#include "life_test_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::life {
namespace {

using testing::read_fixture;
using testing::TestClock;

constexpr double kFarFuture = 4102444800000;

TEST(LifePersistence, FreshLifeFromEmptyOrUnusableText) {
  struct Row {
    const char* name;
    std::string text;
  };
  // Each text fails for its own reason: nothing there, cut off, an array at the root, a comment, a
  // byte that is not UTF-8, or 600 nested arrays. The comment and bad-byte rows do contain a want,
  // so an empty list proves that the text was dropped whole rather than read in part.
  const std::vector<Row> rows{
      {"empty", ""},
      {"not JSON", "{\"wants\": ["},
      {"array", "[{\"wants\":[]}]"},
      {"comment", "{/* c */ \"wants\": [{\"id\": \"a\"}]}"},
      {"invalid UTF-8", "{\"wants\": [{\"id\": \"\xFF\"}]}"},
      {"nested deeper than the limit", "{\"dispositions\":[{\"metadata\":{\"x\":" + std::string(600, '[') +
                                           std::string(600, ']') + "}}]}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClock clock;
    const LifeState life = LifeState::load(clock.callback(), {}, row.text);
    EXPECT_TRUE(life.wants.empty());
    EXPECT_TRUE(life.dispositions.empty());
    // Sequence numbers start at 1, and an unusable text must not use any up.
    EXPECT_EQ(life.next_seq, 1u);
    EXPECT_EQ(life.world_context.dump(), R"({"objects":{"nearby":[]}})");
    EXPECT_EQ(life.to_json_text(), R"({"wants":[],"encounters":[],"evidence":[],"dispositions":[]})");
  }
  // The counterpart to the last row: 100 levels load, so depth alone is what spoiled the 600-level
  // text. The empty clock and id maker show that loading this text needs neither.
  const std::string shallow =
      "{\"dispositions\":[{\"metadata\":{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}}]}";
  EXPECT_EQ(LifeState::load({}, {}, shallow).dispositions.size(), 1u);
}

TEST(LifePersistence, OddTypesLoadAsTheirStoredMeaning) {
  TestClock clock;
  const LifeState life = LifeState::load(clock.callback(), {}, read_fixture("odd_types.json"));
  // No want is dropped for having fields of odd types; fields are converted one by one, with a
  // default such as 0 or "pending" where the stored value gives nothing usable.
  ASSERT_EQ(life.wants.size(), 4u);
  const LifeRecord& odd = life.wants[0];
  EXPECT_EQ(odd.id, "7");
  EXPECT_EQ(odd.status, "pending");
  EXPECT_EQ(odd.created, 12);
  EXPECT_EQ(odd.ready, 1);
  EXPECT_EQ(odd.attempts, 2);
  EXPECT_EQ(odd.retry_at, 0);
  EXPECT_FALSE(odd.request.has_value());
  // An engine must be an object after loading, because later steps look up members in it.
  EXPECT_TRUE(odd.engine.is_object() && odd.engine.empty());
  EXPECT_EQ(odd.seq, 1u);

  EXPECT_EQ(life.wants[2].created, 0);                  // null
  EXPECT_EQ(life.wants[3].created, 0);                  // "abc"
  EXPECT_EQ(life.wants[2].attempts, INT32_MIN);         // saturated
  // Sequence numbers are handed out in load order: four wants take 1 to 4, two encounters 5 and 6,
  // two pieces of evidence 7 and 8, which leaves 9 as the next. Changing the order of those loops
  // would renumber the records.
  ASSERT_EQ(life.encounters.size(), 2u);
  EXPECT_EQ(life.encounters[1].seq, 6u);               // wants, then encounters, then evidence
  ASSERT_EQ(life.evidence.size(), 2u);                  // duplicates are not removed here
  EXPECT_EQ(life.evidence[1].at, 0);
  EXPECT_EQ(life.evidence[1].seq, 8u);
  EXPECT_EQ(life.next_seq, 9u);

  // Both stored familiarities share one key and fold into the first.
  ASSERT_EQ(life.dispositions.size(), 1u);
  // The key is composed from the kind and the subject. Two stored records with the same key must
  // end as one entry, or later reinforcement would have two places to go.
  EXPECT_EQ(life.dispositions[0].first, "familiarity:activity:ritual:ball.kicked:p:t1");
  EXPECT_EQ(life.dispositions[0].second["strength"], 0.7);
  EXPECT_EQ(life.dispositions[0].second["metadata"]["evidenceCount"], 3);

  // Knowledge is rebuilt: the circle's smell gives no entry but is the focus.
  EXPECT_EQ(life.knowledge_focus, "t6");
  ASSERT_EQ(life.knowledge.size(), 1u);
  EXPECT_EQ(life.knowledge[0]["id"], "t1:motion");
  EXPECT_FALSE(life.last_observation.has_value());
}

TEST(LifePersistence, WantsLeftRunningWaitAgain) {
  TestClock clock;
  const LifeState life = LifeState::load(clock.callback(), {}, read_fixture("odd_types.json"));
  // A request cannot be answered after a restart, so a want that was running and has not expired
  // goes back to pending, loses its request and may be retried 45 seconds after the load.
  const LifeRecord& run = life.wants[1];
  EXPECT_EQ(run.status, "pending");
  EXPECT_EQ(run.reason, "session interrupted");
  EXPECT_FALSE(run.request.has_value());
  EXPECT_EQ(run.retry_at, clock.now() + 45000);
  // The book ends with no current intention and one deferred, whose reactivateAfterAt equals the
  // want's retry_at. The time is dumped through OrderedJson so that the expected text prints the
  // double as the saved one does, with the trailing ".0".
  EXPECT_EQ(run.engine.dump(),
            R"({"current":null,"deferred":[{"id":"intention:w-run:20","ruleId":"w-run","action":"B","targetId":"",)"
            R"("state":"deferred","expiresAt":4102444800000.0,"reactivateAfterAt":)" +
                OrderedJson(clock.now() + 45000).dump() +
                R"(,"reactivation":{"kind":"target_visible"}}],"dispatchSeq":3.0})");

  const LifeRecord& empty_book = life.wants[2];
  EXPECT_EQ(empty_book.status, "pending");
  EXPECT_EQ(empty_book.reason, "session interrupted");
  // With nothing to defer, the engine still becomes a full book with its three members, the
  // counter at zero.
  EXPECT_EQ(empty_book.engine.dump(), R"({"current":null,"deferred":[],"dispatchSeq":0.0})");

  // Expired before the restart: left running for the next expiry pass.
  EXPECT_EQ(life.wants[3].status, "running");
  EXPECT_EQ(life.wants[3].request, "reply-11");
}

TEST(LifePersistence, MalformedIntentionBooksLoadWithoutThrowing) {
  TestClock clock;
  const LifeState life = LifeState::load(clock.callback(), {}, read_fixture("malformed_book.json"));
  ASSERT_EQ(life.wants.size(), 2u);
  EXPECT_EQ(life.wants[0].status, "pending");
  // Entries are judged one at a time: the usable one stays with its id, and the rest of the book
  // is brought to the normal shape. The second want ends with an empty book.
  EXPECT_EQ(life.wants[0].engine.dump(), R"({"current":null,"deferred":[{"id":"kept"}],"dispatchSeq":2.0})");
  EXPECT_EQ(life.wants[1].status, "pending");
  EXPECT_EQ(life.wants[1].engine.dump(), R"({"current":null,"deferred":[],"dispatchSeq":0.0})");
  // A repaired book must also be writable; the cast discards the returned text.
  EXPECT_NO_THROW((void)life.to_json_text());
}

TEST(LifePersistence, LoadSaveLoadKeepsTheText) {
  TestClock clock;
  const LifeState first = LifeState::load(clock.callback(), {}, read_fixture("odd_types.json"));
  const std::string saved = first.to_json_text();
  // Time moves on before the second load to show that loading does not stamp new times.
  // Interrupted wants were saved as pending with their retry_at, so they are not interrupted a
  // second time and the text stays equal.
  clock.advance(60000);
  const LifeState second = LifeState::load(clock.callback(), {}, saved);
  EXPECT_EQ(second.to_json_text(), saved);
  ASSERT_EQ(second.wants.size(), first.wants.size());
  // The saved text holds no seq, so equal numbers here come from loading the records in the same
  // order again.
  for (std::size_t i = 0; i < first.wants.size(); ++i) EXPECT_EQ(second.wants[i].seq, first.wants[i].seq);
}

TEST(LifePersistence, StoredFormatOfANewWant) {
  TestClock clock;
  // A clock at 1000 keeps the expected times short: expires is 1000 + 86400000 = 86401000, one day
  // after creation.
  clock.set(1000);
  LifeState life(clock.callback(), [] { return std::string("summoning:abc"); });
  life.accept_act({{"F", "t1", "quiet"}}, "native:1", u"mood=calm\nt1=ball\n");
  life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "k1"}});
  life.note_evidence("result:r1");
  // Member order is part of the expected text. Times are doubles and print with ".0", while ready
  // and attempts print as integers. The kick leaves a t1 motion encounter with k1 as its source
  // and adds no evidence of its own.
  EXPECT_EQ(life.to_json_text(),
            R"({"wants":[{"id":"summoning:abc","code":"F","target":"t1","trigger":"quiet","status":"pending",)"
            R"("source":"native:1","created":1000.0,"expires":86401000.0,"ready":1,"attempts":0,"retry_at":0.0,)"
            R"("request":null,"reason":"","engine":{}}],)"
            R"("encounters":[{"target":"t1","sense":"motion","first_at":1000.0,"last_at":1000.0,"source":"k1"}],)"
            R"("evidence":[{"id":"result:r1","at":1000.0}],"dispositions":[]})");
}

TEST(LifePersistence, BrokenByteSequencesNeverBreakTheSave) {
  TestClock clock;
  // Broken text comes in by several doors: the id maker, the want's source, event ids, an evidence
  // id, and both a key and a value of the metadata. The samples include a lead byte without its
  // continuation, a lone continuation byte and an overlong form.
  LifeState life(clock.callback(), [] { return std::string("id-\xC3"); });
  life.accept_act({{"B", "-", "quiet"}}, "native:\xFF\xFE", u"");
  life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "k\xE2\x82"}});
  life.observe_event(OrderedJson{{"kind", "bowl.filled"}, {"id", "\xED\xA0\x80"}});  // an encoded lone surrogate
  life.note_evidence("result:\x80");
  life.merge_disposition(OrderedJson{{"subject", {{"id", "t1"}, {"name", "ball"}}},
                                     {"metadata", {{"note\xFF", "bad \xC0\xAF"}}}});
  std::string saved;
  // Saving must not throw, since one bad byte would otherwise keep the whole life from being
  // written.
  ASSERT_NO_THROW(saved = life.to_json_text());
  const LifeState again = LifeState::load(clock.callback(), {}, saved);
  // Whatever the first save replaced must be stable: a second load and save yields the same text,
  // with the want, both encounters and the disposition still there.
  EXPECT_EQ(again.to_json_text(), saved);
  ASSERT_EQ(again.wants.size(), 1u);
  EXPECT_EQ(again.encounters.size(), 2u);
  EXPECT_EQ(again.dispositions.size(), 1u);
}

TEST(LifePersistence, ResetKeepsTheSequence) {
  TestClock clock;
  LifeState life(clock.callback());
  life.accept_act({{"B", "-", "quiet"}}, "s", u"");
  life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "k1"}});
  life.set_nearby_objects(u"t1=ball");
  life.merge_disposition(OrderedJson{{"subject", {{"id", "t1"}}}});
  // Read just before the reset, after the records above have taken their numbers.
  const std::uint64_t seq = life.next_seq;
  life.reset();
  EXPECT_TRUE(life.wants.empty());
  EXPECT_TRUE(life.encounters.empty());
  EXPECT_TRUE(life.dispositions.empty());
  EXPECT_TRUE(life.knowledge.empty());
  EXPECT_EQ(life.knowledge_focus, "");
  EXPECT_FALSE(life.last_observation.has_value());
  EXPECT_EQ(life.world_context.dump(), R"({"objects":{"nearby":[]}})");
  life.accept_act({{"B", "-", "quiet"}}, "s", u"");
  // The counter goes on after the reset. Without an id maker the want's id is its sequence number
  // as text, so restarting at 1 would hand out the id of an earlier want again.
  EXPECT_EQ(life.wants[0].seq, seq);
  EXPECT_EQ(life.wants[0].id, std::to_string(seq));
}

}  // namespace
}  // namespace quorin::life

namespace quorin::life {
namespace {

using testing::TestClock;

// Wraps inner in that many one-element arrays: two levels around "x" give [["x"]]. Zero levels
// return inner unchanged.
OrderedJson nested_arrays(int levels, OrderedJson inner) {
  for (int i = 0; i < levels; ++i) inner = OrderedJson::array({std::move(inner)});
  return inner;
}

// Whatever the life holds, the file it writes loads again with every want, encounter,
// piece of evidence and disposition: a file that failed to load would cost all of them.
TEST(LifePersistence, WhatIsWrittenAlwaysLoadsAgain) {
  constexpr std::u16string_view block = u"mood=calm\nt0=bone\nt1=ball\n";
  // A failed jar action whose reason the page nested just under the load limit.
  TestClock clock;
  LifeState life(clock.callback(), testing::counting_ids("w"));
  life.set_nearby_objects(block);
  life.accept_act({{"P", "t1", "quiet"}}, "native:1", block);
  // The want must be running under reply-1 before the result arrives, because the result names its
  // want by that request id.
  ASSERT_TRUE(life.run_autonomous_rule("reply-1", {{"code", "P"}, {"target", "t1"}}, false));
  life.note_evidence("kept-evidence");
  life.apply_action_result(OrderedJson{{"type", "action_result"},
                                       {"requestId", "reply-1"},
                                       {"status", "failed"},
                                       {"code", "P"},
                                       {"target", "t1"},
                                       {"reason", nested_arrays(510, "timeout")}},
                           std::nullopt);
  ASSERT_EQ(life.wants.size(), 1u);
  // The timeout is a cause that may pass: the want waits with its deferred intention.
  EXPECT_EQ(life.wants[0].status, "pending");
  const std::string text = life.to_json_text();
  // The strict reader is used on purpose: load would turn an unreadable file into a fresh life
  // instead of throwing.
  const LifeState again = LifeState::load_file(clock.callback(), {}, text);
  ASSERT_EQ(again.wants.size(), 1u);
  EXPECT_EQ(again.wants[0].status, "pending");
  EXPECT_EQ(again.evidence.size(), life.evidence.size());
  EXPECT_EQ(again.dispositions.size(), life.dispositions.size());

  // An engine or a disposition nested to any depth is cut where it lands in the file.
  struct Row {
    const char* name;
    int levels;
  };
  // The limits follow from the wrapping. An engine's arrays sit inside the root object, the wants
  // list, the want and the engine, so 508 levels reach depth 512 and 509 reach 513. A disposition
  // has one container fewer around its arrays.
  const Row rows[] = {{"fits", 500}, {"just fits", 508}, {"one over", 509}, {"far over", 700}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy per row keeps the deep disposition of one row out of the next.
    LifeState deep = life;
    deep.wants[0].engine = OrderedJson{{"deferred", nested_arrays(row.levels, "x")}};
    deep.dispositions.emplace_back("deep", OrderedJson{{"metadata", nested_arrays(row.levels, "x")}});
    const std::string written = deep.to_json_text();
    // Declared outside the macro, because a variable declared within its statement would be gone
    // afterwards.
    LifeState loaded;
    ASSERT_NO_THROW(loaded = LifeState::load_file(clock.callback(), {}, written));
    EXPECT_EQ(loaded.wants.size(), 1u);
    EXPECT_EQ(loaded.evidence.size(), deep.evidence.size());
    // What fits is written whole.
    if (row.levels <= 508) EXPECT_NE(written.find(std::string(row.levels, '[') + "\"x\""), std::string::npos);
  }
}

TEST(LifePersistence, ADamagedFileIsToldApartFromAnEmptyOne) {
  TestClock clock;
  // An empty text means no life has been stored yet and is accepted. Lists that are absent, like
  // encounters in the next line, are no damage either.
  EXPECT_NO_THROW(LifeState::load_file(clock.callback(), {}, ""));
  EXPECT_NO_THROW(LifeState::load_file(clock.callback(), {}, R"({"wants":[{"engine":{}}],"evidence":[]})"));
  // Cut-off text, a root that is no object and excessive nesting are refused here, though load
  // answers texts of these kinds with a fresh life. The message prints 20 characters to keep the
  // 1200 brackets out of the output.
  for (const std::string text : {std::string("{\"wants\": ["), std::string("[]"),
                                 "{\"wants\":" + std::string(600, '[') + std::string(600, ']') + "}"}) {
    EXPECT_THROW(LifeState::load_file(clock.callback(), {}, text), std::invalid_argument) << text.substr(0, 20);
  }
}

// Read as empty, a list or record of another type would be written back empty with the
// next save: the file is damaged. The lenient reader keeps reading such text as the life
// it can make of it.
TEST(LifePersistence, ListsAndRecordsOfAnotherTypeDamageTheFile) {
  struct Row {
    const char* name;
    const char* text;
    const char* place;
  };
  // The place names the path, the type found and the type wanted. Indices count from zero: in
  // want_number the first want is sound and the 7 after it is wants[1]. A null list is refused,
  // although an absent one is accepted.
  const Row rows[] = {
      {"wants_number", R"({"wants":12345,"encounters":[],"evidence":[],"dispositions":[]})",
       "wants is a number, not a list"},
      {"encounters_object", R"({"wants":[],"encounters":{"target":"t0"}})", "encounters is an object, not a list"},
      {"evidence_text", R"({"evidence":"seen"})", "evidence is a string, not a list"},
      {"dispositions_null", R"({"dispositions":null})", "dispositions is null, not a list"},
      {"want_number", R"({"wants":[{"id":"a","engine":{}},7]})", "wants[1] is a number, not an object"},
      {"engine_list", R"({"wants":[{"id":"a","engine":[]}]})", "wants[0].engine is a list, not an object"},
      {"disposition_text", R"({"dispositions":["likes the ball"]})", "dispositions[0] is a string, not an object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClock clock;
    // A plain try block instead of EXPECT_THROW, because the message has to be compared;
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
      (void)LifeState::load_file(clock.callback(), {}, row.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& refused) {
      EXPECT_EQ(std::string(refused.what()), row.place);
    }
    EXPECT_NO_THROW((void)LifeState::load(clock.callback(), {}, row.text));
  }
}

}  // namespace
}  // namespace quorin::life
