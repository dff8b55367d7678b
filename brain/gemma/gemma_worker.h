// The MLX back end's worker: the shared worker thread and queues of
// brain/api/worker.h over a GemmaRuntime, with the session calls that are the
// MLX back end's own.
#pragma once

#include "brain/api/worker.h"
#include "brain/gemma/gemma_runtime.h"
#include "brain/gemma/gemma_session.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorin {

struct GemmaEngine {
  using Runtime = GemmaRuntime;
  using Session = GemmaSession;
  using Live = GemmaSession::Live;

  static std::array<std::size_t, 4> input_sizes(const GemmaSession::Chat& chat) {
    return {chat.text.size(), chat.context.size(), chat.note.size(), chat.lead.size()};
  }
  static const std::string& live_text(const Live& live) { return live.live_text; }
  static void interrupt(GemmaSession& session, bool stop);
  static brain::MemoryReport upkeep(GemmaSession& session);
  static void compact(GemmaSession& session, std::int32_t keep, const std::optional<std::string>& text);
  static void review(GemmaSession& session, const brain::WorkerTask& task, brain::WorkerTaskResult& result);
  static SessionInspection inspect(GemmaRuntime& runtime, GemmaSession& session,
                                   const std::vector<std::uint8_t>& image);
  static brain::WorkerTyping typing(GemmaSession& session, std::string text, bool idle,
                                    const std::function<bool()>& stop, std::size_t limit, std::optional<Live> live);

  // The interface's records and the session's (gemma_response.cpp).
  static GemmaSession::Chat session_chat(brain::SessionChat chat);
  static std::optional<Live> typing_live(std::optional<brain::WorkerLive> live);
  static brain::SessionReply session_reply(const GemmaSession::Reply& reply);
  static brain::MemoryReport memory_report(const GemmaSession::MemoryReport& report);
};

using GemmaWorker = brain::Worker<GemmaEngine>;

}  // namespace quorin
