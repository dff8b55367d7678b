// The memory store the conversation owns. It keeps a small selection of saved
// memories for the end of the cached system prompt (frozen when that prompt is
// installed, live in between), the recent utterances for the model-driven
// memory review, and answers questions about the human's name and pets.
#pragma once

#include "memory/memory_selection.h"
#include "memory/memory_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

struct PendingTopic {
  std::u16string id;    // source id of the human turn
  std::u16string text;  // white space collapsed, at most 280 units
};

struct SavedSelection {
  std::vector<std::u16string> keys;
  std::uint64_t savedTextBytes = 0;
};

struct MemoryAnswer {
  std::u16string line;
  std::u16string evidence;  // compact JSON array: key, source id, text
};

struct ReviewSource {
  std::u16string id;
  std::u16string sentence;
};

// A snapshot of what a memory review shows the model; valid until the next
// observe or begin_again.
struct MemoryReviewInput {
  std::uint64_t generation = 0;
  std::vector<PendingTopic> pending;   // at most 6, oldest first
  std::vector<MemoryRecord> saved;     // at most 16, best first
  std::vector<ReviewSource> sources;   // at most 12
};

struct MemorySelectionResult {
  bool applied = false;
  std::uint64_t added = 0;
  std::vector<std::u16string> keys;
  std::uint64_t savedTextBytes = 0;
};

// The parsed form of memory-state.json.
struct MemoryStateFile {
  std::vector<PendingTopic> pending;
  std::u16string topic;
  // Ranked afresh at start when it names no memory but the name, which always leads.
  std::vector<std::u16string> selected;
};

// Empty text reads as an empty object. Throws the JSON library's parse error (as
// parse_state_json does), std::invalid_argument "memory-state.json is not a JSON
// object" for a root of another type, type error 306 for a pending element that is
// not an object, and StateShapeError for a "pending" or "selected" that is not a list.
MemoryStateFile parse_memory_state(std::string_view text);

class CachedMemoryStore : public MemoryStore {
 public:
  // state_text is memory-state.json, empty when missing; throws as parse_memory_state.
  CachedMemoryStore(Options options, std::string_view state_text);
  ~CachedMemoryStore() override;

  void observe(std::u16string_view text, std::u16string_view sourceId, std::u16string_view sourceWord) override;
  void begin_again(std::u16string_view summoningId) override;
  void consolidate() override;
  // The live saved-memories text while it differs from the frozen copy, then the trips.
  std::u16string recall(std::u16string_view query) override;

  // Freezes the saved-memories text for the system prompt being installed.
  void set_personality(std::u16string_view text);
  std::u16string system_tail(std::optional<std::u16string_view> personality = std::nullopt) const;
  std::optional<MemoryAnswer> answer_memory_question(std::u16string_view utterance, std::u16string_view context,
                                                     const std::vector<std::u16string>& used_evidence);

  SavedSelection select_saved(const std::vector<std::u16string>& preferred);
  // The newest record of each key, in order of first appearance, without backstory and trips.
  std::vector<MemoryRecord*> current_records();
  void finish_selection();

  MemoryReviewInput review_candidates();
  // Throws std::invalid_argument "memory evidence changed", "invalid memory selection"
  // or "unknown memory source", leaving the store unchanged.
  MemorySelectionResult apply_selection(const MemorySelection& selection, const MemoryReviewInput& input);

  std::string to_memory_file() const;
  std::string to_state_file() const;

  static WordSet review_words(std::u16string_view text);
  static bool is_core_fact_key(std::u16string_view key);

  std::vector<PendingTopic> pending;
  std::u16string topic;
  std::u16string savedText;
  std::optional<std::u16string> frozenSavedText;
  std::optional<std::u16string> personalityText;
  std::vector<MemoryRecord> selected;
  std::uint64_t generation = 0;
};

}  // namespace quorin
