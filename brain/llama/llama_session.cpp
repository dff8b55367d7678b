/*
 * Keeps one conversation as a system text, a list of exchanges and a chain of prefix-cache entries
 * for their prompt. rebuild_base writes that chain anew; shed_history and amend first try to grow
 * it from a stored entry and fall back to rebuild_base. compact and set_context save a Rollback
 * and put it back on failure, while handover and restore carry the state across an unload.
 * set_context and restore raise the interrupt counters and stop_ before they wait for mutex_, so
 * that running work can end early.
 */
#include "brain/llama/llama_session.h"

#include "brain/api/prompt_turn.h"
#include "brain/api/world_log.h"
#include "brain/llama/llama_text_model.h"
#include "text/chat_template.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace quorin::llama {
namespace {

constexpr std::string_view kSystemOpening = "<bos><|turn>system\n";
constexpr std::uint64_t kBudgetCeiling = 18446744071562067968ull;  // 2^64 - 2^31
constexpr std::uint64_t kHardBudgetMargin = 2147483648ull;
constexpr std::uint64_t kRoomTokens = 900;
constexpr std::int32_t kMaxLimit = 1024;
constexpr std::size_t kMaxContextExchanges = 1024;
constexpr std::size_t kSystemCodePoints = 24000;
constexpr std::size_t kOfficeSystemCodePoints = 32000;

ChatExchange as_chat(const Session::Exchange& x) { return {x.user, x.model}; }

std::string decimal(std::uint64_t n) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  return std::string(buffer, end);
}

}  // namespace

// State that a failed rebuild must give back. The roll and live-turn fields are left out because
// rebuild_base clears them last, after the prefills that can throw.
struct Session::Rollback {
  PrefixCache cache;
  std::string system_text;
  std::string base_text;
  std::string base_key;
  std::string typing_key;
  std::vector<Exchange> history;
  std::uint64_t typing_serial = 0;
};

// cache_ is built on tokenizer_, so tokenizer_ must stay declared before it. A null eos gives an
// empty list whatever eos_count says.
Session::Session(TextModel& model, TextModel* drafter, Policy& policy, GemmaTokenizer tokenizer,
                 const std::uint32_t* eos, std::size_t eos_count, std::string system_text, std::int32_t keep,
                 std::int32_t slack, std::uint64_t budget, std::uint64_t hard_budget, TurnForm form)
    : model_(model),
      drafter_(drafter),
      policy_(policy),
      llama_model_(dynamic_cast<LlamaTextModel*>(&model)),
      tokenizer_(std::move(tokenizer)),
      eos_(eos, eos + (eos ? eos_count : 0)),
      cache_(model, tokenizer_, kCacheSnapshots, form),
      system_text_(std::move(system_text)),
      keep_(keep),
      slack_(slack) {
  if (keep < 1 || keep > kMaxLimit || slack < 0 || slack > kMaxLimit || budget < 1 || budget >= kBudgetCeiling) {
    throw std::invalid_argument("Invalid session limits");
  }
  budget_ = budget;
  hard_budget_ = hard_budget == 0 ? budget + kHardBudgetMargin : hard_budget;
  const TextModel::Memory memory = model_.memory();
  base_bytes_ = memory.model_bytes + memory.context_bytes + memory.compute_bytes;
  rebuild_base(true, {});
}

Session::~Session() = default;

std::string Session::format_turn(std::string_view prefix, std::string_view user, bool act) {
  std::string out;
  out.reserve(prefix.size() + user.size() + 37);
  out.append(prefix);
  out.append("<|turn>user\n");
  out.append(user);
  out.append("<turn|>\n<|turn>model\n");
  if (act) out.append("ACT:");
  return out;
}

std::string Session::system_turn() const {
  if (std::string_view(system_text_).substr(0, kSystemOpening.size()) == kSystemOpening) {
    return system_text_;
  }
  return wrap_chat_turn(system_text_);
}

// Names the coming turn: with two exchanges recorded and the suffix "base", the key is "t3base".
std::string Session::turn_number_key(const char* suffix) const {
  return "t" + decimal(history_.size() + 1) + suffix;
}

void Session::erase_entry(const std::string& key) {
  if (!key.empty()) cache_.erase(key);
}

void Session::erase_unless_sys(const std::string& key) {
  if (!key.empty() && key != "sys") cache_.erase(key);
}

// The history is taken by value because callers pass history_ itself, which is overwritten at the
// end. The session's fields change only after the prefills have succeeded. Three exchanges give
// the key "t3", grown from "sys"; an empty history makes "sys" itself the base.
void Session::rebuild_base(bool with_system, std::vector<Exchange> history) {
  std::string text = with_system ? system_turn() : std::string("<bos>");
  for (const Exchange& x : history) text = append_exchange(text, as_chat(x));
  std::string key = "sys";
  std::string base;
  if (!history.empty()) {
    key = "t" + decimal(history.size());
    // A conversation without the system turn cannot grow from "sys".
    if (with_system) base = "sys";
    if (!cache_.contains("sys")) cache_.prefill("sys", system_turn(), "", false, nullptr, 0, nullptr);
  }
  const PrefixCache::Counts counts = cache_.prefill(key, text, base, false, nullptr, 0, nullptr);
  prefilled_ += counts.computed;
  cache_.set_pinned({"sys", key});
  base_text_ = std::move(text);
  base_key_ = std::move(key);
  history_ = std::move(history);
  typing_key_.clear();
  typing_serial_ = 0;
  clear_context();
}

void Session::clear_context() {
  rolled_ = 0;
  roll_tokens_ = 0;
  amended_ = false;
  rebased_ = false;
  for (std::string* text : {&roll_key_, &roll_text_, &live_text_, &live_log_, &turn_extra_, &turn_reply_,
                            &turn_key_, &turn_prompt_}) {
    text->clear();
  }
}

void Session::pin_standard() {
  std::unordered_set<std::string> keys = {"sys", base_key_};
  if (!roll_key_.empty()) keys.insert(roll_key_);
  if (!turn_key_.empty()) keys.insert(turn_key_);
  cache_.set_pinned(keys);
}

// Appends the rolled_ latest exchanges to roll_text_ and makes the result the new base; false only
// when no roll is open. With five exchanges and rolled_ = 2, t ends with the fourth, f with the
// fifth, and their keys are "t5wh" and "t5w". With rolled_ = 1, t is roll_text_ itself and the
// roll's own entry serves as h.
bool Session::shed_history() {
  if (rolled_ == 0) return false;
  // A reply that can still be amended keeps its live fields. They are copied here because
  // clear_context empties them below.
  const bool keep_live = !amended_ && !turn_extra_.empty();
  const std::string extra = turn_extra_;
  const std::string reply = turn_reply_;
  const std::size_t n = history_.size();
  const std::size_t first = n >= rolled_ ? n - static_cast<std::size_t>(rolled_) : 0;
  std::string t = roll_text_;
  for (std::size_t i = first; i + 1 < n; ++i) t = append_exchange(t, as_chat(history_[i]));
  const std::string f = n ? append_exchange(t, as_chat(history_[n - 1])) : t;

  erase_entry(typing_key_);
  typing_key_.clear();
  cache_.erase("t" + decimal(n + 1) + "base");
  erase_unless_sys(turn_key_);

  const std::string w = "t" + decimal(n) + "w";
  const std::string h = rolled_ == 1 ? roll_key_ : w + "h";
  const auto fallback = [&] {
    rebuild_base(true, history_);
    return true;
  };
  // Without the roll's entry there is nothing to grow from, so the chain is rebuilt. That also
  // clears the live fields, and a later amend of this turn is refused.
  if (roll_key_.empty() || !cache_.contains(roll_key_)) return fallback();
  try {
    if (h != roll_key_) {
      prefilled_ += cache_.prefill(h, t, roll_key_, roll_key_ != "sys", nullptr, 0, nullptr).computed;
    }
    // The flag is false when h is still needed afterwards: as "sys", or as the turn_key_ from
    // which amend writes the last reply again.
    prefilled_ += cache_.prefill(w, f, h, !(keep_live || h == "sys"), nullptr, 0, nullptr).computed;
  } catch (const std::invalid_argument&) {
    return fallback();
  }
  if (base_key_ != roll_key_ && base_key_ != h && base_key_ != "sys") erase_entry(base_key_);
  base_text_ = f;
  base_key_ = w;
  clear_context();
  if (keep_live) {
    turn_extra_ = extra;
    turn_reply_ = reply;
    turn_key_ = h;
    turn_prompt_ = t;
    // Tells amend that turn_prompt_ now ends before the last exchange, not inside an open model
    // turn.
    rebased_ = true;
  }
  pin_standard();
  return true;
}

Session::LiveMerge Session::merge_live(const std::string& live) {
  bool room = true;
  // During a roll there is room while the base covers fewer than roll_tokens_ + 900 tokens: with
  // roll_tokens_ = 5000, up to 5899.
  if (rolled_ != 0) room = cache_.covered(base_key_) < roll_tokens_ + kRoomTokens;
  std::optional<std::string> held;
  std::optional<std::string> last;
  if (rolled_ != 0) {
    held = live_text_;
  } else if (!live_log_.empty()) {
    last = live_log_;
  }
  WorldUpdate update = append_world_update(held, last, live, room);
  LiveMerge merge;
  if (update.rebuilt) {
    merge.shed = shed_history();
    merge.reason = update.reason;
  }
  // Must follow the shed, which empties live_log_ through clear_context.
  if (update.replaced) live_log_ = live;
  merge.text = std::move(update.base);
  merge.update = std::move(update.updates);
  return merge;
}

// Corrects the last reply by the heard part, at most once per turn: amended_ is set before the
// comparison, so a second record is refused even if the first changed nothing. Returns true only
// if the history changed.
bool Session::amend(const brain::SessionChat::LiveReply& record) {
  if (amended_ || record.reply_key.empty() || record.reply_key != turn_extra_ || turn_key_.empty() ||
      history_.empty()) {
    return false;
  }
  amended_ = true;
  const std::string reply = mark_interrupted(turn_reply_, record.heard);
  if (reply == history_.back().model) {
    drop_turn_entry();
    return false;
  }
  history_.back().model = reply;
  erase_entry(typing_key_);
  typing_key_.clear();
  cache_.erase("t" + decimal(history_.size() + 1) + "base");
  if (cache_.contains(turn_key_)) {
    // The corrected base grows from the kept turn entry under its old key. A rebased prompt lacks
    // the whole exchange; otherwise only the reply and its closing are missing.
    std::string text = rebased_ ? append_exchange(turn_prompt_, as_chat(history_.back())) : close_turn(turn_prompt_, reply);
    prefilled_ += cache_.prefill(base_key_, text, turn_key_, false, nullptr, 0, nullptr).computed;
    base_text_ = std::move(text);
    drop_turn_entry();
  } else {
    rebuild_base(true, history_);
  }
  return true;
}

void Session::drop_turn_entry() {
  erase_unless_sys(turn_key_);
  turn_key_.clear();
  turn_prompt_.clear();
  rebased_ = false;
  pin_standard();
}

Session::Rollback Session::save_rollback() const {
  return Rollback{cache_, system_text_, base_text_, base_key_, typing_key_, history_, typing_serial_};
}

void Session::put_back(Rollback& rollback) {
  cache_.swap(rollback.cache);
  system_text_ = std::move(rollback.system_text);
  base_text_ = std::move(rollback.base_text);
  base_key_ = std::move(rollback.base_key);
  typing_key_ = std::move(rollback.typing_key);
  history_ = std::move(rollback.history);
  typing_serial_ = rollback.typing_serial;
}

// keep is clamped to between 0 and the history size: with ten exchanges, a keep of 3 leaves the
// last three under the key "t3".
void Session::compact(std::int32_t keep, bool with_system, const std::optional<std::string>& text) {
  if (text && count_code_points(*text) > kSystemCodePoints) {
    throw std::invalid_argument("Invalid maintenance system text");
  }
  Rollback rollback = save_rollback();
  try {
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(keep, 0)), history_.size());
    std::vector<Exchange> tail(history_.end() - static_cast<std::ptrdiff_t>(take), history_.end());
    const bool new_text = text && *text != system_text_;
    if (new_text) system_text_ = *text;
    // "sys" stays pinned only while its text is still the one wanted. A changed text or a prompt
    // without the system turn must not reuse it.
    cache_.set_pinned(!new_text && with_system ? std::unordered_set<std::string>{"sys"}
                                                : std::unordered_set<std::string>{});
    cache_.retain({});
    rebuild_base(with_system, std::move(tail));
  } catch (...) {
    // The failed prefill may have left the model part way, so it is reset before the saved cache
    // returns.
    model_.reset();
    put_back(rollback);
    throw;
  }
}

GemmaContext Session::context() {
  std::lock_guard<std::mutex> lock(mutex_);
  GemmaContext out;
  out.text = system_text_;
  out.entries = history_;
  out.keep = keep_;
  out.slack = slack_;
  out.game = mode_;
  return out;
}

void Session::set_context(GemmaContext context) {
  const std::size_t limit = context.game == 2 ? kOfficeSystemCodePoints : kSystemCodePoints;
  // Checked before anything is interrupted, so a refused context leaves running work alone.
  if (context.keep < 1 || context.keep > kMaxLimit || context.slack < 0 || context.slack > kMaxLimit ||
      context.entries.size() > kMaxContextExchanges || context.game < 0 || context.game > 2 ||
      count_code_points(context.text) > limit) {
    throw std::invalid_argument("Invalid conversation context");
  }
  raise_interrupts();
  stop_.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  Rollback rollback = save_rollback();
  try {
    cache_.set_pinned({});
    cache_.retain({});
    system_text_ = std::move(context.text);
    rebuild_base(true, std::move(context.entries));
  } catch (...) {
    model_.reset();
    put_back(rollback);
    stop_.store(false);
    throw;
  }
  // These are not part of the Rollback, so they are set only once the rebuild has succeeded.
  keep_ = context.keep;
  slack_ = context.slack;
  mode_ = context.game;
  stop_.store(false);
}

Session::Handover Session::handover() {
  std::lock_guard<std::mutex> lock(mutex_);
  Handover out;
  out.system_text = system_text_;
  out.history = history_;
  out.keep = keep_;
  out.slack = slack_;
  out.mode = mode_;
  out.base_key = base_key_;
  out.base = cache_.recipe(base_key_);
  // The base of an open roll is not replayed: restore rebuilds it from the history when this is
  // set.
  out.pending = rolled_ != 0;
  if (base_key_ != "sys" && cache_.contains("sys")) out.sys = cache_.recipe("sys");
  return out;
}

void Session::restore(const Handover& handover) {
  raise_interrupts();
  stop_.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  // Filled aside from the recorded texts and chunks and swapped in when complete, so a failed
  // prefill leaves cache_ and the conversation fields as they were.
  PrefixCache fresh(model_, tokenizer_, kCacheSnapshots, cache_.form());
  if (handover.sys) {
    fresh.prefill("sys", handover.sys->text, "", false, handover.sys->chunks.data(), handover.sys->chunks.size(),
                  nullptr);
  }
  if (!handover.pending) {
    fresh.prefill(handover.base_key, handover.base.text, "", false, handover.base.chunks.data(),
                  handover.base.chunks.size(), nullptr);
    fresh.set_pinned({"sys", handover.base_key});
  }
  cache_.swap(fresh);
  system_text_ = handover.system_text;
  history_ = handover.history;
  base_text_ = handover.base.text;
  base_key_ = handover.base_key;
  keep_ = handover.keep;
  slack_ = handover.slack;
  mode_ = handover.mode;
  typing_key_.clear();
  typing_serial_ = 0;
  stop_.store(false);
  if (handover.pending) {
    rebuild_base(true, history_);
  } else {
    clear_context();
  }
}

void Session::cancel_review(const std::string& key) {
  // The register is told before the counter moves, so a review that notices the new count can
  // already find its key cancelled. The upkeep counter is left alone.
  if (reviews_.cancel(key) && !key.empty()) interrupts_.fetch_add(1);
}

std::string Session::running_review() const { return reviews_.running(); }

void Session::end_review() {
  model_.reset();
  reviews_.end();
}

bool Session::review_cancelled(const std::string& key) const { return reviews_.cancelled(key); }

void Session::raise_interrupts() {
  interrupts_.fetch_add(1);
  upkeep_interrupts_.fetch_add(1);
}

void Session::raise_upkeep_interrupts() { upkeep_interrupts_.fetch_add(1); }

std::optional<TargetGeneration::Stats> Session::metrics() const {
  // A mutex of its own lets the figures be read while a chat turn holds mutex_.
  std::lock_guard<std::mutex> lock(metrics_mutex_);
  return metrics_;
}

}  // namespace quorin::llama
