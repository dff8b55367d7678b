/*
 * Checks the path from a proposed action to an accepted or refused one. validate_action resolves
 * the target, converts the supplied arguments, tests kinds and preconditions, and reports the
 * first reason that stops it. Give and drop actions choose an inventory item in place of the
 * target, and the item functions behind that choice are also tested directly. The helper validate
 * turns JSON texts into the call and returns the result as text. Small made-up actions are used so
 * that one rule can be tested at a time.
 */
#include "game/commands/action_validation.h"

#include "game/commands/gate_predicates.h"
#include "game/commands/inventory_items.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

namespace quorin::game::commands {
namespace {

// A null text gives a JSON null, which lets the caller build its variables without branching.
// Whether the value counts as absent is decided by the caller from the text pointer, not from this
// result.
Json parse_or_none(const char* text) { return text != nullptr ? Json::parse(text) : Json(); }

// Runs validate_action on JSON texts. A null text for the action, target or supplied arguments is
// passed on as a null pointer, which differs from the text null or false. The result is dumped so
// that a comparison covers the members, their order and the way numbers are written.
std::string validate(const char* action, std::string_view id, const char* target, const char* supplied,
                     const char* context = "{}", std::u16string_view named = u"", const char* snapshot = "{}") {
  const Json a = parse_or_none(action);
  const Json t = parse_or_none(target);
  const Json s = parse_or_none(supplied);
  return validate_action(action != nullptr ? &a : nullptr, id, target != nullptr ? &t : nullptr,
                         supplied != nullptr ? &s : nullptr, Json::parse(context), named, Json::parse(snapshot))
      .dump();
}

// Small actions keep the expected results readable.
constexpr char kGo[] = R"({"id":"go","semantic":"go_to","parameters":[{"name":"targetId","type":"entity","required":true}]})";
// This target parameter has no type, so a refusal in the fetch cases can't come from a declared
// type.
constexpr char kFetch[] = R"({"id":"f","semantic":"fetch","parameters":[{"name":"targetId","required":true}]})";
constexpr char kTake[] = R"({"id":"t","semantic":"pick_up","parameters":[{"name":"targetId","type":"object","required":true}]})";
constexpr char kHunt[] = R"({"id":"h","semantic":"chase","parameters":[{"name":"targetId","type":"actor","required":true}]})";
// A required label and an optional integer count allow one call to have a missing and an invalid
// argument at once.
constexpr char kMark[] =
    R"({"id":"m","semantic":"mark","parameters":[{"name":"targetId"},{"name":"label","required":true},{"name":"count","type":"integer"}]})";
// target_reachable is listed twice, with target_exists between them, to show that repeated
// failures are neither merged nor cut short.
constexpr char kSniff[] = R"({"id":"s","semantic":"sniff","parameters":[{"name":"targetId"}],"preconditions":["target_reachable","target_exists","target_reachable"]})";

// Compares complete results, so each reason is tied to the members that go with it. Early refusals
// have empty arguments; later ones keep what was collected so far. The action appears once it is
// known, the target once there is one, and expectedType only for refusals about the target's kind
// or identity.
TEST(ActionValidation, EveryReasonWithItsMembers) {
  struct Case {
    const char* name;
    const char* action;
    // Trimmed before use, so blanks alone mean a missing action, even though the action itself was
    // passed.
    std::string_view id;
    // The JSON value false stands for no target here: the result has no target member and the
    // reason is missing_required_target.
    const char* target;
    // When label is missing and count is not a number, the reason names the missing one, but both
    // lists are filled. With only count wrong, the missing list is still written, as an empty
    // array.
    const char* supplied;
    // Supplies the companion's own id for the self-target check, which ignores case: Dog-1 is
    // refused against dog-1.
    const char* snapshot;
    // A std::string and not a pointer, because most expected texts are joined at run time from the
    // action's own JSON.
    std::string expected;
  };
  // Joining with + needs a std::string on one side, since two character arrays can't be added.
  const std::string go(kGo);
  // Two rows show how specific the refusals are. An actor offered where an object is declared gets
  // target_is_actor, not the general target_type_mismatch. An item that can only be carried in the
  // jaws is refused for pick_up with inventory_pickup as the expected type, although the declared
  // type is object.
  const Case cases[] = {
      {"missing action", kGo, "   ", R"({"id":"a"})", nullptr, "{}",
       R"({"ok":false,"reason":"missing_action","actionId":"","arguments":{}})"},
      {"unknown action", nullptr, " dog_fly ", R"({"id":"a"})", nullptr, "{}",
       R"({"ok":false,"reason":"unknown_action","actionId":"dog_fly","arguments":{}})"},
      {"missing required target", kGo, "go", "false", nullptr, "{}",
       R"({"ok":false,"reason":"missing_required_target","actionId":"go","action":)" + go + R"(,"arguments":{}})"},
      {"unresolved form target", kFetch, "f", R"({"id":"skyrim:form:0001306D"})", nullptr, "{}",
       R"({"ok":false,"reason":"unresolved_target","actionId":"f","action":)" + std::string(kFetch) +
           R"(,"arguments":{},"target":{"id":"skyrim:form:0001306D"}})"},
      {"missing and invalid argument", kMark, "m", R"({"id":"a"})", R"({"count":"many"})", "{}",
       R"({"ok":false,"reason":"missing_required_argument","actionId":"m","action":)" + std::string(kMark) +
           R"(,"arguments":{"targetId":"a"},"target":{"id":"a"},"missingArguments":["label"],"invalidArguments":["count"]})"},
      {"invalid argument keeps the target arguments", kMark, "m", R"({"id":"a","raw":{"targetEntityId":"e-1"}})",
       R"({"label":"x","count":"many"})", "{}",
       R"({"ok":false,"reason":"invalid_argument","actionId":"m","action":)" + std::string(kMark) +
           R"(,"arguments":{"targetId":"a","targetEntityId":"e-1","label":"x"},"target":{"id":"a","raw":{"targetEntityId":"e-1"}},"missingArguments":[],"invalidArguments":["count"]})"},
      {"self target", kGo, "go", R"({"id":"Dog-1"})", nullptr, R"({"companion":{"id":"dog-1"}})",
       R"({"ok":false,"reason":"self_target","actionId":"go","action":)" + go +
           R"(,"arguments":{"targetId":"Dog-1"},"target":{"id":"Dog-1"},"expectedType":"entity"})"},
      {"actor where an object is declared", kTake, "t", R"({"id":"a","kind":"actor"})", nullptr, "{}",
       R"({"ok":false,"reason":"target_is_actor","actionId":"t","action":)" + std::string(kTake) +
           R"(,"arguments":{"targetId":"a"},"target":{"id":"a","kind":"actor"},"expectedType":"object"})"},
      {"declared type mismatch", kHunt, "h", R"({"id":"a","kind":"item"})", nullptr, "{}",
       R"({"ok":false,"reason":"target_type_mismatch","actionId":"h","action":)" + std::string(kHunt) +
           R"(,"arguments":{"targetId":"a"},"target":{"id":"a","kind":"item"},"expectedType":"actor"})"},
      {"fetch-only target", kTake, "t", R"({"id":"a","kind":"item","tags":["jaw_carry"]})", nullptr, "{}",
       R"({"ok":false,"reason":"fetch_only_target","actionId":"t","action":)" + std::string(kTake) +
           R"(,"arguments":{"targetId":"a"},"target":{"id":"a","kind":"item","tags":["jaw_carry"]},"expectedType":"inventory_pickup"})"},
      {"precondition failed twice", kSniff, "s", R"({"id":"a","reachable":false})", nullptr, "{}",
       R"({"ok":false,"reason":"precondition_failed","actionId":"s","action":)" + std::string(kSniff) +
           R"(,"arguments":{"targetId":"a"},"target":{"id":"a","reachable":false},"failedPreconditions":["target_reachable","target_reachable"]})"},
      {"valid", kGo, " go ", R"({"id":"a","position":{"x":1,"y":2.5,"z":-3}})", nullptr, "{}",
       R"({"ok":true,"reason":"valid","actionId":"go","action":)" + go +
           R"(,"arguments":{"targetId":"a","targetX":1.0,"targetY":2.5,"targetZ":-3.0},"target":{"id":"a","position":{"x":1,"y":2.5,"z":-3}}})"},
  };
  // In the valid case the coordinates are written to the arguments as floating-point numbers, 1
  // becoming 1.0, while the target member keeps the numbers as they came.
  for (const Case& c : cases) {
    EXPECT_EQ(validate(c.action, c.id, c.target, c.supplied, "{}", u"", c.snapshot), c.expected) << c.name;
  }
}

// Shows which ids count as a real target and which arguments are derived from it. A form reference
// has exactly eight hex digits and is refused for fetch but accepted for go_to; with nine digits
// it is an ordinary id.
TEST(ActionValidation, TargetResolutionAndArguments) {
  struct Case {
    const char* name;
    const char* action;
    const char* target;
    const char* expected;  // "arguments" of an accepted result, else the reason
  };
  // A surface id needs a position, at the top level or under raw, with coordinates up to 10000000
  // either way, the limit included. Placeholder ids such as unknown and none need some other
  // identity, and a name alone is not enough. The base id is read as hex: 0001306D is 65536 +
  // 12397 = 77933.
  const Case cases[] = {
      {"nine hex digits are not a form reference", kFetch, R"({"id":"skyrim:form:0001306D1"})",
       R"({"targetId":"skyrim:form:0001306D1"})"},
      {"form reference outside eat, fetch and pick-up", kGo, R"({"id":"skyrim:form:0001306D"})",
       R"({"targetId":"skyrim:form:0001306D"})"},
      {"surface without position", kGo, R"({"id":"SURFACE:floor"})", "unresolved_target"},
      {"surface too far out", kGo, R"({"id":"surface:floor","position":{"x":20000000,"y":0,"z":0}})", "unresolved_target"},
      {"surface at the coordinate limit", kGo, R"({"id":"surface:floor","position":{"x":10000000,"y":-10000000,"z":0}})",
       R"({"targetId":"surface:floor","targetX":10000000.0,"targetY":-10000000.0,"targetZ":0.0})"},
      {"raw position", kGo, R"({"id":"surface:floor","raw":{"position":{"x":1,"y":2,"z":3}}})",
       R"({"targetId":"surface:floor","targetX":1.0,"targetY":2.0,"targetZ":3.0})"},
      {"unknown id with a base form", kGo, R"({"id":"unknown","baseId":"0001306D"})",
       R"({"targetId":"unknown","targetBaseId":77933})"},
      {"placeholder id without identity", kGo, R"({"id":"none","name":"thing"})", "unresolved_target"},
      {"entity id equal to the target id is left out", kGo, R"({"id":"a","entityId":"a"})", R"({"targetId":"a"})"},
      {"raw entity id", kGo, R"({"id":"a","raw":{"entityId":"e-9"}})", R"({"targetId":"a","targetEntityId":"e-9"})"},
  };
  for (const Case& c : cases) {
    // The id passed is x although the actions call themselves go and f. Acceptance shows that the
    // two are not compared.
    const Json result = Json::parse(validate(c.action, "x", c.target, nullptr));
    const std::string got = result["ok"] == true ? result["arguments"].dump() : result["reason"].get<std::string>();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Calls convert_argument directly, without a target or preconditions. It either stores the
// converted value under the parameter's name or adds that name to one of the two lists.
TEST(ActionValidation, ArgumentConversions) {
  struct Case {
    const char* name;
    const char* parameter;
    const char* value;
    // Written as dumped JSON, so a stored string shows its quotes: the number 5 for a string
    // parameter becomes "5", while an integer stays bare.
    const char* stored;  // null when invalid
  };
  // Integers are cut towards zero, so 7.9 gives 7 and -2.5 gives -2. The enum is tested after
  // conversion, which is why 3.4 is accepted for an enum of 3. Booleans take 0 or 1-style values
  // and known words, so 2 and maybe fail. An enum that is not an array is ignored, but an empty
  // one refuses everything.
  const Case cases[] = {
      {"true word with a capital", R"({"name":"p","type":"boolean"})", R"("True")", "true"},
      {"boolean 1", R"({"name":"p","type":"boolean"})", "1", "true"},
      {"boolean 2", R"({"name":"p","type":"boolean"})", "2", nullptr},
      {"boolean off", R"({"name":"p","type":"boolean"})", R"("off")", "false"},
      {"boolean other word", R"({"name":"p","type":"boolean"})", R"("maybe")", nullptr},
      {"integer text 7.9", R"({"name":"p","type":"integer"})", R"("7.9")", "7"},
      {"integer -2.5", R"({"name":"p","type":"integer"})", "-2.5", "-2"},
      {"integer object", R"({"name":"p","type":"integer"})", "{}", nullptr},
      {"integer true", R"({"name":"p","type":"integer"})", "true", "1"},
      {"number 2.5", R"({"name":"p","type":"number"})", "2.5", "2.5"},
      {"number 3", R"({"name":"p","type":"number"})", "3", "3"},
      {"number 1e19", R"({"name":"p","type":"number"})", "1e19", "1e+19"},
      {"number Infinity", R"({"name":"p","type":"number"})", R"("Infinity")", nullptr},
      {"string 5", R"({"name":"p","type":"string"})", "5", R"("5")"},
      {"string of spaces", R"({"name":"p","type":"string"})", R"("   ")", nullptr},
      {"no type is a string", R"({"name":"p"})", R"(" word ")", R"("word")"},
      {"null is never accepted", R"({"name":"p","type":"object"})", "null", nullptr},
      {"object type keeps a whole float as an integer", R"({"name":"p","type":"object"})", "4.0", "4"},
      {"object type keeps arrays", R"({"name":"p","type":"array"})", R"(["a",2])", R"(["a",2])"},
      {"enum is case-sensitive", R"({"name":"p","enum":["wag","shake"]})", R"("Wag")", nullptr},
      {"enum integer 3", R"({"name":"p","type":"integer","enum":[3]})", "3", "3"},
      {"enum integer 3 from 3.4", R"({"name":"p","type":"integer","enum":[3]})", "3.4", "3"},
      {"empty enum accepts nothing", R"({"name":"p","enum":[]})", R"("x")", nullptr},
      {"enum that is not an array", R"({"name":"p","enum":"x"})", R"("y")", R"("y")"},
  };
  for (const Case& c : cases) {
    // Made afresh for each case, since a value or name left over from the previous row would hide
    // a failure.
    Json arguments = Json::object();
    std::vector<std::string> missing, invalid;
    const Json supplied = {{"p", Json::parse(c.value)}};
    convert_argument(Json::parse(c.parameter), &supplied, arguments, missing, invalid);
    EXPECT_TRUE(missing.empty()) << c.name;
    if (c.stored == nullptr) {
      // A refused value is reported by name and nothing is stored, so no half-converted argument
      // can reach the result.
      EXPECT_EQ(invalid, std::vector<std::string>{"p"}) << c.name;
      EXPECT_EQ(arguments.dump(), "{}") << c.name;
    } else {
      EXPECT_TRUE(invalid.empty()) << c.name;
      EXPECT_EQ(arguments["p"].dump(), c.stored) << c.name;
    }
  }
  // Missing: only a required parameter is reported, and no default is written.
  Json arguments = {{"p", "computed"}};
  std::vector<std::string> missing, invalid;
  const Json none = Json::object();
  // The arguments already hold a value for p, yet p is reported as missing: what counts is the
  // supplied object. The earlier value is left in place. The second call adds nothing, because q
  // is not required.
  convert_argument(Json::parse(R"({"name":"p","required":true})"), &none, arguments, missing, invalid);
  convert_argument(Json::parse(R"({"name":"q"})"), &none, arguments, missing, invalid);
  EXPECT_EQ(missing, std::vector<std::string>{"p"});
  EXPECT_EQ(arguments.dump(), R"({"p":"computed"})");
}

// An actor that is neither hostile nor prey may be attacked only on a clear order from the player.
// The context must allow it, mark the target as explicit and reach the confidence its strategy
// demands.
TEST(ActionValidation, AttackPermissionOnNeutralTargets) {
  const char* attack = R"({"id":"dog_attack","semantic":"attack","parameters":[{"name":"targetId","type":"actor","required":true}],"preconditions":["target_attackable"]})";
  // Alive but neither hostile nor tagged as prey, so the outcome rests on the context alone.
  const char* deer = R"({"id":"deer-1","kind":"actor","isAlive":true})";
  struct Case {
    const char* name;
    const char* target;
    // The limit depends on how the target was found: 0.75 for lookTarget and pointing, 0.68 for
    // nearbyActors, both included. Full confidence does not make up for allowed or explicitTarget
    // being false.
    const char* context;
    const char* expected;  // arguments, or the reason
  };
  // Accepted neutral targets are marked in the arguments, and the second mark tells an order by
  // the player from hunted prey. A living hostile gets no marks. Hostility without isAlive is not
  // enough, and the owned tag takes away the freedom to hunt prey.
  const Case cases[] = {
      {"strong strategy at 0.75", deer,
       R"({"allowed":true,"strategy":"lookTarget","confidence":0.75,"explicitTarget":true})",
       R"({"targetId":"deer-1","targetWasNeutral":true,"playerOrderedNeutralAttack":true})"},
      {"strong strategy at 0.74", deer,
       R"({"allowed":true,"strategy":"pointing","confidence":0.74,"explicitTarget":true})", "precondition_failed"},
      {"nearby strategy at 0.68", deer,
       R"({"allowed":true,"strategy":"nearbyActors","confidence":0.68,"explicitTarget":true})",
       R"({"targetId":"deer-1","targetWasNeutral":true,"playerOrderedNeutralAttack":true})"},
      {"nearby strategy at 0.67", deer,
       R"({"allowed":true,"strategy":"nearbyActors","confidence":0.67,"explicitTarget":true})", "precondition_failed"},
      {"not allowed", deer, R"({"allowed":false,"strategy":"lookTarget","confidence":1,"explicitTarget":true})",
       "precondition_failed"},
      {"not explicit", deer, R"({"allowed":true,"strategy":"lookTarget","confidence":1,"explicitTarget":false})",
       "precondition_failed"},
      {"living hostile needs no permission", R"({"id":"wolf-1","kind":"actor","isAlive":true,"isHostile":true})", "{}",
       R"({"targetId":"wolf-1"})"},
      {"hostile without isAlive", R"({"id":"wolf-1","kind":"actor","isHostile":true})", "{}", "precondition_failed"},
      {"hunted prey", R"({"id":"hare-1","kind":"actor","isAlive":true,"tags":["prey"]})", "{}",
       R"({"targetId":"hare-1","targetWasNeutral":true,"huntedPrey":true})"},
      {"owned prey", R"({"id":"hen-1","kind":"actor","isAlive":true,"tags":["prey","owned"]})", "{}",
       "precondition_failed"},
  };
  for (const Case& c : cases) {
    const Json result = Json::parse(validate(attack, "dog_attack", c.target, nullptr, c.context));
    const std::string got = result["ok"] == true ? result["arguments"].dump() : result["reason"].get<std::string>();
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Only the attack may be ordered on a neutral target.
  const char* other = R"({"id":"dog_bite","semantic":"attack","parameters":[{"name":"targetId"}],"preconditions":["target_attackable"]})";
  // The semantic and the precondition are the same as for dog_attack and the permission is as
  // strong as it can be, yet the order does not count for this action.
  const Json result = Json::parse(validate(other, "dog_bite", deer, nullptr,
                                           R"({"allowed":true,"strategy":"lookTarget","confidence":1,"explicitTarget":true})"));
  EXPECT_EQ(result["reason"], "precondition_failed");
}

// The semantic brings its own demand on the target's kind, apart from any declared parameter type.
// A refusal names the kind that was wanted.
TEST(ActionValidation, KindChecksBySemantic) {
  struct Case {
    const char* name;
    const char* semantic;
    const char* target;
    const char* expected;  // "" when the target fits
  };
  // Kinds are compared without regard to case. Some tags outweigh others: item cancels lootable
  // but not corpse, and scroll makes a book usable.
  const Case cases[] = {
      {"loot of a capitalised container", "loot", R"({"id":"a","kind":"Container"})", ""},
      {"loot of an item tagged lootable", "loot", R"({"id":"a","tags":["item","lootable"]})", "container_or_corpse"},
      {"loot of an item tagged corpse", "loot", R"({"id":"a","tags":["item","corpse"]})", ""},
      {"eat of a mushroom", "eat", R"({"id":"a","tags":["fungus"]})", ""},
      {"eat of a rock", "eat", R"({"id":"a","kind":"object"})", "edible_object"},
      {"use of a scroll that is also a book", "use", R"({"id":"a","tags":["book","scroll"]})", ""},
      {"use of a book", "use", R"({"id":"a","tags":["book"]})", "usable_entity"},
  };
  for (const Case& c : cases) {
    // The parameter list is empty, so the outcome can't come from a declared target type.
    const std::string action = std::string(R"({"id":"x","semantic":")") + c.semantic + R"(","parameters":[]})";
    const Json result = Json::parse(validate(action.c_str(), "x", c.target, nullptr));
    const std::string got = result["ok"] == true ? "" : result["expectedType"].get<std::string>();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// For give and drop the target of the result is the item, not the actor or container the caller
// passed. The item comes from what the companion holds or carries, chosen by name, by kind or by
// default.
TEST(ActionValidation, InventoryActions) {
  // The target is optional here and required in the next action, which decides what happens when
  // no single item is chosen: this one is accepted with a null target, the other refused.
  const char* give = R"({"id":"give","semantic":"give_item","parameters":[{"name":"targetId","required":false}],"preconditions":["carrying_item"]})";
  const char* give_required = R"({"id":"give","semantic":"give_item","parameters":[{"name":"targetId","required":true}]})";
  const char* drop = R"({"id":"drop","semantic":"drop_object","parameters":[],"preconditions":["carrying_item"]})";
  // The item has both an id and an entity id, to show which of them is written as targetId:
  // e-apple, the entity id. The held stick has only an id, so that one is used.
  const char* inventory =
      R"({"companion":{"inventory":{"items":[{"id":"apple-1","name":"Apple","count":2,"pickupOrder":1,"entityId":"e-apple"}]}}})";  // the entity id is the item's id
  struct Case {
    const char* name;
    const char* action;
    const char* supplied;
    // Stands in for the name when the supplied arguments have no targetName.
    std::u16string_view named;
    const char* snapshot;
    const char* expected;  // "arguments"/"target" of an accepted result, else the reason
  };
  // A match replaces the wanted name by the item's real one, so the apples becomes Apple. Without
  // a match the wanted name stays in the arguments and the target is null. Asking for all matches,
  // or giving a kind without a name, also picks no single item, which is refused once the target
  // is required.
  const Case cases[] = {
      {"nothing named, nothing carried", give, nullptr, u"", "{}", R"({} null)"},
      {"a name that matches nothing", give, R"({"targetName":"sword"})", u"", inventory, R"({"targetName":"sword"} null)"},
      {"a named item", give, R"({"targetName":"the apples"})", u"", inventory,
       R"({"targetId":"e-apple","targetName":"Apple"} {"id":"apple-1","name":"Apple","count":2,"pickupOrder":1,"entityId":"e-apple"})"},
      {"the named-target text", give, nullptr, u"apple", inventory,
       R"({"targetId":"e-apple","targetName":"Apple"} {"id":"apple-1","name":"Apple","count":2,"pickupOrder":1,"entityId":"e-apple"})"},
      {"all matches, optional target", give, R"({"allMatches":true})", u"", inventory, R"({} null)"},
      {"all matches, required target", give_required, R"({"allMatches":true})", u"", inventory, "missing_required_target"},
      {"a kind but no name, required target", give_required, R"({"itemTypes":"food"})", u"", inventory,
       "missing_required_target"},
      {"drop with nothing carried", drop, nullptr, u"", "{}", "precondition_failed"},
      {"drop while holding something", drop, nullptr, u"",
       R"({"companion":{"heldObject":{"hasObject":true,"id":"stick-1","name":"Stick"}}})",
       R"({"targetId":"stick-1","targetName":"Stick"} {"hasObject":true,"id":"stick-1","name":"Stick"})"},
  };
  for (const Case& c : cases) {
    // The same chest is passed as the target in every row and must not turn up in any result.
    const Json result = Json::parse(validate(c.action, "give", R"({"id":"chest-1"})", c.supplied, "{}", c.named, c.snapshot));
    // The target is printed after the arguments, as the word null when no item was picked, so one
    // text covers both.
    const std::string got = result["ok"] == true ? result["arguments"].dump() + " " + result["target"].dump()
                                                 : result["reason"].get<std::string>();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Follows the item choice from the inside out: first the words of a name, then the score of one
// item, then the test of its kind, and at last the pick from a whole snapshot.
TEST(InventoryItems, WordsScoresAndChoice) {
  struct Words {
    std::u16string_view text;
    std::vector<std::u16string> words;
  };
  // Filler words are dropped and plurals cut back: berries to berry, axes to axe. Glass and bus
  // keep their final s. Dog's loses only the s and keeps the apostrophe, and a text made of filler
  // words gives an empty list.
  const Words words[] = {{u"the apples", {u"apple"}}, {u"Berries", {u"berry"}}, {u"glass", {u"glass"}},
                         {u"axes", {u"axe"}},         {u"bus", {u"bus"}},       {u"  my  Dog's bones ", {u"dog'", u"bone"}},
                         {u"a this that it me some", {}}};
  for (const Words& w : words) EXPECT_EQ(item_words(w.text), w.words) << utf16_to_utf8(w.text);

  const Json apple = Json::parse(R"({"name":"Apple"})");
  const Json green = Json::parse(R"({"name":"Green Apple"})");
  const Json pine = Json::parse(R"({"name":"Pineapple"})");
  const Json none_left = Json::parse(R"({"name":"Apple","count":0})");
  // An exact name scores 21 and a name with an extra word 11, so Apple beats Green Apple when
  // apple is wanted. Whole words are compared, which leaves Pineapple at 0, and a count of 0 rules
  // out even an exact name.
  EXPECT_EQ(inventory_item_score(&apple, u"apple"), 21);
  EXPECT_EQ(inventory_item_score(&green, u"apple"), 11);
  EXPECT_EQ(inventory_item_score(&pine, u"apple"), 0);
  EXPECT_EQ(inventory_item_score(&none_left, u"apple"), 0);

  struct Kind {
    const char* name;
    const char* item;
    std::u16string_view kind;
    bool matches;
  };
  // A declared kind settles the matter, so a weapon called Bread Knife is no food. The name is
  // consulted when no kind is declared. Plurals are mapped on the item's side alone: an item of
  // kind weapons matches Weapon, but a wish for weapons does not match the kind weapon.
  const Kind kinds[] = {
      {"declared kind wins over the name", R"({"kind":"weapon","name":"Bread Knife"})", u"food", false},
      {"greatsword by the weapon rule", R"({"name":"Iron Greatsword"})", u"weapon", true},
      {"sword by the noun table", R"({"name":"Iron Sword"})", u"weapon", true},
      {"wanted kind is not mapped", R"({"kind":"weapon"})", u"weapons", false},
      {"wanted kind trimmed and lower-cased", R"({"kind":"weapons"})", u" Weapon ", true},
      {"empty kind matches all", R"({"kind":"potion"})", u"", true},
      {"tag alias", R"({"tags":["potions"]})", u"potion", true},
  };
  for (const Kind& k : kinds) {
    const Json item = Json::parse(k.item);
    EXPECT_EQ(item_matches_kind(&item, k.kind), k.matches) << k.name;
  }

  struct Choice {
    const char* name;
    const char* snapshot;
    const char* supplied;
    std::u16string_view wanted;
    std::u16string_view kind;
    // Ids are unique within a snapshot, so this tells apart items that share a name.
    const char* chosen;  // the chosen item's "id", "all" or "none"
  };
  // Apple is both held and in the bag with the same name, which gives equal scores. The held one
  // has to win although the other has a pickup order.
  const char* held_and_bag =
      R"({"companion":{"heldObject":{"hasObject":true,"id":"held","name":"Apple"},"inventory":{"items":[
          {"id":"a","name":"Apple","pickupOrder":9},{"id":"b","name":"Bread","pickupOrder":3,"kind":"food"}]}}})";
  // The two entries with the highest pickup orders, 20 and 30, have counts of 0 and -1 and must be
  // passed over. Two others share order 7, where the first listed is taken, and k0 has neither an
  // order nor a count.
  const char* bag = R"({"companion":{"inventory":{"items":[
          {"id":"k3","name":"Cheese","pickupOrder":3},{"id":"k7a","name":"Meat","pickupOrder":7},
          {"id":"k7b","name":"Bread","pickupOrder":7},{"id":"k0","name":"Apple"},
          {"id":"gone","name":"Apple Pie","pickupOrder":20,"count":0},{"id":"neg","name":"Apple","pickupOrder":30,"count":-1}]}}})";
  // A name that scores nowhere gives no item; it does not fall back to the held or latest one. A
  // kind without a name means all matches, even with something in the mouth.
  const Choice choices[] = {
      {"all matches even when holding", held_and_bag, R"({"allMatches":true})", u"", u"", "all"},
      {"a kind and no name", held_and_bag, nullptr, u"", u"food", "all"},
      {"no name: the held object", held_and_bag, nullptr, u"", u"", "held"},
      {"held object wins the tie", held_and_bag, nullptr, u"apple", u"", "held"},
      {"no name: first of the highest pickup order", bag, nullptr, u"", u"", "k7a"},
      {"named: counts of 0 and -1 are skipped", bag, nullptr, u"apple", u"", "k0"},
      {"named: nothing scores", bag, nullptr, u"sword", u"", "none"},
  };
  for (const Choice& c : choices) {
    const Json snapshot = Json::parse(c.snapshot);
    const Json supplied = parse_or_none(c.supplied);
    const InventorySelection s =
        select_inventory_item(snapshot, c.supplied != nullptr ? &supplied : nullptr, c.wanted, c.kind);
    // All matches is tested first because the item pointer is null in that case as well, and would
    // read as none.
    const std::string got = s.all_matches ? "all" : s.item == nullptr ? "none" : (*s.item)["id"].get<std::string>();
    EXPECT_EQ(got, c.chosen) << c.name;
    // The two outcomes exclude each other, so a caller never has to decide which one to follow.
    EXPECT_FALSE(s.all_matches && s.item != nullptr) << c.name;
  }
}

}  // namespace
}  // namespace quorin::game::commands

namespace quorin::game::commands {
namespace {

// Every input is well-formed JSON with the wrong shape, so an exception can't come from parsing
// and must come from the validation or the dump. All 5 * 4 * 3 * 2 = 120 combinations run, because
// one bad part may only matter after another has been accepted.
TEST(ActionValidation, HostileShapesNeverThrow) {
  const char* actions[] = {"[1]", "7", R"({"parameters":{"a":1},"preconditions":"x"})",
                           R"({"semantic":"give_item","parameters":[7,null,{"name":{"x":1}},{"name":"n","enum":{}}],"preconditions":[1,null,{}]})",
                           R"({"semantic":"use","parameters":[{"name":"targetId","required":"yes"},{"name":"p","type":"integer"}]})"};
  // Covers an object as the id, an array as the position, and coordinates given as text too large
  // for a double, as null and as a boolean.
  const char* targets[] = {"[]", R"({"id":{"a":[1]},"position":[1,2,3],"raw":7})",
                           R"({"id":"surface:x","position":{"x":"1e999","y":null,"z":true}})", R"({"name":7,"tags":"book"})"};
  // 1e300 and -1e300 lie far outside any 64-bit integer, and the use action declares p as an
  // integer, so the conversion has to deal with the range before it casts.
  const char* supplied[] = {"7", R"({"p":1e300,"n":[],"targetName":{"a":1},"itemTypes":[1,2],"allMatches":"yes"})",
                            R"({"p":-1e300})"};
  // Includes inventory entries that are a number, a null and an object whose count is text, so the
  // item search meets each of them.
  const char* snapshots[] = {"[]", R"({"companion":{"heldObject":[],"inventory":{"items":[7,null,{"count":"x"}]}}})"};
  for (const char* a : actions) {
    for (const char* t : targets) {
      for (const char* s : supplied) {
        for (const char* snapshot : snapshots) {
          // The confidence in the context is a word instead of a number. The three texts printed
          // on failure identify the combination except for the snapshot.
          EXPECT_NO_THROW(validate(a, "x", t, s, R"({"confidence":"high"})", u"thing", snapshot)) << a << t << s;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorin::game::commands
