/*
 * Adds fixed weights for the signs of danger in an entity's JSON to 2.5 times its clamped threat.
 * Both public scores build on common_score and differ only in which creatures lose 1.5.
 * threat_before compares by threat_score, so order_by_threat follows the gate's score and not
 * grounding's.
 */
#include "game/commands/threat_scores.h"

#include "game/world/stable_sort.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorin::game::commands {

namespace {

// Holding the value to 0..1 limits its share of the score to 2.5, so an extreme threat cannot
// drown the other signs.
double clamped_threat(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return 0;
  const double t = json_number(json_field(entity, "threat"));
  return std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0;
}

// Each group of signs counts once, however many of its flags or tags match. An archer with threat
// 0.4, in line of sight at distance 200, gets 1.0 + 1.6 + 0.25 + 0.4 = 3.25.
double common_score(const Json* entity, double t) {
  double s = 2.5 * t;
  if (entity == nullptr || !entity->is_object()) return s;
  auto truthy = [&](const char* key) { return json_truthy(json_field(entity, key)); };
  if (truthy("isCasting") || truthy("isSpellcaster") ||
      has_any_tag(entity, {u"spellcaster", u"casting", u"mage", u"wizard", u"sorcerer", u"necromancer"})) {
    s += 3;
  }
  if (has_any_tag(entity, {u"archer", u"ranged", u"bow", u"marksman"})) s += 1.6;
  if (truthy("isWeaponDrawn") || has_any_tag(entity, {u"armed", u"melee", u"warrior", u"bandit"})) s += 0.5;
  if (truthy("isInCombat")) s += 0.5;
  if (truthy("lineOfSight")) s += 0.25;
  const double d = json_number(json_field(entity, "distance"));
  if (std::isfinite(d)) {
    if (d <= 120) {
      s += 0.8;
    } else if (d <= 300) {
      s += 0.4;
    } else if (d <= 600) {
      s += 0.2;
    }
  }
  return s;
}

double finite_distance(const Json* entity) {
  const double d = json_number(json_field(entity, "distance"));
  return std::isfinite(d) ? d : std::numeric_limits<double>::infinity();
}

}  // namespace

double threat_score(const Json* entity) {
  const double t = clamped_threat(entity);
  double s = common_score(entity, t);
  if (has_tag(entity, u"prey") && t <= 0.1 && !is_true(json_field(entity, "isInCombat"))) s -= 1.5;
  return s;
}

double grounding_threat_score(const Json* entity) {
  const double t = clamped_threat(entity);
  double s = common_score(entity, t);
  if (t <= 0.1 && has_any_tag(entity, {u"animal", u"creature", u"prey"})) s -= 1.5;
  return s;
}

bool threat_before(const Json* a, const Json* b) {
  const double difference = threat_score(b) - threat_score(a);
  if (difference < 0) return true;
  if (difference > 0) return false;
  // Two entities without a finite distance give infinity minus infinity, which is NaN; the test is
  // then false both ways and they tie.
  return finite_distance(a) - finite_distance(b) < 0;
}

// Full ties keep their incoming order.
void order_by_threat(std::vector<const Json*>& list) { stable_merge_sort(list.begin(), list.end(), threat_before); }

}  // namespace quorin::game::commands
