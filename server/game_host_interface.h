// The game host as the loopback server sees it.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/game_link.h"
#include "server/http_reply.h"

namespace quorin {

class GameHostInterface {
 public:
  virtual ~GameHostInterface() = default;
  virtual void attach(GameLink* link) = 0;
  // A new "/ws/game" socket, addressed by its peer id from now on.
  virtual void open(std::uint64_t peer, double now) = 0;
  virtual void receive(std::uint64_t peer, std::string_view text, double now) = 0;
  virtual void close(std::uint64_t peer, double now) = 0;
  // The game socket answered a ping.
  virtual void heard(std::uint64_t peer, double now) = 0;
  virtual bool active() = 0;
  virtual bool wants_voice() = 0;
  virtual void voice_event(std::string_view text, double now) = 0;
  virtual void app_event(std::string_view text, double now) = 0;
  virtual void app_opened(double now) = 0;
  virtual void app_closed(double now) = 0;
  virtual void tick(double now) = 0;
  // "/api/game" and below; path and query are the target split at its first "?".
  virtual HttpReply http(std::string_view method, std::string_view path, std::string_view query,
                         double now, std::string_view origin) = 0;
};

}  // namespace quorin
