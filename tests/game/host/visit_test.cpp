// The visit records over a real memory store: the shared dialogue and its
// handoff text, the Tarnwick trip from world states and game events to its
// exact return summary, and the office escape's outcome grid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/escape_visit.h"
#include "game/host/game_visit.h"
#include "game/host/handoff.h"
#include "memory/cached_memory_store.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game {
namespace {

using ordered_json = nlohmann::ordered_json;

// A visit over its own store, clock and draw.
struct Trip {
  // The visits are constructed on this store and write their memories into it, so tests declare
  // the Trip before the visit and it is destroyed after it.
  CachedMemoryStore store{MemoryStore::Options{}, ""};
  double time = 1000;
  double draw = 0.5;

  // The lambdas capture this, so a later change to time or draw is seen by a visit already built.
  // For the same reason the Trip must stay where it is and outlive the visit.
  GameVisit::Deps deps(ordered_json turns = ordered_json::array()) {
    GameVisit::Deps d;
    d.clock = [this] { return time; };
    d.random = [this] { return draw; };
    d.turns = std::move(turns);
    return d;
  }
  // Looks for the full key, prefix included, in the store's UTF-16 records and returns the first
  // match as UTF-8. No record gives nullopt, which tests use to show that nothing was written.
  std::optional<std::string> memory(const std::u16string& key) const {
    for (const MemoryRecord& r : store.records) {
      if (r.key == key) return utf16_to_utf8(r.text);
    }
    return std::nullopt;
  }
};

ordered_json turns_of(int n) {
  ordered_json turns = ordered_json::array();
  // Counting starts at 1 and odd numbers are the human, so turns_of(2) is the human's "t1"
  // followed by the dog's "t2".
  for (int i = 1; i <= n; ++i) turns.push_back({{"role", i % 2 ? "human" : "dog"}, {"text", "t" + std::to_string(i)}});
  return turns;
}

ordered_json hostile(ordered_json extra) {
  ordered_json actor = {{"kind", "actor"}, {"isHostile", true}};
  // Extra members are written over the defaults, so a row can pass isHostile false and have the
  // actor judged by its relation alone.
  for (auto& [k, v] : extra.items()) actor[k] = v;
  return {{"actors", {{"nearby", ordered_json::array({actor})}}}};
}

// ---------------------------------------------------------------- shared dialogue

TEST(Handoff, KeepsTheLastEightTurnsAsLines) {
  Trip trip;
  TarnwickVisit visit(trip.store, trip.deps(turns_of(12)));
  // Of t1 to t12 the first four are dropped, which leaves t5 at the front and t12 at the back.
  ASSERT_EQ(visit.shared_dialogue().size(), 8u);
  EXPECT_EQ(visit.shared_dialogue().front()["text"], "t5");
  std::string expected = "RECENT SHARED CONVERSATION (before this handoff)\n";
  for (int i = 5; i <= 12; ++i) {
    // Every turn is one compact JSON object with role before text, and the last line ends in a
    // newline as well.
    expected += std::string("{\"role\":\"") + (i % 2 ? "human" : "dog") + "\",\"text\":\"t" + std::to_string(i) + "\"}";
    expected += i < 12 ? "\n" : "\n";
  }
  EXPECT_EQ(visit.handoff_text, expected);
}

TEST(Handoff, LinesOfOddTurns) {
  struct Row {
    const char* name;
    ordered_json turns;
    std::string handoff;
  };
  const std::string head = "RECENT SHARED CONVERSATION (before this handoff)\n";
  // An empty history and one that is not an array give no text at all, without even the heading. A
  // turn that is a plain string still counts as a turn and becomes an empty object. Numbers and
  // booleans keep their JSON form, and control characters are escaped so that a turn stays on one
  // line.
  const std::vector<Row> rows = {
      {"empty history", ordered_json::array(), ""},
      {"not an array", ordered_json{{"role", "human"}}, ""},
      {"text only", ordered_json::array({{{"text", "hi"}}}), head + "{\"text\":\"hi\"}\n"},
      {"plain string", ordered_json::array({"hello"}), head + "{}\n"},
      {"numbers as JSON", ordered_json::array({{{"role", 7}, {"text", true}}}), head + "{\"role\":7,\"text\":true}\n"},
      {"escapes", ordered_json::array({{{"text", "a\"b\\c\td\x01"}}}),
       head + "{\"text\":\"a\\\"b\\\\c\\td\\u0001\"}\n"},
  };
  for (const Row& row : rows) {
    Trip trip;
    TarnwickVisit visit(trip.store, trip.deps(row.turns));
    EXPECT_EQ(visit.handoff_text, row.handoff) << row.name;
  }
}

TEST(Handoff, TextHelpers) {
  struct Blank {
    const char* name;
    std::string text;
    bool blank;
  };
  // Blank covers more than ASCII: the ideographic space, the no-break space and the byte order
  // mark count too. Broken UTF-8 does not, so a lone lead or continuation byte makes the text
  // count as words.
  const std::vector<Blank> blanks = {
      {"empty", "", true},
      {"spaces and tabs", " \t\r\n", true},
      {"ideographic space", "\xE3\x80\x80", true},
      {"byte order mark", "\xEF\xBB\xBF", true},
      {"no-break space", "\xC2\xA0", true},
      {"a lead cut short decodes what is there", "\xC2", false},
      {"emoji", "\xF0\x9F\x90\xB6", false},
      {"stray continuation", "\x80", false},
      {"a letter", " a ", false},
  };
  for (const Blank& row : blanks) EXPECT_EQ(is_blank(row.text), row.blank) << row.name;

  const std::string emoji = "\xF0\x9F\x90\xB6";
  // Lengths are measured in UTF-16 units, not bytes: this emoji takes four bytes in UTF-8 but two
  // units, a surrogate pair.
  EXPECT_EQ(units_of(emoji), 2u);
  EXPECT_EQ(cut_to_units(std::string(601, 'a'), 600), std::string(600, 'a'));
  // 599 letters and the emoji make 601 units. A cut at 600 would split the pair, so the whole
  // emoji goes and 599 units remain. With 598 letters the sum is exactly 600 and nothing is cut.
  EXPECT_EQ(cut_to_units(std::string(599, 'a') + emoji, 600), std::string(599, 'a'));
  EXPECT_EQ(cut_to_units(std::string(598, 'a') + emoji, 600), std::string(598, 'a') + emoji);
  EXPECT_EQ(cut_to_units("ab\xE2", 5), "ab\xE2");  // a cut-off sequence never reads past the end
}

TEST(Handoff, WordsDuringTheTrip) {
  Trip trip;
  TarnwickVisit visit(trip.store, trip.deps(turns_of(7)));
  // Words said before the departure join the dialogue, making 7 + 1 = 8 turns, but they do not
  // count as speaking during the trip.
  visit.note_jar_departure_words("human", "still home", "");
  EXPECT_FALSE(visit.human_spoke_away()) << "no departure yet";
  EXPECT_EQ(visit.shared_dialogue().size(), 8u);

  visit.note_jar_departure_words("human", "first", "turn-1");
  // The same key marks a revision of the same turn: the text is replaced where it stands. Without
  // the key it would be a further turn and push t2 out.
  visit.note_jar_departure_words("human", "first, revised", "turn-1");
  ASSERT_EQ(visit.shared_dialogue().size(), 8u) << "the ninth drops the oldest, the revision replaces";
  EXPECT_EQ(visit.shared_dialogue().back().dump(), R"({"role":"human","text":"first, revised","key":"turn-1"})");
  EXPECT_EQ(visit.shared_dialogue().front()["text"], "t2");
  visit.note_jar_departure_words("human", " \t", "");
  EXPECT_EQ(visit.shared_dialogue().back()["text"], "first, revised") << "blank words are not kept";
  visit.note_jar_departure_words("dog", std::string(601, 'w'), "");
  // A long turn is shortened to 600 units before it is kept, not refused.
  EXPECT_EQ(visit.shared_dialogue().back()["text"].get<std::string>().size(), 600u);

  const auto departure = visit.departure(ordered_json::object());
  ASSERT_TRUE(departure.has_value());
  // The dog's words count as the departure line only when they match it exactly. The added "!" is
  // enough to fail, and then neither the flag is set nor the voice memory written.
  visit.note_jar_departure_words("dog", departure->line + "!", "");
  EXPECT_FALSE(visit.words_were_heard());
  EXPECT_FALSE(trip.memory(u"world:game:departure-voice").has_value());
  visit.note_jar_departure_words("dog", departure->line, "");
  EXPECT_TRUE(visit.words_were_heard());
  // The memory is written when the line has been heard, not when it is chosen. A later trip reads
  // it to avoid saying the same line again.
  EXPECT_EQ(trip.memory(u"world:game:departure-voice"), "When leaving his jar, Quorin said: " + departure->line);
  visit.note_jar_departure_words("human", "hello out there", "");
  EXPECT_TRUE(visit.human_spoke_away());
}

// ---------------------------------------------------------------- the Tarnwick trip

TEST(TarnwickTrip, DepartureLines) {
  struct Row {
    const char* name;
    bool returning;
    // The whole stored sentence, lead-in included, or empty when no line was said before.
    std::string previous;  // the last departure memory
    ordered_json world;
    double draw;
    std::string line;
    std::string kind;
  };
  const std::string first0 = "Wait\u2014my jar! Where did the glass go? You pulled me into a whole world!";
  const std::string first2 = "You pulled me OUT? This is a whole world! Give me a moment\u2014look at it!";
  const std::string back_exclaim = catalog_text(51);
  const std::string back0 = "The Tarnwick! One moment behind glass, then THIS? Give me a moment!";
  const std::string back1 = "No glass again. Give me a moment. That's rather wonderful.";
  const std::string danger0 = "Out of the jar, straight into trouble. Stay close.";
  // The draw picks from a list, 0 the first entry and 0.999 the last. The line said last time is
  // left out first: with back1 excluded, 0.999 lands on back0. A draw of 1 lies outside the range
  // and takes the first. A living hostile at 1050 or nearer brings the danger line instead; 1050.5
  // or an unknown distance does not.
  const std::vector<Row> rows = {
      {"first trip, draw 0", false, "", ordered_json::object(), 0.0, first0, "jar_departure"},
      {"first trip, draw 0.999", false, "", ordered_json::object(), 0.999, first2, "jar_departure"},
      {"returning, the last line said before", true, "When leaving his jar, Quorin said: " + back1,
       ordered_json::object(), 0.999, back0, "jar_departure"},
      {"returning, draw 0", true, "", ordered_json::object(), 0.0, back_exclaim, "jar_departure"},
      {"returning, draw 0.5", true, "", ordered_json::object(), 0.5, back0, "jar_departure"},
      {"returning, draw 0.999", true, "", ordered_json::object(), 0.999, back1, "jar_departure"},
      {"returning, draw 1 takes the first", true, "", ordered_json::object(), 1.0, back_exclaim, "jar_departure"},
      {"returning after the exclamation", true, "When leaving his jar, Quorin said: " + back_exclaim,
       ordered_json::object(), 0.0, back0, "jar_departure"},
      {"hostile at 1050", false, "", hostile({{"distance", 1050}}), 0.0, danger0, "jar_departure_danger"},
      {"hostile by relation", false, "", hostile({{"isHostile", false}, {"relation", "hostile"}, {"distance", 3}}), 0.0,
       danger0, "jar_departure_danger"},
      {"hostile at 1050.5", false, "", hostile({{"distance", 1050.5}}), 0.0, first0, "jar_departure"},
      {"hostile without distance", false, "", hostile(ordered_json::object()), 0.0, first0, "jar_departure"},
      {"hostile with health 0", false, "", hostile({{"distance", 1}, {"health", 0}}), 0.0, first0, "jar_departure"},
      {"hostile and dead", false, "", hostile({{"distance", 1}, {"isAlive", false}}), 0.0, first0, "jar_departure"},
  };
  for (const Row& row : rows) {
    Trip trip;
    // An earlier trip memory is what makes the visit a returning one. It has to be stored before
    // the visit is built, because returning is read right after construction.
    if (row.returning) trip.store.remember_world(u"An earlier trip.", std::u16string_view(u"game:trip"));
    if (!row.previous.empty()) {
      trip.store.remember_world(utf8_to_utf16(row.previous), std::u16string_view(u"game:departure-voice"));
    }
    trip.draw = row.draw;
    TarnwickVisit visit(trip.store, trip.deps());
    EXPECT_EQ(visit.returning, row.returning) << row.name;
    const auto departure = visit.departure(row.world);
    ASSERT_TRUE(departure.has_value()) << row.name;
    EXPECT_EQ(departure->line, row.line) << row.name;
    EXPECT_EQ(departure->kind, row.kind) << row.name;
    // The mood follows from the kind: the plain departure is happy, the one into danger angry.
    EXPECT_EQ(departure->mood, row.kind == "jar_departure" ? "happy" : "angry") << row.name;
    EXPECT_EQ(visit.departure_words, row.line) << row.name;
    // The first call starts the trip, so a second one with the same world has no line to give. A
    // caller must be ready for an empty result.
    EXPECT_FALSE(visit.departure(row.world).has_value()) << row.name << ": the trip starts once";
  }
}

TEST(TarnwickTrip, PlacesAndArrival) {
  Trip trip;
  TarnwickVisit visit(trip.store, trip.deps());
  // Before the departure there is no arrival to speak of, so the note is empty rather than a
  // heading without a body.
  EXPECT_EQ(visit.arrival_note(), "");
  (void)visit.departure(ordered_json::object());
  EXPECT_EQ(visit.current_location(), "The Tarnwick");
  EXPECT_TRUE(visit.visited_places().empty());
  EXPECT_EQ(trip.memory(u"world:game:transition"), catalog_text(70));
  EXPECT_EQ(visit.arrival_note(), std::string("ARRIVAL THIS VISIT\n") + catalog_text(69) + "\n");
  // Once the human has been answered, the arrival text gives way to a line that asks for the
  // conversation to go on, under the same heading.
  visit.answered = true;
  EXPECT_EQ(visit.arrival_note(), "ARRIVAL THIS VISIT\nAlready answered the human. Continue that conversation.\n");
  // Runs of spaces and angle brackets become single spaces, so "Fen<Gate>" is kept as "Fen Gate".
  // Names are compared without regard to case: "mill road" is a repeat and does not move Mill Road
  // to the end. The three newest places stay, so Mill Road is gone once Harbour is added.
  for (const char* place : {"Mill  Road", "the tarnwick", "Old Bridge", "mill road", "Fen<Gate>", "Harbour"}) {
    visit.record_event({{"type", "place_visited"}, {"place", place}});
  }
  EXPECT_EQ(visit.visited_places(), (std::vector<std::string>{"Old Bridge", "Fen Gate", "Harbour"}));
  // One millisecond more than two minutes after the departure the arrival is old news, and the
  // note changes although answered is still set. Words from the human change it once more.
  trip.time += 120001;
  EXPECT_EQ(visit.arrival_note(), catalog_text(68));
  visit.note_jar_departure_words("human", "hi", "");
  EXPECT_EQ(visit.arrival_note(), catalog_text(134));
}

TEST(TarnwickTrip, EventsToNotes) {
  Trip trip;
  TarnwickVisit visit(trip.store, trip.deps());
  visit.record_event({{"type", "gate_opened"}});
  EXPECT_TRUE(visit.notes().empty()) << "nothing is noted at home";
  (void)visit.departure(ordered_json::object());

  struct Row {
    const char* name;
    ordered_json event;
    std::string key;
    std::optional<std::string> text;  // none: the key has no note
  };
  // The rows run in order on one visit, so later ones rely on the notes left by earlier ones.
  // Plate 0 leaves the solved note standing. Progress of 1.5 or a total of 101 writes no puzzle
  // note. Blank names are skipped and two are spelled out, so Lamp, Rope and Key become "Lamp and
  // Rope and more". The death event has no sacrificial flag; its sentence depends on the strike in
  // the row before it, whose note it replaces.
  const std::vector<Row> rows = {
      {"three plates of three", {{"type", "warden_plate_pressed"}, {"progress", 3}, {"total", 3}}, "puzzle_solved",
       "They completed 3 of 3 Warden plates."},
      {"plate 0 changes nothing", {{"type", "warden_plate_pressed"}, {"progress", 0}, {"total", 3}}, "puzzle_solved",
       "They completed 3 of 3 Warden plates."},
      {"fractional changes nothing", {{"type", "warden_plate_pressed"}, {"progress", 1.5}, {"total", 3}}, "puzzle",
       std::nullopt},
      {"101 plates change nothing", {{"type", "warden_plate_pressed"}, {"progress", 1}, {"total", 101}}, "puzzle",
       std::nullopt},
      {"plate 1 of 4", {{"type", "warden_plate_pressed"}, {"progress", 1}, {"total", 4}}, "puzzle",
       "They pressed 1 of 4 Warden plates."},
      {"reset", {{"type", "warden_reset"}}, "puzzle", "The Warden plates reset; the sequence was unfinished."},
      {"three items",
       {{"type", "player_took_items"},
        {"items", {{{"name", "Lamp"}}, {{"name", " "}}, {{"name", "Rope"}}, {{"name", "Key"}}}}},
       "loot", "The human collected Lamp and Rope and more."},
      {"no usable names", {{"type", "player_took_items"}, {"items", {{{"name", 3}}, "x"}}}, "loot",
       "The human acquired items."},
      {"one item", {{"type", "player_took_item"}, {"item", {{"name", "Map"}}}}, "loot", "The human collected Map."},
      {"revived", {{"type", "companion_revived"}}, "revived", "The human helped Quorin back onto his feet."},
      {"struck, not fatal", {{"type", "companion_struck_by_player"}, {"sacrificial", true}}, "betrayal",
       "The human attacked Quorin with a weapon; he felt hurt and betrayed."},
      {"then died by the player", {{"type", "companion_died"}, {"source", "player"}}, "betrayal",
       "The human killed Quorin to open the sacrifice door."},
  };
  for (const Row& row : rows) {
    visit.record_event(row.event);
    // Searching by key shows both a new note and one replaced in place; an empty result means the
    // event left no note under that key.
    std::optional<std::string> found;
    for (const TripNote& n : visit.notes()) {
      if (n.key == row.key) found = n.text;
    }
    EXPECT_EQ(found, row.text) << row.name;
  }
  EXPECT_TRUE(visit.was_betrayed());
  EXPECT_TRUE(visit.was_killed());
}

TEST(TarnwickTrip, BossFightSummary) {
  Trip trip;
  TarnwickVisit visit(trip.store, trip.deps(turns_of(2)));
  (void)visit.departure({{"scene", {{"location", "Mill Road"}}}});
  // The same boss object is sent three times, so the events concern one fight and compete for one
  // record.
  const ordered_json boss = {{"id", "b1"}, {"name", "The Reeve"}, {"kind", "golem"}};
  visit.record_event({{"type", "combat_started"}, {"boss", boss}});
  ASSERT_TRUE(visit.boss_record().has_value());
  // Meeting the boss gives no more than a meeting: the sentence says outright that no victory was
  // seen, so the summary cannot claim one.
  EXPECT_EQ(visit.boss_record()->text, "They faced The Reeve, a golem; no victory witnessed.");
  visit.record_event({{"type", "combat_victory"}, {"boss", boss}});
  EXPECT_EQ(visit.boss_record()->text, "They defeated The Reeve, a golem.");
  visit.record_event({{"type", "combat_started"}, {"boss", boss}});
  // The defeat holds rank 2, and the later combat_started would bring back the weaker "faced"
  // sentence if the newer event simply won.
  EXPECT_EQ(visit.boss_record()->rank, 2) << "a lower rank never replaces";
  visit.record_event({{"type", "gate_opened"}});
  // The trip began at 1000, so it has lasted 49 seconds. The same clock value becomes "at" in the
  // summary.
  trip.time = 50000;

  const auto summary = visit.return_summary(false);
  ASSERT_TRUE(summary.has_value());
  const std::string core = catalog_text(54);  // the first highlight: the gate
  ordered_json expected = ordered_json::object();
  expected["prompt"] = std::string(catalog_text(76)) + core + catalog_text(77) + catalog_text(78) +
                       " No invented adventure, victory or new body action: ACT:N:-.";
  expected["reason"] = "gate";
  expected["returnTurns"] = 2;
  expected["style"] = "quiet";
  expected["quiet"] = false;
  expected["at"] = 50000.0;
  expected["dialogue"] = turns_of(2);
  expected["context"] = std::string(catalog_text(61)) + core + "\n";
  // Comparing the dumps also fixes the order of the members, since ordered_json keeps them as they
  // were inserted. A new member, or one moved elsewhere, breaks this line.
  EXPECT_EQ(summary->dump(), expected.dump());
  // The memory tells more than the prompt: the prompt has the gate as its one highlight, while the
  // memory holds both the boss and the gate.
  EXPECT_EQ(trip.memory(u"world:game:trip"),
            "Quorin and the human visited The Tarnwick; places: Mill Road. They defeated The Reeve, a golem. "
            "A gate opened during their journey. They returned to his jar.");
  EXPECT_EQ(trip.memory(u"world:game:transition"), catalog_text(71));
  EXPECT_FALSE(visit.return_summary(false).has_value()) << "the trip ended";
}

TEST(TarnwickTrip, ReturnSummaries) {
  struct Row {
    const char* name;
    std::vector<ordered_json> events;
    ordered_json last_world;
    // Milliseconds between the departure and the return; the clock is moved on by this much after
    // the last world state.
    double elapsed;
    double draw;
    std::string reason;
    std::string style;
    int turns;
    bool trophy;
  };
  // Without events the length decides: 19999 ms is brief, 20000 ms peaceful. Poor health or a dead
  // companion makes even a 5000 ms trip strained. Health that is no number does not compare as
  // low, so that trip stays brief. In a betrayal the low draw gives the harsh, annoyed style and
  // the high one the mild.
  const std::vector<Row> rows = {
      {"brief", {}, ordered_json::object(), 19999, 0.5, "brief", "quiet", 2, false},
      {"peaceful", {}, ordered_json::object(), 20000, 0.5, "peaceful", "quiet", 2, false},
      {"strained by the player's health", {}, {{"player", {{"health", 0.3}}}}, 5000, 0.5, "strained", "quiet", 2, false},
      {"a dead companion is strained", {}, {{"companion", {{"isAlive", false}}}}, 5000, 0.5, "strained", "quiet", 2,
       false},
      {"NaN health is not low", {}, {{"companion", {{"health", "x"}}}}, 5000, 0.5, "brief", "quiet", 2, false},
      {"sacrifice, random 0: harsh", {{{"type", "sacrifice_gate_opened"}}}, ordered_json::object(), 5000, 0.0,
       "betrayal", "annoyed", 3, true},
      {"attacked, random 0.999: mild",
       {{{"type", "companion_struck_by_player"}, {"sacrificial", true}}},
       ordered_json::object(), 5000, 0.999, "betrayal", "quiet", 2, false},
  };
  for (const Row& row : rows) {
    Trip trip;
    trip.draw = row.draw;
    TarnwickVisit visit(trip.store, trip.deps());
    (void)visit.departure(ordered_json::object());
    for (const ordered_json& event : row.events) visit.record_event(event);
    // The last world state is given after the events and just before the return, since the health
    // that counts is the one the trip ended with.
    visit.observe(row.last_world);
    trip.time += row.elapsed;
    const auto summary = visit.return_summary(true);
    ASSERT_TRUE(summary.has_value()) << row.name;
    EXPECT_EQ((*summary)["reason"], row.reason) << row.name;
    EXPECT_EQ((*summary)["style"], row.style) << row.name;
    EXPECT_EQ((*summary)["returnTurns"], row.turns) << row.name;
    EXPECT_EQ(summary->contains("trophy"), row.trophy) << row.name;
    // A mood is sent with the annoyed style alone; in the quiet rows the member is absent, not
    // empty.
    EXPECT_EQ(summary->contains("mood"), row.style == "annoyed") << row.name;
    EXPECT_EQ((*summary)["quiet"], true) << row.name;
    if (row.reason == "betrayal") {
      // The betrayal text has two parts chosen separately. The first depends on what happened,
      // here told apart by the turns: 3 for the sacrifice, 2 for the strike. The second depends on
      // the style that was drawn.
      const std::string core = std::string(catalog_text(row.turns == 3 ? 72 : 73)) + " " +
                               catalog_text(row.style == "annoyed" ? 74 : 75);
      EXPECT_EQ((*summary)["context"], std::string(catalog_text(79)) + core + "\n") << row.name;
      EXPECT_EQ((*summary)["prompt"], std::string(catalog_text(76)) + core + catalog_text(77) +
                                          "No threats, retaliation or instant forgiveness. No invented adventure, "
                                          "victory or new body action: ACT:N:-.")
          << row.name;
    }
  }
}

TEST(TarnwickTrip, LongSummaryKeepsTheDetailsThatFit) {
  Trip trip;
  TarnwickVisit visit(trip.store, trip.deps());
  (void)visit.departure(ordered_json::object());
  // Three names of 24 units each make the opening sentence 128 units long. With a space and the
  // boss detail of 82 it comes to 211, the sum used below.
  for (const char* place : {"AAAAAAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBBBBBB", "CCCCCCCCCCCCCCCCCCCCCCCC"}) {
    visit.record_event({{"type", "place_visited"}, {"place", place}});
  }
  // Cut to 24 and 20 units: the boss detail is 82 units.
  visit.record_event({{"type", "boss_encountered"},
                      {"boss", {{"id", "b"}, {"name", std::string(30, 'N')}, {"kind", std::string(30, 'K')}}}});
  // A detail that does not fit is passed over, and the search goes on with the next. 281 is too
  // long, but the gate gives 211 + 35 + 26 + 1 = 273 and is taken in its place.
  visit.record_event({{"type", "companion_revived"}});  // 43 units: 211 + 43 + 26 + 1 is 281
  visit.record_event({{"type", "gate_opened"}});        // 35 units: fits
  visit.record_event({{"type", "warden_reset"}});       // would be a third
  ASSERT_TRUE(visit.return_summary(false).has_value());
  const std::string head = "Quorin and the human visited The Tarnwick; places: AAAAAAAAAAAAAAAAAAAAAAAA, "
                           "BBBBBBBBBBBBBBBBBBBBBBBB, CCCCCCCCCCCCCCCCCCCCCCCC.";
  // The closing sentence about the jar is part of the sum from the start, so it is present even
  // when details had to be left out.
  EXPECT_EQ(*trip.memory(u"world:game:trip"),
            head + " They faced " + std::string(24, 'N') + ", a " + std::string(20, 'K') +
                "; no victory witnessed. A gate opened during their journey. They returned to his jar.");
}

// ---------------------------------------------------------------- the office escape

TEST(EscapeTrip, OutcomeGrid) {
  struct Row {
    const char* name;
    bool abandoned;
    ordered_json result;
    std::string sentence;
    std::string mood;
    std::string style;
    std::string instruction;  // before the picked entry when caught or other
  };
  // A result of false or 0 is treated like no result at all: they left before the end. Abandonment
  // outranks the result, so even an escape turns angry, though the sentence still differs between
  // escaped and caught. With the draw at 0, rows that pick from a list get its first entry.
  const std::vector<Row> rows = {
      {"escaped", false, "escaped", "The human guided him safely to the service lift.", "happy", "playful",
       catalog_text(84)},
      {"caught", false, "caught", "Animal Control robots caught him during the game.", "sad", "playful",
       std::string(catalog_text(85)) + catalog_text(64) + catalog_text(86)},
      {"timeout", false, "timeout", "The office went into lockdown before he escaped.", "sad", "quiet",
       catalog_text(87)},
      {"false is no outcome", false, false, "They left before the escape was finished.", "happy", "playful",
       std::string(catalog_text(88)) + "Enjoy having no work to do: a dog should not need to earn his nap."},
      {"zero is no outcome", false, 0, "They left before the escape was finished.", "happy", "playful",
       std::string(catalog_text(88)) + "Enjoy having no work to do: a dog should not need to earn his nap."},
      {"abandoned after escaping", true, "escaped", catalog_text(82), "angry", "annoyed", catalog_text(90)},
      {"abandoned and caught", true, "caught", catalog_text(81), "angry", "annoyed", catalog_text(90)},
  };
  for (const Row& row : rows) {
    Trip trip;
    trip.draw = 0;
    EscapeVisit visit(trip.store, trip.deps(turns_of(2)));
    // Asking too early gives nothing and does no harm to the trip: the departure below still
    // starts it.
    EXPECT_FALSE(visit.return_summary(false).has_value()) << row.name << ": no value before departure";
    // The abandonment is reported before the departure, and the world passed to the departure does
    // not repeat it. The visit has to remember it.
    if (row.abandoned) visit.observe({{"office", {{"abandoned", true}}}});
    // The office trip starts without a spoken line, so an empty result here does not mean that the
    // departure failed; departed_at shows that it took place.
    EXPECT_FALSE(visit.departure({{"office", {{"result", row.result}}}}).has_value());
    trip.time = 9000;
    EXPECT_FALSE(visit.departure({{"office", {{"result", row.result}}}}).has_value());
    // The second departure came at 9000 and must not move the start, which stays at 1000.
    EXPECT_EQ(*visit.departed_at, 1000) << row.name << ": the trip starts once";
    const auto summary = visit.return_summary(false);
    ASSERT_TRUE(summary.has_value()) << row.name;
    EXPECT_EQ((*summary)["mood"], row.mood) << row.name;
    EXPECT_EQ((*summary)["style"], row.style) << row.name;
    EXPECT_EQ((*summary)["reason"], row.abandoned ? "brindlemoor_abandoned" : "brindlemoor") << row.name;
    // The same outcome sentence goes into the context and into both memories below, so a change to
    // its wording shows up in three places.
    EXPECT_EQ((*summary)["context"], "RETURN FROM BRINDLEMOOR\nBack in the jar after the office escape game. " +
                                         row.sentence + "\n" + row.instruction + "\n")
        << row.name;
    EXPECT_EQ(trip.memory(u"world:game:trip"), std::string(catalog_text(83)) + row.sentence + " He returned to his jar.")
        << row.name;
    EXPECT_EQ(trip.memory(u"world:game:transition"),
              "Quorin is back in his jar after Brindlemoor with the same human. " + row.sentence)
        << row.name;
  }
}

TEST(EscapeTrip, WorldStatesAndSummaryShape) {
  Trip trip;
  ordered_json turns = turns_of(2);
  // The text is a number on purpose: the summary must still give a string there, and the last
  // check on the dialogue expects an empty one.
  turns.push_back({{"role", "dog"}, {"text", 5}});
  EscapeVisit visit(trip.store, trip.deps(turns));
  visit.observe({{"office", {{"result", "caught"}, {"abandoned", true}}}});
  // Result and abandonment follow different rules. The result mirrors the latest world state, so a
  // state without an office resets it to null, while the abandonment holds for the rest of the
  // trip.
  visit.observe({{"scene", 1}});
  EXPECT_TRUE(visit.outcome().is_null()) << "a world without office clears the result";
  EXPECT_TRUE(visit.escape_abandoned()) << "and keeps the abandonment";
  visit.observe({{"office", {{"abandoned", false}}}});
  EXPECT_TRUE(visit.escape_abandoned()) << "once abandoned, always abandoned";
  EXPECT_EQ(visit.arrival_note(), "");

  Trip other;
  other.draw = 0.999;
  // The world handed to the departure is read for the result as well; no observe call follows, and
  // the outcome is still "caught".
  EscapeVisit office(other.store, other.deps(turns));
  (void)office.departure({{"office", {{"result", "caught"}}}});
  EXPECT_EQ(other.memory(u"world:game:transition"), catalog_text(80));
  const auto summary = office.return_summary(true);
  ASSERT_TRUE(summary.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary->items()) keys.push_back(key);
  // Members keep the order of insertion, so this list fixes the order as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"mood", "outcome", "prompt", "reason", "style", "quiet", "at", "dialogue",
                                            "beforeGameDialogue", "context"}));
  EXPECT_EQ((*summary)["outcome"], "caught");
  EXPECT_EQ((*summary)["prompt"], catalog_text(89));
  // The turn with the numeric text is kept with its role, its text emptied instead of the turn
  // being dropped.
  EXPECT_EQ((*summary)["beforeGameDialogue"].back().dump(), R"({"role":"dog","text":""})");
  EXPECT_NE((*summary)["context"].get<std::string>().find(
                "Mandatory team-building is a ridiculous euphemism for the robot chase."),
            std::string::npos)
      << "draw 0.999 picks the last caught entry";
}

TEST(VisitMaker, ByGameId) {
  Trip trip;
  // The raw pointer comes from a temporary owner that lives to the end of the full expression, so
  // the cast can be tested here but the result not kept.
  EXPECT_NE(dynamic_cast<EscapeVisit*>(make_game_visit("brindlemoor", trip.store, trip.deps()).get()), nullptr);
  auto tarnwick = make_game_visit("quorin_web", trip.store, trip.deps());
  ASSERT_NE(tarnwick, nullptr);
  // Proves only that another kind of visit was made, by ruling out the office one.
  EXPECT_EQ(dynamic_cast<EscapeVisit*>(tarnwick.get()), nullptr);
  // Ids are compared with case, and an id that matches nothing gives a null pointer instead of a
  // default visit, so callers must check the result.
  EXPECT_EQ(make_game_visit("Quorin_Web", trip.store, trip.deps()), nullptr);
}

}  // namespace
}  // namespace quorin::game
