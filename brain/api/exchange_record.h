// One finished exchange of a chat session's history: the user side and the
// model side as committed. Shared by the sessions of the back ends and the game
// lease, which swaps whole histories, without either including the other; and
// the sessions' answer to an image inspection.
#pragma once

#include <string>

namespace quorin {

struct SessionExchange {
  std::string user;
  std::string model;
};

// What one image inspection answers: exactly one of busy, cancelled, an error,
// or both texts.
struct SessionInspection {
  bool busy = false;
  bool cancelled = false;
  std::string summary;
  std::string description;
  std::string error;
};

}  // namespace quorin
