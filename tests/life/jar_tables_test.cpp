/*
 * Pins the fixed tables and stock lines of the life module by comparing them with copies written
 * out here, so a changed word, a moved row or an added entry fails a test. The first two tests
 * walk the tables from the accessor functions position by position or compare them whole, and the
 * third probes the lookup functions with near misses. The last test checks lists of spoken lines,
 * where literal lines mix with entries taken from the shared text catalog by index.
 */
#include "life/game_texts.h"
#include "life/jar_tables.h"
#include "text/builtin_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::life {
namespace {

// A test-side copy of one object. The pairs in senses hold the sense name first and its text
// second, and their order counts because they are compared by position.
struct ObjectRow {
  const char* id;
  const char* label;
  std::vector<std::pair<std::string, std::string>> senses;
};

// The jar's objects as the companion knows them, in stored order.
const std::vector<ObjectRow>& expected_objects() {
  // Built once on the first call and returned by reference, so callers may keep the reference. The
  // rows start with t8 and t7 before t0; sorting them by id would break the positional comparison.
  static const std::vector<ObjectRow> rows{
      {"t8", "food / bacon slice",
       {{"smell", "A small slice of cooked bacon with a smoky, meaty scent."},
        {"taste", "The bacon is savory, fatty and crisp at the edges; a slice takes the edge off hunger."}}},
      {"t7", "temporary play object / ribbon",
       {{"motion", "A ribbon dangled by the human. Joining the game lets you follow, paw at and briefly catch its "
                   "end. It is not food or a carryable toy."}}},
      {"t0", "chew object / bone",
       {{"touch", "A hard bone, small enough to carry in your mouth."},
        {"smell", "The bone has its own faint, lingering scent."}}},
      {"t1", "play object / ball",
       {{"motion", "A round ball; it rolls and bounces when pushed."},
        {"touch", "The ball fits between your jaws and can be carried or dropped."}}},
      {"t2", "feeding vessel / kibble bowl",
       {{"sight", "A bowl the human can refill with small pieces of kibble."},
        {"smell", "The bowl holds the smell of dry food."},
        {"taste", "The kibble is dry and crunchy; eating some relieves some hunger."}}},
      {"t3", "drinking vessel / water bowl",
       {{"smell", "A bowl holding water."}, {"taste", "The water is drinkable and relieves thirst."}}},
      {"t4", "shelter / miniature castle",
       {{"touch", "A hollow stone shelter with a small entrance and a cushioned bed inside."}}},
      {"t5", "living plant / tree",
       {{"smell", "A tree with bark, soil smells, and a place where scents can linger."},
        {"touch", "Its trunk is solid; its branches and leaves sit above the ground."}}},
      {"t6", "summoning mark / circle",
       {{"sight", "An inscribed circle with a visible glow. Its origin and powers have not been established."}}},
  };
  return rows;
}

TEST(JarTables, ObjectsMatchTheirRowsInOrder) {
  const auto& objects = jar_objects();
  const auto& rows = expected_objects();
  // ASSERT ends the test on a size mismatch, which keeps the loop below from indexing past the
  // shorter list and also catches an extra object at the end.
  ASSERT_EQ(objects.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(objects[i].id, rows[i].id);
    EXPECT_EQ(objects[i].label, rows[i].label);
    // The same guard for the inner loop: an object that gained or lost a sense stops here, before
    // senses[k] is read.
    ASSERT_EQ(objects[i].senses.size(), rows[i].senses.size());
    for (std::size_t k = 0; k < rows[i].senses.size(); ++k) {
      EXPECT_EQ(objects[i].senses[k].sense, rows[i].senses[k].first);
      EXPECT_EQ(objects[i].senses[k].text, rows[i].senses[k].second);
    }
  }
}

TEST(JarTables, LettersRoutinesAndEventKindsMatchTheirRows) {
  // The letters are compared as a whole list, so order, spelling and count all matter. C, J, N, O
  // and T have no entry, and the lookup test below relies on three of them being free.
  const std::vector<std::pair<std::string, std::string>> letters{
      {"L", "look"},   {"M", "move"},     {"F", "fetch"},    {"P", "pick up"}, {"D", "drop"},   {"E", "eat"},
      {"R", "drink"},  {"I", "investigate"}, {"S", "sit"},   {"A", "turn around"}, {"Y", "lie down"},
      {"Z", "sleep"},  {"K", "scratch"},  {"B", "bark"},     {"G", "growl"},   {"W", "wag"},    {"Q", "paw at"},
      {"X", "dig"},    {"H", "hide"},     {"V", "wander"},   {"U", "pee"}};
  EXPECT_EQ(jar_action_letters(), letters);

  // A routine pairs a name with an action letter and an object id: "meal" is E on t2, which the
  // other tables read as "eat" and "kibble bowl".
  struct RoutineRow {
    const char *name, *letter, *object;
  };
  const std::vector<RoutineRow> routines{{"meal", "E", "t2"}, {"drink", "R", "t3"},     {"pee", "U", "t5"},
                                         {"nap", "Y", "t4"},  {"bone", "P", "t0"},      {"boneReturn", "P", "t0"},
                                         {"toy", "P", "t1"}};
  // The size is checked first because the loop indexes the routines by the row count.
  ASSERT_EQ(jar_routines().size(), routines.size());
  for (std::size_t i = 0; i < routines.size(); ++i) {
    EXPECT_EQ(jar_routines()[i].name, routines[i].name);
    EXPECT_EQ(jar_routines()[i].letter, routines[i].letter);
    EXPECT_EQ(jar_routines()[i].object, routines[i].object);
  }

  const std::vector<std::pair<std::string, std::string>> kinds{{"human.returned", "the human returns"},
                                                               {"music.started", "music begins"},
                                                               {"touch.stroked", "the human strokes your fur"},
                                                               {"ball.kicked", "the human kicks the ball"},
                                                               {"bowl.filled", "the human fills your bowl"}};
  EXPECT_EQ(jar_event_kinds(), kinds);
}

TEST(JarTables, LookupsCompareWholeTextsExactly) {
  struct Row {
    const char* name;
    bool found;
  };
  // Ids match by exact text: "T0" fails on case, "t0 " on the trailing space, and "-" and the
  // empty string find no object. The vector is a temporary that the range-for keeps alive for the
  // loop.
  for (const Row& row : std::vector<Row>{{"t0", true}, {"T0", false}, {"t0 ", false}, {"t9", false}, {"-", false}, {"", false}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(find_jar_object(row.name) != nullptr, row.found);
  }
  // An empty result has two causes here: t4 and t6 exist but lack the requested sense, while t9 is
  // no object at all.
  EXPECT_FALSE(jar_sense_text("t4", "smell").has_value());
  EXPECT_EQ(*jar_sense_text("t4", "touch"), "A hollow stone shelter with a small entrance and a cushioned bed inside.");
  EXPECT_FALSE(jar_sense_text("t6", "touch").has_value());
  EXPECT_FALSE(jar_sense_text("t9", "sight").has_value());
  // N, C and T are unassigned letters, "l" differs from L in case, and "LL" shows that a matching
  // first character is not enough.
  for (const char* letter : {"N", "C", "T", "l", "LL", ""}) {
    SCOPED_TRACE(letter);
    EXPECT_FALSE(jar_verb(letter).has_value());
  }
  EXPECT_EQ(*jar_verb("Q"), "paw at");
  EXPECT_EQ(*jar_event_description("bowl.filled"), "the human fills your bowl");
  EXPECT_FALSE(jar_event_description("Ball.kicked").has_value());

  // Both routines use letter P on t0, so the name is what tells them apart. The pointers must
  // differ, which means two separate entries rather than one entry found under two names.
  const JarRoutine* bone = find_jar_routine("bone");
  const JarRoutine* back = find_jar_routine("boneReturn");
  ASSERT_NE(bone, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_NE(bone, back);
  EXPECT_EQ(bone->letter, back->letter);
  EXPECT_EQ(bone->object, back->object);
  EXPECT_EQ(find_jar_routine("Meal"), nullptr);
}

TEST(GameTexts, ListsHoldTheirLinesAndCatalogTexts) {
  EXPECT_EQ(first_trip_arrival_lines().size(), 3u);
  // The escapes spell the UTF-8 bytes of a curly apostrophe. The last escape ends at "m" because
  // that is no hex digit; a letter from a to f there would be read as part of it.
  EXPECT_EQ(first_trip_arrival_lines()[1], "What did you DO? No glass. No walls. I\xE2\x80\x99m actually out here with you!");
  EXPECT_EQ(first_trip_arrival_lines()[0].find("\xE2\x80\x94"), 4u);  // an em dash after "Wait"
  // Catalog entry 51 comes first and two literal lines follow. Moving entry 51 in the catalog
  // would change this list without any edit here.
  EXPECT_EQ(return_trip_arrival_lines(),
            (std::vector<std::string>{catalog_text(51),
                                      "The Tarnwick! One moment behind glass, then THIS? Give me a moment!",
                                      "No glass again. Give me a moment. That's rather wonderful."}));
  EXPECT_EQ(danger_arrival_lines().size(), 2u);

  // Keys stand in alphabetical order, the order in which the container is walked below. The
  // indices cover 52 to 60 once each but do not rise with the keys, so a new mood needs its own
  // index and its place by name.
  const std::vector<std::pair<std::string, int>> moods{{"brief", 59},   {"fight", 55},         {"gate", 54},
                                                       {"loot", 58},    {"peaceful", 60},      {"puzzle", 56},
                                                       {"puzzle_solved", 57}, {"revived", 52}, {"strained", 53}};
  ASSERT_EQ(visit_mood_texts().size(), moods.size());
  // The iterator moves in step with the expected rows; the size assertion above is what keeps it
  // from passing the end.
  auto it = visit_mood_texts().begin();
  for (const auto& [key, index] : moods) {
    EXPECT_EQ(it->first, key);
    EXPECT_EQ(it->second, catalog_text(index)) << key;
    ++it;
  }

  // Here the literal line leads and catalog entries 62 and 63 follow, while the caught lines below
  // run from 64 to 67 and end with their literal.
  EXPECT_EQ(office_left_lines(),
            (std::vector<std::string>{"Enjoy having no work to do: a dog should not need to earn his nap.",
                                      catalog_text(62), catalog_text(63)}));
  EXPECT_EQ(office_caught_lines(),
            (std::vector<std::string>{catalog_text(64), catalog_text(65), catalog_text(66), catalog_text(67),
                                      "Mandatory team-building is a ridiculous euphemism for the robot chase."}));
  // These lists hold UTF-16 text, hence the u prefix, unlike the UTF-8 arrival and office lines
  // above. Some are checked by size alone and others by one line at a fixed place, so reordering
  // matters at the front, the back and index 2.
  EXPECT_EQ(death_lines_hostile().size(), 3u);
  EXPECT_EQ(death_lines_guarded().back(), u"No. Not now. Not like this.");
  EXPECT_EQ(death_lines_guarded().front(), u"No. Get up. We are not finished.");
  EXPECT_EQ(death_lines_bonded().size(), 4u);
  EXPECT_EQ(ignored_question_lines()[2], u"I ask one honest question and get scenery back.");

  EXPECT_EQ(betrayal_prompt_texts().first, catalog_text(43));
  EXPECT_EQ(betrayal_prompt_texts().repeat, catalog_text(44));
  EXPECT_EQ(calm_return_opening(), catalog_text(61));
  EXPECT_EQ(office_phone_line(), catalog_text(91));
  // Both keys are compared as exact UTF-16 text, prefix included.
  EXPECT_EQ(trip_memory_key, u"world:game:trip");
  EXPECT_EQ(departure_voice_tag, u"game:departure-voice");
}

}  // namespace
}  // namespace quorin::life
