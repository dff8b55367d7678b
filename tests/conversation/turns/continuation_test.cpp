/*
 * Checks both ends of the continuation step: the prompt built from the heard lines and factual
 * context, and the reading of the JSON reply that decides whether more is said. The replies are
 * assembled from small helpers so that each case breaks one rule at a time, and every reply ends
 * as continue, silent or invalid. The two functions share no state, so each is called directly
 * with plain values.
 */
#include "conversation/turns/continuation.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

// Joins count words with single blanks and appends last as it stands. Without a leading blank it
// sticks to the last word, so words(5, u"?") is still five words, while words(4, u" *wag*") makes
// five.
std::u16string words(int count, std::u16string_view last = u"") {
  std::u16string out;
  for (int i = 0; i < count; ++i) out += i == 0 ? u"word" : u" word";
  return out + std::u16string(last);
}

std::u16string answer(std::u16string_view members) { return u"{" + std::u16string(members) + u"}"; }

TEST(Continuation, Decisions) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string_view outcome;
    std::u16string_view reason;
  };
  // The outer blanks are there to be trimmed, as the check after the loop shows.
  const std::u16string six = u"  I saved you the last crumb  ";
  const Case cases[] = {
      {"wait", u"{\"decision\":\"wait\"}", u"silent", u"waiting for human"},
      {"done", u"{\"decision\":\"done\"}", u"silent", u"exchange complete"},
      {"continue false", u"{\"continue\":false}", u"silent", u""},
      {"continue true alone", u"{\"continue\":true}", u"invalid", u""},
      {"add six words", answer(u"\"decision\":\"add\",\"addition\":\"" + six + u"\""), u"continue", u""},
      {"add with a question", answer(u"\"decision\":\"add\",\"addition\":\"" + words(5, u"?") + u"\""), u"invalid", u""},
      {"ask five words", answer(u"\"decision\":\"ask\",\"addition\":\"" + words(5, u"?") + u"\""), u"continue", u""},
      {"ask full-width mark", answer(u"\"decision\":\"ask\",\"addition\":\"" + words(5, u"\uFF1F") + u"\""), u"invalid", u""},
      {"ask two questions", answer(u"\"decision\":\"ask\",\"addition\":\"Why? " + words(4, u"?") + u"\""), u"invalid", u""},
      {"ask without a question", answer(u"\"decision\":\"ask\",\"addition\":\"" + words(5) + u"\""), u"invalid", u""},
      {"continue four words", answer(u"\"continue\":true,\"addition\":\"" + words(4) + u"\""), u"continue", u""},
      {"three words", answer(u"\"decision\":\"add\",\"addition\":\"" + words(3) + u"\""), u"invalid", u""},
      {"25 words", answer(u"\"decision\":\"add\",\"addition\":\"" + words(25) + u"\""), u"continue", u""},
      {"26 words", answer(u"\"decision\":\"add\",\"addition\":\"" + words(26) + u"\""), u"invalid", u""},
      {"asterisk", answer(u"\"decision\":\"add\",\"addition\":\"" + words(4, u" *wag*") + u"\""), u"invalid", u""},
      {"bracket", answer(u"\"decision\":\"add\",\"addition\":\"" + words(4, u" [x]") + u"\""), u"invalid", u""},
      {"circled digit", answer(u"\"decision\":\"add\",\"addition\":\"\u2463 " + words(4) + u"\""), u"invalid", u""},
      {"act label", answer(u"\"decision\":\"add\",\"addition\":\"" + words(4, u" act :M") + u"\""), u"invalid", u""},
      {"note label", answer(u"\"decision\":\"add\",\"addition\":\"" + words(4, u" Note: x") + u"\""), u"invalid", u""},
      {"label inside a word", answer(u"\"decision\":\"add\",\"addition\":\"" + words(4, u" react: yes") + u"\""), u"continue", u""},
      {"three members", answer(u"\"decision\":\"add\",\"continue\":true,\"addition\":\"" + words(5) + u"\""), u"invalid", u""},
      {"wait with an addition", answer(u"\"decision\":\"wait\",\"addition\":\"" + words(5) + u"\""), u"invalid", u""},
      {"other decision", answer(u"\"decision\":\"maybe\",\"addition\":\"" + words(5) + u"\""), u"invalid", u""},
      {"addition not text", answer(u"\"decision\":\"add\",\"addition\":5"), u"invalid", u""},
      {"code fence", u"```json\n{\"decision\":\"wait\"}\n```", u"invalid", u""},
      {"plain text", u"wait", u"invalid", u""},
      {"empty", u"", u"invalid", u""},
      {"array", u"[{\"decision\":\"wait\"}]", u"invalid", u""},
      {"lone surrogate", u"{\"decision\":\"add\",\"addition\":\"\xD800 a b c d\"}", u"continue", u""},
  };
  for (const Case& c : cases) {
    const ContinuationDecision d = parse_continuation_decision(c.text);
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    // An addition must not leak out of a refused or silent reply, even when the JSON contained
    // one, as in "wait with an addition".
    if (d.outcome != u"continue") EXPECT_EQ(d.addition, u"") << c.name;
  }
  EXPECT_EQ(parse_continuation_decision(answer(u"\"decision\":\"add\",\"addition\":\"" + six + u"\"")).addition,
            u"I saved you the last crumb");
}

TEST(Continuation, Prompt) {
  std::vector<HeardLine> heard;
  // Odd turns are the human's, so "line f", at index 5, is a human line.
  for (int i = 0; i < 12; ++i) heard.push_back({i % 2 ? u"human" : u"dog", u"line " + std::u16string(1, u'a' + i)});
  // The capital letter matters: a speaker other than exactly "human" is printed as QUORIN.
  heard.push_back({u"Human", u"say \"hi\""});
  const std::u16string prompt = continuation_prompt(heard, u"", 7.5);
  // Of the 13 heard lines the last 8 remain, "line f" to "line l" and the quoted one. An empty
  // context is written as {}, so the section is never blank.
  EXPECT_EQ(prompt,
            u"HEARD CONVERSATION\nHUMAN: \"line f\"\nQUORIN: \"line g\"\nHUMAN: \"line h\"\nQUORIN: \"line i\"\n"
            u"HUMAN: \"line j\"\nQUORIN: \"line k\"\nHUMAN: \"line l\"\nQUORIN: \"say \\\"hi\\\"\"\nFACTUAL CONTEXT\n{}\n"
            u"His playback finished. The human is present and has been quiet for 7.5 seconds. No continuation has been used.");
  // No heard lines leave an empty line under the heading. The 40 units reach just past the first
  // key of the context: 18 for the heading, 2 breaks, 15 for the second heading, 1 break and 4 for
  // {"a".
  EXPECT_EQ(continuation_prompt({}, u"{\"a\":1}", 6).substr(0, 40), u"HEARD CONVERSATION\n\nFACTUAL CONTEXT\n{\"a\"");
}

}  // namespace
}  // namespace quorin
