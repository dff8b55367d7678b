// Whether the human's words are, in their form, praise of the companion,
// scolding of it, or neither: the shape first, then the exclusions of what only
// looks like feedback (orders, plans, questions, disclosures, idioms, remarks).
#pragma once

#include "text/normalized_words.h"

#include <string_view>

namespace quorin {

enum FeedbackForm : int { kNoFeedback = 0, kPraiseForm = 1, kScoldForm = 2 };

// `trimmed` is the utterance trimmed of white space, `words` its normalised words.
// Pure; throws only the error of a failing rule match.
int feedback_form(std::u16string_view trimmed, const NormalizedWords& words);

}  // namespace quorin
