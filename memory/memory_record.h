// One memory of the companion and its JSON object form, shared by the store,
// the built-in backstory list and memories.json.
#pragma once

#include "memory/memory_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quorin {

struct MemoryRecord {
  std::u16string key;       // identity: a newer record with the same key replaces this one
  std::u16string text;
  std::u16string kind;      // "fact", "episode" or "lore"
  std::u16string source;    // "human", "world" or "backstory"
  std::u16string sourceId;  // utterance id for "human", summoning id for "backstory"
  std::int32_t importance = 0;
  double at = 0;            // wall-clock milliseconds
  // Backstory records only.
  std::u16string id;
  std::u16string thread;
  std::u16string intention;
  std::u16string feeling;
  double recallOrder = 0;
  std::int32_t revision = 0;
  std::vector<std::u16string> tags;
  // Word caches, never saved; each is valid while its flag is set.
  WordSet recallWords;
  WordSet reviewWords;
  WordSet textWords;
  bool recallWordsReady = false;
  bool reviewWordsReady = false;
  bool textWordsReady = false;
};

// Insertion-ordered object; the backstory form carries the backstory members first.
nlohmann::ordered_json memory_record_object(const MemoryRecord& record);

// Mistyped text members read as empty; mistyped numbers throw the JSON library's
// type error 302 ("type must be number, but is ...").
MemoryRecord parse_memory_record(const nlohmann::json& object);
MemoryRecord parse_memory_record(const nlohmann::ordered_json& object);

}  // namespace quorin
