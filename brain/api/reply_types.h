// The records of one streamed spoken reply that cross the brain library's
// boundary by value: the request the application asks for, the items it polls
// back and the jar plan they carry. Plain values: nothing here allocates on one
// side to be freed on the other except through these types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/action_input.h"

namespace quorin {

inline constexpr std::size_t kResponseTextLimit = 65536;      // request text, UTF-16 units
inline constexpr std::size_t kResponseSourceIdLimit = 256;    // source id, UTF-16 units
inline constexpr std::size_t kReplyCommandNameLimit = 16;     // command name, UTF-16 units
inline constexpr std::size_t kReplyCommandArgumentLimit = 65536;

// Request mode 5: the reply must not act.
inline constexpr std::uint32_t kSilentActionMode = 5;

struct ResponseRequest {
  std::u16string text;       // the words the reply answers
  std::u16string source_id;  // the caller's id of the turn asking
  std::uint32_t mode = 0;    // below 3 the text may carry a spoken command
  bool takes_commands = false;
  bool silent = false;       // no deltas, no speech chunks, `done` without text
  bool no_action = false;    // the plan is forced to "N"
  std::optional<ReplyCommand> command;
  // The application's play-dead answer ("Y" or "N"). Carried for the record;
  // the stream does not read it.
  std::optional<ReplyCommand> play_dead;
};

struct JarStep {
  std::u16string code;
  std::optional<std::u16string> target;
};

struct JarWant {
  std::u16string code;
  std::u16string target;
  std::u16string purpose;
};

struct JarPlan {
  std::u16string action;
  std::optional<std::u16string> target;
  std::optional<std::vector<JarStep>> steps;  // all steps when more than one
  std::optional<std::u16string> act_lines;
  std::uint64_t act_offset = 0;
  bool from_reply = false;
};

enum ResponseItemKind : std::int32_t {
  kItemStarted = 0,
  kItemDelta = 1,
  kItemChunk = 2,
  kItemPlanError = 3,
  kItemStop = 4,
  kItemWants = 5,
  kItemPlan = 6,
  kItemAct = 7,
  kItemDone = 8,
  kItemUnfinished = 9,
  kItemCleared = 10,
  kItemClosing = 11,
  kItemClosed = 12,
  kItemSuperseded = 13,
  kItemCompleted = 14,
};

struct ResponseItem {
  std::int32_t kind = kItemStarted;
  std::uint64_t request_id = 0;
  std::uint64_t index = 0;    // chunk: sequence number within the request
  bool had_words = false;     // plan: the request carried words
  std::uint32_t tone = 0;     // chunk: 0 none .. 6 quiet
  std::u16string text;
  std::u16string whole_text;  // delta: the whole filtered reply so far, trimmed
  std::optional<JarPlan> plan;
  std::vector<JarWant> wants;
};

}  // namespace quorin
