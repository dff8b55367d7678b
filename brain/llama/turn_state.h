// What one chat turn carries from its prompt to its recording: the texts it
// was built from, its cache key and the marks taken at admission.
#pragma once

#include "brain/llama/llama_session.h"

#include <cstdint>
#include <string>
#include <unordered_set>

namespace quorin::llama {

struct Session::TurnState {
  std::string key;                          // tNp for a kept turn, "ephemeral" otherwise
  std::string user;                         // U: the user text before the context was added
  std::string note;                         // M: the note after the cue
  std::string content;                      // UC: U and the context
  std::string prompt;                       // P: the full prompt of this turn
  std::unordered_set<std::string> pinned;   // the pins at admission
  std::uint64_t prefilled_mark = 0;         // `prefilled` once the texts were prepared
};

}  // namespace quorin::llama
