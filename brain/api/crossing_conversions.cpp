/*
 * Translates between the public value types and the ones the session and worker use, so that
 * neither side has to know the other's. Requests go inwards through to_session_chat,
 * to_worker_live and adapt, and results come outwards through to_result, to_task_result and
 * to_typing. Exceptions leave as plain text from error_text. Arguments are taken by value and
 * their strings moved on, and an absent optional stays absent.
 */
#include "brain/api/crossing_conversions.h"

#include <utility>

namespace quorin::brain {

std::string error_text(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    // Rethrowing is the standard way to look inside an exception_ptr. Both handlers together catch
    // everything, so the stored exception does not escape to the caller.
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

SessionChat to_session_chat(Chat chat) {
  SessionChat out;
  out.turn = std::move(chat.turn);
  out.context = std::move(chat.context);
  out.note = std::move(chat.note);
  out.cue = std::move(chat.cue);
  if (chat.live) out.live_state = std::move(chat.live->state);
  out.reply_key = std::move(chat.reply_key);
  // Still correct after the move above, since moving the state string out leaves the optional
  // engaged.
  out.has_live = chat.live.has_value();
  // heard describes a particular reply, so it is carried only together with one. With an empty
  // reply, has_live is true while live_reply stays unset.
  if (chat.live && !chat.live->reply.empty()) {
    out.live_reply = SessionChat::LiveReply{std::move(chat.live->reply), chat.live->heard};
  }
  out.temperature = chat.temperature;
  out.top_p = chat.top_p;
  out.max_tokens = chat.max_tokens;
  out.keep = chat.keep;
  out.act_first = chat.act_first;
  out.act_check = chat.act_check;
  out.act_always = chat.act_always;
  out.seed = chat.seed;
  out.fixed_seed = chat.fixed_seed;
  return out;
}

std::optional<WorkerLive> to_worker_live(std::optional<Live> live) {
  if (!live) return std::nullopt;
  WorkerLive out;
  out.state = std::move(live->state);
  if (!live->reply.empty()) out.reply = SessionChat::LiveReply{std::move(live->reply), live->heard};
  return out;
}

SessionCallback adapt(ChatCallback callback) {
  // An empty callback must stay empty. Wrapped in the lambda it would look callable, and the first
  // event would throw std::bad_function_call.
  if (!callback) return {};
  return [callback = std::move(callback)](std::uint64_t ticket, std::int32_t event, std::string_view text,
                                          const SessionReply& reply) {
    ReplyView view;
    // Only a view of the session's text: a callback that needs it after returning must copy it.
    view.text = reply.text;
    view.tokens = reply.generated;
    view.cancelled = reply.cancelled;
    view.rejected = reply.rejected;
    view.finished = reply.finished;
    view.prefilled = reply.prefilled;
    return callback(ticket, static_cast<Event>(event), text, view);
  };
}

std::optional<Result> to_result(std::optional<WorkerResult> result) {
  if (!result) return std::nullopt;
  Result out;
  out.ticket = result->ticket;
  // Folds every status other than 0 and 1 into 2, so a 5 is reported as failed.
  out.status = result->status == 0 ? 0 : result->status == 1 ? 1 : 2;
  out.text = std::move(result->reply.text);
  out.tokens = result->reply.generated;
  out.context_used = result->reply.context_tokens;
  out.cancelled = result->reply.cancelled;
  out.rejected = result->reply.rejected;
  out.finished = result->reply.finished;
  out.prefilled = result->reply.prefilled;
  out.prompt_tokens = result->reply.prompt_tokens;
  out.reused_tokens = result->reply.reused_tokens;
  out.computed_tokens = result->reply.computed_tokens;
  out.state_counters = result->reply.state_counters;
  out.state_rebuilt = result->reply.state_rebuilt;
  out.reply_marked = result->reply.reply_marked;
  out.rebuild_reason = std::move(result->reply.rebuild_reason);
  out.memory = result->memory;
  out.error = error_text(result->error);
  out.error2 = error_text(result->upkeep_error);
  return out;
}

TaskResult to_task_result(WorkerTaskResult result) {
  // Moves only the TaskResult part of the object. The worker's own error member lies outside that
  // part, so it can still be read below.
  TaskResult out = std::move(static_cast<TaskResult&>(result));
  const std::int32_t kind = out.kind;
  // Unknown kinds are reported as reviews: 4 stays 4, while 7 becomes 2.
  out.kind = kind == 0 || kind == 1 || kind == 3 || kind == 4 ? kind : 2;
  out.error = error_text(result.error);
  return out;
}

Typing to_typing(WorkerTyping result) {
  Typing out = std::move(static_cast<Typing&>(result));
  out.error = error_text(result.error);
  return out;
}

std::int32_t review_kind_code(ReviewKind kind) {
  const auto code = static_cast<std::int32_t>(kind);
  // For example, 3 stays 3, while 9 and -1 both become 0.
  return code >= 1 && code <= 4 ? code : 0;
}

}  // namespace quorin::brain
