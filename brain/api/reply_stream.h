// One back-end response's reply pipeline. The generating thread hands raw UTF-8
// pieces into a fixed 64-slot ring; the polling thread admits requests, drains
// the ring, filters the text, cuts speech chunks, parses the plan at the end
// and returns everything as ordered ResponseItems.
//
// Threads: push_piece and end_mark may run on the back end's worker thread;
// every other member runs on the one polling thread. Only the ring is locked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/api/reply_filter.h"
#include "brain/api/reply_types.h"
#include "text/speech_chunks.h"

namespace quorin {

inline constexpr std::size_t kHandoffSlots = 64;
inline constexpr std::size_t kHandoffPieceLimit = 65536;     // bytes
inline constexpr std::size_t kHandoffQueuedLimit = 262144;   // bytes
inline constexpr std::size_t kSourceIdTableSize = 128;
inline constexpr std::size_t kSpeechBufferLimit = 65536;     // UTF-16 units

class ReplyStream {
 public:
  // std::invalid_argument "speech chunk limits must be positive".
  explicit ReplyStream(SpeechChunkOptions options);
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // Polling thread. Throws std::length_error "Response request limit exceeded" /
  // "Response command limit exceeded", std::overflow_error "Response IDs exhausted".
  std::vector<ResponseItem> begin_request(ResponseRequest request);

  // Generation thread. False tells the back end to stop the chat.
  bool push_piece(std::uint64_t id, std::string_view bytes);
  bool end_mark(std::uint64_t id, bool rejected, bool cancelled);

  // Polling thread.
  std::vector<ResponseItem> poll(std::u16string_view held);
  std::vector<ResponseItem> finish(std::uint64_t id, bool rejected, std::u16string_view held);
  std::vector<ResponseItem> clear_handoff();
  std::vector<ResponseItem> complete(std::uint64_t id);

  // Steps of the final part of a reply, on the current request.
  void chunk_speech(std::u16string_view released, std::vector<ResponseItem>& out);
  void emit_chunks(bool final, std::vector<ResponseItem>& out);
  std::vector<ResponseItem> finish_step(std::uint64_t id, std::u16string_view held);

  // The open (or finished) request's id, 0 when none is active.
  std::uint64_t active_request() const { return active_ ? request_id_ : 0; }
  std::uint64_t request_id() const { return request_id_; }

 private:
  struct SourceEntry {
    std::u16string source_id;
    std::uint64_t request_id = 0;
  };

  void close_request(std::vector<ResponseItem>& out);
  void reset_request();
  std::u16string decode_piece(std::string&& piece);
  ResponseItem item(std::int32_t kind, std::uint64_t id) const;

  SpeechChunkOptions options_;

  std::array<SourceEntry, kSourceIdTableSize> sources_{};
  std::uint64_t sources_head_ = 0;
  std::uint64_t sources_count_ = 0;

  std::uint64_t chunk_count_ = 0;
  std::uint64_t request_id_ = 0;
  bool active_ = false;
  bool finished_ = false;
  bool text_commands_ = false;
  bool failed_ = false;

  std::u16string text_;
  std::u16string source_id_;
  std::uint32_t mode_ = 0;
  bool takes_commands_ = false;
  bool silent_ = false;
  bool no_action_ = false;
  std::optional<ReplyCommand> command_;
  std::optional<ReplyCommand> effective_command_;

  ReplyFilterState filter_;
  std::u16string speech_buffer_;
  std::uint32_t chunk_tone_ = 0;
  // Bytes of a character that a piece cut off, waiting for the next piece.
  std::string utf8_carry_;

  std::mutex mutex_;
  std::array<std::optional<std::string>, kHandoffSlots> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t queued_bytes_ = 0;
  std::uint64_t handoff_id_ = 0;
  bool overflow_ = false;
  bool rejected_ = false;
  bool cancelled_ = false;
  bool end_pending_ = false;
};

}  // namespace quorin
