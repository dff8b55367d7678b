/*
 * Turns sampled ids into display text and decides when a reply ends. A caller runs start, then
 * accept for each id, then finish; accept and finish throw before start. Display mode 1 decodes
 * incrementally and holds back bytes of unfinished characters, while mode 0 decodes all ids again
 * on each call. In both modes `text` holds the whole reply so far, and the stop rules run on it.
 */
#include "brain/gemma/gemma_stream.h"

#include "brain/api/game_rules.h"
#include "brain/api/native_checks.h"

#include <algorithm>
#include <stdexcept>

namespace quorin {
namespace {

constexpr std::size_t kMaxEosIds = 8;

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

std::size_t count_code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char b) { return !is_continuation(b); }));
}

// The byte offset at which code point `skip` (counted from 0) begins.
std::size_t offset_after(std::string_view text, std::size_t skip) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == skip) return i;
    ++seen;
  }
  return text.size();
}

// A negative limit counts as 0, and then the first id already ends the stream.
std::size_t checked_limit(std::int32_t token_limit) {
  return token_limit < 0 ? 0 : static_cast<std::size_t>(token_limit);
}

}  // namespace

GemmaStream::GemmaStream(GemmaTokenizer tokenizer_in, std::uint32_t mode_in, std::span<const std::uint32_t> eos,
                         std::int32_t token_limit_in, std::string prefix_in, std::uint32_t display_mode,
                         std::int32_t game_rule_stop_in)
    : tokenizer(std::move(tokenizer_in)),
      mode(mode_in),
      game_rule_stop(game_rule_stop_in),
      token_limit(checked_limit(token_limit_in)),
      prefix(std::move(prefix_in)) {
  if (display_mode > 1) throw std::invalid_argument("Invalid Gemma display mode");
  if (mode > 1 || eos.empty() || eos.size() > kMaxEosIds || token_limit > kGemmaVocabularyLimit ||
      prefix.size() > kGemmaStreamPrefixLimit) {
    throw std::invalid_argument("Invalid Gemma stream configuration");
  }
  for (const std::uint32_t id : eos) {
    if (id >= kGemmaVocabularyLimit) throw std::invalid_argument("Invalid Gemma EOS token");
  }
  eos_ids.assign(eos.begin(), eos.end());
  text = prefix;
  rule_flag = rule_flags(prefix).first;
  code_points = count_code_points(prefix);
  tokens.reserve(token_limit);
  committed_bytes = prefix.size();
  if (display_mode == 1) decoder.emplace(tokenizer, token_limit);
}

std::string GemmaStream::start() {
  if (started) return std::string();
  started = true;
  return prefix;
}

std::string GemmaStream::accept(std::optional<std::uint32_t> token, bool stop) {
  if (!started) throw std::logic_error("Start Gemma stream before accepting tokens");
  if (finished || !token) return std::string();
  const std::uint32_t id = *token;
  if (id >= kGemmaVocabularyLimit) throw std::invalid_argument("Invalid generated Gemma token");
  // The exemption covers stop requests and rules only; an end-of-sequence id or a full token limit
  // still ends the stream on the first id.
  const bool exempt = first_token_pending && mode == 0;
  if (std::find(eos_ids.begin(), eos_ids.end(), id) != eos_ids.end()) {
    finished = true;
    return std::string();
  }
  if (tokens.size() >= token_limit || (stop && !exempt)) {
    finished = true;
    return std::string();
  }

  tokens.push_back(id);
  try {
    std::string candidate;
    std::string piece;
    std::size_t committed = committed_bytes;
    std::optional<GemmaTokenizer::IncrementalDecoder> next;
    if (decoder) {
      // The push runs on a copy of the decoder, and members change only after rule_flags has
      // returned. A throw up to there leaves decoder and text as they were, and the catch block
      // takes the id back.
      next = *decoder;
      piece = next->push(id, true);
      candidate.reserve(committed_bytes + piece.size());
      // The old text is cut at `committed_bytes` because what follows it is only a rendering of
      // pending bytes, which the next id may complete. That tail is shown to the rules but is not
      // part of the returned piece.
      candidate.assign(text, 0, committed_bytes).append(piece);
      committed = candidate.size();
      candidate += next->pending_text();
    } else {
      candidate = prefix + tokenizer.decode(std::span<const std::uint32_t>(tokens), true);
      // Code points, not bytes, mark what was already returned: after "Hé" (2 code points, 3
      // bytes), the candidate "Héy" is cut at byte 3 and gives "y".
      piece = candidate.substr(offset_after(candidate, code_points));
    }
    const RuleFlags flags = rule_flags(candidate);
    if (next) decoder = std::move(next);
    code_points = count_code_points(candidate);
    text = std::move(candidate);
    committed_bytes = committed;
    rule_flag = flags.first;

    if (!exempt) {
      if (flags.second) {
        finished = true;
      } else if (game_rule_stop != 0 && match_game_rule(1, text, 0).matched) {
        finished = true;
      }
    }
    first_token_pending = false;
    return piece;
  } catch (...) {
    tokens.pop_back();
    throw;
  }
}

std::string GemmaStream::finish() {
  if (!started) throw std::logic_error("Start Gemma stream before finishing");
  std::string last = decoder ? decoder->finish() : std::string();
  finished = true;
  // `text` already contains the pending tail that the decoder has just released, so only the
  // committed mark moves.
  committed_bytes = text.size();
  return last;
}

}  // namespace quorin
