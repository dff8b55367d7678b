/*
 * Checks the functions that put together the text sections of a prompt and those that judge a
 * spoken line as a request, a tone or an attempt to wake. Results are compared as whole strings,
 * so line order, line ends and the absence of empty sections are part of what is checked. Tables
 * of named cases are walked by one loop that prints the case name on a mismatch. The summoning
 * test depends on the order of its calls, because take_summoning_cue adds to the record it is
 * handed. The last test feeds very long text to the matchers.
 */
#include "conversation/turns/prompt_sections.h"

#include <gtest/gtest.h>

#include "conversation/utterance_tests.h"
#include "text/builtin_texts.h"

namespace quorin {
namespace {

// The request has to fill the whole text. Blanks, the name, a please on either side and closing
// marks may surround it, but any further word before or after turns the answer to false.
TEST(PromptSections, EnoughRequests) {
  struct Case {
    const char* name;
    std::u16string_view text;
    bool enough;
  };
  const Case cases[] = {
      {"plain", u"that's enough", true},
      {"name, please and marks", u"  Quorin, please that\u2019s enough!!!\u2026 ", true},
      {"that is", u"That is enough.", true},
      {"shut up please", u"shut up, please", true},
      {"more words after", u"that's enough for today", false},
      {"not at the start", u"ok that's enough", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_enough_request(c.text), c.enough) << c.name;
}

// The mood line must match to the last unit: a carriage return, a trailing space or a capital A
// each make it a different line. The final newline may be missing.
TEST(PromptSections, AsleepLine) {
  EXPECT_TRUE(has_asleep_mood(u"activity=napping\nmood=asleep\n"));
  EXPECT_TRUE(has_asleep_mood(u"mood=asleep"));
  EXPECT_FALSE(has_asleep_mood(u"mood=asleep\r\n"));
  EXPECT_FALSE(has_asleep_mood(u"mood=asleep \n"));
  EXPECT_FALSE(has_asleep_mood(u"mood=Asleep\n"));
}

TEST(PromptSections, WakeState) {
  // Only the activity and mood lines differ between the two texts. The x=1 line shows that
  // unrelated lines pass through a wake-up untouched and in place.
  const std::u16string state = u"activity=napping in the castle\nmood=asleep\nx=1\n";
  const std::u16string woken = u"activity=waking up\nmood=groggy\nx=1\n";
  struct Case {
    const char* name;
    bool check;
    bool has_words;
    std::u16string_view words;
    // The roll is handed in, which makes the chance repeatable. It wakes when it reaches the
    // limit: 0.25 without words and 0.35 with shouted ones, so 0.2499 and 0.3499 stay asleep.
    double roll;
    int outcome;
  };
  const Case cases[] = {
      {"not checked", false, false, u"", 1.0, kAwake},
      {"no words, roll at the limit wakes", true, false, u"", 0.25, kWoken},
      {"no words, roll below stays asleep", true, false, u"", 0.2499, kStillAsleep},
      {"lower-case words never wake", true, true, u"Hello there", 1.0, kStillAsleep},
      {"words without capitals never wake", true, true, u"123 !", 1.0, kStillAsleep},
      {"shouting wakes at 0.35", true, true, u"WAKE UP", 0.35, kWoken},
      {"shouting below 0.35", true, true, u"WAKE UP", 0.3499, kStillAsleep},
  };
  for (const Case& c : cases) {
    const WakeState wake = wake_state_lines(state, c.check, c.has_words, c.words, c.roll);
    EXPECT_EQ(wake.outcome, c.outcome) << c.name;
    // The text is rewritten for kWoken alone. Both kAwake and kStillAsleep must give the state
    // back unchanged.
    EXPECT_EQ(wake.text, c.outcome == kWoken ? woken : state) << c.name;
  }
  // A state that is not asleep counts as awake even when the check is on and the roll is as high
  // as 1.0.
  EXPECT_EQ(wake_state_lines(u"mood=happy\n", true, false, u"", 1.0).outcome, kAwake);
  // A missing activity line is not added.
  EXPECT_EQ(wake_state_lines(u"mood=asleep\n", true, false, u"", 1.0).text, u"mood=groggy\n");
}

TEST(PromptSections, PersonalityBlock) {
  const std::u16string state = u"mood=calm\nphase=old\nrelationship=a\nrelationship=b\n";
  // With the first flag off the state comes back as it was, including both relationship lines and
  // the old phase.
  EXPECT_EQ(personality_block(state, false, u"block", false, 0.25), state);
  // With the block added, the phase line is replaced, here for 0.25, and of the two relationship
  // lines only the last, b, is kept. The block follows after a blank line under its own heading.
  EXPECT_EQ(personality_block(state, true, u"I am Quorin.", false, 0.25),
            u"mood=calm\nphase=reluctant coexistence\nrelationship=b\n\nPERSONALITY\nI am Quorin.\n");
  EXPECT_EQ(personality_block(u"mood=calm\n", true, u"I am Quorin.", true, 0.9), u"mood=calm\n");
}

TEST(PromptSections, ActionResultsBlock) {
  ContextSections s;
  s.personality = u"P|";
  s.return_context = u"RC|";
  s.return_conversation = u"RV|";
  s.said_on_return = u"said";
  s.last_follow_up = u"follow";
  // Six results go in and four come out, the last ones, i = 2 to 5. Number 4 carries a note, which
  // is printed after a dash, and number 5 has an empty target, which is printed as a hyphen.
  for (int i = 0; i < 6; ++i) s.action_results.push_back({u"M", i == 5 ? u"" : u"t1", u"completed", i == 4 ? u"blocked" : u""});
  s.stored_pictures = u"SP|";
  s.lived_context = u"LC|";
  s.recalled = u"R|";
  EXPECT_EQ(action_results_block(s),
            u"P|RC|RV|ALREADY SAID ON RETURN (do not repeat)\nsaid\nLAST FOLLOW-UP YOU ALREADY SAID\nfollow\n"
            u"ACTION RESULTS\nM:t1 completed\nM:t1 completed\nM:t1 completed \u2014 blocked\nM:- completed\n"
            u"SP|LC|R|");
  // Sections left empty add neither a heading nor a line, so three filled fields give just their
  // three letters.
  ContextSections bare;
  bare.personality = u"P";
  bare.lived_context = u"L";
  bare.recalled = u"R";
  EXPECT_EQ(action_results_block(bare), u"PLR");
}

TEST(PromptSections, HumanBlock) {
  // Empty words are written as (silence), so the HUMAN section never ends without a line. A cue
  // goes before the heading, an event after it, and the final flag adds the line that rules out
  // speech.
  EXPECT_EQ(human_block(u"C\n", u"", u"[t]\n", std::nullopt, u"", false), u"C\nHUMAN\n[t]\n(silence)");
  EXPECT_EQ(human_block(u"C\n", u"CUE\n", u"[t]\n", std::nullopt, u"hi", false), u"C\nCUE\nHUMAN\n[t]\nhi");
  EXPECT_EQ(human_block(u"", u"", u"", std::u16string_view(u"ball kicked"), u"look", true),
            u"HUMAN\nEvent: ball kicked\nlook\nChoose an ACT only; no speech.");
}

TEST(PromptSections, SummoningCue) {
  const std::u16string cue = catalog_text16(116);
  // The record holds the listed turns, an on/off flag and the number of turns that may be listed,
  // here two.
  SummoningRecord record{{}, true, 2};
  // Looking up the cue must not use up a place, which is why the list is checked to be empty
  // straight afterwards.
  EXPECT_EQ(find_listed_text_utf16(record, u"a"), cue);
  EXPECT_TRUE(record.turns.empty());
  EXPECT_EQ(take_summoning_cue(record, u"a"), cue);
  EXPECT_EQ(take_summoning_cue(record, u"b"), cue);
  // Turns a and b have filled both places, so c gets an empty cue and is not added to the list.
  EXPECT_EQ(take_summoning_cue(record, u"c"), u"");
  EXPECT_EQ(take_summoning_cue(record, u"a"), cue);  // a listed turn keeps its cue
  EXPECT_EQ(record.turns, (std::vector<std::u16string>{u"a", u"b"}));
  SummoningRecord closed{{}, true, 0};
  EXPECT_EQ(find_listed_text_utf16(closed, u"a"), u"");
  EXPECT_EQ(take_summoning_cue(closed, u"a"), u"");
  // The flag outranks the list: a is already listed and places are left, yet no cue is given.
  SummoningRecord off{{u"a"}, false, 5};
  EXPECT_EQ(take_summoning_cue(off, u"a"), u"");
}

TEST(PromptSections, FeedbackReaction) {
  // Expected texts are read from the catalogue by number, so rewording an entry there does not
  // break this test. The word itself is matched with its case, and an unmatched word gives an
  // empty text.
  EXPECT_EQ(feedback_reaction_text(u"praise"), catalog_text16(114));
  EXPECT_EQ(feedback_reaction_text(u"scold"), catalog_text16(115));
  EXPECT_EQ(feedback_reaction_text(u"Praise"), u"");
}

TEST(PromptSections, ToneLabel) {
  struct Case {
    const char* name;
    EmotionLevels levels;
    std::u16string_view hint;
    std::u16string_view tone;
  };
  // Zeroes the three levels that could otherwise decide the tone through their initial values,
  // then applies the one change of the case. The parameter is auto because each lambda passed in
  // has its own type.
  const auto with = [](auto set) {
    EmotionLevels l;
    l.irritation = 0;
    l.playfulness = 0;
    l.affection = 0;
    set(l);
    return l;
  };
  // The order of the tests inside tone_label shows at the limits. Irritation of 0.87 is angry only
  // if the hint says so and falls back to annoyed without it, while 0.9 needs no hint.
  const Case cases[] = {
      {"furious", with([](EmotionLevels& l) { l.irritation = 0.9; }), u"", u"angry"},
      {"0.87 angry only with the hint", with([](EmotionLevels& l) { l.irritation = 0.87; }), u"angry", u"angry"},
      {"0.87 without the hint", with([](EmotionLevels& l) { l.irritation = 0.87; }), u"", u"annoyed"},
      {"frightened", with([](EmotionLevels& l) { l.fear = 0.65; }), u"", u"quiet"},
      {"sad", with([](EmotionLevels& l) { l.sadness = 0.5; }), u"", u"quiet"},
      {"very playful", with([](EmotionLevels& l) { l.playfulness = 0.45; }), u"", u"happy"},
      {"playful", with([](EmotionLevels& l) { l.playfulness = 0.2; }), u"", u"playful"},
      {"affectionate", with([](EmotionLevels& l) { l.affection = 0.3; }), u"", u"playful"},
      {"calm", with([](EmotionLevels&) {}), u"", u"neutral"},
  };
  for (const Case& c : cases) EXPECT_EQ(tone_label(c.levels, c.hint), c.tone) << c.name;
}

TEST(PromptSections, InferReplyTone) {
  struct Case {
    const char* name;
    std::u16string_view tone;
    std::u16string_view reply;
    std::u16string_view human;
    std::u16string_view result;
    // True when the guess must carry an emotion and an intensity as well as a tone. Denied anger
    // counts too, but only if the tone handed in was an angry one: annoyed becomes neutral, while
    // happy stays happy with no emotion.
    bool comforting;
  };
  const Case cases[] = {
      {"self blame", u"happy", u"Oh.", u"I feel so worthless today.", u"quiet", true},
      {"curly apostrophe", u"happy", u"Oh.", u"Well. I\u2019m useless", u"quiet", true},
      {"company", u"playful", u"Sure.", u"please just keep me company", u"quiet", true},
      {"comforting reply", u"annoyed", u"I'm right here. Always.", u"hm", u"quiet", true},
      {"denies anger", u"annoyed", u"I'm not angry. Just tired.", u"are you mad", u"neutral", true},
      {"denial needs angry tone", u"happy", u"I'm not angry.", u"are you mad", u"happy", false},
      {"plain", u"playful", u"Ball!", u"catch", u"playful", false},
  };
  for (const Case& c : cases) {
    const ToneGuess guess = infer_reply_tone(c.tone, c.reply, c.human);
    EXPECT_EQ(guess.tone, c.result) << c.name;
    EXPECT_EQ(guess.emotion.has_value(), c.comforting) << c.name;
    if (c.comforting) {
      EXPECT_EQ(*guess.emotion, u"neutral") << c.name;
      EXPECT_EQ(*guess.intensity, 0.0) << c.name;
    }
  }
}

// Runs of 65536 equal units, and 16384 copies of a five-unit phrase, make a matcher try many
// starting points or repeat very often. The calls must come back without throwing; only is_praise
// is also held to an answer.
TEST(PromptSections, LongInputsStayInsideTheMatcher) {
  const std::u16string long_text(65536, u'!');
  EXPECT_NO_THROW(infer_reply_tone(u"angry", long_text, long_text));
  std::u16string spaced;
  for (int i = 0; i < 16384; ++i) spaced += u"I am ";
  EXPECT_NO_THROW(infer_reply_tone(u"angry", spaced, spaced));
  EXPECT_NO_THROW(is_enough_request(std::u16string(65536, u' ')));
  EXPECT_FALSE(is_praise(std::u16string(65536, u'\'') + u"good boy x"));
  EXPECT_NO_THROW(wake_state_lines(u"mood=asleep\n" + std::u16string(65536, u'a'), true, true, long_text, 1.0));
}

}  // namespace
}  // namespace quorin
