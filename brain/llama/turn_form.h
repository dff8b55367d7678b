// The chat markers a GGUF model's vocabulary speaks. The session writes every
// prompt in one form ("<|turn>role\n" … "<turn|>\n"); a model whose vocabulary
// has "<start_of_turn>" / "<end_of_turn>" instead gets the same prompt in its
// own family's form just before it is tokenized, with the system text at the
// start of the first user turn, as that family has no system role. That family
// also names the two markers around a picture's soft tokens its own way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorin::llama {

enum class TurnForm { kTurn, kStartOfTurn };

// Answers whether a marker text is one single token of the model.
using SingleToken = std::function<bool(std::string_view)>;

// "<|turn>" / "<turn|>" when both are single tokens, else "<start_of_turn>" /
// "<end_of_turn>" when both are; otherwise std::invalid_argument.
TurnForm choose_turn_form(const SingleToken& single_token);

// The prompt in the model's form. A prefix of a prompt is spoken as a prefix
// of the spoken prompt, so stored prompt prefixes stay prefixes.
std::string speak_turns(TurnForm form, std::string_view prompt);

// The markers that open and close a picture's soft tokens in the model's form:
// "<|image>" / "<image|>", or "<start_of_image>" / "<end_of_image>".
struct ImageMarkers {
  std::string_view open;
  std::string_view close;
};
ImageMarkers image_markers(TurnForm form);

}  // namespace quorin::llama
