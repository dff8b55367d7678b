/*
 * Drives whole replies through GameReply and OfficeReply, as text arriving in chunks and as a
 * finished plan. Each append returns the speech that may be spoken now, and plan then returns the
 * steps with the speech still unspoken, or throws ReplyError. The text returned by these calls,
 * joined in order, has to equal the member spoken, which is the invariant behind most release
 * tests. Fixed cases come first, followed by random chunkings, random garbage and very long runs,
 * and last the steps dispatched before a reply is complete.
 */
#include "text/game_reply.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <random>

namespace quorin::game {
namespace {

std::string u8(std::u16string_view text) { return utf16_to_utf8(text); }

// Flattens a plan to one line so that a table can hold it as a string: two steps give "follow
// player, fetch o3". Arguments are added as compact JSON only when there are some, so an empty
// object leaves no trace.
std::string describe(const std::vector<Step>& steps) {
  std::string out;
  for (const auto& step : steps) {
    if (!out.empty()) out += ", ";
    out += u8(step.name) + " " + u8(step.target);
    if (!step.args.empty()) out += " " + step.args.dump();
  }
  return out;
}

// The plan of a whole reply, or the error message it gives.
std::string plan_of(GameReply& reply) {
  // Only ReplyError is turned into text. Any other exception passes through, and the
  // EXPECT_NO_THROW checks further down depend on that.
  try {
    return describe(reply.plan().steps);
  } catch (const ReplyError& e) {
    return std::string("error: ") + e.what();
  }
}

// Feeds the text in one piece without marking it final, so plan has to cope with a reply whose end
// was never announced. The flag selects which of the two classes reads it through the common base.
std::string plan_of_text(std::u16string_view text, bool office = false) {
  GameReply plain;
  OfficeReply office_reply;
  GameReply& reply = office ? office_reply : plain;
  reply.append(text, false);
  return plan_of(reply);
}

// The rows fix how lenient the plan is. Blanks or doubled colons inside a control are forgiven,
// and a none after a sniff is dropped, but a none after a follow is an error. Eight actions pass
// and nine do not. Closing thought lines are dropped when there are two or more, whereas a single
// one stays and makes the plan incomplete.
TEST(GameReplyPlan, Cases) {
  struct Case {
    const char* name;
    std::u16string text;
    const char* expected;
  } cases[] = {
      {"action after speech on one line", u"happy: On my way. ACT:F:player", "follow player"},
      {"two actions on one line", u"ACT:F:player;ACT:G:o3", "follow player, fetch o3"},
      {"semicolon inside a JSON string", u"ACT:c:player:{\"text\":\"a;b\"};ACT:G:o3",
       "comment player {\"text\":\"a;b\"}, fetch o3"},
      {"blank after ACT", u"ACT I:o4", "sniff o4"},
      {"blank after letter", u"ACT:I o4", "sniff o4"},
      {"double colon", u"::F:player", "follow player"},
      {"trailing dash", u"ACT:F:player:-", "follow player"},
      {"bare N", u"N:", "none -"},
      {"sniff then none", u"ACT:I:o4\nACT:N:-", "sniff o4"},
      {"follow then none", u"ACT:F:player\nACT:N:-", "error: none/stop must stand alone."},
      {"speech after action", u"ACT:F:player\nI am coming", "error: Incomplete action plan."},
      {"nine actions", u"ACT:F:player\nACT:F:player\nACT:F:player\nACT:F:player\nACT:F:player\n"
                       u"ACT:F:player\nACT:F:player\nACT:F:player\nACT:F:player",
       "error: Incomplete action plan."},
      {"eight actions", u"ACT:F:player\nACT:F:player\nACT:F:player\nACT:F:player\nACT:F:player\n"
                        u"ACT:F:player\nACT:F:player\nACT:F:player",
       "follow player, follow player, follow player, follow player, follow player, follow player, follow "
       "player, follow player"},
      {"malformed control", u"Okay.\nF=player", "error: Malformed action controls."},
      {"say layout", u"\u2461\nACT:F:player\nSAY: Fine, I'm coming.", "follow player"},
      {"say layout with action in speech", u"ACT:F:player\nSAY: Fine ACT:G:o3",
       "error: Actions must precede speech."},
      {"thought lines dropped", u"Okay.\nACT:F:player\nthought\nthinking", "follow player"},
      {"no action", u"Just talking.", "error: Incomplete action plan."},
      {"bad arguments", u"ACT:G:o3:{bad}", "error: Invalid action arguments."},
      {"unknown letter", u"ACT:f:-", "error: Incomplete action plan."},
      {"stop with target", u"ACT:C:o3", "error: none/stop do not take a target."},
      {"broken tone word is speech", u"hapy: On it.\nACT:F:player", "follow player"},
      {"tone digit then action", u"\u2463 ACT:F:player", "follow player"},
      {"target cut mid-way", u"Okay.\nACT:F:pla", "error: Incomplete action plan."},
      {"arguments cut mid-way", u"ACT:G:o3:{\"speed\":", "error: Incomplete action plan."},
      {"letter and nothing else", u"Okay.\nACT:", "error: Incomplete action plan."},
      {"stop alone", u"Stopping.\nACT:C:-", "stop -"},
      {"one closing thought line is kept", u"Okay.\nACT:F:player\nthinking", "error: Incomplete action plan."},
      {"thought lines before the end are kept", u"Okay.\nACT:F:player\nthought\nthinking\nfine",
       "error: Incomplete action plan."},
      {"thought lines with blanks and case", u"Okay.\nACT:F:player\n  Thought \nTHINKING\t\n\n ", "follow player"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_of_text(c.text), c.expected) << c.name;
}

TEST(OfficeReply, FinishRepairsTheSayLayout) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string finished;
  } cases[] = {
      {"stray lines before the actions", u"\u2462\n2\nthinking\nACT:X:o5\nSAY: Robot ahead!",
       u"\u2462\nACT:X:o5\nSAY: Robot ahead!"},
      {"action after the speech", u"ACT:F:player\nSAY: Coming.\nACT:G:o3", u"ACT:F:player\nACT:G:o3\nSAY: Coming."},
      {"second say line", u"ACT:F:player\nSAY: Coming.\nSAY: Again.", u"ACT:F:player\nSAY: Coming."},
      {"half keyword", u"ACT:F:player\nSAY: Coming.\nAC", u"ACT:F:player\nSAY: Coming."},
  };
  for (const auto& c : cases) {
    OfficeReply reply;
    // Set directly instead of through append, so that only the rewriting done by finished_text is
    // under test and no release state plays a part.
    reply.text = c.text;
    EXPECT_EQ(u8(reply.finished_text()), u8(c.finished)) << c.name;
  }
  // The same late action also reaches the plan when the reply is fed normally: it is moved ahead
  // of the speech and becomes the second step.
  EXPECT_EQ(plan_of_text(u"ACT:F:player\nSAY: Coming.\nACT:G:o3", true), "follow player, fetch o3");
}

// An office reply keeps all text back until a SAY line shows where speech starts, even when that
// keyword is split between chunks, as "SA" and "Y:" are here.
TEST(OfficeReply, HoldsSpeechUntilTheSayLine) {
  OfficeReply reply;
  EXPECT_EQ(u8(reply.append(u"ACT:F:player\nSA", false)), "");
  const std::string released = u8(reply.append(u"Y: Coming.", false));
  const std::string rest = u8(reply.plan().speech);
  // The sum is compared because how much append releases and how much is left for plan is not
  // fixed; together they must give the speech exactly once.
  EXPECT_EQ(released + rest, "Coming.");

  OfficeReply plain;
  EXPECT_EQ(u8(plain.append(u"Just words here. ", false)), "");
  EXPECT_EQ(u8(plain.append(u"More words.", false)), "");
  // With no SAY line at all, the words come out only when the reply is declared final; otherwise
  // such a reply would stay silent.
  EXPECT_FALSE(plain.append(u"", true).empty());
}

TEST(GameReplyRelease, ToneAndHeldBackTokens) {
  GameReply reply;
  // "hap" may still grow into a tone word, so nothing is released and no style is set. Speaking it
  // at once would say part of a tone that the next chunk completes.
  EXPECT_EQ(u8(reply.append(u"hap", false)), "");
  EXPECT_FALSE(reply.style);
  const std::string first = u8(reply.append(u"py: Hello there", false));
  // An ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(reply.style);
  EXPECT_EQ(u8(reply.style->style), "happy");
  // Searching backwards from position 0 tests the beginning only: the tone word must not lead the
  // speech, though it might occur later.
  EXPECT_EQ(first.rfind("happy", 0), std::string::npos) << first;

  GameReply quiet;
  // A circled digit at the start is a tone as well; this one is the circled six, which selects
  // quiet.
  quiet.append(u"\u2465 Hush now, they sleep.", false);
  quiet.append(u"", true);
  ASSERT_TRUE(quiet.style);
  EXPECT_EQ(*quiet.style, (SpeechEmotion{u"quiet", u"neutral", 0.0}));

  GameReply act;
  const std::string a = u8(act.append(u"I will get it. AC", false));
  // "AC" could be the start of an action keyword, so it has to stay back until the next chunk
  // decides.
  EXPECT_EQ(a.find("AC"), std::string::npos) << a;
  const std::string b = u8(act.append(u"T:G:o3", false));
  // The blank before the action is not spoken either, so the joined text ends at the full stop.
  EXPECT_EQ(a + b, "I will get it.");
  ReplyPlan plan = act.plan();
  // plan returns only speech that append has not already handed out; here at most blanks may
  // remain.
  EXPECT_TRUE(trim_utf16(plan.speech).empty()) << u8(plan.speech);
  EXPECT_EQ(describe(plan.steps), "fetch o3");
  EXPECT_EQ(u8(act.spoken).find("ACT"), std::string::npos);
}

TEST(GameReplyRelease, SayLayoutSpeaksOnlyAfterSay) {
  GameReply reply;
  std::string released = u8(reply.append(u"ACT:F:player\nSAY: Right behind you.", false));
  released += u8(reply.plan().speech);
  EXPECT_EQ(released, "Right behind you.");
}

// Covers text that must be withheld or removed while streaming: the beginning of a heading, a
// heading itself, and stray lines such as "ing_time_limit_reached." between two spoken ones.
TEST(GameReplyRelease, HeldHeadingAndDroppedLines) {
  GameReply heading;
  const std::string held = u8(heading.append(u"Sure thing. command qu", false));
  EXPECT_EQ(held.find("command"), std::string::npos) << held;

  // The held beginning is released once the next chunk shows it is no heading,
  // and dropped with the heading when it is one.
  GameReply quiet;
  std::string said = u8(quiet.append(u"Sure thing. command qu", false));
  said += u8(quiet.append(u"iet please.", false));
  said += u8(quiet.append(u"", true));
  EXPECT_EQ(said, "Sure thing. command quiet please.");
  GameReply dropped;
  said = u8(dropped.append(u"Sure thing. command qu", false));
  said += u8(dropped.append(u"euing now.", false));
  said += u8(dropped.append(u"", true));
  EXPECT_EQ(said, "Sure thing. now.");

  GameReply lines;
  lines.append(u"First line.\ning\ning_time_limit_reached.\nLast line.", false);
  lines.append(u"", true);
  EXPECT_EQ(u8(lines.spoken).find("ing_time"), std::string::npos) << u8(lines.spoken);

  GameReply done;
  done.append(u"All set.", false);
  done.append(u"", true);
  // A repeated final call must give nothing, or the caller would speak the ending twice.
  EXPECT_EQ(u8(done.append(u"", true)), "");
}

// Released speech never shrinks and never repeats: a rewrite of text already
// released stops the release instead of saying a garbled continuation.
TEST(GameReplyRelease, ReleasedTextStaysAPrefix) {
  // "bulls" is a prefix of the repaired "bullshit", so releasing it before the stars are resolved
  // is harmless: the later chunks only add "hit" and what follows.
  GameReply reply;
  std::string all = u8(reply.append(u"Well that is bulls**", false));
  all += u8(reply.append(u" indeed.", false));
  all += u8(reply.append(u"", true));
  EXPECT_EQ(all, u8(reply.spoken));
  EXPECT_NE(all.find("bullshit"), std::string::npos) << all;
}

// Replies that between them mix tones, the SAY layout, arguments, a censored word, a removed
// heading and several actions on a line, so cuts fall inside each kind of token.
const std::u16string kFixtures[] = {
    u"happy: On my way. ACT:F:player",
    u"playful: Catch me if you can! I am faster than you think.\nACT:Y:player\nACT:b:-",
    u"\u2461\nACT:F:player\nSAY: Fine, I'm coming. Don't rush me.",
    u"quiet Let's sneak past the guard, slowly now.\nACT:Z:-\nACT:M:o7:{\"speed\":\"slow\"}",
    u"neutral: That was bulls**t, honestly. ACT:r:player",
    u"I found something shiny over there; let me look. ACT:I:o4\nACT:N:-",
    u"angry:\nNo. I will not do that again, not today.\nACT:N:-",
    u"Sure. command queuing is silly.\nACT:G:o3;ACT:V:player",
};

// Feeding a reply in any chunking releases the same speech and gives the same
// plan as feeding it whole.
TEST(GameReplyRelease, AnyChunkingMatchesTheWholeReply) {
  for (const auto& fixture : kFixtures) {
    GameReply whole;
    whole.append(fixture, false);
    const std::string whole_plan = plan_of(whole);
    // Read after plan_of, because plan also adds the remaining speech to spoken. Taken earlier, it
    // could lack the ending.
    const std::string whole_speech = u8(whole.spoken);

    // Feeds one fixture cut at the given positions, which must be ascending and inside the text,
    // then closes it with plan. The piece after the last cut is appended separately, so an empty
    // list would feed it whole.
    auto check = [&](const std::vector<std::size_t>& cuts, const std::string& label) {
      GameReply reply;
      std::string released;
      std::size_t at = 0;
      for (std::size_t cut : cuts) {
        released += u8(reply.append(std::u16string_view(fixture).substr(at, cut - at), false));
        at = cut;
      }
      released += u8(reply.append(std::u16string_view(fixture).substr(at), false));
      std::string plan;
      try {
        ReplyPlan p = reply.plan();
        // The unspoken rest counts as released too. When plan throws, this is skipped, and the
        // comparisons below then require that append alone had returned all of spoken.
        released += u8(p.speech);
        plan = describe(p.steps);
      } catch (const ReplyError& e) {
        plan = std::string("error: ") + e.what();
      }
      EXPECT_EQ(plan, whole_plan) << label << " " << u8(fixture);
      // Two separate promises: the pieces returned equal what the reply recorded as spoken, and
      // that record does not depend on the chunking.
      EXPECT_EQ(released, u8(reply.spoken)) << label << " " << u8(fixture);
      EXPECT_EQ(released, whole_speech) << label << " " << u8(fixture);
    };
    // Tries every cut into two non-empty pieces; a fixture of 30 units gives 29 runs.
    for (std::size_t split = 1; split < fixture.size(); ++split) check({split}, "split " + std::to_string(split));
    // A fixed seed repeats the same cuts on each run, so the round number in a failure label is
    // enough to reproduce it.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0;;) {
        // Steps of 1 to 6 units are short enough to split keywords, targets and escapes several
        // times in one reply.
        at += 1 + random() % 6;
        if (at >= fixture.size()) break;
        cuts.push_back(at);
      }
      check(cuts, "round " + std::to_string(round));
    }
  }
}

TEST(GameReplyRelease, MalformedRepliesNeverCrash) {
  std::mt19937 random(11);
  // Built from the characters of controls, JSON, tones and markup, so random strings come close to
  // valid syntax far more often than arbitrary text would.
  const std::u16string alphabet = u"ACTSAYN:-;{}\"\\ \n\t\u2460\u2465op12hapyF*_=#";
  for (int round = 0; round < 300; ++round) {
    std::u16string text;
    const std::size_t length = random() % 80;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    GameReply reply;
    OfficeReply office;
    for (std::size_t at = 0; at < text.size(); at += 3) {
      reply.append(std::u16string_view(text).substr(at, 3), false);
      office.append(std::u16string_view(text).substr(at, 3), false);
      // Asked after each chunk, since early dispatch also has to survive half-written controls;
      // the callback ignores the steps it gets.
      reply.early_steps([](const std::vector<Step>&) {});
    }
    // A bad plan is an acceptable result, because plan_of turns ReplyError into text. Only a
    // different exception makes this fail.
    EXPECT_NO_THROW(plan_of(reply));
    EXPECT_NO_THROW(plan_of(office));
  }
}

// Long runs that make the matcher give up (blanks after "ACT", a model stuck
// repeating "thinking") are read without an exception escaping.
TEST(GameReplyRelease, RunsThatExhaustTheMatcherNeverEscape) {
  std::u16string thinking = u"Hmm.";
  // Each round adds 9 units, so the text reaches 4 + 6000 * 9 = 54004 units.
  for (int i = 0; i < 6000; ++i) thinking += u"\nthinking";
  const std::u16string texts[] = {
      u"ACT" + std::u16string(6000, u' ') + u".",
      u"Hi ACT:F" + std::u16string(6000, u' ') + u"\n",
      u"Okay. ACT:F:player\nACT" + std::u16string(6000, u'\t') + u"!",
      thinking + u" done",
      thinking + u"\nACT:F:player",
  };
  // Both classes read each text in pieces of 2000 units, so the long run is examined again as it
  // grows and not just once at the end. The failure label is cut to 12 units to keep it readable.
  for (const auto& text : texts) {
    GameReply reply;
    OfficeReply office;
    EXPECT_NO_THROW({
      for (std::size_t at = 0; at < text.size(); at += 2000) {
        reply.append(std::u16string_view(text).substr(at, 2000), false);
        office.append(std::u16string_view(text).substr(at, 2000), false);
        reply.early_steps([](const std::vector<Step>&) {});
      }
      plan_of(reply);
      plan_of(office);
    }) << u8(text.substr(0, 12));
  }
  GameReply stuck;
  stuck.append(thinking + u"\nACT:F:player", false);
  // Not throwing is not enough: the action after thousands of thought lines must still be found.
  EXPECT_EQ(plan_of(stuck), "follow player");
}

// Early dispatch hands over the steps that are already certain. "ACT:G:o" still lacks the number
// of its object, so only the follow step is passed on.
TEST(GameReplyEarlySteps, DispatchesGrowingPlans) {
  GameReply reply;
  reply.append(u"On it.\nACT:F:player\nACT:G:o", false);
  std::vector<std::string> calls;
  const auto candidate = reply.early_steps([&](const std::vector<Step>& steps) { calls.push_back(describe(steps)); });
  // Has to stop the test on a mismatch, as the next line indexes the vector.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "follow player");
  ASSERT_TRUE(candidate);
  // The returned text is the part of the reply the dispatched steps came from, ending right after
  // the last complete action and without the unfinished one.
  EXPECT_EQ(u8(*candidate), "On it.\nACT:F:player");

  GameReply stop;
  stop.append(u"ACT:C:-", false);
  bool called = false;
  // A lone stop is not dispatched early: the callback stays unused and the result is empty.
  EXPECT_FALSE(stop.early_steps([&](const std::vector<Step>&) { called = true; }));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quorin::game
