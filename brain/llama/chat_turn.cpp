// One chat turn of the companion: the user turn's text, the best stored prefix
// to start from, generation under the action grammar with every piece handed
// to the callback, the action-line repair and the verdict on the reply. The
// recording of the exchange lives in turn_recording.cpp.
#include "brain/api/game_reply_checks.h"
#include "brain/api/native_checks.h"
#include "brain/api/prompt_turn.h"
#include "brain/llama/llama_session.h"
#include "brain/llama/turn_state.h"
#include "text/native_rules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>

namespace quorin::llama {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kMaxReplyTokens = 262144;
constexpr std::size_t kContextCodePoints = 6500;
constexpr std::size_t kNoteCodePoints = 1000;
constexpr std::size_t kCueBytes = 64;
constexpr std::size_t kCueWords = 10;
constexpr std::size_t kCueTokens = 24;
constexpr std::size_t kRecoveryExchanges = 10;
// Room a kept turn also needs to record its exchange: the turn's closing piece.
constexpr std::int64_t kClosingTokens = 8;
constexpr const char* kToneInstruction = "Start every reply with exactly one delivery token:";
// The leading newline puts the repair on a line of its own, whatever the reply ended with.
constexpr const char* kRepairLine = "\nACT:N:-";
// capacity_failure compares this text and the next one whole with the error's message, so they
// must match the thrown wording exactly. Otherwise chat passes the error on instead of compacting
// the history.
constexpr const char* kPromptCapacity = "Gemma prefix exceeds context capacity";
constexpr const char* kReplyCapacity = "MTP context capacity exceeded";

double ms_since(Clock::time_point since) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count()) /
         1000000.0;
}

std::string rule13(std::string_view text) { return strip_native_rule(13, text); }

bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Calls `visit` with the [start, end) span of every code point.
template <typename Visit>
void each_code_point(std::string_view text, Visit visit) {
  // A code point is one byte plus the UTF-8 continuation bytes after it: C3 A9 21 gives [0, 2) and
  // [2, 3). A stray continuation byte at the start still forms a span, so the loop moves on with
  // broken text too.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = start + 1;
    while (end < text.size() && continuation(text[end])) ++end;
    visit(start, end);
    start = end;
  }
}

// Words: maximal runs of code points that native rule 13 keeps.
std::size_t word_count(std::string_view text) {
  // Each code point goes through the rule alone, and a word is counted at the step from removed to
  // kept. Two kept, one removed, one kept makes 2 words.
  std::size_t words = 0;
  bool in_word = false;
  each_code_point(text, [&](std::size_t start, std::size_t end) {
    const bool kept = !rule13(text.substr(start, end - start)).empty();
    if (kept && !in_word) ++words;
    in_word = kept;
  });
  return words;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts "ACT:", a bare colon, or a single ASCII letter followed by ':' or '='. "N:-" matches and
// "No:" does not. at may equal the text's size; the rest is then empty and nothing matches.
bool opens_labelled_line(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  if (rest.substr(0, 4) == "ACT:") return true;
  if (!rest.empty() && rest[0] == ':') return true;
  return rest.size() > 1 && ascii_letter(rest[0]) && (rest[1] == ':' || rest[1] == '=');
}

// Whether an action or labelled line starts at the beginning of the reply or
// after any code point that native rule 13 removes whole.
bool has_action_line(std::string_view text) {
  if (opens_labelled_line(text, 0)) return true;
  bool found = false;
  each_code_point(text, [&](std::size_t start, std::size_t end) {
    if (!found && rule13(text.substr(start, end - start)).empty()) found = opens_labelled_line(text, end);
  });
  return found;
}

// Extra action names the turn's texts offer ("do=name,name").
std::vector<std::string> action_codes(const std::string& scanned) {
  // For "do=wave,jump" the group is "wave,jump": the first comma is at 4, the second search stops
  // at the size 9, and start = 10 ends the loop. The set drops repeated names and returns them
  // sorted.
  static const std::regex pattern("do=([a-z][a-z0-9_]*(?:,[a-z][a-z0-9_]*)*)");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(scanned.begin(), scanned.end(), pattern); it != std::sregex_iterator(); ++it) {
    const std::string group = (*it)[1].str();
    for (std::size_t start = 0; start <= group.size();) {
      const std::size_t comma = std::min(group.find(',', start), group.size());
      names.insert(group.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return {names.begin(), names.end()};
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool capacity_failure(const std::invalid_argument& error) {
  const std::string_view text = error.what();
  return text == kPromptCapacity || text == kReplyCapacity;
}

}  // namespace

// Runs on both ways out of chat while the mutex is still held. A failed turn that is not kept also
// loses its cache entry, and the pins that chat widened for it go back to the standard set.
void Session::end_turn_cleanup(const Chat& chat, const std::string& turn_key, bool failed) {
  model_.reset();
  if (failed && !chat.keep) {
    cache_.erase(turn_key);
    pin_standard();
  }
  chatting_.store(false);
  stop_.store(false);
}

Session::Reply Session::chat(const Chat& chat, const Callback& callback) {
  // Thrown before the lock and before any state changes, so no cleanup is due.
  if (!std::isfinite(chat.temperature) || chat.max_tokens > kMaxReplyTokens) {
    throw std::invalid_argument("Invalid chat options");
  }
  raise_interrupts();
  std::unique_lock<std::mutex> lock(mutex_);
  chatting_.store(true);
  // Cleared only once the mutex is held, so a stop flag set while this call was waiting does not
  // end the new turn.
  stop_.store(false);

  TurnState turn;
  // Copied before a turn that is not kept widens the pins below.
  turn.pinned = cache_.pinned();
  turn.key = chat.keep ? turn_number_key("p") : "ephemeral";
  TargetGeneration::Stats stats;
  stats.key = turn.key;
  stats.started_at = Clock::now();
  Reply reply;
  PrefixCache::Counts prompt;
  // A callback that returns false does not throw or return early; it raises stop_, which the
  // generation loop reads before its next step.
  const auto emit = [&](Event event, std::string_view text) {
    if (callback && !callback(event, text, reply)) stop_.store(true);
  };

  try {
    // The user text, the context and the note.
    const auto user_text = [&](bool compacted) {
      // Calling this with false may amend the last reply and merge the live state into the
      // session, so chat does that once. The later calls pass true under conditions that lead
      // straight to the compacted text, without touching the session.
      if (!chat.has_live) return rule13(chat.turn);
      if (mode_ != 0 || chat.act_first) return rule13(chat.live_state + chat.turn);
      // After a compaction the world state the merge appended to is gone.
      if (compacted) return chat.live_state + rule13(chat.turn);
      if (chat.live_reply) reply.reply_marked = amend(*chat.live_reply);
      const LiveMerge merge = merge_live(chat.live_state);
      reply.state_rebuilt = reply.state_rebuilt || merge.shed;
      reply.rebuild_reason = merge.reason;
      return merge.text + merge.update + rule13(chat.turn);
    };
    turn.user = user_text(false);
    std::string context(cut_code_points(chat.context, kContextCodePoints));
    turn.note = rule13(cut_code_points(chat.note, kNoteCodePoints));
    const std::string cue = rule13(chat.cue);
    // A cue that is too long in bytes, words or tokens is left out without an error. The token
    // count includes the blank line that joins it to the context. An accepted cue goes into both
    // the prompt and the note.
    if (!cue.empty() && cue.size() <= kCueBytes && word_count(cue) <= kCueWords) {
      const std::size_t tokens = tokenizer_.encode("\n\n" + cue).size();
      if (tokens >= 1 && tokens <= kCueTokens) {
        reply.cue_tokens = tokens;
        context = context.empty() ? cue : context + "\n\n" + cue;
        turn.note = rule13(turn.note + "\n" + cue);
      }
    }
    std::string probe;
    // probe is the prompt's text up to the end of the user content, and stored entries are matched
    // against it. Both depend on base_text_ and turn.user, so this has to run again after a
    // compaction changes them.
    const auto build_prompt = [&] {
      turn.content = context.empty() ? turn.user : turn.user + "\n\n" + context;
      turn.prompt = format_turn(base_text_, turn.content, chat.act_first);
      probe = base_text_ + "<|turn>user\n" + turn.content;
    };
    build_prompt();
    turn.prefilled_mark = prefilled_;

    if (!chat.keep) {
      // Pins each stored entry along with the temporary one, so the turn starts from a set that
      // covers the whole cache.
      std::unordered_set<std::string> pins = turn.pinned;
      for (const std::string& key : cache_.keys()) pins.insert(key);
      pins.insert("ephemeral");
      cache_.set_pinned(pins);
    }

    // The longest stored prefix: the typing entries first, then the conversation.
    const auto usable = [&](const std::string& key) {
      // An entry can serve only if its whole text is the beginning of this turn's text; one
      // differing byte rules it out.
      return !key.empty() && cache_.contains(key) && starts_with(probe, cache_.entry(key).text);
    };
    // Candidates are tried in order, and one that throws std::invalid_argument gives way to the
    // next. The last resort, the base entry or an empty prefix, is outside the try blocks, so its
    // error reaches the compaction loop. Kept live turns store the prompt with prefill and then
    // prepare it; the others extend a stored entry.
    const auto find_start = [&]() -> PrefixCache::Resume {
      reply.prefilled = false;
      const std::string candidates[] = {typing_key_, turn_number_key("base")};
      if (chat.has_live && chat.keep) {
        bool done = false;
        for (const std::string& candidate : candidates) {
          if (!usable(candidate)) continue;
          try {
            prompt = cache_.prefill(turn.key, turn.prompt, candidate, true, nullptr, 0, nullptr);
            reply.prefilled = true;
            done = true;
            break;
          } catch (const std::invalid_argument&) {
          }
        }
        if (!done) prompt = cache_.prefill(turn.key, turn.prompt, base_key_, false, nullptr, 0, nullptr);
        return cache_.prepare(turn.key, false);
      }
      for (const std::string& candidate : candidates) {
        if (!usable(candidate)) continue;
        try {
          PrefixCache::Resume resume = cache_.extend(turn.key, turn.prompt, candidate, chat.keep, prompt);
          reply.prefilled = true;
          return resume;
        } catch (const std::invalid_argument&) {
        }
      }
      if (!base_key_.empty()) return cache_.extend(turn.key, turn.prompt, base_key_, false, prompt);
      prompt = cache_.prefill(turn.key, turn.prompt, "", false, nullptr, 0, nullptr);
      return cache_.prepare(turn.key, true);
    };
    // A kept turn with max_tokens 512 reserves 512 + 8 = 520, so 7,000 prompt tokens fit a
    // capacity of 7,520 but not 7,519. A limit below 2 reserves nothing for the reply.
    const auto fits = [&](std::size_t prompt_ids, std::int64_t base_tokens) {
      const std::int64_t budget = (chat.max_tokens >= 2 ? chat.max_tokens : 0) + (chat.keep ? kClosingTokens : 0);
      return static_cast<std::int64_t>(prompt_ids) + base_tokens + budget <= model_.capacity();
    };

    // A kept turn whose prompt and reply budget outgrow the context compacts
    // the history once to the newest exchanges that leave room, as the Gemma
    // engine does, instead of failing every later turn.
    PrefixCache::Resume start;
    bool compacted = false;
    // Runs twice at most: once compacted is set, the next pass either breaks or throws.
    for (;;) {
      std::exception_ptr failure;
      try {
        start = find_start();
        // start.tokens holds only what is still to be computed, so the tokens already in the
        // snapshot are added.
        if (compacted || !chat.keep || fits(start.tokens.size(), start.snapshot ? start.snapshot->tokens() : 0)) break;
      } catch (const std::invalid_argument& error) {
        if (compacted || !chat.keep || !capacity_failure(error)) throw;
        failure = std::current_exception();
      }
      const std::string smallest = system_turn();
      const std::size_t most = std::min({history_.size(), static_cast<std::size_t>(keep_), kRecoveryExchanges});
      std::optional<std::size_t> kept;
      // Counts down from most to 0 without an unsigned wrap. With 25 exchanges and keep_ at 12,
      // most is 10, and 10, 9 and so on are tried until one fits; 0 leaves the system turn alone.
      for (std::size_t k = most + 1; k-- > 0;) {
        std::string prefix = smallest;
        for (std::size_t i = history_.size() - k; i < history_.size(); ++i) {
          prefix = append_exchange(prefix, {history_[i].user, history_[i].model});
        }
        const std::string user = chat.has_live && mode_ == 0 && !chat.act_first ? user_text(true) : turn.user;
        const std::string content = context.empty() ? user : user + "\n\n" + context;
        if (fits(cache_.encode(format_turn(prefix, content, chat.act_first)).size(), 0)) {
          kept = k;
          break;
        }
      }
      // Not even the bare system turn fits. A stored capacity error is thrown again; without one,
      // start is still usable and the loop ends.
      if (!kept) {
        if (failure) std::rethrow_exception(failure);
        break;  // the generator refuses the prompt with its own text
      }
      // Erased under the old key, before turn.key is worked out again below.
      cache_.erase(turn.key);
      compact(static_cast<std::int32_t>(*kept), true, std::nullopt);
      compacted = true;
      reply.history = history_.size();
      // The merged text belonged to the history that was just dropped, so the full live state
      // takes its place before the prompt is rebuilt.
      if (chat.has_live && mode_ == 0 && !chat.act_first) turn.user = user_text(true);
      if (chat.keep) turn.key = turn_number_key("p");
      stats.key = turn.key;
      build_prompt();
    }
    reply.prompt_tokens = prompt.tokens;
    reply.reused_tokens = prompt.reused;
    reply.computed_tokens = prompt.computed;
    stats.prefix_ms = ms_since(stats.started_at);
    stats.prompt_tokens = static_cast<std::int32_t>(prompt.tokens);
    stats.computed = static_cast<std::int32_t>(prompt.computed);
    stats.from_typing = reply.prefilled;

    emit(Event::started, {});
    if (compacted) emit(Event::history_trimmed, {});

    std::uint64_t seed = chat.seed;
    if (!chat.fixed_seed) {
      std::random_device device("/dev/urandom");
      seed = device();
    }
    TargetGeneration::Setup setup(tokenizer_);
    setup.model = &model_;
    setup.policy = &policy_;
    setup.eos = eos_.data();
    setup.eos_count = eos_.size();
    setup.limit = chat.max_tokens;
    setup.temperature = chat.temperature;
    setup.tone_first = system_text_.find(kToneInstruction) != std::string::npos;
    setup.seed = seed;
    setup.prefix = chat.act_first ? "ACT:" : "";
    setup.game_rules = mode_;
    setup.stats = &stats;
    if (mode_ == 0) {
      // Text from "HUMAN" onwards is not scanned, so a "do=" there offers no action. When the word
      // is missing, npos makes substr take the whole user text.
      const std::size_t human = turn.user.find("HUMAN");
      setup.codes = action_codes(chat.live_state + turn.user.substr(0, human) + context);
    }

    {
      // This scope destroys the generation before stats is copied into metrics_, as it holds a
      // pointer to stats.
      TargetGeneration generation(std::move(setup));
      const auto take = [&](const std::string& piece) {
        if (piece.empty()) return;
        reply.text += piece;
        emit(Event::piece, piece);
      };
      take(generation.start(&start.snapshot, start.tokens.data(), static_cast<std::int32_t>(start.tokens.size())));
      while (!generation.stream().finished) {
        bool stop = stop_.load();
        // A stop before the first draw ends the reply without a sampled token.
        if (stop && generation.stream().tokens.empty()) break;
        take(generation.step(stop));
      }
      take(generation.finish());
      reply.generated = generation.stream().tokens.size();
      reply.context_tokens = prompt.tokens + reply.generated + 1;
    }
    {
      std::lock_guard<std::mutex> guard(metrics_mutex_);
      metrics_ = stats;
    }

    // Adds the fallback action only to a finished reply that the native rule accepts. It is also
    // sent as a piece, so the streamed text stays equal to reply.text.
    if (chat.act_check && (chat.act_always || mode_ != 0) && !stop_.load() && !native_rule_replace_all(reply.text) &&
        !has_action_line(reply.text)) {
      reply.text += kRepairLine;
      emit(Event::piece, kRepairLine);
    }

    // Read after the repair, because the callback for that piece can still raise stop_. A
    // cancelled reply is not judged, so rejected is not set for it here.
    reply.cancelled = stop_.load();
    if (!reply.cancelled) {
      reply.rejected = native_rule_replace_all(reply.text) ||
                       (mode_ != 0 && check_game_reply(mode_ == 2 ? parse_say_reply(reply.text, 2) : reply.text));
    }
    emit(Event::end, {});

    // Still inside the try block, so a failure while recording is cleaned up as a failed turn,
    // although the end event has already been sent.
    record_turn(turn, chat, reply, callback);
  } catch (...) {
    end_turn_cleanup(chat, turn.key, true);
    throw;
  }
  end_turn_cleanup(chat, turn.key, false);
  return reply;
}

}  // namespace quorin::llama
