/*
 * Pins the word tables, action sets, text rules and enemy check that commands rely on. Exact sizes
 * reveal a row added or lost, while sample lookups reveal changed contents, including words that
 * must stay absent. A deliberate table edit therefore usually needs its count here updated as
 * well.
 */
#include "game/commands/command_tables.h"
#include "game/commands/gate_predicates.h"

#include <gtest/gtest.h>

#include <set>

namespace quorin::game::commands {
namespace {

// Copies the row's words into a vector so that a comparison covers both content and order. An
// unknown word gives an empty vector, which cannot be told apart from a row with no words.
std::vector<std::u16string_view> row_words(std::span<const WordRow> rows, std::u16string_view word) {
  const WordRow* row = find_word_row(rows, word);
  if (row == nullptr) return {};
  return {row->words.begin(), row->words.end()};
}

TEST(CommandTables, AliasLookupsGoBothWaysAndAreExact) {
  // A fatal assertion, because front() and back() below are undefined on an empty table.
  ASSERT_EQ(command_action_aliases().size(), 38u);
  EXPECT_EQ(command_action_aliases().front().verb, u"none");
  EXPECT_EQ(command_action_aliases().back().action, "dog_sit_wait");
  // The verb "none" is a real row with an empty action, so this lookup succeeds. The reverse
  // lookup must not, or an action with no name would turn into a verb.
  EXPECT_EQ(action_for_verb(u"none"), std::optional<std::string_view>(""));
  EXPECT_EQ(verb_for_action(""), std::nullopt);
  EXPECT_EQ(action_for_verb(u"cover"), std::optional<std::string_view>("dog_cover_player"));
  EXPECT_EQ(action_for_verb(u"Cover"), std::nullopt);
  EXPECT_EQ(verb_for_action("dog_wait"), std::optional<std::u16string_view>(u"stay"));
  EXPECT_EQ(verb_for_action("dog_steal"), std::nullopt);
  std::set<std::u16string_view> verbs;
  std::set<std::string_view> actions;
  for (const ActionAlias& row : command_action_aliases()) {
    EXPECT_TRUE(verbs.insert(row.verb).second) << "verb repeated";
    // Rows with an empty action are left out of the uniqueness check. A named action may appear
    // once only, otherwise verb_for_action would have two verbs to choose from.
    if (!row.action.empty()) EXPECT_TRUE(actions.insert(row.action).second) << row.action;
  }
}

TEST(CommandTables, ActionSetsAndItemKinds) {
  EXPECT_EQ(risky_target_actions().size(), 10u);
  EXPECT_EQ(ambiguity_refusing_actions().size(), 6u);
  // The six refusing actions must all be among the ten risky ones, so adding an id to the smaller
  // set means adding it to the larger one too.
  for (const std::string& id : ambiguity_refusing_actions()) EXPECT_EQ(risky_target_actions().count(id), 1u) << id;
  EXPECT_EQ(risky_target_actions().count("dog_steal"), 1u);
  EXPECT_EQ(item_kinds().size(), 13u);
  EXPECT_EQ(item_kind_aliases().size(), 28u);
  EXPECT_EQ(item_noun_kinds().size(), 47u);
  struct Row {
    const char* name;
    const WordMap* map;
    std::u16string_view word;
    std::u16string_view kind;  // empty: no key
  };
  // The alias key is spelled with a space, "soul gem", while the kind it yields has an underscore.
  // The kind's own spelling is not a key, so a lookup cannot be fed its own result.
  const Row rows[] = {
      {"soul gem with a space", &item_kind_aliases(), u"soul gem", u"soul_gem"},
      {"no soul_gem key", &item_kind_aliases(), u"soul_gem", u""},
      {"no ammo plural", &item_kind_aliases(), u"ammos", u""},
      {"no misc plural", &item_kind_aliases(), u"miscs", u""},
      {"ammunition", &item_kind_aliases(), u"ammunition", u"ammo"},
      {"armours", &item_kind_aliases(), u"armours", u"armor"},
      {"flower is an ingredient noun", &item_noun_kinds(), u"flower", u"ingredient"},
      {"staves", &item_noun_kinds(), u"staves", u"weapon"},
      {"bowls", &item_noun_kinds(), u"bowls", u"misc"},
  };
  for (const Row& row : rows) {
    const auto it = row.map->find(row.word);
    if (row.kind.empty()) {
      EXPECT_EQ(it, row.map->end()) << row.name;
    } else {
      // Fatal because the next line dereferences the iterator, which is undefined at end(). A
      // failure here also skips the remaining rows.
      ASSERT_NE(it, row.map->end()) << row.name;
      EXPECT_EQ(it->second, row.kind) << row.name;
    }
  }
}

TEST(CommandTables, WordRowsKeepTheirOrder) {
  EXPECT_EQ(race_gender_labels().size(), 23u);
  EXPECT_EQ(noun_related_words().size(), 81u);
  using V = std::vector<std::u16string_view>;
  // "man" carries a gender as well as a race, but "men" only the race, so the plural cannot be
  // treated as a copy of the singular.
  EXPECT_EQ(row_words(race_gender_labels(), u"man"), (V{u"human", u"male"}));
  EXPECT_EQ(row_words(race_gender_labels(), u"men"), (V{u"human"}));
  EXPECT_EQ(row_words(race_gender_labels(), u"mer"), (V{u"elf"}));
  // "flower" and "plant" list each other, yet neither lists itself, and each begins with its own
  // plural.
  EXPECT_EQ(row_words(noun_related_words(), u"flower"), (V{u"flowers", u"plant", u"plants", u"flora"}));
  EXPECT_EQ(row_words(noun_related_words(), u"plant"), (V{u"plants", u"flower", u"flowers", u"flora"}));
  EXPECT_EQ(row_words(noun_related_words(), u"food"), (V{u"edible", u"ingredient", u"ingredients", u"drinkable"}));
  EXPECT_EQ(row_words(noun_related_words(), u"gem"), (V{u"valuable", u"soul_gem"}));
  EXPECT_TRUE(row_words(noun_related_words(), u"wolf").empty());
  EXPECT_TRUE(row_words(noun_related_words(), u"Chest").empty());
  EXPECT_TRUE(in_set(caster_words(), u"necromancer"));
  EXPECT_FALSE(in_set(caster_words(), u"Mage"));
  EXPECT_TRUE(in_set(ranged_fighter_words(), u"marksman"));
  EXPECT_TRUE(in_set(melee_fighter_words(), u"bruiser"));
  EXPECT_TRUE(in_set(entity_kind_words(), u"flora"));
  EXPECT_FALSE(in_set(entity_kind_words(), u"npc"));
}

TEST(CommandTables, GroundingRulesAndTheirCase) {
  struct Row {
    const char* name;
    const TextRule& rule;
    std::u16string_view subject;
    bool matches;
  };
  // Case handling differs by rule: "SURFACE:floor:1" is accepted, while the command word rule
  // rejects "ABC". Surface ids count only at the start of the text, whereas a book word may stand
  // anywhere but must be whole, so "notebook" fails. The double space in "read  this one" is
  // deliberate.
  const Row rows[] = {
      {"surface any case", surface_id_rule(), u"SURFACE:floor:1", true},
      {"surface only at the start", surface_id_rule(), u"x:surface:1", false},
      {"base form", form_reference_rule(), u"Skyrim:Form:0001a2b3", true},
      {"reference is no base form", form_reference_rule(), u"skyrim:ref:00012345", false},
      {"vr point", vr_point_rule(), u"VR:POINT:12", true},
      {"book word caseless", book_word_rule(), u"the old Diary", true},
      {"book word whole", book_word_rule(), u"notebook", false},
      {"read this one", read_this_rule(), u"read  this one", true},
      {"what does that say", what_it_says_rule(), u"what does that say", true},
      {"what does it mean", what_it_says_rule(), u"what does it mean", false},
      {"word rule case-sensitive", command_word_rule(), u"ABC", false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.rule.test(row.subject), row.matches) << row.name;
}

// Either a tag or the relation is enough, but the spelling must be lower case. Data of the wrong
// shape, such as tags given as a string, counts as no enemy instead of raising an error.
TEST(GatePredicates, EnemyByTagOrRelation) {
  struct Row {
    const char* name;
    const char* entity;
    bool enemy;
  };
  const Row rows[] = {
      {"enemy tag", R"({"tags": ["enemy"]})", true},
      {"hostile tag", R"({"tags": ["wolf", "hostile"]})", true},
      {"relation hostile", R"({"relation": "hostile"})", true},
      {"relation in capitals", R"({"relation": "Hostile"})", false},
      {"tag in capitals", R"({"tags": ["Enemy"]})", false},
      {"tags not an array", R"({"tags": "enemy"})", false},
      {"not an object", R"(["enemy"])", false},
  };
  for (const Row& row : rows) {
    const Json entity = Json::parse(row.entity);
    EXPECT_EQ(is_enemy(&entity), row.enemy) << row.name;
  }
  // A null pointer is a valid argument and means not an enemy, so callers may pass on a failed
  // entity lookup unchecked.
  EXPECT_FALSE(is_enemy(nullptr));
}

}  // namespace
}  // namespace quorin::game::commands
