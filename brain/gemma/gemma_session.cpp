/*
 * Holds one conversation as named model prefixes, with "sys" for the system turn and "t" plus a
 * count for the history, together with the text and exchanges they were computed from. A new
 * session, a compaction, a changed context and a restored live state all end in rebuild(), which
 * feeds the prefixes first and replaces the history fields after. compact() and set_context() save
 * a rollback and put it back on a throw, while restore() fills a separate cache and swaps it in.
 * Functions that replace the conversation from outside raise the stop flags before they wait for
 * the mutex; rebuild(), compact() and upkeep() take no lock themselves. upkeep() sheds prefixes in
 * steps as memory runs short.
 */
#include "brain/gemma/gemma_session.h"

#include "brain/api/prompt_turn.h"
#include "text/chat_template.h"

#include <mlx/memory.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quorin {
namespace {

// Room between the budget and the hard budget when the caller gives no hard one. The constructor's
// budget check keeps the sum within 64 bits.
constexpr std::uint64_t kTwoGiB = std::uint64_t{1} << 31;
constexpr std::size_t kSystemCodePoints = 24000;
constexpr std::size_t kOfficeSystemCodePoints = 32000;
constexpr std::size_t kMaxContextExchanges = 1024;

std::string decimal(std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  (void)ec;
  return std::string(buffer, end);
}

void erase_all(GemmaPrefixCache& cache, const char* except = nullptr) {
  // keys() returns its own list, so erasing entries does not disturb the loop. A null `except`
  // erases them all.
  for (const std::string& key : cache.keys()) {
    if (except && key == except) continue;
    cache.erase(key);
  }
}

}  // namespace

// Resident memory in bytes: the second field of statm, counted in pages. With "5000 1200 300" and
// pages of 4096 bytes the result is 1200 * 4096 = 4915200. A missing file or an unreadable number
// gives 0, which read_footprint() takes as unknown.
std::uint64_t process_footprint() {
  std::ifstream statm("/proc/self/statm");
  std::string text((std::istreambuf_iterator<char>(statm)), std::istreambuf_iterator<char>());
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return 0;
  std::uint64_t pages = 0;
  const char* begin = text.data() + space + 1;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), pages);
  const long page = sysconf(_SC_PAGESIZE);
  if (ec != std::errc() || end == begin || page <= 0) return 0;
  return pages * static_cast<std::uint64_t>(page);
}

std::string utf8_prefix(std::string_view text) { return std::string(cut_code_points(text, 200)); }

GemmaSession::GemmaSession(GemmaModel& model, const GemmaPolicy& policy, GemmaTokenizer tokenizer,
                           std::vector<std::int32_t> eos_ids, std::string system_text, std::int32_t keep,
                           std::int32_t slack, std::uint64_t budget, std::uint64_t hard_budget)
    : GemmaSession(model, nullptr, nullptr, policy, std::move(tokenizer), std::move(eos_ids), std::move(system_text),
                   keep, slack, budget, hard_budget) {}

GemmaSession::GemmaSession(GemmaModel& model, const GemmaDrafter& drafter, const GemmaPolicy& policy,
                           GemmaTokenizer tokenizer, std::vector<std::int32_t> eos_ids, std::string system_text,
                           std::int32_t keep, std::int32_t slack, std::uint64_t budget, std::uint64_t hard_budget)
    : GemmaSession(model, &drafter, nullptr, policy, std::move(tokenizer), std::move(eos_ids), std::move(system_text),
                   keep, slack, budget, hard_budget) {}

GemmaSession::GemmaSession(GemmaModel& model, GemmaFallback& fallback, const GemmaPolicy& policy,
                           GemmaTokenizer tokenizer, std::vector<std::int32_t> eos_ids, std::string system_text,
                           std::int32_t keep, std::int32_t slack, std::uint64_t budget, std::uint64_t hard_budget)
    : GemmaSession(model, nullptr, &fallback, policy, std::move(tokenizer), std::move(eos_ids), std::move(system_text),
                   keep, slack, budget, hard_budget) {}

// The tokenizer is copied into tokenizer_ and then moved into the prefix cache, so tokenizer_ must
// stay declared before prefixes_. A hard budget of 0 becomes the budget plus 2 GiB: 8 GiB gives 10
// GiB.
GemmaSession::GemmaSession(GemmaModel& model, const GemmaDrafter* drafter, GemmaFallback* fallback,
                           const GemmaPolicy& policy, GemmaTokenizer tokenizer, std::vector<std::int32_t> eos_ids,
                           std::string system_text, std::int32_t keep, std::int32_t slack, std::uint64_t budget,
                           std::uint64_t hard_budget)
    : model_(model),
      drafter_(drafter),
      fallback_(fallback),
      policy_(policy),
      tokenizer_(tokenizer),
      eos_ids_(std::move(eos_ids)),
      prefixes_(model, std::move(tokenizer), kPrefixCapacity),
      system_text_(std::move(system_text)),
      keep_(keep),
      slack_(slack),
      budget_(budget),
      hard_budget_(hard_budget == 0 ? budget + kTwoGiB : hard_budget) {
  // The E4B profile decodes target-only; the full model needs one of its two decoders.
  const bool e4b = model.e4b() != nullptr;
  // E4B passes with neither decoder, another model with exactly one of the two. A fallback must
  // also have been built on this very model object.
  const bool owner_ok = !(drafter && fallback) && (drafter || fallback ? !e4b : e4b) &&
                        (!fallback || &fallback->model() == &model);
  if (!owner_ok) throw std::invalid_argument("Invalid session decoder owner");
  // The upper bound refuses a budget from 2^64 - 2^31 on, where adding 2 GiB would wrap around.
  if (budget == 0 || budget >= ~std::uint64_t{0} - kTwoGiB + 1 || keep < 1 || keep > 1024 || slack < 0 ||
      slack > 1024) {
    throw std::invalid_argument("Invalid session limits");
  }
  // Feeds the system turn at once, so construction runs the model and throws if that prefix cannot
  // be stored.
  rebuild(true, {});
}

std::string GemmaSession::format_turn(std::string_view prefix, std::string_view body, bool action_mode) const {
  if ((model_.e4b() != nullptr)) {
    std::string out;
    // The markers take 33 bytes and the action lead 4 more, so 40 spare bytes avoid a second
    // allocation.
    out.reserve(prefix.size() + body.size() + 40);
    out.append(prefix).append("<|turn>user\n").append(body).append("<turn|>\n<|turn>model\n");
    // The reply is opened with this text, so the model goes on after it instead of choosing it.
    if (action_mode) out += "ACT:";
    return out;
  }
  return open_turn(prefix, body, action_mode);
}

// Number 3 gives "t3" without a suffix and "t3base" with the suffix "base".
std::string GemmaSession::turn_key(std::uint64_t n, std::string_view suffix) const {
  return "t" + decimal(n) + std::string(suffix);
}

GemmaPrefixCache::Filled GemmaSession::fill(const std::string& key, const std::string& text,
                                            const std::optional<std::string>& base, bool drop_base,
                                            const GemmaPrefixCache::Cancel& cancel) {
  GemmaPrefixCache::Filled filled = prefixes_.prefill(key, text, base, drop_base, nullptr, cancel, 0);
  // Counts tokens that were really fed; those reused from the base are left out.
  prefilled_tokens_ += filled.added;
  return filled;
}

// Takes the exchanges by value, so a caller that may try again keeps its own list. With no
// exchanges the start text itself is the history and is stored under "sys".
void GemmaSession::rebuild(bool with_system, std::vector<Exchange> exchanges) {
  const std::string start = with_system ? wrap_chat_turn(system_text_) : std::string("<bos>");
  std::string text = start;
  std::string key = "sys";
  std::optional<std::string> base;
  if (!exchanges.empty()) {
    for (const Exchange& e : exchanges) text = append_exchange(text, ChatExchange{e.user, e.model});
    key = turn_key(exchanges.size(), "");
    // A "sys" entry that survived the caller's clearing is reused, so its tokens are not fed
    // again.
    if (!prefixes_.contains("sys")) fill("sys", wrap_chat_turn(system_text_), std::nullopt, false);
    base = "sys";
  }
  // Comes before the fields below change: if it throws, the history text, key and list still hold
  // their old values, and compact() can retry with fewer exchanges.
  fill(key, text, base, false);
  // Must come before the key is moved away two lines further on.
  prefixes_.set_pinned({"sys", key});
  history_text_ = std::move(text);
  history_key_ = std::move(key);
  history_ = std::move(exchanges);
  typing_key_.clear();
  typing_serial_ = 0;
  clear_context();
}

// Forgets the live turns and the last reply, which refer to the history that was just replaced.
// The history and its prefixes stay.
void GemmaSession::clear_context() {
  live_turns_ = 0;
  base_tokens_ = 0;
  interrupted_ = false;
  words_only_last_ = false;
  for (std::string* s : {&base_key_, &base_text_, &live_log_, &live_base_, &last_turn_id_, &last_reply_,
                         &last_turn_key_, &last_prompt_}) {
    s->clear();
  }
}

// Replaces the whole pinned set. Before the first exchange the history key is "sys" too, and the
// set simply holds it once.
void GemmaSession::pin_current() {
  GemmaPrefixCache::Keys keys{"sys", history_key_};
  if (!base_key_.empty()) keys.insert(base_key_);
  if (!last_turn_key_.empty()) keys.insert(last_turn_key_);
  prefixes_.set_pinned(keys);
}

GemmaSession::Rollback GemmaSession::save_rollback() const {
  // Filled by position, so the order must follow the fields of Rollback. The cache copy shares the
  // model's arrays. Keep, slack and mode are not part of it, so callers change those only after
  // success.
  return Rollback{prefixes_, system_text_, history_text_, history_key_, typing_key_, history_, typing_serial_};
}

void GemmaSession::apply_rollback(Rollback& saved) {
  // The cache has no assignment, hence the swap. The saved fields are moved out, so a rollback can
  // be applied once.
  prefixes_.swap(saved.prefixes);
  system_text_ = std::move(saved.system_text);
  history_text_ = std::move(saved.history_text);
  history_key_ = std::move(saved.history_key);
  typing_key_ = std::move(saved.typing_key);
  history_ = std::move(saved.history);
  typing_serial_ = saved.typing_serial;
}

void GemmaSession::compact(std::int64_t keep_count, bool with_system,
                           const std::optional<std::string>& maintenance_text) {
  // Checked before anything is saved or erased, so a refused text changes nothing.
  if (maintenance_text && count_code_points(*maintenance_text) > kSystemCodePoints) {
    throw std::invalid_argument("Invalid maintenance system text");
  }
  Rollback saved = save_rollback();
  try {
    // A negative count means zero. The newest exchanges are taken: with 10 held and a count of 4,
    // numbers 7 to 10 stay.
    const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(keep_count, 0));
    const std::size_t taken = std::min(history_.size(), wanted);
    std::vector<Exchange> exchanges(history_.end() - static_cast<std::ptrdiff_t>(taken), history_.end());
    if (maintenance_text && *maintenance_text != system_text_) {
      // A new system text changes the start of the prompt, so no stored prefix fits it any more,
      // "sys" included.
      system_text_ = *maintenance_text;
      erase_all(prefixes_);
    } else {
      erase_all(prefixes_, with_system ? "sys" : nullptr);
    }
    for (;;) {
      try {
        // Gets a copy of the list, so the loop can drop the oldest exchange and try again each
        // time the prompt does not fit.
        rebuild(with_system, exchanges);
        break;
      } catch (const GemmaPrefixCache::Capacity&) {
        // With no exchanges left there is nothing more to drop, so the error goes to the caller
        // after the rollback.
        if (exchanges.empty()) throw;
        exchanges.erase(exchanges.begin());
      }
    }
  } catch (...) {
    // The failed feed may have left tokens in the model, and the prefix cache expects it to be
    // empty between calls.
    model_.reset();
    apply_rollback(saved);
    throw;
  }
}

GemmaContext GemmaSession::context() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return GemmaContext{system_text_, history_, keep_, slack_, static_cast<std::int32_t>(mode_)};
}

void GemmaSession::set_context(GemmaContext context) {
  const std::size_t limit = context.game == 2 ? kOfficeSystemCodePoints : kSystemCodePoints;
  // Comes before the interrupts, so an invalid context does not disturb a reply that is running.
  if (context.keep < 1 || context.keep > 1024 || context.slack > 1024 || context.entries.size() > kMaxContextExchanges ||
      context.game < 0 || context.game > 2 || count_code_points(context.text) > limit) {
    throw std::invalid_argument("Invalid conversation context");
  }
  // Raised before waiting for the mutex, because the work to be interrupted may be holding it.
  raise_interrupts();
  request_stop();
  std::lock_guard<std::mutex> lock(mutex_);
  Rollback saved = save_rollback();
  try {
    erase_all(prefixes_);
    system_text_ = std::move(context.text);
    rebuild(true, std::move(context.entries));
  } catch (...) {
    model_.reset();
    apply_rollback(saved);
    // Lowered on this way out as well as after success, so the stop request does not outlive the
    // call.
    stop = false;
    throw;
  }
  // Set only once the rebuild has succeeded, since the rollback would not bring these back.
  keep_ = context.keep;
  slack_ = context.slack;
  mode_ = static_cast<std::uint32_t>(context.game);
  stop = false;
}

GemmaSession::State GemmaSession::export_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  State s;
  s.system_text = system_text_;
  s.history = history_;
  s.keep = keep_;
  s.slack = slack_;
  s.mode = mode_;
  s.history_key = history_key_;
  // A recipe holds text and chunk sizes but no model arrays, so the state can outlive the model
  // and be replayed into a new one.
  s.history_prefix = prefixes_.recipe(history_key_);
  // Stored separately only when the history has a key of its own; otherwise the history recipe
  // already is "sys".
  if (prefixes_.contains("sys") && history_key_ != "sys") s.sys_prefix = prefixes_.recipe("sys");
  s.live = live_turns_ != 0;
  return s;
}

void GemmaSession::restore(const State& state) {
  raise_interrupts();
  request_stop();
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    // Fields are moved out of this copy, so the caller's state stays whole and can be used for
    // another attempt.
    State s = state;
    // Replayed into a cache of its own: if a prefill throws, the current prefixes are still in
    // place. The swap needs the same model and capacity as here.
    GemmaPrefixCache fresh(model_, tokenizer_, kPrefixCapacity);
    if (s.sys_prefix) fresh.prefill("sys", s.sys_prefix->text, std::nullopt, false, &s.sys_prefix->segments, {}, 0);
    // Without live turns the history prefix is replayed with its exact chunks. With live turns it
    // is skipped and rebuilt from the exchanges further down, where a replayed "sys" can serve as
    // the base.
    if (!s.live) {
      fresh.prefill(s.history_key, s.history_prefix.text, std::nullopt, false, &s.history_prefix.segments, {}, 0);
      fresh.set_pinned({"sys", s.history_key});
    }
    prefixes_.swap(fresh);
    system_text_ = std::move(s.system_text);
    history_ = std::move(s.history);
    history_text_ = std::move(s.history_prefix.text);
    history_key_ = std::move(s.history_key);
    keep_ = s.keep;
    slack_ = s.slack;
    mode_ = s.mode;
    typing_key_.clear();
    typing_serial_ = 0;
    stop = false;
    if (s.live) {
      rebuild(true, history_);
    } else {
      clear_context();
    }
  } catch (...) {
    stop = false;
    throw;
  }
}

// Falls back to MLX's active memory when the process figure cannot be read, so the hard limit is
// still compared with something.
std::uint64_t GemmaSession::read_footprint() const {
  const std::uint64_t fp = process_footprint();
  return fp != 0 ? fp : static_cast<std::uint64_t>(mlx::core::get_active_memory());
}

GemmaSession::MemoryReport GemmaSession::upkeep() {
  namespace mx = mlx::core;
  auto in_use = [] { return static_cast<std::uint64_t>(mx::get_active_memory() + mx::get_cache_memory()); };
  std::uint64_t footprint = read_footprint();
  // Recorded before anything is shed, so the peak includes the moment that caused the shedding.
  peak_footprint_ = std::max(peak_footprint_, footprint);
  if (budget_ < in_use()) {
    // The cheapest step comes first: unused buffers go back and no prefix is lost. Each later step
    // runs only if memory is still over the budget.
    mx::clear_cache();
    if (budget_ < in_use()) {
      GemmaPrefixCache::Keys keep;
      if (!typing_key_.empty()) keep.insert(typing_key_);
      // Spares the base prefix of the coming turn along with the typing prefix: with 3 exchanges
      // in the history its key is "t4base". Pinned prefixes stay in any case.
      keep.insert(turn_key(history_.size() + 1, "base"));
      const std::size_t dropped = prefixes_.retain(keep);
      if (dropped != 0) {
        ++evictions_;
        soft_evicted_ += dropped;
        // The arrays of erased snapshots can land in MLX's cache, which counts as in use, so it is
        // cleared before measuring again.
        mx::clear_cache();
      }
    }
    if (budget_ < in_use()) {
      // Now the two spared prefixes go as well. The typing key is cleared with them, so that it
      // does not name an erased entry.
      const std::size_t dropped = prefixes_.retain({});
      if (dropped != 0) {
        typing_key_.clear();
        ++evictions_;
        hard_evicted_ += dropped;
        mx::clear_cache();
      }
    }
    footprint = read_footprint();
    peak_footprint_ = std::max(peak_footprint_, footprint);
  }
  // This compares the footprint of the whole process, which can be over its limit while MLX's own
  // figures are within the budget.
  if (hard_budget_ < footprint) {
    const std::size_t dropped = prefixes_.retain({});
    if (dropped != 0) {
      typing_key_.clear();
      hard_evicted_ += dropped;
    }
    mx::clear_cache();
    footprint = read_footprint();
    peak_footprint_ = std::max(peak_footprint_, footprint);
  }
  MemoryReport r;
  r.footprint = footprint;
  r.footprint_peak = peak_footprint_;
  r.active = mx::get_active_memory();
  r.cache = mx::get_cache_memory();
  r.peak = mx::get_peak_memory();
  r.snapshots = prefixes_.size();
  r.sheds = evictions_;
  r.budget = budget_;
  r.ceiling = hard_budget_;
  r.own = r.active + r.cache;
  r.evicted_budget = soft_evicted_;
  r.evicted_pressure = hard_evicted_;
  r.evicted_invalid = typing_discarded_;
  r.evicted_commit = turn_discarded_;
  // Uses the footprint read after the last shedding step, so true means that dropping prefixes was
  // not enough.
  r.over_ceiling = hard_budget_ < footprint;
  return r;
}

}  // namespace quorin
