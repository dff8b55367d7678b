/*
 * Tracks how far the companion believes a warning, from utterance rules and from robots the office
 * reports. An utterance is tested as a warning and, if it counts, its id is stored in the record;
 * reported officers set a flag that outranks those ids. The level is worked out afresh from the
 * record on each call, and the prompt lines and spoken answer are chosen from it.
 */
#include "game/office/danger_belief.h"

#include "text/json_access.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <algorithm>

namespace quorin::game {

namespace {

// This file's rules, compiled together on first use.
struct Rules {
  // A match here vetoes the whole utterance, even if it also holds a claim: "if animal control
  // comes" is not a warning.
  TextRule not_a_claim = compile_js_rule(
      u"^(?:what|who) (?:is|are) animal control\\b|\\b(?:if|imagine|pretend)\\b|\\b(?:not|no|isn't|aren't|isnt|arent)"
      u"\\s+(?:in\\s+)?(?:any\\s+)?(?:danger|coming|here)|\\b(?:not|isn't|isnt)\\s+animal control\\b",
      false);
  TextRule claim = compile_js_rule(
      u"\\banimal control\\b|\\bdanger\\b|\\b(?:they're|they are) coming\\b|\\b(?:you're|you are) (?:in danger|not "
      u"safe)\\b|\\b(?:kill you|put you down|putting you down|coming for you|coming to (?:get|take|capture) you)\\b",
      false);
  TextRule insistence = compile_js_rule(
      u"\\b(?:i'm serious|i am serious|trust me|believe me|not (?:a joke|kidding|joking)|need to listen|listen to "
      u"me)\\b",
      false);
};

const Rules& rules() { static const Rules compiled; return compiled; }

}  // namespace

bool is_danger_claim(std::u16string_view utterance, bool insist) {
  std::u16string text = lowercase(utterance);
  // The patterns spell contractions with a straight apostrophe, so a typographic one must be
  // replaced before any rule is tested.
  std::replace(text.begin(), text.end(), u'\u2019', u'\'');
  if (rules().not_a_claim.test(text)) return false;
  if (rules().claim.test(text)) return true;
  return insist && rules().insistence.test(text);
}

void note_danger_claim(DangerBelief& belief, std::u16string_view utterance, std::string_view id) {
  // Insistence counts only once a claim is stored, so "trust me" cannot start the belief but can
  // complete it. Two ids are enough to reach the highest level that claims can give, and a
  // repeated id adds nothing.
  if (!is_danger_claim(utterance, !belief.claims.empty())) return;
  if (belief.claims.size() >= 2) return;
  if (std::find(belief.claims.begin(), belief.claims.end(), id) != belief.claims.end()) return;
  belief.claims.emplace_back(id);
}

bool note_officers(DangerBelief& belief, const nlohmann::ordered_json* office) {
  // Once the flag is set, later calls return false, so a true result marks the first report. A
  // null office leaves the record untouched.
  if (!office || belief.grave) return false;
  const nlohmann::ordered_json* officers = find_member(*office, "officers");
  if (!officers || !officers->is_array() || officers->empty()) return false;
  belief.grave = true;
  return true;
}

std::string danger_level(const DangerBelief& belief) {
  if (belief.grave) return "grave";
  if (belief.claims.size() >= 2) return "convinced";
  if (belief.claims.size() == 1) return "dismissive";
  return "skeptical";
}

std::string danger_understanding(const DangerBelief& belief) {
  const std::string level = danger_level(belief);
  std::string out;
  if (belief.attempt <= 1) {
    out = "FIRST ATTEMPT";
  } else {
    out = "RETRY OPENING";
    // With attempt 2 and one claim, the label carries the extra instruction and the second line
    // ends in DISMISSIVE. At convinced or grave the label stands alone.
    if (level == "skeptical" || level == "dismissive") {
      out += ": Invent fresh office dialogue; do not reuse the HR-cat-lady joke, promotion joke or Senior Director "
             "pickup.";
    }
  }
  std::string upper = level;
  // This arithmetic holds only for the letters a to z, so a level name must contain nothing else.
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  return out + "\nDANGER UNDERSTANDING: " + upper + "\n";
}

std::string danger_answer(const DangerBelief& belief) {
  const std::string level = danger_level(belief);
  if (level == "grave") return "Those are capture poles. Fuck. Get me out.";
  if (level == "convinced") return "Okay. I believe you. Tell me where to go.";
  return "Danger? I\u2019m only afraid of the cat lady in HR.";
}

}  // namespace quorin::game
