/*
 * Keeps a few recent experience lines and turns them into one model request at a time, then turns
 * the reply into bounded changes to feelings and trust. note_experience adds or replaces lines and
 * raises note_count; appraisal_request copies that count into the request as its generation, with
 * the line keys and the care, slap and social flags. apply_appraisal or appraisal_timeout then
 * closes the request, and a count that has moved on marks the answer as stale. The deltas are only
 * returned: applying them to the feelings is left to the caller.
 */
#include "personality/emotion_state.h"

#include "personality/appraisal_reply.h"
#include "text/json_values.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace quorin {

namespace {

// Fixed rules over line texts, kept for the life of the program.
const TextRule& care_rule() {
  static const TextRule rule = compile_js_rule(
      u"^(?:touch\\.stroked|human\\.returned|ribbon\\.offered|ball\\.kicked|bowl\\.filled|snack\\.thrown): ", false);
  return rule;
}

const TextRule& social_rule() {
  // Wider than the care rule: it covers all of its lines and also touch.slapped, so a slap alone
  // still counts as a purely social moment.
  static const TextRule rule = compile_js_rule(
      u"^(?:touch\\.[a-z_]+|human\\.[a-z_]+|ribbon\\.[a-z_]+|ball\\.kicked|bowl\\.filled|snack\\.thrown): ", false);
  return rule;
}

const TextRule& slap_rule() {
  static const TextRule rule = compile_js_rule(u"^touch\\.slapped: ", false);
  return rule;
}

// A match that throws counts as no match, so an unreadable line cannot raise the care or slap
// flag.
bool rule_test(const TextRule& rule, std::u16string_view text) {
  try {
    return rule.test(text);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_human_line(std::u16string_view text) { return text.starts_with(u"Human: "); }


// Two decimals, halves up.
double round_cents(double value) {
  // 0.125 scales to 12.5 and becomes 0.13; -0.125 scales to -12.5, floors to -13 and goes up to
  // -0.12. NaN passes through and is later written as null.
  const double scaled = value * 100;
  double whole = std::floor(scaled);
  if (scaled - whole >= 0.5) whole += 1;
  return whole / 100;
}

bool has_key(const std::vector<std::u16string>& keys, std::u16string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

struct Target {
  std::u16string_view feeling;
  // First the level the reply asks for, later the signed change needed to reach it.
  double value;
  double distance = 0;
};

// The reply's targets as at most three bounded feeling deltas and one trust delta.
EmotionList appraisal_deltas(const AppraisalRequest& request, const AppraisalReply& reply, const EmotionList& current) {
  std::vector<Target> targets;
  for (const EmotionEntry& entry : reply.entries) {
    const auto feeling = canonical_emotion_name(entry.name);
    // Unknown names and values outside 0 to 1 are dropped, not clamped, so they take none of the
    // three places.
    if (!feeling || !std::isfinite(entry.value) || entry.value < 0 || entry.value > 1) continue;
    auto same = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.feeling == *feeling; });
    if (same == targets.end()) {
      targets.push_back({*feeling, entry.value});
    } else {
      // Two names with the same canonical form share one target and the higher value wins: 0.3 and
      // 0.7 give 0.7.
      same->value = std::max(same->value, entry.value);
    }
  }
  for (Target& target : targets) {
    const EmotionEntry* now = find_emotion(current, target.feeling);
    // A feeling missing from the current list counts as level 0.
    const double level = now != nullptr && std::isfinite(now->value) ? now->value : 0.0;
    target.distance = std::fabs(target.value - level);
    target.value -= level;  // from here on: the change wanted
  }
  // Distances are finite: targets lie in [0, 1], levels are finite.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const Target& a, const Target& b) { return a.distance > b.distance; });

  EmotionList deltas;
  // The limit comes after the sort, so the targets farthest from their current level survive.
  // Ranking uses the full distance; only the delta itself is clamped.
  for (std::size_t i = 0; i < targets.size() && i < kAppraisalTargetLimit; ++i) {
    deltas.push_back({std::u16string(targets[i].feeling),
                      std::clamp(targets[i].value, -kFeelingStepLimit, kFeelingStepLimit)});
  }

  if (reply.trust_delta && std::isfinite(*reply.trust_delta)) {
    const double trust = std::clamp(*reply.trust_delta, -kTrustStepLimit, kTrustStepLimit);
    // Trust only moves when the lines give a reason: care raises it, a slap
    // or harm done in a purely social moment lowers it.
    const bool reasoned = trust == 0 || (trust > 0 && request.care_event) ||
                          (trust < 0 && (request.slap_event || (reply.harm && request.social_only)));
    // A trust change without a reason is left out alone; the feeling deltas stay.
    if (reasoned) deltas.push_back({std::u16string(kTrustName), trust});
  }
  return deltas;
}

}  // namespace

bool EmotionState::note_experience(std::u16string_view key, std::u16string_view text, double now) {
  if (!std::isfinite(now)) return false;
  // Cutting before the comparison below means that texts differing only beyond the limit count as
  // the same.
  text = text.substr(0, kExperienceTextLimit);
  if (text.empty()) return false;
  auto line = std::find_if(lines.begin(), lines.end(), [&](const ExperienceLine& l) { return l.key == key; });
  if (line != lines.end()) {
    // A repeated text returns before any state is touched, so it neither restarts the settling
    // time nor makes a pending request stale.
    if (line->text == text) return false;
    line->text.assign(text);
  } else {
    lines.push_back({std::u16string(key), std::u16string(text)});
  }
  // The pending request no longer describes these lines, so a new one may be built without waiting
  // for its answer.
  in_flight = false;
  // One call adds at most one line, so removing one is enough. A replaced line keeps its old place
  // and can still be the first to go.
  if (lines.size() > kExperienceLineLimit) lines.erase(lines.begin());
  ++note_count;
  last_note_at = now;
  return true;
}

std::optional<AppraisalRequest> EmotionState::appraisal_request(bool busy, const EmotionList& current,
                                                                std::u16string_view world, double now) {
  if (lines.empty() || in_flight || busy || current.empty() || !std::isfinite(now)) return std::nullopt;
  // Both waits must be over. With a note at 1000, a settling time of 500, a request at 0 and an
  // interval of 5000, the next request can go out at 5000.
  if (now < std::max(last_note_at + settle_ms, last_request_at + request_interval_ms)) return std::nullopt;

  AppraisalRequest request;
  request.generation = note_count;
  // Starts true and is cleared by the first line that is not social, while the other two flags
  // need just one match. The list is not empty here, so the result rests on at least one line.
  request.social_only = true;
  for (const ExperienceLine& line : lines) {
    request.keys.push_back(line.key);
    request.care_event = request.care_event || rule_test(care_rule(), line.text);
    request.slap_event = request.slap_event || rule_test(slap_rule(), line.text);
    request.social_only = request.social_only && (is_human_line(line.text) || rule_test(social_rule(), line.text));
  }

  ++request_count;
  request.id = id_prefix + u":emotion:" + number_to_utf16(static_cast<double>(request_count));

  // Rounding is done on a copy for the request text; the deltas are later measured against the
  // unrounded list given to apply_appraisal.
  EmotionList rounded = current;
  for (EmotionEntry& entry : rounded) entry.value = round_cents(entry.value);
  std::u16string& text = request.text;
  text = u"{\"current\":";
  text += emotions_json_text(rounded);
  text += u",\"world\":";
  text += json_quote_u16(world);
  text += u",\"experiences\":[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += u',';
    text += json_quote_u16(lines[i].text);
  }
  text += u"]}";

  in_flight = true;
  last_request_at = now;
  return request;
}

AppraisalResult EmotionState::apply_appraisal(const AppraisalRequest& request, bool failed, std::u16string_view reply,
                                              const EmotionList& current, std::uint64_t tokens, double total_ms,
                                              bool busy) {
  in_flight = false;
  AppraisalResult result;
  // Lines noted since the request make its answer stale; they are appraised together later.
  if (note_count != request.generation || busy) return result;
  // The lines stay after a failed call, so a later request can carry them again.
  if (failed) {
    result.outcome = u"skipped";
    return result;
  }
  // The carried lines are consumed whatever the reply holds, so they are never appraised twice.
  drop_lines(request.keys);

  const AppraisalReply read = read_appraisal_reply(reply);
  if (!read.valid) {
    result.outcome = u"failed";
    return result;
  }
  EmotionList deltas;
  try {
    deltas = appraisal_deltas(request, read, current);
  } catch (const std::exception&) {
    result.outcome = u"failed";
    return result;
  }
  result.tokens = tokens;
  result.total_ms = total_ms;
  if (deltas.empty()) {
    result.outcome = u"unchanged";
  } else {
    result.outcome = u"applied";
    result.deltas = std::move(deltas);
  }
  return result;
}

AppraisalResult EmotionState::appraisal_timeout(const AppraisalRequest& request) {
  in_flight = false;
  AppraisalResult result;
  // A stale timeout must not remove lines whose text may have changed under the same key.
  if (note_count != request.generation) return result;
  drop_lines(request.keys);
  result.outcome = u"timeout";
  return result;
}

void EmotionState::drop_lines(const std::vector<std::u16string>& keys) {
  std::erase_if(lines, [&](const ExperienceLine& line) { return has_key(keys, line.key); });
}

std::u16string emotions_json_text(const EmotionList& list) {
  std::u16string out = u"{";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += u',';
    out += json_quote_u16(list[i].name);
    out += u':';
    out += std::isfinite(list[i].value) ? number_to_utf16(list[i].value) : std::u16string(u"null");
  }
  out += u'}';
  return out;
}

}  // namespace quorin
