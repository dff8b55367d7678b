// The per-reply token stream between a generation driver and the reply: takes
// each sampled id, turns the taken ids into the display text that is new since
// the previous call, and decides when the reply is over (an end-of-sequence id,
// the token limit, a stop request or a stop rule on the text so far). Used on
// the one thread that runs its generation.
#pragma once

#include "brain/gemma/gemma_tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorin {

inline constexpr std::uint32_t kGemmaVocabularyLimit = 262144;
inline constexpr std::size_t kGemmaStreamPrefixLimit = 65536;

// The drivers read `finished`, `rule_flag`, `tokens`, `token_limit` and `text` directly.
struct GemmaStream {
  // Throws std::invalid_argument "Invalid Gemma display mode", "Invalid Gemma
  // stream configuration" or "Invalid Gemma EOS token".
  GemmaStream(GemmaTokenizer tokenizer, std::uint32_t mode, std::span<const std::uint32_t> eos_ids,
              std::int32_t token_limit, std::string prefix, std::uint32_t display_mode,
              std::int32_t game_rule_stop);

  // The prefix on the first call, empty afterwards.
  std::string start();
  // The display text new with this id (possibly empty). An empty optional, or
  // a finished stream, changes nothing.
  std::string accept(std::optional<std::uint32_t> token, bool stop);
  // Whatever the incremental decoder still holds (display mode 1); ends the stream.
  std::string finish();

  GemmaTokenizer tokenizer;
  std::uint32_t mode = 0;  // 0: the first accepted id is exempt from stop requests and rules
  std::int32_t game_rule_stop = 0;
  std::optional<GemmaTokenizer::IncrementalDecoder> decoder;  // display mode 1 only
  std::size_t committed_bytes = 0;
  std::vector<std::uint32_t> eos_ids;
  std::vector<std::uint32_t> tokens;
  std::size_t token_limit = 0;
  std::size_t code_points = 0;
  std::string prefix;
  std::string text;  // prefix + the text of the accepted ids
  bool started = false;
  bool first_token_pending = true;
  bool finished = false;
  bool rule_flag = false;
};

}  // namespace quorin
