// The built-in tables as the rest of the program reads them: sizes, orders,
// lookups, the catalog picks and the examples each rule is about.
#include "text/builtin_tables.h"
#include "text/builtin_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace {

// Makes an owning string, so the comparisons below are by content.
std::u16string catalog16(std::size_t index) { return std::u16string(catalog_text16(index)); }

TEST(BuiltinTables, PromptTexts) {
  EXPECT_EQ(saved_memories_heading(), u"END OF EXAMPLES\nACTUAL SAVED MEMORIES FOR THIS CONVERSATION\n");
  // The first line has 16 units and the second 44, each counting its line break.
  EXPECT_EQ(saved_memories_heading().size(), 60u);

  const auto tones = welcome_back_tones();
  ASSERT_EQ(tones.size(), 14u);
  EXPECT_EQ(tones[0], u"Enjoy their return with understated warmth.");
  EXPECT_EQ(tones[5], u"Welcome your accomplice back with mischievous enthusiasm.");
  // Tones 1 to 4 are catalog texts 93 to 96, and tones 6 to 13 carry on with 97 to 104. Tones 0
  // and 5 are checked by their words above, so inserting a catalog text before 105 shifts these
  // pairs and the cues below.
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(tones[i], catalog16(92 + i));
  for (std::size_t i = 6; i <= 13; ++i) EXPECT_EQ(tones[i], catalog16(91 + i));

  struct Case {
    const char* name;
    long long index;
    std::u16string_view want;
  };
  // An index outside 0 to 13 falls back to tone 0 and doesn't wrap round. The last case tells the
  // two apart: 2^62 modulo 14 is 4, so wrapping would give tone 4.
  const Case cases[] = {{"first", 0, tones[0]}, {"fifth", 5, tones[5]}, {"last", 13, tones[13]},
                        {"fourteen", 14, tones[0]}, {"negative", -1, tones[0]}, {"huge", 1LL << 62, tones[0]}};
  for (const Case& c : cases) EXPECT_EQ(welcome_back_tone(c.index), c.want) << c.name;

  EXPECT_EQ(catalog_text_116(), catalog16(116));
  EXPECT_EQ(catalog_text_117(), catalog16(117));
  const auto cues = interaction_cue_texts();
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0], catalog16(105));
  EXPECT_EQ(cues[1], catalog16(106));
  EXPECT_EQ(cues[2], catalog16(107));
}

TEST(BuiltinTables, CommandVocabulary) {
  EXPECT_EQ(command_verbs().size(), 45u);
  EXPECT_TRUE(command_verbs().contains(u"sit"));
  // Lookup is by exact word: inflected forms and capitals aren't found, so a caller has to lower
  // the case first.
  EXPECT_FALSE(command_verbs().contains(u"sits"));
  EXPECT_FALSE(command_verbs().contains(u"sitting"));
  EXPECT_FALSE(command_verbs().contains(u"Sit"));
  EXPECT_LE(command_verbs().load_factor(), 1.0f);
  EXPECT_EQ(command_skip_words().size(), 9u);
  EXPECT_EQ(command_skip_words2().size(), 7u);
  ASSERT_EQ(dump_object_words().size(), 3u);
  EXPECT_EQ(dump_object_words()[0].size(), 8u);
  EXPECT_EQ(dump_object_words()[1].size(), 3u);
  EXPECT_EQ(dump_object_words()[2].size(), 8u);
  EXPECT_EQ(loot_exclusion_words().size(), 12u);

  const PhraseList& leads = command_lead_phrases();
  ASSERT_EQ(leads.size(), 22u);
  // A phrase is kept as a list of words, not as one string, so it is compared word by word.
  EXPECT_EQ(leads[0], (std::vector<std::u16string_view>{u"i", u"would", u"really", u"like", u"you", u"to"}));
  EXPECT_EQ(leads[21], (std::vector<std::u16string_view>{u"go", u"ahead"}));
  const PhraseList& tails = command_tail_phrases();
  ASSERT_EQ(tails.size(), 5u);
  EXPECT_EQ(tails[0], (std::vector<std::u16string_view>{u"right", u"now"}));

  const auto cues = cue_rules();
  ASSERT_EQ(cues.size(), 5u);
  // The expected skip of each cue rule, in table order.
  const int skips[] = {1, 1, 0, 0, 0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(cues[i].skip, skips[i]) << i;
}

TEST(BuiltinTables, RuleExamples) {
  struct Case {
    const char* name;
    // A reference, so the tests run on the program's own rule objects.
    const TextRule& rule;
    std::u16string_view subject;
    bool matches;
    // Left empty when no match is expected. An empty span can also be a real match, as in "lead in
    // empty", so the flag is checked apart from the span.
    std::u16string_view span;  // the whole match, when it matches
  };
  // Neighbouring cases show how the rules share the work. For "good boy now fetch" the sentence
  // rule refuses, the lead rule takes "good boy" and the combined rule takes it all. Spans can
  // include more than the words: "i would not" matches from the space, and the clause rule starts
  // at the punctuation, giving "! Sit". Quotes have a minimum length, four characters in double
  // marks and eight in single ones. A name must have more than two letters and must not open a
  // sentence.
  const Case cases[] = {
      {"take out with a determiner", take_out_rule(), u"take the big red ball out", true, u"take the big red ball out"},
      {"take out the trash is no take out", take_out_rule(), u"take out the trash", false, u""},
      {"take out the trash is no take down", take_down_rule(), u"take out the trash", false, u""},
      {"addressed sit", addressed_command_rule(), u"quorin sit", true, u"quorin sit"},
      {"addressed fall back", addressed_command_rule(), u"dog fall back", true, u"dog fall back"},
      {"the dog sat", addressed_command_rule(), u"the dog sat", false, u""},
      {"opening at the start", command_opening_rule(), u"fetch the bone", true, u"fetch"},
      {"hunt down before hunt", command_opening_rule(), u"okay hunt down the wolf", true, u"okay hunt down"},
      {"negation i would not", negation_tail_rule(), u"i would not", true, u" would not"},
      {"negation not", negation_tail_rule(), u"not", true, u"not"},
      {"negation knot", negation_tail_rule(), u"knot", false, u""},
      {"question can you", question_opening_rule(), u"can you sit", true, u"can"},
      {"question you can", question_opening_rule(), u"you can sit", false, u""},
      {"cue fire cannon", cue_rules()[3].rule, u"when i fire the cannon", false, u""},
      {"cue throw", cue_rules()[3].rule, u"when i throw the rock", true, u"when i throw"},
      {"praise sentence", praise_sentence_rule(), u"oh good boy quorin", true, u"oh good boy quorin"},
      {"praise sentence you re so", praise_sentence_rule(), u"you re so amazing", true, u"you re so amazing"},
      {"praise sentence aww", praise_sentence_rule(), u"aww good dog", true, u"aww good dog"},
      {"praise sentence refuses an order", praise_sentence_rule(), u"good boy now fetch", false, u""},
      {"praise lead", praise_lead_rule(), u"good boy now fetch", true, u"good boy"},
      {"praise then command", praise_then_command_rule(), u"good boy now fetch", true, u"good boy now fetch"},
      {"scold sentence", scold_sentence_rule(), u"bad dog", true, u"bad dog"},
      {"scold lead", scold_lead_rule(), u"bad dog", true, u"bad dog"},
      {"scold then command without one", scold_then_command_rule(), u"bad dog", false, u""},
      {"scold then go", scold_then_command_rule(), u"bad dog go away", true, u"bad dog go"},
      {"scold sentence refuses go away", scold_sentence_rule(), u"bad dog go away", false, u""},
      {"insult", insult_sentence_rule(), u"oh i really hate you dog", true, u"oh i really hate you dog"},
      {"you bad dog you", scold_sentence_rule(), u"you bad dog you", true, u"you bad dog you"},
      {"no biting", no_behaviour_rule(), u"no biting quorin please", true, u"no biting quorin please"},
      {"no biting the postman", no_behaviour_rule(), u"no biting the postman", false, u""},
      {"straight quote", leading_quote_rule(), u"\"hi\"", true, u"\""},
      {"apostrophe", leading_quote_rule(), u"'hi'", true, u"'"},
      {"curly double", leading_quote_rule(), u"\u201Chi\u201D", true, u"\u201C"},
      {"curly single", leading_quote_rule(), u"\u2018hi\u2019", true, u"\u2018"},
      {"closing quote first", leading_quote_rule(), u"\u201Dhi", false, u""},
      {"lead in with commas", lead_in_rule(), u"hey, quorin, good boy", true, u"hey, quorin, "},
      {"lead in empty", lead_in_rule(), u"good boy", true, u""},
      {"clause order", clause_command_rule(), u"Good boy! Sit.", true, u"! Sit"},
      {"clause order caseless", clause_command_rule(), u"GOOD BOY. SIT", true, u". SIT"},
      {"clause order after now", clause_command_rule(), u"Good boy! Now sit.", false, u""},
      {"clause verb of being", clause_command_rule(), u"Good boy, fetch is fun", false, u""},
      {"acknowledgement whole", acknowledgement_rule(), u"mm hmm", true, u"mm hmm"},
      {"acknowledgement part", acknowledgement_rule(), u"mm hmm good boy", false, u""},
      {"trust you", disclosure_rules()[20].rule, u"i trust you", true, u"i trust you"},
      {"trust you to", disclosure_rules()[20].rule, u"i trust you to fetch it", false, u""},
      {"episode last night", specific_event_rule(), u"Last night he left", true, u"Last night"},
      {"episode was left", specific_event_rule(), u"she was left behind", true, u"was left"},
      {"left of", specific_event_rule(), u"he was left of the door", false, u""},
      {"name inside", proper_name_rule(), u"I met Harold", true, u"Harold"},
      {"name at the start", proper_name_rule(), u"Harold waved.", false, u""},
      {"name after a sentence", proper_name_rule(), u"It rained. Harold waved.", false, u""},
      {"two letters", proper_name_rule(), u"I met Al", false, u""},
      {"quote of four", quoted_text_rule(), u"he said \"four\"", true, u"\"four\""},
      {"quote of three", quoted_text_rule(), u"he said \"abc\"", false, u""},
      {"single quote of eight", quoted_text_rule(), u"'eight ch'", true, u"'eight ch'"},
      {"single quote of seven", quoted_text_rule(), u"'seven c'", false, u""},
      {"contraction", contraction_rule(), u"It'll be fine", true, u"It'll"},
      {"heading", personality_heading_rule(), u"Current traits", true, u"Current traits"},
      {"trait colon", personality_heading_rule(), u"fireAversion :", true, u"fireAversion :"},
      {"trait alone", personality_heading_rule(), u"fireAversion", false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextMatch got = c.rule.match(c.subject);
    // Stops the whole test at the first wrong outcome, and the trace above names the case.
    ASSERT_EQ(got.matched, c.matches);
    // start() and end() without a group give the bounds of the whole match, as offsets into the
    // subject.
    if (got.matched) EXPECT_EQ(c.subject.substr(got.start(), got.end() - got.start()), c.span);
  }
  // you_have_rule's object and the tail that trims it.
  const std::u16string_view have = u"you ve got the key with you";
  const TextMatch match = you_have_rule().match(have);
  // Checked before group 2 is read, because a group that took no part in the match has no usable
  // offsets.
  ASSERT_TRUE(match.has(2));
  // "you ve got " is 11 units long, so the object runs from 11 to 27. The apostrophe of "you've"
  // is already a space in the subject.
  const std::u16string_view object = have.substr(match.start(2), match.end(2) - match.start(2));
  EXPECT_EQ(object, u"the key with you");
  const TextMatch tail = on_you_tail_rule().match(object);
  ASSERT_TRUE(tail.matched);
  // The offset counts from the start of the object, not of the full sentence. The tail begins at
  // 7, and cutting there leaves "the key".
  EXPECT_EQ(object.substr(tail.start()), u" with you");
}

TEST(BuiltinTables, PraiseAndScoldVocabulary) {
  // A pattern fragment, not plain text. Each alternative ends with its own space and the group is
  // optional, so it can be put straight in front of an adjective.
  EXPECT_EQ(praise_intensifier_text(), u"(?:so |really |very |truly |absolutely |totally |such a |the )?");
  EXPECT_TRUE(praise_adjective_list().starts_with(u"awesome|amazing|"));
  // Alternatives 8 and 9 of the core list embed the two pieces.
  const std::u16string eighth = u"|you ?re " + praise_intensifier_text() + u"(?:" + praise_adjective_list() + u")|";
  EXPECT_NE(praise_core_list().find(eighth), std::u16string::npos);
  EXPECT_TRUE(praise_filler_list().starts_with(u"aw+|oh|ah|"));
  EXPECT_TRUE(scold_core_list().ends_with(u"|what (?:has gotten into you|is wrong with you|were you thinking)"));

  const auto& table = feedback_effect_table();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].kind, 1u);
  EXPECT_TRUE(table[0].phrases.empty());
  // The first entry has no phrases or words of its own, so code that walks the table must cope
  // with empty lists.
  EXPECT_TRUE(table[0].words.empty());
  EXPECT_EQ(table[1].padded_phrases,
            (std::vector<std::u16string>{u" do not do that ", u" dont do that ", u" don t do that ", u" no quorin "}));
  EXPECT_EQ(table[2].words.size(), 37u);
  EXPECT_EQ(table[2].words.front(), u"mutt");
  EXPECT_EQ(table[2].words.back(), u"oaf");
  EXPECT_EQ(table[2].relation_effects,
            (EmotionList{{u"affinity", -0.014}, {u"obedience", -0.018}}));
  // Compares addresses: the default is the second entry's own list and not a copy, so changing
  // that entry changes the default as well.
  EXPECT_EQ(&default_scold_effects(), &table[1].effects);
  EXPECT_EQ(default_scold_effects(), (EmotionList{{u"irritation", 0.045}, {u"pride", -0.01}, {u"playfulness", -0.015}}));
  // Whole words only: the padded phrase is found inside a padded utterance.
  EXPECT_NE(std::u16string(u" no quorin stop ").find(table[1].padded_phrases[3]), std::u16string::npos);
  EXPECT_EQ(std::u16string(u" no quorinx ").find(table[1].padded_phrases[3]), std::u16string::npos);
}

TEST(BuiltinTables, ExclusionVocabulary) {
  EXPECT_EQ(help_request_rules().size(), 4u);
  EXPECT_EQ(idiom_rules().size(), 15u);
  ASSERT_EQ(disclosure_rules().size(), 24u);
  // The first 17 rules are of kind 0 and the last 7 of kind 1. The examples above also use rule 20
  // by its position, so a rule inserted before it means changing both tests.
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(disclosure_rules()[i].kind, i < 17 ? 0 : 1) << i;
  EXPECT_EQ(negated_warmth_rules().size(), 5u);

  EXPECT_EQ(feedback_exclusion_phrases().size(), 134u);
  EXPECT_EQ(feedback_exclusion_phrases2().size(), 31u);
  EXPECT_EQ(feedback_exclusion_utterances().size(), 12u);
  // The sets hold whole phrases, so an ending that isn't listed isn't found even when the
  // beginning is.
  EXPECT_TRUE(feedback_exclusion_phrases().contains(u"be quiet for now"));
  EXPECT_FALSE(feedback_exclusion_phrases().contains(u"be quiet for an hour"));
  EXPECT_TRUE(feedback_exclusion_phrases().contains(u"don t speak for a bit"));
  // The spellings "don t" and "dont" are listed but the one with an apostrophe isn't, so a caller
  // must replace or remove apostrophes before the lookup.
  EXPECT_TRUE(feedback_exclusion_phrases().contains(u"dont speak"));
  EXPECT_FALSE(feedback_exclusion_phrases().contains(u"don't speak"));
  EXPECT_TRUE(feedback_exclusion_phrases().contains(u"i want you to stay silent"));
  EXPECT_TRUE(feedback_exclusion_phrases2().contains(u"feel free to talk again"));
  EXPECT_TRUE(feedback_exclusion_utterances().contains(u"don t pickup anything"));
  // An empty utterance must not count as excluded.
  EXPECT_FALSE(feedback_exclusion_phrases().contains(u""));
}

TEST(BuiltinTables, PersonalityAndJarTables) {
  // Compares the serialized text, so the order of the keys matters too. "traits" comes before
  // "defiance", which isn't alphabetical, so a JSON type that sorts its keys would fail here. The
  // window of 3600000 ms is one hour.
  EXPECT_EQ(personality_defaults().dump(),
            "{\"traits\":{\"playerAttachment\":0.08,\"commandResentment\":0.48},\"defiance\":{\"enabled\":false},"
            "\"bondGainDamper\":{\"windowMs\":3600000,\"maxGainPerWindow\":0.08,\"maxLossPerWindow\":0.06}}");
  ASSERT_EQ(default_traits().size(), 6u);
  EXPECT_EQ(default_traits()[0].name, "dogInstinctShame");
  // An exact comparison of doubles; it holds because both sides come from the same decimal value
  // with no arithmetic in between.
  EXPECT_EQ(default_traits()[0].value, 0.72);
  EXPECT_EQ(default_traits()[5].name, "commandResentment");
  EXPECT_EQ(emotion_names(), (std::vector<std::string>{"fear", "irritation", "pride", "curiosity", "playfulness",
                                                       "sadness", "affection", "awe", "trust"}));
  EXPECT_EQ(game_world_words().size(), 5u);
  EXPECT_TRUE(game_world_words().contains("the player"));
  EXPECT_EQ(evidence_stop_words().size(), 19u);

  ASSERT_EQ(jar_action_names().size(), 21u);
  std::string order;
  // Joins the 21 one-letter keys, so that a single comparison checks both the keys and their
  // order.
  for (const auto& entry : jar_action_names()) order += entry.key;
  EXPECT_EQ(order, "LMFPDERISAYZKBGWQXHVU");
  EXPECT_EQ(find_jar_entry(jar_action_names(), "A")->text, "turn around");
  // An unknown key gives a null pointer, so callers must test the result before reading its text.
  EXPECT_EQ(find_jar_entry(jar_action_names(), "N"), nullptr);
  EXPECT_EQ(find_jar_entry(jar_event_kinds(), "touch.slapped")->text, "hurt");
  EXPECT_EQ(find_jar_entry(jar_event_kinds(), "touch.poked"), nullptr);
  EXPECT_EQ(find_jar_entry(jar_activity_phrases(), "boneReturn")->text,
            "you carried the bone out of the castle and put it back in its usual spot");
  ASSERT_EQ(jar_object_kinds().size(), 9u);
  // The list keeps its own order and doesn't start with the lowest number.
  EXPECT_EQ(jar_object_kinds().front().key, "t8");
  EXPECT_EQ(find_jar_entry(jar_object_kinds(), "t6")->text, "summoning mark / circle");
}

// First use from many threads at once builds each table once.
TEST(BuiltinTables, FirstUseFromManyThreads) {
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while threads are already
    // running. The vector is captured by reference, and each thread writes its own element.
    threads.emplace_back([&, i] {
      seen[i] = &feedback_exclusion_phrases2();
      // Uses a second table on the same threads, so that its first use can overlap as well.
      EXPECT_TRUE(idiom_rules()[4].test(u"take it easy"));
    });
  }
  for (auto& thread : threads) thread.join();
  // Equal addresses mean that all the threads got the same table.
  for (const void* table : seen) EXPECT_EQ(table, seen[0]);
}

}  // namespace
}  // namespace quorin
