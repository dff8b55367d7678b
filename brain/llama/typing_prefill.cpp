// Speculative prefill of the coming turn while the user still speaks or types:
// the stable part of the prompt under the typing base, the whole prompt under
// a typing entry that later prefills extend, so that the chat which follows
// starts from a stored snapshot. Gives way to any other holder of the session.
#include "brain/llama/llama_session.h"
#include "text/native_rules.h"

#include <charconv>
#include <mutex>

namespace quorin::llama {
namespace {

// The largest 64-bit number has 20 digits, so the buffer always suffices.
std::string decimal(std::uint64_t n) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  return std::string(buffer, end);
}

// In UTF-8 the bytes after a character's first have the form 10xxxxxx.
bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

brain::Typing refused(std::string error) {
  brain::Typing out;
  out.failed = true;
  out.message = std::move(error);
  return out;
}

// Joins the steps of one call, so a new base followed by the words reads "block+words".
void add_how(std::string& how, const char* step) {
  if (!how.empty()) how += "+";
  how += step;
}

}  // namespace

// Builds two prompts, p1 (the stable part) and p2 (p1 and the rest), and stores each under its own
// key. A change in the words then costs only what follows p1, while a change in p1 replaces both
// entries.
brain::Typing Session::typing(std::string text, bool idle, const Stop& stop, std::size_t stable,
                              const std::optional<brain::WorkerLive>& live) {
  if (stop && stop()) return refused("prefill cancelled");
  if (chatting_.load()) return refused("chat in progress");
  if (!idle) raise_interrupts();
  // Never waits for the lock: a speculative prefill is worth less than whatever holds the session.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return refused("model busy");

  text = trim_rule_tail(text);
  // The stripped text serves only this test; the prompt keeps the text as it was trimmed.
  if (strip_native_rule(13, text).empty()) return refused("");

  brain::Typing out;
  // Taken before the amend and the merge, so bookkeeping[1] counts only what those two prefilled.
  const std::uint64_t mark = prefilled_;
  std::string p1;
  std::string p2;
  if (live && mode_ == 0) {
    if (live->reply) out.reply_marked = amend(*live->reply);
    // Runs before base_text_ is read below, so p1 starts from the conversation text as the merge
    // leaves it.
    const LiveMerge merge = merge_live(live->state);
    out.state_rebuilt = merge.shed;
    out.rebuild_reason = merge.reason;
    p1 = base_text_ + "<|turn>user\n" + merge.text;
    p2 = p1 + merge.update + text;
  } else {
    if (live) text = live->state + text;
    // A stable length beyond the text falls back to the end of the last "HUMAN": for "abc HUMAN:
    // hi" the cut is 9. Without that word the whole text counts as stable, and p2 equals p1.
    if (text.size() < stable) {
      const std::size_t human = text.rfind("HUMAN");
      stable = human == std::string::npos ? text.size() : human + 5;
    }
    // The stable cut ends on a character boundary, or P1 would not be UTF-8.
    std::size_t cut = std::min(stable, text.size());
    while (cut > 0 && cut < text.size() && continuation(text[cut])) --cut;
    p1 = base_text_ + "<|turn>user\n" + text.substr(0, cut);
    p2 = base_text_ + "<|turn>user\n" + text;
  }
  out.bookkeeping[0] = rolled_;
  out.bookkeeping[1] = prefilled_ - mark;

  const std::string base_key = turn_number_key("base");
  if (!typing_key_.empty() && cache_.contains(typing_key_) && cache_.entry(typing_key_).text == p2) {
    cache_.touch(typing_key_);
    out.key = typing_key_;
    out.reused = true;
    out.how = "cached";
    out.tokens = out.reused_tokens = cache_.covered(typing_key_);
    out.computed_tokens = 0;
    upkeep();
    return out;
  }

  // The key stays the same while the text under it may change, so a hit needs the text to match
  // too.
  const bool base_hit = cache_.contains(base_key) && cache_.entry(base_key).text == p1;
  std::uint64_t base_computed = 0;
  if (!base_hit) {
    // Counts 0 to 2 dropped entries: the old base, and the typing entry if it is a different one.
    // The latter goes too, as it was built on the old p1.
    std::uint64_t replaced = cache_.contains(base_key) ? 1 : 0;
    if (!typing_key_.empty() && typing_key_ != base_key && cache_.contains(typing_key_)) ++replaced;
    typing_replaced_ += replaced;
    cache_.erase(base_key);
    erase_entry(typing_key_);
    typing_key_.clear();
    const PrefixCache::Counts counts = cache_.prefill(base_key, p1, base_key_, false, nullptr, 0, stop);
    out.tokens = counts.tokens;
    out.reused_tokens = counts.reused;
    out.computed_tokens = counts.computed;
    base_computed = counts.computed;
    out.key = base_key;
    out.how = "block";
  }
  // No words follow the stable part, so the base alone serves. After a miss the counts were
  // already filled in above.
  if (p2 == p1) {
    if (base_hit) {
      out.key = base_key;
      out.reused = true;
      out.how = "cached";
      out.tokens = cache_.covered(base_key);
      out.reused_tokens = out.computed_tokens = 0;
    }
    upkeep();
    return out;
  }

  const std::string parent = !typing_key_.empty() && cache_.contains(typing_key_) ? typing_key_ : std::string();
  // A fresh serial gives the new entry another key than its parent, which must stay readable while
  // it is extended.
  ++typing_serial_;
  const std::string entry = turn_number_key("typing") + decimal(typing_serial_);
  PrefixCache::Counts counts;
  // Going from "how are" to "how are you" extends the parent; going to "how is" drops it and
  // starts again from the base.
  if (!parent.empty() && p2.compare(0, cache_.entry(parent).text.size(), cache_.entry(parent).text) == 0) {
    counts = cache_.prefill(entry, p2, parent, true, nullptr, 0, stop);
    add_how(out.how, "extend");
  } else {
    if (!parent.empty()) {
      ++typing_replaced_;
      cache_.erase(parent);
    }
    counts = cache_.prefill(entry, p2, base_key, false, nullptr, 0, stop);
    add_how(out.how, "words");
  }
  out.tokens = counts.tokens;
  out.reused_tokens = counts.reused;
  // Adds the base's share when this call built it too, as the counts set there are overwritten
  // here.
  out.computed_tokens = counts.computed + base_computed;
  out.key = entry;
  // Set only once the prefill has returned, so the key does not name an entry that was never
  // stored.
  typing_key_ = entry;
  upkeep();
  return out;
}

}  // namespace quorin::llama
