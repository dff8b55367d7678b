/*
 * Pins the exact text of the world prompt: number formatting, the WORLD block, entity lines, and
 * the puzzle and recent blocks. Whole-prompt tests go through snapshot_of, which applies a message
 * to a fresh GameWorld and reads the prompt stored in the snapshot; the others call one formatting
 * function directly with JSON. Most cases are table rows whose name is printed on failure. Many
 * rows fix how missing, null or wrongly typed values turn into text, with rules that differ from
 * field to field, so a change to a shared conversion can show up in several tests.
 */
#include "game/world/live/world_prompt.h"

#include "game/world/world_snapshot_helpers.h"
#include "memory/memory_store.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

std::string ascii(const std::u16string& text) { return utf16_to_utf8(text); }

// Recent lines are pushed after the message has been applied, and appear under RECENT in the order
// pushed. No clock is supplied, since these tests note no referents and print no ages.
std::shared_ptr<Snapshot> snapshot_of(const Json& message, const char* game = "quorin_web",
                                      const std::vector<std::u16string>& recent = {}) {
  GameWorld world(game, nullptr);
  Json full = message;
  full["gameId"] = game;
  full["full"] = true;
  full["seq"] = 1;
  EXPECT_TRUE(world.apply_world(full));
  for (const auto& line : recent) world.push_recent(line);
  MemoryStore memory(MemoryStore::Options{});
  return build_world_snapshot(world, memory, u"");
}

TEST(JsNumberText, MatchesTheScriptEnginesToFixed) {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/tests/game/world/data/to_fixed_table.json");
  // ASSERT leaves the test at once, because parsing the text of a file that did not open would
  // throw and hide the message that names the generating script.
  ASSERT_TRUE(in) << "tools/text_tables/to_fixed_table.js writes the table";
  std::stringstream text;
  text << in.rdbuf();
  const Json table = Json::parse(text.str());
  std::size_t failures = 0;
  for (const Json& row : table["rows"]) {
    // The input is stored as the hexadecimal bits of the double, so the exact value is rebuilt
    // without going through decimal text, where a rounding difference could change the expected
    // digit.
    const double value = std::bit_cast<double>(std::stoull(row["bits"].get<std::string>(), nullptr, 16));
    const std::string got = ascii(js_number_text(value));
    // The counter grows on each mismatch, but only the first 20 are printed; the check after the
    // loop still reports the full number.
    if (got != row["fixed"].get<std::string>() && ++failures <= 20) {
      ADD_FAILURE() << row["value"] << " (" << row["bits"] << "): got " << got << ", want " << row["fixed"];
    }
  }
  EXPECT_EQ(failures, 0u);
}

TEST(JsNumberText, NamedValues) {
  // Rounding works on the exact binary value. 0.25 is a true tie and goes up to 0.3, while 0.15
  // and 0.35 are stored slightly below their decimal form and go down. Minus zero loses its sign,
  // but -0.04 keeps it as "-0.0". From 1e21 on, the script engine's toFixed switches to exponent
  // form.
  const struct {
    const char* name;
    double value;
    const char* text;
  } rows[] = {
      {"zero", 0, "0.0"},        {"minus zero", -0.0, "0.0"},   {"one", 1, "1.0"},
      {"quarter", 0.25, "0.3"},  {"0.15 below", 0.15, "0.1"},   {"0.35 below", 0.35, "0.3"},
      {"0.36", 0.36, "0.4"},     {"9.96 carries", 9.96, "10.0"}, {"99.96 adds a digit", 99.96, "100.0"},
      {"small negative", -0.04, "-0.0"}, {"twelve", 12, "12.0"}, {"1e21", 1e21, "1e+21"},
      {"NaN", std::nan(""), "NaN"}, {"infinity", INFINITY, "Infinity"}, {"minus infinity", -INFINITY, "-Infinity"},
  };
  for (const auto& row : rows) EXPECT_EQ(ascii(js_number_text(row.value)), row.text) << row.name;
}

// The window toolkit switches the process to the user's locale; a comma locale
// must change neither the prompt numbers nor the numbers read from game text.
TEST(JsNumberText, IgnoresACommaDecimalLocale) {
  // The folder has a fixed name and is left in place, so a later run can use the locale built by
  // an earlier one.
  const auto folder = std::filesystem::temp_directory_path() / "quorin_world_locale";
  std::filesystem::create_directories(folder);
  const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  // A non-zero exit alone is not enough to skip, because the locale may exist all the same, from
  // this run or an earlier one.
  if (std::system(command.c_str()) != 0 && !std::filesystem::exists(folder / "de_DE.UTF-8")) {
    GTEST_SKIP() << "cannot build a German locale here";
  }
  setenv("LOCPATH", folder.c_str(), 1);
  // A failed setlocale leaves the current locale unchanged, so LOCPATH is the one thing to undo
  // before skipping.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "German locale not accepted";
  }
  char printed[16];
  // A control sample: printf does follow the locale, so "0,5" here proves that the comma was
  // active while the values below were computed.
  std::snprintf(printed, sizeof printed, "%.1f", 0.5);
  const std::string locale_text = printed;
  const std::string fixed = ascii(js_number_text(0.25));
  // Text is read by script rules: surrounding spaces are ignored, so " 12.5 " gives 12.5, but
  // "0,5" is not a number even under a comma locale.
  const Json point = "0.5", comma = "0,5", spaced = " 12.5 ";
  const double from_point = json_to_number(&point);
  const double from_comma = json_to_number(&comma);
  const double from_spaced = json_to_number(&spaced);
  // Everything is computed before this point and checked after it. A failing ASSERT returns early,
  // and would leave the German locale on for later tests if it came first.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  ASSERT_EQ(locale_text, "0,5");  // the locale really was in force
  EXPECT_EQ(fixed, "0.3");
  EXPECT_EQ(from_point, 0.5);
  EXPECT_TRUE(std::isnan(from_comma));
  EXPECT_EQ(from_spaced, 12.5);
}

TEST(WorldBlock, EmptyWorld) {
  const auto snapshot = snapshot_of(Json::object());
  // Shows the default of each field: health counts as full, danger as 0, and "-" marks an empty
  // focus slot. With no entities the list still takes one empty line, and without recent lines
  // there is no RECENT heading.
  EXPECT_EQ(ascii(snapshot->prompt),
            "WORLD\n"
            "location=;danger=0.0\n"
            "player health=1.0;combat=false;hands=empty\n"
            "Quorin=;following=false;carrying=none\n"
            "look=-;ground=-;forward=-\n"
            "\n");
}

TEST(WorldBlock, FullWorld) {
  // The door is both look target and forward target, yet gets a single handle, since entries with
  // the same id are merged. "nowhere" is known by id alone and still takes o2. Among the carried
  // items Pebble has no id and the 7 has no name.
  const Json message = Json::parse(R"({
    "scene": {"cellId": "hall", "location": "Great <Hall>", "danger": 0.35},
    "player": {"health": 0.04, "isInCombat": 1, "level": 3,
               "hands": {"left": {"grabbedItem": {"name": "Torch"}, "equippedItem": null},
                         "right": {"equippedItem": {"name": "Sword"}}, "none": 3}},
    "companion": {"bodyMode": "sitting", "isFollowing": true,
                  "inventory": {"items": [{"id": "bone", "name": "Bone"}, {"name": "Pebble"}, 7]}},
    "focus": {"lookTarget": {"id": "door", "name": "Door", "kind": "object"},
              "lookSurface": {"id": "floor", "name": "Floor", "kind": "surface"},
              "forwardTargets": [{"id": "door"}, {"id": "nowhere"}, {"id": "floor"}]}
  })");
  // Focus targets and carried items are all rank 0 without a distance, so they
  // keep the merged order: look target, surface, forward targets, inventory.
  const auto snapshot = snapshot_of(message, "quorin_web", {u"The bell rang.", u"Quorin: Ouch."});
  // Angle brackets each become a space, hence the doubled space in the location. Items with an id
  // are shown by handle, Pebble by name, and the 7 as empty text, which leaves the trailing comma.
  // The kind "object" is left out for the door, while a missing kind leaves a bare semicolon, as
  // in "o3=Bone;".
  EXPECT_EQ(ascii(snapshot->prompt),
            "WORLD\n"
            "location=Great  Hall ;danger=0.3\n"
            "player health=0.0;combat=true;hands=Torch,Sword\n"
            "Quorin=sitting;following=true;carrying=o3,Pebble,\n"
            "look=o0;ground=o1;forward=o0,o2,o1\n"
            "o0=Door\n"
            "o1=Floor;surface\n"
            "o2=;\n"
            "o3=Bone;\n"
            "RECENT\n"
            "The bell rang.\n"
            "Quorin: Ouch.\n");
}

TEST(WorldBlock, DangerAndHealthTexts) {
  // Null is not treated alike in both fields: a null danger becomes 0.0, a null health the default
  // 1.0. Empty text counts as 0, numeric text is converted, and a word gives NaN, which is printed
  // as it is.
  const struct {
    const char* name;
    const char* message;
    const char* line;
  } rows[] = {
      {"danger 0.36", R"({"scene":{"danger":0.36}})", "location=;danger=0.4"},
      {"danger 0.25", R"({"scene":{"danger":0.25}})", "location=;danger=0.3"},
      {"danger 12", R"({"scene":{"danger":12}})", "location=;danger=12.0"},
      {"danger empty text", R"({"scene":{"danger":""}})", "location=;danger=0.0"},
      {"danger null", R"({"scene":{"danger":null}})", "location=;danger=0.0"},
      {"danger word", R"({"scene":{"danger":"high"}})", "location=;danger=NaN"},
      {"health null", R"({"player":{"health":null}})", "player health=1.0;combat=false;hands=empty"},
      {"health text", R"({"player":{"health":"0.5"}})", "player health=0.5;combat=false;hands=empty"},
  };
  for (const auto& row : rows) {
    const std::string prompt = ascii(snapshot_of(Json::parse(row.message))->prompt);
    // The newlines on both sides force a match on the whole line, so extra text before or after it
    // fails the row.
    EXPECT_NE(prompt.find(std::string("\n") + row.line + "\n"), std::string::npos) << row.name << ": " << prompt;
  }
}

// Marks hostility through relation; the edge rows further down use isHostile instead, and both
// lead to a strength phrase.
Json hostile(double level) {
  return {{"id", "foe"}, {"name", "Foe"}, {"kind", "actor"}, {"relation", "hostile"}, {"level", level}};
}

TEST(EntityLine, StrengthAgainstThePlayer) {
  // Both the ratio and the gap of the levels count. 80 against 100 is a ratio of 0.8, milder than
  // 35 against 50 at 0.7, yet the gap of 20 levels gives the lower phrase. Upwards, 19 against 10
  // is a gap of 9 and "stronger", while 21 is a gap of 11 and "well beyond us".
  const struct {
    const char* name;
    double player;
    double enemy;
    const char* phrase;
  } rows[] = {
      {"12 against 5", 12, 5, "far beneath us"},       {"12 against 10", 12, 10, "a little weaker than us"},
      {"12 against 12", 12, 12, "an even match"},      {"12 against 20", 12, 20, "stronger than us"},
      {"12 against 40", 12, 40, "overwhelmingly stronger"}, {"50 against 35", 50, 35, "weaker than us"},
      {"100 against 80 by difference", 100, 80, "far beneath us"}, {"10 against 19 by difference", 10, 19, "stronger than us"},
      {"10 against 21 by difference", 10, 21, "well beyond us"}, {"5 against 30", 5, 30, "overwhelmingly stronger"},
  };
  for (const auto& row : rows) {
    // The player's level comes from the root message, not from the entity; the flag passed before
    // it selects the companion game's form of the line.
    const Json root = {{"player", {{"level", row.player}}}};
    EXPECT_EQ(ascii(world_entity_line("o0", hostile(row.enemy), true, root)),
              std::string("o0=Foe;actor;strength=") + row.phrase)
        << row.name;
  }
}

TEST(EntityLine, StrengthEdgeRows) {
  const Json levelled = {{"player", {{"level", 12}}}};
  const Json unlevelled = Json::object();
  const Json infinite = {{"player", {{"level", "inf"}}}};
  // A declared "overwhelming" or "well_beyond" replaces the level comparison; another word such as
  // "trivial" is ignored, so level 1 against 12 decides. The wound note applies up to and
  // including 0.4 and needs a strength phrase to attach to. A null health counts as wounded here,
  // unlike the player's, which defaults to 1.0. Dead actors and non-actors get no phrase.
  const struct {
    const char* name;
    Json entity;
    // Points at one of the three roots declared above, which must outlive the table.
    const Json* root;
    const char* line;
  } rows[] = {
      {"declared overwhelming without levels",
       {{"name", "Wyrm"}, {"kind", "actor"}, {"isHostile", true}, {"combatStrength", "overwhelming"}}, &unlevelled,
       "o0=Wyrm;actor;strength=overwhelmingly stronger"},
      {"declared well beyond", {{"name", "Wyrm"}, {"kind", "actor"}, {"isHostile", true}, {"combatStrength", "well_beyond"}},
       &levelled, "o0=Wyrm;actor;strength=well beyond us"},
      {"other declaration falls to levels",
       {{"name", "Rat"}, {"kind", "actor"}, {"isHostile", true}, {"combatStrength", "trivial"}, {"level", 1}}, &levelled,
       "o0=Rat;actor;strength=far beneath us"},
      {"no levels", {{"name", "Rat"}, {"kind", "actor"}, {"isHostile", true}}, &levelled, "o0=Rat;actor"},
      {"player level infinite", {{"name", "Rat"}, {"kind", "actor"}, {"isHostile", true}, {"level", 3}}, &infinite,
       "o0=Rat;actor;strength=an even match"},
      {"level as text", {{"name", "Rat"}, {"kind", "actor"}, {"isHostile", true}, {"level", " 6 "}}, &levelled,
       "o0=Rat;actor;strength=far beneath us"},
      {"dead actor", {{"name", "Rat"}, {"kind", "actor"}, {"isHostile", true}, {"level", 1}, {"isAlive", false}},
       &levelled, "o0=Rat;actor"},
      {"non-actor", {{"name", "Idol"}, {"kind", "item"}, {"isHostile", true}, {"combatStrength", "overwhelming"}},
       &levelled, "o0=Idol;item"},
      {"health 0.4", {{"name", "Rat"}, {"kind", "actor"}, {"isHostile", true}, {"level", 12}, {"health", 0.4}}, &levelled,
       "o0=Rat;actor;strength=an even match;badly wounded, still dangerous"},
      {"health 0.41", {{"name", "Rat"}, {"kind", "actor"}, {"isHostile", true}, {"level", 12}, {"health", 0.41}},
       &levelled, "o0=Rat;actor;strength=an even match"},
      {"health null", {{"name", "Rat"}, {"kind", "actor"}, {"isHostile", true}, {"level", 12}, {"health", nullptr}},
       &levelled, "o0=Rat;actor;strength=an even match;badly wounded, still dangerous"},
      {"wounded but no phrase", {{"name", "Rat"}, {"kind", "actor"}, {"isHostile", true}, {"health", 0.1}}, &levelled,
       "o0=Rat;actor"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ascii(world_entity_line("o0", row.entity, true, *row.root)), row.line) << row.name;
  }
}

TEST(EntityLine, DistanceBuckets) {
  // 70 units make one metre: 350 is 5m, and 35 is half a metre, rounded up to 1m. The companion
  // game coarsens longer distances, so 900 (12.9 m) reads 15m and 2200 (31.4 m) reads far, while
  // elsewhere the rounded 31m is kept. Unlike a level, a distance given as text is not converted,
  // and the part is left out.
  const struct {
    const char* name;
    Json distance;
    bool companion;
    const char* part;
  } rows[] = {
      {"350 is 5m", 350, true, ";5m"},         {"900 is 15m", 900, true, ";15m"},
      {"1300 is 20m", 1300, true, ";20m"},     {"2000 is 30m", 2000, true, ";30m"},
      {"2200 is far", 2200, true, ";far"},     {"2200 elsewhere is 31m", 2200, false, ";31m"},
      {"700 is 10m", 700, true, ";10m"},       {"35 rounds up", 35, true, ";1m"},
      {"zero", 0, true, ";0m"},                {"negative near zero", -10, true, ";0m"},
      {"numeric text", "350", true, ""},       {"null", nullptr, true, ""},
  };
  for (const auto& row : rows) {
    const Json item = {{"name", "Box"}, {"kind", "item"}, {"distance", row.distance}};
    EXPECT_EQ(ascii(world_entity_line("o3", item, row.companion, Json::object())), std::string("o3=Box;item") + row.part)
        << row.name;
  }
}

TEST(EntityLine, KindAndTags) {
  // The companion game drops the kind "object" and the repeated tag. Elsewhere the kind and both
  // lever tags stay, but the tag "object" is still removed as filler.
  const Json lever = Json::parse(R"({"name":"Lever","kind":"object","tags":["object","lever","lever"]})");
  EXPECT_EQ(ascii(world_entity_line("o1", lever, true, Json::object())), "o1=Lever;lever");
  EXPECT_EQ(ascii(world_entity_line("o1", lever, false, Json::object())), "o1=Lever;object;lever,lever");

  // A tag equal to the kind is dropped in the companion game alone, filler tags in both forms.
  // Tags that are not strings are turned into text: 1, true and null, with the second 1 merged,
  // give "1,true," because null becomes empty. A kind is cut at 24 characters. Line breaks and
  // angle brackets in a name become spaces, so a name cannot start a new prompt line.
  const struct {
    const char* name;
    const char* entity;
    bool companion;
    const char* line;
  } rows[] = {
      {"no kind", R"({"name":"Thing"})", true, "o1=Thing;"},
      {"kind as tag dropped", R"({"name":"Rat","kind":"actor","tags":["actor","rat"]})", true, "o1=Rat;actor;rat"},
      {"kind as tag kept elsewhere", R"({"name":"Rat","kind":"actor","tags":["actor","rat"]})", false,
       "o1=Rat;actor;actor,rat"},
      {"filler tags dropped", R"({"name":"Well","kind":"x","tags":["world","landmark","environment","item","deep"]})",
       false, "o1=Well;x;deep"},
      {"only filler tags", R"({"name":"Well","kind":"x","tags":["world"]})", true, "o1=Well;x"},
      {"non-string tags", R"({"name":"Odd","kind":"x","tags":[1,true,null,1]})", true, "o1=Odd;x;1,true,"},
      {"long kind cut", R"({"name":"N","kind":"abcdefghijklmnopqrstuvwxyz"})", false, "o1=N;abcdefghijklmnopqrstuvwx"},
      {"name cleaned", R"({"name":"a\nb<c>","kind":"x"})", false, "o1=a b c ;x"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ascii(world_entity_line("o1", Json::parse(row.entity), row.companion, Json::object())), row.line)
        << row.name;
  }
}

TEST(PuzzlesBlock, CryptStates) {
  // The puzzle in the chamber the companion is not in gets the "Elsewhere:" prefix; an unknown
  // chamber such as "hall" gives neither prefix nor chamber line. Counts print without decimals, a
  // missing one as NaN, and minus zero as 0. Just the booleans true and false give yes or no; the
  // text "yes" is unknown. A gate is cut at 32 characters. With puzzles set to true the heading
  // stands alone, while a falsy value or another cell gives no block.
  const struct {
    const char* name;
    const char* root;
    const char* block;
  } rows[] = {
      {"counterweight chamber",
       R"({"scene":{"cellId":"crypt"},"puzzles":{"companionChamber":"counterweight",
           "warden":{"progress":1,"total":3,"gate":"closed"},"counterweight":{"gate":"open","companionOnPlate":true}}})",
       "CURRENT PUZZLES (authoritative; overrides older event text)\n"
       "Quorin chamber=counterweight;other_chamber targets are elsewhere, not plates in this chamber.\n"
       "Elsewhere: Warden plates=1/3;gate=closed\n"
       "Counterweight gate=open;Quorin on plate=yes\n"},
      {"warden chamber",
       R"({"scene":{"cellId":"crypt"},"puzzles":{"companionChamber":"warden","warden":{"progress":"2"},
           "counterweight":{"companionOnPlate":false}}})",
       "CURRENT PUZZLES (authoritative; overrides older event text)\n"
       "Quorin chamber=warden;other_chamber targets are elsewhere, not plates in this chamber.\n"
       "Warden plates=2/NaN;gate=\n"
       "Elsewhere: Counterweight gate=;Quorin on plate=no\n"},
      {"no chamber, odd values",
       R"({"scene":{"cellId":"crypt"},"puzzles":{"companionChamber":"hall","warden":true,
           "counterweight":{"companionOnPlate":"yes","gate":"abcdefghijklmnopqrstuvwxyz0123456789"}}})",
       "CURRENT PUZZLES (authoritative; overrides older event text)\n"
       "Warden plates=NaN/NaN;gate=\n"
       "Counterweight gate=abcdefghijklmnopqrstuvwxyz012345;Quorin on plate=unknown\n"},
      {"puzzles true", R"({"scene":{"cellId":"crypt"},"puzzles":true})",
       "CURRENT PUZZLES (authoritative; overrides older event text)\n"},
      {"minus zero progress", R"({"scene":{"cellId":"crypt"},"puzzles":{"warden":{"progress":-0.0,"total":3}}})",
       "CURRENT PUZZLES (authoritative; overrides older event text)\nWarden plates=0/3;gate=\n"},
      {"other cell", R"({"scene":{"cellId":"deep"},"puzzles":{"warden":{"progress":1}}})", ""},
      {"falsy puzzles", R"({"scene":{"cellId":"crypt"},"puzzles":0})", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(ascii(puzzles_block(Json::parse(row.root))), row.block) << row.name;

  // In the prompt the block follows RECENT.
  const auto snapshot = snapshot_of(Json::parse(R"({"scene":{"cellId":"crypt"},"puzzles":true})"), "quorin_web",
                                    {u"line"});
  // Setting puzzles to true reduces the block to its heading, which is enough to check its place
  // in the prompt.
  const std::string prompt = ascii(snapshot->prompt);
  EXPECT_NE(prompt.find("\nRECENT\nline\nCURRENT PUZZLES (authoritative; overrides older event text)\n"), std::string::npos)
      << prompt;
}

TEST(RecentBlock, EmptyAndLines) {
  // An empty list must give no heading, otherwise each prompt without recent events would end in a
  // bare RECENT line.
  EXPECT_EQ(ascii(recent_block({})), "");
  EXPECT_EQ(ascii(recent_block({u"one"})), "RECENT\none\n");
  EXPECT_EQ(ascii(recent_block({u"one", u"two"})), "RECENT\none\ntwo\n");
}

}  // namespace
}  // namespace quorin::game
