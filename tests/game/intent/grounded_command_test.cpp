// The grounded-command check on small turn fixtures; classifications come from
// the real classifier unless a row needs one it cannot produce.
#include "game/intent/grounded_command.h"

#include "game/intent/fast_classification.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

namespace quorin::game {
namespace {

// Passes an utterance, its classification and a turn to is_grounded_command and checks the
// yes-or-no answer. turn_with_look builds a turn that holds nothing but focus.lookTarget, and
// grounded classifies the very utterance it then checks, so the two arguments agree. Tests that
// need another kind or target hint change the classification between the two calls. The phrase
// tests run on an empty turn and so rest on wording alone, while the pick-up and use tests also
// depend on what the turn offers.
Json turn_with_look(const char* look) {
  return Json::parse(std::string(R"({"focus": {"lookTarget": )") + look + "}}");
}

// The default turn is an empty object, so a caller that passes none tests a command with no look
// target and no nearby objects.
bool grounded(std::u16string_view utterance, const Json& turn = Json::object()) {
  return is_grounded_command(utterance, classify_utterance(utterance), turn);
}

TEST(GroundedCommand, ExactPhrasesConditionsAndSentences) {
  struct Case {
    const char* name;
    const char16_t* utterance;
    bool want;
  };
  // A row turns false when the wording asks for more than one simple act: a condition such as
  // "when" or "until", a second sentence, or a target with a clause in it. Target length counts
  // the article: "the big ugly old wolf" is five words and passes, "the big ugly old grey mean
  // wolf" is seven and fails. "take it down" passes on the empty turn, so a pronoun target needs
  // no look target here.
  const Case cases[] = {
      {"greeting, address and courtesy around sit", u"Hey dog sit please", true},
      {"follow me", u"follow me", true},
      {"follow me then a second command", u"follow me. Sit down now", false},
      {"sit with an exclamation mark", u"sit!", true},
      {"two sentences that are no phrase", u"Attack the wolf. Fetch the bone", false},
      {"when", u"attack the wolf when it comes back", false},
      {"until", u"guard here until dawn", false},
      {"as soon as", u"attack as soon as they move", false},
      {"after a subject", u"fetch the bone after you eat", false},
      {"the moment", u"attack the moment it moves", false},
      {"bare attack", u"attack", false},
      {"five-word target", u"attack the big ugly old wolf", true},
      {"seven-word target", u"attack the big ugly old grey mean wolf", false},
      {"target with near", u"attack the wolf near the tree", false},
      {"target with you", u"attack the wolf you saw", false},
      {"take it down", u"take it down", true},
      {"give it to me", u"give it to me", true},
      {"go to a place", u"go to the big tree", true},
      {"follow is left to the planner", u"follow the road", false},
      {"loot with an implicit target", u"loot that chest", true},
      {"loot a named target", u"loot the bandit", false},
  };
  for (const Case& c : cases) EXPECT_EQ(grounded(c.utterance), c.want) << c.name;
}

TEST(GroundedCommand, OnlyTheExactKindCommandCounts) {
  Json classification = classify_utterance(u"sit");
  // The rows below differ from this one in "kind" alone. If "sit" were no command to begin with,
  // their refusals would prove nothing.
  ASSERT_EQ(classification["kind"], "command");
  EXPECT_TRUE(is_grounded_command(u"sit", classification, Json::object()));
  for (const char* kind : {"Command", " command", "chat"}) {
    classification["kind"] = kind;
    EXPECT_FALSE(is_grounded_command(u"sit", classification, Json::object())) << kind;
  }
  // An array has no "kind" member, and it is refused without an exception.
  EXPECT_FALSE(is_grounded_command(u"sit", Json::array(), Json::object()));
  // The kind is right this time, but "?!" holds no words, so there is no command to ground.
  EXPECT_FALSE(is_grounded_command(u"?!", Json{{"kind", "command"}}, Json::object()));
}

TEST(GroundedCommand, PickUpNeedsAPickableLookTarget) {
  struct Case {
    const char* name;
    const char* look;
    bool want;
  };
  // The corpse tag overrules the kind "item", and the fetchable tag rescues the otherwise refused
  // kind "misc", whatever its letter case. Without an id even a plant is refused.
  const Case cases[] = {
      {"container", R"({"id": "c1", "kind": "container"})", false},
      {"tagged corpse", R"({"id": "c2", "kind": "item", "tags": ["corpse"]})", false},
      {"plant", R"({"id": "p1", "kind": "plant"})", true},
      {"fetchable tag", R"({"id": "s1", "kind": "misc", "tags": ["Fetchable"]})", true},
      {"other kind without tag", R"({"id": "s2", "kind": "misc"})", false},
      {"no id", R"({"kind": "plant"})", false},
      {"not an object", R"("p1")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(grounded(u"pick that up", turn_with_look(c.look)), c.want) << c.name;
  const Json plant = turn_with_look(R"({"id": "p1", "kind": "plant"})");
  EXPECT_FALSE(grounded(u"pick up all of that", plant));
  EXPECT_FALSE(grounded(u"pick up the bone", plant));  // no this, that or it
  // The helper takes the whole turn, not the entity. Its yes shows that the two refusals above
  // come from the wording and not from the plant.
  EXPECT_TRUE(look_target_is_pickable(plant));
}

TEST(GroundedCommand, UseNeedsExactlyOneUsableCandidate) {
  // The lists overlap on purpose. p2 is both nearby and the look target yet counts once, so "drink
  // the blue potion" still has one candidate. "red" fits p1 among the nearby objects and d1 among
  // the forward targets, which makes two, and the command is refused.
  const Json turn = Json::parse(R"({
    "objects": {"nearby": [
      {"id": "p1", "name": "Red Potion", "kind": "potion"},
      {"id": "p2", "name": "Blue Potion", "kind": "potion"},
      {"id": "p1", "name": "Shadow copy", "kind": "potion"},
      {"id": "", "name": "Nameless Potion", "kind": "potion"},
      {"id": "l1", "name": "Lever", "kind": "activator"}
    ]},
    "focus": {"lookTarget": {"id": "p2", "name": "Blue Potion", "kind": "potion"},
              "forwardTargets": [{"id": "d1", "name": "Red Drink", "tags": ["Drinkable"]}]}
  })");
  struct Case {
    const char* name;
    const char16_t* utterance;
    const char* hint;  // nullptr: the classifier's own
    bool want;
  };
  // The verb filters candidates as well as the name: the lever is the one match for "activate the
  // lever" and no match at all for "drink the lever". For the bare verb "use" the hint decides:
  // the strategy "none" refuses it, while the text "lever" leads to l1.
  const Case cases[] = {
      {"one candidate", u"drink the blue potion", nullptr, true},
      {"two candidates", u"drink the red", R"({"text": "red", "kind": "entity", "strategy": "nearbyEntities"})", false},
      {"no candidate", u"drink the green potion", nullptr, false},
      {"lever is activated", u"activate the lever", nullptr, true},
      {"lever is not drunk", u"drink the lever", nullptr, false},
      {"pronoun uses the look target", u"drink it", nullptr, true},
      {"deictic look target", u"use this", R"({"text": null, "kind": "deictic", "strategy": "lookTarget"})", true},
      {"verb alone looks at the look target", u"use", nullptr, true},
      {"verb alone without a hint", u"use", R"({"text": null, "kind": "none", "strategy": "none"})", false},
      {"verb alone with a hint", u"use", R"({"text": "lever", "kind": "entity", "strategy": "nearbyEntities"})", true},
      {"clause target", u"drink the potion you found", nullptr, false},
  };
  for (const Case& c : cases) {
    Json classification = classify_utterance(c.utterance);
    // Without the intent "use" a row would not reach the candidate check, and a refusal would pass
    // for the wrong reason.
    ASSERT_EQ(classification["intent"], "use") << c.name;
    // Only the hint is replaced; kind and intent stay as the classifier gave them.
    if (c.hint != nullptr) classification["targetHint"] = Json::parse(c.hint);
    EXPECT_EQ(is_grounded_command(c.utterance, classification, turn), c.want) << c.name;
  }
  // The look target must itself be a candidate and suit the verb.
  const Json activator_look = turn_with_look(R"({"id": "l1", "kind": "activator"})");
  EXPECT_FALSE(is_grounded_command(u"drink it", classify_utterance(u"drink it"), activator_look));
  // This turn has no nearby list, so the look target alone supplies the candidate.
  EXPECT_TRUE(is_grounded_command(u"use it", classify_utterance(u"use it"), activator_look));
}

TEST(GroundedCommand, FillerAndTargetHelpers) {
  // Fillers come off both ends, and more than once: the first row loses "hey", "quorin", "can you"
  // and "please" in front and "right now" behind. A text that is nothing but one filler word is
  // kept, so the result does not become empty.
  const std::pair<const char16_t*, const char16_t*> strips[] = {
      {u"hey quorin can you please sit right now", u"sit"},
      {u"please please dog fetch it for me", u"fetch it"},
      {u"hey", u"hey"},
      {u"dog", u"dog"},
      {u"yes i want you to go to the tree now", u"go to the tree"},
  };
  for (const auto& [in, out] : strips) EXPECT_EQ(strip_command_filler(in), out) << utf16_to_utf8(in);
  // The apostrophe becomes a space, which is why phrases elsewhere are spelled "don t".
  EXPECT_EQ(normalized_text(u"  Don't  EAT\tthat! "), u"don t eat that");
  static constexpr std::u16string_view kGo[] = {u"go to"};
  EXPECT_FALSE(target_after_verb_is_simple(u"go to", kGo));
  // "go tomorrow" begins with the letters of "go to", so a plain prefix test would wrongly see a
  // target here. The verb must end at a word boundary.
  EXPECT_FALSE(target_after_verb_is_simple(u"go tomorrow", kGo));
  EXPECT_TRUE(target_after_verb_is_simple(u"go to the gate", kGo));
  EXPECT_TRUE(is_simple_target_phrase(u"the old gate"));
  EXPECT_FALSE(is_simple_target_phrase(u"   "));
  EXPECT_FALSE(is_simple_target_phrase(u"the gate they built"));
  // The particle may stand right after "take" or after the target, but a target must be there in
  // either form.
  EXPECT_TRUE(take_down_target_is_simple(u"take down the bandit"));
  EXPECT_TRUE(take_down_target_is_simple(u"take the bandit out"));
  EXPECT_FALSE(take_down_target_is_simple(u"take down"));
}

}  // namespace
}  // namespace quorin::game
