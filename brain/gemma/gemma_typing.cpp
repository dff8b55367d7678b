// The typing prefill: while the human is still typing or speaking, the coming
// turn's prompt is prefilled as two prefixes, the stable part up to the last
// "HUMAN" label (or the live world text) and everything typed so far, so that
// the chat turn later feeds only what is new. It never waits for the session.
#include "brain/api/reply_complete.h"
#include "brain/gemma/gemma_session.h"
#include "text/native_rules.h"

#include <stdexcept>

namespace quorin {

// Holds the session's mutex through a try-lock and works on two texts, where full begins with
// partial. The prefix cache is filled as a chain: the history entry is the parent of the base
// entry, and the base entry or an earlier typing entry is the parent of the newest one. The member
// typing_key_ remembers that newest entry, so the next call can reuse it, extend it or replace it.
// Errors from trimming, filling and upkeep come back in the result or are dropped instead of
// leaving the call.
brain::Typing GemmaSession::typing(std::string text, bool idle, const std::function<bool()>& cancel,
                                   std::size_t limit, const std::optional<brain::WorkerLive>& live) {
  brain::Typing result;
  auto fail = [&](std::string error) {
    result.failed = true;
    result.message = std::move(error);
    return result;
  };
  if (cancel && cancel()) return fail("prefill cancelled");
  if (busy) return fail("chat in progress");
  if (!idle) {
    // Interrupts are raised before the lock is tried, so they go out even when this call then
    // returns "model busy".
    raise_interrupts();
  }
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return fail("model busy");

  try {
    text = trim_rule_tail(std::move(text));
    // The stripped copy is used just for this test; the text that gets prefilled keeps its
    // unstripped form. Blank input sets failed but leaves the message empty.
    if (strip_native_rule(13, text).empty()) return fail(std::string());
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  const std::uint64_t prefilled_at_start = prefilled_tokens_;
  const std::string key_base = turn_key(history_.size() + 1, "base");
  // Runs for invalid_argument alone. A cancelled prefill or another error keeps the cached
  // entries, so the next call can still build on them.
  auto discard_typing = [&] {
    for (const std::string& key : {key_base, typing_key_}) {
      if (!key.empty() && prefixes_.contains(key)) {
        ++typing_discarded_;
        prefixes_.erase(key);
      }
    }
    typing_key_.clear();
  };

  try {
    std::string partial;
    std::string full;
    const std::string opening = "<|turn>user\n";
    // In a non-zero mode the live state simply becomes the front of the text, which then takes the
    // ordinary label cut below.
    if (live && mode_ != 0) text = live->state + text;
    if (live && mode_ == 0) {
      if (const brain::SessionChat::LiveReply* marked = brain::marked_reply(live->reply)) {
        result.reply_marked = apply_interruption(marked->reply_key, marked->heard);
      }
      WorldPart world = world_update(live->state);
      result.state_rebuilt = world.shed;
      result.rebuild_reason = world.note;
      partial = history_text_ + opening + world.state;
      full = partial + world.updates + text;
    } else {
      // With "abc HUMAN: hi" the label is at 4 and the cut at 9, so partial ends with "abc HUMAN".
      // Text without a label counts as stable in full, and text of at least limit bytes is cut at
      // limit without a search.
      std::size_t cut = limit;
      if (text.size() < limit) {
        const std::size_t label = text.rfind("HUMAN");
        cut = label == std::string::npos ? text.size() : label + 5;
      }
      full = history_text_ + opening + text;
      partial = history_text_ + opening + text.substr(0, std::min(cut, text.size()));
    }
    result.bookkeeping[0] = live_turns_;
    result.bookkeeping[1] = prefilled_tokens_ - prefilled_at_start;

    if (!typing_key_.empty() && prefixes_.contains(typing_key_) && prefixes_.entry(typing_key_).text == full) {
      prefixes_.touch(typing_key_);
      result.key = typing_key_;
      result.reused = true;
      result.how = "cached";
      result.tokens = result.reused_tokens = prefixes_.length(typing_key_);
      result.computed_tokens = 0;
    } else {
      // The key depends on the turn and not on the content, so the stored text must be compared
      // too. A changed base also drops the typing entry that was built for the old one.
      bool base_kept = prefixes_.contains(key_base) && prefixes_.entry(key_base).text == partial;
      std::uint64_t base_added = 0;
      if (!base_kept) {
        for (const std::string& key : {key_base, typing_key_}) {
          if (!key.empty() && prefixes_.contains(key)) {
            ++typing_discarded_;
            prefixes_.erase(key);
          }
        }
        typing_key_.clear();
        GemmaPrefixCache::Filled f = fill(key_base, partial, history_key_, false, cancel);
        result.tokens = f.total;
        result.reused_tokens = f.reused;
        result.computed_tokens = base_added = f.added;
        result.key = key_base;
        result.how = "block";
      }
      if (full == partial) {
        if (base_kept) {
          result.key = key_base;
          result.tokens = prefixes_.length(key_base);
          result.reused_tokens = result.computed_tokens = 0;
          result.reused = true;
          result.how = "cached";
        }
      } else {
        std::string old = !typing_key_.empty() && prefixes_.contains(typing_key_) ? typing_key_ : std::string();
        // The serial gives the new entry a key of its own, so the old entry can serve as its
        // parent while it is filled.
        ++typing_serial_;
        const std::string key_typing = turn_key(history_.size() + 1, "typing") + std::to_string(typing_serial_);
        auto append_how = [&](const char* word) {
          if (!result.how.empty()) result.how += "+";
          result.how += word;
        };
        std::optional<GemmaPrefixCache::Filled> made;
        if (!old.empty() && full.starts_with(prefixes_.entry(old).text)) {
          try {
            made = fill(key_typing, full, old, true, cancel);
            append_how("extend");
          } catch (const GemmaPrefixCache::Cancelled&) {
            throw;
          } catch (const std::invalid_argument&) {
            // Clearing old leaves made empty, which sends the work to the fill from the base
            // below.
            old.clear();
          }
        } else if (!old.empty()) {
          ++typing_discarded_;
          prefixes_.erase(old);
          old.clear();
        }
        if (!made) {
          if (!old.empty() && prefixes_.contains(old)) {
            ++typing_discarded_;
            prefixes_.erase(old);
          }
          made = fill(key_typing, full, key_base, false, cancel);
          append_how("words");
        }
        result.tokens = made->total;
        result.reused_tokens = made->reused;
        // Both fills count: a base that added 40 tokens and words that added 6 report 46.
        result.computed_tokens = made->added + base_added;
        result.key = key_typing;
        typing_key_ = key_typing;
      }
    }
  } catch (const GemmaPrefixCache::Cancelled&) {
    result.failed = true;
    result.message = "prefill cancelled";
  } catch (const std::invalid_argument& e) {
    discard_typing();
    result.failed = true;
    result.message = e.what();
  } catch (const std::exception& e) {
    result.failed = true;
    result.message = e.what();
  }
  try {
    upkeep();
  } catch (const std::exception&) {
  }
  return result;
}

}  // namespace quorin
