/*
 * Checks how a stored personality becomes a live PersonalityState and how it is saved again.
 * Stored text is read with helpers from the support header, or handed to load and load_file
 * directly. Migration fills in and bounds the members, and then the cached values (bond, block
 * text, evidence numbers) are compared with the state they came from. Refused input must throw,
 * and the tests of load also check that the state stays null. Later tests call the migration,
 * cursor, rounding and soft-rail functions directly. The tests build their own objects, so they
 * can run in any order.
 */
#include "personality/personality_state.h"

#include "personality_test_support.h"

#include "platform/state_file.h"
#include "text/builtin_texts.h"
#include "text/json_values.h"
#include "text/state_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorin {
namespace {

using namespace personality_test;

// NaN compares false with every number, so it shows what a range check does when no comparison
// holds. Tests below feed it in as bond, trust, elapsed time, record time and a value to round.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parses and migrates in one step under personality_config(), without the caches that
// PersonalityState adds. Tests that need other settings call migrate_personality_state with their
// own config.
OrderedJson migrated(const char* stored) { return migrate_personality_state(OrderedJson::parse(stored), personality_config()); }

// Each stored personality.json is loaded, saved, and must match the hand-written
// file; saving what was loaded back again changes nothing.
class MigrationFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(MigrationFixture, LoadsAndSavesAsWritten) {
  const std::string name = GetParam();
  const std::string stored = read_data(name + ".json");
  const std::string expected_text = read_data(name + ".saved.json");
  // read_data gives an empty string when a file cannot be opened, so a missing data file stops
  // here with a clear failure instead of a parse error further down.
  ASSERT_FALSE(stored.empty());
  ASSERT_FALSE(expected_text.empty());
  // Parsing and dumping removes the layout of the hand-written file, so it can be compared with
  // the compact text of save_text. Member order and number spelling still count: 3 and 3.0 dump
  // differently.
  const std::string expected = OrderedJson::parse(expected_text).dump();

  const PersonalityState loaded = load_text(stored);
  const std::string saved = save_text(loaded);
  EXPECT_EQ(saved, expected);

  // The second pass starts from text that is already migrated and must leave it as it is.
  // block_text and bond are compared separately because save_text writes just the state and the
  // evidence, so a difference in these cached values would not show in the saved text.
  const PersonalityState reloaded = load_text(saved);
  EXPECT_EQ(save_text(reloaded), saved);
  EXPECT_EQ(reloaded.block_text, loaded.block_text);
  EXPECT_EQ(reloaded.bond, loaded.bond);
}

// Each name stands for two data files, the stored name.json and the expected name.saved.json. A
// new schema case needs both of them.
INSTANTIATE_TEST_SUITE_P(Schemas, MigrationFixture, ::testing::Values("schema1", "schema2", "schema3"));

TEST(PersonalityState, CacheFollowsTheLoadedState) {
  const PersonalityState p = load_text(read_data("schema3.json"));
  EXPECT_EQ(p.bond, 0.3);
  EXPECT_EQ(p.praise_comfort, 0.2);
  EXPECT_EQ(p.block_text, u"Quorin guards the jar. He likes the ball.");
  // The two records are numbered 1 and 2 in load order, so the next one gets 3. The numbers are
  // not part of the saved text and are given out again on load.
  EXPECT_EQ(p.next_seq, 3u);
  ASSERT_EQ(p.evidence.size(), 2u);
  EXPECT_EQ(p.evidence[0].seq, 1u);
  EXPECT_EQ(p.evidence[1].seq, 2u);
  // 1200000 ms is 20 minutes.
  EXPECT_EQ(p.review_interval_ms, 1200000);

  PersonalityState empty;
  // Empty text means that nothing is stored, which is not an error: the state stays null and the
  // caches stay empty, yet the evidence passed along is still taken in.
  empty.load("", {record(u"a", 1, u"meal")});
  EXPECT_TRUE(empty.state.is_null());
  EXPECT_EQ(empty.evidence.size(), 1u);
  EXPECT_TRUE(empty.block_text.empty());
  EXPECT_EQ(empty.bond, 0);
  EXPECT_THROW(empty.load("{not json", {}), nlohmann::json::exception);
}

// The stored state is outside input: what the loader cannot hold safely is a
// parse error like any other text that is not JSON, never a crash or another error.
TEST(PersonalityState, LoadRefusesDeepNestingAndNumberOverflow) {
  // The texts in these rows are well-formed JSON, so a refusal comes from the loader's limits on
  // depth and number size, not from bad syntax.
  struct Row {
    const char* name;
    std::string text;
  };
  // The first row opens 50000 lists and closes them, about 100 KB in all. The second needs only
  // 600 levels inside history to be refused. 1e400 lies beyond the largest double, about 1.8e308,
  // in either sign.
  const Row rows[] = {
      {"nested_100_kb", R"({"schemaVersion":3,"traits":)" + std::string(50000, '[') + std::string(50000, ']') + "}"},
      {"nested_history", R"({"schemaVersion":3,"history":[)" + std::string(600, '[') + std::string(600, ']') + "]}"},
      {"number_overflow", R"({"schemaVersion":3,"traits":{"playerAttachment":1e400}})"},
      {"negative_overflow", R"({"schemaVersion":3,"activeMs":-1e400})"},
  };
  for (const Row& row : rows) {
    PersonalityState p;
    // The exact type matters: nlohmann reports a number overflow as out_of_range, which is not a
    // parse_error, so the loader has to present both kinds of refusal as the same error.
    EXPECT_THROW(p.load(row.text, {record(u"a", 1, u"meal")}), nlohmann::json::parse_error) << row.name;
    EXPECT_TRUE(p.state.is_null()) << row.name;
  }
}

// Migrated, a member of another type here would take the defaults and the next save would
// write the companion's traits, their history or their drift away: the state is damaged.
TEST(PersonalityState, LoadRefusesMembersOfAnotherType) {
  struct Row {
    const char* name;
    const char* text;
    const char* refused;  // nullptr: loads
  };
  // The refusal text names the member by its path, the type found and the types accepted, and it
  // is compared as a whole. Changing the wording in the loader means changing these rows too.
  const Row rows[] = {
      {"traits_number", R"({"schemaVersion":3,"traits":12345})", "traits is a number, not an object or null"},
      {"traits_list", R"({"schemaVersion":3,"traits":[0.3]})", "traits is a list, not an object or null"},
      {"extrema_text", R"({"schemaVersion":3,"traitExtremaSinceBlockChange":"x"})",
       "traitExtremaSinceBlockChange is a string, not an object or null"},
      {"momentum_text", R"({"schemaVersion":3,"momentum":"up"})", "momentum is a string, not an object or null"},
      {"history_object", R"({"schemaVersion":3,"history":{"createdAt":5}})", "history is an object, not a list or null"},
      {"cursor_number", R"({"schemaVersion":3,"evidenceCursor":200})", "evidenceCursor is a number, not an object or null"},
      {"cursor_ids_text", R"({"schemaVersion":3,"evidenceCursor":{"throughAt":1,"idsAtThroughAt":"b"}})",
       "evidenceCursor.idsAtThroughAt is a string, not a list or null"},
      // An older layout's cursor is rebuilt from its history, never read.
      {"old_layout_cursor", R"({"schemaVersion":2,"evidenceCursor":200})", nullptr},
      // History entries and the baseline are carried over as they are, never dropped; null is none.
      {"history_entries_kept", R"({"schemaVersion":3,"history":[5,"x"],"traitsAtLastBlockChange":true})", nullptr},
      {"nulls", R"({"schemaVersion":3,"traits":null,"momentum":null,"history":null,"evidenceCursor":null})", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PersonalityState p;
    if (row.refused == nullptr) {
      EXPECT_NO_THROW(p.load(row.text, {}));
      EXPECT_FALSE(p.state.is_null());
      continue;
    }
    // A try block is used because the message has to be checked as well as the type. An exception
    // of another type is not caught here and fails the test.
    try {
      p.load(row.text, {record(u"a", 1, u"meal")});
      ADD_FAILURE() << "accepted";
    } catch (const StateShapeError& refused) {
      EXPECT_EQ(std::string(refused.what()), row.refused);
    }
    // A refused load must not leave a half-read state behind. Null is the same condition as a
    // freshly constructed object.
    EXPECT_TRUE(p.state.is_null());
  }
}

// The whole of personality.json: a file that would lose its state or its evidence when read
// is refused as damaged; one of a newer layout is refused as such, whatever else it holds.
TEST(PersonalityState, LoadFileRefusesWhatItWouldLose) {
  // Damaged and newer are kept apart because load_file reports them with different exception
  // types, and a caller can only tell the two cases apart by that type.
  enum class Verdict { loads, damaged, newer };
  struct Row {
    const char* name;
    const char* text;
    Verdict verdict;
    const char* why;  // what the refusal says
  };
  // The last row has an evidence member that would count as damage by itself, as evidence_number
  // shows. Expecting newer there pins the order: the layout version is judged before the shape of
  // the rest. Indexes in messages count from zero, so evidence[1] is the second item.
  const Row rows[] = {
      {"none", "", Verdict::loads, ""},
      {"as_written_empty", R"({"state":null,"evidence":[]})", Verdict::loads, ""},
      {"no_members", "{}", Verdict::loads, ""},
      {"root_list", "[]", Verdict::damaged, "personality.json is not a JSON object"},
      {"state_number", R"({"state":12345,"evidence":[]})", Verdict::damaged, "state is a number, not an object or null"},
      {"evidence_number", R"({"state":null,"evidence":12345})", Verdict::damaged, "evidence is a number, not a list"},
      {"evidence_object", R"({"evidence":{"id":"e1"}})", Verdict::damaged, "evidence is an object, not a list"},
      {"evidence_item_text", R"({"evidence":[{"id":"e1"},"e2"]})", Verdict::damaged,
       "evidence[1] is a string, not an object"},
      {"state_traits_text", R"({"state":{"schemaVersion":3,"traits":"calm"},"evidence":[]})", Verdict::damaged,
       "traits is a string, not an object or null"},
      {"newer_of_any_shape", R"({"state":{"schemaVersion":4},"evidence":7})", Verdict::newer,
       "a personality of a newer layout"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PersonalityState p;
    try {
      p.load_file(row.text);
      // Reached only when load_file returns normally, so a row that expects a refusal fails here
      // if its text is accepted.
      EXPECT_EQ(row.verdict, Verdict::loads);
    } catch (const platform::NewerStateFile& newer) {
      EXPECT_EQ(row.verdict, Verdict::newer);
      EXPECT_EQ(std::string(newer.what()), row.why);
    } catch (const std::invalid_argument& damaged) {
      EXPECT_EQ(row.verdict, Verdict::damaged);
      EXPECT_EQ(std::string(damaged.what()), row.why);
    }
  }

  // The accepted case in detail: playerAttachment becomes the bond, and an evidence item with
  // nothing but a numeric id is still kept as a record. It therefore counts in the size and takes
  // number 2, which leaves 3 as the next.
  PersonalityState p;
  p.load_file(R"({"state":{"schemaVersion":3,"traits":{"playerAttachment":0.4}},)"
              R"("evidence":[{"id":"e1","at":5,"kind":"meal","text":"ball"},{"id":7}]})");
  EXPECT_EQ(p.bond, 0.4);
  ASSERT_EQ(p.evidence.size(), 2u);
  EXPECT_EQ(p.evidence[0].text, u"ball");
  EXPECT_EQ(p.evidence[0].at, 5);
  EXPECT_EQ(p.evidence[1].id, u"");  // texts of another type read as empty
  EXPECT_EQ(p.next_seq, 3u);
}

TEST(PersonalityState, RelationshipPhaseThresholds) {
  struct Row {
    double bond;
    const char16_t* name;
    std::size_t catalog;
  };
  // A phase includes its lower bound: 0.2499 is still the first phase and 0.25 is already the
  // second. Bonds below zero fall into the first. NaN is below no threshold and is expected in the
  // last.
  for (const Row& row : {Row{-1, u"summoned stranger", 108}, Row{0.2499, u"summoned stranger", 108},
                         Row{0.25, u"reluctant coexistence", 109}, Row{0.5, u"familiarity", 110},
                         Row{0.75, u"attachment", 111}, Row{kNaN, u"attachment", 111}}) {
    const RelationshipPhase phase = relationship_phase(row.bond);
    EXPECT_EQ(phase.name, row.name) << row.bond;
    EXPECT_EQ(phase.description, catalog_text16(row.catalog)) << row.bond;
  }
}

TEST(PersonalityState, CreateInitialDerivesTraitsFromTrust) {
  PersonalityState p;
  // A trust that is not a number falls back to 0.08, and the other expected values follow from it.
  p.create_initial(kNaN);
  const OrderedJson& traits = p.state["traits"];
  // Comparing dumps checks the member order and the exact doubles, so the expected side repeats
  // the formulas instead of rounded results. The EXPECT_NEAR lines below give the values worked
  // out by hand, for example 0.78 - 0.65 * 0.08 = 0.728.
  EXPECT_EQ(traits.dump(),
            OrderedJson({{"dogInstinctShame", 0.78 - 0.65 * 0.08}, {"privatePraiseComfort", 0.12 + 0.7 * 0.08},
                         {"publicHumiliationSensitivity", 0.78}, {"playerAttachment", 0.08}, {"fireAversion", 0.24},
                         {"commandResentment", 0.55 - 0.4 * 0.08}})
                .dump());
  EXPECT_NEAR(traits["dogInstinctShame"].get<double>(), 0.728, 1e-12);
  EXPECT_NEAR(traits["privatePraiseComfort"].get<double>(), 0.176, 1e-12);
  EXPECT_NEAR(traits["commandResentment"].get<double>(), 0.518, 1e-12);
  // A bond of 0.08 is under 0.25, so the block opens with catalog text 108, the first phase,
  // followed by a space and the pride sentence.
  EXPECT_EQ(p.block_text, std::u16string(catalog_text16(108)) + u" " + pride_sentence());
  // A new state holds the integer 0 here. After time has been added the member is a double and
  // dumps with a decimal point, as the active-time test shows.
  EXPECT_EQ(p.state["activeMs"].dump(), "0");
  EXPECT_EQ(p.state["evidenceCursor"].dump(), R"({"throughAt":0,"idsAtThroughAt":[]})");
  EXPECT_EQ(p.state["schemaVersion"].dump(), "3");
  EXPECT_EQ(p.state["version"].dump(), "1");
  EXPECT_FALSE(p.state.contains("defianceActive"));
  EXPECT_EQ(p.bond, 0.08);

  // With a state present, create_initial changes nothing, even for a very different trust.
  // Otherwise a second call would wipe what the companion had become.
  const std::string before = p.state.dump();
  p.create_initial(1);
  EXPECT_EQ(p.state.dump(), before);

  PersonalityState strong;
  // Full trust is held at the upper rail of 0.95 and not stored as 1. That is past 0.75, so the
  // block describes the last phase.
  strong.create_initial(1);
  EXPECT_EQ(strong.bond, 0.95);
  EXPECT_EQ(strong.block_text, std::u16string(catalog_text16(111)) + u" " + pride_sentence());
}

TEST(PersonalityState, ActiveTimeAndClear) {
  PersonalityState p;
  // Without a state there is nowhere to count time, and the call must not create one.
  p.add_active_time(1000);
  EXPECT_TRUE(p.state.is_null());
  p.create_initial(0.3);
  // One call adds at most 5000 ms, and negative or NaN times add nothing: 5000 + 0 + 0 + 250 =
  // 5250.
  for (double elapsed : {7000.0, -5.0, kNaN, 250.0}) p.add_active_time(elapsed);
  EXPECT_EQ(p.state["activeMs"].dump(), "5250.0");
  // A stored value that is not a number counts as 0, so the next call starts over and gives 0 + 10
  // = 10 instead of throwing.
  p.state["activeMs"] = "garbage";
  p.add_active_time(10);
  EXPECT_EQ(p.state["activeMs"].get<double>(), 10);

  // The appended record took number 1, so the counter stands at 2. It must survive clear, or a
  // later record would reuse a number already given out.
  p.append_experience(u"a", u"meal", u"ate", 1);
  p.clear();
  EXPECT_TRUE(p.state.is_null());
  EXPECT_TRUE(p.evidence.empty());
  EXPECT_TRUE(p.block_text.empty());
  EXPECT_EQ(p.next_seq, 2u);  // not reset
}

TEST(Migration, TraitsReadByNumberRules) {
  // Shows the three steps for a trait: read it as a number, fall back to the configured value if
  // that fails, then bound it by the soft rails. "abc" falls back to 0.72, the text "0.4" is read
  // as 0.4, 1.2 is cut to 0.95 and -1 is raised to 0.05. The missing playerAttachment gets its
  // default of 0.08.
  const OrderedJson state =
      migrated(R"({"schemaVersion":3,"traits":{"dogInstinctShame":"abc","fireAversion":"0.4","publicHumiliationSensitivity":1.2,
                    "privatePraiseComfort":true,"commandResentment":-1}})");
  const OrderedJson& t = state["traits"];
  EXPECT_EQ(t["dogInstinctShame"].get<double>(), 0.72);
  EXPECT_EQ(t["fireAversion"].get<double>(), 0.4);
  EXPECT_EQ(t["publicHumiliationSensitivity"].get<double>(), 0.95);
  EXPECT_EQ(t["privatePraiseComfort"].get<double>(), 0.95);  // true is 1
  EXPECT_EQ(t["commandResentment"].get<double>(), 0.05);
  EXPECT_EQ(t["playerAttachment"].get<double>(), 0.08);

  // A configured trait that is not a number and no stored value: 0.5.
  const OrderedJson config = OrderedJson::parse(R"({"traits":{"fireAversion":"hot","extra":0.3},"softRails":{"enabled":false}})");
  const OrderedJson traits = normalize_traits(nullptr, config);
  EXPECT_EQ(traits["fireAversion"].get<double>(), 0.5);
  EXPECT_EQ(traits["extra"].get<double>(), 0.3);
  // The config names just two traits, but the result holds the six built-in ones as well as
  // "extra", which makes seven.
  EXPECT_EQ(traits.size(), 7u);
}

TEST(Migration, MembersNormalized) {
  struct Row {
    const char* name;
    const char* stored;
    const char* member;
    const char* expected;
  };
  // Expected values are dumps, so "3.0" also says that the member has become a double. A null
  // expected stands for the default block text and "absent" for a member that must not exist. In
  // the momentum row the tiny step and the unknown name disappear, while -3 is cut to -1.
  const Row rows[] = {
      {"momentum kept only for traits", R"({"momentum":{"fireAversion":0.00005,"playerAttachment":-3,"ghost":0.5}})",
       "momentum", R"({"playerAttachment":-1.0})"},
      {"version floored", R"({"version":"3.9"})", "version", "3.0"},
      {"version below one", R"({"version":-4})", "version", "1.0"},
      {"version not a number", R"({"version":{}})", "version", "1.0"},
      {"failure count floored", R"({"stalenessNudgeFailureCount":2.5})", "stalenessNudgeFailureCount", "2.0"},
      {"negative time", R"({"lastReflectedAt":-10})", "lastReflectedAt", "0.0"},
      {"memory count not floored", R"({"memoryCountAtLastReflection":2.5})", "memoryCountAtLastReflection", "2.5"},
      {"baseline true becomes empty", R"({"schemaVersion":3,"traitsAtLastBlockChange":true})", "traitsAtLastBlockChange", "{}"},
      {"baseline array kept", R"({"schemaVersion":3,"traitsAtLastBlockChange":[1]})", "traitsAtLastBlockChange", "[1]"},
      {"blank block gets default", R"({"schemaVersion":2,"currentBlock":"  "})", "currentBlock", nullptr},
      {"schema 3 without headroom", R"({"schemaVersion":3})", "needsEmotionHeadroomMigration", "absent"},
      {"headroom migrated", R"({"schemaVersion":2,"emotionHeadroomMigration":1})", "needsEmotionHeadroomMigration", "absent"},
      {"carried unknown member", R"({"bondGainWindowGained":"x"})", "bondGainWindowGained", "\"x\""},
  };
  for (const Row& row : rows) {
    const OrderedJson state = migrated(row.stored);
    if (row.expected == nullptr) {
      EXPECT_EQ(state[row.member].get<std::string>(), utf8(default_block_text())) << row.name;
    } else if (std::string(row.expected) == "absent") {
      EXPECT_FALSE(state.contains(row.member)) << row.name;
    } else {
      EXPECT_EQ(state[row.member].dump(), row.expected) << row.name;
    }
  }

  // Thirty entries go in and the newest 25 stay. The cut is made at the front, so 1 to 5 are lost
  // and the order is kept.
  std::string history = R"({"history":[)";
  for (int i = 1; i <= 30; ++i) history += (i > 1 ? "," : "") + std::to_string(i);
  history += "]}";
  const OrderedJson kept = migrated(history.c_str())["history"];
  ASSERT_EQ(kept.size(), 25u);
  EXPECT_EQ(kept.front().get<int>(), 6);
  EXPECT_EQ(kept.back().get<int>(), 30);
}

TEST(Migration, ReconciliationOnlyForChangedSchemaOneBlocks) {
  // A schema 1 block that differs from the default is replaced by it, but the old text is kept in
  // preAuthorityBlock and flagged for reconciliation. A block equal to the default needs neither
  // member, and a schema 2 block stays in place.
  const OrderedJson changed = migrated(R"({"schemaVersion":1,"currentBlock":"A different self."})");
  EXPECT_EQ(changed["currentBlock"].get<std::string>(), utf8(default_block_text()));
  EXPECT_EQ(changed["preAuthorityBlock"].get<std::string>(), "A different self.");
  EXPECT_TRUE(changed["needsReconciliation"].get<bool>());

  const OrderedJson same = migrated((R"({"schemaVersion":1,"currentBlock":)" +
                                     OrderedJson(utf8(default_block_text())).dump() + "}")
                                        .c_str());
  EXPECT_FALSE(same.contains("preAuthorityBlock"));
  EXPECT_FALSE(same.contains("needsReconciliation"));

  const OrderedJson later = migrated(R"({"schemaVersion":2,"currentBlock":"A different self."})");
  EXPECT_EQ(later["currentBlock"].get<std::string>(), "A different self.");
  EXPECT_FALSE(later.contains("preAuthorityBlock"));

  // Blocks are cut to 950 units, never split inside a surrogate pair into invalid UTF-8.
  std::string long_block(949, 'a');
  // The four bytes are one character outside the basic plane, which takes two UTF-16 units. After
  // 949 letters the cut at 950 falls between them. The lone first half becomes U+FFFD, so the
  // length is still exactly 950.
  long_block += "\xF0\x9F\x90\xB6 tail";
  const OrderedJson cut = migrated((R"({"schemaVersion":3,"currentBlock":")" + long_block + "\"}").c_str());
  const std::u16string block = u16(cut["currentBlock"].get<std::string>());
  EXPECT_EQ(block.size(), 950u);
  EXPECT_EQ(block.back(), u'\uFFFD');
  // dump throws on invalid UTF-8 by default, so a badly cut block would surface only when the
  // state is saved.
  EXPECT_NO_THROW((void)cut.dump());
}

TEST(Migration, DefianceRule) {
  // An empty defiance object in the config is enough to switch the rule on with its built-in
  // limits.
  const OrderedJson on = OrderedJson::parse(R"({"defiance":{}})");
  auto defiant = [&](const char* stored) {
    return migrate_personality_state(OrderedJson::parse(stored), on)["defianceActive"].get<bool>();
  };
  // Entering defiance takes more than staying in it. A resentment of 0.7 does not start it, yet
  // 0.65 keeps it going once active. It ends when attachment reaches 0.3 or resentment falls to
  // 0.6. The gap keeps small trait changes from flipping the state back and forth.
  EXPECT_TRUE(defiant(R"({"traits":{"playerAttachment":0.1,"commandResentment":0.8}})"));
  EXPECT_FALSE(defiant(R"({"traits":{"playerAttachment":0.1,"commandResentment":0.7}})"));
  EXPECT_TRUE(defiant(R"({"defianceActive":true,"traits":{"playerAttachment":0.25,"commandResentment":0.65}})"));
  EXPECT_FALSE(defiant(R"({"defianceActive":true,"traits":{"playerAttachment":0.3,"commandResentment":0.9}})"));
  EXPECT_FALSE(defiant(R"({"defianceActive":true,"traits":{"playerAttachment":0.25,"commandResentment":0.6}})"));
  // Under the standard config a stored true is turned off, even with traits more extreme than
  // those that start defiance above.
  EXPECT_FALSE(migrated(R"({"defianceActive":true,"traits":{"playerAttachment":0.1,"commandResentment":0.9}})")["defianceActive"]
                   .get<bool>());
}

TEST(EvidenceCursor, NormalizedAndCompared) {
  // Ids are trimmed, then blanks, nulls and repeats are dropped: " x " and "x" become one entry,
  // and the number 7 becomes text.
  const OrderedJson stored = OrderedJson::parse(R"({"throughAt":"12","idsAtThroughAt":[" x ","x","",7,null]})");
  EXPECT_EQ(normalize_evidence_cursor(&stored, false, 0).dump(), R"({"throughAt":12.0,"idsAtThroughAt":["x","7"]})");
  // With no stored cursor and the second argument true, the given time becomes an inclusive bound.
  // No ids are known for that moment, so records at exactly 5000 count as already seen.
  EXPECT_EQ(normalize_evidence_cursor(nullptr, true, 5000).dump(),
            R"({"throughAt":5000.0,"idsAtThroughAt":[],"inclusiveThroughAt":true})");
  // Only a real true sets the inclusive flag; the text "yes" is dropped. A negative time becomes
  // 0.
  const OrderedJson negative = OrderedJson::parse(R"({"throughAt":-3,"inclusiveThroughAt":"yes"})");
  EXPECT_EQ(normalize_evidence_cursor(&negative, false, 0).dump(), R"({"throughAt":0.0,"idsAtThroughAt":[]})");

  // A schema-2 state builds its cursor from its history.
  const OrderedJson from_history =
      migrated(R"({"schemaVersion":2,"lastReflectedAt":3000,"history":[{"createdAt":5000},"junk",{"createdAt":"x"}]})");
  EXPECT_EQ(from_history["evidenceCursor"].dump(), R"({"throughAt":5000.0,"idsAtThroughAt":[],"inclusiveThroughAt":true})");

  const OrderedJson listed = OrderedJson::parse(R"({"throughAt":100,"idsAtThroughAt":["a"]})");
  const OrderedJson inclusive = OrderedJson::parse(R"({"throughAt":100,"inclusiveThroughAt":true})");
  // Row has to stay an aggregate. Two rows bind the cursor reference to a temporary from parse,
  // and brace initialization of an aggregate extends that temporary's life to that of the array.
  // With a constructor the reference would dangle.
  struct Row {
    const char* name;
    ExperienceRecord item;
    const OrderedJson& cursor;
    bool after;
  };
  // Time decides first. Only at an equal time does the id matter: the record counts as after the
  // cursor if its trimmed id is not blank, is not listed, and the cursor is not inclusive. A time
  // of -5 is read as 0, equals the cursor's 0, and b is not listed, so it is after.
  const Row rows[] = {
      {"same time, not listed", record(u"b", 100, u"meal"), listed, true},
      {"same time, listed", record(u" a ", 100, u"meal"), listed, false},
      {"same time, inclusive", record(u"b", 100, u"meal"), inclusive, false},
      {"same time, blank id", record(u"  ", 100, u"meal"), listed, false},
      {"earlier", record(u"b", 99, u"meal"), listed, false},
      {"later", record(u"a", 101, u"meal"), inclusive, true},
      {"negative time counts as 0", record(u"b", -5, u"meal"), OrderedJson::parse(R"({"throughAt":0})"), true},
      {"NaN time counts as 0", record(u"a", kNaN, u"meal"), OrderedJson::parse(R"({"idsAtThroughAt":["a"]})"), false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_after_cursor(row.item, row.cursor), row.after) << row.name;
}

TEST(RoundDecimal, HalfAwayFromZeroOnTheStoredDouble) {
  struct Row {
    unsigned places;
    double value;
    const char* expected;
  };
  // Ties are judged on the double actually stored. 0.03125 is exact, a true tie, and goes up to
  // 0.0313. 1.005 is stored slightly below its decimal text, so two places give 1 and not 1.01.
  // Huge place counts must leave the value unchanged.
  const Row rows[] = {
      {4, 0.03125, "0.0313"},   {4, -0.03125, "-0.0313"}, {4, -0.000049, "0"},     {4, 0.99997, "1"},
      {4, 0.12345, "0.1235"},   {4, 0.00015, "0.0001"},   {3, 0.123456, "0.123"},  {4, 9.99995, "10"},
      {0, 2.5, "3"},            {0, -2.5, "-3"},          {4, 1e300, "1e+300"},     {4, 0, "0"},
      {4, -0.0, "0"},           {2, 1.005, "1"},          {4, 5e-324, "0"},
      {40, 0.1, "0.1"},         {99, -0.5, "-0.5"},
  };
  for (const Row& row : rows) {
    const double result = round_decimal(row.places, row.value);
    EXPECT_EQ(utf8(number_to_utf16(result)), row.expected) << row.value;
    // 0 and -0 compare equal, so the sign bit is checked as well: a small negative such as
    // -0.000049 must round to plain zero.
    EXPECT_FALSE(std::signbit(result) && result == 0) << row.value;
  }
  EXPECT_TRUE(std::isnan(round_decimal(4, kNaN)));
  EXPECT_EQ(round_decimal(4, -std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
}

TEST(PersonalityState, LoadUpgradesBarePhaseBlocks) {
  const std::string description = catalog_text(108);
  auto loaded_block = [&](const std::string& history) {
    PersonalityState p;
    // The stored block is exactly the phase description for a bond of 0.1, without the pride
    // sentence. It is completed only while history is empty or null; one history entry is enough
    // to leave the block as stored.
    p.load(R"({"schemaVersion":3,"version":1,"currentBlock":)" + OrderedJson(description).dump() +
               R"(,"traits":{"playerAttachment":0.1},"history":)" + history + "}",
           {});
    return p.block_text;
  };
  EXPECT_EQ(loaded_block("[]"), u16(description) + u" " + pride_sentence());
  EXPECT_EQ(loaded_block("null"), u16(description) + u" " + pride_sentence());
  EXPECT_EQ(loaded_block(R"([{"reason":"x"}])"), u16(description));
}

TEST(SoftRails, ReadWithBounds) {
  const SoftRails built_in = soft_rails(personality_config());
  EXPECT_TRUE(built_in.enabled);
  EXPECT_EQ(built_in.max, 0.95);
  EXPECT_EQ(built_in.min, 0.05);
  EXPECT_EQ(built_in.zone, 0.25);
  // Out-of-range settings are pulled to the nearest bound instead of refused: 7 becomes 1, the
  // text "-1" is read as a number and becomes 0, and a zone of 0 becomes 0.01. The number 0 does
  // not disable the rails.
  const SoftRails odd = soft_rails(OrderedJson::parse(R"({"softRails":{"enabled":0,"max":7,"min":"-1","zone":0}})"));
  EXPECT_TRUE(odd.enabled);
  EXPECT_EQ(odd.max, 1);
  EXPECT_EQ(odd.min, 0);
  EXPECT_EQ(odd.zone, 0.01);
}

}  // namespace
}  // namespace quorin
