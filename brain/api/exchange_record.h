// One finished exchange of a chat session's history: the user side and the
// model side as committed. Shared by the sessions of the back ends and the game
// lease, which swaps whole histories, without either including the other.
#pragma once

#include <string>

namespace quorin {

struct SessionExchange {
  std::string user;
  std::string model;
};

}  // namespace quorin
