// The live run of the plain conversation: turns that carry the companion's
// world state place it once in full and later only the lines that changed, on
// top of the previous turn's cached prompt and reply; shedding replaces the run
// by a words-only history, and an interruption note cuts the last reply where
// the human stopped listening.
#include "brain/api/prompt_turn.h"
#include "brain/api/world_log.h"
#include "brain/gemma/gemma_session.h"

#include <charconv>

namespace quorin {
namespace {

// How far the cached history of a live run may grow past base_tokens_ before world_update reports
// no room. With base_tokens_ at 1000 in the full layout, a length of 1899 still has room and 1900
// has not.
constexpr std::uint64_t kE4bRoom = 388;
constexpr std::uint64_t kFullRoom = 900;

ChatExchange chat_exchange(const SessionExchange& e) { return ChatExchange{e.user, e.model}; }

}  // namespace

// Ignores an empty key and spares "sys", the prefix the other histories start from.
void GemmaSession::drop_prefix(const std::string& key) {
  if (!key.empty() && key != "sys") prefixes_.erase(key);
}

// Forgets the prompt kept for an interruption. With last_turn_key_ empty, apply_interruption
// refuses until another live turn is committed.
void GemmaSession::drop_last_turn() {
  drop_prefix(last_turn_key_);
  last_turn_key_.clear();
  last_prompt_.clear();
  words_only_last_ = false;
  pin_current();
}

// Inside a live run the update is worked out against the run's log; before its first turn, against
// live_base_ if there is one. A rebuilt update sheds the run first, and the part carries the
// reason as its note.
GemmaSession::WorldPart GemmaSession::world_update(const std::string& live_text) {
  bool room = true;
  std::optional<std::string> log;
  std::optional<std::string> base;
  if (live_turns_ > 0) {
    room = prefixes_.length(history_key_) < base_tokens_ + ((model_.e4b() != nullptr) ? kE4bRoom : kFullRoom);
    log = live_log_;
  } else if (!live_base_.empty()) {
    base = live_base_;
  }
  WorldUpdate update = append_world_update(log, base, live_text, room);
  WorldPart part{std::move(update.base), std::move(update.updates), false, std::string()};
  if (update.rebuilt) {
    part.shed = shed_history();
    part.note = std::move(update.reason);
  }
  if (update.replaced) live_base_ = live_text;
  return part;
}

// Closes the prompt with the reply and makes the result the new history, filled on top of the
// prompt's own prefix. The prompt stays cached under last_turn_key_, so an interruption can refill
// the reply from there.
GemmaPrefixCache::Filled GemmaSession::commit_live_turn(const Exchange& exchange, const std::string& prompt,
                                                        const std::string& prompt_key, const Chat& request) {
  // The first live turn records the plain history it starts from; shed_history later rebuilds from
  // this base.
  if (live_turns_ == 0) {
    base_key_ = history_key_;
    base_text_ = history_text_;
    base_tokens_ = prefixes_.length(history_key_);
  }
  drop_prefix(last_turn_key_);
  std::string text = close_turn(prompt, exchange.model);
  const std::string key = turn_key(history_.size() + 1, "");
  GemmaPrefixCache::Filled filled = fill(key, text, prompt_key, false);
  // The base must outlive the run, so it is spared while the earlier live histories are dropped.
  if (history_key_ != base_key_) drop_prefix(history_key_);
  history_text_ = std::move(text);
  history_key_ = key;
  last_turn_key_ = prompt_key;
  last_prompt_ = prompt;
  words_only_last_ = false;
  live_log_ = request.live_state;
  live_base_.clear();
  last_turn_id_ = request.reply_key;
  last_reply_ = exchange.model;
  interrupted_ = false;
  ++live_turns_;
  history_.push_back(exchange);
  pin_current();
  return filled;
}

// A plain turn keeps its words alone, so its prompt prefix goes and a live run is shed before the
// exchange is added. The shed flag is written only when there was a live run.
GemmaPrefixCache::Filled GemmaSession::commit_plain_turn(const Exchange& exchange, const std::string& prompt_key,
                                                         bool& shed) {
  prefixes_.erase(prompt_key);
  if (live_turns_ > 0) shed = shed_history();
  if (last_turn_key_ != history_key_) drop_prefix(last_turn_key_);
  clear_context();
  std::string text = append_exchange(history_text_, chat_exchange(exchange));
  const std::string key = turn_key(history_.size() + 1, "");
  GemmaPrefixCache::Filled filled = fill(key, text, history_key_, history_key_ != "sys");
  history_text_ = std::move(text);
  history_key_ = key;
  history_.push_back(exchange);
  prefixes_.set_pinned({"sys", key});
  return filled;
}

// Replaces the live run by the base text plus its exchanges as plain words. Returns false when
// there is no live run, true once the history has been replaced.
bool GemmaSession::shed_history() {
  if (live_turns_ == 0) return false;
  // Copied now and put back after clear_context, so the last reply can still be interrupted once
  // the run is shed.
  const std::string saved_id = last_turn_id_;
  const std::string saved_reply = last_reply_;
  const bool can_interrupt = !interrupted_ && !last_turn_id_.empty();

  const std::size_t n = history_.size();
  // With 5 exchanges, 3 of them live, first is 2: exchanges 2 and 3 extend the base into head, and
  // exchange 4 completes full.
  const std::size_t first = n - std::min<std::size_t>(live_turns_, n);
  std::string head = base_text_;
  for (std::size_t i = first; i + 1 < n; ++i) head = append_exchange(head, chat_exchange(history_[i]));
  std::string full = n > first ? append_exchange(head, chat_exchange(history_[n - 1])) : head;

  if (!typing_key_.empty()) prefixes_.erase(typing_key_);
  typing_key_.clear();
  prefixes_.erase(turn_key(n + 1, "base"));
  drop_prefix(last_turn_key_);

  const std::string words_key = turn_key(n, "w");
  // With a single live turn head equals base_text_, which base_key_ already holds, so no separate
  // prefix is filled.
  const std::string head_key = live_turns_ >= 2 ? turn_key(n, "wh") : base_key_;
  auto full_rebuild = [&] {
    rebuild(true, history_);
    return true;
  };
  // The fills below start from the base prefix; if it is no longer cached, the whole history is
  // rebuilt.
  if (!prefixes_.contains(base_key_)) return full_rebuild();
  try {
    if (head_key != base_key_) fill(head_key, head, base_key_, base_key_ != "sys");
    fill(words_key, full, head_key, !(can_interrupt || head_key == "sys"));
  } catch (const std::invalid_argument&) {
    return full_rebuild();
  }
  const std::string old_key = history_key_;
  if (!old_key.empty() && old_key != "sys" && old_key != base_key_ && old_key != head_key) prefixes_.erase(old_key);
  history_text_ = std::move(full);
  history_key_ = words_key;
  clear_context();
  if (can_interrupt) {
    last_turn_id_ = saved_id;
    last_reply_ = saved_reply;
    // The head takes the place of the prompt here. words_only_last_ tells apply_interruption to
    // add the whole exchange to it instead of closing an open turn.
    last_turn_key_ = head_key;
    last_prompt_ = std::move(head);
    words_only_last_ = true;
  }
  pin_current();
  return true;
}

// Cuts the last reply at the point given by spoken and refills the history from the prompt before
// it. Returns true only if the stored reply changed; an unknown or empty turn id, or a second call
// for the same turn, changes nothing.
bool GemmaSession::apply_interruption(const std::string& turn_id, double spoken) {
  if (interrupted_ || turn_id.empty() || turn_id != last_turn_id_ || last_turn_key_.empty() || history_.empty()) {
    return false;
  }
  interrupted_ = true;
  std::string model_text = mark_interrupted(last_reply_, spoken);
  if (model_text == history_.back().model) {
    drop_last_turn();
    return false;
  }
  // Stored before the cache work, because the rebuild below replays history_.
  history_.back().model = model_text;
  if (!typing_key_.empty()) prefixes_.erase(typing_key_);
  typing_key_.clear();
  prefixes_.erase(turn_key(history_.size() + 1, "base"));
  if (prefixes_.contains(last_turn_key_)) {
    std::string text = words_only_last_ ? append_exchange(last_prompt_, chat_exchange(history_.back()))
                                        : close_turn(last_prompt_, model_text);
    fill(history_key_, text, last_turn_key_, false);
    history_text_ = std::move(text);
    drop_last_turn();
  } else {
    rebuild(true, history_);
  }
  return true;
}

}  // namespace quorin
