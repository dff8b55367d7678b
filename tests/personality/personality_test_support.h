// Helpers shared by the personality tests: personality.json written and read the
// way the conversation does, records, and a state with chosen evidence.
#pragma once

#include "personality/personality_review.h"
#include "personality/personality_state.h"

#include "text/text_convert.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::personality_test {

inline std::string utf8(std::u16string_view text) { return utf16_to_utf8(text); }
inline std::u16string u16(std::string_view text) { return utf8_to_utf16(text); }

inline std::string read_data(const std::string& name) {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/tests/personality/data/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// {"state": ..., "evidence": [...]}, compact, as the conversation saves it.
inline std::string save_text(const PersonalityState& p) {
  OrderedJson file = OrderedJson::object();
  file["state"] = p.state;
  OrderedJson evidence = OrderedJson::array();
  for (const ExperienceRecord& r : p.evidence) {
    OrderedJson record = OrderedJson::object();
    record["at"] = static_cast<double>(r.at);
    record["id"] = utf8(r.id);
    record["kind"] = utf8(r.kind);
    record["text"] = utf8(r.text);
    evidence.push_back(std::move(record));
  }
  file["evidence"] = std::move(evidence);
  return file.dump();
}

// personality.json read back as the conversation reads it.
inline PersonalityState load_text(std::string_view text) {
  const nlohmann::json file = nlohmann::json::parse(text);
  std::vector<ExperienceRecord> records;
  if (file.contains("evidence") && file["evidence"].is_array()) {
    for (const nlohmann::json& e : file["evidence"]) {
      if (!e.is_object()) continue;
      ExperienceRecord r;
      r.id = u16(e.value("id", ""));
      r.kind = u16(e.value("kind", ""));
      r.text = u16(e.value("text", ""));
      r.at = e.contains("at") && e["at"].is_number() ? e["at"].get<double>() : 0;
      records.push_back(std::move(r));
    }
  }
  // The state's text keeps its member order: read it insertion-ordered.
  const OrderedJson ordered = OrderedJson::parse(text);
  std::string state_text;
  if (ordered.contains("state") && ordered["state"].is_object()) state_text = ordered["state"].dump();
  PersonalityState p;
  p.load(state_text, std::move(records));
  return p;
}

inline ExperienceRecord record(std::u16string id, double at, std::u16string kind, std::u16string text = u"something happened") {
  ExperienceRecord r;
  r.id = std::move(id);
  r.at = at;
  r.kind = std::move(kind);
  r.text = std::move(text);
  return r;
}

// A fresh initial state holding the given records, loaded as from a file.
inline PersonalityState state_with(std::vector<ExperienceRecord> records, double trust = 0.08) {
  PersonalityState seed;
  seed.create_initial(trust);
  PersonalityState p;
  p.load(seed.state.dump(), std::move(records));
  return p;
}

inline std::string ids_of(const std::vector<ExperienceRecord>& records) {
  std::string out;
  for (const ExperienceRecord& r : records) out += (out.empty() ? "" : ",") + utf8(r.id);
  return out;
}

}  // namespace quorin::personality_test
