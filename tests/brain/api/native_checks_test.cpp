// The brain library's native-rule checks: normalisation, flags, command text
// and the verdict on a finished reply.
#include "brain/api/native_checks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace quorin {
namespace {

// Paired double asterisks go and their words stay, while a single-starred or bracketed direction
// goes with its words. The spaces around it are not merged, so dropping *wags* leaves two.
TEST(NativeChecks, NormaliseForRules) {
  EXPECT_EQ(normalise_for_rules("**Hi** *wags* there"), "Hi  there");
  // The three escaped bytes are a zero-width space inside the word; it must vanish for the halves
  // to join.
  EXPECT_EQ(normalise_for_rules("wa\xE2\x80\x8Bg [sighs]"), "wag ");
  EXPECT_EQ(normalise_for_rules("plain"), "plain");
}

TEST(NativeChecks, RuleFlags) {
  struct Case {
    const char* name;
    std::string text;
    bool first, second;
  };
  // The flags are independent: first answers to an action line, second to a turn or heading out of
  // the prompt. In the last case stars stand between name and colon, and must not hide the
  // heading.
  const std::vector<Case> cases = {
      {"plain_speech", "Hello there.", false, false},
      {"action_lines", "Hello.\nACT:S:-", true, false},
      {"human_turn", "Sure.\nHuman: and then", false, true},
      {"only_rule_2", "Sure.\nYou: and then", false, true},
      {"echoed_heading", "Hi.\nCURRENT EMOTIONS\n", false, true},
      {"starred_heading_normalised", "Ok\n**Human**: hi", false, true},
  };
  for (const auto& c : cases) {
    const RuleFlags f = rule_flags(c.text);
    EXPECT_EQ(f.first, c.first) << c.name;
    EXPECT_EQ(f.second, c.second) << c.name;
  }
  // packed() holds first in bit 0 and second in bit 8, so both give 0x0001 + 0x0100 = 0x0101.
  EXPECT_EQ(rule_flags("Hi\nACT:S:-\nHuman: x").packed(), 0x0101);
  EXPECT_EQ(rule_flags("Hi\nACT:S:-").packed(), 0x0001);
}

TEST(NativeChecks, ExtractCommandText) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The heading goes with the blanks after it, unless an ASCII letter touches it on either side; a
  // two-byte letter before it does not protect it. The marker goes even when a letter follows. One
  // literal is split in two because the c of command is a hex digit and would extend the escape.
  const std::vector<Case> cases = {
      {"scrubbed_as_a_whole", "Quorin: Command Queuing go", "go"},
      {"action_section_at_start_unchanged", "ACT:S:-\nQuorin: command queuing", "ACT:S:-\nQuorin: command queuing"},
      {"tail_kept", "command_queuing Sit!\nACT:S:-", "Sit!\nACT:S:-"},
      {"escaped_spelling", "command\\_queueing\tok", "ok"},
      {"heading_followed_by_letter_kept", "command queuingx go", "command queuingx go"},
      {"heading_after_letter_kept", "xcommand queuing go", "xcommand queuing go"},
      {"heading_after_multibyte_removed", "\xC3\xA9" "command queuing go", "\xC3\xA9go"},
      {"marker_followed_by_letter_removed", "Okay T_SUCCESS_D__Quorin_yes", "Okay yes"},
      {"marker_other_case", "Fine t_success_d__quorin_ now", "Fine now"},
      {"short_head_keeps_fragment", "T_SUCCESS_D__Quori", "T_SUCCESS_D__Quori"},
      {"marker_alone", "T_SUCCESS_D__Quorin_", ""},
      {"meta_note_removed", "Hi (ooc: testing)", "Hi "},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_command_text(c.text), c.expected) << c.name;
}

TEST(NativeChecks, VerdictOnAFinishedReply) {
  struct Case {
    const char* name;
    std::string text;
    bool unusable;
  };
  // An action alone makes a reply usable, except ACT:N:-. Without one, some speech must remain
  // beside directions, fillers and markers: two letters pass in "Ok.", one fails in "I.".
  const std::vector<Case> cases = {
      {"speech", "Hello there!", false},
      {"speech_and_action", "Fine.\nACT:S:-", false},
      {"action_only", "ACT:M:t2", false},
      {"short_word", "Ok.", false},
      {"cjk", "\xE5\xA5\xBD\xE7\x9A\x84", false},
      {"aside_kept", "(laughs) Good dog.", false},
      {"closed_aside_with_words", "(not now) ok", false},
      {"empty", "", true},
      {"only_stage_directions", "*wags tail* (smiles)", true},
      {"no_action", "ACT:N:-", true},
      {"tone_and_ellipsis", "\xE2\x91\xA1 ...", true},
      {"filler", "uhm... hmm", true},
      {"template_marker", "<|turn>", true},
      {"marker_word", "T_SUCCESS_D__Quorin_", true},
      {"heading_only", "command queuing", true},
      {"label_only", "Quorin: ", true},
      {"single_letter", "I.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(native_rule_replace_all(c.text), c.unusable) << c.name;
}

// x* matches zero characters at the start of abc, so a walk that resumes at each match's end would
// stay at 0; the exception stops it.
TEST(NativeChecks, SpanWalkRefusesAnEmptyMatch) {
  NativeCode empty = compile_native_pattern("x*", false);
  const SpanMatcher matcher = [&empty](std::string_view text, std::size_t start) {
    return match_native_code(empty, text.data(), text.size(), start);
  };
  try {
    keep_spoken_spans("abc", matcher);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Empty span rule");
  }
  // The stored rule 7 never matches empty, wherever the walk may stand.
  for (const std::string text : {"", "(", "*", "a (b", "**", "[x] (y) *z*", "(((", "\n(\n"}) {
    // The bound includes text.size() because an empty match is possible at the very end too.
    for (std::size_t at = 0; at <= text.size(); ++at) {
      const NativeMatch m = match_rule(7, text, at);
      if (m.matched) EXPECT_GT(m.end(), m.start()) << text << " at " << at;
    }
  }
  const SpanMatcher rule7 = [](std::string_view text, std::size_t start) { return match_rule(7, text, start); };
  // (sighs) goes and leaves both outer spaces, (really) loses just its brackets, and the unclosed
  // "(open" is dropped.
  EXPECT_EQ(keep_spoken_spans("a (sighs) b (really) c (open", rule7), "a  b really c ");
}

}  // namespace
}  // namespace quorin
