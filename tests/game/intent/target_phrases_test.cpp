// Target phrases and hints on the cases that matter, compared as JSON text so
// that member order and null count.
#include "game/intent/target_phrases.h"

#include "text/normalized_words.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

namespace quorin::game {
namespace {

// Checks how the helpers cut an object, a pronoun or a clause out of an utterance and turn it into
// a hint, an argument object or a topic. dump and text print an empty optional as "none", so a
// missing result can share a table column with real ones. The take-down, inventory and use-command
// tests pass their wording through t first, because those helpers work on normalised words; the
// other tests hand their text over directly.
std::string dump(const std::optional<Json>& hint) { return hint ? hint->dump() : "none"; }
// A phrase that really reads "none" would look the same as a missing one, so no row uses that word
// as an object.
std::string text(const std::optional<std::u16string>& value) { return value ? utf16_to_utf8(*value) : "none"; }
// Lower-cases the text and turns punctuation into word breaks, so "quorin, activate" arrives
// without its comma.
std::u16string t(std::u16string_view raw) { return normalize_words(raw).text; }

TEST(TargetPhrases, DeicticAndMadeHints) {
  // Held items get a fixed label as their text, while pointing and looking give an explicit null,
  // because the wording names nothing. The null must be present in the JSON, not left out.
  const std::pair<const char16_t*, const char*> deictic[] = {
      {u"what is in my left hand", R"({"text":"left held item","kind":"deictic","strategy":"leftHeldItem"})"},
      {u"what am i holding", R"({"text":"held item","kind":"deictic","strategy":"heldItem"})"},
      {u"what am i pointing at", R"({"text":null,"kind":"deictic","strategy":"pointing"})"},
      {u"what am i looking at", R"({"text":null,"kind":"deictic","strategy":"lookTarget"})"},
      {u"fetch the stick", "none"},
  };
  for (const auto& [utterance, want] : deictic) EXPECT_EQ(dump(deictic_target_hint(utterance)), want);

  // A pronoun beats the object: with "bone" and " Em" both given, the hint is for "them", trimmed
  // and in its canonical form.
  EXPECT_EQ(make_target_hint(u"", u"bone", u" Em").dump(),
            R"({"text":"them","kind":"pronoun","strategy":"discourseTarget_or_lookTarget"})");
  EXPECT_EQ(make_target_hint(u"", u"bone", std::nullopt).dump(),
            R"({"text":"bone","kind":"entity","strategy":"nearbyEntities"})");
  // With neither object nor pronoun the caller's own default comes back untouched, with no kind or
  // strategy added. The next check leaves the default out and gets the look-target hint.
  EXPECT_EQ(make_target_hint(u"", std::nullopt, std::nullopt, Json{{"text", "x"}}).dump(), R"({"text":"x"})");
  EXPECT_EQ(make_target_hint(u"", std::nullopt, std::nullopt).dump(),
            R"({"text":null,"kind":"deictic","strategy":"lookTarget_or_forward_direction"})");
  // Deictic wording wins only when the text is given.
  EXPECT_EQ(make_target_hint(u"what am i holding", u"bone", std::nullopt).dump(),
            R"({"text":"held item","kind":"deictic","strategy":"heldItem"})");
  EXPECT_EQ(target_hint_with_fallback(u"what am i holding", u"bone", std::nullopt).dump(),
            R"({"text":"held item","kind":"deictic","strategy":"heldItem"})");
  EXPECT_EQ(target_hint_with_fallback(u"fetch it", std::nullopt, u"it").dump(),
            R"({"text":"it","kind":"pronoun","strategy":"discourseTarget_or_lookTarget"})");
}

TEST(TargetPhrases, MarkerSearches) {
  static constexpr std::u16string_view kGrabGet[] = {u"grab", u"get"};
  // A pronoun after the marker is not an object, so "it" gives nothing here; pronoun_after_marker
  // is the helper that finds those.
  EXPECT_EQ(text(object_after_marker(u"grab it", kGrabGet)), "none");
  // The markers are alternatives: "grab" is absent, so "get" is tried. The article is dropped from
  // the result.
  EXPECT_EQ(text(object_after_marker(u"get the bone", kGrabGet)), "bone");
  // This variant tells two failures apart. For "grab it" the marker is present but has no object,
  // while for "sit" there is no marker at all.
  const ObjectPhrase first = object_after_first_marker(u"grab it", kGrabGet);
  EXPECT_FALSE(first.text.has_value());
  EXPECT_TRUE(first.present);
  EXPECT_FALSE(object_after_first_marker(u"sit", kGrabGet).present);
  static constexpr std::u16string_view kEat[] = {u"eat"};
  // A marker is found as whole words only: not inside a longer word, but later in the text.
  EXPECT_EQ(text(object_after_marker(u"great apple", kEat)), "none");
  EXPECT_EQ(text(object_after_marker(u"great, eat the apple", kEat)), "apple");
  static constexpr std::u16string_view kGoTo[] = {u"go to"};
  EXPECT_EQ(text(object_after_marker(u"go tomorrow", kGoTo)), "none");
  EXPECT_EQ(text(object_after_marker(u"go tomorrow, go to the barn", kGoTo)), "barn");
  static constexpr std::u16string_view kEmpty[] = {u""};
  EXPECT_EQ(text(object_after_marker(u"the bone", kEmpty)), "bone");
  static constexpr std::u16string_view kLong[] = {u"fetchingly"};
  // The marker is longer than the text, so the search must stop at the end of the text instead of
  // comparing past it.
  EXPECT_EQ(text(object_after_marker(u"fetch", kLong)), "none");

  static constexpr std::u16string_view kFetch[] = {u"fetch"};
  // The object ends where a second command begins, so neither "and then come here" nor "and follow
  // me" becomes part of the stick's name.
  EXPECT_EQ(text(object_before_followup(u"fetch the stick and then come here", kFetch)), "stick");
  EXPECT_EQ(text(object_before_followup(u"fetch the stick and follow me", kFetch)), "stick");
  // The pronoun is returned in canonical form, and the words after it are ignored.
  EXPECT_EQ(text(pronoun_after_marker(u"fetch em now", kFetch)), "them");
  EXPECT_EQ(text(pronoun_after_marker(u"fetch the stick", kFetch)), "none");

  EXPECT_EQ(dump(clause_target_after_marker(u"eat the apple it is fresh", kEat)),
            R"({"text":"apple","kind":"entity","strategy":"nearbyEntities"})");
  // A clause has to follow the object. A plain "eat the apple" gives nothing here, although
  // object_after_marker would find the apple.
  EXPECT_EQ(dump(clause_target_after_marker(u"eat the apple", kEat)), "none");
  EXPECT_EQ(dump(clause_target_after_marker(u"eat it because it is fresh", kEat)),
            R"({"text":"it","kind":"pronoun","strategy":"discourseTarget_or_lookTarget"})");
  // "that" followed by "and" names no thing, so the hint carries a null text and points at the
  // look target.
  EXPECT_EQ(dump(clause_target_after_marker(u"eat that and it will help", kEat)),
            R"({"text":null,"kind":"deictic","strategy":"lookTarget_or_forward_direction"})");

  static constexpr std::u16string_view kSniff[] = {u"sniff"};
  // "that bush" keeps its noun but is resolved by where the player looks; "the bush" below is
  // searched among nearby entities. The determiner alone makes the difference.
  EXPECT_EQ(dump(report_target_hint(u"sniff that bush and then tell me what it is", kSniff)),
            R"({"text":"bush","kind":"deictic","strategy":"lookTarget_or_forward_direction"})");
  EXPECT_EQ(dump(report_target_hint(u"sniff the bush and tell me", kSniff)),
            R"({"text":"bush","kind":"entity","strategy":"nearbyEntities"})");
  EXPECT_EQ(dump(report_target_hint(u"sniff him and report", kSniff)),
            R"({"text":"him","kind":"pronoun","strategy":"discourseTarget_or_lookTarget"})");
  // Without a request to tell or report, the helper leaves the sentence alone.
  EXPECT_EQ(dump(report_target_hint(u"sniff the bush", kSniff)), "none");
  EXPECT_EQ(text(eat_destination_object(u"go to the table and eat")), "table");
  EXPECT_EQ(text(eat_destination_object(u"eat the apple")), "none");
}

TEST(TargetPhrases, TakeDownTargets) {
  struct Case {
    const char* name;
    const char16_t* raw;
    bool matched;
    const char* pronoun;
    const char* object;
  };
  // In the matched rows either the pronoun or the object is set, not both. "that one" counts as
  // the pronoun "that", while "that bandit" gives the object "bandit". In mid sentence the target
  // runs to the end of the text, hence "wolf yesterday". "the wolf and then the bear" is six words
  // and is refused as a target.
  const Case cases[] = {
      {"that one please", u"hey dog can you take down that one please", true, "that", "none"},
      {"big troll", u"take the big troll out", true, "none", "big troll"},
      {"a break", u"take a break", false, "none", "none"},
      {"em", u"take em out", true, "them", "none"},
      {"him now", u"please take him down now", true, "him", "none"},
      {"bandit", u"take down that bandit", true, "none", "bandit"},
      {"mid sentence", u"i saw you take down the wolf yesterday", true, "none", "wolf yesterday"},
      {"target too long", u"take down the wolf and then the bear", false, "none", "none"},
  };
  for (const Case& c : cases) {
    const TakeDownTarget target = take_down_target(t(c.raw));
    EXPECT_EQ(target.matched, c.matched) << c.name;
    EXPECT_EQ(text(target.pronoun), c.pronoun) << c.name;
    EXPECT_EQ(text(target.object), c.object) << c.name;
  }
}

TEST(TargetPhrases, GivingAndHeldItems) {
  // The clause about holding is what marks the item, and it is cut off again. A placeholder such
  // as "thing" names no item, so it gives nothing.
  EXPECT_EQ(text(held_item_phrase(u"give me the apple you re holding")), "apple");
  EXPECT_EQ(text(held_item_phrase(u"hand me the sword you have")), "sword");
  EXPECT_EQ(text(held_item_phrase(u"give me the thing you re holding")), "none");
  EXPECT_EQ(text(held_item_phrase(u"drop the bone you re carrying")), "bone");
  // A leading count, in words or digits, is dropped. "one" alone leaves no noun behind, so there
  // is no result.
  EXPECT_EQ(text(give_object_words(u"two apples")), "apples");
  EXPECT_EQ(text(give_object_words(u"12 arrows")), "arrows");
  EXPECT_EQ(text(give_object_words(u"one")), "none");
  EXPECT_EQ(text(give_object_words(u"")), "none");

  struct Case {
    const char* name;
    const char16_t* utterance;
    const char16_t* phrase;
    const char16_t* target;
    const char* args;
  };
  // The name comes from the target and the amount from the phrase, or from the utterance when the
  // phrase has no number: "give me 5 of the arrows" with the phrase "the arrows" still gives 5. A
  // count of one is left out. "the" with a plural asks for all items, so "glass" and "cactus" must
  // not pass as plurals for their final s, while "teeth" must.
  const Case cases[] = {
      {"three apples", u"give me three apples", u"three apples", u"apples", R"({"targetName":"apples","itemCount":3})"},
      {"the apples", u"give me the apples", u"the apples", u"apples", R"({"targetName":"apples","allItems":true})"},
      {"an apple", u"give me an apple", u"an apple", u"apple", R"({"targetName":"apple"})"},
      {"one apple", u"give me one apple", u"one apple", u"apple", R"({"targetName":"apple"})"},
      {"count in the utterance", u"give me 5 of the arrows", u"the arrows", u"arrows",
       R"({"targetName":"arrows","itemCount":5})"},
      {"glass is singular", u"give me the glass", u"the glass", u"glass", R"({"targetName":"glass"})"},
      {"cactus is singular", u"give me the cactus", u"the cactus", u"cactus", R"({"targetName":"cactus"})"},
      {"irregular plural", u"give me the teeth", u"the teeth", u"wolf teeth", R"({"targetName":"wolf teeth","allItems":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(give_item_args(c.utterance, c.phrase, c.target).dump(), c.args) << c.name;
  // The reason is itself a JSON string, so its dump includes the quotes.
  EXPECT_EQ(negated_transfer_reason().dump(), R"("negated inventory transfer - defer to planner")");
}

TEST(TargetPhrases, InventoryTopicsAndUseCommands) {
  const std::pair<const char16_t*, const char16_t*> topics[] = {
      {u"do you have any arrows in your pack", u"arrows"},
      {u"do you have a weapon", u"weapon"},
      {u"are you holding up", u"up"},
      {u"what are you holding", u"item"},
      {u"do you have anything", u"item"},
      {u"do you have fun", u""},
      {u"are you holding it against me", u""},
      {u"do you have to go", u"to go"},
      {u"fetch the stick", u""},
  };
  for (const auto& [raw, topic] : topics) EXPECT_EQ(inventory_query_topic(t(raw)), topic) << utf16_to_utf8(raw);

  // Courtesy goes from both ends, leaving "drink the potion" as the command. The object keeps its
  // article here, unlike the results of object_after_marker.
  const auto use = parse_use_command(t(u"could you please drink the potion for me"));
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->verb, u"drink");
  EXPECT_EQ(use->command, u"drink the potion");
  EXPECT_EQ(text(use->object), "the potion");
  // A condition after the target means that this is no plain use command, so nothing is returned.
  EXPECT_FALSE(parse_use_command(t(u"use it if you are hurt")).has_value());
  const auto bare = parse_use_command(t(u"quorin, activate"));
  // A bare verb is still a command; the missing object is reported as an empty optional instead of
  // failing the parse.
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->verb, u"activate");
  EXPECT_FALSE(bare->object.has_value());
  // "useful" begins with "use", but the verb has to be a whole word.
  EXPECT_FALSE(parse_use_command(t(u"useful")).has_value());
}

}  // namespace
}  // namespace quorin::game
