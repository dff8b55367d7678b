/*
 * Pins down two threat scores for the same entity and the ordering by threat. The scores add up
 * weighted signs such as threat, casting, weapons and distance, and they part ways over prey and
 * animals, where the gate score is more lenient than the grounding one.
 */
#include "game/commands/threat_scores.h"

#include <gtest/gtest.h>

namespace quorin::game::commands {
namespace {

TEST(ThreatScores, BothEntryPoints) {
  struct Row {
    const char* name;
    const char* entity;
    double gate, grounding;
  };
  // Threat is clamped to 1 and weighted by 2.5, so 0.4 gives 1.0 and 7 gives 2.5. Prey in combat
  // gains 0.5; the gate score then waives the penalty of 1.5, while grounding keeps it and ends at
  // -1.0. A numeric 1 for isInCombat earns the 0.5 but does not waive the penalty in either score.
  const Row rows[] = {
      {"threat 0.4", R"({"threat": 0.4})", 1.0, 1.0},
      {"threat 7 is clamped", R"({"threat": 7})", 2.5, 2.5},
      {"threat as a word", R"({"threat": "high"})", 0, 0},
      {"casting false, no caster tags", R"({"isCasting": false})", 0, 0},
      {"casting and mage tag once", R"({"isCasting": true, "tags": ["mage"]})", 3, 3},
      {"ranged", R"({"tags": ["bow"]})", 1.6, 1.6},
      {"bandit with its weapon drawn once", R"({"isWeaponDrawn": true, "tags": ["bandit"]})", 0.5, 0.5},
      {"sight", R"({"lineOfSight": true})", 0.25, 0.25},
      {"distance 120", R"({"distance": 120})", 0.8, 0.8},
      {"distance 120.5", R"({"distance": 120.5})", 0.4, 0.4},
      {"distance 600", R"({"distance": 600})", 0.2, 0.2},
      {"distance 601", R"({"distance": 601})", 0, 0},
      {"negative distance is near", R"({"distance": -5})", 0.8, 0.8},
      {"prey out of combat", R"({"tags": ["prey"], "threat": 0})", -1.5, -1.5},
      {"prey in combat", R"({"tags": ["prey"], "threat": 0, "isInCombat": true})", 0.5, -1.0},
      {"prey with isInCombat 1", R"({"tags": ["prey"], "threat": 0, "isInCombat": 1})", -1.0, -1.0},
      {"animal at threat 0.05", R"({"tags": ["animal"], "threat": 0.05})", 0.125, 0.125 - 1.5},
      {"not an object", R"("wolf")", 0, 0},
  };
  for (const Row& row : rows) {
    const Json entity = Json::parse(row.entity);
    EXPECT_DOUBLE_EQ(threat_score(&entity), row.gate) << row.name;
    EXPECT_DOUBLE_EQ(grounding_threat_score(&entity), row.grounding) << row.name;
  }
  EXPECT_EQ(threat_score(nullptr), 0);
}

// The mage leads with 3 points despite its distance of 900. The entities at 20 and 50 both score
// 0.8, so the nearer one goes first. The last two score 0 without a usable distance and keep their
// list order.
TEST(ThreatScores, OrderByThreat) {
  const Json far = Json::parse(R"({"id": "far", "distance": 50})");
  const Json near = Json::parse(R"({"id": "near", "distance": 20})");
  const Json none1 = Json::parse(R"({"id": "n1"})");
  const Json none2 = Json::parse(R"({"id": "n2", "distance": "x"})");
  const Json mage = Json::parse(R"({"id": "mage", "isCasting": true, "distance": 900})");
  std::vector<const Json*> list = {&none1, &far, &none2, &near, &mage};
  order_by_threat(list);
  EXPECT_EQ(list, (std::vector<const Json*>{&mage, &near, &far, &none1, &none2}));
}

}  // namespace
}  // namespace quorin::game::commands
