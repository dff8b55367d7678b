/*
 * Covers the step that turns a target which is not directly usable into a live entity, or reports
 * why it cannot. Surface targets are exchanged for their owner or a matching object, form ids for
 * placed references of the same base, and plain keys for live actors or recently seen hostiles.
 * Each answer is a JSON record with the target, the candidates and, where something was replaced,
 * a note on the repair. The expected records are built from the snapshot's own entities and
 * compared as dumped text, so member order and number format are part of the contract.
 */
#include "game/grounding/entity_kinds.h"
#include "game/grounding/identity_repair.h"
#include "game/grounding/target_keys.h"

#include "grounding_fixture.h"

#include <gtest/gtest.h>

namespace quorin::game::grounding {
namespace {

// Builds the expected record with the fixed confidence 0.96. The members are added in the order
// the dump must show, and entities are copied in whole, so a difference in one nested member fails
// the comparison.
Json resolution(const Json* target, const char* strategy, std::initializer_list<const Json*> candidates) {
  Json r = Json::object();
  r["target"] = *target;
  r["confidence"] = 0.96;
  r["strategy"] = strategy;
  r["candidates"] = Json::array();
  for (const Json* c : candidates) r["candidates"].push_back(*c);
  return r;
}

// Each record is a distractor for some rule. The pear shares the base but has no distance, the
// green apple shares it from further away, and the actor named "Apple" is the nearest of all but
// is no object to pick up. The base ids also differ in letter case.
const char* kTable = R"({
  "objects": {"nearby": [{"id": "o1", "name": "Apple", "kind": "item", "distance": 10},
                         {"id": "o4", "name": "Pear", "kind": "item", "baseId": "0xB2"},
                         {"id": "o3", "name": "Green Apple", "kind": "item", "baseId": "0xb2", "distance": 500},
                         {"id": "o2", "name": "Red Apple", "kind": "item", "baseId": "0xB2", "distance": 300},
                         {"id": "o5", "name": "Apple", "kind": "actor", "distance": 1}]}
})";

TEST(SurfaceRepair, OwnerObjectOrTheTargetItself) {
  Turn turn(kTable);
  const Json fetch = parse(R"({"action": "dog_fetch"})");
  const Json follow = parse(R"({"action": "dog_follow"})");
  // The tail "O1" matches the id o1 without regard to case, which makes the first apple the owner.
  const Json owned = parse(R"({"id": "surface:top:O1"})");
  // The tail 0x99 belongs to nobody, so the search goes by base. Pear, green apple and red apple
  // all share 0xB2, and the red one wins at 300 against 500 and a missing distance. The first
  // apple at 10 matches by name only and must not win.
  const Json by_base = parse(R"({"id": "surface:table:0x99", "name": "Apple", "baseId": "0XB2"})");
  // With no base to go by, the name decides. The apple at 10 is taken, since the equally named
  // entity at distance 1 is an actor.
  const Json by_name = parse(R"({"id": "surface:table:0x99", "name": "apple"})");
  const Json unknown = parse(R"({"id": "surface:table:0x99", "name": "Plum"})");
  const Json* o1 = turn.nearby("objects", 0);
  // The index follows the array order of the table text, where o2 stands fourth. Reordering that
  // table would silently change which records these pointers mean.
  const Json* o2 = turn.nearby("objects", 3);
  struct Row {
    const char* name;
    const Json* target;
    const Json* step;
    Json expected;
  };
  // An owner is used whatever the step asks for, but the search for an object runs only for a step
  // that wants an item. The replacement comes first among the candidates and the original surface
  // second. When nothing is replaced, the target is returned as it is under the strategy
  // "targetEntityId".
  const Row rows[] = {
      {"owner whatever the step", &owned, &follow, resolution(o1, "surfaceEntityRepair", {o1, &owned})},
      {"base key beats a nearer name; nearest of the base", &by_base, &fetch, resolution(o2, "surfaceObjectRepair", {o2, &by_base})},
      {"name key when no base key", &by_name, &fetch, resolution(o1, "surfaceObjectRepair", {o1, &by_name})},
      {"no fitting record", &unknown, &fetch, resolution(&unknown, "targetEntityId", {&unknown})},
      {"a step that wants no item", &by_base, &follow, resolution(&by_base, "targetEntityId", {&by_base})},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(repair_surface_target(turn.request, row.target, {}, row.step).dump(), row.expected.dump()) << row.name;
  }
  // A container of the further list can be the object; an actor never is.
  const Json crate = parse(R"({"id": "c9", "name": "Plum", "kind": "container", "distance": 2})");
  EXPECT_EQ(repair_surface_target(turn.request, &unknown, {&crate}, &fetch).dump(),
            resolution(&crate, "surfaceObjectRepair", {&crate, &unknown}).dump());
}

// Two cabbages share one base, and the look target names the second by its reference. That second
// one is also the nearer, at 120 against 300.
const char* kCabbages = R"({
  "focus": {"lookTarget": {"id": "skyrim:ref:00055502"}},
  "objects": {"nearby": [{"id": "skyrim:ref:00055501", "name": "Cabbage", "kind": "item", "baseId": "0x1a2b3", "distance": 300},
                         {"id": "skyrim:ref:00055502", "name": "Cabbage", "kind": "item", "baseId": "0x1a2b3", "distance": 120}]}
})";

TEST(FormReferent, OneTwoOrNoLivePlacedObjects) {
  // The base is written with leading zeros and no prefix here, while the objects say 0x1a2b3. The
  // two have to be recognised as the same number.
  const Json target = parse(R"({"id": "skyrim:form:0001a2b3", "baseId": "0001a2b3"})");
  const Json fetch = parse(R"({"intent": "fetch"})");
  {
    // With a single object of that base there is no choice to make, so it becomes the target with
    // confidence 0.9 and the repair note records both the old id and the new one.
    Turn turn(R"({"objects": {"nearby": [{"id": "skyrim:ref:00055501", "name": "Cabbage", "kind": "item", "baseId": "0x1a2b3"}]}})");
    const auto record = repair_form_referent(turn.request, &target, &fetch);
    ASSERT_TRUE(record);
    const Json* cabbage = turn.nearby("objects", 0);
    Json expected = Json::object();
    expected["target"] = *cabbage;
    expected["candidates"] = Json::array({*cabbage});
    expected["ambiguous"] = false;
    expected["repair"] = {{"type", "form_referent_to_live_ref"}, {"original", "skyrim:form:0001a2b3"},
                          {"interpreted", "Cabbage"}, {"targetId", "skyrim:ref:00055501"},
                          {"evidence", "same_base_form"}, {"confidence", 0.9}};
    EXPECT_EQ(record->dump(), expected.dump());
  }
  {
    Turn turn(kCabbages);
    const auto record = repair_form_referent(turn.request, &target, &fetch);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["target"]["id"], "skyrim:ref:00055502");
    // The look target settles the choice between two equal objects, and the evidence text names
    // that second reason after the shared base.
    EXPECT_EQ((*record)["repair"]["evidence"], "same_base_form+look_target");
  }
  {
    std::string world = kCabbages;
    // The search text includes the closing braces, which follow only the look target's id. Just
    // its eight digits are overwritten and the cabbage with the same digits stays as it was, so
    // the look target now points at neither object.
    world.replace(world.find("00055502\"}}"), 8, "00099999");
    Turn turn(world);
    const auto record = repair_form_referent(turn.request, &target, &fetch);
    ASSERT_TRUE(record);
    // Distance does not break the tie: 120 against 300 still counts as ambiguous once nobody looks
    // at either. The target is null, the candidates carry the full records, and the ambiguity
    // lists only id and name.
    EXPECT_EQ(record->dump(),
              Json::parse(R"({"target": null, "candidates": [)" + turn.nearby("objects", 0)->dump() + "," +
                          turn.nearby("objects", 1)->dump() +
                          R"(], "ambiguous": true, "ambiguity": {"reason": "multiple_live_identity_replacements",)"
                          R"( "candidates": [{"id": "skyrim:ref:00055501", "name": "Cabbage"},)"
                          R"( {"id": "skyrim:ref:00055502", "name": "Cabbage"}]}})")
                  .dump());
  }
  {
    // The object has a fitting name but the base 0x777, and a name is not accepted as proof of
    // identity here. A record is still returned, with a null target and a reason, so callers must
    // look at the target and not merely at whether a record exists.
    Turn turn(R"({"objects": {"nearby": [{"id": "o1", "name": "Cabbage", "kind": "item", "baseId": "0x777"}]}})");
    const auto record = repair_form_referent(turn.request, &target, &fetch);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dump(),
              R"({"target":null,"candidates":[],"ambiguous":false,"repair":{"type":"form_referent_to_live_ref",)"
              R"("original":"skyrim:form:0001a2b3","interpreted":"","targetId":"","evidence":)"
              R"("no_current_identity_replacement","confidence":0}})");
  }
  Turn turn(kCabbages);
  // No record at all means that this repair does not apply, which differs from a record with a
  // null target. That is the case for an attack step, and for an id that already names a placed
  // reference instead of a form.
  const Json attack = parse(R"({"intent": "attack"})");
  const Json reference = parse(R"({"id": "skyrim:ref:00012345", "baseId": "0001a2b3"})");
  EXPECT_FALSE(repair_form_referent(turn.request, &target, &attack));
  EXPECT_FALSE(repair_form_referent(turn.request, &reference, &fetch));
}

TEST(IdentityRepair, AttackStepsKeepLiveActorsOnly) {
  // The ids differ by one digit, so the rows can ask for a live actor, a dead one and an object by
  // their exact identity.
  Turn turn(R"({
    "actors": {"nearby": [{"id": "wolf1", "name": "Wolf", "kind": "actor"},
                          {"id": "wolf2", "name": "Dead Wolf", "kind": "actor", "isAlive": false}]},
    "objects": {"nearby": [{"id": "wolf3", "name": "Wolf Pelt", "kind": "object"}]}
  })");
  const Json attack = parse(R"({"intent": "attack"})");
  struct Row {
    const char* name;
    const char* target;
    std::vector<std::string> matches;
    const char16_t* strategy;
  };
  // Identity keys are trimmed and compared without regard to case, so "  WOLF1 " finds wolf1. A
  // matching id is not enough for an attack, since the dead wolf and the pelt are filtered out
  // afterwards. A name is no identity key, so {"name": "Wolf"} finds nothing.
  const Row rows[] = {
      {"identity key in capitals and blanks", R"({"id": "  WOLF1 "})", {"Wolf"}, u"identity_alias"},
      {"a dead actor is dropped", R"({"id": "wolf2"})", {}, u""},
      {"an object is dropped though it carries the id", R"({"id": "wolf3"})", {}, u""},
      {"no keys and no base form", R"({"name": "Wolf"})", {}, u""},
  };
  for (const Row& row : rows) {
    const Json target = parse(row.target);
    const IdentityRepair repair = find_identity_repair(turn.request, &target, &attack);
    std::vector<std::string> found;
    for (const Json* m : repair.matches) found.push_back(utf8(entity_display_name(m)));
    EXPECT_EQ(found, row.matches) << row.name;
    // The strategy is set only together with a match. When the filter leaves nothing, it has to be
    // empty as well.
    EXPECT_EQ(repair.strategy, row.strategy) << row.name;
  }
}

TEST(TargetKeys, LiveActorsAndTheRecentHostileGrace) {
  Turn turn(R"({
    "companion": {"id": "quorin"},
    "player": {"name": "Ada"},
    "actors": {"nearby": [{"id": "bandit", "name": "Bandit", "kind": "actor"}, {"id": "quorin", "kind": "actor"},
                          {"id": "ada", "name": "Ada", "kind": "actor"}]}
  })", 1000);
  const Json* bandit = turn.nearby("actors", 0);
  // The blanks and the capital letter in the key are ignored. The companion, the player and a key
  // of blanks alone all give a JSON null, even though the first two are listed as nearby actors.
  EXPECT_EQ(resolve_target_key(turn.request, u" Bandit ").dump(), resolution(bandit, "targetEntityId", {bandit}).dump());
  EXPECT_TRUE(resolve_target_key(turn.request, u"quorin").is_null());
  EXPECT_TRUE(resolve_target_key(turn.request, u"ada").is_null());
  EXPECT_TRUE(resolve_target_key(turn.request, u"   ").is_null());

  const Json hostile = parse(R"({"id": "raider", "name": "Raider", "kind": "actor", "tags": ["hostile"]})");
  const Json friendly = parse(R"({"id": "farmer", "name": "Farmer", "kind": "actor"})");
  // Both entities are indexed while the clock stands at 1000, and neither is in the nearby list.
  // The clock is moved only afterwards, so the order of these calls decides how old the entries
  // are when they are looked up.
  turn.context.index_entity(hostile);
  turn.context.index_entity(friendly);
  turn.context.set_now(5000);
  Json expected = Json::object();
  expected["target"] = hostile;
  // Continuity from memory is rated at 0.9, below the 0.96 of an actor that is present now.
  expected["confidence"] = 0.9;
  expected["strategy"] = "recentHostileGrace";
  expected["candidates"] = Json::array({hostile});
  expected["repair"] = {{"type", "recent_target_continuity"}, {"original", "raider"}, {"interpreted", "Raider"},
                        {"targetId", "raider"}, {"evidence", "fresh_recent_hostile"}, {"confidence", 0.9}};
  EXPECT_EQ(resolve_target_key(turn.request, u"raider").dump(), expected.dump());
  // The farmer is exactly as recent as the raider but carries no hostile tag, so being recent is
  // not enough.
  EXPECT_TRUE(resolve_target_key(turn.request, u"farmer").is_null());
  // The raider's entry was 4000 old and accepted at 5000; at 7000 it is 6000 old and refused. The
  // test places the limit between those two ages without fixing the exact value.
  turn.context.set_now(7000);
  EXPECT_TRUE(resolve_target_key(turn.request, u"raider").is_null());
}

TEST(TargetKeys, AmbiguityAndSummaries) {
  const Json a = parse(R"({"id": "", "refId": "0x1A2B", "baseName": "Chair"})");
  const Json b = parse(R"({"tags": []})");
  // The summary takes the refId when the id is empty, and baseName when there is no name. An
  // entity with neither is kept as an entry with two empty texts, so the list still has one entry
  // for each candidate given here.
  EXPECT_EQ(candidate_ambiguity({&a, &b}, u"multiple_held_items").dump(),
            R"({"reason":"multiple_held_items","candidates":[{"id":"0x1A2B","name":"Chair"},{"id":"","name":""}]})");
  EXPECT_EQ(no_identity_replacement_reason().dump(), "\"no_current_identity_replacement\"");
  EXPECT_EQ(recent_continuity_repair_type().dump(), "\"recent_target_continuity\"");
  // The null candidate is left out while the real one is copied in. The confidence passed as 0 is
  // dumped as 0.0, which shows that it is stored as a floating-point number.
  EXPECT_EQ(make_target_resolution(nullptr, u"none", {nullptr, &a}, 0).dump(),
            R"({"target":null,"confidence":0.0,"strategy":"none","candidates":[)" + a.dump() + "]}");
}

}  // namespace
}  // namespace quorin::game::grounding
