#include "app/core.h"

#include <stdexcept>

namespace quorin::app {

// The runtime aggregate (voice, speech recognition, speech, conversation and the loopback
// server) is assembled here once those engines are part of the program.
std::unique_ptr<Core> load_core(const std::vector<std::string>&) {
  throw std::runtime_error(
      "The companion's core is not part of this build yet: the program can check its bundle and "
      "download models, but cannot start the companion.");
}

}  // namespace quorin::app
