/*
 * Runs one text generation on a borrowed model, from prompt to closed stream. start restores an
 * optional snapshot and feeds the prompt, each step then yields at most one token's text, and
 * finish resets the model and closes the stream. Tokens are drawn freely and checked against an
 * optional action grammar, with a constrained row ready for a refused draw. The newest token stays
 * pending and is forwarded only when another is wanted. A failure while feeding or stepping resets
 * the model and closes the generation.
 */
#include "brain/llama/target_generation.h"

#include "brain/llama/llama_context.h"
#include "brain/llama/llama_text_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorin::llama {
namespace {

using Clock = TargetGeneration::Clock;

double ms_since(Clock::time_point since) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count()) /
         1000000.0;
}

// The allowed characters include no quote or backslash, so a code can go into a grammar literal
// unescaped. Codes that fail are left out silently.
bool extra_code(const std::string& code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The lazy grammar waits for a newline followed by "ACT:" and enforces itself
// from that "ACT:" on. Unanchored, so each search looks at the buffer once.
constexpr const char* kTrigger = "\n(ACT:)";

}  // namespace

// Accepts ACT:C:- alone, or ACT:N:- or one to three actions, each of these with an optional WANT
// line last. "ACT:L:door", "ACT:M:x_1", "WANT:L:door:quiet" on three lines passes. C and N are not
// in the code class, so they occur with the target "-" only.
std::string action_grammar(const std::vector<std::string>& codes) {
  std::string code_line = "code ::= [LMFPDERISYZKBGWQXHVUA]";
  for (const std::string& code : codes) {
    if (extra_code(code)) code_line += " | \"" + code + "\"";
  }
  return "root ::= (\"ACT:C:-\" | (\"ACT:N:-\" | action (\"\\n\" action){0,2}) (\"\\n\" want)?) \"\\n\"?\n"
         "action ::= \"ACT:\" code \":\" target\n" +
         code_line +
         "\n"
         "target ::= [a-zA-Z0-9_-]+\n"
         "want ::= \"WANT:\" code \":\" target \":\" (\"meal\" | \"return\" | \"quiet\")\n";
}

TargetGeneration::TargetGeneration(Setup setup)
    : model_(setup.model),
      policy_(setup.policy),
      stream_(setup.tokenizer, 0, std::span<const std::uint32_t>(setup.eos, setup.eos_count), setup.limit,
              setup.prefix, 0, setup.game_rules),
      temperature_(setup.temperature),
      tone_first_(setup.tone_first),
      has_prefix_(!setup.prefix.empty()),
      seed_(setup.seed),
      stats_(setup.stats ? setup.stats : &own_stats_) {
  if (!std::isfinite(temperature_) || !model_ || !policy_ || model_->position() != 0) {
    // The model must stand at position 0, since start counts its capacity from there.
    throw std::invalid_argument("Invalid MTP generation admission");
  }
  auto* llama_model = dynamic_cast<LlamaTextModel*>(model_);
  // Other model types, and setups with game rules, run without a grammar.
  if (setup.game_rules == 0 && llama_model) {
    const std::string text = action_grammar(setup.codes);
    const llama_vocab* vocab = llama_model->owner().vocab();
    if (setup.prefix == "ACT:") {
      grammar_ = llama_sampler_init_grammar(vocab, text.c_str(), "root");
      if (!grammar_) throw std::runtime_error("Cannot initialize E4B action grammar");
      try {
        // The prefix is already part of the answer, so the grammar is moved past it and constrains
        // the very first draw.
        for (const std::int32_t id : setup.tokenizer.encode(setup.prefix)) llama_sampler_accept(grammar_, id);
      } catch (...) {
        // The destructor does not run when the constructor throws, so the grammar is freed by
        // hand.
        llama_sampler_free(grammar_);
        throw;
      }
      grammar_active_ = true;
    } else {
      const char* patterns[] = {kTrigger};
      grammar_ = llama_sampler_init_grammar_lazy_patterns(vocab, text.c_str(), "root", patterns, 1, nullptr, 0);
      if (!grammar_) throw std::runtime_error("Cannot initialize E4B action grammar");
    }
  }
  // A caller may have set the start time earlier; admit_ms then includes the wait before
  // admission.
  if (stats_->started_at == Clock::time_point{}) stats_->started_at = Clock::now();
  // A negative limit would turn into a huge size in the cast, hence the max.
  stats_->token_ms.reserve(static_cast<std::size_t>(std::max(setup.limit, 0)) + 1);
}

TargetGeneration::~TargetGeneration() {
  // A generation that never started has not touched the model and leaves it alone; a closed one
  // has already reset it.
  if (started_ && !closed_) model_->reset();
  if (grammar_) llama_sampler_free(grammar_);
}

void TargetGeneration::close_on_failure() {
  model_->reset();
  closed_ = true;
}

// Each number is used once, redraws included, so the same seed and the same course of draws repeat
// the output.
double TargetGeneration::next_u() { return draw_number(seed_, draws_++); }

std::string TargetGeneration::start(const SnapshotHandle* base, const std::uint32_t* prompt, std::int32_t count) {
  if (started_ || closed_) throw std::logic_error("MTP generation already started/closed");
  stats_->admit_ms = ms_since(stats_->started_at);
  if (count < 1 || count > kVocabulary || !prompt) throw std::invalid_argument("Invalid MTP prompt length");
  for (std::int32_t i = 0; i < count; ++i) {
    if (prompt[i] >= static_cast<std::uint32_t>(kVocabulary)) throw std::invalid_argument("Invalid MTP prompt token");
  }
  const std::int64_t base_tokens = base && *base ? (*base)->tokens() : 0;
  // A limit of 1 needs no extra room, because its token comes from the prompt's own row and is not
  // forwarded. 100 prompt tokens on a base of 50 with limit 20 need 170 places.
  const std::int64_t room = static_cast<std::int64_t>(count) + base_tokens + (stream_.token_limit >= 2 ? stream_.token_limit : 0);
  if (model_->position() != 0 || model_->capacity() < room) {
    throw std::invalid_argument("MTP context capacity exceeded");
  }
  try {
    if (base && *base) {
      auto* llama_model = dynamic_cast<LlamaTextModel*>(model_);
      // The counter is compared before and after the restore to tell a host copy from an
      // in-context one.
      const std::uint64_t host_before = llama_model ? llama_model->store().counters().host_restores : 0;
      const auto restore_start = Clock::now();
      model_->restore(*base);
      stats_->restore_ms = ms_since(restore_start);
      stats_->host_restore = llama_model && llama_model->store().counters().host_restores != host_before;
    }
    started_ = true;
    const auto prefill_start = Clock::now();
    for (std::int32_t done = 0; done < count;) {
      const std::int32_t piece = std::min(count - done, kStep);
      // Logits are asked for on the last piece only; the first step draws from that row.
      model_->forward(prompt + done, piece, done + piece == count ? 1 : 0);
      done += piece;
    }
    stats_->prefill_ms += ms_since(prefill_start);
  } catch (...) {
    // The failure may have come before started_ was set; with both flags set, later steps return
    // an empty string instead of throwing.
    started_ = true;
    close_on_failure();
    throw;
  }
  return stream_.start();
}

const float* TargetGeneration::constrained(const float* logits) {
  // Only a refused draw needs the whole row passed; most turns never get here.
  if (candidates_.empty()) {
    candidates_.resize(kVocabulary);
    filtered_.resize(kVocabulary);
  }
  for (std::int32_t i = 0; i < kVocabulary; ++i) candidates_[i] = llama_token_data{i, logits[i], 0.0f};
  llama_token_data_array array{candidates_.data(), static_cast<size_t>(kVocabulary), -1, false};
  llama_sampler_apply(grammar_, &array);
  // The grammar may shorten or reorder the candidates, so the row is rebuilt by id and any id it
  // dropped stays at minus infinity. The returned pointer is valid until the next call.
  std::fill(filtered_.begin(), filtered_.end(), -std::numeric_limits<float>::infinity());
  for (size_t i = 0; i < array.size; ++i) filtered_[static_cast<std::size_t>(array.data[i].id)] = array.data[i].logit;
  return filtered_.data();
}

// Tests a single token without advancing the grammar, which is far cheaper than passing the whole
// row.
bool TargetGeneration::allowed(std::uint32_t token, float logit) {
  llama_token_data one{static_cast<llama_token>(token), logit, 0.0f};
  llama_token_data_array array{&one, 1, -1, false};
  llama_sampler_apply(grammar_, &array);
  return array.size == 1 && one.logit != -std::numeric_limits<float>::infinity();
}

// Hands grammar_held_draw the check, the constrained row and a source of fresh numbers. Without a
// grammar the check passes any token.
template <typename Draw>
std::uint32_t TargetGeneration::held_draw(const float* logits, Draw draw) {
  bool refused = false;
  const std::uint32_t token = grammar_held_draw(
      logits, draw, [&](std::uint32_t id) { return !grammar_ || allowed(id, logits[id]); },
      [&] { return constrained(logits); }, [&] { return next_u(); }, refused);
  if (refused) ++stats_->resampled;
  return token;
}

std::string TargetGeneration::accept(std::uint32_t token) {
  // The lazy grammar must see every token, because it looks for its trigger in what it has been
  // given.
  if (grammar_) llama_sampler_accept(grammar_, static_cast<llama_token>(token));
  std::string piece = stream_.accept(token, false);
  // Searches the whole text, as the marker can be split over several pieces.
  if (!grammar_active_ && stream_.text.find("\nACT:") != std::string::npos) grammar_active_ = true;
  const double at = ms_since(stats_->started_at);
  stats_->token_ms.push_back(at);
  if (stats_->first_ms < 0) stats_->first_ms = at;
  stats_->last_ms = at;
  // Times the start of the ninth word. in_word_ and words_ carry over between calls, so "Hel"
  // followed by "lo you" counts two words, not three.
  for (std::size_t i = 0; words_ < 9 && i < piece.size();) {
    const auto byte = static_cast<unsigned char>(piece[i]);
    std::size_t width = 1;
    bool separator = byte == ' ' || (byte >= '\t' && byte <= '\r');
    // These three bytes are the UTF-8 form of the circled digits 1 to 6, which separate words as
    // white space does.
    if (byte == 0xE2 && i + 2 < piece.size() && static_cast<unsigned char>(piece[i + 1]) == 0x91 &&
        static_cast<unsigned char>(piece[i + 2]) >= 0xA0 && static_cast<unsigned char>(piece[i + 2]) <= 0xA5) {
      separator = true;
      width = 3;
    }
    if (separator) {
      in_word_ = false;
    } else if (!in_word_) {
      in_word_ = true;
      if (++words_ == 9 && stats_->word9_ms < 0) stats_->word9_ms = at;
    }
    i += width;
  }
  pending_ = token;
  has_pending_ = true;
  return piece;
}

std::string TargetGeneration::step(bool& stop) {
  if (!started_) throw std::logic_error("Start MTP generation before stepping");
  if (closed_ || stream_.finished) return std::string();
  try {
    // The first token needs no forward: start left its row ready, and the time counts as prefill.
    if (!has_pending_) {
      const auto begin = Clock::now();
      const float* row = model_->logits(-1);
      const auto sample_begin = Clock::now();
      const std::uint32_t token = held_draw(row, [&](const float* logits, double u) {
        return policy_->sample(logits, temperature_, u, tone_first_, has_prefix_);
      });
      stats_->sample_us += ms_since(sample_begin) * 1000.0;
      ++stats_->samples;
      stats_->prefill_ms += ms_since(begin);
      return accept(token);
    }
    if (stream_.tokens.size() < stream_.token_limit && !stop) {
      const auto begin = Clock::now();
      // The previous token enters the context only now, so a generation that ends here or at the
      // limit never runs its last one.
      model_->forward(&pending_, 1, 1);
      const float* row = model_->logits(-1);
      const float* bias = stream_.rule_flag ? policy_->first_row() : policy_->later_row();
      const auto sample_begin = Clock::now();
      const std::uint32_t token = held_draw(row, [&](const float* logits, double u) {
        return policy_->sampler().draw(logits, bias, temperature_, u);
      });
      stats_->sample_us += ms_since(sample_begin) * 1000.0;
      ++stats_->samples;
      stats_->decode_ms += ms_since(begin);
      return accept(token);
    }
    // At the limit or on a stop no token is drawn; the pending one is passed again with the flag
    // set to end the stream.
    return stream_.accept(pending_, true);
  } catch (...) {
    close_on_failure();
    throw;
  }
}

std::string TargetGeneration::finish() {
  if (!started_) throw std::logic_error("Start MTP generation before finishing");
  if (closed_) return std::string();
  // The model is reset before the stream closes, so it is released even if closing throws. A
  // second call returns an empty string.
  model_->reset();
  closed_ = true;
  return stream_.finish();
}

}  // namespace quorin::llama
