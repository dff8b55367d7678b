/*
 * Turns the raw UTF-8 of one reply into ordered items. A request opens under a fresh id; pieces
 * cross a locked ring, and each poll decodes and filters them and cuts the released speech into
 * chunks. The closing step runs the filter a last time, settles the plan and flushes the remaining
 * speech. The ring takes a piece only while it is open under that piece's id, which keeps an old
 * producer out; the other state has no lock and belongs to the polling thread. A throw while
 * filtering or chunking marks the request failed, after which it must be cleared or replaced.
 */
#include "brain/api/reply_stream.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "brain/api/plan_parser.h"
#include "brain/api/stream_texts.h"
#include "text/action_input.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

// Bounds one poll, so a producer that keeps refilling the ring cannot hold the polling thread;
// pieces left over, and the end mark behind them, wait for the next poll.
constexpr std::size_t kMaxPollPasses = 64;

// C0 and C1 could only begin overlong forms and F5 upwards would pass 10FFFF, so they give 0.
// ASCII gives 0 too and must be handled first.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Strict UTF-8 to UTF-16. A character cut off by the end of the bytes is left
// in `carry` when the bytes so far can still become one.
std::u16string decode_strict(const std::string& bytes, std::string& carry) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(lead);
    if (length == 0) throw std::invalid_argument("Invalid response UTF-8");
    const std::size_t available = n - i;
    // Bytes already here are checked before the character counts as cut off: a final E2 82 is
    // carried over, while E2 41 throws at once.
    const std::size_t present = available < length ? available : length;
    for (std::size_t k = 1; k < present; ++k) {
      if (!is_continuation(static_cast<unsigned char>(bytes[i + k]))) throw std::invalid_argument("Invalid response UTF-8");
    }
    if (available < length) {
      carry.assign(bytes, i, available);
      return out;
    }
    char32_t value = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    // The length alone does not rule out an overlong E0 80 80, the surrogate ED A0 80 or F4 90 80
    // 80, which comes to 110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      throw std::invalid_argument("Invalid response scalar");
    }
    // 1F600 less 10000 is F600; its upper bits 3D and lower ten bits 200 give the pair D83D DE00.
    if (value > 0xFFFF) {
      value -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
    i += length;
  }
  return out;
}

// A step without a target counts as having the target "-", which is what a want must hold to match
// it.
bool same_step(const JarWant& want, const std::u16string& code, const std::optional<std::u16string>& target) {
  const std::u16string_view step_target = target ? std::u16string_view(*target) : std::u16string_view(u"-");
  return want.code == code && want.target == step_target;
}

}  // namespace

ReplyStream::ReplyStream(SpeechChunkOptions options) : options_(options) {
  if (options.max_chunk_units == 0 || options.first_chunk_words == 0 || options.min_clause_words == 0) {
    throw std::invalid_argument("speech chunk limits must be positive");
  }
  filter_.raw_limit = kReplyRawLimit;
}

ResponseItem ReplyStream::item(std::int32_t kind, std::uint64_t id) const {
  ResponseItem out;
  out.kind = kind;
  out.request_id = id;
  return out;
}

// The limits, the id and the command are settled before any member changes, so a throw from these
// checks leaves the current request open.
std::vector<ResponseItem> ReplyStream::begin_request(ResponseRequest request) {
  if (request.text.size() > kResponseTextLimit || request.source_id.size() > kResponseSourceIdLimit) {
    throw std::length_error("Response request limit exceeded");
  }
  if (request.command && (request.command->name.size() > kReplyCommandNameLimit ||
                          (request.command->argument && request.command->argument->size() > kReplyCommandArgumentLimit))) {
    throw std::length_error("Response command limit exceeded");
  }
  if (request_id_ == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("Response IDs exhausted");

  std::u16string text(trim_utf16(request.text));
  std::optional<ReplyCommand> derived = parse_action_input(text);
  // With commands taken and a mode below 3, a command in the words beats the one in the request.
  // Otherwise only a "C" in the words counts, and request.command plays no part in the plan.
  const bool text_commands = request.takes_commands && request.mode < 3;
  std::optional<ReplyCommand> effective;
  if (text_commands) {
    effective = derived ? derived : request.command;
  } else if (derived && derived->name == u"C") {
    effective = derived;
  }
  const bool stop_now = derived && effective && derived->name == u"C" && effective->name == u"C";

  std::vector<ResponseItem> out;
  if (active_) close_request(out);

  ++request_id_;
  const std::uint64_t id = request_id_;
  active_ = true;
  finished_ = false;
  failed_ = false;
  text_commands_ = text_commands;
  chunk_count_ = 0;
  chunk_tone_ = 0;
  text_ = std::move(text);
  source_id_ = request.source_id;
  mode_ = request.mode;
  takes_commands_ = request.takes_commands;
  silent_ = request.silent;
  no_action_ = request.no_action;
  command_ = std::move(request.command);
  effective_command_ = std::move(effective);
  reset_filter(filter_);
  speech_buffer_.clear();
  utf8_carry_.clear();

  if (stop_now) out.push_back(item(kItemStop, id));

  // Maps a source id to its newest request. A repeated id reports the older request as superseded
  // and keeps its place in the table; a new id in a full table replaces the entry that was added
  // first.
  if (!source_id_.empty()) {
    bool found = false;
    for (std::uint64_t i = 0; i < sources_count_; ++i) {
      auto& entry = sources_[(sources_head_ + i) % kSourceIdTableSize];
      if (entry.source_id == source_id_) {
        out.push_back(item(kItemSuperseded, entry.request_id));
        entry.request_id = id;
        found = true;
        break;
      }
    }
    if (!found) {
      if (sources_count_ == kSourceIdTableSize) {
        sources_[sources_head_] = SourceEntry{source_id_, id};
        sources_head_ = (sources_head_ + 1) % kSourceIdTableSize;
      } else {
        sources_[(sources_head_ + sources_count_) % kSourceIdTableSize] = SourceEntry{source_id_, id};
        ++sources_count_;
      }
    }
  }

  out.push_back(item(kItemStarted, id));

  // The ring opens for the new id only now, with the rest of the request in place. Whatever an
  // earlier producer queued up to this point is dropped, and its later pushes are refused.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& slot : slots_) slot.reset();
  overflow_ = false;
  head_ = 0;
  count_ = 0;
  queued_bytes_ = 0;
  end_pending_ = false;
  handoff_id_ = id;
  return out;
}

// A piece that breaks a limit sets overflow_, which stays set until the request is cleared or
// replaced: later pushes fail and the next poll throws. An outdated id is refused without that
// effect.
bool ReplyStream::push_piece(std::uint64_t id, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id == 0 || id != handoff_id_ || overflow_) return false;
  if (bytes.empty()) return true;
  if (bytes.size() > kHandoffPieceLimit || count_ == kHandoffSlots || queued_bytes_ + bytes.size() > kHandoffQueuedLimit) {
    overflow_ = true;
    return false;
  }
  slots_[(head_ + count_) % kHandoffSlots].emplace(bytes);
  ++count_;
  queued_bytes_ += bytes.size();
  return true;
}

// Clearing the id shuts the ring to more pieces and to a second mark, but pieces already queued
// stay. The outcome is only stored here; poll acts on it once the ring is empty.
bool ReplyStream::end_mark(std::uint64_t id, bool rejected, bool cancelled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id == 0 || id != handoff_id_ || overflow_) return false;
  handoff_id_ = 0;
  rejected_ = rejected;
  cancelled_ = cancelled;
  end_pending_ = true;
  return true;
}

std::u16string ReplyStream::decode_piece(std::string&& piece) {
  if (utf8_carry_.empty()) return decode_strict(piece, utf8_carry_);
  std::string joined = std::move(utf8_carry_);
  // Emptied before decoding, because decode_strict writes the carry only when a character is cut
  // off again.
  utf8_carry_.clear();
  joined.append(piece);
  return decode_strict(joined, utf8_carry_);
}

std::vector<ResponseItem> ReplyStream::poll(std::u16string_view held) {
  std::vector<ResponseItem> out;
  for (std::size_t pass = 0; pass < kMaxPollPasses; ++pass) {
    std::string piece;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (overflow_) throw std::length_error("Response handoff overflow");
      if (count_ == 0) break;
      piece = std::move(*slots_[head_]);
      slots_[head_].reset();
      head_ = (head_ + 1) % kHandoffSlots;
      --count_;
      queued_bytes_ -= piece.size();
    }
    const std::uint64_t id = active_ ? request_id_ : 0;
    std::u16string text = decode_piece(std::move(piece));
    // Pieces of a failed or closed request are still taken off the ring and then dropped, so the
    // ring can empty and the end mark be reached.
    if (!active_ || id != request_id_ || failed_) continue;
    try {
      std::u16string released;
      if (!filter_.final_done) {
        if (filter_.raw_total + text.size() > filter_.raw_limit) throw std::length_error("Reply input limit exceeded");
        filter_.raw.append(text);
        filter_.raw_total += text.size();
        released = filter_stream(filter_, false).released;
      }
      chunk_speech(released, out);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  bool take_end = false;
  bool rejected = false;
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The ring is checked again, because the loop may have stopped at its pass limit or the worker
    // may have pushed more before its end mark.
    if (count_ == 0 && end_pending_) {
      take_end = true;
      end_pending_ = false;
      rejected = rejected_;
      cancelled = cancelled_;
    }
  }
  if (take_end) {
    auto closing = cancelled ? clear_handoff() : finish(active_ ? request_id_ : 0, rejected, held);
    for (auto& entry : closing) out.push_back(std::move(entry));
  }
  return out;
}

// One reply can arrive here twice, through the end mark and through the worker's result. With the
// same outcome both times the second call yields nothing: finish_step stops at finished_, and a
// rejected request is no longer active.
std::vector<ResponseItem> ReplyStream::finish(std::uint64_t id, bool rejected, std::u16string_view held) {
  if (id == 0 || !active_ || id != request_id_) return {};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ != 0 || overflow_) throw std::logic_error("Response handoff not drained");
    handoff_id_ = 0;
  }
  if (rejected) return clear_handoff();
  // The reply ended inside a character: the cut-off bytes can never complete.
  if (!utf8_carry_.empty() && !finished_ && !failed_) throw std::invalid_argument("Incomplete response UTF-8");
  return finish_step(id, held);
}

std::vector<ResponseItem> ReplyStream::clear_handoff() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handoff_id_ = 0;
    for (auto& slot : slots_) slot.reset();
    overflow_ = false;
    head_ = 0;
    count_ = 0;
    queued_bytes_ = 0;
    end_pending_ = false;
  }
  std::vector<ResponseItem> out;
  if (active_) close_request(out);
  return out;
}

std::vector<ResponseItem> ReplyStream::complete(std::uint64_t id) {
  if (!active_ || id != request_id_ || !finished_ || failed_) return {};
  reset_request();
  return {item(kItemCompleted, id)};
}

void ReplyStream::close_request(std::vector<ResponseItem>& out) {
  const std::uint64_t id = request_id_;
  out.push_back(item(kItemCleared, id));
  if (!finished_) out.push_back(item(kItemUnfinished, id));
  out.push_back(item(kItemClosing, id));
  out.push_back(item(kItemClosed, id));
  reset_request();
}

// Leaves request_id_ alone, since ids must keep rising for old producers to be told apart. The
// finished and failed flags and the chunk count also stay until begin_request sets them anew.
void ReplyStream::reset_request() {
  active_ = false;
  reset_filter(filter_);
  speech_buffer_.clear();
  utf8_carry_.clear();
  text_.clear();
  source_id_.clear();
  mode_ = 0;
  takes_commands_ = false;
  silent_ = false;
  no_action_ = false;
  text_commands_ = false;
  command_.reset();
  effective_command_.reset();
}

void ReplyStream::chunk_speech(std::u16string_view released, std::vector<ResponseItem>& out) {
  if (released.empty() || silent_) return;
  // The limit covers only speech not yet cut, because emit_chunks leaves just the uncut rest in
  // the buffer.
  if (speech_buffer_.size() + released.size() > kSpeechBufferLimit) {
    throw std::length_error("Response speech buffer limit exceeded");
  }
  speech_buffer_.append(released);
  emit_chunks(false, out);
  ResponseItem delta = item(kItemDelta, request_id_);
  delta.text = std::u16string(released);
  delta.whole_text = std::u16string(trim_utf16(filter_.filtered));
  out.push_back(std::move(delta));
}

void ReplyStream::emit_chunks(bool final, std::vector<ResponseItem>& out) {
  const SpeechChunkSplit split = split_speech_chunks(speech_buffer_, final, !final && chunk_count_ == 0, options_);
  bool first_of_call = true;
  for (const auto chunk : split.chunks) {
    // The tone is fixed when the request's first chunk goes out; later chunks repeat it even if
    // the filter's tone has changed.
    if (chunk_count_ == 0) chunk_tone_ = filter_.tone;
    ResponseItem entry = item(kItemChunk, request_id_);
    entry.index = chunk_count_;
    entry.tone = chunk_tone_;
    entry.text = std::u16string(chunk);
    if (first_of_call && split.first_cut_mid_sentence) entry.text.push_back(u',');
    first_of_call = false;
    out.push_back(std::move(entry));
    ++chunk_count_;
  }
  speech_buffer_ = std::u16string(split.rest);
}

std::vector<ResponseItem> ReplyStream::finish_step(std::uint64_t id, std::u16string_view held) {
  if (!active_ || id != request_id_ || finished_ || failed_) return {};
  // Set before the work starts, so the step cannot run twice for one request, even after a throw.
  finished_ = true;
  std::vector<ResponseItem> out;
  try {
    std::u16string tail;
    if (!filter_.final_done) {
      tail = filter_stream(filter_, true).released;
      filter_.final_done = true;
    }
    std::optional<JarPlan> captured;
    if (filter_.captured) {
      captured = plan_from_capture(*filter_.captured);
      filter_.captured.reset();
    }
    // A request that must not act gets the plan "N" whatever the reply captured or a command asked
    // for.
    const bool forced = no_action_ || mode_ == kSilentActionMode;
    const std::u16string speech(trim_utf16(filter_.filtered));
    std::optional<JarPlan> plan;
    if (forced) {
      plan = JarPlan{};
      plan->action = u"N";
    } else {
      PlanContext context;
      context.command = effective_command_;
      context.words = text_commands_ ? std::u16string_view(text_) : std::u16string_view();
      context.speech = speech;
      context.held = held;
      plan = parse_plan(std::move(captured), context);
    }

    chunk_speech(tail, out);

    // A malformed action section matters only when the plan had to come from the reply, not from a
    // command or a forced "N".
    if (filter_.act_malformed && !effective_command_ && !forced) {
      ResponseItem error = item(kItemPlanError, id);
      error.text = std::u16string(interruption_suffix(true));
      out.push_back(std::move(error));
    }

    std::optional<JarPlan> reduced;
    if (plan) {
      if (plan->action == u"C") {
        out.push_back(item(kItemStop, id));
      } else {
        ResponseItem wants = item(kItemWants, id);
        // Wants are passed on only when neither a command nor a forced plan decided, and without
        // those the plan already covers: action X with no target drops the want X with target "-".
        // The item is sent even when its list is empty.
        if (!forced && !effective_command_) {
          for (const auto& want : filter_.wants) {
            bool performed = same_step(want, plan->action, plan->target);
            if (plan->steps) {
              for (const auto& step : *plan->steps) performed = performed || same_step(want, step.code, step.target);
            }
            if (!performed) wants.wants.push_back(want);
          }
        }
        out.push_back(std::move(wants));
      }
      ResponseItem parsed = item(kItemPlan, id);
      parsed.plan = *plan;
      parsed.had_words = !text_.empty();
      out.push_back(std::move(parsed));

      // The act and done items carry only action, target and steps; the section's lines and offset
      // travel in the plan item alone.
      reduced = JarPlan{};
      reduced->action = plan->action;
      reduced->target = plan->target;
      reduced->steps = plan->steps;
      ResponseItem act = item(kItemAct, id);
      act.plan = reduced;
      out.push_back(std::move(act));
    }

    emit_chunks(true, out);

    ResponseItem done = item(kItemDone, id);
    done.plan = reduced;
    if (!silent_) done.text = speech;
    out.push_back(std::move(done));
  } catch (...) {
    failed_ = true;
    throw;
  }
  return out;
}

}  // namespace quorin
