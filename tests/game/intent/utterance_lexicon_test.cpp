// The utterance lexicon: every rule against the spans of the ECMAScript engine
// (data/lexicon_rule_spans.json, written by game/intent/data/lexicon_spans.js,
// which composes the rules on its own), the composed rules on their cases, the
// builders, and the objects shared with the built-in word tables.
#include "game/intent/utterance_lexicon.h"

#include "game/intent/lexicon_sources.h"

#include "text/builtin_tables.h"
#include "text/normalized_words.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace quorin::game {
namespace {

// Holds the numbered rules to recorded spans, to short cases and to the text of their patterns,
// then checks the word sets, the tables and which objects are shared. The tests keep no state of
// their own: they read the one lexicon that utterance_lexicon returns, partly through lexicon_rule
// and lexicon_rule_pattern. Pattern text is compared before spans, so a wrongly built rule shows
// as a text difference first. kUnset stands for both ends of a group that took no part in a match.
constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

TEST(UtteranceLexicon, EveryRuleMatchesLikeTheEcmascriptEngine) {
  std::ifstream in(QUORIN_SOURCE_DIR "/tests/game/intent/data/lexicon_rule_spans.json");
  // Tested before parsing, so that a missing file gives this message and not a parse error.
  ASSERT_TRUE(in) << "missing span table";
  const nlohmann::json table = nlohmann::json::parse(in);
  std::vector<std::u16string> subjects;
  for (const auto& s : table.at("subjects")) subjects.push_back(utf8_to_utf16(s.get<std::string>()));

  // Collects the rule numbers that the table covers, for the completeness check after the loop.
  std::set<int> numbers;
  for (const auto& row : table.at("rules")) {
    const int number = row.at("number").get<int>();
    numbers.insert(number);
    const std::string what = "rule " + std::to_string(number);
    // The reference composed the rule itself: the texts must agree before the spans
    // can. The label rules keep their patterns to themselves; only spans count there.
    if (number > 32) {
      EXPECT_EQ(utf16_to_utf8(lexicon_rule_pattern(number)), row.at("pattern").get<std::string>()) << what;
      EXPECT_EQ(lexicon_rule_caseless(number), row.at("caseless").get<bool>()) << what;
    }
    const TextRule& rule = lexicon_rule(number);
    // The spans are sparse: each entry pairs a subject's index with its groups, and a subject
    // without an entry is one the rule must not match. A table that listed matches alone would
    // otherwise hide false matches.
    std::map<std::size_t, nlohmann::json> want;
    for (const auto& span : row.at("spans")) want[span.at(0).get<std::size_t>()] = span.at(1);
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const TextMatch got = rule.match(subjects[i]);
      const auto it = want.find(i);
      // An ASSERT, because the code below dereferences the iterator. Once both sides agree, a
      // match guarantees that an entry exists.
      ASSERT_EQ(got.matched, it != want.end()) << what << " on '" << utf16_to_utf8(subjects[i]) << "'";
      if (!got.matched) continue;
      // Group 0 is the whole match. A group that is null or lies past the recorded list is
      // expected to be unset: for the groups [[0,4], null], group 0 must be 0 to 4 and groups 1 to
      // 7 must hold kUnset twice.
      for (std::size_t g = 0; g < 8; ++g) {
        const nlohmann::json& groups = it->second;
        const bool listed = g < groups.size() && !groups.at(g).is_null();
        const auto expected = listed ? std::make_pair(groups.at(g).at(0).get<std::size_t>(), groups.at(g).at(1).get<std::size_t>())
                                     : std::make_pair(kUnset, kUnset);
        EXPECT_EQ(got.groups[g], expected) << what << " group " << g << " on '" << utf16_to_utf8(subjects[i]) << "'";
      }
    }
  }
  // The loop above checks just the rows it finds, so a rule dropped from the table would go
  // unnoticed without this. 222 and 223 are numbers that have no rule.
  for (int n = 1; n <= 262; ++n)
    if (n != 222 && n != 223) EXPECT_TRUE(numbers.count(n)) << "rule " << n << " has no reference spans";
}

TEST(UtteranceLexicon, NumbersWithoutARuleAreRefused) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  // These are the values around the valid ranges: below 1, the gap at 222 and 223, one past 262,
  // and a negative. rule throws for them, so a caller that is unsure of a number has to ask
  // has_rule first.
  for (int n : {0, 222, 223, 263, -1}) {
    EXPECT_FALSE(lexicon.has_rule(n)) << n;
    EXPECT_THROW(lexicon.rule(n), std::out_of_range) << n;
  }
  // Both edges of each range are tried, including 32 and 33, where the label rules end and the
  // lexicon's own begin.
  for (int n : {1, 32, 33, 221, 224, 262}) EXPECT_TRUE(lexicon.has_rule(n)) << n;
  // Rules 1 to 32 are the game label rules themselves, not copies.
  EXPECT_EQ(&lexicon.rule(1), &game_labels().prey_animal_rule);
  EXPECT_EQ(&lexicon.rule(15), &game_labels().weapon_kind_rules.front().rule);
  EXPECT_EQ(&lexicon.rule(32), &game_labels().id_form_id_rule);
}

// One row runs one rule, picked by number, against one subject. group1 is the text that the rule's
// first group must capture.
struct RuleCase {
  const char* name;
  int rule;
  const char16_t* subject;
  bool matches;
  const char16_t* group1;  // nullptr: not checked
};

TEST(UtteranceLexicon, ComposedRulesOnTheirCases) {
  // Several rows give neighbouring rules the same words to show where each stops. "good boy but go
  // away" fails rule 133, which wants praise as the whole sentence, yet matches rule 137, which
  // accepts it as an opening. "swordsman" must fail rule 35 although it starts with "sword". For
  // rules 84 and 85 the captured target keeps its determiner, as in "that bandit".
  const RuleCase cases[] = {
      {"praise alone", 133, u"good boy", true, nullptr},
      {"praise with fillers", 133, u"oh good boy buddy", true, nullptr},
      {"praise after the name", 133, u"quorin good boy", true, nullptr},
      {"praise then an order", 133, u"good boy but go away", false, nullptr},
      {"praise opens the order", 137, u"good boy but go away", true, nullptr},
      {"praise then a verb", 138, u"good boy now fetch the stick", true, nullptr},
      {"praise then a bare verb", 138, u"good boy fetch", true, nullptr},
      {"comma in the gap", 138, u"good boy, fetch", false, nullptr},
      {"scold whole", 134, u"bad dog", true, nullptr},
      {"insult whole", 135, u"oh i really hate you dog", true, nullptr},
      {"take down a target", 84, u"take down that bandit", true, u"that bandit"},
      {"take a target out", 85, u"take the big bandit out", true, u"the big bandit"},
      {"take him out anywhere", 86, u"please take him out now", true, nullptr},
      {"take down anywhere", 87, u"well take down the wolf quickly", true, nullptr},
      {"give a named sword", 36, u"give me the sword", true, nullptr},
      {"give an old iron sword", 36, u"give me that old iron sword", true, nullptr},
      {"give a category", 36, u"give me two soul gems", true, nullptr},
      {"give nothing named", 36, u"give me", false, nullptr},
      {"plural item noun", 35, u"bring me nirnroots", true, nullptr},
      {"item noun inside a word", 35, u"swordsman", false, nullptr},
      {"object you have", 33, u"the sword you have", true, nullptr},
      {"you have an object", 34, u"you have the key in your mouth", true, nullptr},
      {"held item question", 72, u"what am i holding", true, nullptr},
      {"pointing question", 74, u"what am i pointing at", true, nullptr},
      {"looking question", 75, u"where am i looking toward", true, nullptr},
  };
  for (const RuleCase& c : cases) {
    const TextMatch m = lexicon_rule(c.rule).match(c.subject);
    EXPECT_EQ(m.matched, c.matches) << c.name;
    // The offsets are usable only when the group took part; an unset start would lie past the end
    // of the subject and make substr throw.
    if (c.group1 != nullptr && m.has(1))
      EXPECT_EQ(std::u16string_view(c.subject).substr(m.start(1), m.end(1) - m.start(1)), c.group1) << c.name;
  }
}

TEST(UtteranceLexicon, AlternationsPutLongerWordsFirstAndKeepTies) {
  struct Case {
    const char* name;
    std::vector<std::u16string> words;
    std::u16string pattern;
  };
  // A regular expression takes the first alternative that fits, so with "bow" ahead of "bows" it
  // could stop after three letters of "bows". Words of equal length keep their input order: bow,
  // bows, bowl, bowls becomes bowls, bows, bowl, bow, with "bows" still before "bowl".
  const Case cases[] = {
      {"bows and bowls", {u"bow", u"bows", u"bowl", u"bowls"}, u"(?:bowls|bows|bowl|bow)"},
      {"empty list", {}, u"(?:)"},
      {"one word", {u"axe"}, u"(?:axe)"},
      {"prefix tried late", {u"nightshade", u"nightshades"}, u"(?:nightshades|nightshade)"},
  };
  // Taken by value because build_alternation sorts the list it is given, and the table is const.
  // The second check depends on that side effect: joining the same list afterwards must give the
  // sorted order.
  for (Case c : cases) {
    EXPECT_EQ(build_alternation(c.words), c.pattern) << c.name;
    EXPECT_EQ(u"(?:" + join_texts(c.words, u"|") + u")", c.pattern) << c.name << ": list reordered in place";
  }
  EXPECT_EQ(join_texts({}, u"|"), u"");
  EXPECT_EQ(join_texts({u"a"}, u"|"), u"a");
  EXPECT_EQ(join_texts({u"a", u"b", u"c"}, u"|"), u"a|b|c");
}

TEST(UtteranceLexicon, SetsAreExactAndPhrasesNormalised) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  EXPECT_TRUE(lexicon.address_words().count(u"dog"));
  // Lookups neither fold case nor trim, so callers have to normalise a text before they ask.
  EXPECT_FALSE(lexicon.address_words().count(u"Dog"));
  EXPECT_FALSE(lexicon.address_words().count(u"dog "));
  EXPECT_TRUE(lexicon.no_touch_phrases.count(u"don t touch anything"));
  EXPECT_FALSE(lexicon.no_touch_phrases.count(u"don't touch anything"));
  // Normalising turns the apostrophe into a space and drops the capital and the exclamation mark,
  // which gives the stored spelling.
  EXPECT_TRUE(lexicon.no_touch_phrases.count(normalize_words(u"Don't touch anything!").text));
  EXPECT_TRUE(lexicon.quiet_request_phrases.count(u"don t talk for a few minutes"));
  EXPECT_TRUE(lexicon.quiet_request_phrases.count(u"i want you to stay silent"));
  EXPECT_TRUE(lexicon.talk_more_phrases.count(u"feel free to speak freely"));
  // Stored as written: the apostrophe-free forms only.
  EXPECT_TRUE(lexicon.exact_command_phrases.count(u"let s go"));
  EXPECT_FALSE(lexicon.exact_command_phrases.count(u"let's go"));

  // A set keeps one copy of a repeated word, so these counts catch an accidental duplicate as well
  // as a lost or added entry. Whoever changes a word list has to change its number here.
  const std::pair<const quorin::WordSet*, std::size_t> sizes[] = {
      {&lexicon.object_phrase_stop_words(), 20}, {&lexicon.deictic_words(), 11}, {&lexicon.placeholder_nouns(), 6},
      {&lexicon.proximity_words(), 5}, {&lexicon.landmark_nouns(), 11}, {&lexicon.leading_interjections(), 9},
      {&lexicon.address_words(), 7}, {&lexicon.determiner_words(), 8}, {&lexicon.demonstrative_pronouns(), 3},
      {&lexicon.container_nouns(), 8}, {&lexicon.linking_verbs(), 12}, {&lexicon.command_verbs(), 45},
      {&lexicon.clause_link_words(), 69}, {&lexicon.subject_pronouns(), 6}, {&lexicon.plant_item_kinds(), 3},
      {&lexicon.fetchable_kinds(), 9}, {&lexicon.holder_kinds(), 4}};
  for (const auto& [set, size] : sizes) EXPECT_EQ(set->size(), size);
  EXPECT_EQ(lexicon.quiet_request_phrases.size(), 134u);
  EXPECT_EQ(lexicon.talk_more_phrases.size(), 31u);
  EXPECT_EQ(lexicon.exact_command_phrases.size(), 92u);
  // Stops the test if the list is short, so that back() is not called on an empty one.
  ASSERT_EQ(lexicon.request_prefix_sequences.size(), 22u);
  EXPECT_EQ(lexicon.request_prefix_sequences.back(), (std::vector<std::u16string_view>{u"go", u"ahead"}));
}

TEST(UtteranceLexicon, TablesHoldTheirRowsInOrder) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  ASSERT_EQ(lexicon.emotion_cue_rules.size(), 24u);
  // Spot checks by index pin the row order, which a size check alone would not notice if two rows
  // were swapped.
  EXPECT_EQ(lexicon.emotion_cue_rules[0].emotion, u"grief");
  EXPECT_EQ(lexicon.emotion_cue_rules[2].emotion, u"guilt");
  EXPECT_EQ(lexicon.emotion_cue_rules[6].cue, u"self_judgment");
  EXPECT_EQ(lexicon.emotion_cue_rules[23].emotion, u"farewell");
  // The row points at the lexicon's own rule 192, so there is no second copy that could drift from
  // it.
  EXPECT_EQ(lexicon.emotion_cue_rules[23].rule, &lexicon.rule(192));
  ASSERT_EQ(lexicon.standing_order_trigger_rules.size(), 5u);
  EXPECT_TRUE(lexicon.standing_order_trigger_rules[1].flag);
  EXPECT_FALSE(lexicon.standing_order_trigger_rules[2].flag);
  EXPECT_EQ(lexicon.held_item_give_rules.size(), 4u);
  EXPECT_EQ(lexicon.rejected_gratitude_rules.size(), 5u);
  EXPECT_EQ(lexicon.idiom_rules.size(), 15u);
  EXPECT_EQ(lexicon.weapon_kind_rules().size(), 8u);
}

TEST(UtteranceLexicon, SharesTheBuiltInTablesWhereTheyAreTheSame) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  // Every twin the data names is still the same object as the built-in one.
  for (const LexiconRuleSource& row : lexicon_rule_sources()) {
    if (!row.meant_shared) continue;
    // shared is a function pointer that is null when a rule differs from its twin. The ASSERT has
    // to come before the call on the next line.
    ASSERT_NE(row.shared, nullptr) << "rule " << row.number << " differs from its built-in twin";
    EXPECT_EQ(&lexicon.rule(row.number), row.shared()) << "rule " << row.number;
  }
  // For the lists a non-null pointer is enough here; the checks that follow compare the addresses
  // of two of the shared sets.
  for (const LexiconList& row : lexicon_lists())
    if (row.meant_shared) EXPECT_NE(row.shared, nullptr) << utf16_to_utf8(row.name) << " differs from its built-in twin";
  // Addresses are compared, not contents, so an equal copy would fail. With one shared object, a
  // change to the built-in table reaches the lexicon too.
  EXPECT_EQ(&lexicon.command_verbs(), &quorin::command_verbs());
  EXPECT_EQ(&lexicon.leading_interjections(), &command_skip_words());
  EXPECT_EQ(&lexicon.rule(141), &request_rule());
  EXPECT_EQ(&lexicon.rule(159), &retraction_rule());
  EXPECT_EQ(&lexicon.rule(171), &disclosure_rules()[2].rule);
  // The built-in filler patterns are the lexicon's: the same builders make both.
  EXPECT_EQ(lead_command_pattern(u"C", u"F"), lead_pattern(u"C", u"F") + u"[\\s\\w]{0,12}?\\b(?:kill|attack|fight|hunt|slay|chase|sic|fetch|bring|get|grab|take|find|track|follow|wait|stay|come|eat|drink|quaff|consume|drop|sit|heel|guard|leave|pick|give|hand|use|activate|lead|show|go|retrieve|catch|carry|sniff|search)\\b");
  // The rule composed by name must equal the one built by hand from the praise cores and fillers,
  // so both sides draw on the same word lists.
  EXPECT_EQ(composed_rule_pattern(u"praise_rule"), sentence_pattern(praise_core_list(), praise_filler_list()));
}

TEST(UtteranceLexicon, BuiltOnceForEveryThread) {
  const UtteranceLexicon* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own slot, and the slots are read after the joins, so the array needs no
  // lock. When this test runs by itself, these four calls are the first use of the lexicon and
  // compete to build it.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &utterance_lexicon(); });
  for (auto& t : threads) t.join();
  // One address for all four threads and for the main thread means that no thread got an instance
  // of its own.
  for (const auto* s : seen) EXPECT_EQ(s, &utterance_lexicon());
}

}  // namespace
}  // namespace quorin::game
