/*
 * Puts candidates through one gate: both focus methods make their go-to checks and then hand over
 * to admit_present_candidate, which tests the candidate against the step. Only candidates that
 * fail this last test can land in rejected; those refused by a go-to check return null without
 * being recorded.
 */
#include "game/grounding/focus_admission.h"

#include "game/commands/command_tables.h"
#include "game/grounding/entity_kinds.h"
#include "game/world/snapshot/entity_names.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::game::grounding {

namespace {

// One usable name among the six places is enough; a form id, a generic word or an internal name
// does not count.
bool has_proper_name(const Json* entity) {
  const Json* raw = json_field(entity, "raw");
  for (const Json* value : {json_field(raw, "name"), json_field(raw, "baseName"), json_path(raw, "game", "skyrim", "baseName"),
                            json_field(entity, "name"), json_field(entity, "baseName"),
                            json_path(entity, "game", "skyrim", "baseName")}) {
    const std::u16string text = json_text(value, u"");
    if (!text.empty() && !is_form_id_text(text) && !is_generic_word(text) && !is_internal_name(text)) return true;
  }
  return false;
}

}  // namespace

const Json* FocusAdmission::admit_present_candidate(const Json* candidate) {
  if (!json_truthy(candidate)) return nullptr;
  if (target_fits_step(candidate, step)) return candidate;
  if (is_companion(request, candidate) || is_player(request.context, candidate)) return nullptr;
  rejected.push_back(candidate);
  return nullptr;
}

const Json* FocusAdmission::admit_focus_entity(const Json* candidate) {
  if (distant_go_to && json_truthy(candidate) && json_text_lower(json_field(candidate, "kind")) == u"object" &&
      !has_proper_name(candidate)) {
    return nullptr;
  }
  return admit_present_candidate(candidate);
}

const Json* FocusAdmission::admit_focus_surface(const Json* candidate) {
  if (!json_truthy(candidate)) return nullptr;
  if (distant_go_to && candidate->is_object()) {
    const Json* distance = json_field(candidate, "distance");
    // A missing, null or empty distance skips the test. Otherwise a surface at 149 is refused for
    // a distant go-to and one at 150 passes.
    const bool given = distance != nullptr && !distance->is_null() &&
                       !(distance->is_string() && distance->get_ref<const std::string&>().empty());
    if (given) {
      const double d = json_number(distance);
      if (std::isfinite(d) && d < 150) return nullptr;
    }
  }
  if (go_to) {
    const std::u16string id = member_text(candidate, "id");
    if (commands::vr_point_rule().test(id)) {
      // Edits a copy, since the candidate may sit in the shared snapshot; keep() makes the copy
      // last beyond this call.
      Json surface = *candidate;
      const std::string surface_id = "surface:vr-point:" + utf8(std::u16string_view(id).substr(9));
      surface["id"] = surface_id;
      surface["targetEntityId"] = surface_id;
      candidate = request.keep(std::move(surface));
    }
  }
  return admit_present_candidate(candidate);
}

}  // namespace quorin::game::grounding
