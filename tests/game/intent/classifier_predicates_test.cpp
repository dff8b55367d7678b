// Truth tables of the classifier predicates; texts are normalised as the
// classifier passes them, and the raw text is the row's own.
#include "game/intent/classifier_predicates.h"

#include "text/normalized_words.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorin::game {
namespace {

// Checks yes/no predicates against tables of utterances, one table per run call. The run helper
// normalises each row's raw text and hands both forms to a small lambda, which passes on what its
// predicate takes. Tables mix accepted phrasings with near misses, so loosening a predicate shows
// up on false rows and tightening it on true ones. The malformed verb and the abstract objects
// skip run and call their predicate directly.
struct Row {
  const char* name;
  const char16_t* raw;
  bool want;
};

// EXPECT_EQ does not stop the test, so the rows after a failing one are still checked. The message
// joins table and row names: a wrong answer for the second delivery row prints "delivery:
// addressed".
template <typename Predicate>
void run(const char* what, std::initializer_list<Row> rows, Predicate predicate) {
  for (const Row& r : rows) {
    const NormalizedWords n = normalize_words(r.raw);
    EXPECT_EQ(predicate(n, r.raw), r.want) << what << ": " << r.name;
  }
}

TEST(ClassifierPredicates, ScoldDeliveryAndSmell) {
  // What follows the scold decides: an order after "bad dog" gives false, while "that was rude"
  // keeps it true. "i hate you" counts only once "pup" is added.
  run("scold",
      {{"bad dog", u"bad dog", true},
       {"bad dog then an order", u"bad dog fetch the stick", false},
       {"hate you alone", u"i hate you", false},
       {"hate you pup", u"i hate you pup", true},
       {"scold opener", u"bad dog that was rude", true},
       {"shame on you", u"Shame on you!", true},
       {"no scold", u"good dog", false}},
      [](const NormalizedWords& n, const char16_t*) { return is_scold_language(n.text); });
  run("delivery",
      {{"what did you bring", u"what did you bring me", true},
       {"addressed", u"hey quorin, what have you brought back for me", true},
       {"other question", u"what did you eat", false}},
      [](const NormalizedWords& n, const char16_t*) { return is_delivery_query(n.text); });
  run("smell",
      {{"do i stink", u"do I stink?", true},
       {"how do i smell", u"how do i smell", true},
       {"smell like", u"what do i smell like", true},
       {"smell that", u"smell that", false}},
      [](const NormalizedWords& n, const char16_t*) { return is_player_smell_question(n.text); });
}

TEST(ClassifierPredicates, ActQuestionsAndFollow) {
  // No other table in this file passes the raw text on to its predicate. True means talk about an
  // act, not an order, so "attack is the best defence" passes without being a question.
  run("act question",
      {{"why chase", u"why do you chase rabbits", true},
       {"do you like to fetch", u"do you like to fetch", true},
       {"verb as a noun", u"attack is the best defence", true},
       {"punctuated order", u"Wait, attack!", false},
       {"eat is no act verb", u"do you want to eat", false},
       {"plain order", u"attack the wolf", false},
       {"musing", u"i wonder if you track well", true}},
      [](const NormalizedWords& n, const char16_t* raw) { return is_act_question(n.text, raw); });
  run("follow",
      {{"follow me", u"follow me", true},
       {"heel", u"heel", true},
       {"addressed please", u"quorin, could you please follow me now", true},
       {"come here follow me", u"come here follow me", true},
       {"lets go", u"let's go", true},
       {"stay close", u"stay close to me", true},
       {"follow the road", u"follow the road", false}},
      [](const NormalizedWords& n, const char16_t*) { return is_follow_request(n.text); });
}

TEST(ClassifierPredicates, WaitStopEatGuardTakeDown) {
  // "stop" is accepted alone, first or before "now", but not at the end of "the bus stop". The
  // empty row requires a plain false for text without words.
  run("wait or stop",
      {{"wait here", u"wait here", true},
       {"stop chasing", u"stop chasing", true},
       {"dont stop", u"don't stop", false},
       {"stop alone", u"stop", true},
       {"please dog stop now", u"please dog stop now", true},
       {"bus stop", u"the bus stop", false},
       {"wait until", u"wait until dark", true},
       {"empty", u"", false}},
      [](const NormalizedWords& n, const char16_t*) { return is_wait_or_stop_command(n.text, n.words); });
  run("negated eat",
      {{"dont eat", u"Don't eat THAT!", true},
       {"not supposed", u"you aren't supposed to eat it", true},
       {"eat", u"eat the apple", false}},
      [](const NormalizedWords& n, const char16_t*) { return is_negated_eat(n.text); });
  run("guard",
      {{"guard", u"guard", true},
       {"you guard", u"you guard the gate", true},
       {"guards are coming", u"guards are coming", false},
       {"can you guard", u"can you guard it", true},
       {"keep watch", u"please keep watch", true}},
      [](const NormalizedWords& n, const char16_t*) { return is_guard_command(n.text); });
  run("take down",
      {{"take him out", u"take him out", true},
       {"take down the bandit", u"take down the bandit", true},
       {"take the bone", u"take the bone", false}},
      [](const NormalizedWords& n, const char16_t*) { return is_take_down_command(n.text); });
}

TEST(ClassifierPredicates, BareCommands) {
  // Static storage lets the captureless lambda below name the list. "situation" starts with the
  // verb's letters, so the table guards whole-word matching.
  static constexpr std::u16string_view kSit[] = {u"sit"};
  run("bare sit",
      {{"please sit", u"please sit", true},
       {"and sit down", u"and sit down", true},
       {"could you sit", u"could you sit", true},
       {"situation", u"situation", false},
       {"addressed", u"hey dog, sit", true}},
      [](const NormalizedWords& n, const char16_t*) { return is_bare_command(n.text, kSit); });
}

TEST(ClassifierPredicates, HeldItemRequests) {
  static constexpr std::u16string_view kGive[] = {u"give", u"hand"};
  // A request and inventory wording are both needed: "can you give me the apple" lacks the second,
  // "what are you holding" the first. A leading "he said" cancels an otherwise accepted request.
  run("held item",
      {{"give me what you hold", u"can you give me what you're holding", true},
       {"reported speech", u"he said can you give me what you're holding", false},
       {"no inventory wording", u"can you give me the apple", false},
       {"hand from the pack", u"would you please hand me the rope from your pack", true},
       {"inventory without request", u"what are you holding", false}},
      [](const NormalizedWords& n, const char16_t*) { return is_held_item_request(n.text, kGive); });
  // The unclosed parenthesis must surface as an exception, not as a quiet false; std::regex_error,
  // for one, derives from std::runtime_error. The text skips run, so it has a space where the
  // first held item row has an apostrophe.
  static constexpr std::u16string_view kBroken[] = {u"give("};
  EXPECT_THROW(is_held_item_request(u"can you give me what you re holding", kBroken), std::runtime_error);
}

TEST(ClassifierPredicates, InventoryItemsAbstractObjectsReading) {
  run("companion inventory",
      {{"your pack", u"look in your pack", true},
       {"you re carrying", u"you're carrying it", true},
       {"nothing", u"carry on", false}},
      [](const NormalizedWords& n, const char16_t*) { return mentions_companion_inventory(n.text); });
  run("item word",
      {{"something", u"bring me something", true},
       {"item noun", u"fetch the apples", true},
       {"none", u"fetch the wolf", false}},
      [](const NormalizedWords& n, const char16_t*) { return mentions_item_word(n.text); });
  // These phrases reach the predicate unnormalised, so case and spacing matter: capitals and
  // double spaces are accepted, but a leading space makes "a hand" fail.
  const std::pair<const char16_t*, bool> abstract[] = {
      {u"a hand", true},        {u"your honest opinion", true}, {u"your thoughts on this", true},
      {u"health report", true}, {u"a hand axe", false},         {u"A  Break  quorin", true},
      {u" a hand", false},      {u"the sword", false},
  };
  // The message narrows each char16_t to char, which stays readable only while the phrases are
  // ASCII.
  for (const auto& [phrase, want] : abstract)
    EXPECT_EQ(is_abstract_give_object(phrase), want) << std::string(phrase, phrase + std::char_traits<char16_t>::length(phrase));
  // "i read it yesterday" reports a past act and "ready" merely starts with the verb, so both give
  // false.
  run("read",
      {{"read it to me", u"read it to me", true},
       {"i read it", u"i read it yesterday", false},
       {"what does it say", u"what does the note say", true},
       {"summarize", u"summarize this", true},
       {"ready", u"ready", false}},
      [](const NormalizedWords& n, const char16_t*) { return is_read_request(n.text, n.words); });
}

}  // namespace
}  // namespace quorin::game
