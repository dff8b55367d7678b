/*
 * Turns an utterance into the object phrase of a pick-up or fetch command, and holds small readers
 * for snapshot values that may be absent. Both extractors first run strip_command_preamble, which
 * builds on normalize_command_text, so the later rules see trimmed, lower-cased text. An empty
 * optional from an extractor means the utterance gave no usable object.
 */
#include "game/commands/command_parser.h"
#include "game/commands/command_tables.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::game::commands {

using Json = nlohmann::ordered_json;

const Json* scope_entity(const CommandScope& scope, const std::optional<std::string>& key) {
  if (!key || scope.snapshot == nullptr) return nullptr;
  // A set only_id narrows the scope to one handle, so any other key misses even when the snapshot
  // holds it.
  if (scope.only_id && *scope.only_id != *key) return nullptr;
  for (const Snapshot::EntityRef& ref : scope.snapshot->entities) {
    if (ref.handle == *key) return &ref.entity;
  }
  return nullptr;
}

bool entity_has_tag(const Json* entity, std::string_view tag) {
  if (entity == nullptr || !entity->is_object()) return false;
  const Json* tags = find_member(*entity, "tags");
  if (tags == nullptr || !tags->is_array()) return false;
  for (const Json& item : *tags) {
    if (item.is_string() && item.get_ref<const std::string&>() == tag) return true;
  }
  return false;
}

std::u16string entity_kind(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return {};
  const Json* kind = find_member(*entity, "kind");
  return kind != nullptr && kind->is_string() ? utf8_to_utf16(kind->get_ref<const std::string&>()) : std::u16string();
}

double event_time(const Json* value) {
  // NaN stands for no usable time. Ordered comparisons with NaN are false, so the way a caller
  // writes its age test decides whether an undated event is accepted or rejected.
  if (value == nullptr || !value->is_object()) return std::nan("");
  const Json* at = find_member(*value, "at");
  return at == nullptr ? std::nan("") : json_number(at);
}

std::string json_string_or_empty(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::u16string normalize_command_text(std::u16string_view text) {
  std::u16string t = lowercase(trim_utf16(text));
  t = replace_all(t, trailing_punctuation_rule(), u"");
  t = replace_all(t, white_space_run_rule(), u" ");
  // Removing punctuation can expose a space that stood before it, so the text is trimmed a second
  // time.
  return std::u16string(trim_utf16(t));
}

std::u16string trimmed_text(std::u16string_view text) { return std::u16string(trim_utf16(text)); }

std::optional<std::u16string> strip_command_preamble(std::u16string_view text) {
  std::u16string t = normalize_command_text(text);
  t = replace_first(t, address_please_rule(), u"");
  t = replace_first(t, trailing_please_rule(), u"");
  t = replace_first(t, leading_fillers_rule(), u"");
  // Negation and conditions are tested after the fillers are gone but before the question framing
  // is cut; a hit rejects the whole utterance.
  if (negation_condition_rule().test(t)) return std::nullopt;
  return replace_first(t, question_framing_rule(), u"");
}

namespace {

std::u16string group_text(std::u16string_view text, const TextMatch& m, std::size_t group) {
  if (!m.has(group)) return {};
  return std::u16string(text.substr(m.start(group), m.end(group) - m.start(group)));
}

}  // namespace

std::optional<std::u16string> pick_up_object_text(std::u16string_view text) {
  const std::optional<std::u16string> s = strip_command_preamble(text);
  if (!s) return std::nullopt;
  const TextMatch m = pick_up_form_rule().match(*s);
  if (!m.matched) return std::nullopt;
  std::u16string object = group_text(*s, m, 1);
  // The form has two places for the object; group 2 is read only when group 1 is unset or empty.
  if (object.empty()) object = group_text(*s, m, 2);
  if (object.empty() || compound_object_rule().test(object)) return std::nullopt;
  return object;
}

std::optional<std::u16string> fetch_object_text(std::u16string_view text) {
  // A rejected utterance goes on as empty text here, whereas pick_up_object_text returns at once.
  const std::u16string s = strip_command_preamble(text).value_or(std::u16string());
  const TextMatch m = fetch_form_rule().match(s);
  if (fetch_person_rule().test(s) || !m.matched) return std::nullopt;
  const std::u16string object = group_text(s, m, 1);
  if (compound_object_rule().test(object)) return std::nullopt;
  // An object that is nothing but a repetition becomes "it"; otherwise only a trailing repetition
  // is cut off.
  if (bare_repetition_rule().test(object)) return std::u16string(u"it");
  return replace_first(object, trailing_repetition_rule(), u"");
}

}  // namespace quorin::game::commands
