/*
 * Rebuilds a JSON proposal member by member into a new object, so that later code can read it
 * without checking types. Each trait request is measured against the value the state holds and cut
 * to a bounded step; one that would move nothing is left out. Where the proposal has no usable
 * personality text, the state's current block is the fallback.
 */
#include "personality/proposal.h"

#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>

namespace quorin {

using personality::cut_units;
using personality::member;
using personality::truthy;

namespace {

std::string text_member(const OrderedJson& object, const char* name, std::size_t limit, std::u16string_view fallback = u"") {
  return utf16_to_utf8(cut_units(json_text(member(object, name), fallback), limit));
}

// The non-empty texts of an array member, each cut, at most `count` of them.
OrderedJson text_list(const OrderedJson& object, const char* name, std::size_t limit, std::size_t count) {
  OrderedJson list = OrderedJson::array();
  const OrderedJson* source = member(object, name);
  if (source == nullptr || !source->is_array()) return list;
  for (const OrderedJson& element : *source) {
    // Counts the texts kept, not the elements read, so empty ones use up no place.
    if (list.size() >= count) break;
    const std::u16string text = cut_units(json_text(&element, u""), limit);
    if (!text.empty()) list.push_back(utf16_to_utf8(text));
  }
  return list;
}

double clamp(double value, double low, double high) { return std::min(high, std::max(low, value)); }

}  // namespace

OrderedJson normalize_proposal(const OrderedJson& proposal_value, const OrderedJson& state, double max_step) {
  // Something to refer to when the argument is not an object; both branches are lvalues, so
  // neither is copied.
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson& proposal = proposal_value.is_object() ? proposal_value : empty;
  OrderedJson canonical = OrderedJson::object();

  const OrderedJson* should = member(proposal, "shouldChange");
  // Only a JSON true counts; the text "true" or a 1 reads as no change.
  const bool should_change = should != nullptr && should->is_boolean() && should->get<bool>();
  canonical["shouldChange"] = should_change;
  canonical["changeKind"] = text_member(proposal, "changeKind", 80, should_change ? u"personality_nudge" : u"no_change");
  // Ids are not shortened, because a cut one could no longer be matched.
  canonical["evidenceIds"] = text_list(proposal, "evidenceIds", std::u16string::npos, 16);
  canonical["reason"] = text_member(proposal, "reason", 400);
  canonical["newMutablePersonalityBlock"] =
      text_member(proposal, "newMutablePersonalityBlock", kBlockTextLimit, current_block_text(state));

  // A non-finite or negative limit becomes 0, which drops every trait change below.
  double step_limit = std::isfinite(max_step) ? std::max(0.0, max_step) : 0.0;
  OrderedJson changes = OrderedJson::array();
  const OrderedJson* traits = member(state, "traits");
  const OrderedJson* requested = member(proposal, "traitChanges");
  if (requested != nullptr && requested->is_array()) {
    for (const OrderedJson& element_value : *requested) {
      if (changes.size() >= kProposalTraitChangeLimit) break;
      const OrderedJson& element = element_value.is_object() ? element_value : empty;
      const std::string name = utf16_to_utf8(json_text(member(element, "trait"), u""));
      // Only traits the state already holds can move; a proposal cannot add one.
      if (name.empty() || traits == nullptr || !traits->is_object() || !traits->contains(name)) continue;
      const double stored = json_number(&(*traits)[name]);
      const double current = std::isfinite(stored) ? clamp(stored, 0, 1) : 0.5;
      const double wanted_target = json_number(member(element, "target"));
      // Without a finite target the current value is used, so delta is 0 and the request is
      // skipped.
      const double target = std::isfinite(wanted_target) ? clamp(wanted_target, 0, 1) : current;
      const double delta = round_decimal(4, target - current);
      if (delta == 0) continue;
      const double asked = json_number(member(element, "applyNow"));
      const double wanted = std::fabs(std::isfinite(asked) ? clamp(asked, -1, 1) : 0.0);
      // The smallest of three bounds wins, and the direction comes from the target, not from the
      // sign of applyNow. With 0.5 stored, target 0.2, applyNow 0.1 and a limit of 0.03, delta is
      // -0.3, step is 0.03 and the kept applyNow is -0.03.
      const double step = round_decimal(4, std::min({std::fabs(delta), wanted, step_limit}));
      if (step == 0) continue;
      OrderedJson change = OrderedJson::object();
      change["trait"] = name;
      change["target"] = target;
      change["applyNow"] = round_decimal(4, delta < 0 ? -step : step);
      change["reason"] = text_member(element, "reason", 180);
      changes.push_back(std::move(change));
    }
  }
  canonical["traitChanges"] = std::move(changes);
  // The largest emotion step per review is 0: no emotion change is ever kept.
  canonical["emotionTargetChanges"] = OrderedJson::array();
  canonical["emotionSensitivityChanges"] = OrderedJson::array();
  canonical["rollbackHooks"] = text_list(proposal, "rollbackHooks", 180, 6);
  // Finite first: capping an infinity at 1 would make it full confidence.
  const double confidence = json_number(member(proposal, "confidence"));
  canonical["confidence"] = std::isfinite(confidence) && confidence > 0 ? std::min(confidence, 1.0) : 0.0;
  return canonical;
}

}  // namespace quorin
