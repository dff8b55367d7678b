// The interface through which the loopback server drives the companion's conversation.
#pragma once

#include <functional>
#include <string_view>

#include "server/http_reply.h"

namespace quorin {

class ConversationHost {
 public:
  using Sink = std::function<void(std::string_view)>;
  using QueuedBytes = std::function<unsigned long()>;

  virtual ~ConversationHost() = default;
  // The jar page's socket opened: the conversation keeps these as its way to the page.
  virtual void connect(Sink text, Sink binary, QueuedBytes queued, double now) = 0;
  // The jar page's socket is gone: the conversation drops the callbacks of connect.
  virtual void disconnect(double now) = 0;
  virtual void voice_event(std::string_view text, double now) = 0;
  // True when the conversation consumed the page's text.
  virtual bool receive(std::string_view text, double now) = 0;
  virtual void tick(double now) = 0;
  virtual bool asleep() = 0;
  // The picture API under "/api/images".
  virtual HttpReply http(std::string_view method, std::string_view path,
                         std::string_view content_type, double now, std::string_view body) = 0;
};

}  // namespace quorin
