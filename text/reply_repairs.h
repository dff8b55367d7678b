// Repairs of spoken reply text shared by the game reply parser and the brain
// library's reply filter.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorin {

// Restores one starred-out profanity; `complete_end` says the last word is whole.
std::u16string repair_censored_word(std::u16string_view text, bool complete_end);
// The eight spellings of the "command queuing" heading, in the order they are tried.
const std::array<std::u16string_view, 8>& command_queuing_spellings();
// Drops the "command queuing" heading in its eight spellings.
std::u16string remove_command_queuing(std::u16string_view text);

}  // namespace quorin
