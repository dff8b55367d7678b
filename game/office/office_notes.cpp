/*
 * Writes two notes for the language model, each of them empty when there is nothing to say. One
 * pairs cubicle codes found in the utterance with entity keys; the other compares the stored
 * danger belief and hack state with the current ones.
 */
#include "game/office/office_notes.h"

#include "game/office/cubicle_references.h"
#include "game/office/office_entities.h"
#include "text/json_access.h"

#include <algorithm>

namespace quorin::game {

std::string explicit_cubicle_references_text(std::u16string_view utterance, const nlohmann::ordered_json& turn_state) {
  const std::vector<std::string> codes = explicit_cubicle_codes(utterance);
  if (codes.empty()) return {};
  std::string pairs;
  const auto& entities = snapshot_entities(turn_state);
  for (auto it = entities.begin(); it != entities.end(); ++it) {
    const auto* label = find_member(it.value(), "label");
    if (!label || !label->is_string()) continue;
    const std::string& text = label->get_ref<const std::string&>();
    // The label must equal a code exactly. A label "2B" under the key "e7" adds "2B=e7".
    if (std::find(codes.begin(), codes.end(), text) == codes.end()) continue;
    if (!pairs.empty()) pairs += "; ";
    pairs += text + "=" + it.key();
  }
  // Codes that match no entity leave no pairs, and the heading is not sent alone.
  if (pairs.empty()) return {};
  return "EXPLICIT CUBICLE REFERENCES (same speech-onset snapshot)\n" + pairs +
         "\nUse these exact aliases for requested cells; never substitute a different cell.\n";
}

std::string belief_update_text(const DangerBelief& stored, bool stored_hack, const DangerBelief& current,
                               bool current_hack) {
  std::string out;
  const std::string before = danger_understanding(stored);
  const std::string now = danger_understanding(current);
  // The rendered texts are compared, not the beliefs, so a change that does not alter the wording
  // produces no update.
  if (before != now) out += "CURRENT DANGER UPDATE (supersedes earlier danger understanding)\n" + now;
  if (stored_hack != current_hack) {
    out += "CURRENT HACK UPDATE (supersedes earlier robot motion and hearing): ";
    out += current_hack ? "Robots are frozen; no moving footsteps or servos."
                        : "Hack is inactive; robots can move and scan again.";
    out += "\n";
  }
  return out;
}

}  // namespace quorin::game
