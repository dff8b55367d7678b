/*
 * Checks an action's temperament rules first and its distance limit second, so a mood refusal wins
 * even when the target is also too far away. A JSON null result means the companion obeys. Tags
 * from the target and from its raw record are pooled, and both the mood rules and the choice of
 * distance limit read that pool.
 */
#include "game/commands/refusal_policy.h"

#include "game/commands/gate_predicates.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace quorin::game::commands {

namespace {

// The rules compare against a fixed temperament: no emotion, obedience 0.72,
// affinity and trust 0.5.
constexpr double kBaselineObedience = 0.72;
constexpr double kBaselineAffinity = 0.5;
constexpr double kBaselineTrust = 0.5;

// Tags are lowercased here and wanted tags are lowercased in fire_rule, so the two compare without
// regard to case.
void add_tags(std::unordered_set<std::u16string>& set, const Json* tags) {
  for (const Json& tag : array_or_empty(tags)) {
    std::u16string text = json_text_lower(&tag);
    if (!text.empty()) set.insert(std::move(text));
  }
}

std::unordered_set<std::u16string> target_tags(const Json* target) {
  std::unordered_set<std::u16string> set;
  add_tags(set, json_field(target, "tags"));
  add_tags(set, json_subfield(target, "raw", "tags"));
  return set;
}

// The first rule that passes every test supplies the refusal, so the order of the rules matters. A
// policy without a rules list is itself treated as the single rule.
Json fire_rule(const Json* policy, const Json* target, bool& fired) {
  fired = false;
  std::vector<const Json*> rules;
  for (const Json& rule : array_or_empty(json_field(policy, "rules"))) rules.push_back(&rule);
  if (rules.empty()) rules.push_back(policy);
  for (const Json* rule : rules) {
    std::vector<std::u16string> wanted;
    for (const Json& tag : array_or_empty(json_field(rule, "targetTagsAny"))) {
      std::u16string text = lowercase(text_of(&tag));
      if (!text.empty()) wanted.push_back(std::move(text));
    }
    // A rule that lists no usable tags applies to any target; otherwise one shared tag is enough.
    if (!wanted.empty()) {
      const auto tags = target_tags(target);
      if (std::none_of(wanted.begin(), wanted.end(), [&](const std::u16string& t) { return tags.count(t) != 0; })) {
        continue;
      }
    }
    const Json* emotion = json_field(rule, "emotion");
    const Json* key = json_field(rule, "key");
    const std::u16string name = json_truthy(emotion) ? text_of(emotion) : json_truthy(key) ? text_of(key) : u"";
    if (name.empty()) continue;
    double threshold = json_number(json_field(rule, "threshold"));
    // With no emotion the level is 0, so a rule needs a threshold of 0 or less to fire. A missing
    // or unusable threshold counts as 1 and skips the rule.
    if (!std::isfinite(threshold)) threshold = 1;
    if (threshold > 0) continue;
    const double obedience = json_number(json_field(rule, "maxObedience"));
    // The limits are inclusive: maxObedience 0.72 lets the rule through and 0.6 skips it, while
    // minAffinity 0.5 passes and 0.6 does not.
    if (std::isfinite(obedience) && obedience < kBaselineObedience) continue;
    const double affinity = json_number(json_field(rule, "minAffinity"));
    if (std::isfinite(affinity) && affinity > kBaselineAffinity) continue;
    const double trust = json_number(json_field(rule, "minTrust"));
    if (std::isfinite(trust) && trust > kBaselineTrust) continue;

    std::u16string reason;
    if (const Json* own = json_field(rule, "reason"); json_truthy(own)) {
      reason = text_of(own);
    } else if (const Json* shared = json_field(policy, "reason"); json_truthy(shared)) {
      reason = text_of(shared);
    }
    if (reason.empty()) reason = name + u" overrides the command";
    const Json* risk_value = json_field(rule, "risk");
    const std::u16string risk = json_truthy(risk_value) ? json_text(risk_value, name) : name;
    fired = true;
    Json out = Json::object();
    out["reason"] = utf16_to_utf8(reason);
    out["risk"] = utf16_to_utf8(risk);
    out["severity"] = 0.0;
    out["policy"] = "temperament";
    return out;
  }
  return nullptr;
}

}  // namespace

Json refusal_policy(const Json* action, const Json* target) {
  if (action == nullptr) return nullptr;
  const Json* policy = action->is_object() ? json_field(action, "refusalPolicy") : nullptr;
  if (text_of(json_field(policy, "kind")) == u"temperament") {
    bool fired = false;
    Json refusal = fire_rule(policy, target, fired);
    if (fired) return refusal;
  }

  double command_limit = json_number(json_field(action, "maxCommandDistanceUnits"));
  double arrow_limit = json_number(json_field(action, "maxArrowImpactCommandDistanceUnits"));
  // An unusable limit becomes 0, which means no distance limit at all.
  if (!std::isfinite(command_limit)) command_limit = 0;
  if (!std::isfinite(arrow_limit)) arrow_limit = 0;
  // For a target tagged as the player's arrow impact, a positive arrow limit replaces the command
  // limit. With limits of 20 and 60, such a target may be 60 away and others 20.
  const double limit =
      arrow_limit > 0 && target_tags(target).count(u"player_arrow_impact") != 0 ? arrow_limit : command_limit;
  if (!(limit > 0)) return nullptr;

  double distance = std::nan("");
  // The target's own distance wins over the raw one unless it is missing or null. If neither gives
  // a finite number, distance stays NaN and the companion obeys.
  const Json* own = target != nullptr && target->is_object() ? json_field(target, "distance") : nullptr;
  if (own != nullptr && !own->is_null()) {
    distance = json_number(own);
  } else if (const Json* raw = json_subfield(target, "raw", "distance"); raw != nullptr) {
    distance = json_number(raw);
  }
  if (!(std::isfinite(distance) && distance > limit)) return nullptr;
  Json out = Json::object();
  out["reason"] = "that spot is far from the player \u2014 you do not want to be sent away off on your own";
  out["risk"] = "too_far";
  // Severity is the overshoot as a share of the limit: with a limit of 20, a distance of 25 gives
  // 0.25, and 40 or more gives 1. A target exactly at the limit was already let through.
  out["severity"] = std::clamp(distance / limit - 1, 0.0, 1.0);
  out["policy"] = "distance";
  return out;
}

}  // namespace quorin::game::commands
