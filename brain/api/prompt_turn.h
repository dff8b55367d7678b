// The chat-template text of the brain library's sessions: user and model
// turns, kept exchanges, and the history form of finished or interrupted replies.
#pragma once

#include <string>
#include <string_view>

namespace quorin {

// One finished exchange as the history keeps it.
struct ChatExchange {
  std::string turn;
  std::string reply;
};

// prefix + user-turn opening + user + turn end + generation opening (+ action opening).
std::string open_turn(std::string_view prefix, std::string_view user, bool with_action_opening);
// prefix + text + turn end.
std::string close_turn(std::string_view prefix, std::string_view text);
// prefix + user-turn opening + turn + turn end + model-turn opening + reply + turn end.
std::string append_exchange(std::string_view prefix, const ChatExchange& exchange);

// The history form of an exchange that has just finished.
ChatExchange truncate_reply(std::string_view turn, std::string_view reply, std::string_view note, bool cancelled);

// The history form of a reply of which the human heard the fraction `heard`.
std::string mark_interrupted(std::string_view reply, double heard);

}  // namespace quorin
