#include "game/commands/plan_gate.h"

#include "game/commands/gate_predicates.h"
#include "game/commands/threat_responses.h"
#include "game/intent/fast_classification.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

namespace quorin::game::commands {
namespace {

constexpr double kNow = 100000;

// A cellar with two wolves, a deer, a chest, flowers and a boss.
const char* const kCellar = R"({
  "player": {"id": "player-1", "name": "Ada", "health": 1},
  "companion": {"id": "dog-1", "name": "Quorin", "health": 1},
  "actors": {"nearby": [
    {"id": "wolf-1", "name": "Grey Wolf", "kind": "actor", "isHostile": true, "isAlive": true, "distance": 300, "tags": ["wolf"]},
    {"id": "deer-1", "name": "Red Deer", "kind": "actor", "isAlive": true, "distance": 200, "tags": ["deer"]},
    {"id": "troll-1", "name": "Troll King", "kind": "actor", "isHostile": true, "isAlive": true, "distance": 900, "tags": ["boss"]}
  ]},
  "objects": {"nearby": [
    {"id": "chest-1", "name": "Old Chest", "kind": "container", "distance": 150, "position": {"x": 1, "y": 2, "z": 3}},
    {"id": "flowers-1", "name": "Blue Flowers", "kind": "plant", "distance": 120, "position": {"x": 4, "y": 5, "z": 6}}
  ]}
})";

Json classification(std::u16string_view text, const char* overrides = "{}") {
  Json c = classify_utterance(text);
  const Json changes = Json::parse(overrides);
  for (const auto& [key, value] : changes.items()) c[key] = value;
  return c;
}

struct Outcome {
  GateResult result;
  std::string line() const {
    return result.action_id + " | " + utf16_to_utf8(result.reason) + " | " + (result.blocked ? "blocked" : "open") +
           " | " + result.steps.dump();
  }
};

Outcome gate(const char* world, const Json& c) {
  TurnContext context(Json::parse(world), kNow);
  return {gate_plan(context, c)};
}

TEST(PlanGate, EdgeCases) {
  struct Case {
    const char* name;
    std::u16string_view text;
    const char* overrides;
    const char* expected;
  };
  const Case cases[] = {
      {"the action id", u"attack the grey wolf", R"({"action":"dog_attack"})",
       R"(dog_attack | attack command matched | open | [{"id":"dog_attack","arguments":{"targetId":"wolf-1"}}])"},
      {"a capitalised id through the semantic", u"attack the grey wolf", R"({"action":"DOG_ATTACK"})",
       R"(dog_attack | attack command matched | open | [{"id":"dog_attack","arguments":{"targetId":"wolf-1"}}])"},
      {"dog_chase through the form without the prefix", u"chase the red deer", R"({"action":"Dog_Chase"})",
       R"(dog_chase | chase pursuit command matched | open | [{"id":"dog_chase","arguments":{"targetId":"deer-1"}}])"},
      {"an unknown action keeps its id", u"attack the grey wolf", R"({"action":"dog_fly"})",
       "dog_fly | unknown_action | open | []"},
      {"engage without a target", u"chase it", R"({"targetHint":{"text":null,"kind":"none","strategy":"none"}})",
       " | engage target could not be classified | blocked | []"},
      {"engage at an animal", u"chase the red deer", "{}",
       R"(dog_chase | chase pursuit command matched | open | [{"id":"dog_chase","arguments":{"targetId":"deer-1"}}])"},
      {"set_mode with a mode", u"sneak", "{}", R"(dog_sneak | stealth language matched | open | [{"id":"dog_sneak","arguments":{}}])"},
      {"set_mode with an empty mode", u"sneak", R"({"mode":""})", " | stealth language matched | open | []"},
      {"a chase at an object becomes movement", u"chase the old chest", R"({"action":"dog_chase"})",
       R"(dog_go_to | a chase at a non-actor becomes movement | open | [{"id":"dog_go_to","arguments":{"targetId":"chest-1","targetX":1.0,"targetY":2.0,"targetZ":3.0}}])"},
      {"bite at an actor attacks", u"bite the red deer", R"({"intent":"bite","playerTargetEvidence":{"named":true}})",
       R"(dog_attack | targeted bite command matched | open | [{"id":"dog_attack","arguments":{"targetId":"deer-1","targetWasNeutral":true,"playerOrderedNeutralAttack":true,"huntedPrey":true}}])"},
      {"bite declined by the speech", u"bite the red deer",
       R"({"intent":"bite","speechCandidate":{"text":"I WON\u2019T do that"}})", " | targeted bite command matched | open | []"},
      {"a boss scares the dog off", u"attack the troll king", "{}", "dog_attack | attack command matched | open | []"},
      {"a required target unresolved", u"eat the golden apple", "{}",
       "dog_eat | target required but unresolved | blocked | []"},
      {"too far for a fetch", u"go to the troll king", R"({"action":"dog_fetch"})", "dog_fetch | target_is_actor | open | []"},
      // An optional target that was named must be found: guarding some other spot is not the order.
      {"a named guard target that is not here", u"guard the golden statue",
       R"({"targetHint":{"text":"golden statue","kind":"entity","strategy":"nearbyEntities"}})",
       "dog_guard | named target unresolved for optional-target action | blocked | []"},
      {"a named guard target that is here", u"guard the old chest",
       R"({"targetHint":{"text":"old chest","kind":"entity","strategy":"nearbyEntities"}})",
       R"(dog_guard | guard command matched | open | [{"id":"dog_guard","arguments":{"targetId":"chest-1","targetX":1.0,"targetY":2.0,"targetZ":3.0}}])"},
      {"guarding with no target named", u"guard", "{}", R"(dog_guard | guard command matched | open | [{"id":"dog_guard","arguments":{}}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(gate(kCellar, classification(c.text, c.overrides)).line(), c.expected) << c.name;
}

TEST(PlanGate, RefusalLeavesValidationNull) {
  const Outcome refused = gate(kCellar, classification(u"attack the troll king"));
  EXPECT_EQ(refused.result.refusal.dump(),
            R"({"reason":"fear overrides the command","risk":"too_dangerous","severity":0.0,"policy":"temperament"})");
  EXPECT_TRUE(refused.result.validation.is_null());
  EXPECT_TRUE(refused.result.steps.empty());
  EXPECT_FALSE(refused.result.blocked);

  const Outcome blocked = gate(kCellar, classification(u"chase it", R"({"targetHint":{"kind":"none"}})"));
  EXPECT_TRUE(blocked.result.refusal.is_null());
  EXPECT_TRUE(blocked.result.validation.is_null());
}

TEST(PlanGate, GiveRewritesTheResolution) {
  const char* world = R"({"player":{"id":"player-1"},"companion":{"id":"dog-1","inventory":{"items":[
      {"id":"apple-1","name":"Apple","kind":"food","count":1,"pickupOrder":2}]}}})";
  const Outcome unnamed = gate(world, classification(u"give me the pear"));
  EXPECT_EQ(unnamed.line(), R"(dog_give_item | give named inventory item command matched | open | [{"id":"dog_give_item","arguments":{"targetName":"pear"}}])");
  const Json& r = unnamed.result.resolution;
  EXPECT_EQ(r["target"], nullptr);
  EXPECT_EQ(r["strategy"], "companionInventoryName");
  EXPECT_EQ(r["confidence"].dump(), "0.8");
  EXPECT_EQ(r["candidates"], Json::array());
  EXPECT_EQ(r["ambiguous"], false);
  EXPECT_EQ(r["repair"], nullptr);

  const Outcome named = gate(world, classification(u"give me the apple"));
  EXPECT_EQ(named.result.resolution["strategy"], "companionInventory");
  EXPECT_EQ(named.result.resolution["confidence"].dump(), "1");
  EXPECT_EQ(named.result.resolution["target"]["id"], "apple-1");
  EXPECT_EQ(named.result.steps[0]["arguments"].dump(), R"({"targetId":"apple-1","targetName":"Apple"})");
}

TEST(PlanGate, RiskyTargetRules) {
  struct Case {
    const char* name;
    const char* action;
    const char* resolution;
    const char* expected;
  };
  const Case cases[] = {
      {"ambiguous repair, even when ambiguity is allowed", "dog_go_to",
       R"({"target":{"id":"a"},"ambiguous":true,"repair":{"reason":"x"},"confidence":0.9})",
       "target repair ambiguous for risky command"},
      {"ambiguous risky fetch", "dog_fetch", R"({"target":{"id":"a"},"ambiguous":true,"confidence":0.9})",
       "target ambiguous for risky command"},
      {"ambiguous go-to is let through", "dog_go_to", R"({"target":{"id":"a"},"ambiguous":true,"confidence":0.9})", ""},
      {"eat over plants and food", "dog_eat",
       R"({"target":{"id":"f1","kind":"plant"},"ambiguous":1,"candidates":[{"id":"f1","kind":"plant"},{"id":"f2","tags":["food"]},null,0]})",
       ""},
      {"eat with one stone among the plants", "dog_eat",
       R"({"target":{"id":"f1","kind":"plant"},"ambiguous":true,"candidates":[{"id":"f1","kind":"plant"},{"id":"r","kind":"object"}]})",
       "target ambiguous for risky command"},
      {"repair confidence 0.68", "dog_fetch", R"({"target":{"id":"a"},"repair":{"reason":"x"},"confidence":0.68})", ""},
      {"repair confidence 0.67", "dog_fetch", R"({"target":{"id":"a"},"repair":{"reason":"x"},"confidence":0.67})",
       "target repair confidence too low for risky command"},
      {"repair without confidence", "dog_fetch", R"({"target":{"id":"a"},"repair":{"reason":"x"}})",
       "target repair confidence too low for risky command"},
      {"not a risky action", "dog_sniff", R"({"target":{"id":"a"},"ambiguous":true,"repair":true})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8(risky_target_refusal(c.action, Json::parse(c.resolution))), c.expected) << c.name;
  }
}

// Health, threats and the player's combat target in one world.
std::string world_with(const char* companion_health, const char* player_health, const char* actors,
                       const char* player_extra = "", const char* companion_extra = "") {
  return std::string(R"({"player":{"id":"player-1","health":)") + player_health + player_extra +
         R"(},"companion":{"id":"dog-1","health":)" + companion_health + companion_extra + R"(},"actors":{"nearby":)" +
         actors + "}}";
}

constexpr char kOneWolf[] =
    R"([{"id":"wolf-1","name":"Grey Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300}])";
constexpr char kTwoWolves[] =
    R"([{"id":"wolf-1","name":"Grey Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300},
        {"id":"wolf-2","name":"Black Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300}])";

TEST(ThreatResponses, ProtectByWhoIsWounded) {
  struct Case {
    const char* name;
    const char* companion;
    const char* player;
    const char* expected;
    const char* strategy;
  };
  const Case cases[] = {
      {"wounded dog falls back", "0.3", "0.1", R"(dog_come_here | wounded dog falling back from Grey Wolf | open | [{"id":"dog_come_here","arguments":{}}])",
       "self_preservation"},
      {"percent health", R"({"percent":0.2})", "1", R"(dog_come_here | wounded dog falling back from Grey Wolf | open | [{"id":"dog_come_here","arguments":{}}])",
       "self_preservation"},
      {"at the limits the dog attacks", "0.35", "0.5",
       R"(dog_attack | protecting the player from Grey Wolf | open | [{"id":"dog_attack","arguments":{"targetId":"wolf-1"}}])",
       "nearbyActors"},
      {"wounded player is covered", "1", "0.49",
       R"(dog_cover_player | covering the wounded player from Grey Wolf | open | [{"id":"dog_cover_player","arguments":{"targetId":"wolf-1"}}])",
       "nearbyActors"},
      {"text health counts as whole", R"("low")", R"("low")",
       R"(dog_attack | protecting the player from Grey Wolf | open | [{"id":"dog_attack","arguments":{"targetId":"wolf-1"}}])",
       "nearbyActors"},
  };
  for (const Case& c : cases) {
    const Outcome o = gate(world_with(c.companion, c.player, kOneWolf).c_str(), classification(u"protect me"));
    EXPECT_EQ(o.line(), c.expected) << c.name;
    EXPECT_EQ(o.result.resolution["strategy"], c.strategy) << c.name;
    EXPECT_EQ(o.result.resolution["confidence"].dump(), "0.9") << c.name;
  }
  const Outcome none = gate(world_with("1", "1", "[]").c_str(), classification(u"protect me"));
  // No threat: no action is chosen, and the gate's reason asks for reassurance.
  EXPECT_EQ(none.line(), " | no live threat in sight; reassure the player | open | []");
  EXPECT_TRUE(none.result.refusal.is_null());
}

// One threat response on an ungrounded resolution, with the real cascade behind the request.
struct Response {
  Response(const std::string& world, const Json& c) : context(Json::parse(world), kNow), request(context), cls(c) {}
  ThreatScope scope() { return {request, cls, resolution, action_id, reason}; }
  std::string line() const {
    const Json* target = json_field(&resolution, "target");
    return (json_truthy(target) ? (*target)["id"].get<std::string>() : std::string("-")) + " | " +
           utf16_to_utf8(reason) + " | " + json_text_or(json_field(&resolution, "strategy"), "") + " | " +
           (resolution.contains("confidence") ? resolution["confidence"].dump() : std::string());
  }
  TurnContext context;
  grounding::GroundingRequest request;
  Json cls;
  Json resolution = Json::parse(R"({"target":null,"ambiguous":true,"ambiguity":{"reason":"close_target_scores"}})");
  std::string action_id = "dog_attack";
  std::u16string reason;
};

void recover(Response& r) {
  ThreatScope scope = r.scope();
  recover_attack_target(scope);
}

TEST(ThreatResponses, AttackTargetRecovery) {
  const Json attack = classification(u"attack");
  Response combat(world_with("1", "1", kTwoWolves, R"(,"combatTargetEntityId":"wolf-2")"), attack);
  recover(combat);
  EXPECT_EQ(combat.line(), "wolf-2 | attacking Black Wolf, the clearest live threat | attackTargetRecovery | 0.85");
  EXPECT_EQ(combat.resolution["ambiguous"], false);
  EXPECT_EQ(combat.resolution["ambiguity"], nullptr);

  Response two(world_with("1", "1", kTwoWolves), attack);
  recover(two);
  EXPECT_EQ(two.line(), "- |  |  | ");

  Response one(world_with("1", "1", kOneWolf), attack);
  recover(one);
  EXPECT_EQ(one.line(), "wolf-1 | attacking Grey Wolf, the clearest live threat | attackTargetRecovery | 0.85");

  // A combat target that is not a live threat falls back to the sole candidate.
  const char* deer_and_wolf =
      R"([{"id":"deer-1","name":"Red Deer","kind":"actor","isAlive":true,"distance":100},
          {"id":"wolf-1","name":"Grey Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300}])";
  Response friendly(world_with("1", "1", deer_and_wolf, R"(,"combatTargetEntityId":"deer-1")"), attack);
  recover(friendly);
  EXPECT_EQ(friendly.line(), "wolf-1 | attacking Grey Wolf, the clearest live threat | attackTargetRecovery | 0.85");

  Response named(world_with("1", "1", kOneWolf), classification(u"attack the grey wolf"));
  recover(named);
  EXPECT_EQ(named.line(), "- |  |  | ");
}

TEST(ThreatResponses, PluralPronounInAndOutOfCombat) {
  const Json them = classification(u"attack them", R"({"targetHint":{"text":"them","kind":"pronoun","strategy":"nearbyActors"}})");
  const char* fighting =
      R"([{"id":"wolf-1","name":"Grey Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300,"isInCombat":true},
          {"id":"mage-1","name":"Dark Mage","kind":"actor","isHostile":true,"isAlive":true,"distance":600,"tags":["mage"]}])";
  const char* calm = R"([{"id":"wolf-1","name":"Grey Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300},
                         {"id":"mage-1","name":"Dark Mage","kind":"actor","isHostile":true,"isAlive":true,"distance":600}])";
  const char* wolf_and_deer =
      R"([{"id":"wolf-1","name":"Grey Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300},
          {"id":"deer-1","name":"Red Deer","kind":"actor","isAlive":true,"distance":100}])";
  struct Case {
    const char* name;
    std::string world;
    const Json& classification;
    bool chosen;
    const char* expected;
  };
  const Json pointed = classification(u"attack them", R"({"targetHint":{"text":"them","kind":"pronoun","strategy":"pointing"}})");
  const Case cases[] = {
      {"in combat: the clearest threat", world_with("1", "1", fighting), them, true,
       "mage-1 | attacking Dark Mage, the clearest live threat | nearbyActors | 0.9"},
      {"the companion's combat flag", world_with("1", "1", calm, "", R"(,"isInCombat":true)"),
       them, true, "wolf-1 | attacking Grey Wolf, the clearest live threat | nearbyActors | 0.9"},
      {"out of combat, two threats", world_with("1", "1", calm), them, false, "- |  |  | "},
      {"out of combat, the sole actor", world_with("1", "1", kOneWolf), them, true,
       "wolf-1 | attacking Grey Wolf, the clearest live threat | nearbyActors | 0.9"},
      {"out of combat, one threat among two actors", world_with("1", "1", wolf_and_deer), them, false, "- |  |  | "},
      {"a pointing hint chooses nothing", world_with("1", "1", kOneWolf), pointed, false, "- |  |  | "},
  };
  for (const Case& c : cases) {
    Response r(c.world, c.classification);
    ThreatScope scope = r.scope();
    EXPECT_EQ(pick_required_attack_target(scope), c.chosen) << c.name;
    EXPECT_EQ(r.line(), c.expected) << c.name;
  }
}

TEST(ThreatResponses, AttackPermission) {
  struct Case {
    const char* name;
    const char* resolution;
    const char* classification;
    bool allowed;
  };
  const char* command = R"({"kind":"command","intent":"attack","targetHint":{"text":"deer"}})";
  const Case cases[] = {
      {"look target at 0.75", R"({"target":{"id":"deer-1","kind":"actor"},"strategy":"lookTarget","confidence":0.75})", command, true},
      {"look target at 0.74", R"({"target":{"id":"deer-1","kind":"actor"},"strategy":"lookTarget","confidence":0.74})", command, false},
      {"nearby at 0.68 with a hint", R"({"target":{"id":"deer-1","kind":"actor"},"strategy":"nearbyActors","confidence":0.68})", command, true},
      {"nearby without a hint", R"({"target":{"id":"deer-1","kind":"actor"},"strategy":"nearbyActors","confidence":0.9})",
       R"({"kind":"command","intent":"attack"})", false},
      {"a hostile target", R"({"target":{"id":"wolf-1","kind":"actor","isHostile":true},"strategy":"lookTarget","confidence":1})", command, false},
      {"the player", R"({"target":{"id":"ada","kind":"actor","relation":"Player"},"strategy":"lookTarget","confidence":1})", command, false},
      {"an internal source", R"({"target":{"id":"deer-1","kind":"actor"},"strategy":"lookTarget","confidence":1})",
       R"({"kind":"command","intent":"attack","source":"Autonomous_drive"})", false},
      {"a named id needs evidence", R"({"target":{"id":"deer-1","kind":"actor"},"strategy":"targetEntityId","confidence":1})",
       R"({"kind":"command","intent":"attack","playerTargetEvidence":{}})", false},
      {"the focus id is evidence", R"({"target":{"id":"Deer-1","kind":"actor"},"strategy":"targetEntityId","confidence":1})",
       R"({"kind":"command","intent":"attack","playerTargetEvidence":{"focusTargetId":"DEER-1"}})", true},
  };
  for (const Case& c : cases) {
    TurnContext context(Json::parse(world_with("1", "1", "[]")), kNow);
    grounding::GroundingRequest request(context);
    Json resolution = Json::parse(c.resolution);
    const Json cls = Json::parse(c.classification);
    std::string id = "dog_attack";
    std::u16string reason;
    ThreatScope scope{request, cls, resolution, id, reason};
    EXPECT_EQ(attack_permitted(scope), c.allowed) << c.name;
  }
}

TEST(GatePredicates, Judgements) {
  const Json snapshot = Json::parse(R"({"companion":{"id":"dog-1","name":"Quorin"},"player":{"id":"player-1"}})");
  const auto e = [](const char* text) { return Json::parse(text); };
  const Json capital = e(R"({"relation":"Hostile"})");
  EXPECT_FALSE(is_enemy(&capital));
  EXPECT_FALSE(is_hostile(&capital));
  const Json flagged = e(R"({"isHostile":true})");
  EXPECT_TRUE(is_hostile(&flagged));
  EXPECT_FALSE(is_enemy(&flagged));
  const Json named = e(R"({"id":"x","name":"QUORIN"})");
  EXPECT_TRUE(is_companion_target(&named, snapshot));
  const Json cased = e(R"({"id":"DOG-1"})");
  EXPECT_TRUE(is_companion_target(&cased, snapshot));
  const Json falsy_id = e(R"({"id":0,"targetEntityId":false,"entityId":"","refId":"Ref-7"})");
  EXPECT_EQ(utf16_to_utf8(entity_identity_key(&falsy_id)), "ref-7");
  const Json dead_wolf = e(R"({"isAlive":false,"tags":["enemy"]})");
  EXPECT_EQ(utf16_to_utf8(engagement_class(&dead_wolf)), "hostile");
  EXPECT_NE(catalogue_action_by_semantic(u" chase "), nullptr);
  EXPECT_EQ(catalogue_action_by_id(" dog_chase"), nullptr);
  const Json point = e(R"({"intent":"point","explicitNoActions":true})");
  EXPECT_FALSE(declines_actions(point));

  const Json world = e(R"({"actors":{"nearby":[
      {"id":"a","relation":"Hostile"},
      {"id":"b","isHostile":true,"tags":["prey"],"threat":0},
      {"id":"c","isHostile":true,"tags":["prey"],"threat":0.1},
      {"id":"d","isHostile":true,"isAlive":false},
      null, 7]}})");
  std::vector<std::string> ids;
  for (const Json* t : threat_candidates(world)) ids.push_back((*t)["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));

  const Json targeted = e(R"({"strategy":"targetEntityId","target":{"id":"a"}})");
  EXPECT_TRUE(has_player_target_evidence(e(R"({"kind":"command"})"), targeted));
  EXPECT_FALSE(has_player_target_evidence(e(R"({"playerTargetEvidence":{}})"), targeted));
}

}  // namespace
}  // namespace quorin::game::commands
