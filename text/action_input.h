// Short spoken or typed instructions to the companion: the normalised form of
// an action input and the one-letter commands recognised in it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

inline constexpr std::size_t kActionInputLimit = 65536;

// A command for the reply stream: "C" stop, "T" come here, "A" turn around,
// and the play-dead answers "Y" / "N"; these carry no argument.
struct ReplyCommand {
  std::u16string name;
  std::optional<std::u16string> argument;
};

// Trimmed, ASCII capitals (and KELVIN SIGN) lowered, white-space runs made one
// space, filler removed (command rules 1 to 4). std::length_error
// "Action input limit exceeded" above 65,536 code units.
std::u16string normalize_action_input(std::u16string_view text);

// Erases the first match of command rule n, if any.
void remove_command_rule(std::u16string& text, std::size_t rule);

// "C", "T" or "A" when command rule 5, 6 or 7 matches the normalised text.
std::optional<ReplyCommand> parse_action_input(std::u16string_view text);

// For the words "play dead": "Y" when trust >= 0.6, fear <= 0.35 and
// irritation <= 0.35, else "N" (a NaN counts against); other words give nothing.
std::optional<ReplyCommand> parse_play_dead(std::u16string_view text, double trust, double fear, double irritation);

}  // namespace quorin
