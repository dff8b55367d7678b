/*
 * Reads loosely shaped JSON members into plain texts, weapon kinds, form id digits and yes-or-no
 * answers. Most readers convert the value to text, then apply a rule from game_labels() or a fixed
 * word set, and return an empty text when nothing useful remains. Weapon kinds instead accumulate
 * in a list owned by the caller, so several members can be read into it in turn.
 */
#include "game/world/snapshot/entity_text.h"

#include "game/world/snapshot/entity_names.h"
#include "game/world/snapshot/game_labels.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::game {
namespace {

void add_weapon_text(Texts& list, std::u16string_view weapon) {
  if (weapon.empty()) return;
  // The first matching row decides, so the order of the rules matters; a text that matches none
  // adds nothing.
  for (const WeaponKindRule& row : game_labels().weapon_kind_rules) {
    if (row.rule.test(weapon)) {
      if (!contains_text(list, row.name)) list.push_back(row.name);
      return;
    }
  }
}

std::u16string trimmed_text(const Json* value) { return std::u16string(trim_utf16(json_to_text(value))); }

}  // namespace

std::u16string entity_name_text(const Json* entity) {
  return json_text(json_field(entity, "name"), u"") + u" " + json_text(json_field(entity, "baseName"), u"");
}

void entity_weapon_types(Texts& list, const Json* value) {
  // Arrays are walked with a stack: one message may nest thousands of levels.
  std::vector<const Json*> pending = {value};
  while (!pending.empty()) {
    const Json* at = pending.back();
    pending.pop_back();
    if (at == nullptr || at->is_null()) continue;
    if (at->is_array()) {
      // Pushing in reverse makes the elements pop in their written order, which matters to a
      // caller that keeps only the first kinds found.
      for (auto it = at->rbegin(); it != at->rend(); ++it) pending.push_back(&*it);
      continue;
    }
    if (at->is_object()) {
      const Json* chosen = nullptr;
      // One object yields at most one kind. If its "weaponType" is truthy but matches no rule,
      // "name" is not tried.
      for (const char* key : {"weaponType", "weaponClass", "name", "type"}) {
        const Json* member = json_field(at, key);
        if (json_truthy(member)) {
          chosen = member;
          break;
        }
      }
      add_weapon_text(list, chosen == nullptr ? std::u16string() : trimmed_text(chosen));
      continue;
    }
    add_weapon_text(list, trimmed_text(at));
  }
}

bool json_flag_either(const Json* value, const char* first, const char* second) {
  if (value == nullptr || !value->is_object()) return false;
  for (const char* key : {first, second}) {
    const Json* member = json_field(value, key);
    if (member != nullptr && member->is_boolean() && member->get<bool>()) return true;
  }
  return false;
}

std::u16string rule_cleaned_text(const Json* value, std::size_t limit) {
  // White space is replaced before the cut, so the limit counts UTF-16 units of the cleaned text.
  std::u16string text = replace_all(json_text(value, u""), game_labels().white_space_rule, u" ");
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::u16string target_words(const Json* value) {
  const std::u16string text = json_text(value, u"");
  if (text.empty() || is_form_id_text(text)) return {};
  const GameLabels& labels = game_labels();
  // Underscores and dashes go first, so that the white space pass also covers the spaces they
  // leave.
  const std::u16string spaced = replace_all(replace_all(text, labels.underscore_dash_rule, u" "), labels.white_space_rule, u" ");
  return std::u16string(trim_utf16(spaced));
}

std::u16string form_id_hex(const Json* value) {
  const Json* source = value;
  if (value != nullptr && value->is_object()) {
    source = nullptr;
    // The first truthy member is final: an "id" without a form id gives "" even if "formId" holds
    // one.
    for (const char* key : {"id", "formId", "refId", "name"}) {
      const Json* member = json_field(value, key);
      if (json_truthy(member)) {
        source = member;
        break;
      }
    }
  }
  const std::u16string text = lowercase(json_text(source, u""));
  if (text.empty()) return {};
  const TextMatch m = game_labels().key_form_id_rule.match(text, 0);
  if (!m.has(1)) return {};
  std::u16string digits = text.substr(m.start(1), m.end(1) - m.start(1));
  // Captured digits "1306d" become "0001306d" here and "0001306D" after the loop.
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), u'0');
  for (char16_t& c : digits) {
    if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - 32);
  }
  return digits;
}

bool count_absent_or_positive(const Json* item) {
  const Json* count = json_field(item, "count");
  if (count == nullptr) return true;
  const double c = json_number(count);
  // A count that is not a finite number passes like a missing one; 0 and -1 fail.
  return !std::isfinite(c) || c > 0;
}

std::u16string specific_object_word(const Json* value) {
  static const WordSet generic = {u"it", u"item", u"this", u"that", u"thing", u"object", u"anything", u"something"};
  std::u16string text = lowercase(json_text(value, u""));
  // Only the whole text is compared, so "It" gives "" while "that lantern" is returned unchanged.
  return in_set(generic, text) ? std::u16string() : text;
}

}  // namespace quorin::game
