// The recording of a finished chat turn: the history exchange, the new
// conversation prefix under the next key (rolled on from the turn's stored
// prompt for a live turn, rewritten with the chat template otherwise), the
// pins, the memory upkeep and the history limit.
#include "brain/api/game_reply_checks.h"
#include "brain/api/native_checks.h"
#include "brain/api/prompt_turn.h"
#include "brain/llama/llama_session.h"
#include "brain/llama/turn_state.h"
#include "text/native_rules.h"

#include <algorithm>

namespace quorin::llama {
namespace {

std::string rule13(std::string_view text) { return strip_native_rule(13, text); }

}  // namespace

void Session::record_turn(TurnState& turn, const Chat& chat, Reply& reply, const Callback& callback) {
  const auto emit = [&](Event event) {
    if (callback && !callback(event, {}, reply)) stop_.store(true);
  };
  if (!chat.keep || reply.rejected) {
    cache_.erase(turn.key);
    model_.reset();
    if (!chat.keep) pin_standard();
    return;
  }

  const bool stopped = stop_.load();
  ChatExchange made = truncate_reply(turn.user, reply.text, turn.note, stopped);
  if (!stopped && mode_ != 0) {
    std::string_view head = reply.text;
    const NativeMatch cut = match_rule(2, head, 0);
    if (cut.matched) head = head.substr(0, std::min(cut.end(1), head.size()));
    made.reply = rule13(extract_command_text(rule13(parse_say_reply(head, mode_))));
  }
  Exchange exchange{std::move(made.turn), std::move(made.reply)};

  const std::string typing_base = turn_number_key("base");
  std::uint64_t typing = cache_.contains(typing_base) ? 1 : 0;
  if (!typing_key_.empty() && typing_key_ != typing_base && cache_.contains(typing_key_)) ++typing;
  typing_dropped_ += typing;
  cache_.erase(typing_base);
  erase_entry(typing_key_);
  typing_key_.clear();

  const std::string next = turn_number_key("");
  if (chat.has_live) {
    if (rolled_ == 0) {
      roll_key_ = base_key_;
      roll_text_ = base_text_;
      roll_tokens_ = cache_.covered(base_key_);
    }
    erase_unless_sys(turn_key_);
    std::string text = close_turn(turn.prompt, exchange.model);
    reply.base = cache_.prefill(next, text, turn.key, false, nullptr, 0, nullptr);
    if (base_key_ != roll_key_) erase_unless_sys(base_key_);
    base_text_ = std::move(text);
    base_key_ = next;
    turn_key_ = turn.key;
    turn_prompt_ = turn.prompt;
    rebased_ = false;
    live_text_ = chat.live_state;
    live_log_.clear();
    turn_extra_ = chat.reply_key;
    turn_reply_ = exchange.model;
    amended_ = false;
    ++rolled_;
    history_.push_back(std::move(exchange));
    pin_standard();
  } else {
    cache_.erase(turn.key);
    if (rolled_ != 0) reply.state_rebuilt = shed_history() || reply.state_rebuilt;
    if (turn_key_ != base_key_) erase_unless_sys(turn_key_);
    clear_context();
    std::string text = append_exchange(base_text_, {exchange.user, exchange.model});
    // The old conversation entry goes only once the new one is stored (the
    // cache drops a base after its successor is in place).
    reply.base = cache_.prefill(next, text, base_key_, base_key_ != "sys", nullptr, 0, nullptr);
    base_text_ = std::move(text);
    base_key_ = next;
    history_.push_back(std::move(exchange));
    cache_.set_pinned({"sys", base_key_});
  }

  reply.finished = true;
  upkeep();
  emit(Event::upkeep);
  if (history_.size() > static_cast<std::size_t>(keep_) + static_cast<std::size_t>(slack_)) {
    compact(keep_, true, std::nullopt);
    reply.history = history_.size();
    emit(Event::history_trimmed);
  }
  reply.state_counters[0] = rolled_;
  reply.state_counters[1] = rolled_ != 0 ? cache_.covered(base_key_) - roll_tokens_ : 0;
  reply.state_counters[2] = prefilled_ - turn.prefilled_mark;
  model_.reset();
}

}  // namespace quorin::llama
