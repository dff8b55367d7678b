/*
 * Compares the built line table with a hand-kept copy of its shape: the keys, the length of each
 * list and the opening lines word for word. The expected rows come from one function and are
 * looked up by key, so their order is free. Further tests tie the one unquoted line to the text
 * catalog, check which lines carry placeholders, and check the bytes of the dash. Adding, removing
 * or moving a line means updating the row's count, the grand total and, where positions matter,
 * the placeholder rules.
 */
#include "game/world/live/reaction_lines.h"

#include "text/builtin_texts.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace quorin::game {
namespace {

// What is expected of one key's list. The quoted lines are a prefix and may be fewer than the
// count: "bell" has 8 lines, of which 3 are quoted. A nullptr entry holds a position whose text is
// not compared here, so the entries after it still line up with their index.
struct KeyRow {
  const char* key;
  std::size_t count;
  std::vector<const char*> first_lines;  // verbatim, in list order
  std::set<std::string> placeholders;    // of every line of the list
};

// The rows are built on the first call and then shared, so the returned reference stays valid for
// the whole run and repeated calls cost nothing.
const std::vector<KeyRow>& key_rows() {
  static const std::vector<KeyRow> rows = {
      {"charms_sanctum", 1, {"Ten charms, and it opens. Next time a door asks for my blood, offer it a button first."}, {}},
      {"bell", 8, {"Ah! Warn me before you do that.", "My ears! Yes, the bell works.", "I was perfectly composed before that."}, {}},
      {"arrival", 4, {"{name}. I am reserving judgment.", "So this is {name}. Let's have a look.", "New ground. Stay close."}, {"{name}"}},
      {"pickup", 16, {"{name}. Suspiciously portable.", "I noticed {name}. You may pretend you did first.", "Adding to the collection, are we?"}, {"{name}"}},
      {"pickup_food", 16, {"Food. A decision I can support.", "I noticed that. In case you were considering sharing.", "A snack for later. I shall remember that."}, {}},
      {"pickup_potion", 16, {"Keep that handy. I prefer you alive.", "A potion. Finally, a sensible souvenir.", "Good. A little insurance against your enthusiasm."}, {}},
      {"pickup_haul", 16, {"A proper haul. Are we moving in?", "Your pockets are going to need pockets.", "You do realise we have to carry all that?"}, {}},
      {"pet_armed", 4, {"Other hand. The unarmed one.", "You groom like a nervous assassin.", "Good gesture. Idiotic equipment."}, {}},
      {"rummage", 12, {"Find anything good in there?", "What exactly are we shopping for?", "Go on, dig. I'll pretend I'm not curious."}, {}},
      {"ate", 3, {"An acceptable tribute. I may require another.", "Gone. A tragedy. Find another."}, {}},
      {"trap_near", 10, {"Careful. Something is wrong with that floor.", "Slow down. I do not trust those stones.", "Watch your footing here. Something feels off."}, {}},
      {"trap", 10, {"That was a trap. Stay sharp.", "Careful. Even the floor wants a fight.", "Watch your step. I prefer you intact."}, {}},
      {"ambush", 9, {"An ambush. Keep your feet.", "A trap with teeth. How original.", "Stay sharp. We have company."}, {}},
      {"darkness", 5, {"Lights out. Stay close.", "Darkness. Keep moving.", "It took the light. Keep your nerve."}, {}},
      {"light_returned", 4, {"Light again. Good.", "There. I prefer seeing what wants us dead.", "There. The scenery is dreadful, but at least it is scenery."}, {}},
      {"puzzle_progress", 2, {"{progress} of {total}. Keep going.", "That one worked. What's next?"}, {"{progress}", "{total}"}},
      {"puzzle_reset", 4, {"Wrong order. We try again.", "Back to the beginning. I'm still here.", "Not that, then. A useful discovery. An irritating one."}, {}},
      {"gate_open", 5, {"Open. Nicely done.", "That worked. Look at us, being clever.", "A way through. Good work."}, {}},
      {"pet", 4, {"Hmph. That hand may stay.", "I will deny enjoying this. Keep going.", "Careful. I could become accustomed to that hand."}, {}},
      {"pet_after_danger", 3, {"There. That helps.", "Stay a moment. Just like that."}, {}},
      {"revived", 3, {"You came for me. I noticed.", "On my feet. Thanks to you."}, {}},
      {"recovered", 2, {"Still here. Still have teeth.", "Give me a moment. Pride heals slower."}, {}},
      {"player_recovered", 2, {"Better. Keep that blood inside you.", "Good. I prefer you standing."}, {}},
      {"reunion", 3, {"Together again. Good.", "Close again at last."}, {}},
      {"player_struck_dog", 3, {"Easy. That's me.", "Your enemy is elsewhere."}, {}},
      {"enemy_near", 11, {"Threat. Eyes up.", "Not alone. Keep your blade loose.", "There. Something wants blood."}, {}},
      {"enemy_powerful", 8, {nullptr, "Careful. {name} is well beyond us. Pick your openings.", "{name}. That is no ordinary fight. It outclasses us. Keep moving."}, {"{name}"}},
      {"combat_start", 9, {"So much for a quiet road.", "Let them come. I was bored.", "Up. This turns ugly."}, {}},
      {"player_hurt", 3, {"That blood is not theirs to take.", "Keep your feet. I have the teeth."}, {}},
      {"player_critical", 4, {"No. Stay on your feet.", "Breathe. I am not done with you.", "Do not fall. Not here."}, {}},
      {"player_after_battle", 5, {"You're barely standing. Find a potion before we go on.", "We survived. Now look after those wounds. I prefer you breathing.", "The fight is over. Take a moment. You're badly hurt."}, {}},
      {"companion_hurt", 4, {"Gah! Teeth for that.", "Hit me again. I dare you.", "Pain later. Blood now."}, {}},
      {"enemy_wounded", 5, {"{name} is failing \xE2\x80\x94 finish it!", "This is our opening. Take {name} down!", "One last push. Put {name} down!"}, {"{name}"}},
      {"enemy_down", 10, {"That's one! Keep going!", "Down! That's my pack!", "Ha! Look at them fall!"}, {}},
      {"victory", 12, {"That's my pack! Still standing!", "We won. Gods, that felt good.", "Ha! Let the next one try us!"}, {}},
      {"hunt", 3, {"Dinner, then.", "Hardly a fight. Still, food is food."}, {}},
      {"innocent_killed", 3, {"That one wasn't fighting us.", "A death. I won't call it a victory."}, {}},
      {"provoked_fight", 3, {"We struck first. They still made it a fight.", "Not helpless, then. Not clean either."}, {}},
  };
  return rows;
}

// Returns the distinct placeholders of a line with their braces, so "{progress} of {total}. Keep
// going." gives {progress} and {total}. A match ends at the first closing brace, which keeps two
// placeholders from merging into one. A repeated placeholder appears once, and an opening brace
// that is not closed yields nothing.
std::set<std::string> placeholders_of(const std::string& line) {
  // Static so the pattern is compiled once. The iterator below refers to the regex and to the
  // line, so both must outlive the loop.
  static const std::regex placeholder("\\{[^}]*\\}");
  std::set<std::string> found;
  // A default-constructed iterator marks the end of the matches.
  for (auto it = std::sregex_iterator(line.begin(), line.end(), placeholder); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

TEST(ReactionLines, KeysCountsAndQuotedLines) {
  const ReactionLineTable& table = reaction_lines();
  EXPECT_EQ(&table, &reaction_lines());  // built once
  std::size_t total = 0;
  for (const KeyRow& row : key_rows()) {
    const auto found = table.find(row.key);
    // ASSERT rather than EXPECT, because the next line dereferences the iterator, which is
    // undefined at end().
    ASSERT_NE(found, table.end()) << row.key;
    const std::vector<std::string>& lines = found->second;
    EXPECT_EQ(lines.size(), row.count) << row.key;
    // Sums the real list sizes rather than the expected counts, so the total below is a check on
    // the table itself.
    total += lines.size();
    // Bounded by both sizes: a list that came out too short is reported by the size check above
    // instead of being read past its end.
    for (std::size_t i = 0; i < row.first_lines.size() && i < lines.size(); ++i) {
      // The nullptr test must come first, since comparing a std::string with a null pointer is
      // undefined.
      if (row.first_lines[i] != nullptr) EXPECT_EQ(lines[i], row.first_lines[i]) << row.key << " line " << i + 1;
    }
  }
  // Each expected key was found and the expected keys are distinct, so equal sizes mean the table
  // holds no extra key.
  EXPECT_EQ(table.size(), key_rows().size());
  // The sum over the 38 rows, starting 1 + 8 + 4 = 13 for the first three. It has to change
  // together with a row's count.
  EXPECT_EQ(total, 245u);
  // A key can exist for reactions and still have no spoken lines; it must then be missing from the
  // table, not present with an empty list.
  EXPECT_EQ(table.count("jar_departure"), 0u);
}

// Covers the position left as nullptr in the expected rows. The line is compared with the catalog
// entry, so its wording is not repeated here. at() throws if the key is missing, which fails the
// test.
TEST(ReactionLines, EnemyPowerfulOpensWithCatalogText42) {
  const std::vector<std::string>& lines = reaction_lines().at("enemy_powerful");
  EXPECT_EQ(lines.front(), catalog_text(42));
  for (const auto& [key, list] : reaction_lines()) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Skips exactly one position, the first "enemy_powerful" line. The other lines under that
      // key are still checked, so a second copy of the catalog text would be found anywhere in the
      // table.
      if (key != "enemy_powerful" || i != 0) EXPECT_NE(list[i], catalog_text(42)) << key;
    }
  }
}

// Placeholders stand only in the lines whose key takes them: "arrival" and
// "pickup" in their first two lines, "puzzle_progress" in its first, every
// "enemy_powerful" line after the first and every "enemy_wounded" line.
TEST(ReactionLines, PlaceholdersOnlyWhereTheKeyTakesThem) {
  for (const KeyRow& row : key_rows()) {
    const std::vector<std::string>& lines = reaction_lines().at(row.key);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string key = row.key;
      // Starts empty for each line, so a line that none of the conditions below picks out must
      // have no placeholder at all.
      std::set<std::string> expected;
      // The index counts from zero, so i < 2 means the first two lines: of the 4 "arrival" lines,
      // the third and fourth must do without a name.
      if ((key == "arrival" || key == "pickup") && i < 2) expected = {"{name}"};
      if (key == "puzzle_progress" && i == 0) expected = {"{progress}", "{total}"};
      if (key == "enemy_powerful" && i > 0) expected = {"{name}"};
      if (key == "enemy_wounded") expected = {"{name}"};
      // Comparing whole sets catches both a missing placeholder and an unexpected one. The message
      // gives the line number counted from one, and the text.
      EXPECT_EQ(placeholders_of(lines[i]), expected) << key << " line " << i + 1 << ": " << lines[i];
      EXPECT_FALSE(lines[i].empty()) << key;
      EXPECT_EQ(lines[i].find('\n'), std::string::npos) << key;
    }
  }
}

// The dash is three bytes in UTF-8, E2 80 94, and must arrive intact rather than as three
// separately converted characters.
TEST(ReactionLines, EmDashIsOneCharacter) {
  const std::string& line = reaction_lines().at("enemy_wounded").front();
  const std::size_t dash = line.find("\xE2\x80\x94");
  // Must stop the test here: with npos, the substr below would start far past the end and throw.
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(line.substr(dash - 1, 5), " \xE2\x80\x94 ");
}

}  // namespace
}  // namespace quorin::game
