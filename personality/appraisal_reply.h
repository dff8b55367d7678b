// Reading the model's answer to an emotion appraisal: strict JSON once code
// fences are stripped, else a lenient scan that keeps what a cut-off or
// prose-trailed reply held. Never throws for any reply.
#pragma once

#include "personality/emotion_list.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorin {

struct AppraisalReply {
  bool valid = false;
  EmotionList entries;  // names as the model wrote them; a non-number value is NaN
  std::optional<double> trust_delta;
  bool harm = false;
  // Why a reply that is not valid was refused (a fixed text); empty when valid.
  std::string reason;
};

AppraisalReply read_appraisal_reply(std::u16string_view reply);

// Strips white space and case, then maps a feeling or one of its aliases onto
// one of the eight feelings; empty when the word names none of them.
std::optional<std::u16string_view> canonical_emotion_name(std::u16string_view name);

}  // namespace quorin
