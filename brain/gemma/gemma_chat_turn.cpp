// One chat turn of the session: the prompt built on the cached history, prefilled
// on the best stored prefix (making room by compaction once when it does not
// fit), the reply generated piece by piece through the decoder, checked, and
// committed to the history when the request keeps it.
#include "brain/api/game_reply_checks.h"
#include "brain/api/native_checks.h"
#include "brain/api/prompt_turn.h"
#include "brain/gemma/gemma_drivers.h"
#include "brain/gemma/gemma_session.h"
#include "text/chat_template.h"
#include "text/native_rules.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace quorin {
namespace {

constexpr std::size_t kContextCodePoints = 6500;
constexpr std::size_t kNoteCodePoints = 1000;
constexpr std::size_t kLeadBytes = 64;
constexpr std::size_t kLeadWords = 10;
constexpr std::size_t kLeadTokens = 24;
constexpr std::int32_t kMaxReplyTokens = 262144;
constexpr const char* kDeliverySentence = "Start every reply with exactly one delivery token:";
constexpr const char* kNoAction = "\nACT:N:-";

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The first `limit` code points of the text.
std::string first_code_points(std::string_view text, std::size_t limit) {
  return std::string(cut_code_points(text, limit));
}

std::string strip13(std::string_view text) { return strip_native_rule(13, text); }

// Byte length of the code point that starts at i.
std::size_t code_point_size(std::string_view text, std::size_t i) {
  // The size starts at 1, so a loop over the text moves on even where the bytes are not valid
  // UTF-8.
  std::size_t n = 1;
  while (i + n < text.size() && is_continuation(text[i + n])) ++n;
  return n;
}

bool removed_by_rule13(std::string_view code_point) { return strip13(code_point).empty(); }

// Counts the runs of code points that rule 13 leaves in place. The flag starts true so that a word
// at the very beginning counts: with R for a removed code point, "abRRc" gives 2.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool after_removed = true;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = code_point_size(text, i);
    const bool removed = removed_by_rule13(text.substr(i, n));
    if (!removed && after_removed) ++words;
    after_removed = removed;
    i += n;
  }
  return words;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts "ACT:", a leading colon, or one ASCII letter followed by a colon or an equals sign:
// "N:-" and "x=3" open an action, "No:" does not.
bool opens_action(std::string_view rest) {
  if (rest.starts_with("ACT:") || rest.starts_with(":")) return true;
  return rest.size() >= 2 && is_ascii_letter(rest[0]) && (rest[1] == ':' || rest[1] == '=');
}

// At the start, and after every code point that rule 13 removes.
bool carries_action_line(std::string_view reply) {
  if (opens_action(reply)) return true;
  for (std::size_t i = 0; i < reply.size();) {
    const std::size_t n = code_point_size(reply, i);
    const bool removed = removed_by_rule13(reply.substr(i, n));
    i += n;
    // `i` already stands after the removed code point. At the end of the reply the rest is empty
    // and opens nothing.
    if (removed && opens_action(reply.substr(i))) return true;
  }
  return false;
}

// Fills only the low 32 bits of the seed; a failed or short read throws instead of going on with a
// partial value.
std::uint64_t random_seed() {
  std::ifstream device("/dev/urandom", std::ios::binary);
  std::uint32_t value = 0;
  device.read(reinterpret_cast<char*>(&value), sizeof value);
  if (!device) throw std::runtime_error("Cannot read /dev/urandom");
  return value;
}

}  // namespace

// Runs any of the three drivers on a prompt that is already prefilled: the pending tokens and the
// snapshot start it, and steps follow until its stream is finished. The loop does not test `stop`
// itself but hands it to each step, so ending early is up to the driver.
template <typename Driver>
void GemmaSession::generate(Driver& driver, const std::string& turn_key, bool keep_prompt, Reply& reply,
                            const std::function<void(Event, std::string_view)>& send) {
  GemmaPrefixCache::Prepared prepared = prefixes_.prepare(turn_key, !keep_prompt);
  auto deliver = [&](const std::string& piece) {
    if (piece.empty()) return;
    // Added before sending, because the callback also receives `reply` and so sees the text up to
    // and including this piece.
    reply.text += piece;
    send(Event::piece, piece);
  };
  deliver(driver.start(prepared.pending.data(), prepared.pending.size(), &prepared.snapshot));
  while (!driver.stream.finished) deliver(driver.step(stop));
  deliver(driver.finish());
  reply.generated = driver.stream.tokens.size();
}

GemmaSession::Reply GemmaSession::chat(const Chat& request, const Callback& callback) {
  // Checked before the lock and before any session state changes. `top_p` counts only with a
  // fallback model, whose driver alone receives it.
  if (!std::isfinite(request.temperature) || request.max_tokens > kMaxReplyTokens ||
      (fallback_ && !(std::isfinite(request.top_p) && request.top_p > 0))) {
    throw std::invalid_argument("Invalid chat options");
  }
  // Called without the lock, so it does not wait for a turn that still holds `mutex_`.
  raise_interrupts();
  std::unique_lock<std::mutex> lock(mutex_);
  busy = true;
  stop = false;
  const GemmaPrefixCache::Keys pinned_before = prefixes_.pinned();
  std::string turn_key_name = request.keep ? turn_key(history_.size() + 1, "p") : std::string("ephemeral");
  Reply reply;

  const std::function<void(Event, std::string_view)> send = [&](Event event, std::string_view text) {
    // A false return only raises the flag. The turn still runs through its regular end, so the
    // commit and the cleanup are not skipped.
    if (callback && !callback(event, text, reply)) stop = true;
  };

  try {
    const std::uint64_t prefilled_at_start = prefilled_tokens_;
    // Only this path sends the state through `world_update` and ends in `commit_live_turn`;
    // otherwise the live state is plain text in front of the turn.
    const bool live_path = request.has_live && mode_ == 0 && !request.act_first;

    std::string turn_text;
    if (live_path) {
      if (const brain::SessionChat::LiveReply* marked = brain::marked_reply(request.live_reply)) {
        reply.reply_marked = apply_interruption(marked->reply_key, marked->heard);
      }
      WorldPart world = world_update(request.live_state);
      reply.state_rebuilt = reply.state_rebuilt || world.shed;
      reply.rebuild_reason = world.note;
      turn_text = world.state + world.updates + strip13(request.turn);
    } else {
      turn_text = request.has_live ? strip13(request.live_state + request.turn) : strip13(request.turn);
    }

    std::string context_part = first_code_points(request.context, kContextCodePoints);
    // Cut first and stripped afterwards, so the limit applies to the raw note.
    std::string note_part = strip13(first_code_points(request.note, kNoteCodePoints));
    const std::string lead = strip13(request.cue);
    if (!lead.empty() && lead.size() <= kLeadBytes && count_words(lead) <= kLeadWords) {
      // Counted with the blank line, because the lead follows one either way: after a context
      // here, or after the turn text in `compose` when it is the whole context part.
      const std::size_t tokens = tokenizer_.encode("\n\n" + lead).size();
      if (tokens >= 1 && tokens <= kLeadTokens) {
        reply.lead_tokens = tokens;
        context_part += context_part.empty() ? lead : "\n\n" + lead;
        note_part = strip13(note_part + "\n" + lead);
      }
    }

    // A negative `max_tokens` counts as 0. With 200 and a note of 30 tokens the budget is 200 + 16
    // + 30 = 246.
    std::uint64_t reply_budget = static_cast<std::uint64_t>(std::max(request.max_tokens, 0)) + 16;
    if (!note_part.empty()) reply_budget += tokenizer_.encode(note_part).size();

    std::string body, prompt, next_base;
    // Reads the history afresh on every call: a compaction changes its text and size, and with
    // them the prompt and both keys.
    auto compose = [&] {
      body = context_part.empty() ? turn_text : turn_text + "\n\n" + context_part;
      prompt = format_turn(history_text_, body, request.act_first);
      next_base = turn_key(history_.size() + 1, "base");
      if (request.keep) turn_key_name = turn_key(history_.size() + 1, "p");
    };

    auto note_prompt = [&](const GemmaPrefixCache::Filled& fill) {
      // The reply shows the latest prefill, while the session total keeps adding up.
      reply.prompt_tokens = fill.total;
      reply.reused_tokens = fill.reused;
      reply.computed_tokens = fill.added;
      prefilled_tokens_ += fill.added;
    };
    auto prefill_prompt = [&] {
      compose();
      // The prompt's text up to the end of the user body. A stored entry can serve as a base only
      // if its whole text is a beginning of this, so one made for other input is passed over.
      const std::string probe = history_text_ + "<|turn>user\n" + body;
      if (!request.keep) {
        // A turn that is not kept pins every stored key next to its own; `pin_current` is called
        // on both ways out of such a turn.
        GemmaPrefixCache::Keys all(pinned_before.begin(), pinned_before.end());
        for (const std::string& k : prefixes_.keys()) all.insert(k);
        all.insert("ephemeral");
        prefixes_.set_pinned(all);
      }
      auto usable = [&](const std::string& key) {
        // `contains` must come before `entry`, which is asked only for a key that is present.
        return !key.empty() && prefixes_.contains(key) && probe.starts_with(prefixes_.entry(key).text);
      };
      for (const std::string* candidate : {&typing_key_, &next_base}) {
        if (!usable(*candidate)) continue;
        const std::string base = *candidate;
        try {
          note_prompt(prefixes_.prefill(turn_key_name, prompt, base, request.keep, nullptr, {}, reply_budget));
          reply.prefilled = true;
          return;
        } catch (const GemmaPrefixCache::Capacity&) {
          // Goes up to the compaction below, since another base would not make the prompt shorter.
          // The handler after this one moves on to the next candidate instead.
          throw;
        } catch (const std::invalid_argument&) {
        }
      }
      // Reached when neither candidate was usable or accepted; the prefill then builds on the
      // committed history, and `reply.prefilled` is not set.
      note_prompt(prefixes_.prefill(turn_key_name, prompt, history_key_, false, nullptr, {}, reply_budget));
    };

    bool recovered = false;
    try {
      prefill_prompt();
    } catch (const GemmaPrefixCache::Capacity&) {
      // A turn that is not kept must leave the history alone, so it fails rather than compacting.
      if (!request.keep) throw;
      if (live_path) turn_text = request.live_state + strip13(request.turn);
      body = context_part.empty() ? turn_text : turn_text + "\n\n" + context_part;
      const auto capacity = static_cast<std::uint64_t>(model_.capacity());
      auto fits = [&](const std::string& prefix) {
        // Without this test the unsigned subtraction below would wrap to a huge number: a capacity
        // of 4096 less a budget of 5000 would let every prompt fit.
        if (capacity < reply_budget) return false;
        return tokenizer_.encode(format_turn(prefix, body, request.act_first)).size() <= capacity - reply_budget;
      };
      const std::string system_turn = wrap_chat_turn(system_text_);
      const bool with_system = history_text_.starts_with(system_turn);
      const std::string smallest = with_system ? system_turn : std::string("<bos>");
      // Even with no exchange left the turn is too long, so the capacity error goes on and the
      // history stays uncompacted.
      if (!fits(smallest)) throw;
      // Tries the newest k exchanges, from the largest k downwards, and stops at the first that
      // fits. With 12 exchanges and `keep_` 8 it starts with indices 4..11. If none fits, k ends
      // at 0 and only the smallest prefix remains.
      std::size_t k = std::min<std::size_t>(history_.size(), static_cast<std::size_t>(std::min(keep_, 10)));
      for (; k >= 1; --k) {
        std::string candidate = smallest;
        for (std::size_t i = history_.size() - k; i < history_.size(); ++i) {
          candidate = append_exchange(candidate, ChatExchange{history_[i].user, history_[i].model});
        }
        if (fits(candidate)) break;
      }
      compact(static_cast<std::int64_t>(k), with_system, std::nullopt);
      reply.kept_exchanges = k;
      recovered = true;
      // Composes again from the compacted history. A second capacity error is not caught here and
      // ends the turn in the outer handler.
      prefill_prompt();
    }

    // Sent only after the prefill, so the callback already finds the prompt counts in `reply`. A
    // false return here sets `stop` before the first token.
    send(Event::started, {});
    if (recovered) send(Event::history_trimmed, {});

    const std::uint64_t seed = request.fixed_seed ? request.seed : random_seed();
    const bool delivery_token = system_text_.find(kDeliverySentence) != std::string::npos;
    const std::vector<std::uint32_t> eos = stream_eos_ids(eos_ids_);
    const std::string text_prefix = request.act_first ? "ACT:" : "";
    const auto game_stop = static_cast<std::int32_t>(mode_);
    // Narrower than `request.keep`: a kept turn outside the live path also passes false here.
    const bool keep_prompt = request.keep && live_path;
    // The fallback model takes precedence over the drafter, and plain generation is the last
    // choice.
    if (fallback_) {
      GemmaFallbackGeneration driver(model_, *fallback_, policy_, tokenizer_, eos, request.max_tokens,
                                     request.temperature, request.top_p, delivery_token, seed, text_prefix, game_stop);
      generate(driver, turn_key_name, keep_prompt, reply, send);
    } else if (drafter_) {
      GemmaMtpGeneration driver(model_, *drafter_, policy_, tokenizer_, eos, request.max_tokens, request.temperature,
                                delivery_token, seed, text_prefix, game_stop);
      generate(driver, turn_key_name, keep_prompt, reply, send);
    } else {
      GemmaGeneration driver(model_, policy_, tokenizer_, eos, request.max_tokens, delivery_token, request.temperature,
                             text_prefix, 0, game_stop, seed);
      generate(driver, turn_key_name, keep_prompt, reply, send);
    }
    reply.context_tokens = reply.generated + reply.prompt_tokens + 1;

    // Adds the no-action line only to a reply that was not stopped, does not match the replace-all
    // rule and has no action line yet.
    if (request.act_check && (request.act_always || mode_ != 0) && !stop &&
        !native_rule_replace_all(reply.text) && !carries_action_line(reply.text)) {
      reply.text += kNoAction;
      send(Event::piece, kNoAction);
    }

    // Read after the last piece was sent, so a callback that refuses the added action line also
    // makes the reply cancelled.
    reply.cancelled = stop;
    if (!reply.cancelled) {
      // A cancelled reply skips these checks and can still be committed, in the form that
      // `truncate_reply` gives it.
      if (native_rule_replace_all(reply.text)) {
        reply.rejected = true;
      } else if (mode_ != 0) {
        reply.rejected = check_game_reply(mode_ == 2 ? parse_say_reply(reply.text, 2) : reply.text);
      }
    }
    send(Event::end, {});

    if (reply.rejected || !request.keep) {
      // A rejected reply leaves no exchange in the history, so its prompt entry goes as well.
      prefixes_.erase(turn_key_name);
    } else {
      const std::uint64_t n = history_.size();
      ChatExchange processed = truncate_reply(turn_text, reply.text, note_part, reply.cancelled);
      Exchange exchange{std::move(processed.turn), std::move(processed.reply)};
      if (!reply.cancelled && mode_ != 0) {
        // In the game modes the stored reply is derived from the raw text, not from the truncated
        // one: everything from the first match of rule 2 on is cut off before parsing.
        const NativeMatch cut = match_rule(2, reply.text, 0);
        const std::string head = cut.matched ? reply.text.substr(0, cut.start()) : reply.text;
        exchange.model = strip13(extract_command_text(strip13(parse_say_reply(head, static_cast<int>(mode_)))));
      }
      const std::string next_base_key = turn_key(n + 1, "base");
      // Both keys were candidates for the base of this turn. They are dropped before the commit,
      // while `next_base_key` still names the turn just answered.
      for (const std::string& key : {next_base_key, typing_key_}) {
        if (!key.empty() && prefixes_.contains(key)) {
          ++turn_discarded_;
          prefixes_.erase(key);
        }
      }
      typing_key_.clear();
      if (live_path) {
        reply.history_fill = commit_live_turn(exchange, prompt, turn_key_name, request);
      } else {
        bool shed = false;
        reply.history_fill = commit_plain_turn(exchange, turn_key_name, shed);
        reply.state_rebuilt = reply.state_rebuilt || shed;
      }
      reply.finished = true;
      upkeep();
      send(Event::upkeep, {});
      // With `keep_` 8 and `slack_` 4, 12 exchanges stay and the 13th cuts the history back to 8,
      // so compaction does not run on every turn. The 64-bit sum cannot overflow.
      if (static_cast<std::int64_t>(history_.size()) > std::int64_t{keep_} + slack_) {
        compact(keep_, true, std::nullopt);
        reply.kept_exchanges = history_.size();
        send(Event::history_trimmed, {});
      }
    }

    reply.state_counters[0] = live_turns_;
    // How many tokens the history prefix has grown beyond `base_tokens_`, or 0 when there are no
    // live turns.
    reply.state_counters[1] = live_turns_ > 0 ? prefixes_.length(history_key_) - base_tokens_ : 0;
    reply.state_counters[2] = prefilled_tokens_ - prefilled_at_start;
  } catch (...) {
    // The same cleanup as on the normal way out, done while the lock is still held; the error then
    // goes on to the caller.
    model_.reset();
    if (!request.keep) {
      prefixes_.erase(turn_key_name);
      pin_current();
    }
    busy = false;
    stop = false;
    throw;
  }
  model_.reset();
  if (!request.keep) {
    prefixes_.erase(turn_key_name);
    pin_current();
  }
  busy = false;
  stop = false;
  return reply;
}

}  // namespace quorin
