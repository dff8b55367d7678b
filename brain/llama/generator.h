// One generation run on a text model: admit the prompt (after an optional base
// snapshot), then step token by token into the Gemma token stream, and close.
#pragma once

#include "brain/gemma/gemma_stream.h"
#include "brain/llama/snapshot.h"

#include <cstdint>
#include <string>

namespace quorin::llama {

class Generator {
 public:
  virtual ~Generator() = default;
  // Restores `base` (may be null), feeds the prompt; returns the first text piece.
  virtual std::string start(const SnapshotHandle* base, const std::uint32_t* prompt, std::int32_t count) = 0;
  // The next text piece, possibly empty.
  virtual std::string step(bool& stop) = 0;
  // The rest of the text; resets the model.
  virtual std::string finish() = 0;
  virtual const GemmaStream& stream() const = 0;
};

}  // namespace quorin::llama
