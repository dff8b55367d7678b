/*
 * Recognises machine identifiers and expands one identifier into the spellings that can name the
 * same object. Text is tested against shared patterns; its part after the last colon is read as a
 * number, and that number is written back out in decimal, hexadecimal and prefixed forms. Two
 * identifiers are the same entity when these key lists overlap, so a spelling added to the list
 * widens every such comparison.
 */
#include "life/entity_keys.h"

#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>

namespace quorin::life {

namespace {

// Caseless, without UTF mode, matched from offset 0 on the UTF-16 form.
struct EntityRules {
  TextRule skyrim{u"^skyrim:(ref|form):", true, false};
  TextRule transient{u"^(surface|impact|vr:point):", true, false};
  // The digit count matters: five or nine hexadecimal digits alone do not make a machine id.
  TextRule bare_form{u"^(?:0x)?[0-9a-f]{6,8}\\z", true, false};
  TextRule trailing_form{u"(?:^|:)([0-9a-f]{6,8})\\z", true, false};
  // Lets "surface:actor:" texts through to the number stage, while other surface points keep only
  // their own text as a key.
  TextRule surface_not_actor{u"^surface:(?!actor:)", true, false};
  TextRule hex_only{u"^[0-9a-f]+\\z", true, false};
  TextRule hex_letter{u"[a-f]", true, false};
  TextRule hex_number{u"^0x[0-9a-f]+\\z", true, false};
};

const EntityRules& rules() {
  static const EntityRules instance;
  return instance;
}

bool matches(const TextRule& rule, std::string_view text) { return rule.test(utf8_to_utf16(text)); }

std::string identifier_text(const OrderedJson* value) { return json_text_or(value, ""); }

std::string_view tail_of(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Expects a character already matched as hexadecimal; whatever is not a digit or a to f is treated
// as a capital A to F.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The digits after "0x", saturating at the largest 64-bit value.
double hex_value(std::string_view digits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(hex_digit(c));
    // Checked before multiplying, since the unsigned product would wrap. Sixteen F digits still
    // fit; one more digit saturates.
    if (value > (kMax - digit) / 16) return static_cast<double>(kMax);
    value = value * 16 + digit;
  }
  return static_cast<double>(value);
}

// A form number as an unsigned 64-bit integer; values at or past 2^64 saturate.
std::uint64_t form_bits(double number) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // Written as a negation so that NaN gives 0 too. Both range checks must precede the cast,
  // because converting an out-of-range double to an integer is undefined.
  if (!(number >= 0)) return 0;
  if (number >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(number);
}

// The vector keeps the order of insertion and the set filters repeats, case-sensitively. take()
// moves the keys out, so it should be the last call on a list.
class KeyList {
 public:
  void add(std::string_view text) {
    const std::u16string wide = utf8_to_utf16(text);
    const std::u16string_view trimmed = trim_utf16(wide);
    if (trimmed.empty()) return;
    std::string key = utf16_to_utf8(trimmed);
    if (!seen_.insert(key).second) return;
    keys_.push_back(std::move(key));
  }
  std::vector<std::string> take() { return std::move(keys_); }

 private:
  std::vector<std::string> keys_;
  std::set<std::string> seen_;
};

}  // namespace

bool is_entity_key(std::string_view text) {
  const EntityRules& r = rules();
  const std::u16string wide = utf8_to_utf16(text);
  return r.skyrim.test(wide) || r.transient.test(wide) || r.bare_form.test(wide) || r.trailing_form.test(wide);
}

bool is_transient_point(std::string_view text) { return matches(rules().transient, text); }

// Numbers are used as they are, and text is read from its last colon on: "skyrim:ref:0x14" gives
// 20.
std::optional<double> entity_form_number(const OrderedJson* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  double number;
  if (value->is_number()) {
    number = json_number(value);
  } else {
    const std::string text = identifier_text(value);
    if (text.empty()) return std::nullopt;
    const std::string_view tail = tail_of(text);
    if (matches(rules().hex_number, tail)) {
      number = hex_value(tail.substr(2));
    } else {
      number = parse_number(utf8_to_utf16(tail));
    }
  }
  // The negated test rejects NaN together with zero and negative numbers.
  if (!(number > 0) || !std::isfinite(number)) return std::nullopt;
  return std::trunc(number);
}

std::vector<std::string> entity_identity_keys(const OrderedJson* value) {
  KeyList keys;
  const std::string text = identifier_text(value);
  keys.add(text);
  if (matches(rules().surface_not_actor, text)) return keys.take();

  std::optional<double> number = entity_form_number(value);
  if (!number) {
    const std::string tail(tail_of(text));
    const std::u16string wide_tail = utf8_to_utf16(tail);
    // Tries a tail without "0x" as hexadecimal, but only if it holds a letter from a to f. When
    // "0001A2B3" yields no number above, it is read as 0x0001A2B3, which is 107187.
    if (rules().hex_only.test(wide_tail) && rules().hex_letter.test(wide_tail)) {
      const OrderedJson prefixed = "0x" + tail;
      number = entity_form_number(&prefixed);
    }
  }
  if (!number) return keys.take();

  char buffer[24];
  // Pads to eight digits, so 20 becomes "00000014". The widest value has sixteen digits and fits
  // the buffer with its terminator.
  std::snprintf(buffer, sizeof buffer, "%08llX", static_cast<unsigned long long>(form_bits(*number)));
  const std::string hex = buffer;
  const std::string decimal = utf16_to_utf8(number_to_utf16(*number));
  keys.add(decimal);
  keys.add("0x" + hex);
  keys.add(hex);
  keys.add("ref:" + decimal);
  keys.add("ref:0x" + hex);
  keys.add("ref:" + hex);
  keys.add("skyrim:ref:" + hex);
  keys.add("entity:skyrim:0x" + hex);
  return keys.take();
}

// 20 and "skyrim:ref:0x14" match through the shared key "20". An identifier without keys matches
// nothing, so two absent values are not the same entity.
bool same_entity(const OrderedJson* first, const OrderedJson* second) {
  std::set<std::string> theirs;
  for (const std::string& key : entity_identity_keys(second)) theirs.insert(lowercase_utf8(key));
  if (theirs.empty()) return false;
  for (const std::string& key : entity_identity_keys(first)) {
    if (theirs.count(lowercase_utf8(key)) != 0) return true;
  }
  return false;
}

std::string lowercase_utf8(std::string_view text) { return utf16_to_utf8(lowercase(utf8_to_utf16(text))); }

}  // namespace quorin::life
