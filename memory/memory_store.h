// The companion's long-term memory: facts the human tells, shared world and game
// events, and the backstory records of its life before this summoning. Recall
// compares words, not embeddings; the ranking is shared by every prompt block.
#pragma once

#include "memory/memory_record.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

class MemoryStore {
 public:
  struct Options {
    std::size_t limit = 160;            // records held apart from the protected ones
    bool backstory = false;             // put backstory records into the store
    std::function<double()> random;     // uniform in [0, 1); empty means always 0
    std::function<double()> clock;      // wall-clock milliseconds; empty means 0
    std::u16string summoningId;
    std::vector<MemoryRecord> records;  // oldest first
  };

  explicit MemoryStore(Options options);
  virtual ~MemoryStore();
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Takes facts from the human's words; source word "text", "voice" or "voice_revision".
  virtual void observe(std::u16string_view text, std::u16string_view sourceId, std::u16string_view sourceWord);
  // Forgets everything for a new summoning.
  virtual void begin_again(std::u16string_view summoningId);
  // Drops superseded records and enforces the limit.
  virtual void consolidate();
  // The "RECALLED\n" block for a query, empty when nothing is recalled.
  virtual std::u16string recall(std::u16string_view query);

  void remember_world(std::u16string_view text, std::optional<std::u16string_view> slug = std::nullopt);
  // Best first; the pointers live until the record list next changes.
  std::vector<MemoryRecord*> rank_memories(std::u16string_view query, std::size_t count, bool overlappingOnly);

  // Memories that share words with a picture's text, marked as a possible connection.
  std::u16string related_memories(std::u16string_view query);
  // The least recently recalled backstory record; moves it to the end of the rotation.
  std::u16string next_backstory_memory();
  // The backstory record a question about the companion's past asks for.
  std::u16string recall_backstory(std::u16string_view query);
  // Changes nothing but the textWords caches.
  MemoryRecord* match_backstory_question(std::u16string_view query);

  std::vector<MemoryRecord> records;  // oldest first
  std::size_t limit = 160;
  bool backstory = false;
  std::function<double()> random;
  std::function<double()> clock;

 protected:
  double clock_time() const;  // 0 without a clock or for a value that is not finite
  void bump_rotation(MemoryRecord& record);
};

bool is_trip_memory_key(std::u16string_view key);
// "- Human said: " or "- Observed: " and the JSON-quoted text.
std::u16string memory_line(const MemoryRecord& record);
std::u16string format_backstory_recall(const MemoryRecord& record);

// The built-in list of the companion's past, read once from the program's store.
const std::vector<MemoryRecord>& builtin_backstory();
// Reads a backstory list text (a JSON array of record objects).
std::vector<MemoryRecord> parse_backstory_list(std::string_view json_text);

// Copies of the records, updated to newer built-in revisions, plus the core
// records and random others up to ten.
std::vector<MemoryRecord> with_backstory(const std::function<double()>& random, const std::vector<MemoryRecord>& records,
                                         std::u16string_view summoningId, double time);
// The same merge over a given built-in list.
std::vector<MemoryRecord> with_backstory(const std::vector<MemoryRecord>& builtin, const std::function<double()>& random,
                                         const std::vector<MemoryRecord>& records, std::u16string_view summoningId,
                                         double time);

// The backstory records every summoning holds, in the order they are added.
const std::vector<std::u16string_view>& core_backstory_ids();

}  // namespace quorin
