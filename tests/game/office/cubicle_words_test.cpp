// Cubicle words: spoken references as codes, the shared text operations, where
// a destination phrase leads, and the repair of misheard cubicle names.
#include "game/office/cubicle_references.h"
#include "game/office/office_destinations.h"
#include "game/office/office_text.h"
#include "game/office/transcript_repair.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

// The result is lower-cased as a whole, even when no reference is found. In the first case "Row
// Three, Charlie" shrinks to "3c", comma and space included, while the words around it keep their
// places.
TEST(CubicleReferences, Normalize) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string want;
  };
  const std::vector<Case> cases = {
      {"row and alphabet word", u"Go to Row Three, Charlie now", u"go to 3c now"},
      {"row word and column word", u"three dee", u"3d"},
      {"digit and ay", u"4 ay", u"4a"},
      {"hyphen", u"2-b", u"2b"},
      {"row and column words", u"row 1 column d", u"1d"},
      {"one see", u"one see", u"1c"},
      {"and desk between", u"two and desk c", u"2c"},
      {"column first stays", u"b4", u"b4"},
      {"no column e", u"1 e", u"1 e"},
      {"needs a word start", u"networkbee", u"networkbee"},
      {"a single letter is a column", u"4 a minute", u"4a minute"},
      {"preceded by a digit", u"23c", u"23c"},
      {"no reference", u"Hide Under The DESK", u"hide under the desk"},
      {"empty", u"", u""},
  };
  for (const auto& c : cases) {
    // Normalising "23c" gives the same text whether or not a code was recognised in it, so the
    // empty list in ExplicitCodes is what shows that a preceding digit rules the code out.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_cubicle_references(c.text), c.want);
  }
}

// Codes come back in upper case, in order of first mention and without repeats: "3c" and "3 c" are
// the same code, so the first sentence yields 3C once and then 2B. Column-first forms such as "b4"
// are not codes here, although resolve_office_destination accepts them.
TEST(CubicleReferences, ExplicitCodes) {
  struct Case {
    const char* name;
    std::u16string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"each once in order", u"try 3c, then 3 c, then two bravo", {"3C", "2B"}},
      {"digit before the code", u"23c", {}},
      {"column first", u"b4", {}},
      {"several", u"4D or ONE ALPHA or 4d", {"4D", "1A"}},
      {"none", u"hide now", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explicit_cubicle_codes(c.text), c.want);
  }
}

TEST(OfficeText, Operations) {
  EXPECT_EQ(replace_spoken_rows(u"go to three bee"), u"go to 3 bee");
  // Rows are replaced first and columns second, turning "three bee" into "3 bee" and then "3 b".
  // The space stays, unlike in normalize_cubicle_references, which joins the two parts.
  EXPECT_EQ(replace_spoken_columns(replace_spoken_rows(u"go to three bee")), u"go to 3 b");
  // None of these may change. "someone" and "beehive" merely contain number or column words, and
  // the capitalised ones show that both operations are case-sensitive, so text has to be
  // lower-cased beforehand.
  for (const std::u16string text : {u"someone", u"beehive", u"Three", u"See", u""}) {
    SCOPED_TRACE(utf16_to_utf8(text));
    EXPECT_EQ(replace_spoken_columns(replace_spoken_rows(text)), text);
  }
  const TextRule spaces = compile_js_rule(u"\\s+", false);
  // A whole run of whitespace becomes one space, and the trailing one is kept, so this does not
  // trim.
  EXPECT_EQ(replace_matches_with_space(u"go  to\t2b ", spaces), u"go to 2b ");
  EXPECT_EQ(replace_matches_with_space(u"go", spaces), u"go");

  struct Case {
    const char* name;
    std::u16string text;
    // The offset of the blank before "and" or "then", so that cutting the text there leaves just
    // the destination: "go to 2b" is 8 units long and the match begins at 8.
    std::size_t start;  // SIZE_MAX: no match
  };
  const std::vector<Case> tails = {
      {"and hide under the desk", u"go to 2b and hide under the desk", 8},
      {"then duck down", u"head to the fern then duck down", 16},
      {"hide first", u"hide and go to 2b", SIZE_MAX},
      {"capital Hide", u"go to 2b and Hide", SIZE_MAX},
      {"must end the text", u"go to 2b and hide now", SIZE_MAX},
      {"line feed after", u"go to 2b and hide\n", SIZE_MAX},
  };
  for (const auto& c : tails) {
    SCOPED_TRACE(c.name);
    // The tail has to reach the very end of the text. Even a single line feed after "hide"
    // prevents the match.
    const TextMatch m = office_hide_tail_rule().match(c.text, 0);
    EXPECT_EQ(m.matched, c.start != SIZE_MAX);
    if (m.matched) {
      EXPECT_EQ(m.start(), c.start);
      EXPECT_EQ(m.end(), c.text.size());
    }
  }

  std::optional<std::string> reply;
  // The reply is set whether the optional was empty or already held text, so calling this late
  // discards an earlier answer such as "Going."
  set_unreachable_reply(reply);
  EXPECT_EQ(reply, "There is no reachable cubicle that way. Holding here.");
  reply = "Going.";
  set_unreachable_reply(reply);
  EXPECT_EQ(reply, "There is no reachable cubicle that way. Holding here.");
}

TEST(OfficeDestinations, EveryPhrase) {
  const Json at_1b = {{"state", {{"office", {{"node", "cubicle 1B"}}}}}};
  // No cubicle has this name, so the companion's place is unknown. Relative words then lead
  // nowhere, while a named place such as the water cooler still resolves.
  const Json nowhere = {{"state", {{"office", {{"node", "cubicle 5A"}}}}}};
  struct Case {
    const char* phrase;
    const Json* turn;
    const char* id;  // null: no cubicle
    // Separates two kinds of missing id. False means the phrase is not a destination, as with
    // "cooler please"; true means it was understood but leads nowhere, as with "back" from 1B,
    // which has no cubicle behind it.
    bool unreachable;
  };
  const std::vector<Case> cases = {
      {"water cooler", &at_1b, "cooler", false},
      {"the water cooler", &at_1b, nullptr, false},
      {"cooler please", &at_1b, nullptr, false},
      {"elevator", &at_1b, "lift", false},
      {"lift", &at_1b, "lift", false},
      {"service lift", &at_1b, "lift", false},
      {"copy room", &at_1b, "printer", false},
      {"2b", &at_1b, "cell-2B", false},
      {"2 b", &at_1b, "cell-2B", false},
      {"desk 2b", &at_1b, "cell-2B", false},
      {"cubicle 2 b", &at_1b, "cell-2B", false},
      {"row two column bee", &at_1b, "cell-2B", false},
      {"two bee", &at_1b, "cell-2B", false},
      {"b2", &at_1b, "cell-2B", false},
      {"b 2", &at_1b, "cell-2B", false},
      {"b row 2", &at_1b, "cell-2B", false},
      {"1a", &at_1b, "desk", false},
      {"row 2 cubicle b", &at_1b, "cell-2B", false},
      {"row 2 b", &at_1b, "cell-2B", false},
      {"cubicle row 2 b", &at_1b, nullptr, false},
      {"one", &at_1b, nullptr, false},
      {"one next door", &at_1b, "cell-1C", false},
      {"a4", &at_1b, "archive", false},
      {"ay four", &at_1b, nullptr, false},
      {"left", &at_1b, "desk", false},
      {"to your left", &at_1b, "desk", false},
      {"one on the left", &at_1b, "desk", false},
      {"one to the right", &at_1b, "cell-1C", false},
      {"back", &at_1b, nullptr, true},
      {"backwards", &at_1b, nullptr, true},
      {"behind you", &at_1b, nullptr, true},
      {"forward", &at_1b, "cell-2B", false},
      {"straight ahead", &at_1b, "cell-2B", false},
      {"in front of you", &at_1b, "cell-2B", false},
      {"next", &at_1b, "cell-1C", false},
      {"next one", &at_1b, "cell-1C", false},
      {"adjacent desk", &at_1b, "cell-1C", false},
      {"neighboring cubicle", &at_1b, "cell-1C", false},
      {"neighbouring cubicle", &at_1b, "cell-1C", false},
      {"cubicle next to you", &at_1b, "cell-1C", false},
      {"on", &at_1b, "cell-1C", false},
      {"now", &at_1b, "cell-1C", false},
      {"across", &at_1b, "cell-1C", false},
      {"farthest", &at_1b, "cell-4C", false},
      {"closest one", &at_1b, "cell-1C", false},
      {"next", &nowhere, nullptr, true},
      {"water cooler", &nowhere, "cooler", false},
      {"", &at_1b, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phrase) + (c.turn == &nowhere ? " (nowhere)" : ""));
    // The whole phrase must fit: "water cooler" resolves and "the water cooler" does not. Codes
    // give the table's id, not one built from the code, so "1a" is "desk" and "a4" is "archive".
    // Column-first works with a letter, as in "a4", but not with the spoken "ay four".
    const OfficeDestination got = resolve_office_destination(utf8_to_utf16(c.phrase), *c.turn);
    EXPECT_EQ(got.unreachable, c.unreachable);
    // The null pointer is turned into an empty optional first, because building a std::string from
    // null is undefined.
    EXPECT_EQ(got.id, c.id ? std::optional<std::string>(c.id) : std::nullopt);
  }
}

// An empty result means no repair was made, so the caller keeps its own text. The game id must
// match exactly; a trailing blank is enough to turn the repair off. Text around a repair keeps its
// case and punctuation, so "Go to Furby please" becomes "Go to 4 B please".
TEST(TranscriptRepair, Cases) {
  struct Case {
    const char* name;
    const char* game;
    std::u16string text;
    // "to be" is also ordinary English, so it is repaired at the end of the text but not before
    // "quiet". In "go to do a" the whole of "to do a" is replaced, which avoids a leftover "to",
    // whereas "head to dubai" keeps its "to". Accents are ignored in both composed and combining
    // form.
    std::optional<std::u16string> want;
  };
  const std::vector<Case> cases = {
      {"other game", "quorin_web", u"go to foresee", std::nullopt},
      {"no game id", "", u"go to foresee", std::nullopt},
      {"game id prefix", "brindlemoor ", u"go to foresee", std::nullopt},
      {"foresee", "brindlemoor", u"go to foresee", u"go to 4 C"},
      {"furby caseless", "brindlemoor", u"Go to Furby please", u"Go to 4 B please"},
      {"three dee", "brindlemoor", u"three dee", u"3 D"},
      {"three hyphen dee", "brindlemoor", u"three - dee", u"3 D"},
      {"to be", "brindlemoor", u"go to be", u"go Two B"},
      {"to see now", "brindlemoor", u"go to see now", u"go 2 C now"},
      {"to a alone", "brindlemoor", u"to a", u"2 A"},
      {"to be quiet", "brindlemoor", u"go to be quiet", std::nullopt},
      {"dubai", "brindlemoor", u"head to dubai and hide", u"head to 2 A and hide"},
      {"two eight", "brindlemoor", u"go two eight.", u"go 2 A."},
      {"do a", "brindlemoor", u"go do a", u"go 2 A"},
      {"to do a", "brindlemoor", u"go to do a", u"go 2 A"},
      {"combining accent", "brindlemoor", u"go to force\u0301e", u"go to 4 C"},
      {"capital accented", "brindlemoor", u"FORC\u00c9E", u"4 C"},
      {"nothing misheard", "brindlemoor", u"go to 2b and hide", std::nullopt},
      {"empty", "brindlemoor", u"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_office_transcript(c.game, c.text), c.want);
  }
}

}  // namespace
}  // namespace quorin::game
