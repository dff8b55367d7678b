/*
 * Turns the game's sense report into one short spoken answer, choosing from fixed sentences and
 * filling in distance and direction when there is a report. Missing senses are answered first,
 * then a hack that silences the robots, then an empty report, and the details come last. Answers
 * without a report avoid promising safety.
 */
#include "game/office/office_senses.h"

#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

namespace quorin::game {

using Json = nlohmann::ordered_json;

namespace {

std::string member_text(const Json& report, std::string_view key) {
  return utf16_to_utf8(json_to_text(find_member(report, key)));
}

}  // namespace

std::string sense_answer(const Json* senses, std::string_view sense) {
  const bool heard = sense == "heard";
  if (!senses || senses->is_null()) return "Cannot make it out yet.";
  // Comes before the report is read, so a hack decides the "heard" answer even if a sound is
  // reported.
  if (heard && senses->is_object() && json_truthy(find_member(*senses, "hacked"))) {
    return "The robots are frozen by your hack. No moving footsteps or servos right now.";
  }
  const Json* report = senses->is_object() ? find_member(*senses, heard ? "heard" : "seen") : nullptr;
  if (!json_truthy(report)) {
    if (heard) return "No robot sounds close by. Doesn't mean it's safe.";
    if (senses->is_object() && json_truthy(find_member(*senses, "covered"))) return "Desk blocks my view. I can peek.";
    return "No robot in sight. Doesn't mean it's clear.";
  }
  const Json* metres = find_member(*report, "metres");
  // Only the number 1 takes the singular: 1 gives "1 metre", 1.5 and the text "1" take "metres".
  const bool one = metres && metres->is_number() && metres->get<double>() == 1.0;
  const std::string distance = member_text(*report, "metres") + " " + (one ? "metre" : "metres");
  if (heard) {
    const Json* sound = find_member(*report, "sound");
    const bool servos = sound && sound->is_string() && sound->get_ref<const std::string&>() == "servos";
    return std::string(servos ? "Servos" : "Metal footsteps") + ", " + member_text(*report, "direction") + ", about " +
           distance + " from me.";
  }
  std::string answer = member_text(*report, "who") + ", " + member_text(*report, "direction") + ", about " + distance + ".";
  // Being hacked outranks the desk, so a frozen robot is not also described as scanning.
  if (json_truthy(find_member(*report, "hacked"))) {
    answer += " Frozen by your hack.";
  } else if (json_truthy(find_member(*report, "desk"))) {
    answer += " Scanning " + member_text(*report, "desk") + ".";
  }
  return answer;
}

}  // namespace quorin::game
