/*
 * Reads loosely typed snapshot values as a finite number, a cleaned name or a form id, with an
 * empty result where the input has nothing usable.
 */
#include "game/world/snapshot/snapshot_values.h"

#include "game/world/snapshot/entity_text.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::game {

std::optional<double> json_finite_number(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    // Blank text is dropped before the conversion, so "  " gives none whatever json_number would
    // make of it.
    const std::u16string text = utf8_to_utf16(value->get_ref<const std::string&>());
    if (trim_utf16(text).empty()) return std::nullopt;
  }
  const double number = json_number(value);
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::u16string display_name(const Json* value) {
  if (value != nullptr && value->is_object()) {
    // The first key that still has text after target_words wins, so a name cleaned away to nothing
    // yields to displayName.
    for (const char* key : {"name", "displayName", "label", "editorId"}) {
      std::u16string cleaned = target_words(json_field(value, key));
      if (!cleaned.empty()) return cleaned;
    }
    return {};
  }
  return target_words(value);
}

std::u16string first_form_id(const Json* first, const Json* second) {
  const std::u16string own = form_id_hex(first);
  if (first != nullptr && first->is_object()) return own;
  return own.empty() ? form_id_hex(second) : own;
}

void add_unique_text(Texts& list, std::u16string text) {
  if (!contains_text(list, text)) list.push_back(std::move(text));
}

Json number_or_null(std::optional<double> value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace quorin::game
