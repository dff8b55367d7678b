// The eight pieces of the model's chat format and the system-turn wrapper.
// Both deliverables hold the same pieces in their own stores.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorin {

// By number: 0 opens a user turn, 1 ends a turn, 2 opens a model turn inside
// the kept history, 3 opens the model turn where generation starts, 4 marks
// where a stored turn's kept text begins, 5 separates a note appended to a
// kept turn, 6 opens an action line, 7 opens the system turn.
using ChatTemplatePieces = std::array<std::string, 8>;

// Restored once (a failed restore is retried); lives until exit.
const ChatTemplatePieces& chat_template_pieces();

// Piece 7, the text without the matches of native rule 13, piece 1.
std::string wrap_chat_turn(const char* text, std::size_t size);
inline std::string wrap_chat_turn(std::string_view text) { return wrap_chat_turn(text.data(), text.size()); }

}  // namespace quorin
