// The companion's fixed lines and reaction keys in the game world, generated at
// build time from game/world/data/*.json (reaction lines, opening questions,
// ignored-question remarks, reaction keys and the events that raise them).
// Rows keep the order of the data files.
#pragma once

#include <span>

namespace quorin::game::data {

struct ReactionLineRow {
  const char* key;
  const char* text;  // null when the line is a catalog text
  int catalog;       // catalog index of the line, -1 for a fixed line
};

struct OpeningQuestionRow {
  const char* key;
  const char* question;
  const char* place;  // null for a question asked anywhere
};

// Bits of ReactionKeyRow::sets.
enum ReactionSet : unsigned {
  kOutcomeSet = 1,
  kDangerSet = 2,
  kInterruptingSet = 4,
  kCombatSet = 8,
  kChamberSet = 16,
  kCalmSet = 32,
};

struct ReactionKeyRow {
  const char* key;
  double priority;
  double repeat_window_ms;
  double pending_expiry_ms;
  unsigned sets;
  const char* style;  // null for a key taken without a line
};

struct ReactionEventRow {
  const char* type;
  const char* key;
};

std::span<const ReactionLineRow> reaction_line_rows();
std::span<const ReactionKeyRow> reaction_key_rows();
std::span<const ReactionEventRow> reaction_event_rows();
std::span<const OpeningQuestionRow> opening_question_rows();
std::span<const char* const> ignored_question_rows();

}  // namespace quorin::game::data
