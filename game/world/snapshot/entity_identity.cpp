/*
 * Expands the many spellings of a game reference into alias keys and decides by them whether two
 * records, or a record and a text, mean the same thing. A text is first read as a number, which is
 * then written out in each known form; the result is cached per thread. Comparisons lower-case
 * both sides and look for one shared key. The snapshot search applies this test to its candidates
 * in a fixed order and returns a pointer into the snapshot.
 */
#include "game/world/snapshot/entity_identity.h"

#include "game/world/snapshot/game_labels.h"
#include "text/text_convert.h"
#include "text/whole_numbers.h"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace quorin::game {
namespace {

// Zero, negatives, NaN and infinity give no id; writing the test as a negation is what catches
// NaN.
FormId positive_id(double value) {
  if (!(value > 0.0) || !std::isfinite(value)) return std::nullopt;
  return saturate_to_int64(value);
}

int hex_digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The caller must have checked the digits, since hex_digit gives -1 for anything else. "1f" gives
// 1 × 16 + 15 = 31. A double cannot wrap around: long input loses precision, and at the extreme
// becomes infinity, which positive_id rejects.
double read_hex(std::u16string_view digits) {
  double result = 0.0;
  for (const char16_t c : digits) result = result * 16.0 + hex_digit(c);
  return result;
}

// The result is a view into `text` and must not outlive it. "skyrim:ref:0001A2B3" gives
// "0001A2B3", and a text ending in a colon gives an empty view.
std::u16string_view after_last_colon(std::u16string_view text) {
  const std::size_t colon = text.rfind(u':');
  return colon == std::u16string_view::npos ? text : text.substr(colon + 1);
}

FormId number_id(const Json* value) { return positive_id(value->get<double>()); }

// Only letters of `text` are lowered, so `prefix` must be given in lower case.
bool starts_with_caseless(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// Keeps the order of insertion and compares with case; ignoring case is left to the comparisons.
void add_unique_key(Texts& keys, std::u16string_view text) {
  const std::u16string_view trimmed = trim_utf16(text);
  if (trimmed.empty()) return;
  for (const std::u16string& key : keys) {
    if (key == trimmed) return;
  }
  keys.emplace_back(trimmed);
}

void add_keys(Texts& keys, const Json* value) {
  for (const std::u16string& key : id_alias_keys(value)) add_unique_key(keys, key);
}

std::u16string decimal(std::int64_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Lower-cased alias keys, for comparisons between records.
std::unordered_set<std::u16string> lowered_keys(const Json* value) {
  std::unordered_set<std::u16string> out;
  for (const std::u16string& key : id_alias_keys(value)) out.insert(lowercase(key));
  return out;
}

// `set` must already hold lower-cased keys, as only `keys` are lowered here.
bool any_in(const Texts& keys, const std::unordered_set<std::u16string>& set) {
  for (const std::u16string& key : keys) {
    if (set.count(lowercase(key)) != 0) return true;
  }
  return false;
}

// The order of `keys` is the order of precedence; falsy values are passed over.
const Json* first_truthy(const Json* entity, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json* value = json_field(entity, key);
    if (json_truthy(value)) return value;
  }
  return nullptr;
}

// The entity itself comes before its "raw" part, and at each level the target key comes before the
// plain one. A place that yields no id does not end the search. Absent places reach `read` as null
// pointers, so a reader has to accept null.
template <class Read>
FormId first_place(const Json* entity, const char* target_key, const char* plain_key, Read read) {
  const Json* raw = json_field(entity, "raw");
  const Json* places[] = {
      json_field(entity, target_key),
      json_field(entity, plain_key),
      json_path(entity, "game", "skyrim", target_key),
      json_path(entity, "game", "skyrim", plain_key),
      json_field(raw, target_key),
      json_field(raw, plain_key),
      json_path(raw, "game", "skyrim", target_key),
      json_path(raw, "game", "skyrim", plain_key),
  };
  for (const Json* place : places) {
    if (FormId id = read(place)) return id;
  }
  return std::nullopt;
}

}  // namespace

FormId parse_ref_id(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return number_id(value);
  const std::u16string text = json_text(value, u"");
  if (text.empty()) return std::nullopt;
  const std::u16string_view part = after_last_colon(text);
  static const TextRule hex = compile_rule(u"^0x[0-9a-f]+$", true);
  // The game writes a reference as eight hexadecimal digits after a "…:ref:" prefix
  // ("skyrim:ref:0001A2B3"). A bare "refId" text, and our own "ref:" + decimal alias,
  // are decimal: "16777300" is not 0x16777300. "0x" marks hexadecimal of any length.
  static const TextRule prefixed_eight_hex = compile_rule(u":ref:[0-9a-f]{8}$", true);
  // The second rule tests the whole text because `part` has already lost the prefix that decides
  // the base. "skyrim:ref:0001A2B3" is read as hexadecimal and gives 107187; "ref:16777300" has no
  // colon before "ref", so its digits stay decimal.
  const double read = hex.test(part)                ? read_hex(part.substr(2))
                      : prefixed_eight_hex.test(text) ? read_hex(part)
                                                      : parse_number(part);
  return positive_id(read);
}

// Text is hexadecimal here with or without "0x": "00000101" gives 257, where parse_ref_id reads
// 101. A JSON number is taken as it is.
FormId parse_form_hex(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return number_id(value);
  const std::u16string text = json_text(value, u"");
  if (text.empty()) return std::nullopt;
  static const TextRule prefix = compile_rule(u"^0x", true);
  static const TextRule digits = compile_rule(u"^[0-9a-f]+$", true);
  const std::u16string rest = replace_first(after_last_colon(text), prefix, u"");
  // A bare "0x" leaves nothing after the prefix and gives no id. The digit rule also guards
  // read_hex against other characters.
  if (rest.empty() || !digits.test(rest)) return std::nullopt;
  return positive_id(read_hex(rest));
}

// Pads to at least eight digits and never cuts: 257 gives "0x00000101". An absent or non-positive
// id gives an empty text, which callers test for.
std::u16string hex_text(FormId id) {
  if (!id || *id <= 0) return {};
  std::u16string digits;
  for (std::uint64_t v = static_cast<std::uint64_t>(*id); v != 0; v >>= 4) {
    digits.insert(digits.begin(), u"0123456789ABCDEF"[v & 15]);
  }
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), u'0');
  return u"0x" + digits;
}

FormId ref_form_id(const Json* entity) { return first_place(entity, "targetRefId", "refId", parse_ref_id); }
FormId base_form_id(const Json* entity) { return first_place(entity, "targetBaseId", "baseId", parse_form_hex); }

// The trimmed text itself is the first key and stays the only one when no number can be read from
// it.
Texts alias_keys_of_text(const std::u16string& text) {
  Texts keys;
  const Json value_holder = utf16_to_utf8(text);
  const Json* value = &value_holder;
  add_unique_key(keys, text);
  // A surface that is not an actor keeps just its own text. Otherwise digits in its name could be
  // read as a reference and match an unrelated object.
  if (starts_with_caseless(text, u"surface:") && !starts_with_caseless(text, u"surface:actor:")) return keys;
  FormId id = parse_ref_id(value);
  if (!id) {
    // Second chance for hexadecimal digits written without a prefix. At least one letter is
    // required, since digits alone have already been tried as decimal. When the first reading
    // fails, "0001A2B3" is read again as "0x0001A2B3".
    const std::u16string_view part = after_last_colon(text);
    bool hex = !part.empty();
    bool letter = false;
    for (const char16_t c : part) {
      const int digit = hex_digit(c);
      hex = hex && digit >= 0;
      letter = letter || digit >= 10;
    }
    if (hex && letter) {
      const Json spelled = utf16_to_utf8(u"0x" + std::u16string(part));
      id = parse_ref_id(&spelled);
    }
  }
  if (!id) return keys;
  const std::u16string h = hex_text(id);
  if (h.empty()) return keys;
  const std::u16string b = h.substr(2);
  const std::u16string d = decimal(*id);
  // For 257 this adds "257", "0x00000101", "00000101", the three "ref:" forms,
  // "skyrim:ref:00000101" and "entity:skyrim:0x00000101". Add a spelling here and every comparison
  // by alias learns it.
  for (const std::u16string& key : {d, h, b, u"ref:" + d, u"ref:" + h, u"ref:" + b, u"skyrim:ref:" + b,
                                    u"entity:skyrim:" + h}) {
    add_unique_key(keys, key);
  }
  return keys;
}

// The keys depend on the identifier's text alone (a number and its ECMAScript text read
// alike), so they are kept per text: one build asks for the same ids many times.
Texts id_alias_keys(const Json* value) {
  const std::u16string text = json_text(value, u"");
  if (text.empty()) return {};
  // One cache per thread needs no lock. Callers receive copies, so clearing it cannot invalidate a
  // list they hold.
  thread_local std::unordered_map<std::u16string, Texts> cache;
  const auto found = cache.find(text);
  if (found != cache.end()) return found->second;
  // Emptying the whole cache at 4096 texts bounds its size; the next requests simply fill it
  // again.
  if (cache.size() >= 4096) cache.clear();
  Texts keys = alias_keys_of_text(text);
  cache.emplace(text, keys);
  return keys;
}

// Only the first truthy identifier is considered: if its text is empty, the reference number is
// tried next, not the remaining fields. The name, and then `fallback`, serve only when there is no
// reference number.
std::u16string target_entity_id(const Json* entity, std::u16string_view fallback) {
  const Json* chosen = first_truthy(entity, {"targetEntityId", "entityId", "id"});
  if (chosen != nullptr) {
    std::u16string text = json_text(chosen, u"");
    if (!text.empty()) return text;
  }
  if (const FormId id = ref_form_id(entity)) {
    const std::u16string h = hex_text(id);
    return h.empty() ? std::u16string() : u"entity:skyrim:" + h;
  }
  return json_text(json_field(entity, "name"), fallback);
}

Texts target_entity_ids(const Json* entity) {
  Texts keys;
  // With no identifier at all the primary id is the name, so such a record answers to its name.
  // Callers that need a real identity must ask has_identity first.
  const Json primary = utf16_to_utf8(target_entity_id(entity, u""));
  add_keys(keys, &primary);
  const Json* raw = json_field(entity, "raw");
  for (const Json* section : {entity, raw}) {
    for (const char* key : {"targetEntityId", "entityId", "id"}) add_keys(keys, json_field(section, key));
  }
  if (const FormId id = ref_form_id(entity)) {
    // Passed on as a JSON number, so the id already read is not interpreted again in another base.
    const Json number = *id;
    add_keys(keys, &number);
  }
  return keys;
}

// One shared alias is enough. A side without any keys matches nothing, not even another empty
// side.
bool ids_match(const Json* first, const Json* second) {
  const std::unordered_set<std::u16string> theirs = lowered_keys(second);
  return any_in(id_alias_keys(first), theirs);
}

// The entity's keys are already every spelling of its identifiers, each read in the
// dialect it was written in. Read again on its own a key can change its number: the
// bare "00000101" of 0x101 is the decimal 101, so 0x101 would answer to "101" and to
// the id of 0x65. Only the text is expanded.
bool match_entity_text(const Json* entity, std::u16string_view text) {
  const std::u16string_view trimmed = trim_utf16(text);
  if (trimmed.empty()) return false;
  const Json spelled = utf16_to_utf8(text);
  return any_in(target_entity_ids(entity), lowered_keys(&spelled));
}

// Reads only the record's own top level, without "raw". "baseId" is included, so for
// shares_identity_key two records with the same base share a key; target_entity_ids leaves it out.
Texts identity_texts(const Json* entity) {
  Texts out;
  for (const char* key : {"id", "targetEntityId", "entityId", "refId", "targetRefId", "baseId"}) {
    std::u16string text = json_text(json_field(entity, key), u"");
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

bool shares_identity_key(const Json* first, const Json* second) {
  const Texts mine = identity_texts(first);
  const Texts theirs = identity_texts(second);
  if (mine.empty() || theirs.empty()) return false;
  std::unordered_set<std::u16string> keys;
  for (const std::u16string& text : theirs) {
    const Json value = utf16_to_utf8(text);
    for (const std::u16string& key : id_alias_keys(&value)) keys.insert(lowercase(key));
  }
  for (const std::u16string& text : mine) {
    const Json value = utf16_to_utf8(text);
    if (any_in(id_alias_keys(&value), keys)) return true;
  }
  return false;
}

// The groups are tried in order. A truthy member with an empty text closes its own group, yet a
// later group can still supply the identity.
bool has_identity(const Json* entity) {
  const Json* raw = json_field(entity, "raw");
  const std::vector<std::vector<const Json*>> groups = {
      {json_field(entity, "targetEntityId"), json_field(entity, "entityId"), json_field(entity, "id"),
       json_field(entity, "refId"), json_field(entity, "targetRefId")},
      {json_path(entity, "game", "skyrim", "refId"), json_path(entity, "game", "skyrim", "targetRefId"),
       json_field(raw, "targetEntityId"), json_field(raw, "entityId"), json_field(raw, "id"), json_field(raw, "refId"),
       json_field(raw, "targetRefId")},
      {json_path(raw, "game", "skyrim", "refId"), json_path(raw, "game", "skyrim", "targetRefId")},
  };
  for (const auto& group : groups) {
    for (const Json* value : group) {
      if (!json_truthy(value)) continue;
      if (!json_text(value, u"").empty()) return true;
      break;  // the first truthy member decides its group
    }
  }
  return false;
}

bool is_same_object(const Json* first, const Json* second) {
  // Without this test two records that carry nothing but the same name would count as one object,
  // through the name fallback in target_entity_id.
  if (!has_identity(first) || !has_identity(second)) return false;
  std::unordered_set<std::u16string> theirs;
  for (const std::u16string& key : target_entity_ids(second)) {
    std::u16string lowered = lowercase(trim_utf16(key));
    if (!lowered.empty()) theirs.insert(std::move(lowered));
  }
  for (const std::u16string& key : target_entity_ids(first)) {
    const std::u16string lowered = lowercase(trim_utf16(key));
    if (!lowered.empty() && theirs.count(lowered) != 0) return true;
  }
  return false;
}

// The first match wins, so the order of candidates is a priority: what the focus holds, the hands,
// the companion's targets, then the nearby lists. The result points into `snapshot` and is valid
// only as long as that document is.
const Json* find_snapshot_entity(const Json* snapshot, std::u16string_view text) {
  if (trim_utf16(text).empty()) return nullptr;
  const Json* focus = json_field(snapshot, "focus");
  const Json* hands = json_path(focus, "handPointing");
  const Json* companion = json_field(snapshot, "companion");
  std::vector<const Json*> candidates = {
      json_field(focus, "lookTarget"),
      json_field(focus, "lookSurface"),
      json_field(focus, "heldItem"),
      json_path(focus, "pointing", "target"),
      json_path(focus, "pointing", "surface"),
      json_path(hands, "left", "target"),
      json_path(hands, "left", "surface"),
      json_path(hands, "right", "target"),
      json_path(hands, "right", "surface"),
      json_field(json_path(snapshot, "player", "hands", "left"), "grabbedItem"),
      json_field(json_path(snapshot, "player", "hands", "right"), "grabbedItem"),
  };
  for (const Json& element : array_or_empty(json_field(focus, "forwardTargets"))) candidates.push_back(&element);
  candidates.push_back(json_field(companion, "currentTarget"));
  // The held object counts only when "hasObject" is the boolean true; otherwise a null takes its
  // place and the final loop skips it.
  const Json* has_object = json_path(companion, "heldObject", "hasObject");
  candidates.push_back(has_object != nullptr && has_object->is_boolean() && has_object->get<bool>()
                           ? json_field(companion, "heldObject")
                           : nullptr);
  candidates.push_back(json_path(companion, "attention", "target"));
  for (const auto& [section, list] : {std::pair{"actors", "nearby"}, std::pair{"actors", "recentAttackers"},
                                      std::pair{"objects", "nearby"}, std::pair{"crime", "nearbyGuards"}}) {
    for (const Json& element : array_or_empty(json_path(snapshot, section, list))) candidates.push_back(&element);
  }
  for (const Json* candidate : candidates) {
    if (candidate != nullptr && json_truthy(candidate) && match_entity_text(candidate, text)) return candidate;
  }
  return nullptr;
}

// Here "id" comes before "targetEntityId", unlike in target_entity_id, and the text is only
// lowered, not expanded into aliases.
std::u16string entity_label(const Json* entity) {
  if (!json_truthy(entity)) return {};
  const Json* chosen = first_truthy(entity, {"id", "targetEntityId", "refId", "name"});
  return chosen == nullptr ? std::u16string() : lowercase(json_text(chosen, u""));
}

std::u16string form_key(const Json* value) {
  const std::u16string text = lowercase(json_text(value, u""));
  if (text.empty()) return {};
  const TextMatch m = game_labels().key_form_id_rule.match(text, 0);
  if (!m.has(1)) return {};
  // The captured digits are padded to eight, so "1a2b3" and "0001a2b3" yield the same key; longer
  // captures stay whole.
  std::u16string digits = text.substr(m.start(1), m.end(1) - m.start(1));
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), u'0');
  return lowercase(digits);
}

}  // namespace quorin::game
