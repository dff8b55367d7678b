// The program's stored stream and command rules, speech cleaning and action input.
#include "text/action_input.h"
#include "text/chat_template.h"
#include "text/stored_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quorin {
namespace {

// Opened in binary mode, so line ends arrive unchanged. A file that can't be opened gives an empty
// string, which the JSON parser refuses with an exception, so the calling test fails instead of
// comparing nothing.
std::string read_source(const std::string& path) {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(StoredRules, TextsHaveTheirFixedLengthsAndCompile) {
  // Entry i is the length of rule text i in UTF-16 units. An edit to a rule that changes its
  // length must change the number here too; an edit that keeps the length is left to the fixture
  // tests further down.
  const std::vector<std::size_t> stream_units = {937, 501, 747, 495, 758, 237, 268, 38, 27, 20,
                                                 18,  143, 54,  219, 419, 27,  366, 43, 52, 36};
  const std::vector<std::size_t> command_units = {99, 8,  27,  67,  33,  44,  19,  34,  30,  96, 74,
                                                  28, 265, 128, 27, 70, 103, 225, 160, 485, 82, 37};
  for (std::size_t i = 0; i < stream_units.size(); ++i) EXPECT_EQ(stream_text(i).size(), stream_units[i]) << i;
  for (std::size_t i = 0; i < command_units.size(); ++i) EXPECT_EQ(command_text(i).size(), command_units[i]) << i;
  // The rules are numbered 0 to 19 and 0 to 21, so 20 and 22 are the first indexes past the end.
  EXPECT_THROW(stream_text(20), std::out_of_range);
  EXPECT_THROW(command_text(22), std::out_of_range);
  EXPECT_EQ(stream_rules().size(), 20u);
  EXPECT_EQ(command_rules().size(), 22u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(stream_rule_caseless(i), i <= 8 || i == 13 || i == 16) << i;
  // && binds tighter than ||, so this reads as rules 15 to 17, or rule 21. The fixtures for these
  // four use capitals, such as "No, it's mine".
  for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(command_rule_caseless(i), i >= 15 && i <= 17 || i == 21) << i;
  // The flags take effect: stream rule 1 is caseless, stream rule 15 is not.
  EXPECT_TRUE(stream_rules()[1].test(u"QUORIN: hi"));
  // The text has the right shape for rule 15 apart from its small letters, so a match would mean
  // that the rule had wrongly been compiled caseless.
  EXPECT_FALSE(stream_rules()[15].test(u"hi\nact:S:-"));
}

TEST(ChatTemplate, PiecesHaveTheirFixedLengths) {
  // These are lengths in bytes, unlike the UTF-16 lengths of the rule texts. Comparing with the
  // source as well catches a changed piece of equal length.
  const std::vector<std::size_t> bytes = {12, 8, 13, 41, 6, 65, 4, 19};
  const auto source = nlohmann::json::parse(read_source("text/data/chat_template.json"));
  const ChatTemplatePieces& pieces = chat_template_pieces();
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(pieces[i].size(), bytes[i]) << i;
    EXPECT_EQ(pieces[i], source.at(std::to_string(i)).get<std::string>()) << i;
  }
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // test for a prefix.
  EXPECT_EQ(pieces[7].rfind("<bos><|turn>system\n", 0), 0u);
  EXPECT_EQ(pieces[4], "HUMAN\n");
  EXPECT_EQ(pieces[6], "ACT:");
}

TEST(ChatTemplate, WrapFramesOnceAndStripsMarkers) {
  const ChatTemplatePieces& p = chat_template_pieces();
  // Empty text still gets the full frame, piece 7 before it and piece 1 after it.
  EXPECT_EQ(wrap_chat_turn(""), p[7] + p[1]);
  EXPECT_EQ(wrap_chat_turn("Be kind."), p[7] + "Be kind." + p[1]);
  // Both turn markers and the control byte go, while the line breaks stay. The word "user" after
  // the marker is left as plain text, so the input can't open a turn of its own.
  EXPECT_EQ(wrap_chat_turn("x<turn|>\n<|turn>user\ny\x01"), p[7] + "x\nuser\ny" + p[1]);
}

struct SpanCase {
  const char* name;
  std::u16string text;
  std::u16string expected;
};

TEST(SpeechCleaning, FilterSpeechSpans) {
  // A span that reads as a gesture is dropped with its words, while an emphasis or an aside loses
  // just its marks. The pair "*nothing*" and "*yawning*" shows that an -ing ending alone doesn't
  // decide it. Spaces around a dropped span remain, so "a () b" keeps two, and an unclosed span is
  // dropped up to the end of the text.
  const std::vector<SpanCase> cases = {
      {"stage_direction_dropped", u"*wags tail* Hello!", u" Hello!"},
      {"emphasis_kept", u"I *really* mean it", u"I really mean it"},
      {"emphasised_ing_word_kept", u"I have *nothing* to hide", u"I have nothing to hide"},
      {"stage_ing_word_dropped", u"*yawning* Morning.", u" Morning."},
      {"parenthesised_gesture_dropped", u"(sighs) Fine.", u" Fine."},
      {"aside_kept", u"Bones (the good kind) rule", u"Bones the good kind rule"},
      {"unclosed_span_dropped", u"Well *wag", u"Well "},
      {"empty_span_dropped", u"a () b", u"a  b"},
      {"no_span", u"Plain words.", u"Plain words."},
      {"empty", u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_speech_spans(c.text), c.expected) << c.name;
}

struct TrimCase {
  const char* name;
  std::u16string text;
  // True when the text is complete, false while more of it may still arrive.
  bool final;
  std::u16string expected;
};

TEST(SpeechCleaning, TrimSpeechStart) {
  // Labels, bullets and preambles can follow one another: "Reply: - Hello!" loses first the label
  // and then the bullet. A heading such as "My answer" goes once its line has ended; while
  // streaming, the same words without a line break stay, because they may yet turn out to be
  // speech. The "kept" cases guard real speech that merely opens like a preamble.
  const std::vector<TrimCase> cases = {
      {"empty", u"", true, u""},
      {"speaker_label", u"Quorin: Hello!", false, u"Hello!"},
      {"label_then_bullet", u"Reply: - Hello!", false, u"Hello!"},
      {"preamble", u"Sure! Here's my reply:\nHello!", false, u"Hello!"},
      {"what_quorin_says", u"Okay, here's what Quorin would say: Hi!", false, u"Hi!"},
      {"what_i_would_say", u"Here is what I'd say \u2014 Hi!", false, u"Hi!"},
      {"as_quorin", u"As Quorin, I'd say: Hello.", false, u"Hello."},
      {"brief_response", u"Certainly! Here is a short response as Quorin:\n\nWoof.", false, u"Woof."},
      {"speaker_says", u"Quorin says: Hello!", false, u"Hello!"},
      {"bold_speaker", u"**Quorin:** Hello!", false, u"Hello!"},
      {"speech_about_the_speaker_kept", u"Quorin said he was hungry.", true, u"Quorin said he was hungry."},
      {"here_is_speech_kept", u"Here is the ball!", true, u"Here is the ball!"},
      {"this_is_speech_kept", u"This is it: the best bone.", true, u"This is it: the best bone."},
      {"heading_line_final", u"My answer\nHello there", true, u"Hello there"},
      {"heading_line_streaming", u"My answer\nHello there", false, u"Hello there"},
      {"streaming_waits_for_the_line", u"My answer", false, u"My answer"},
      {"streaming_drops_only_labels", u"Quorin: My answer", false, u"My answer"},
      {"speech_kept", u"Hello: it's me.", true, u"Hello: it's me."},
      {"plain", u"Hi there.", true, u"Hi there."},
  };
  for (const auto& c : cases) EXPECT_EQ(std::u16string(trim_speech_start(c.text, c.final)), c.expected) << c.name;
}

struct BoolCase {
  const char* name;
  std::u16string text;
  bool expected;
};

TEST(SpeechCleaning, SpeechIncomplete) {
  // A full stop isn't enough, since "Ask Mr." ends in an abbreviation, and a missing one isn't
  // decisive, since "Good boy" counts as complete. "Fine.\nAC" may be the start of an ACT: line.
  // Once a whole action line follows, the speech before it is finished even when its last word
  // could dangle, as in "Thank you".
  const std::vector<BoolCase> cases = {
      {"sentence_end", u"That was fun.", false},
      {"question", u"Are you there?", false},
      {"open_span", u"Hello *wag", true},
      {"cut_label", u"Fine.\nAC", true},
      {"abbreviation", u"Ask Mr.", true},
      {"number", u"It costs 3", true},
      {"dangling_word", u"I want the", true},
      {"marker_start", u"Sure T_SUCC", true},
      {"complete_word", u"Good boy", false},
      {"actions_after_speech", u"Good boy\nACT:S:-", false},
      {"dangling_word_before_actions", u"Thank you\nACT:S:-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_incomplete(c.text), c.expected) << c.name;
}

TEST(SpeechCleaning, SaidTextBody) {
  // True means that nothing really spoken is left in the reported words: a stage direction, a bare
  // label or an empty quote. The "neither_opening" case has the same stage direction as the first
  // but a different opening, so the answer is false.
  const std::vector<BoolCase> cases = {
      {"only_a_stage_direction", u"The first thing you said to the human was: *wags tail*", true},
      {"only_a_label", u"you said \"Quorin:\"", true},
      {"real_words", u"The first thing you said to the human was: Hello there!", false},
      {"quoted_words", u"You said \"I like you\"", false},
      {"neither_opening", u"The human said: *wags tail*", false},
      {"empty_quote", u"you said \"\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(said_text_body(c.text), c.expected) << c.name;
}

TEST(StoredRules, StreamRuleFixtures) {
  const auto& r = stream_rules();
  struct Case {
    const char* name;
    std::size_t rule;
    std::u16string text;
    bool matches;
  };
  // Most rules get a text that matches and a close one that doesn't, so that loosening or
  // tightening a rule shows up. Rules 8 and 9 divide the starred spans: 8 takes one still open, 9
  // takes a closed one. Rules 17 and 18 must stay apart, as one takes ACT lines and the other WANT
  // lines with all their parts.
  const std::vector<Case> cases = {
      {"r0_gesture", 0, u"wags tail happily", true},
      {"r0_adverb_gesture", 0, u"softly sighs", true},
      {"r0_only_symbols", 0, u"...", true},
      {"r0_speech", 0, u"I like you", false},
      {"r1_label", 1, u"Quorin: hi", true},
      {"r1_bullet", 1, u"- hi", true},
      {"r1_speech", 1, u"Hi there", false},
      {"r2_preamble", 2, u"Okay, here is my reply: hi", true},
      {"r2_speech", 2, u"Here we go again!", false},
      {"r3_heading", 3, u"Quorin's reply:", true},
      {"r3_speech", 3, u"I would reply later", false},
      {"r4_dangling_and", 4, u"bones and", true},
      {"r4_finished_word", 4, u"I like bones", false},
      {"r5_tag", 5, u"hi <b>there</b>", true},
      {"r5_plain", 5, u"hi there", false},
      {"r6_open_tag", 6, u"hi <spe", true},
      {"r6_plain", 6, u"hi there", false},
      {"r7_emphasis", 7, u"**hi**", true},
      {"r7_plain", 7, u"hi", false},
      {"r8_open_star", 8, u"hi *wag", true},
      {"r8_plain", 8, u"hi", false},
      {"r9_starred_span", 9, u"a *b* c", true},
      {"r9_plain", 9, u"a b c", false},
      {"r10_after_colon", 10, u"Reply: hi", true},
      {"r10_one_line", 10, u"Reply hi", false},
      {"r11_exclamation", 11, u"Hi!", true},
      {"r11_abbreviation", 11, u"Hi Mr.", false},
      {"r12_end", 12, u"Hi", true},
      {"r13_open_paren", 13, u"Hi (lau", true},
      {"r13_plain", 13, u"Hi there", false},
      {"r14_digit", 14, u"\u2461 Hi", true},
      {"r14_word", 14, u"Hi", false},
      {"r15_act", 15, u"Hi\nACT:S:-", true},
      {"r15_lower", 15, u"Hi\nact:S:-", false},
      {"r16_end_line", 16, u"END", true},
      {"r16_action", 16, u"ACT:S:-", false},
      {"r17_action", 17, u"ACT:M:t2", true},
      {"r17_want", 17, u"WANT:E:t2:hungry", false},
      {"r18_want", 18, u"WANT:E:t2:hungry", true},
      {"r18_bad_want", 18, u"WANT:E", false},
      {"r19_partial", 19, u"AC", true},
      {"r19_speech", 19, u"Actually", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r[c.rule].test(c.text), c.matches) << c.name;
  // Groups that the reply filter reads.
  const std::u16string act = u"ACT:M:t2";
  // Group offsets count UTF-16 units from the start of the subject, so the length is end minus
  // start. In "ACT:M:t2" group 1 covers 4 to 5 and group 2 covers 6 to 8.
  const TextMatch a = r[17].match(act);
  EXPECT_EQ(act.substr(a.start(1), a.end(1) - a.start(1)), u"M");
  EXPECT_EQ(act.substr(a.start(2), a.end(2) - a.start(2)), u"t2");
  const std::u16string want = u"WANT:E:t2:so hungry";
  const TextMatch w = r[18].match(want);
  // Group 3 runs from 10 to 19 and takes the space in "so hungry", so the last field may have
  // several words.
  EXPECT_EQ(want.substr(w.start(3), w.end(3) - w.start(3)), u"so hungry");
  const std::u16string tone = u"\u2463 Yes!";
  const TextMatch t = r[14].match(tone);
  EXPECT_EQ(tone.substr(t.start(1), t.end(1) - t.start(1)), u"\u2463");
}

struct NormalizeCase {
  const char* name;
  std::u16string text;
  std::u16string expected;
};

TEST(ActionInput, Normalize) {
  // Runs of spaces, Unicode ones included, become one space, and those at the ends go. The Kelvin
  // sign U+212A turns into a plain k, but the accented capital keeps its case. Address, politeness
  // and closing filler are removed too, so "Hey Quorin, come here" comes out as "come here".
  const std::vector<NormalizeCase> cases = {
      {"spaces_and_tabs", u"  PLAY\t\tDEAD ", u"play dead"},
      {"kelvin_sign", u"\u212Aeep", u"keep"},
      {"other_capitals_stay", u"\u00C0 LA", u"\u00C0 la"},
      {"please", u"please sit", u"sit"},
      {"address", u"Hey Quorin, come here", u"come here"},
      {"trailing_filler", u"Stop now!", u"stop"},
      {"asking", u"Can you spin?", u"spin"},
      {"unicode_space_run", u"turn\u3000\u00A0around", u"turn around"},
      {"empty", u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_action_input(c.text), c.expected) << c.name;
}

TEST(ActionInput, LimitIsSixtyFiveThousandFiveHundredThirtySixUnits) {
  // The limit itself is still accepted; one unit more throws.
  const std::u16string ok(65536, u'a');
  EXPECT_NO_THROW(normalize_action_input(ok));
  try {
    normalize_action_input(std::u16string(65537, u'a'));
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Action input limit exceeded");
  }
  // These spaces would shrink to nothing once cleaned, so the throw shows that the limit applies
  // to the raw length, before any cleaning.
  EXPECT_THROW(parse_action_input(std::u16string(65537, u' ')), std::length_error);
  EXPECT_THROW(parse_play_dead(std::u16string(65537, u' '), 1, 0, 0), std::length_error);
}

TEST(ActionInput, RemoveCommandRuleErasesOnlyTheFirstMatch) {
  std::u16string text = u"please please sit";
  // Changes the string in place. Rule 1 takes a leading "please ", and a second one stays until
  // the rule is applied again. Text without a match is left as it is.
  remove_command_rule(text, 1);
  EXPECT_EQ(text, u"please sit");
  std::u16string none = u"sit";
  remove_command_rule(none, 1);
  EXPECT_EQ(none, u"sit");
}

TEST(ActionInput, ParseCommands) {
  struct Case {
    const char* name;
    std::u16string text;
    const char16_t* command;  // nullptr: none
  };
  // The whole utterance has to be the command once names and filler are gone. "No, stop!"
  // therefore counts, while "stop barking" and "don't stop believing" don't, although they contain
  // the word.
  const std::vector<Case> cases = {
      {"stop", u"Stop!", u"C"},
      {"stop_it", u"stop it", u"C"},
      {"enough", u"Enough, Quorin.", u"C"},
      {"come_here", u"Come here please", u"T"},
      {"come", u"come", u"T"},
      {"turn_around", u"Turn around!", u"A"},
      {"spin", u"Can you spin?", u"A"},
      {"stop_that", u"Stop that.", u"C"},
      {"name_then_stop", u"Quorin, stop!", u"C"},
      {"stop_then_name", u"Stop, Quorin!", u"C"},
      {"name_please_stop", u"Quorin, please stop.", u"C"},
      {"please_stop_right_now", u"Please stop right now.", u"C"},
      {"no_stop", u"No, stop!", u"C"},
      {"no_stop_it", u"No. Stop it.", u"C"},
      {"okay_name_stop", u"Okay Quorin, stop.", u"C"},
      {"hey_name_stop_it", u"Hey Quorin, stop it.", u"C"},
      {"would_you_stop", u"Would you stop?", u"C"},
      {"quit_it", u"Quit it!", u"C"},
      {"come_here_name", u"Come here, Quorin.", u"T"},
      {"name_come", u"Quorin, come!", u"T"},
      {"spin_around", u"Spin around!", u"A"},
      {"name_please_turn_around", u"Quorin, please turn around.", u"A"},
      {"stop_in_a_sentence", u"don't stop believing", nullptr},
      {"stop_an_activity", u"stop barking", nullptr},
      {"no_alone", u"No!", nullptr},
      {"come_on", u"Come on!", nullptr},
      {"turn_left", u"turn left", nullptr},
      {"question", u"where did you come from", nullptr},
      {"sit", u"sit", nullptr},
  };
  for (const auto& c : cases) {
    const auto command = parse_action_input(c.text);
    if (!c.command) {
      EXPECT_FALSE(command.has_value()) << c.name;
      // Skips the checks below, which would read an empty optional.
      continue;
    }
    ASSERT_TRUE(command.has_value()) << c.name;
    EXPECT_EQ(command->name, c.command) << c.name;
    EXPECT_FALSE(command->argument.has_value()) << c.name;
  }
}

TEST(ActionInput, PlayDead) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::u16string text;
    double trust, fear, irritation;
    const char16_t* answer;  // nullptr: none
  };
  // The limits are inclusive: trust of at least 0.6, with fear and irritation of at most 0.35,
  // gives Y. Every comparison with NaN is false, so the rule has to ask whether each value is good
  // enough; asking whether fear is too high would let NaN through as a Y. Other words give no
  // answer at all, which is different from N.
  const std::vector<Case> cases = {
      {"at_the_limits", u"play dead", 0.6, 0.35, 0.35, u"Y"},
      {"low_trust", u"play dead", 0.59, 0.0, 0.0, u"N"},
      {"afraid", u"play dead", 1.0, 0.36, 0.0, u"N"},
      {"irritated", u"play dead", 1.0, 0.0, 0.36, u"N"},
      {"nan_fear", u"play dead", 1.0, nan, 0.0, u"N"},
      {"nan_trust", u"play dead", nan, 0.0, 0.0, u"N"},
      {"shouted_with_spaces", u"  PLAY   Dead!  ", 0.9, 0.1, 0.1, u"Y"},
      {"filler_removed", u"play dead now", 0.9, 0.1, 0.1, u"Y"},
      {"other_words", u"play dead or alive", 0.9, 0.1, 0.1, nullptr},
      {"not_a_command", u"dead", 0.9, 0.1, 0.1, nullptr},
  };
  for (const auto& c : cases) {
    const auto answer = parse_play_dead(c.text, c.trust, c.fear, c.irritation);
    if (!c.answer) {
      EXPECT_FALSE(answer.has_value()) << c.name;
    } else {
      ASSERT_TRUE(answer.has_value()) << c.name;
      EXPECT_EQ(answer->name, c.answer) << c.name;
    }
  }
}

TEST(StoredRules, CommandRuleFixtures) {
  const auto& r = command_rules();
  struct Case {
    const char* name;
    std::size_t rule;
    std::u16string text;
    bool matches;
  };
  // Apart from the caseless rules 15 to 17 and 21, the subjects are in small letters, the form
  // that normalizing produces. Several pairs pin down position: rule 1 takes "please" at the start
  // but not at the end, and rule 4 takes "can you" but not "you can". Rules 15 and 17 must both
  // leave "Here you go" alone.
  const std::vector<Case> cases = {
      {"r0_address", 0, u"hey quorin, sit", true},
      {"r0_no_name", 0, u"hey, sit", false},
      {"r1_please", 1, u"please sit", true},
      {"r1_inside", 1, u"sit please", false},
      {"r2_name", 2, u"quorin, sit", true},
      {"r2_word_before_the_name", 2, u"okay quorin sit", true},
      {"r2_other_name", 2, u"rex, sit", false},
      {"r3_trailing_filler", 3, u"sit, please now!", true},
      {"r4_can_you", 4, u"can you sit", true},
      {"r4_you_can", 4, u"you can sit", false},
      {"r5_stop_that", 5, u"stop that", true},
      {"r5_no_stop", 5, u"no, stop", true},
      {"r5_stop_doing", 5, u"stop barking", false},
      {"r6_come_here", 6, u"come here", true},
      {"r6_come_on", 6, u"come on", false},
      {"r7_turn_around", 7, u"turn around", true},
      {"r7_spin_around", 7, u"spin around", true},
      {"r7_turn_left", 7, u"turn left", false},
      {"r8_i_think", 8, u"i think drop it", true},
      {"r8_plain", 8, u"drop it", false},
      {"r9_address_and_asking", 9, u"quorin, please could you drop it", true},
      {"r10_thanks", 10, u"drop it, thanks", true},
      {"r10_plain", 10, u"drop it", false},
      {"r11_just", 11, u"just drop it", true},
      {"r11_plain", 11, u"drop it", false},
      {"r12_drop", 12, u"drop the bone", true},
      {"r12_give", 12, u"give me the ball", true},
      {"r12_other", 12, u"fetch the ball", false},
      {"r13_it", 13, u"it", true},
      {"r13_bone", 13, u"bone", false},
      {"r14_the", 14, u"the bone", true},
      {"r15_refusal", 15, u"No, it's mine", true},
      {"r15_yes", 15, u"Here you go", false},
      {"r16_yield", 16, u"Fine, take it", true},
      {"r17_keep", 17, u"Finders keepers", true},
      {"r17_yield", 17, u"Here you go", false},
      {"r18_look_around", 18, u"go over there and have a look", true},
      {"r18_just_go", 18, u"go to the bowl", false},
      {"r19_action_word", 19, u"go fetch", true},
      {"r19_other_word", 19, u"hello there", false},
      {"r20_question", 20, u"can you sit?", true},
      {"r20_order", 20, u"sit", false},
      {"r21_negated", 21, u"Don't sit", true},
      {"r21_plain", 21, u"sit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r[c.rule].test(c.text), c.matches) << c.name;
}

}  // namespace
}  // namespace quorin
