// Small helpers for driving a ReplyStream the way a back end and the
// application do: admit, push pieces, mark the end, poll until nothing is left.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brain/api/reply_stream.h"
#include "text/text_convert.h"

namespace quorin::test {

inline ResponseRequest request(std::u16string text = u"hello", std::u16string source = {}) {
  ResponseRequest out;
  out.text = std::move(text);
  out.source_id = std::move(source);
  return out;
}

inline std::vector<std::int32_t> kinds(const std::vector<ResponseItem>& items) {
  std::vector<std::int32_t> out;
  for (const auto& item : items) out.push_back(item.kind);
  return out;
}

inline void append(std::vector<ResponseItem>& to, std::vector<ResponseItem> from) {
  for (auto& item : from) to.push_back(std::move(item));
}

// Pushes the reply in the given pieces, marks the end and polls until the ring
// is empty and the end mark was taken.
inline std::vector<ResponseItem> run_reply(ReplyStream& stream, std::uint64_t id, const std::vector<std::string>& pieces,
                                           std::u16string_view held = {}) {
  std::vector<ResponseItem> items;
  for (const auto& piece : pieces) {
    if (!stream.push_piece(id, piece)) throw std::runtime_error("piece refused");
    append(items, stream.poll(held));
  }
  stream.end_mark(id, false, false);
  append(items, stream.poll(held));
  return items;
}

inline std::vector<ResponseItem> run_reply(ReplyStream& stream, std::uint64_t id, const std::string& whole,
                                           std::u16string_view held = {}) {
  return run_reply(stream, id, std::vector<std::string>{whole}, held);
}

inline const ResponseItem* find_kind(const std::vector<ResponseItem>& items, std::int32_t kind) {
  for (const auto& item : items) {
    if (item.kind == kind) return &item;
  }
  return nullptr;
}

inline std::string utf8(std::u16string_view text) { return utf16_to_utf8(text); }

}  // namespace quorin::test
