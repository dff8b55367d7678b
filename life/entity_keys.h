// The identity layer of the companion's life: whether a text is a machine id
// rather than a readable name, and every form under which one identifier
// (a number, "skyrim:ref:" or "skyrim:form:" text, bare or "0x" hexadecimal,
// "ref:" text, a surface or impact point) can name the same game object.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::life {

using OrderedJson = nlohmann::ordered_json;

// True for a machine identifier: a skyrim reference or form, a transient point,
// six to eight hexadecimal digits alone, after "0x" or after a final ":".
bool is_entity_key(std::string_view text);

// True when the text starts like a transient point ("surface:", "impact:", "vr:point:").
bool is_transient_point(std::string_view text);

// The distinct keys of one identifier value (a null pointer is absent), in order:
// its own trimmed text, then decimal, hexadecimal and reference forms of its form number.
std::vector<std::string> entity_identity_keys(const OrderedJson* value);
inline std::vector<std::string> entity_identity_keys(const OrderedJson& value) { return entity_identity_keys(&value); }

// Whether two identifier values share an identity key, ignoring case.
bool same_entity(const OrderedJson* first, const OrderedJson* second);
inline bool same_entity(const OrderedJson& first, const OrderedJson& second) { return same_entity(&first, &second); }

// The positive whole form number an identifier value carries, if any. A "0x"
// tail beyond 64 bits saturates at the largest 64-bit value.
std::optional<double> entity_form_number(const OrderedJson* value);
inline std::optional<double> entity_form_number(const OrderedJson& value) { return entity_form_number(&value); }

// Locale-free Unicode lower-casing of UTF-8 text.
std::string lowercase_utf8(std::string_view text);

}  // namespace quorin::life
