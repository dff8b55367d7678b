// The JSON forms of a reply's action plan and of the small lists that the
// start of a human turn sends to the jar page.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/api/reply_types.h"

namespace quorin {

// The message "assistant_error" of a reply the brain would not start.
inline constexpr const char* kBrainRefusedText = "brain slot unavailable";
// The message "assistant_error" of a reply that ended with nothing to say or do.
inline constexpr const char* kUnusableReplyText = "The brain returned an unusable reply.";

// {"code", "target" (null without one)[, "steps" when the plan has two or more]}, in this order.
nlohmann::ordered_json action_plan_json(const JarPlan& plan);

// One UTF-8 string per text, in order.
nlohmann::ordered_json json_utf8_array(const std::vector<std::u16string>& texts);

}  // namespace quorin
