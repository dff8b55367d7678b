/*
 * Runs command steps against small game worlds and checks which entity is chosen, by which
 * strategy and with what confidence. A Turn holds the world together with a context that remembers
 * entities, thrown items and the clock; a test sets these up first, because the resolver reads
 * them when it is called. Explicit ids are tried before the hint, and the hint's strategy or kind
 * then leads to looking, pointing, held items, pronouns, quests or names. The last test starts
 * from plain utterances and goes through classification before resolving.
 */
#include "game/grounding/step_target.h"
#include "game/intent/fast_classification.h"
#include "game/intent/grounded_command.h"

#include "grounding_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::game::grounding {
namespace {

// The parsed step is a temporary that ends with the call, so the record in out has to own what it
// reports.
Json resolve(Turn& turn, const std::string& step) {
  Json out;
  resolve_step_target(out, turn.request, parse(step));
  return out;
}

// "target-id strategy confidence", the parts a caller acts on.
std::string brief(const Json& r) {
  // A dash stands for a null target and a question mark for a target without an id. The id is read
  // as a string, which is why the numeric id 7 has to arrive in the record as text.
  std::string id = "-";
  if (r["target"].is_object()) id = r["target"].value("id", std::string("?"));
  // dump is used for the confidence because it keeps 0.0 and 0 apart, so the number's type is
  // compared along with its value.
  return id + " " + r["strategy"].get<std::string>() + " " + r["confidence"].dump();
}

// The step is a std::string so that rows can also be put together at run time, as the sniff helper
// does.
struct Row {
  const char* name;
  std::string step;
  std::string expected;
};

// The rows share one turn, so whatever a step left behind in its context would reach the rows
// after it. A failed row is reported by name and the remaining ones still run.
void check_rows(Turn& turn, std::initializer_list<Row> rows) {
  for (const Row& row : rows) EXPECT_EQ(brief(resolve(turn, row.step)), row.expected) << row.name;
}

// The pointing confidence of 0.9 lies above the 0.82 cap, the guard is nearer than the bandit but
// carries no enemy tag, and the lantern has a number as its id. The rows below depend on these
// details.
const char* kRoom = R"({
  "player": {"id": "player", "name": "Ada"},
  "companion": {"id": "dog", "name": "Rex"},
  "focus": {"lookTarget": {"id": "barrel", "name": "Barrel", "kind": "object", "distance": 40},
            "pointing": {"target": {"id": "crate", "name": "Crate", "kind": "object"}, "confidence": 0.9},
            "heldItem": {"id": "apple", "name": "Apple", "kind": "item"}},
  "actors": {"nearby": [{"id": "bandit", "name": "Bandit", "kind": "actor", "tags": ["enemy"], "distance": 300},
                        {"id": "guard", "name": "Guard", "kind": "actor", "distance": 100}]},
  "objects": {"nearby": [{"id": "cabbage", "name": "Cabbage", "kind": "item", "distance": 60},
                         {"id": 7, "name": "Lantern", "kind": "item", "distance": 70}]},
  "quest": {"selected": {"id": "q1", "name": "Lost Ring", "objective": "Find the ring",
                         "target": {"id": "ring", "name": "Ring"}}}
})";

TEST(StepTarget, EachDispatchRowReachesItsStrategy) {
  Turn turn(kRoom);
  // Builds a step whose action puts no demand on the target's kind, so the hint alone decides the
  // outcome.
  const auto sniff = [](const std::string& hint) { return R"({"action": "dog_sniff", "targetHint": )" + hint + "}"; };
  // The strategy is tested before the kind: heldItem with kind pronoun still gives the apple.
  // Strategy names need exact letter case, kinds do not. Reaching the barrel through a pronoun
  // gives 0.82 instead of the 0.93 for a direct look. An attack passes over the barrel and the
  // nearer guard and takes the bandit, the one with the enemy tag. The deictic attack finds
  // nothing and reports the hint's own strategy, while an unknown strategy reports none.
  check_rows(turn, {
      {"look target", sniff(R"({"strategy": "lookTarget"})"), "barrel lookTarget 0.93"},
      {"pointing, capped", sniff(R"({"strategy": "pointing"})"), "crate pointing 0.82"},
      {"direction hint", sniff(R"({"strategy": "lookTarget_or_forward_direction"})"), "barrel lookTarget 0.93"},
      {"held item", sniff(R"({"strategy": "heldItem"})"), "apple heldItem 0.9"},
      {"held item row before the pronoun kind", sniff(R"({"strategy": "heldItem", "kind": "pronoun"})"),
       "apple heldItem 0.9"},
      {"pronoun kind", sniff(R"({"kind": "pronoun", "text": "it"})"), "barrel lookTarget 0.82"},
      {"discourse strategy", sniff(R"({"strategy": "discourseTarget_or_lookTarget"})"), "barrel lookTarget 0.82"},
      {"quest", sniff(R"({"strategy": "selectedQuest"})"), "- selectedQuest 0.9"},
      {"entity kind", sniff(R"({"kind": "entity", "text": "cabbage"})"), "cabbage nearbyEntities 0.68"},
      {"role kind", sniff(R"({"kind": "role", "text": "guard"})"), "guard nearbyActors 0.68"},
      {"unknown strategy", sniff(R"({"strategy": "somewhere"})"), "- none 0.0"},
      {"strategy in other letter case", sniff(R"({"strategy": "LookTarget"})"), "- none 0.0"},
      {"kind in capitals", sniff(R"({"kind": "PRONOUN"})"), "barrel lookTarget 0.82"},
      {"attack on attention: nearest hostile", R"({"intent": "attack", "targetHint": {"kind": "none"}})",
       "bandit nearbyActors 0.76"},
      {"attack with a pronoun goes to the pronoun group",
       R"({"intent": "attack", "targetHint": {"kind": "pronoun", "strategy": "discourseTarget_or_lookTarget"}})",
       "bandit nearbyActors 0.72"},
      {"attack with a deictic hint goes to the fallback",
       R"({"intent": "attack", "targetHint": {"kind": "deictic", "strategy": "discourseTarget_or_lookTarget"}})",
       "- discourseTarget_or_lookTarget 0.0"},
  });
}

TEST(StepTarget, RecordsSerialiseInMemberOrder) {
  Turn turn(kRoom);
  // An empty step and one that is not even an object give the same complete record, so a caller
  // can read the four members without checking for them.
  EXPECT_EQ(resolve(turn, "{}").dump(), R"({"target":null,"confidence":0.0,"strategy":"none","candidates":[]})");
  EXPECT_EQ(resolve(turn, "[1, 2]").dump(), R"({"target":null,"confidence":0.0,"strategy":"none","candidates":[]})");
  const std::string barrel = turn.at("focus", "lookTarget")->dump();
  // The expected text is built from the turn's own entity, so the record must carry it whole, both
  // as target and as candidate.
  EXPECT_EQ(resolve(turn, R"({"action": "dog_sniff", "targetHint": {"strategy": "lookTarget"}})").dump(),
            R"({"target":)" + barrel + R"(,"confidence":0.93,"strategy":"lookTarget","candidates":[)" + barrel + "]}");
  const std::string crate = turn.at("focus", "pointing", "target")->dump();
  // The pointing branch writes rejectedTarget even when it succeeds, as null; the look branch
  // above leaves the member out.
  EXPECT_EQ(resolve(turn, R"({"action": "dog_sniff", "targetHint": {"strategy": "pointing"}})").dump(),
            R"({"target":)" + crate + R"(,"confidence":0.82,"strategy":"pointing","candidates":[)" + crate +
                R"(],"rejectedTarget":null})");
  // A fetch step cannot act on the looked-at actor: it is reported as rejected.
  Turn looking(R"({"focus": {"lookTarget": {"id": "guard", "name": "Guard", "kind": "actor"}}})");
  // The strategy stays lookTarget although nothing was chosen, which tells the caller where the
  // rejected guard came from.
  EXPECT_EQ(resolve(looking, R"({"action": "dog_fetch", "targetHint": {"strategy": "lookTarget"}})").dump(),
            R"({"target":null,"confidence":0.0,"strategy":"lookTarget","candidates":[],"rejectedTarget":)" +
                looking.at("focus", "lookTarget")->dump() + "}");
}

TEST(StepTarget, ExplicitIdsComeFirst) {
  Turn turn(kRoom);
  // Zero, false, null and blank ids count as not given, and the search moves on until it reaches
  // the guard in the step's own targetEntityId. An id that names nothing known, like unicorn, does
  // not end the search either: the hint gets its turn. This differs from an id that was known and
  // is gone, which the remembered targets below cover.
  check_rows(turn, {
      {"explicit id beats the hint", R"({"action": "dog_sniff", "targetId": "cabbage", "targetHint": {"strategy": "lookTarget"}})",
       "cabbage targetEntityId 0.96"},
      {"falsy ids are skipped",
       R"({"action": "dog_sniff", "targetHint": {"targetEntityId": 0, "entityId": false, "targetId": ""},
           "actionArguments": {"targetId": null}, "targetEntityId": "guard"})",
       "guard targetEntityId 0.96"},
      {"a number id is used as its text", R"({"action": "dog_sniff", "targetId": 7})", "7 targetEntityId 0.96"},
      {"a key naming nothing falls through to the hint", R"({"action": "dog_sniff", "targetId": "unicorn", "targetHint": {"strategy": "heldItem"}})",
       "apple heldItem 0.9"},
  });
}

TEST(StepTarget, BaseFormReferences) {
  // The look target's id has the form of a base form reference, so the same text can mean either
  // this entity or any placed item of that form. Three nearby cabbages share the form; the leek is
  // closest of all but has a different one.
  Turn turn(R"({
    "focus": {"lookTarget": {"id": "skyrim:form:0001a2b3", "name": "Cabbage", "kind": "item", "baseId": "0x0001A2B3"}},
    "objects": {"nearby": [{"id": "c300", "name": "Cabbage", "kind": "item", "baseId": "0x0001A2B3", "distance": 300},
                           {"id": "c120", "name": "Cabbage", "kind": "item", "baseId": "0x0001A2B3", "distance": 120},
                           {"id": "cfar", "name": "Cabbage", "kind": "item", "baseId": "0x0001A2B3"},
                           {"id": "leek", "name": "Leek", "kind": "item", "baseId": "0x0001A2B4", "distance": 10}]}
  })");
  // For fetching or picking up, the reference means the form, and the nearest placed item wins:
  // 120 beats 300, and the one without a distance comes after both. Case and leading zeros of the
  // digits do not matter, so 1a2b3 equals 0001A2B3. A well-formed reference with nothing placed
  // ends the search with its own strategy. Nine digits are not taken as a form reference, and a
  // sniff step skips this stage; both then find the look target by id.
  check_rows(turn, {
      {"nearest placed one of the form", R"({"intent": "fetch", "targetId": "skyrim:form:0001A2B3"})", "c120 baseFormRef 0.96"},
      {"pick-up action", R"({"action": "dog_pick_up", "targetId": "SKYRIM:FORM:1a2b3"})", "c120 baseFormRef 0.96"},
      {"form not placed", R"({"intent": "bring", "targetId": "skyrim:form:00000BAD"})", "- baseFormNotPlaced 0.0"},
      {"nine digits: the explicit key goes on", R"({"intent": "fetch", "targetId": "skyrim:form:00001A2B3"})",
       "skyrim:form:0001a2b3 targetEntityId 0.96"},
      {"other steps skip the stage", R"({"action": "dog_sniff", "intent": "inspect", "targetId": "skyrim:form:0001A2B3"})",
       "skyrim:form:0001a2b3 targetEntityId 0.96"},
  });
  // The other cabbages of the same form are not reported, so the choice does not look ambiguous to
  // the caller.
  EXPECT_EQ(resolve(turn, R"({"intent": "fetch", "targetId": "skyrim:form:0001A2B3"})")["candidates"].size(), 1u);
}

TEST(StepTarget, RememberedTargets) {
  Turn turn(R"({"objects": {"nearby": [{"id": "wolf2", "name": "Wolf", "kind": "actor", "baseId": "0x77", "distance": 50}]}})");
  // index_entity records things that are not in the nearby lists. The cabbage and wolf1 are
  // therefore known by id but not currently present.
  turn.context.index_entity(parse(R"({"id": "cab9", "name": "Cabbage", "kind": "item"})"));
  turn.context.index_entity(parse(R"({"id": "wolf1", "name": "Wolf", "kind": "actor", "baseId": "0x77"})"));
  // Here two living wolves share the base form of the remembered one, so neither can be taken for
  // it.
  Turn two(R"({"objects": {"nearby": [{"id": "wolf2", "name": "Wolf", "kind": "actor", "baseId": "0x77", "distance": 50},
                                       {"id": "wolf3", "name": "Wolf", "kind": "actor", "baseId": "0x77", "distance": 70}]}})");
  two.context.index_entity(parse(R"({"id": "wolf1", "name": "Wolf", "kind": "actor", "baseId": "0x77"})"));
  const Json both = resolve(two, R"({"action": "dog_sniff", "targetId": "wolf1"})");
  EXPECT_EQ(brief(both), "- targetEntityId 0.0");
  EXPECT_EQ(both["ambiguity"]["reason"], "multiple_live_identity_replacements");
  EXPECT_EQ(both["repair"]["evidence"], "ambiguous_same_base_form");
  // The repair holds the integer 0 while the record itself holds 0.0; the texts differ, so the
  // types matter to anyone comparing dumps.
  EXPECT_EQ(both["repair"]["confidence"].dump(), "0");
  turn.context.index_entity(parse(R"({"id": "cab8", "name": "Cabbage", "kind": "item", "reachable": false})"));
  // A remembered object is usable unless it is marked unreachable, and cab8 is not swapped for the
  // equally named cab9. The remembered wolf1 is replaced by wolf2 because exactly one nearby
  // entity has its base form 0x77.
  check_rows(turn, {
      {"unreachable remembered object", R"({"intent": "fetch", "targetId": "cab8"})", "- targetEntityId 0.0"},
      {"fresh remembered object", R"({"intent": "fetch", "targetId": "cab9"})", "cab9 recentTargetId 0.88"},
      {"same base form nearby", R"({"action": "dog_sniff", "targetId": "wolf1"})", "wolf2 targetEntityId 0.9"},
  });
  EXPECT_EQ(resolve(turn, R"({"intent": "fetch", "targetId": "cab9"})")["repair"].dump(),
            R"({"type":"recent_target_continuity","original":"cab9","interpreted":"Cabbage","targetId":"cab9",)"
            R"("evidence":"fresh_recent_object","confidence":0.88})");
  // The same cabbage handed in as an argument was not remembered: no live replacement.
  EXPECT_EQ(resolve(turn, R"({"intent": "fetch", "actionArguments": {"targetEntity": {"id": "cab9", "name": "Cabbage", "kind": "item"}}})").dump(),
            R"({"target":null,"confidence":0.0,"strategy":"targetEntityId","candidates":[],"repair":)"
            R"({"type":"stale_target_identity_remap","original":"cab9","interpreted":"","evidence":)"
            R"("no_current_identity_replacement","confidence":0}})");
  // A hostile mentioned moments ago is still attacked; an older mention is not.
  Turn grace(R"({"objects": {"nearby": []}})");
  // The orc is never listed nearby, so the outcome depends on how long ago it was recorded.
  grace.context.index_entity(parse(R"({"id": "orc", "name": "Orc", "kind": "actor", "tags": ["enemy"]})"));
  // The clock is moved without recording the orc again. At 4000 it may still be attacked, at 7000
  // it may not, so the limit lies between these two ages.
  grace.context.set_now(4000);
  EXPECT_EQ(brief(resolve(grace, R"({"intent": "attack", "targetId": "orc"})")), "orc recentHostileGrace 0.9");
  grace.context.set_now(7000);
  EXPECT_EQ(brief(resolve(grace, R"({"intent": "attack", "targetId": "orc"})")), "- targetEntityId 0.0");
  // With this source the entity in the arguments is taken as it stands at 0.96. Without the
  // source, the same entity was treated as stale just above.
  EXPECT_EQ(brief(resolve(turn, R"({"intent": "fetch", "source": "active_plan_trigger",
      "actionArguments": {"targetEntity": {"id": "cab9", "name": "Cabbage", "kind": "item"}}})")),
            "cab9 targetEntityId 0.96");
}

TEST(StepTarget, LookPointingAndHeldHints) {
  // The player looks at a chair while a book lies nearby, which sets the gaze against the verb.
  Turn reading(R"({"focus": {"lookTarget": {"id": "chair", "name": "Chair", "kind": "furniture"}},
                   "objects": {"nearby": [{"id": "journal", "name": "Journal", "kind": "book", "distance": 90}]}})");
  const std::string read_this =
      R"({"intent": "inspect", "rawText": "read this", "targetHint": {"strategy": "lookTarget", "text": "this"}})";
  const Json r = resolve(reading, read_this);
  // Reading needs a book, so the journal replaces the chair at a lower confidence of 0.82. The
  // chair stays as second candidate, and without a book nearby the look target is kept at 0.93.
  EXPECT_EQ(brief(r), "journal closestBook 0.82");
  EXPECT_EQ(r["candidates"][1]["id"], "chair");
  Turn no_book(R"({"focus": {"lookTarget": {"id": "chair", "name": "Chair", "kind": "furniture"}}})");
  EXPECT_EQ(brief(resolve(no_book, read_this)), "chair lookTarget 0.93");

  Turn low(R"({"focus": {"pointing": {"target": {"id": "crate", "name": "Crate", "kind": "object"}, "confidence": 0.6}}})");
  // 0.82 is a cap, not a fixed value: a weaker pointing confidence of 0.6 passes through
  // unchanged.
  EXPECT_EQ(brief(resolve(low, R"({"action": "dog_sniff", "targetHint": {"strategy": "pointing"}})")), "crate pointing 0.6");
  // This pointing record names a refId that matches no entity, and the looked-at surface then
  // stands in for it at 0.6.
  Turn by_ref(R"({"focus": {"pointing": {"kind": "object", "refId": "gone"}, "lookSurface": {"id": "surface:floor:1"}}})");
  // A pointing record the snapshot drops (nothing named) gives no surface fallback.
  Turn dropped(R"({"focus": {"pointing": {"target": "x"}, "lookSurface": {"id": "surface:floor:1"}}})");
  EXPECT_EQ(brief(resolve(by_ref, R"({"targetHint": {"strategy": "pointing"}})")), "surface:floor:1 pointing 0.6");
  EXPECT_EQ(brief(resolve(dropped, R"({"targetHint": {"strategy": "pointing"}})")), "- pointing 0.0");

  Turn surfaces(R"({"focus": {"lookSurface": {"id": "surface:floor:1", "confidence": 0.64}}})");
  Turn bare_surface(R"({"focus": {"lookSurface": {"id": "surface:floor:1"}}})");
  // The surface's own confidence is used when it has one; 0.78 is the default.
  EXPECT_EQ(brief(resolve(surfaces, R"({"targetHint": {"strategy": "lookTarget"}})")), "surface:floor:1 lookSurface 0.64");
  EXPECT_EQ(brief(resolve(bare_surface, R"({"targetHint": {"strategy": "lookTarget"}})")), "surface:floor:1 lookSurface 0.78");
  // The game's confidence is a number in [0, 1]; anything else counts as none given.
  const std::pair<const char*, const char*> confidences[] = {
      {"0", "0.0"},         {"1", "1.0"},        {"0.5", "0.5"},     {"5", "0.78"},      {"-0.1", "0.78"},
      {"1.0000001", "0.78"}, {"\"high\"", "0.78"}, {"\"0.5\"", "0.78"}, {"true", "0.78"}, {"[0.5]", "0.78"},
      {"null", "0.78"}};
  for (const auto& [given, expected] : confidences) {
    // The value is pasted in as raw JSON, so a case can supply any type and not just numbers.
    Turn surface(std::string(R"({"focus": {"lookSurface": {"id": "surface:floor:1", "confidence": )") + given + "}}}");
    EXPECT_EQ(brief(resolve(surface, R"({"targetHint": {"strategy": "lookTarget"}})")),
              std::string("surface:floor:1 lookSurface ") + expected)
        << given;
  }

  // Both hands are full, so a hint that does not say which hand cannot decide.
  Turn hands(R"({"player": {"hands": {"left": {"grabbedItem": {"id": "torch", "name": "Torch", "kind": "item"}},
                                      "right": {"grabbedItem": {"id": "mug", "name": "Mug", "kind": "item"}}}}})");
  // Neither item is guessed; both are returned as candidates together with the reason.
  const Json held = resolve(hands, R"({"action": "dog_sniff", "targetHint": {"strategy": "heldItem"}})");
  EXPECT_EQ(brief(held), "- heldItem 0.0");
  EXPECT_EQ(held["ambiguous"], true);
  EXPECT_EQ(held["ambiguity"]["reason"], "multiple_held_items");
  EXPECT_EQ(held["candidates"].size(), 2u);
  // The item is in the right hand. A hint for the left must not fall back to it.
  Turn empty_left(R"({"player": {"hands": {"right": {"grabbedItem": {"id": "mug", "kind": "item"}}}}})");
  EXPECT_EQ(brief(resolve(empty_left, R"({"action": "dog_sniff", "targetHint": {"strategy": "leftHeldItem"}})")),
            "- leftHeldItem 0.0");
  EXPECT_EQ(brief(resolve(hands, R"({"action": "dog_sniff", "targetHint": {"strategy": "leftHeldItem"}})")),
            "torch leftHeldItem 0.92");
  EXPECT_EQ(brief(resolve(hands, R"({"action": "dog_sniff", "targetHint": {"strategy": "rightHeldItem"}})")),
            "mug rightHeldItem 0.92");
}

TEST(StepTarget, DirectionHint) {
  // The look target's name is a bare hexadecimal reference, so it is an object without a proper
  // name. The pointed-at surface is put at the distance each case passes in.
  const auto world = [](const std::string& distance) {
    return R"({"focus": {"lookTarget": {"id": "marker", "name": "0x0001F00D", "kind": "object"},
                         "pointing": {"surface": {"id": "vr:point:12,5,0", "distance": )" + distance + "}}}}";
  };
  const std::string go_there = R"({"action": "dog_go_to", "rawText": "go there",
                                   "targetHint": {"strategy": "lookTarget_or_forward_direction"}})";
  Turn far(world("400"));
  const Json r = resolve(far, go_there);
  // For "there", the surface wins over the nameless marker. Its id vr:point:12,5,0 is rewritten to
  // surface:vr-point:12,5,0, and the next check wants the same text in targetEntityId.
  EXPECT_EQ(brief(r), "surface:vr-point:12,5,0 pointing 0.6");
  EXPECT_EQ(r["target"]["targetEntityId"], "surface:vr-point:12,5,0");
  EXPECT_TRUE(r["rejectedTarget"].is_null());
  // 150 is the smallest accepted distance: 149.9 gives no target and 150 does. When the point is
  // too near, the answer stays with pointing and does not go back to the marker.
  Turn near(world("149.9"));
  EXPECT_EQ(resolve(near, go_there).dump(),
            R"({"target":null,"confidence":0.0,"strategy":"pointing","candidates":[],"rejectedTarget":null})");
  Turn edge(world("150"));
  EXPECT_EQ(brief(resolve(edge, go_there)), "surface:vr-point:12,5,0 pointing 0.6");
  // 'over here' keeps the nameless marker as a candidate like any other.
  Turn here(world("400"));
  EXPECT_EQ(brief(resolve(here, R"({"action": "dog_go_to", "rawText": "go over here",
                                    "targetHint": {"strategy": "lookTarget_or_forward_direction"}})")),
            "marker lookTarget 0.93");

  Turn thrown(R"({"objects": {"nearby": []}})");
  // The stick has kind actor, which a fetch refuses for a look target. As a remembered thrown item
  // it is accepted all the same.
  thrown.context.remember_thrown_item(parse(R"({"id": "stick", "name": "Stick", "kind": "actor"})"));
  EXPECT_EQ(brief(resolve(thrown, R"({"intent": "fetch", "rawText": "get that",
                                      "targetHint": {"strategy": "lookTarget_or_forward_direction"}})")),
            "stick thrownItem 0.85");

  Turn actor(R"({"focus": {"lookTarget": {"id": "guard", "name": "Guard", "kind": "actor"}}})");
  // A fetch cannot act on the guard, and there is nothing else to choose. The record says which
  // entity was turned down.
  const Json rejected = resolve(actor, R"({"intent": "fetch", "targetHint": {"strategy": "lookTarget_or_forward_direction"}})");
  EXPECT_EQ(brief(rejected), "- lookTarget_or_forward_direction 0.0");
  EXPECT_EQ(rejected["rejectedTarget"]["id"], "guard");

  // With nothing looked at or pointed at, the name in the hint is the last resort, so the cabbage
  // is found among the nearby entities.
  Turn nothing(R"({"objects": {"nearby": [{"id": "cabbage", "name": "Cabbage", "kind": "item"}]}})");
  EXPECT_EQ(brief(resolve(nothing, R"({"action": "dog_sniff",
      "targetHint": {"strategy": "lookTarget_or_forward_direction", "kind": "entity", "text": "cabbage"}})")),
            "cabbage nearbyEntities 0.85");
}

TEST(StepTarget, PronounReferents) {
  // Two items are thrown at the same clock time, so "it" has no clear meaning and both come back
  // as candidates.
  Turn pair(R"({"objects": {"nearby": []}})");
  pair.context.remember_thrown_item(parse(R"({"id": "bone", "name": "Bone", "kind": "item"})"));
  pair.context.remember_thrown_item(parse(R"({"id": "sock", "name": "Sock", "kind": "item"})"));
  const Json two = resolve(pair, R"({"intent": "fetch", "targetHint": {"kind": "pronoun", "text": "it"}})");
  EXPECT_EQ(brief(two), "- eventReferent 0.0");
  EXPECT_EQ(two["ambiguity"]["reason"], "multiple_event_referents");
  EXPECT_EQ(two["candidates"].size(), 2u);

  // The bandit is at once the combat target, the remembered target and a nearby actor. The
  // expected strategy shows that, for an attack, the combat target is asked first.
  Turn fighting(R"({"player": {"id": "player", "combatTargetEntityId": "bandit"},
                    "actors": {"nearby": [{"id": "bandit", "name": "Bandit", "kind": "actor", "gender": "male", "distance": 90}]}})");
  fighting.context.remember_target(parse(R"({"id": "bandit", "name": "Bandit", "kind": "actor", "gender": "male"})"));
  EXPECT_EQ(brief(resolve(fighting, R"({"intent": "attack", "targetHint": {"kind": "pronoun", "text": "him"}})")),
            "bandit playerCombatTarget 0.9");

  Turn thrown(R"({"objects": {"nearby": []}})");
  thrown.context.remember_target(parse(R"({"id": "ball", "name": "Ball", "kind": "item"})"));
  // The clock moves forward so that the throw is newer than the mention of the ball.
  thrown.context.set_now(2000);
  thrown.context.remember_thrown_item(parse(R"({"id": "stick", "name": "Stick", "kind": "item"})"));
  const Json it = resolve(thrown, R"({"intent": "fetch", "rawText": "get it", "targetHint": {"kind": "pronoun", "text": "it"}})");
  // The thrown stick is preferred to the remembered ball, and the evidence says the link came from
  // an item event. Without such an event, as in the next world, the remembered target answers at
  // the same 0.9.
  EXPECT_EQ(brief(it), "stick eventReferent 0.9");
  EXPECT_EQ(it["evidence"].dump(), R"({"source":"player_item_event","role":"theme"})");

  Turn remembered(R"({"objects": {"nearby": []}})");
  remembered.context.remember_target(parse(R"({"id": "ball", "name": "Ball", "kind": "item"})"));
  EXPECT_EQ(brief(resolve(remembered, R"({"intent": "fetch", "targetHint": {"kind": "pronoun", "text": "it"}})")),
            "ball discourseTarget 0.9");

  // 'her' does not fit a chair nor a female corpse for an attack; it does fit the corpse otherwise.
  Turn her(R"({"focus": {"lookTarget": {"id": "body", "name": "Body", "kind": "corpse", "gender": "Female"}}})");
  her.context.remember_target(parse(R"({"id": "chair", "name": "Chair", "kind": "furniture"})"));
  EXPECT_EQ(brief(resolve(her, R"({"action": "dog_sniff", "targetHint": {"kind": "pronoun", "text": "her"}})")),
            "body lookTarget 0.82");
  // With neither the chair nor the corpse acceptable, the record keeps the strategy
  // discourseTarget and a null target.
  EXPECT_EQ(brief(resolve(her, R"({"intent": "attack", "targetHint": {"kind": "pronoun", "text": "her"}})")),
            "- discourseTarget 0.0");

  Turn wolves(R"({"actors": {"nearby": [{"id": "w200", "name": "Wolf", "kind": "actor", "distance": 200},
                                        {"id": "w800", "name": "Wolf", "kind": "actor", "tags": ["enemy"], "distance": 800}]}})");
  // The wolf at 200 carries no enemy tag, so the attack goes to the tagged one although it is four
  // times as far away.
  EXPECT_EQ(brief(resolve(wolves, R"({"intent": "attack", "targetHint": {"kind": "pronoun", "text": "it"}})")),
            "w800 nearbyActors 0.72");
}

TEST(StepTarget, QuestReference) {
  // Without a selected quest the record still has a knowledge block that admits ignorance, so an
  // answer can be given instead of an error.
  Turn none(R"({})");
  EXPECT_EQ(resolve(none, R"({"targetHint": {"strategy": "selectedQuest"}})").dump(),
            R"({"target":null,"confidence":0.0,"strategy":"selectedQuest","candidates":[],"knowledge":)"
            R"({"domain":"quest","stance":"admit_unknown","confidence":0,"facts":[],"source":"world_state"}})");
  // Stage 0 is a real stage and must produce a fact; treating zero as absent would lose it. The
  // quest id stays a number in the metadata.
  Turn stage(R"({"quest": {"selected": {"id": 7, "stage": 0}}})");
  EXPECT_EQ(resolve(stage, R"({"targetHint": {"strategy": "selectedQuest"}})")["knowledge"].dump(),
            R"({"domain":"quest","stance":"honest","confidence":0.9,"facts":["Quest stage: 0."],)"
            R"("source":"world_state","metadata":{"questId":7,"targetId":""}})");
  Turn bare(R"({"quest": {"selected": {"note": "x"}}})");
  // A quest is selected but holds nothing that can be told. The record keeps 0.9 for having found
  // the quest, while its knowledge block admits ignorance at 0.0.
  const Json r = resolve(bare, R"({"targetHint": {"strategy": "selectedQuest"}})");
  EXPECT_EQ(r["confidence"], 0.9);
  EXPECT_EQ(r["knowledge"]["stance"], "admit_unknown");
  EXPECT_EQ(r["knowledge"]["confidence"].dump(), "0.0");
  // The facts come in a fixed order: name, objective, target.
  Turn room(kRoom);
  EXPECT_EQ(resolve(room, R"({"targetHint": {"strategy": "selectedQuest"}})")["knowledge"]["facts"].dump(),
            R"(["Selected quest: Lost Ring.","Current objective: Find the ring.","Quest target: Ring."])");
}

TEST(StepTarget, NamedEntitiesAndRoles) {
  // The two cabbages lie 5 and 9 away, so their scores differ very little; the barrel shares no
  // word with them.
  Turn twins(R"({"objects": {"nearby": [{"id": "a", "name": "Cabbage", "kind": "item", "distance": 5},
                                        {"id": "b", "name": "Cabbage", "kind": "item", "distance": 9},
                                        {"id": "c", "name": "Red Barrel", "kind": "object", "distance": 1}]}})");
  const Json close = resolve(twins, R"({"action": "dog_sniff", "targetHint": {"kind": "entity", "text": "cabbage"}})");
  // Ambiguity here is a warning, not a refusal: the nearer cabbage is still the target. Held items
  // and thrown items behave differently and give no target when they are ambiguous.
  EXPECT_EQ(brief(close), "a nearbyEntities 0.85");
  EXPECT_EQ(close["ambiguous"], true);
  EXPECT_EQ(close["ambiguity"]["reason"], "close_target_scores");
  EXPECT_EQ(close["ambiguity"]["candidates"].size(), 2u);
  const Json clear = resolve(twins, R"({"action": "dog_sniff", "targetHint": {"kind": "entity", "text": "red barrel"}})");
  EXPECT_EQ(clear["target"]["id"], "c");
  EXPECT_EQ(clear["ambiguous"], false);
  EXPECT_TRUE(clear["ambiguity"].is_null());
  const Json nothing = resolve(twins, R"({"action": "dog_sniff", "targetHint": {"kind": "entity", "text": "zeppelin"}})");
  // A search by name writes repair, ambiguous and ambiguity even when nothing fits, so the record
  // has more members than the plain empty one.
  EXPECT_EQ(nothing.dump(), R"({"target":null,"confidence":0.0,"strategy":"nearbyEntities","candidates":[],)"
                            R"("repair":null,"ambiguous":false,"ambiguity":null})");

  // Name scores 0.4 apart are close, 0.6 apart are not; the best is the target either way.
  const auto pair = [](const char* far_distance) {
    return std::string(R"({"objects": {"nearby": [{"id": "near", "name": "Cabbage", "kind": "item", "tags": ["enemy"], "threat": 1, "distance": 0},
                                                  {"id": "far", "name": "Cabbage", "kind": "item", "tags": ["enemy"], "threat": 1, "distance": )") +
           far_distance + "}]}}";
  };
  const std::string cabbage = R"({"action": "dog_sniff", "targetHint": {"kind": "entity", "text": "cabbage"}})";
  // In name scoring a distance of 80 costs one point, so 32 costs 32 / 80 = 0.4 and 48 costs 48 /
  // 80 = 0.6. The first gap still counts as close and the second does not, so the limit lies
  // between them.
  Turn within(pair("32"));
  Turn apart(pair("48"));
  const Json tied = resolve(within, cabbage);
  const Json untied = resolve(apart, cabbage);
  EXPECT_EQ(brief(tied), "near nearbyEntities 0.92");
  EXPECT_EQ(tied["ambiguous"], true);
  const double gap = tied["ambiguity"]["candidates"][0]["score"].get<double>() -
                     tied["ambiguity"]["candidates"][1]["score"].get<double>();
  // The scores are sums of floating-point parts, so the gap is compared with a small tolerance.
  EXPECT_NEAR(gap, 0.4, 1e-9);
  EXPECT_EQ(brief(untied), "near nearbyEntities 0.92");
  EXPECT_EQ(untied["ambiguous"], false);

  Turn recent(R"({"objects": {"nearby": []}})");
  // The lute exists in the context's memory alone. A name search falls back to it at 0.82 when
  // nothing nearby fits.
  recent.context.index_entity(parse(R"({"id": "lute", "name": "Lute", "kind": "item"})"));
  EXPECT_EQ(brief(resolve(recent, R"({"action": "dog_sniff", "targetHint": {"kind": "entity", "text": "lute"}})")),
            "lute recentEntities 0.82");

  // The rat has the word hostile in both name and tags and is much nearer; the troll has the
  // higher threat and is in combat.
  Turn hostiles(R"({"actors": {"nearby": [
      {"id": "rat", "name": "Hostile Rat", "kind": "actor", "tags": ["enemy", "hostile"], "threat": 0.2, "distance": 50},
      {"id": "troll", "name": "Troll", "kind": "actor", "tags": ["enemy"], "threat": 7, "isInCombat": true, "distance": 900}]}})");
  // "The hostiles" names a group, so the literal match on the rat must not win and the troll is
  // taken. "The rat" names one actor, and then the name decides.
  EXPECT_EQ(resolve(hostiles, R"({"intent": "protect", "targetHint": {"kind": "role", "text": "the hostiles"}})")["target"]["id"],
            "troll");
  EXPECT_EQ(resolve(hostiles, R"({"intent": "protect", "targetHint": {"kind": "role", "text": "the rat"}})")["target"]["id"],
            "rat");

  // The named wolf is dead, so an attack on it makes no sense.
  Turn dead_wolf(R"({"actors": {"nearby": [{"id": "wolf", "name": "Wolf", "kind": "actor", "isAlive": false, "distance": 10},
                                           {"id": "bear", "name": "Bear", "kind": "actor", "tags": ["enemy"], "distance": 400}]}})");
  const Json wolf = resolve(dead_wolf, R"({"intent": "attack", "targetHint": {"kind": "role", "text": "the wolf"}})");
  // The attack moves on to the closest living hostile under its own strategy. The wolf stays first
  // among the candidates, so the caller can see what was asked for.
  EXPECT_EQ(brief(wolf), "bear closestHostile 0.78");
  EXPECT_EQ(wolf["candidates"][0]["id"], "wolf");
  Turn empty(R"({})");
  EXPECT_EQ(brief(resolve(empty, R"({"action": "dog_sniff", "targetHint": {"kind": "role", "text": "the guard"}})")),
            "- nearbyActors 0.0");
}

TEST(StepTarget, ImplicitAttackTargets) {
  // Kind none means that the words named no target, so the player's attention and the surroundings
  // have to supply one.
  const std::string attack = R"({"intent": "attack", "targetHint": {"kind": "none"}})";
  Turn looking(R"({"focus": {"lookTarget": {"id": "bandit", "name": "Bandit", "kind": "actor"}}})");
  // The looked-at chest is no actor and cannot be attacked, so pointing is asked next.
  Turn pointing(R"({"focus": {"lookTarget": {"id": "chest", "name": "Chest", "kind": "container"},
                              "pointing": {"target": {"id": "bandit", "name": "Bandit", "kind": "actor"}, "confidence": 0.9}}})");
  Turn two(R"({"actors": {"nearby": [{"id": "h900", "name": "Bandit", "kind": "actor", "tags": ["enemy"], "distance": 900},
                                     {"id": "h300", "name": "Bandit", "kind": "actor", "tags": ["enemy"], "distance": 300}]}})");
  Turn nothing(R"({})");
  Turn surface(R"({"focus": {"pointing": {"kind": "object", "refId": "nowhere"}, "lookSurface": {"id": "surface:wall:1"}}})");
  // The four results show the order of sources: the look target, then pointing with its 0.9 cut to
  // 0.82, then the nearest tagged hostile, 300 before 900, and at the end a record without a
  // target.
  EXPECT_EQ(brief(resolve(looking, attack)), "bandit lookTarget 0.93");
  EXPECT_EQ(brief(resolve(pointing, attack)), "bandit pointing 0.82");
  EXPECT_EQ(brief(resolve(two, attack)), "h300 nearbyActors 0.76");
  EXPECT_EQ(brief(resolve(nothing, attack)), "- implicitAttackTarget 0.0");
  EXPECT_EQ(brief(resolve(nothing, R"({"intent": "attack", "targetHint": {"kind": "deictic", "strategy": "lookTarget_or_forward_direction"}})")),
            "- lookTarget_or_forward_direction 0.0");
  // The pointed-at reference matches no entity, so the surface is reported, although the step is
  // an attack.
  EXPECT_EQ(brief(resolve(surface, R"({"intent": "attack", "targetHint": {"kind": "deictic", "strategy": "pointing"}})")),
            "surface:wall:1 pointing 0.6");
  // Pointing at a barrel under kind "none" gives nothing; the combat target follows.
  Turn barrel(R"({"player": {"id": "player", "combatTargetEntityId": "wolf"},
                  "focus": {"pointing": {"target": {"id": "barrel", "name": "Barrel", "kind": "object"}, "confidence": 0.9}},
                  "actors": {"nearby": [{"id": "wolf", "name": "Wolf", "kind": "actor", "distance": 500},
                                        {"id": "h1", "name": "Bandit", "kind": "actor", "tags": ["enemy"], "distance": 100}]}})");
  // The wolf is farther away than the bandit, 500 against 100, and has no enemy tag. Being the
  // player's combat target outweighs both.
  EXPECT_EQ(brief(resolve(barrel, R"({"intent": "attack", "targetHint": {"kind": "none", "strategy": "lookTarget_or_forward_direction"}})")),
            "wolf playerCombatTarget 0.9");
}

TEST(StepTarget, UtteranceToTargetEndToEnd) {
  // The stick is looked at and the cabbage is nearer. Each utterance therefore has a tempting
  // wrong answer: distance for "fetch that", the gaze for "bring me the cabbage".
  const std::string world = R"({
    "player": {"id": "player", "name": "Ada"},
    "companion": {"id": "dog", "name": "Rex"},
    "focus": {"lookTarget": {"id": "stick1", "name": "Stick", "kind": "item", "distance": 80}},
    "objects": {"nearby": [{"id": "stick1", "name": "Stick", "kind": "item", "distance": 80},
                           {"id": "cabbage", "name": "Cabbage", "kind": "item", "distance": 30}]}
  })";
  struct Case {
    const char* utterance;
    const char* target;
  };
  for (const Case& c : {Case{"fetch that", "stick1"}, Case{"bring me the cabbage", "cabbage"}}) {
    // Widening one char at a time is right for ASCII text alone, which both utterances are.
    const std::u16string text(c.utterance, c.utterance + std::char_traits<char>::length(c.utterance));
    // The step comes from the classifier and not from hand-written JSON, so this also checks that
    // its hints are in the form the resolver reads.
    Json step = classify_utterance(text);
    ASSERT_EQ(step["kind"], "command") << c.utterance << " " << step.dump();
    // The grounding check parses its own copy of the world, while the turn builds its own from the
    // same text. It may refuse a command before resolving, so it comes first and ends the test on
    // failure.
    ASSERT_TRUE(is_grounded_command(text, step, parse(world))) << c.utterance << " " << step.dump();
    Turn turn(world);
    Json out;
    resolve_step_target(out, turn.request, step);
    EXPECT_EQ(out["target"].value("id", std::string()), c.target) << c.utterance << " " << step.dump() << " " << out.dump();
  }
}

}  // namespace
}  // namespace quorin::game::grounding
