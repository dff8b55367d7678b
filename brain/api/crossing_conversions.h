// Conversions between the public crossing types of brain.h and the back ends'
// records, both ways, and the text of a failure; the facade (brain.cpp) uses them.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "brain/api/backend.h"
#include "brain/api/brain.h"

namespace quorin::brain {

// No exception: empty; a std::exception: its what(); anything else: "unknown error".
std::string error_text(const std::exception_ptr& error);

SessionChat to_session_chat(Chat chat);
std::optional<WorkerLive> to_worker_live(std::optional<Live> live);

// Wraps the caller's callback for the back end; an empty one stays empty.
SessionCallback adapt(ChatCallback callback);

std::optional<Result> to_result(std::optional<WorkerResult> result);
TaskResult to_task_result(WorkerTaskResult result);
Typing to_typing(WorkerTyping result);

// Review kinds 1..4 pass; anything else is queued as 0.
std::int32_t review_kind_code(ReviewKind kind);

}  // namespace quorin::brain
