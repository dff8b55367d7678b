// The reply filter on streamed and final passes: tone, hold-back, markup,
// and the capture of the action section and want.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "brain/api/reply_filter.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

// Puts reply text through the filter pass by pass and keeps what each pass let out. run() appends
// a piece to the raw text, calls filter_stream() after each one and ends with a pass marked final.
// The state carries over between passes, so pieces must go in order. Speech tests read the
// released or filtered text, capture tests read the steps, wants and malformed flags left in the
// state, and tests that look between two passes call filter_stream() themselves.
struct Filtered {
  std::vector<std::u16string> released;  // per pass, the final pass last
  ReplyFilterState state;
  // Each pass returns only the text it newly released, so joining the parts gives the whole
  // speech.
  std::u16string all() const {
    std::u16string out;
    for (const auto& part : released) out += part;
    return out;
  }
};

// Gives one entry per piece plus one for the final pass, which adds no text but releases what was
// held back.
Filtered run(const std::vector<std::u16string>& pieces) {
  Filtered out;
  for (const auto& piece : pieces) {
    out.state.raw += piece;
    out.released.push_back(filter_stream(out.state, false).released);
  }
  out.released.push_back(filter_stream(out.state, true).released);
  out.state.final_done = true;
  return out;
}

TEST(ReplyFilterTone, CircledDigitSetsTheTone) {
  // U+2461 is the circled digit two, hence tone 2. The digit and the blank after it are both kept
  // out of speech.
  const Filtered out = run({u"\u2461 Go away, I am busy."});
  EXPECT_EQ(out.state.tone, 2u);
  EXPECT_EQ(out.all(), u"Go away, I am busy.");
}

TEST(ReplyFilterTone, PartialEmotionWordWaits) {
  Filtered out;
  // "hap" may still grow into "happy", so nothing is released and the tone stays open; the next
  // piece completes the word and sets tone 4.
  out.state.raw = u"hap";
  EXPECT_TRUE(filter_stream(out.state, false).released.empty());
  EXPECT_FALSE(out.state.tone_done);
  out.state.raw += u"py: What a lovely day it is.";
  const auto released = filter_stream(out.state, false).released;
  EXPECT_EQ(out.state.tone, 4u);
  EXPECT_EQ(released.find(u"happy"), std::u16string::npos);
  EXPECT_NE(released.find(u"What a lovely"), std::u16string::npos);
}

TEST(ReplyFilterTone, EmptyAfterTheMarkerReleasesAndCapturesNothing) {
  const Filtered out = run({u"\u2461   "});
  EXPECT_TRUE(out.all().empty());
  EXPECT_FALSE(out.state.captured);
  // Blanks alone after the marker do not settle the tone, not even on the final pass.
  EXPECT_FALSE(out.state.tone_done);
}

TEST(ReplyFilterSpeech, InterruptionMarkIsHeldBackThenRemoved) {
  Filtered out;
  // "(inter" could become "(interrupted)". Released text cannot be withdrawn, so the start of the
  // mark has to wait.
  out.state.raw = u"Well. (inter";
  const auto streamed = filter_stream(out.state, false).released;
  EXPECT_EQ(streamed.find(u"(inter"), std::u16string::npos);
  out.state.raw += u"rupted)";
  filter_stream(out.state, true);
  // The full stop before the mark goes with it: "Well. (interrupted)" ends as "Well".
  EXPECT_EQ(out.state.filtered, u"Well");
}

// The span rule leaves the interruption mark to its own removal, so asides and
// stage directions are taken out by the span and markup rules instead.
TEST(ReplyFilterSpeech, StageDirectionsAndAsidesAreNotSpoken) {
  // The rows tell "*wags tail*", which vanishes with its words, from "*so*", which loses only its
  // stars.
  struct Case {
    const char* name;
    std::u16string reply;
    std::u16string spoken;
  } cases[] = {
      {"starred stage direction", u"*wags tail* Hello there.", u"Hello there."},
      {"starred emphasis keeps its word", u"That is *so* good.", u"That is so good."},
      {"parenthesised aside", u"(laughs) Sure thing.", u"Sure thing."},
      {"mark after a sentence", u"Sure. I was saying. (interrupted)", u"Sure. I was saying"},
  };
  for (const auto& c : cases) {
    const Filtered out = run({c.reply});
    // Removing an aside can leave blanks at either end, so both ends are trimmed before the
    // comparison.
    EXPECT_EQ(utf16_to_utf8(trim_utf16(out.all())), utf16_to_utf8(c.spoken)) << c.name;
  }
}

TEST(ReplyFilterSpeech, ReleasedTextIsNeverTakenBack) {
  Filtered out;
  out.state.raw = u"Hello there, my friend. Nice";
  const auto first = filter_stream(out.state, false).released;
  out.state.raw += u" to see you.";
  const auto second = filter_stream(out.state, true).released;
  // The parts must add up to the filtered text exactly. A rule that changed text already let out
  // would break this. The state's released field is a count of UTF-16 units, so it ends equal to
  // the filtered length.
  EXPECT_EQ(first + second, out.state.filtered);
  EXPECT_EQ(out.state.released, out.state.filtered.size());
}

// The model's control-token text never reaches speech, whole or split across
// pieces; one still forming at a piece's end is held until the next piece.
TEST(ReplyFilterSpeech, ControlMarkersNeverReachSpeech) {
  struct Case {
    const char* name;
    // In the split row the marker closes in the second piece and its role line in the third, so
    // neither may leak on the way; "<tu" then waits for the last piece.
    std::vector<std::u16string> pieces;
    // The role name after a turn opening is dropped with its line break, while the word after
    // "<|channel>" stays, hence "Lookthought".
    std::u16string spoken;
  } cases[] = {
      {"opening marker and its role line", {u"<|turn>model\nHello there."}, u"Hello there."},
      {"split across pieces", {u"<|tu", u"rn>mo", u"del\nHello", u" there.<tu", u"rn|>"}, u"Hello there."},
      {"older family", {u"<start_of_turn>model\nHi.<end_of_", u"turn>\n"}, u"Hi."},
      {"bare control names", {u"<bos>Hi<eos> you<pad>."}, u"Hi you."},
      {"barred names of any word", {u"Look<|channel>thought\n<channel|> here."}, u"Lookthought\n here."},
      {"only markers", {u"<|turn>", u"<turn|>"}, u""},
      {"angle brackets that are not markers", {u"Two is < three, <3 and 2<4."}, u"Two is < three, <3 and 2<4."},
      {"cut-off marker at the end is only text", {u"Fine. <|tu"}, u"Fine. <|tu"},
  };
  for (const auto& c : cases) {
    const Filtered out = run(c.pieces);
    EXPECT_EQ(utf16_to_utf8(trim_utf16(out.all())), utf16_to_utf8(c.spoken)) << c.name;
    // The last entry is left out: on the final pass a cut-off "<|tu" can no longer grow and is
    // released as text.
    for (std::size_t i = 0; i + 1 < out.released.size(); ++i) {
      EXPECT_EQ(out.released[i].find(u"<|"), std::u16string::npos) << c.name << " piece " << i;
    }
  }
  // A tone digit after a leading marker still sets the tone.
  const Filtered toned = run({u"<|turn>", u"model\n\u2461 Go away."});
  // The digit is not at the start of the raw text, so the tone has to be read from what remains
  // once the marker and its role line are gone.
  EXPECT_EQ(toned.state.tone, 2u);
  EXPECT_EQ(toned.all(), u"Go away.");
}

// An inline tag needs no closing ">": one that ends the reply is whole in the
// final pass and never spoken, while one at the end of a streamed piece may
// still grow and is held back until the next piece decides it.
TEST(ReplyFilterSpeech, TagAtTheEndOfTheText) {
  // The colon makes the tag: "<L:" with nothing after it is removed, while "<M" without a colon is
  // spoken in the end.
  struct Case {
    const char* name;
    std::vector<std::u16string> pieces;
    // Blanks inside the text are compared as they stand. Taking "<M:t3>" out of "soon <M:t3>
    // then." leaves two in a row.
    std::u16string spoken;
  } cases[] = {
      {"tag ends the reply", {u"Okay, see you soon <M:t3"}, u"Okay, see you soon"},
      {"tag and blanks end the reply", {u"See you <M:t3 \t"}, u"See you"},
      {"tag with an empty run ends the reply", {u"Right here <L:"}, u"Right here"},
      {"tag still arriving", {u"See you soon <M:t", u"3> then."}, u"See you soon  then."},
      {"tag arriving without its bracket", {u"On my way <M:t", u"3"}, u"On my way"},
      {"tag before the action section", {u"Coming now <M:t3\nACT:M:t3"}, u"Coming now"},
      {"cut off before its colon stays as text", {u"Wait <M"}, u"Wait <M"},
  };
  for (const auto& c : cases) {
    const Filtered out = run(c.pieces);
    EXPECT_EQ(utf16_to_utf8(trim_utf16(out.all())), utf16_to_utf8(c.spoken)) << c.name;
    // In the row "Wait <M" the streamed pass must hold "<M" back and the final pass must release
    // it, so only the passes before the last are checked.
    for (std::size_t i = 0; i + 1 < out.released.size(); ++i) {
      EXPECT_EQ(out.released[i].find(u"<M"), std::u16string::npos) << c.name << " piece " << i;
    }
  }
}

struct SpeechRow {
  const char* name;
  std::u16string reply;
  // Looked for as a part of the filtered text, so a row need not spell out the blanks around a
  // removed item.
  std::u16string present;  // must be in the final speech
  std::u16string absent;   // must not be
};
void PrintTo(const SpeechRow& row, std::ostream* os) { *os << row.name; }

class ReplyFilterMarkup : public testing::TestWithParam<SpeechRow> {};

TEST_P(ReplyFilterMarkup, FinalSpeech) {
  const SpeechRow& row = GetParam();
  const Filtered out = run({row.reply});
  EXPECT_NE(out.state.filtered.find(row.present), std::u16string::npos) << utf16_to_utf8(out.state.filtered);
  // An empty string is found in every text, so a row without an absent text must skip this check
  // or it would fail.
  if (!row.absent.empty()) {
    EXPECT_EQ(out.state.filtered.find(row.absent), std::u16string::npos) << utf16_to_utf8(out.state.filtered);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReplyFilterMarkup,
    testing::Values(SpeechRow{"InlineTagDisappears", u"Sure <M:t3> I am on my way.", u"I am on my way.", u"<M"},
                    SpeechRow{"TagWithoutClosingBracket", u"Sure <M:t3 I am on my way.", u"I am on my way.", u"t3"},
                    SpeechRow{"LessThanBeforeAWordStays", u"Two is < three, I think.", u"< three", u""},
                    SpeechRow{"SuccessMarkerRemoved", u"T_SUCCESS_D__Quorin_Hello there.", u"Hello there.", u"SUCCESS"},
                    SpeechRow{"MarkerAfterALetterStays", u"xT_SUCCESS_D__Quorin_ hi.", u"xT_SUCCESS", u""},
                    SpeechRow{"ActionSectionIsNotSpoken", u"I will sit.\nACT:S", u"I will sit.", u"ACT"},
                    SpeechRow{"CircledNumbersDropped", u"One \u2467 two.", u"two.", u"\u2467"}),
    [](const testing::TestParamInfo<SpeechRow>& info) { return std::string(info.param.name); });

// A refused section shows as captured false with act_malformed true. wants_malformed stands apart
// from both, so a bad want line leaves the captured steps in place.
struct CaptureRow {
  const char* name;
  std::u16string reply;
  bool captured;
  std::vector<JarStep> steps;
  std::size_t wants;
  bool act_malformed;
  bool wants_malformed;
};
void PrintTo(const CaptureRow& row, std::ostream* os) { *os << row.name; }

class ReplyFilterCapture : public testing::TestWithParam<CaptureRow> {};

TEST_P(ReplyFilterCapture, ActionSection) {
  const CaptureRow& row = GetParam();
  const Filtered out = run({row.reply});
  // Must stop the test on a mismatch, because the steps are read through the optional further
  // down.
  ASSERT_EQ(out.state.captured.has_value(), row.captured);
  EXPECT_EQ(out.state.act_malformed, row.act_malformed);
  EXPECT_EQ(out.state.wants_malformed, row.wants_malformed);
  EXPECT_EQ(out.state.wants.size(), row.wants);
  if (!row.captured) return;
  ASSERT_EQ(out.state.captured->steps.size(), row.steps.size());
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    EXPECT_EQ(out.state.captured->steps[i].code, row.steps[i].code) << i;
    EXPECT_EQ(out.state.captured->steps[i].target, row.steps[i].target) << i;
  }
}

// A missing target stays nullopt, so a row can demand that "-" or a dropped target left none at
// all, not an empty string.
JarStep step(std::u16string code, std::optional<std::u16string> target = std::nullopt) {
  return JarStep{std::move(code), std::move(target)};
}

// Three action lines give three steps; a fourth refuses the whole section, not just itself. M
// needs a plain target, so "M" and "M:a:b" are malformed, while S sheds "a:b" and stays. "look"
// turns into L, but "zoomies" keeps its word and passes only with a target. A second want line
// leaves no want, yet the steps survive.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReplyFilterCapture,
    testing::Values(
        CaptureRow{"OneLine", u"Hi.\nACT:M:t2", true, {step(u"M", u"t2")}, 0, false, false},
        CaptureRow{"AliasWordBecomesLetter", u"Hi.\nACT:look:t2", true, {step(u"L", u"t2")}, 0, false, false},
        CaptureRow{"ActionWordWithoutTargetIsMalformed", u"Hi.\nACT:zoomies", false, {}, 0, true, false},
        CaptureRow{"ActionWordWithTarget", u"Hi.\nACT:zoomies:t2", true, {step(u"zoomies", u"t2")}, 0, false, false},
        CaptureRow{"DashIsNoTarget", u"Hi.\nACT:M:-", true, {step(u"M")}, 0, false, false},
        CaptureRow{"NoneDropsItsTarget", u"Hi.\nACT:N:t3", true, {step(u"N")}, 0, false, false},
        CaptureRow{"BareLetterWithoutTarget", u"Hi.\nACT:S", true, {step(u"S")}, 0, false, false},
        CaptureRow{"MoveNeedsATarget", u"Hi.\nACT:M", false, {}, 0, true, false},
        CaptureRow{"ColonTargetDroppedForBareLetter", u"Hi.\nACT:S:a:b", true, {step(u"S")}, 0, false, false},
        CaptureRow{"ColonTargetInvalidForMove", u"Hi.\nACT:M:a:b", false, {}, 0, true, false},
        CaptureRow{"FourActionLinesAreMalformed", u"Hi.\nACT:M:t2\nACT:S\nACT:B\nACT:W", false, {}, 0, true, false},
        CaptureRow{"ThreeActionLines", u"Hi.\nACT:M:t2\nACT:S\nACT:B", true,
                   {step(u"M", u"t2"), step(u"S"), step(u"B")}, 0, false, false},
        CaptureRow{"TrailingClosingLineIgnored", u"Hi.\nACT:S\nthe end", true, {step(u"S")}, 0, false, false},
        CaptureRow{"ValidWant", u"Hi.\nACT:S\nWANT:F:t1:play fetch", true, {step(u"S")}, 1, false, false},
        CaptureRow{"WantWithWrongTarget", u"Hi.\nACT:S\nWANT:F:-:play fetch", true, {step(u"S")}, 0, false, true},
        CaptureRow{"TwoWantLinesKeepNone", u"Hi.\nACT:S\nWANT:E:t2:hungry\nWANT:R:t3:thirsty", true, {step(u"S")}, 0,
                   false, true},
        CaptureRow{"WantAloneIsNoPlan", u"Hi.\nWANT:E:t2:hungry", false, {}, 0, true, false}),
    [](const testing::TestParamInfo<CaptureRow>& info) { return std::string(info.param.name); });

TEST(ReplyFilterCapture, ActLinesAndOffset) {
  const Filtered out = run({u"Hi there.\n  ACT:M:t2  \n\nWANT:E:t2:hungry\n"});
  ASSERT_TRUE(out.state.captured);
  // Lines are trimmed, the blank one is left out, and the want line is kept beside the action
  // line.
  EXPECT_EQ(out.state.captured->act_lines, u"ACT:M:t2\nWANT:E:t2:hungry");
  // "Hi there." fills units 0 to 8, so the line break is unit 9.
  EXPECT_EQ(out.state.captured->act_offset, 9u) << "the section starts at the line break";
}

struct WantRow {
  const char16_t* code;
  const char16_t* target;
  bool valid;
};

TEST(ReplyFilterWants, WantTable) {
  // Each code has its own targets: A takes "-" and refuses t1, H takes t5 and refuses t4, Q takes
  // t6 and refuses t7. The two-letter code is refused.
  const WantRow rows[] = {
      {u"A", u"-", true},   {u"A", u"t1", false}, {u"H", u"t5", true},  {u"H", u"t4", false}, {u"Y", u"t4", true},
      {u"Z", u"-", false},  {u"Z", u"t4", true},  {u"X", u"t6", true},  {u"E", u"t2", true},  {u"R", u"t3", true},
      {u"U", u"t5", true},  {u"F", u"t1", true},  {u"F", u"-", false},  {u"P", u"t2", false}, {u"Q", u"t6", true},
      {u"Q", u"t7", false}, {u"I", u"i12", true}, {u"L", u"i", false},  {u"M", u"t8", false}, {u"N", u"-", false},
      {u"C", u"-", false},  {u"T", u"-", false},  {u"J", u"-", false},  {u"MM", u"-", false},
  };
  // Code and target go into the message because the loop gives a failing row no name of its own.
  for (const auto& row : rows) EXPECT_EQ(valid_want(row.code, row.target), row.valid) << utf16_to_utf8(row.code) << " " << utf16_to_utf8(row.target);
}

}  // namespace
}  // namespace quorin
