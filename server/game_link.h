// What the game host may do to the loopback server's sockets.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorin {

class GameLink {
 public:
  virtual ~GameLink() = default;
  virtual void send_game(std::uint64_t peer, std::string_view text) = 0;
  virtual void close_game(std::uint64_t peer) = 0;
  virtual void ping_game(std::uint64_t peer) = 0;
  virtual void send_app(std::string_view text) = 0;
  virtual bool app_connected() = 0;
  virtual void voice_command(std::string_view text) = 0;
};

}  // namespace quorin
