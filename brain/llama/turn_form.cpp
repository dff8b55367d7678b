/*
 * Picks the marker family a model's vocabulary knows and rewrites prompts into it. The rewrite is
 * one pass from left to right with a small state, which carries the system text over into the
 * first user turn. Nothing is written ahead of the marker that calls for it, so a prompt cut
 * between markers still gives a prefix of the full result.
 */
#include "brain/llama/turn_form.h"

#include <stdexcept>

namespace quorin::llama {
namespace {

constexpr std::string_view kOpen = "<|turn>";
constexpr std::string_view kClose = "<turn|>";
constexpr std::string_view kStart = "<start_of_turn>";
constexpr std::string_view kEnd = "<end_of_turn>";

bool starts(std::string_view text, std::size_t at, std::string_view piece) {
  // `at` may equal the text's size, as after a marker that ends the prompt; a tail shorter than
  // the piece compares unequal.
  return text.compare(at, piece.size(), piece) == 0;
}

}  // namespace

TurnForm choose_turn_form(const SingleToken& single_token) {
  // A vocabulary that holds both pairs gets this form, whose prompts need no rewriting.
  if (single_token(kOpen) && single_token(kClose)) return TurnForm::kTurn;
  if (single_token(kStart) && single_token(kEnd)) return TurnForm::kStartOfTurn;
  throw std::invalid_argument(
      "Gemma model has no chat turn markers: neither <|turn> and <turn|> nor <start_of_turn> and <end_of_turn> "
      "are single tokens of both the GGUF vocabulary and tokenizer.json");
}

std::string speak_turns(TurnForm form, std::string_view prompt) {
  if (form == TurnForm::kTurn) return std::string(prompt);
  // kSystem: inside the system turn; kFolded: the system turn has closed and
  // its text now opens the first user turn, which the next marker continues.
  enum { kPlain, kSystem, kFolded } state = kPlain;
  std::string out;
  out.reserve(prompt.size() + prompt.size() / 4);
  std::size_t i = 0;
  while (i < prompt.size()) {
    const std::size_t at = prompt.find('<', i);
    if (at == std::string_view::npos) {
      out.append(prompt.substr(i));
      break;
    }
    out.append(prompt.substr(i, at - i));
    i = at;
    if (starts(prompt, i, kOpen)) {
      i += kOpen.size();
      std::string_view role;
      for (std::string_view name : {"system\n", "user\n", "model\n"}) {
        // An unknown role leaves `role` empty: the opening marker is still written and the role's
        // text is copied as plain text.
        if (starts(prompt, i, name)) role = name;
      }
      i += role.size();
      if (role == "system\n") {
        // A folded turn is still open in the output, so any next turn but a user's must close it
        // first.
        if (state == kFolded) out.append(kEnd).append("\n");
        out.append(kStart).append("user\n");
        state = kSystem;
        continue;
      }
      // The user marker is swallowed because that turn is already open:
      // "<|turn>system\nA<turn|>\n<|turn>user\nB<turn|>\n" becomes
      // "<start_of_turn>user\nA\n\nB<end_of_turn>\n".
      if (role == "user\n" && state == kFolded) {
        state = kPlain;
        continue;
      }
      if (state == kFolded) out.append(kEnd).append("\n");
      out.append(kStart).append(role);
      state = kPlain;
    } else if (starts(prompt, i, kClose)) {
      i += kClose.size();
      const bool newline = i < prompt.size() && prompt[i] == '\n';
      i += newline ? 1 : 0;
      if (state == kSystem) {
        out.append("\n\n");
        state = kFolded;
      } else {
        out.append(kEnd).append(newline ? "\n" : "");
      }
    } else if (starts(prompt, i, kStart) || starts(prompt, i, kEnd)) {
      // Only the markers written above may open or close a turn.
      i += starts(prompt, i, kStart) ? kStart.size() : kEnd.size();
    } else {
      // A '<' that begins no marker is ordinary text; stepping past it lets the search go on.
      out.push_back('<');
      ++i;
    }
  }
  return out;
}

ImageMarkers image_markers(TurnForm form) {
  if (form == TurnForm::kTurn) return {"<|image>", "<image|>"};
  return {"<start_of_image>", "<end_of_image>"};
}

}  // namespace quorin::llama
