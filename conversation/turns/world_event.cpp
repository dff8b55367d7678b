/*
 * Reads a world event out of parsed JSON member by member, converting UTF-8 strings to UTF-16 and
 * skipping a member of the wrong type, so one bad member does not cost the event its others.
 */
#include "conversation/turns/world_event.h"

#include "text/text_convert.h"

namespace quorin {
namespace {

bool read_text(const nlohmann::json& object, const char* key, std::u16string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = utf8_to_utf16(it->get_ref<const std::string&>());
  return true;
}

}  // namespace

void parse_world_event(const nlohmann::json& json, WorldEvent& event) {
  if (!json.is_object()) return;
  read_text(json, "id", event.id);
  read_text(json, "kind", event.kind);
  read_text(json, "summary", event.summary);
  // The optional fields are read through this buffer, so they gain a value only when the read
  // succeeds.
  std::u16string text;
  if (read_text(json, "target", text)) event.target = text;
  if (read_text(json, "key", text)) event.key = text;
  if (const auto facts = json.find("facts"); facts != json.end() && facts->is_object()) {
    for (const auto& [name, value] : facts->items()) {
      WorldFact fact{utf8_to_utf16(name), 0.0};
      if (value.is_number()) {
        fact.value = value.get<double>();
      } else if (value.is_boolean()) {
        fact.value = value.get<bool>();
      } else if (value.is_string()) {
        fact.value = utf8_to_utf16(value.get_ref<const std::string&>());
      } else {
        // Null, arrays and nested objects fit no alternative of the variant, so the fact is
        // dropped.
        continue;
      }
      event.facts.push_back(std::move(fact));
    }
  }
  // A chainId counts only beside a string parentId; alone it makes no chain.
  if (read_text(json, "parentId", text)) {
    WorldChain chain{text, {}};
    read_text(json, "chainId", chain.chain_id);
    event.chain = std::move(chain);
  }
  if (const auto evaluate = json.find("evaluate"); evaluate != json.end() && evaluate->is_boolean()) {
    event.evaluate = evaluate->get<bool>();
  }
}

}  // namespace quorin
