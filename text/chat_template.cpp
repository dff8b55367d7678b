/*
 * Restores the chat format's pieces once and uses two of them to wrap text as a system turn.
 */
#include "text/chat_template.h"

#include "text/native_rules.h"
#include "text/piece_store.h"

namespace quorin {

namespace {

ChatTemplatePieces restore_pieces() {
  ChatTemplatePieces pieces;
  // The item number in the store is the piece number, so the stored order is fixed.
  for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i] = restore_item(chat_template_store(), i);
  return pieces;
}

}  // namespace

const ChatTemplatePieces& chat_template_pieces() {
  static const ChatTemplatePieces pieces = restore_pieces();
  return pieces;
}

std::string wrap_chat_turn(const char* text, std::size_t size) {
  const ChatTemplatePieces& pieces = chat_template_pieces();
  // Stripping comes before wrapping, so rule 13 never touches the added pieces.
  const std::string body = strip_native_rule(13, text, size);
  std::string out;
  out.reserve(pieces[7].size() + body.size() + pieces[1].size());
  out += pieces[7];
  out += body;
  out += pieces[1];
  return out;
}

}  // namespace quorin
