// Spoken cubicle references (row three charlie, three dee, 4 b, two and desk c)
// written as cubicle codes, and the codes an utterance names.
#pragma once

#include "text/text_rule.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorin::game {

// Row word or digit (group 1), then a column word or letter (group 2).
const TextRule& cubicle_reference_rule();
// A written code: "\b[1-4][a-d]\b".
const TextRule& cubicle_code_rule();

// The text lower-cased, every cubicle reference replaced by its code ("3c").
std::u16string normalize_cubicle_references(std::u16string_view text);

// The codes the text names, upper case ("3C"), each once, in order of first appearance.
std::vector<std::string> explicit_cubicle_codes(std::u16string_view text);

}  // namespace quorin::game
