/*
 * Converts a memory record to and from its JSON object. Both public parsers run the same template,
 * so plain and ordered JSON are read alike. Reading is lenient with text, where a wrong type gives
 * an empty string, and strict with numbers, where it throws. Writing picks one of two layouts by
 * the record's source, and what it leaves out reads back as the default.
 */
#include "memory/memory_record.h"

#include "text/text_convert.h"

#include <cmath>
#include <limits>
#include <string>

namespace quorin {

namespace {

// Uses the library's own exception type, so a handler for nlohmann::json::exception catches this
// too.
template <typename Json>
[[noreturn]] void throw_not_number(const Json& value) {
  throw Json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// Numbers truncate toward zero and saturate at the ends of the range (a wrapped value
// could pass for another one); booleans read 0 or 1.
template <typename Json>
std::int32_t read_int32(const Json& value) {
  if (value.is_boolean()) return value.template get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double d = value.template get<double>();
    // NaN fails both range tests below, and casting it, or a value outside the range, to an
    // integer is undefined. Hence NaN and the limits are handled before the cast: 2.9 gives 2,
    // -2.9 gives -2 and 3e9 gives 2147483647.
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(d);
  }
  // Must precede the signed case, since is_number_integer is also true for unsigned values. Read
  // as signed, one above the 64-bit signed maximum would turn negative and saturate at the wrong
  // end.
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.template get<std::uint64_t>();
    return u > 2147483647u ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(u);
  }
  if (value.is_number_integer()) {
    const std::int64_t i = value.template get<std::int64_t>();
    if (i > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (i < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(i);
  }
  throw_not_number(value);
}

// Stricter than read_int32: a boolean is not a number here and throws.
template <typename Json>
double read_double(const Json& value) {
  if (!value.is_number()) throw_not_number(value);
  const double d = value.template get<double>();
  return std::isfinite(d) ? d : 0.0;  // an overflowing literal would be saved as null and lock the file
}

// A missing member and one of another type both give an empty string, so a caller that must tell
// them apart has to look at the JSON first, as parse_memory_file does for key and text.
template <typename Json>
std::u16string read_text(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return utf8_to_utf16(it->template get_ref<const std::string&>());
}

template <typename Json>
MemoryRecord parse_record(const Json& object) {
  MemoryRecord record;
  if (!object.is_object()) return record;
  record.key = read_text(object, "key");
  record.text = read_text(object, "text");
  record.kind = read_text(object, "kind");
  record.source = read_text(object, "source");
  record.sourceId = read_text(object, "sourceId");
  record.id = read_text(object, "id");
  record.thread = read_text(object, "thread");
  record.intention = read_text(object, "intention");
  record.feeling = read_text(object, "feeling");
  // An absent number keeps its default of 0, but one that is present must be readable: an explicit
  // null throws.
  if (auto it = object.find("importance"); it != object.end()) record.importance = read_int32(*it);
  if (auto it = object.find("revision"); it != object.end()) record.revision = read_int32(*it);
  if (auto it = object.find("at"); it != object.end()) record.at = read_double(*it);
  if (auto it = object.find("recallOrder"); it != object.end()) record.recallOrder = read_double(*it);
  if (auto it = object.find("tags"); it != object.end() && it->is_array()) {
    record.tags.reserve(it->size());
    for (const auto& tag : *it) {
      // A tag that is no string becomes an empty one, so the others keep their positions: "a", 5,
      // "b" reads as "a", "", "b".
      record.tags.push_back(tag.is_string() ? utf8_to_utf16(tag.template get_ref<const std::string&>())
                                            : std::u16string());
    }
  }
  return record;
}

}  // namespace

nlohmann::ordered_json memory_record_object(const MemoryRecord& record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // Only this branch writes id, thread, intention, feeling, tags, recallOrder and revision. A
  // record with any other source loses them on saving, so a new member that must survive there has
  // to be added to the short form below as well.
  if (record.source == u"backstory") {
    object["id"] = utf16_to_utf8(record.id);
    object["thread"] = utf16_to_utf8(record.thread);
    object["intention"] = utf16_to_utf8(record.intention);
    object["feeling"] = utf16_to_utf8(record.feeling);
    nlohmann::ordered_json tags = nlohmann::ordered_json::array();
    for (const std::u16string& tag : record.tags) tags.push_back(utf16_to_utf8(tag));
    object["tags"] = std::move(tags);
    object["text"] = utf16_to_utf8(record.text);
    object["key"] = utf16_to_utf8(record.key);
    object["kind"] = utf16_to_utf8(record.kind);
    object["source"] = utf16_to_utf8(record.source);
    object["sourceId"] = utf16_to_utf8(record.sourceId);
    // Zero is left out, which is also what an absent member reads as, so the round trip keeps the
    // value.
    if (record.recallOrder != 0) object["recallOrder"] = record.recallOrder;
    if (record.revision != 0) object["revision"] = record.revision;
    object["importance"] = record.importance;
    object["at"] = record.at;
    return object;
  }
  object["key"] = utf16_to_utf8(record.key);
  object["text"] = utf16_to_utf8(record.text);
  object["kind"] = utf16_to_utf8(record.kind);
  object["source"] = utf16_to_utf8(record.source);
  // A human record carries its sourceId even when empty; for other sources an empty one is
  // omitted. Both read back as empty.
  if (!record.sourceId.empty() || record.source == u"human") object["sourceId"] = utf16_to_utf8(record.sourceId);
  object["importance"] = record.importance;
  object["at"] = record.at;
  return object;
}

MemoryRecord parse_memory_record(const nlohmann::json& object) { return parse_record(object); }
MemoryRecord parse_memory_record(const nlohmann::ordered_json& object) { return parse_record(object); }

}  // namespace quorin
