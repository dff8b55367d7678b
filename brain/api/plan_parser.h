// The companion's jar plan at the end of a reply: from the request's command,
// or from the action section the model wrote, normalised with the library's
// letter rules and command table. Runs on the polling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brain/api/reply_filter.h"
#include "brain/api/reply_types.h"

namespace quorin {

inline constexpr std::size_t kActionSpeechLimit = 65536;

struct PlanContext {
  std::optional<ReplyCommand> command;  // the request's effective command
  std::u16string_view words;            // trimmed request text when it takes text commands
  std::u16string_view speech;           // whole filtered reply, trimmed
  std::u16string_view held;             // the jar object the companion holds, or empty
};

// std::invalid_argument "Empty parsed plan" for a capture without steps.
JarPlan plan_from_capture(const ReplyCapture& capture);

// std::length_error "Action speech limit exceeded" / "Action input limit exceeded".
std::optional<JarPlan> parse_plan(std::optional<JarPlan> captured, const PlanContext& context);

// Whether the (normalised) words ask the companion to let go of `held`.
bool refers_to_held(std::u16string_view words, std::u16string_view held);

// The library's command table: texts 19..31, restored once and kept.
const std::u16string& plan_command_text(std::size_t index);

}  // namespace quorin
