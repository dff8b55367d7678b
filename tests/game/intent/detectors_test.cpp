// Truth tables of the social detectors and the planner-deferral detectors. Each
// row names its utterance; texts go through normalize_words as the classifier
// passes them, and the raw text is the row's text itself.
#include "game/intent/deferral_detectors.h"
#include "game/intent/social_detectors.h"

#include "text/normalized_words.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

namespace quorin::game {
namespace {

// Checks how the social and deferral detectors read single utterances. This helper normalises a
// raw string and keeps only its text; the lambdas call it on the row they receive, and the
// volitional check passes the raw string along as well. Detectors that answer yes or no go through
// run. The two that return an optional result have row types of their own, where a null expected
// string means no result, and loops that test presence before looking at fields.
std::u16string t(std::u16string_view raw) { return normalize_words(raw).text; }

struct Row {
  const char* name;
  const char16_t* raw;
  bool want;
};

// Hands over the raw string untouched, so each lambda decides whether its detector sees normalised
// text, raw text or both.
template <typename Predicate>
void run(const char* what, std::initializer_list<Row> rows, Predicate predicate) {
  for (const Row& r : rows) EXPECT_EQ(predicate(r.raw), r.want) << what << ": " << r.name;
}

TEST(SocialDetectors, VolitionalStatements) {
  run("volitional",
      {{"wish to hunt", u"I would love to go hunting", true},
       {"wish addressed to the companion", u"I would love you to go hunting", false},
       {"second sentence orders", u"I want to rest. Attack!", false},
       {"wish without an act", u"I want to rest", false},
       {"i want to fight", u"I want to fight", true},
       {"i want you to fight", u"I want you to fight", false},
       {"wanna", u"i wanna go", true},
       {"in the mood", u"I'm in the mood to chase something", true},
       {"act only before the wish", u"attack, I want to sleep", false}},
      [](const char16_t* raw) { return is_volitional_statement(t(raw), raw); });
}

TEST(SocialDetectors, EmotionalBids) {
  struct Bid {
    const char* name;
    const char16_t* raw;
    const char16_t* emotion;  // nullptr: no bid
    const char16_t* cue;
    bool command;
  };
  const Bid rows[] = {
      {"haunting face", u"I keep seeing her face", u"grief", u"haunting_memory", false},
      {"fear", u"I'm scared", u"fear", u"fear", false},
      {"first row wins", u"I feel bad, I miss them", u"guilt", u"regret", false},
      {"thanks", u"Thank you", u"gratitude", u"thanks", false},
      {"refused thanks gives no bid", u"I will never thank you", nullptr, nullptr, false},
      {"refused warmth", u"I'm not glad you're here", nullptr, nullptr, false},
      {"grief is not refused", u"I keep hearing her voice, I don't trust you", u"grief", u"haunting_memory", false},
      {"thanks then an order", u"thank you, now attack", u"gratitude", u"thanks", true},
      {"saved my life", u"thanks, you saved my life", u"gratitude", u"thanks", false},
      {"scared with a plea", u"I'm scared, help me", u"fear", u"fear", true},
      {"scared then kill", u"I'm scared, kill it", u"fear", u"fear", true},
      {"farewell", u"this might be goodbye", u"farewell", u"parting", false},
      {"nothing", u"fetch the stick", nullptr, nullptr, false},
      {"empty", u"?!", nullptr, nullptr, false},
  };
  for (const Bid& r : rows) {
    const auto bid = detect_emotional_bid(r.raw);
    // Presence is asserted first because the checks below dereference the optional. A mismatch
    // ends the whole test here, leaving later rows unchecked; past this line an empty bid means
    // the row expected none, so its null strings are never compared.
    ASSERT_EQ(bid.has_value(), r.emotion != nullptr) << r.name;
    if (!bid) continue;
    EXPECT_TRUE(bid->matched) << r.name;
    EXPECT_EQ(bid->emotion, r.emotion) << r.name;
    EXPECT_EQ(bid->cue, r.cue) << r.name;
    EXPECT_EQ(bid->hasCommand, r.command) << r.name;
  }
}

TEST(SocialDetectors, UrgentHelpIdiomsAndQuestions) {
  // The word after "help me" matters: "quick" keeps it urgent, while "find the key" turns it into
  // an ordinary request.
  run("urgent help",
      {{"help me", u"help me", true},
       {"hurt", u"I'm hurt", true},
       {"help me find", u"help me find the key", false},
       {"help me quick", u"help me quick", true},
       {"pull me out", u"pull me out of here", true},
       {"cover me", u"cover me", true},
       {"help him", u"help him", false}},
      [](const char16_t* raw) { return is_urgent_help_request(t(raw)); });
  // The last two rows reuse the verbs of the first two with a plain object, so a match on the verb
  // alone would fail them.
  run("idiom",
      {{"follow suit", u"follow suit", true},
       {"drop the subject", u"drop the subject", true},
       {"take it easy", u"take it easy", true},
       {"cut to the chase", u"cut to the chase", true},
       {"wait for it", u"wait for it", true},
       {"plain follow", u"follow me", false},
       {"plain drop", u"drop the sword", false}},
      [](const char16_t* raw) { return is_verb_idiom(t(raw)); });
  run("wellbeing",
      {{"how are you doing today", u"how are you doing today", true},
       {"addressed", u"hey buddy, are you ok", true},
       {"how are you going", u"how are you going to get there", false}},
      [](const char16_t* raw) { return is_wellbeing_question(t(raw)); });
  // A trailing "really" is tolerated, but "with" makes it a different question.
  run("identity",
      {{"who are you", u"Who are you?", true},
       {"whats your name really", u"quorin, what's your name really", true},
       {"who are you with", u"who are you with", false}},
      [](const char16_t* raw) { return is_identity_question(t(raw)); });
}

TEST(SocialDetectors, InventoryClaims) {
  struct Claim {
    const char* name;
    const char16_t* raw;
    const char16_t* object;  // nullptr: no claim
    bool explicit_inventory;
    bool correction;
  };
  // The expected object drops the article and "in your mouth", yet otherwise runs to the end of
  // the text, hence "sword check your pack". The two flags vary separately: holding in the mouth
  // sets only the first, an opening "No" only the second, and "check your pack" both.
  const Claim rows[] = {
      {"plain claim", u"You have the key", u"key", false, false},
      {"holding in the mouth", u"Quorin, you are holding the key in your mouth", u"key", true, false},
      {"correction", u"No, you have the key", u"key", false, true},
      {"check your pack", u"you got the sword check your pack", u"sword check your pack", true, true},
      {"question", u"Do you have the key", nullptr, false, false},
      {"idiom", u"you have fun", nullptr, false, false},
      {"request", u"you have to fetch it", nullptr, false, false},
      {"then give", u"you have it and give it to me", nullptr, false, false},
      {"doubt", u"I don't think you have it", nullptr, false, false},
      {"nothing", u"fetch the key", nullptr, false, false},
  };
  for (const Claim& r : rows) {
    // The normalised string is a temporary that dies at the end of this statement, so nothing kept
    // in the claim may point into it.
    const auto claim = parse_inventory_claim(t(r.raw));
    ASSERT_EQ(claim.has_value(), r.object != nullptr) << r.name;
    if (!claim) continue;
    EXPECT_EQ(claim->object, r.object) << r.name;
    EXPECT_EQ(claim->explicitInventory, r.explicit_inventory) << r.name;
    EXPECT_EQ(claim->correction, r.correction) << r.name;
  }
}

TEST(SocialDetectors, Praise) {
  // Praise is judged together with its tail: "but slow" leaves it praise, while "but go away",
  // "fetch" or "can you sit" makes the answer false.
  run("praise",
      {{"good boy", u"good boy", true},
       {"fillers around", u"oh good boy buddy", true},
       {"praise then go away", u"good boy but go away", false},
       {"praise then a verb", u"good boy, fetch", false},
       {"praise then slow", u"good boy but slow", true},
       {"praise then request", u"good boy can you sit", false},
       {"whole sentence praise", u"you're so amazing", true},
       {"not praise", u"go away", false}},
      [](const char16_t* raw) { return is_praise_language(t(raw)); });
}

TEST(DeferralDetectors, ContrastAndRetraction) {
  // "but" counts only with a command before it, so "sit but stay quiet" passes and "but attack"
  // does not. A trigger such as "when i whistle" turns the answer to false even though "sit"
  // precedes "but".
  run("contrast",
      {{"actually never mind", u"Actually, never mind", true},
       {"hold on", u"hold on", true},
       {"command before but", u"sit but stay quiet", true},
       {"no command before but", u"good boy but slow", false},
       {"but first", u"but attack", false},
       {"fall back before but", u"fall back but stay close", true},
       {"no wait", u"no wait, bite this", true},
       {"trigger present", u"sit but when i whistle attack", false},
       {"no but", u"sit down", false}},
      [](const char16_t* raw) { return is_contrast_retraction(t(raw)); });
}

TEST(DeferralDetectors, ObservableTriggers) {
  run("trigger",
      {{"when i whistle attack", u"When I whistle, attack", true},
       {"code word skipped", u"When I say banana, sit", true},
       {"code word is the only verb", u"when i say sit", false},
       {"reported speech", u"she said when I whistle you attack", false},
       {"question", u"what do you do when I whistle", false},
       {"on my command", u"attack on my command", true},
       {"command before the trigger", u"sit when i whistle", true},
       {"negated after you", u"when i whistle you don t attack", false},
       {"then and a verb", u"once i open the door then attack", true},
       {"arrows to fire", u"when i fire two arrows at it attack", true},
       {"fire without arrows", u"when i fire the cannon attack", false},
       {"nothing after", u"when i whistle", false},
       {"no trigger", u"if you see a wolf attack it", false}},
      [](const char16_t* raw) { return has_observable_trigger(t(raw)); });
}

TEST(DeferralDetectors, ConditionalPlans) {
  run("conditional",
      {{"whistle trigger", u"When I whistle, attack", true},
       {"reported speech still defers", u"she said when I whistle you attack", true},
       {"if you see a wolf", u"if you see a wolf, attack it", true},
       {"go after is no condition", u"go after the deer", false},
       {"after the fight", u"after the fight, sit", true},
       {"and then two verbs", u"fetch the stick and then sit", true},
       {"then with one verb", u"fetch the stick then", false},
       {"code word", u"the code word means attack", true},
       {"use and", u"drink the potion and run", true},
       {"condition without a verb", u"if you like", false},
       {"condition with fall back", u"when it rains fall back", true}},
      [](const char16_t* raw) { return has_conditional_plan_language(t(raw)); });
}

TEST(DeferralDetectors, CommandLanguage) {
  // Position decides for a bare verb: "fetch" counts at the start or after an address, but not in
  // "i saw him fetch".
  run("command language",
      {{"take him out", u"take him out", true},
       {"take down", u"take down the wolf", true},
       {"retreat", u"fall back", true},
       {"request", u"can you sit", true},
       {"address and verb", u"quorin fetch", true},
       {"opening verb", u"fetch the stick", true},
       {"after a leading word", u"okay sit", true},
       {"loot", u"hey loot it", true},
       {"chat", u"what a lovely day", false},
       {"verb mid sentence", u"i saw him fetch", false}},
      [](const char16_t* raw) { return has_command_language(t(raw)); });
}

}  // namespace
}  // namespace quorin::game
