// The GGUF back end's worker: the shared worker thread and queues of
// brain/api/worker.h over a llama::Runtime, with the session calls that are
// the GGUF back end's own, its idle upkeep among them.
#pragma once

#include "brain/api/worker.h"
#include "brain/llama/llama_runtime.h"
#include "brain/llama/llama_session.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorin::llama {

struct Engine {
  using Runtime = llama::Runtime;
  using Session = llama::Session;
  using Live = Session::TypingLive;

  static std::array<std::size_t, 4> input_sizes(const Session::Chat& chat) {
    return {chat.text.size(), chat.context.size(), chat.note.size(), chat.cue.size()};
  }
  static const std::string& live_text(const Live& live) { return live.text; }
  static void interrupt(Session& session, bool stop);
  static brain::MemoryReport upkeep(Session& session);
  static void idle(Session& session, const std::function<bool()>& stop);
  static void compact(Session& session, std::int32_t keep, const std::optional<std::string>& text);
  static void review(Session& session, const brain::WorkerTask& task, brain::WorkerTaskResult& result);
  static SessionInspection inspect(Runtime& runtime, Session& session, const std::vector<std::uint8_t>& image);
  static brain::WorkerTyping typing(Session& session, std::string text, bool idle, const std::function<bool()>& stop,
                                    std::size_t limit, std::optional<Live> live);

  // The interface's records and the session's (brain_adapters.cpp).
  static Session::Chat session_chat(brain::SessionChat chat);
  static std::optional<Live> typing_live(std::optional<brain::WorkerLive> live);
  static brain::SessionReply session_reply(const Session::Reply& reply);
  static brain::MemoryReport memory_report(const Session::MemoryReport& report);
};

using Worker = brain::Worker<Engine>;

}  // namespace quorin::llama
