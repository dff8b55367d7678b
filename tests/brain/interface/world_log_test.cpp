// The world-state update log: which changes can be appended as updates and
// what the back end places in the prompt otherwise.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "brain/api/world_log.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

// Where `last` supplies the base, the updates are glued straight onto it, so the expected text
// adds the line breaks that leave one blank line before this header: two after "mood=happy", one
// after "mood=happy\n".
const std::string kHeader = "UPDATES SINCE THE STATE ABOVE (each replaces what it describes; newest last)\n";

// Counts from 0 and ends each line with a break, so a count of 2 with "- event " gives "- event
// 0\n- event 1\n".
std::string numbered_lines(int count, const char* prefix) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

// One call of append_world_update and the whole result expected from it. With a non-empty `held`
// an appended update comes alone and `base` stays empty; with `last` in its place, `base` repeats
// that state and the update follows it.
struct UpdateRow {
  const char* name;
  std::optional<std::string> held;
  std::optional<std::string> last;
  std::string next;
  // False stops a held state from being updated at all: the new state is placed whole even when it
  // equals the held one.
  bool room;
  std::string base;
  std::string updates;
  // True in the rows where a non-empty held state had to be given up, and those rows also carry a
  // reason.
  bool rebuilt;
  // True whenever `base` is the new state itself. It is therefore also true with nothing usable
  // held, where `rebuilt` stays false and `reason` empty.
  bool replaced;
  std::string reason;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name on a
// failure instead of the bytes of the struct.
void PrintTo(const UpdateRow& row, std::ostream* os) { *os << row.name; }

class WorldUpdateTable : public testing::TestWithParam<UpdateRow> {};

TEST_P(WorldUpdateTable, Result) {
  const UpdateRow& row = GetParam();
  const WorldUpdate update = append_world_update(row.held, row.last, row.next, row.room);
  EXPECT_EQ(update.base, row.base);
  EXPECT_EQ(update.updates, row.updates);
  EXPECT_EQ(update.rebuilt, row.rebuilt);
  EXPECT_EQ(update.replaced, row.replaced);
  EXPECT_EQ(update.reason, row.reason);
}

// A changed or added line is appended under its key, its heading or NOTE. A plain line that
// vanishes has no such form, so it forces the new state to be placed, while a list line that
// vanishes is simply not mentioned.
INSTANTIATE_TEST_SUITE_P(
    Rows, WorldUpdateTable,
    testing::Values(
        UpdateRow{"KeyedLineChangesWithHeldState", "mood=happy", std::nullopt, "mood=tired", true, "",
                  kHeader + "mood=tired\n", false, false, ""},
        UpdateRow{"KeyedLineChangesFromLastFullState", std::nullopt, "mood=happy", "mood=tired", true, "mood=happy",
                  "\n\n" + kHeader + "mood=tired\n", false, false, ""},
        UpdateRow{"LastStateEndingInLineBreak", std::nullopt, "mood=happy\n", "mood=tired", true, "mood=happy\n",
                  "\n" + kHeader + "mood=tired\n", false, false, ""},
        UpdateRow{"FallingAsleepRebuilds", "mood=happy", std::nullopt, "mood=asleep", true, "mood=asleep", "", true, true,
                  "sleep changed"},
        UpdateRow{"PlainLineThatDisappears", "The jar is warm.\nmood=happy", std::nullopt, "mood=happy", true, "mood=happy",
                  "", true, true, "a change that cannot be appended"},
        UpdateRow{"NoRoomComparesNothing", "mood=happy", std::nullopt, "mood=happy", false, "mood=happy", "", true, true,
                  "out of room"},
        UpdateRow{"IdenticalStatesGiveNothing", "mood=happy\nRECENT\n- a ball rolled", std::nullopt,
                  "mood=happy\nRECENT\n- a ball rolled", true, "", "", false, false, ""},
        UpdateRow{"ListLineUnderAParenthesisedHeading", "mood=happy\nRECENT (newest last)\n- a ball rolled",
                  std::nullopt, "mood=happy\nRECENT (newest last)\n- a ball rolled\n- the human waved", true, "",
                  kHeader + "RECENT (newest last): - the human waved\n", false, false, ""},
        UpdateRow{"OldListLinesMayGo", "RECENT\n- a ball rolled", std::nullopt, "RECENT\n- the human waved", true, "",
                  kHeader + "RECENT: - the human waved\n", false, false, ""},
        UpdateRow{"PlainLineBeforeAnyHeadingIsANote", "mood=happy", std::nullopt, "The lamp is on.\nmood=happy", true,
                  "", kHeader + "NOTE: The lamp is on.\n", false, false, ""},
        UpdateRow{"KeyedLineMayMoveUnderAnotherHeading", "STATE\nholding=t0", std::nullopt, "BODY\nholding=t1", true, "",
                  kHeader + "holding=t1\n", false, false, ""},
        UpdateRow{"TwentyFourLinesFit", "mood=happy", std::nullopt, "mood=happy\n" + numbered_lines(24, "- event "),
                  true, "", kHeader + [] {
                    std::string out;
                    // These lines stand under no heading, so each one is logged as a NOTE with its
                    // dash kept. The header comes on top of the 24 lines.
                    for (int i = 0; i < 24; ++i) out += "NOTE: - event " + std::to_string(i) + "\n";
                    return out;
                  }(),
                  false, false, ""},
        UpdateRow{"TwentyFiveLinesDoNot", "mood=happy", std::nullopt, "mood=happy\n" + numbered_lines(25, "- event "),
                  true, "mood=happy\n" + numbered_lines(25, "- event "), "", true, true,
                  "a change that cannot be appended"},
        UpdateRow{"FailedLogFromLastStatePlacesTheNewState", std::nullopt, "The jar is warm.", "mood=happy", true,
                  "mood=happy", "", false, true, ""},
        UpdateRow{"NothingHeldNothingLast", std::nullopt, std::nullopt, "mood=happy", true, "mood=happy", "", false, true,
                  ""},
        UpdateRow{"EmptyHeldCountsAsNone", std::string(), std::nullopt, "mood=happy", false, "mood=happy", "", false,
                  true, ""}),
    [](const testing::TestParamInfo<UpdateRow>& info) { return std::string(info.param.name); });

TEST(WorldLog, LinesOverTheUnitBudgetFail) {
  // A keyed line is logged as itself and its line break.
  const std::string fits = "k=" + std::string(1497, 'x');  // 1,499 units + LF = 1,500
  EXPECT_TRUE(world_update_log(false, "mood=happy", utf8_to_utf16("mood=happy\n" + fits)).ok);
  // One more letter makes 1,500 units and the line break 1,501, which no longer fits. The text is
  // ASCII, so its bytes and its UTF-16 units count the same.
  const std::string over = "k=" + std::string(1498, 'x');
  EXPECT_FALSE(world_update_log(false, "mood=happy", utf8_to_utf16("mood=happy\n" + over)).ok);
}

// A text that must parse to exactly one line. Headings and blank lines yield no entry of their
// own; a heading shows up as the `heading` of the line below it.
struct LineRow {
  const char* name;
  std::u16string text;
  std::u16string heading;
  // 0 is a keyed line, 1 a list line and 2 a plain line. Only kind 0 has a non-empty key in these
  // rows.
  std::int32_t kind;
  std::u16string key;
};

void PrintTo(const LineRow& row, std::ostream* os) { *os << row.name; }

class WorldLines : public testing::TestWithParam<LineRow> {};

TEST_P(WorldLines, Kind) {
  const LineRow& row = GetParam();
  const auto lines = parse_world_lines(row.text);
  // An ASSERT, because the checks below index the first line and must not run on an empty result.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].heading, row.heading);
  EXPECT_EQ(lines[0].kind, row.kind);
  EXPECT_EQ(lines[0].key, row.key);
}

// The heading can outrank the form of the line: "mood=happy" is keyed by itself but a list line
// under MEMORIES. "STATE=1" fails both ways, since its capitals make no key and its equals sign
// makes no heading, so it ends as a plain line.
INSTANTIATE_TEST_SUITE_P(
    Rows, WorldLines,
    testing::Values(LineRow{"Keyed", u"mood=happy", u"", 0, u"mood"},
                    LineRow{"KeyWithSpaceAndDigits", u"last seen 2=now", u"", 0, u"last seen 2"},
                    LineRow{"CapitalKeyIsPlain", u"Mood=happy", u"", 2, u""},
                    LineRow{"ListByDash", u"- a ball", u"", 1, u""},
                    LineRow{"ListByHeading", u"MEMORIES\nmood=happy", u"MEMORIES", 1, u""},
                    LineRow{"ActionResultsHeading", u"ACTION RESULTS (last 3)\nfetch=done", u"ACTION RESULTS (last 3)", 1, u""},
                    LineRow{"ShortCapitalsAreNoHeading", u"OK\n", u"", 2, u""},
                    LineRow{"HeadingWithEqualsIsNoHeading", u"STATE=1", u"", 2, u""},
                    LineRow{"SpacesOnlyLinesSkipped", u"   \n\nmood=happy", u"", 0, u"mood"}),
    [](const testing::TestParamInfo<LineRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorin
