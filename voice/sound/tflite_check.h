// The check of a sound-event model file before LiteRT reads it: the whole flatbuffer
// walked against the .tflite schema (every offset, vector and string inside the file),
// then the indexes and shapes the graph relies on. LiteRT trusts its input; a damaged
// file must end the start with a message, not bring the process down.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace quorin::yamnet {

// Throws std::runtime_error "<name> is not a usable sound-event model: " and the first
// fault found (fixed texts); returns when the bytes are a well-formed model.
void check_model_bytes(std::span<const unsigned char> bytes, const std::string& name);

}  // namespace quorin::yamnet
