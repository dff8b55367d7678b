/*
 * Joins chat template pieces around a prefix to build prompt text, and turns replies into the form
 * the history keeps. Pieces are picked by index, so the code depends on their order in the
 * template table. truncate_reply makes a ChatExchange, which append_exchange can write back into a
 * prompt. mark_interrupted takes off the trailing dots that truncate_reply adds to a cancelled
 * reply, then shortens the speech by the fraction heard. The functions here keep no state between
 * calls.
 */
#include "brain/api/prompt_turn.h"

#include "brain/api/native_checks.h"
#include "text/chat_template.h"
#include "text/native_rules.h"

#include <cstdint>
#include <initializer_list>

namespace quorin {

namespace {

std::string clean(std::string_view text) { return strip_native_rule(13, text); }

std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  std::string out;
  out.reserve(total);
  for (std::string_view part : parts) out.append(part);
  return out;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

constexpr std::string_view kInterrupted = " ... (interrupted)";

}  // namespace

std::string open_turn(std::string_view prefix, std::string_view user, bool with_action_opening) {
  const ChatTemplatePieces& p = chat_template_pieces();
  return joined({prefix, p[0], user, p[1], p[3], with_action_opening ? std::string_view(p[6]) : std::string_view()});
}

std::string close_turn(std::string_view prefix, std::string_view text) {
  return joined({prefix, text, chat_template_pieces()[1]});
}

std::string append_exchange(std::string_view prefix, const ChatExchange& exchange) {
  const ChatTemplatePieces& p = chat_template_pieces();
  return joined({prefix, p[0], exchange.turn, p[1], p[2], exchange.reply, p[1]});
}

ChatExchange truncate_reply(std::string_view turn, std::string_view reply, std::string_view note, bool cancelled) {
  const ChatTemplatePieces& p = chat_template_pieces();
  std::string kept;
  if (cancelled) {
    kept = clean(reply);
    kept += kept.empty() ? "..." : " ...";
  } else {
    // Keeps the reply up to the end of group 1 of rule 2's match; without a match the whole reply
    // goes on. The end is clamped to the reply's size before substr.
    const NativeMatch cut = match_rule(2, reply, 0);
    std::string_view head = reply;
    if (cut.matched) {
      const std::size_t end = cut.end(1);
      head = reply.substr(0, end < reply.size() ? end : reply.size());
    }
    kept = clean(head);
  }
  kept = clean(extract_command_text(kept));

  ChatExchange exchange;
  const std::size_t marker = turn.find(p[4]);
  // Without the p[4] marker the turn is kept unchanged; with it, only the cleaned text after its
  // first occurrence stays.
  exchange.turn = marker == std::string_view::npos ? std::string(turn) : clean(turn.substr(marker + p[4].size()));
  // The note is added to the user's turn, not to the reply, and only when some reply text is left.
  if (!note.empty() && !kept.empty()) {
    exchange.turn += p[5];
    exchange.turn += note;
  }
  exchange.reply = std::move(kept);
  return exchange;
}

std::string mark_interrupted(std::string_view reply, double heard) {
  std::string text = clean(reply);
  if (text == "...") {
    text.clear();
  } else if (text.size() > 3 && text.compare(text.size() - 4, 4, " ...") == 0) {
    text.resize(text.size() - 4);
  }
  if (!(heard < 0.65)) return text;  // NaN counts as heard in full

  std::string_view rest = text;
  std::string_view tone;
  // The bytes E2 91 A0 to E2 91 A5 are the circled digits 1 to 6. The digit is taken off first so
  // that it is not counted as speech and cannot hide an "ACT:" at the start of the line.
  if (rest.size() > 2 && static_cast<unsigned char>(rest[0]) == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x91 &&
      static_cast<unsigned char>(rest[2]) >= 0xA0 && static_cast<unsigned char>(rest[2]) <= 0xA5) {
    tone = rest.substr(0, 3);
    rest.remove_prefix(3);
  }

  std::string speech;
  std::string actions;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find('\n', start);
    const std::string_view line = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string& group = line.size() > 3 && line.substr(0, 4) == "ACT:" ? actions : speech;
    if (!group.empty()) group.push_back('\n');
    group.append(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  speech = clean(speech);

  std::string result;
  // Below 0.25 no speech is kept, below 0.4 a third of its code points, otherwise half. The "ACT:"
  // lines survive in each case.
  if (heard >= 0.25 && !speech.empty()) {
    std::size_t points = 0;
    for (char byte : speech) points += is_continuation(byte) ? 0 : 1;
    const std::size_t keep = heard < 0.4 ? points / 3 : points / 2;
    std::size_t at = speech.size();
    for (std::size_t i = 0, seen = 0; i < speech.size(); ++i) {
      if (is_continuation(speech[i])) continue;
      if (seen == keep) {
        at = i;
        break;
      }
      ++seen;
    }
    // Backs up to a space so that no word is split. "one two three four" has 18 code points; half
    // is 9, inside "three", so "one two" stays. With no space before the cut, the speech and its
    // tone are dropped.
    const std::size_t space = speech.rfind(' ', at);
    const std::string cut = space == std::string::npos ? std::string() : clean(std::string_view(speech).substr(0, space));
    if (!cut.empty()) result = joined({tone, cut, kInterrupted});
  }
  if (!actions.empty()) {
    if (!result.empty()) result.push_back('\n');
    result += actions;
  }
  return result;
}

}  // namespace quorin
