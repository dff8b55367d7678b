/*
 * Checks the regular expression layer: the text a JavaScript pattern is translated to, what the
 * compiled rule matches, and how searching, splitting and template filling use it.
 * translate_js_pattern turns text into text, TextRule compiles and runs PCRE2 text, and
 * compile_js_rule takes the JavaScript form directly. A TextMatch carries eight start and end
 * pairs counted in UTF-16 units, the first being the whole match. Compile and match failures
 * arrive as runtime_error with a fixed wording, which a helper turns into a string to compare. Two
 * recorded or computed baselines, a table of JavaScript matches and a single-threaded run, back up
 * the hand-written cases.
 */
#include "text/text_rule.h"

// pcre2.h stops the build if this is not defined before it is included.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace {

// Stands at both ends of a group that took no part in the match, which keeps it apart from a group
// that matched empty text.
constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
// The inside of a class without its brackets, so that it can be wrapped in [ ] or [^ ] or placed
// among other items. The spelling matters as well as the meaning, because translated patterns are
// compared as text.
const std::u16string kSpaceClass =
    u"\\t\\n\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";

// Builds text from raw units, since a literal cannot spell a lone surrogate.
std::u16string units(std::initializer_list<unsigned> values) {
  std::u16string out;
  for (unsigned v : values) out.push_back(static_cast<char16_t>(v));
  return out;
}

// Makes control characters and wide units visible in failure output. The buffer needs seven
// places: backslash, u, four hex digits and the terminator.
std::string shown(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      out.push_back(static_cast<char>(unit));
    } else {
      char buffer[12];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
      out += buffer;
    }
  }
  return out;
}

// Returns a fixed phrase when nothing is thrown, so a missing error shows up as a plain text
// mismatch. Other exception types pass through and fail the test.
std::string runtime_error_text(const auto& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// A class cannot simply list "everything but space" beside other items once the space set is
// spelled out, so \S inside one becomes an alternation: [\S,] is a comma or a non-space. The
// negated form is an intersection: [^\S,] means a space that is not a comma, written as a
// look-ahead that refuses the comma followed by the space class. An empty class becomes (?!),
// which always fails, and [^] becomes one unit of whatever kind, line feed included.
TEST(TranslateJsPattern, RewritesWhatPcreReadsOtherwise) {
  const std::u16string space = u"[" + kSpaceClass + u"]";
  const std::u16string non_space = u"[^" + kSpaceClass + u"]";
  const std::u16string dot = u"[^\\n\\r\\x{2028}\\x{2029}]";
  struct Case {
    const char* name;
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {"space outside a class", u"a\\sb", u"a" + space + u"b"},
      {"space in a class with a comma", u"[\\s,]", u"[" + kSpaceClass + u",]"},
      {"space in a negated class", u"[^\\s]+", non_space + u"+"},
      {"non space", u"\\S+", non_space + u"+"},
      {"non space in a class", u"[\\S,]", u"(?:[,]|" + non_space + u")"},
      {"non space alone in a class", u"[\\S]", non_space},
      {"non space in a negated class", u"[^\\S,]", u"(?:(?![,])" + space + u")"},
      {"non space alone in a negated class", u"[^\\S]", space},
      {"space or non space", u"[\\s\\S]", u"(?:[" + kSpaceClass + u"]|" + non_space + u")"},
      {"dot", u"a.b", u"a" + dot + u"b"},
      {"dot in a class", u"[.]", u"[.]"},
      {"escaped dot", u"\\.", u"\\."},
      {"empty class", u"a[]b", u"a(?!)b"},
      {"negated empty class", u"a[^]b", u"a(?s:.)b"},
      {"bracket after an empty class", u"[]]", u"(?!)]"},
      {"posix name is literal text", u"[[:alpha:]]", u"[\\[:alpha:]]"},
      {"bracket inside a class", u"[a[b]", u"[a\\[b]"},
      {"escaped backslash then s", u"\\\\s", u"\\\\s"},
      {"dollar at the end", u"a$", u"a\\z"},
      {"dollar in a class", u"[$]", u"[$]"},
      {"escaped dollar", u"\\$5", u"\\$5"},
      {"escaped bracket keeps the class open", u"[\\]$]$", u"[\\]$]\\z"},
      {"closing bracket outside a class", u"]$", u"]\\z"},
      {"escaped opening bracket opens nothing", u"\\[$", u"\\[\\z"},
      {"unclosed class left for the compiler", u"[ab", u"[ab"},
      {"trailing backslash", u"a\\", u"a\\"},
      {"other escapes", u"\\b\\d\\w\\.\\(", u"\\b\\d\\w\\.\\("},
      {"empty", u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(translate_js_pattern(c.in)), shown(c.out)) << c.name;
}

// What ECMAScript counts as white space, as a line terminator and as a class, on
// small patterns; the node-written table covers the same items as spans.
TEST(TranslateJsPattern, EcmaScriptSetsAndClasses) {
  // In the posix cases the class ends at the first closing bracket and holds [ : a l p h. The
  // second bracket is a literal that takes the plus, so "a]]" is one class item and two brackets,
  // while "b" fails on both counts.
  struct Case {
    const char* name;
    std::u16string pattern;
    std::u16string subject;
    bool matches;
  } cases[] = {
      {"nbsp is space", u"^\\s$", u"\u00A0", true},
      {"bom is space", u"^\\s$", u"\uFEFF", true},
      {"vertical tab is space", u"^\\s$", u"\u000B", true},
      {"next line is not space", u"^\\s$", u"\u0085", false},
      {"next line is non space", u"^\\S$", u"\u0085", true},
      {"ideographic space is not non space", u"^\\S$", u"\u3000", false},
      {"nbsp is not non space in a class", u"^[\\S]$", u"\u00A0", false},
      {"non space in a class takes a letter", u"^[\\S,]+$", u"a,b", true},
      {"negated non space class takes a space", u"^[^\\S,]$", u"\u2003", true},
      {"negated non space class leaves its items", u"^[^\\S ]$", u" ", false},
      {"negated non space class repeats whole", u"^[^\\S\\n]+$", u" \t\u2003", true},
      {"negated non space class repeats without its items", u"^[^\\S\\n]+$", u" \n", false},
      {"dot leaves line feed", u"^.$", u"\n", false},
      {"dot leaves carriage return", u"^.$", u"\r", false},
      {"dot leaves line separator", u"^.$", u"\u2028", false},
      {"dot leaves paragraph separator", u"^.$", u"\u2029", false},
      {"dot takes next line", u"^.$", u"\u0085", true},
      {"empty class matches nothing", u"[]", u"anything", false},
      {"negated empty class takes a line feed", u"^[^]$", u"\n", true},
      {"negated empty class takes one unit", u"^[^]$", u"ab", false},
      {"posix name is its letters and a bracket", u"^[[:alpha:]]+$", u"a]]", true},
      {"posix name is not a class of letters", u"^[[:alpha:]]$", u"b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_js_rule(c.pattern, false).test(c.subject), c.matches) << c.name;
}

// A pattern PCRE2 cannot express is refused when its rule is built.
TEST(TranslateJsPattern, VariableLookBehindIsRefusedWhenBuilt) {
  // Each look-behind can have more than one length. The last is bounded, at one or two units, and
  // is still expected to be refused.
  for (const std::u16string pattern : {u"(?<=a+)b", u"(?<=\\s*)x", u"(?<!ab?)c"}) {
    EXPECT_EQ(runtime_error_text([&] { compile_js_rule(pattern, false); }), "Native JS rule compilation failed");
  }
  // Fixed-length look-behinds with the rewritten sets still compile.
  EXPECT_TRUE(compile_js_rule(u"(?<=\\s)x", false).test(u"a\u00A0x"));
  // The class turns into an alternation here, but both branches take exactly one character, so the
  // look-behind keeps a fixed length.
  EXPECT_TRUE(compile_js_rule(u"(?<=[\\S,])x", false).test(u"ax"));
  EXPECT_TRUE(compile_js_rule(u"(?<=.)x", false).test(u"ax"));
}

TEST(TextRule, DollarIsEndOfSubjectOnly) {
  const TextRule end = compile_js_rule(u"a$", false);
  // PCRE2's own dollar would accept this, as it also matches just before a final line feed; the
  // translation to \z rules that out.
  EXPECT_FALSE(end.test(u"a\n"));
  EXPECT_TRUE(end.test(u"ba"));
  EXPECT_TRUE(compile_js_rule(u"[$]", false).test(u"cost $5"));
}

TEST(TextRule, MatchOffsetsAfterSuccessAndFailure) {
  const TextRule rule(u"(x)?(y)(z)?", false, false);
  const TextMatch hit = rule.match(std::u16string_view(u"ayz"), 0);
  // In "ayz" the match begins at y, because x is optional and absent. The whole match is units 1
  // to 3 and z is 2 to 3.
  ASSERT_TRUE(hit.matched);
  EXPECT_EQ(hit.groups[0], std::make_pair(std::size_t{1}, std::size_t{3}));
  EXPECT_EQ(hit.groups[1], std::make_pair(kUnset, kUnset));
  EXPECT_EQ(hit.groups[3], std::make_pair(std::size_t{2}, std::size_t{3}));
  // Pairs beyond the pattern's three groups read as unset too, so callers may look at all eight.
  for (std::size_t g = 4; g < 8; ++g) EXPECT_EQ(hit.groups[g], std::make_pair(kUnset, kUnset)) << g;
  EXPECT_FALSE(hit.has(1));
  EXPECT_TRUE(hit.has(2));

  // After a miss the pairs are zero, not unset, so matched has to be read before the offsets.
  const TextMatch miss = rule.match(std::u16string_view(u"abc"), 0);
  EXPECT_FALSE(miss.matched);
  for (const auto& group : miss.groups) EXPECT_EQ(group, std::make_pair(std::size_t{0}, std::size_t{0}));
}

TEST(TextRule, LoneSurrogatesUnderUtfAndRawUnits) {
  const std::u16string subject = units({'a', 0xD83D, 'b'});
  // In UTF mode a lone surrogate is matched as U+FFFD. One unit stands for one unit, so offsets
  // still fit the caller's text. Without UTF mode the unit is compared as it is, which is why the
  // same pattern misses and the raw surrogate hits.
  const TextMatch utf = TextRule(u"\uFFFD", false, true).match(subject);
  ASSERT_TRUE(utf.matched);
  EXPECT_EQ(utf.start(), 1u);
  EXPECT_EQ(utf.end(), 2u);
  EXPECT_FALSE(TextRule(u"\uFFFD", false, false).test(subject));
  const TextMatch raw = TextRule(units({0xD83D}), false, false).match(subject);
  ASSERT_TRUE(raw.matched);
  EXPECT_EQ(raw.start(), 1u);
  // A paired surrogate is left alone and the caller's text is not touched.
  const std::u16string paired = units({0xD83D, 0xDE00, 0xDE00});
  // The first two units form the pair, and the dot takes the unpaired third one at 2 to 3.
  const TextMatch pair = TextRule(u"\U0001F600(.)", false, true).match(paired);
  ASSERT_TRUE(pair.matched);
  EXPECT_EQ(pair.groups[1], std::make_pair(std::size_t{2}, std::size_t{3}));
  EXPECT_EQ(paired, units({0xD83D, 0xDE00, 0xDE00}));
}

TEST(TextRule, GroupsBeyondTheEightPairs) {
  // Nine groups and the whole match need ten pairs where eight are held. PCRE2 reports that by
  // returning 0, which is raised as an error instead of passing on a cut-off result.
  const TextRule nine(u"(a)(b)(c)(d)(e)(f)(g)(h)(i)", false, false);
  EXPECT_EQ(runtime_error_text([&] { nine.match(u"abcdefghi"); }), "Native JS rule match failed: 0");
  // The same pattern shape fits when the match leaves the high groups unset.
  const TextRule alternatives(u"(a)|(b)(c)(d)(e)(f)(g)(h)(i)", false, false);
  const TextMatch hit = alternatives.match(u"a");
  ASSERT_TRUE(hit.matched);
  EXPECT_EQ(hit.groups[1], std::make_pair(std::size_t{0}, std::size_t{1}));
  EXPECT_EQ(hit.groups[7], std::make_pair(kUnset, kUnset));
}

TEST(TextRule, BadPatternsAndMatchesReportTheRuleErrors) {
  struct Case {
    const char* name;
    std::u16string pattern;
  } bad[] = {
      {"open group", u"(ab"},
      {"lone quantifier", u"*a"},
      {"unicode escape is not in the dialect", u"\\u0041"},
      {"unclosed class", u"[a-"},
      {"reversed range", u"[z-a]"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(runtime_error_text([&] { compile_js_rule(c.pattern, false); }), "Native JS rule compilation failed")
        << c.name;

  // Nested quantifiers over a subject that never ends the match: the backtracking
  // runs into the library's default match limit.
  const TextRule runaway(u"(a+)+[bc]", false, false);
  EXPECT_EQ(runtime_error_text([&] { runaway.match(std::u16string(40, u'a')); }), "Native JS rule match failed: -47");
  // Offset 3 lies past the end of a two-unit subject; in the next check offset 1 falls between the
  // halves of a surrogate pair. Both are errors, not misses.
  EXPECT_EQ(runtime_error_text([&] { runaway.match(std::u16string_view(u"ab"), 3); }), "Native JS rule match failed: -33");
  EXPECT_EQ(runtime_error_text([] { TextRule(u".", false, true).match(std::u16string_view(u"\U0001F600"), 1); }),
            "Native JS rule match failed: -36");
  // The rule keeps working afterwards on the same thread.
  EXPECT_TRUE(runaway.test(u"aab"));

  TextRule moved(u"a", false, false);
  const TextRule taker(std::move(moved));
  EXPECT_TRUE(taker.test(u"a"));
  // A moved-from rule must report a match error rather than crash. rfind with position 0 tests for
  // a prefix, so the number at the end is left open.
  EXPECT_EQ(runtime_error_text([&] { moved.match(u"a"); }).rfind("Native JS rule match failed: ", 0), 0u);
}

TEST(TextRule, JitStackLimitIsRetriedOnTheInterpreter) {
  const std::u16string pattern = u"^(?:(a)|b)*$";
  std::u16string subject;
  // Odd positions hold a, so the last unit, at 19999, is an a. That fixes the final span of group
  // 1 as 19999 to 20000.
  for (int i = 0; i < 20000; ++i) subject.push_back(i % 2 ? u'a' : u'b');

  // The subject really exhausts the JIT matcher's default stack.
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code_16* code = pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(pattern.data()), pattern.size(), 0, &error,
                                         &offset, nullptr);
  ASSERT_NE(code, nullptr);
  ASSERT_EQ(pcre2_jit_compile_16(code, PCRE2_JIT_COMPLETE), 0);
  pcre2_match_data_16* data = pcre2_match_data_create_16(8, nullptr);
  // No match context is passed, so the matcher runs on its small default stack; the direct call
  // shows the limit without the rule's own handling in between.
  const int jit = pcre2_jit_match_16(code, reinterpret_cast<PCRE2_SPTR16>(subject.data()), subject.size(), 0, 0,
                                     data, nullptr);
  // Freed before the result is asserted, because a failing ASSERT returns at once and would leak
  // both objects.
  pcre2_match_data_free_16(data);
  pcre2_code_free_16(code);
  ASSERT_EQ(jit, PCRE2_ERROR_JIT_STACKLIMIT);

  const TextRule rule(pattern, false, false);
  // Without JIT the match below would succeed on the interpreter from the start and prove nothing
  // about the retry.
  ASSERT_TRUE(rule.jit());
  const TextMatch hit = rule.match(subject);
  ASSERT_TRUE(hit.matched);
  EXPECT_EQ(hit.groups[0], std::make_pair(std::size_t{0}, subject.size()));
  EXPECT_EQ(hit.groups[1], std::make_pair(subject.size() - 1, subject.size()));
}

// Matches recorded from Node.js's RegExp on the untranslated pattern.
TEST(TextRule, SpansAgreeWithEcmaScriptRegExpTable) {
  std::ifstream in(QUORIN_SOURCE_DIR "/tests/text/data/rule_spans.json");
  ASSERT_TRUE(in) << "missing rule table";
  const nlohmann::json table = nlohmann::json::parse(in);
  ASSERT_GE(table.size(), 50u);
  for (const auto& row : table) {
    const std::string name = row.at("name");
    std::u16string pattern, subject;
    // Patterns and subjects are stored as lists of unit numbers, which can carry lone surrogates
    // that JSON text handles poorly.
    for (unsigned unit : row.at("pattern")) pattern.push_back(static_cast<char16_t>(unit));
    for (unsigned unit : row.at("subject")) subject.push_back(static_cast<char16_t>(unit));
    const bool caseless = row.at("caseless");
    const bool utf = row.at("utf");
    const std::size_t start = row.at("start");
    const TextRule rule(translate_js_pattern(pattern), caseless, utf);
    const TextMatch got = rule.match(subject, start);
    ASSERT_EQ(got.matched, row.at("matched").get<bool>()) << name;
    // Rows that expect a miss end here, as their offsets have no meaning.
    if (!got.matched) continue;
    const auto& groups = row.at("groups");
    for (std::size_t g = 0; g < 8; ++g) {
      const auto want = groups.at(g).is_null() ? std::make_pair(kUnset, kUnset)
                                               : std::make_pair(groups.at(g).at(0).get<std::size_t>(),
                                                                groups.at(g).at(1).get<std::size_t>());
      EXPECT_EQ(got.groups[g], want) << name << " group " << g;
    }
  }
}

// Differences from ECMAScript that the dialect keeps on purpose.
TEST(TextRule, DialectDifferencesKeptOnPurpose) {
  // Without UTF mode case folding is ASCII only.
  EXPECT_FALSE(compile_js_rule(u"\u00E9", true).test(u"\u00C9"));
  EXPECT_TRUE(TextRule(u"\u00E9", true, true).test(u"\u00C9"));
  // UTF rules take Unicode digit and word classes.
  EXPECT_TRUE(TextRule(u"^\\d$", false, true).test(u"\u0663"));
  EXPECT_FALSE(TextRule(u"^\\d$", false, false).test(u"\u0663"));
}

TEST(TextRule, EightThreadsMatchOneRuleLikeOneThread) {
  const TextRule rule(translate_js_pattern(u"(\\w+)\\s+(\\w+)|(.)\\s*$"), true, true);
  // The list holds both halves of a surrogate pair as separate pieces, so random joining gives
  // lone halves as well as complete pairs.
  std::vector<std::u16string> subjects;
  const std::u16string pieces[] = {u"go", u" ", u"North", u"\u3000", u"\U0001F600", units({0xD83D}), u"7",
                                   u"\u00E9", units({0xDE00}), u",", u"\t"};
  // The fixed seed makes the subjects the same on each run.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 400; ++i) {
    std::u16string subject;
    const int length = 1 + static_cast<int>(seed % 12);
    for (int k = 0; k < length; ++k) {
      // Unsigned overflow is defined and wanted here. The next line uses the upper half of the
      // seed, because the low bits of such a generator repeat quickly.
      seed = seed * 1664525u + 1013904223u;
      subject += pieces[(seed >> 16) % std::size(pieces)];
    }
    subjects.push_back(subject);
  }
  // Appends 25 rounds of 400 subjects, 10000 matches, in a fixed order, so that results of
  // different threads can be compared by index.
  auto run = [&](std::vector<TextMatch>& out) {
    out.clear();
    for (int round = 0; round < 25; ++round)
      for (const auto& subject : subjects) out.push_back(rule.match(subject));
  };
  std::vector<TextMatch> single;
  run(single);
  std::vector<std::vector<TextMatch>> results(8);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so no lock is needed. The outer vector already has its eight
  // elements and does not grow while threads hold references into it.
  for (auto& out : results) threads.emplace_back([&] { run(out); });
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    ASSERT_EQ(results[t].size(), single.size());
    for (std::size_t i = 0; i < single.size(); ++i) {
      // Results are stored round after round, so the remainder gives back the subject's index.
      ASSERT_EQ(results[t][i].matched, single[i].matched) << "thread " << t << " subject " << i % subjects.size();
      ASSERT_EQ(results[t][i].groups, single[i].groups) << "thread " << t << " subject " << i % subjects.size();
    }
  }
}

TEST(JsRuleSearch, CaselessCachedAndSafeFromManyThreads) {
  EXPECT_TRUE(js_rule_search("HELLO\\s+there", u"say hello\u3000THERE"));
  EXPECT_TRUE(js_rule_search("hello\\s+there", u"HELLO there"));
  EXPECT_FALSE(js_rule_search("hello$", u"hello\n"));
  // Written with the literal units, the space class leaves U+0085 out, as ECMAScript does.
  EXPECT_FALSE(js_rule_search("a\\sb", u"a\u0085b"));
  EXPECT_TRUE(js_rule_search("[^\\s]\\s", u"x\uFEFF"));
  // The pattern is given as UTF-8. The last letter has the same case on both sides because folding
  // covers ASCII alone without UTF mode.
  EXPECT_TRUE(js_rule_search("caf\xC3\xA9", u"CAF\u00E9"));

  // A pattern that does not compile fails every time, not only the first.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(runtime_error_text([] { js_rule_search("(unclosed", u"x"); }), "Native JS rule compilation failed");

  // Eight threads filling and reading the cache at once.
  auto wide = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  std::vector<std::thread> threads;
  // One slot per thread, so the counts need no lock and GoogleTest is called from the main thread
  // after the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong, &wide] {
      for (int i = 0; i < 400; ++i) {
        // Gives numbers from 10 to 49. Since 7 and 40 share no factor, 400 rounds take each thread
        // through the 40 patterns ten times, and t shifts the starting point so that threads meet
        // on different entries.
        const std::string number = std::to_string(10 + (i * 7 + t) % 40);
        const std::string pattern = "word" + number + "\\b";
        // The first subject differs in case and must match. The second has an x straight after the
        // number, so there is no word boundary and it must miss. The pattern string is rebuilt
        // each round, so a cache that went by address instead of text could give a wrong answer.
        if (!js_rule_search(pattern.c_str(), wide("a WORD" + number + " b")) ||
            js_rule_search(pattern.c_str(), wide("a word" + number + "x b")))
          ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// Separators at the ends leave empty pieces, but empty matches do not: an empty pattern cuts "abc"
// between its units and adds nothing at either end. With ",?" on "ab,c" the empty match splits a
// from b, and the comma is then taken whole, giving a, b and c. The utf flag decides whether an
// empty match may cut through a surrogate pair.
TEST(SplitByRule, EcmaScriptSplitWithoutCaptures) {
  struct Case {
    const char* name;
    std::u16string pattern;
    bool utf;
    std::u16string subject;
    std::vector<std::u16string> pieces;
  } cases[] = {
      {"leading separator", u",", false, u",a", {u"", u"a"}},
      {"trailing separator", u",", false, u"a,b,", {u"a", u"b", u""}},
      {"no match", u",", false, u"abc", {u"abc"}},
      {"empty subject", u",", false, u"", {u""}},
      {"captures left out", u"\\s*(;)\\s*", false, u"a ; b;c", {u"a", u"b", u"c"}},
      {"empty match splits units", u"", false, u"abc", {u"a", u"b", u"c"}},
      {"optional separator", u",?", false, u"ab,c", {u"a", u"b", u"c"}},
      {"empty match on pair without utf", u"", false, u"a\U0001F600", {u"a", units({0xD83D}), units({0xDE00})}},
      {"empty match keeps pair whole with utf", u"", true, u"a\U0001F600b", {u"a", u"\U0001F600", u"b"}},
  };
  for (const auto& c : cases) {
    const TextRule rule(translate_js_pattern(c.pattern), false, c.utf);
    EXPECT_EQ(split_by_rule(c.subject, rule), c.pieces) << c.name;
  }
}

TEST(ExpandCaptures, TemplatesAndGroupLimits) {
  const std::u16string subject = u"go north";
  // On "go north" the first alternative matches, so groups 1 and 2 are set and group 3 stays
  // unset, which gives the cases both kinds.
  const TextRule rule(u"(\\w+) (\\w+)|(x)", false, false);
  const TextMatch hit = rule.match(subject);
  ASSERT_TRUE(hit.matched);
  struct Case {
    const char* name;
    std::u16string pattern;
    std::u16string out;
  } cases[] = {
      {"two groups", u"$2 then $1", u"north then go"},
      {"unset group expands to nothing", u"$1-$3", u"go-"},
      {"group eight is never held", u"[$8]", u"[]"},
      {"other dollars stay", u"$0 $9 $$ $", u"$0 $9 $$ $"},
      {"no dollars", u"plain", u"plain"},
  };
  for (const auto& c : cases) {
    // Starts with a character already in place to show that the expansion appends and does not
    // overwrite.
    std::u16string out = u">";
    expand_captures(out, c.pattern, hit, subject);
    EXPECT_EQ(out, u">" + c.out) << c.name;
  }

  TextMatch outside = hit;
  // The subject has 8 units, so an end of 20 is cut back and unit 3 onwards gives "north". A start
  // of 9, tried next, lies beyond the end and throws instead.
  outside.groups[1] = {3, 20};
  std::u16string clipped;
  expand_captures(clipped, u"$1", outside, subject);
  EXPECT_EQ(clipped, u"north");
  outside.groups[1] = {9, 12};
  try {
    expand_captures(clipped, u"$1", outside, subject);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "string_view::substr");
  }
}

}  // namespace
}  // namespace quorin
