/*
 * Checks the functions that take a model's reply apart piece by piece: the tone at its start, one
 * action line, the name behind an action letter, and two text repairs. The tests share no state,
 * and most walk a table whose row name is printed with a failure. Tone and repair calls take a
 * flag telling whether the text is complete, because streamed text can stop in the middle of a
 * word. Failures of the action parser are compared by the exact message of the exception.
 */
#include "text/act_grammar.h"
#include "text/reply_repairs.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

std::string u8(std::u16string_view text) { return utf16_to_utf8(text); }

// A tone word counts when a colon, a line feed, or a blank before a capital or an opening quote
// follows it. Otherwise the word is ordinary speech, as in "happy to help". Text that could still
// become a tone asks for more while streaming and settles as no tone once final.
TEST(ParseEmotion, TonePrefixes) {
  struct Case {
    const char* name;
    std::u16string text;
    bool final;
    // Zero stands for no tone. The rows use 1 for neutral, 3 for angry, 4 for happy, 5 for playful
    // and 6 for quiet.
    int tone;
    // UTF-16 units to cut from the front, including blanks before the word and the separator after
    // it: "  QUIET:hi" gives 2 + 5 + 1 = 8, and "happy: Let's go" gives 5 + 1 + 1 = 7.
    std::size_t length;
    bool need_more;
  } cases[] = {
      {"word and colon", u"happy: Let's go", true, 4, 7, false},
      {"upper case with colon after blanks", u"  QUIET:hi", true, 6, 8, false},
      {"capitalised word is speech", u"Happy Let's go", true, 0, 0, false},
      {"word inside a sentence", u"happy to help", true, 0, 0, false},
      {"lower case word before capital", u"happy Let's go", true, 4, 6, false},
      {"line feed while streaming", u"neutral\n", false, 0, 0, true},
      {"line feed when final", u"neutral\n", true, 1, 8, false},
      {"partial word streaming", u"hap", false, 0, 0, true},
      {"whole word streaming", u"happy", false, 0, 0, true},
      {"partial word final", u"hap", true, 0, 0, false},
      {"whole word final", u"happy", true, 0, 0, false},
      {"colon at end final", u"happy:", true, 4, 6, false},
      {"empty streaming", u"", false, 0, 0, true},
      {"empty final", u"", true, 0, 0, false},
      {"blank final", u"   ", true, 0, 0, false},
      {"blank streaming", u" \t", false, 0, 0, true},
      {"longer word", u"happyish day", true, 0, 0, false},
      {"neutrality", u"neutrality", true, 0, 0, false},
      {"comma after word", u"happy, let's go", true, 0, 0, false},
      {"quoted speech", u"happy \"Hi\"", true, 4, 6, false},
      {"curly quoted speech", u"angry \u201CNo\u201D", true, 3, 6, false},
      {"line feed then speech", u"playful\nLet's", true, 5, 8, false},
      {"mixed case prefix streaming", u"Qui", false, 0, 0, true},
  };
  for (const auto& c : cases) {
    const TonePrefix t = parse_emotion(c.text, c.final);
    EXPECT_EQ(static_cast<int>(t.tone), c.tone) << c.name;
    EXPECT_EQ(t.length, c.length) << c.name;
    EXPECT_EQ(t.need_more, c.need_more) << c.name;
  }
}

TEST(ParseActLine, ValidLines) {
  const game::Step attack = parse_act_line(u"ACT:A:o12:{\"force\":2}");
  EXPECT_EQ(u8(attack.name), "attack");
  EXPECT_EQ(u8(attack.target), "o12");
  EXPECT_EQ(attack.args, nlohmann::json({{"force", 2}}));

  // Blanks around the line are ignored, and a line without arguments yields an empty object, not
  // null, so readers of args can treat both forms alike.
  const game::Step animation = parse_act_line(u"  ACT:a:-  ");
  EXPECT_EQ(u8(animation.name), "animation");
  EXPECT_EQ(u8(animation.target), "-");
  EXPECT_TRUE(animation.args.is_object() && animation.args.empty());

  EXPECT_EQ(u8(parse_act_line(u"ACT:N:-").name), "none");
  EXPECT_TRUE(parse_act_line(u"ACT:G:o3:{}").args.empty());
  // Moderate nesting is read, and the step can be copied like any other.
  const game::Step nested =
      parse_act_line(u"ACT:G:o3:{\"a\":" + std::u16string(100, u'[') + std::u16string(100, u']') + u"}");
  const game::Step copy = nested;
  EXPECT_EQ(copy.args, nested.args);
  // The arguments run to the last brace of the line.
  EXPECT_EQ(parse_act_line(u"ACT:c:player:{\"text\":\"a } b\"}").args["text"], "a } b");
}

// One message covers a wrong shape, another a target given to none or stop, and the third
// arguments that have the right place but do not parse. Nesting 600 arrays deep falls in the third
// group, while the 100 levels used in the valid lines are accepted.
TEST(ParseActLine, Errors) {
  struct Case {
    const char* name;
    std::u16string line;
    const char* message;
  } cases[] = {
      {"not an action letter", u"ACT:f:-", game::kIncompletePlan},
      {"object without number", u"ACT:F:o", game::kIncompletePlan},
      {"trailing colon", u"ACT:F:player:", game::kIncompletePlan},
      {"line break inside arguments", u"ACT:F:player:{\u2028}", game::kIncompletePlan},
      {"none with a target", u"ACT:N:player", game::kNoneStopTarget},
      {"stop with a target", u"ACT:C:o3", game::kNoneStopTarget},
      {"bad arguments", u"ACT:G:o3:{bad}", game::kInvalidArguments},
      {"text after the line", u"ACT:F:player now", game::kIncompletePlan},
      {"arguments nested too deep", u"ACT:G:o3:{\"a\":" + std::u16string(600, u'[') + std::u16string(600, u']') + u"}",
       game::kInvalidArguments},
      {"arguments that are not one object", u"ACT:G:o3:{\"a\":1} {\"b\":2}", game::kInvalidArguments},
  };
  for (const auto& c : cases) {
    try {
      parse_act_line(c.line);
      // Reached only when the call returned, so a line that is wrongly accepted fails here. An
      // exception of another type is not caught below and fails the whole test.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const game::ReplyError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(ActionName, EveryLetterHasAName) {
  for (char16_t letter : action_letters) EXPECT_TRUE(action_name(letter).has_value()) << char(letter);
  for (char16_t letter : std::u16string_view(u"fgijklmnoqvxyzFgn0 :")) {
    // The sample mixes in letters that may be valid, so those found in action_letters are skipped
    // and the remainder must have no name. Case matters: 'A' is attack and 'a' is animation.
    if (action_letters.find(letter) == std::u16string_view::npos) EXPECT_FALSE(action_name(letter)) << char(letter);
  }
  EXPECT_EQ(*action_name(u'A'), u"attack");
  EXPECT_EQ(*action_name(u'a'), u"animation");
  EXPECT_EQ(*action_name(u'w'), u"sit_wait");
}

TEST(RepairCensoredWord, Cases) {
  struct Case {
    const char* name;
    std::u16string text;
    // With false, stars at the very end are withheld, so "bulls**" gives "bulls"; with true
    // nothing can follow, and the word is completed to "bullshit".
    bool complete_end;
    std::u16string expected;
  } cases[] = {
      {"inside a sentence", u"That was bulls**t.", false, u"That was bullshit."},
      {"inside a sentence complete", u"That was bulls**t.", true, u"That was bullshit."},
      {"at the end complete", u"That was bulls**", true, u"That was bullshit"},
      {"at the end streaming", u"That was bulls**", false, u"That was bulls"},
      {"after a star", u"*bull**", true, u"*bull**"},
      {"upper case", u"BULL** indeed", false, u"BULLSHIT indeed"},
      {"capitalised", u"Bulls**t!", false, u"Bullshit!"},
      {"other starred word", u"f**k that", true, u"f**k that"},
      {"no star", u"plain text", false, u"plain text"},
      {"one star after bull", u"bull* ok", true, u"bull* ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(u8(repair_censored_word(c.text, c.complete_end)), u8(c.expected)) << c.name;
}

// Removing the phrase must leave one blank between its neighbours: "Ready. Command-Queuing go"
// becomes "Ready. go". The phrase has to stand as whole words, so "xcommand queuing" and "command
// queuings" stay as they are.
TEST(RemoveCommandQueuing, Cases) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string expected;
  } cases[] = {
      {"hyphen spelling with blanks", u"Ready. Command-Queuing go", u"Ready. go"},
      {"glued to a word before", u"xcommand queuing", u"xcommand queuing"},
      {"longer word after", u"command queuings", u"command queuings"},
      {"escaped underscore", u"a command\\_queueing\tb", u"a b"},
      {"whole text", u"COMMAND_QUEUING", u""},
      {"twice", u"command queuing command-queueing x", u"x"},
  };
  for (const auto& c : cases) EXPECT_EQ(u8(remove_command_queuing(c.text)), u8(c.expected)) << c.name;
}

}  // namespace
}  // namespace quorin
