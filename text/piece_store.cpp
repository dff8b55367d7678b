/*
 * Rebuilds one item by walking its pieces and combining blob bytes with their key bytes, checking
 * the table entries against the store's sizes before reading through them.
 */
#include "text/piece_store.h"

#include <stdexcept>

namespace quorin {

std::string restore_item(const PieceStore& store, std::size_t item) {
  if (item >= store.item_count) throw std::out_of_range("Unknown stored item");
  const StoredItem& entry = store.items[item];
  const std::size_t count = entry.piece_count < 2 ? 1 : entry.piece_count;
  // Comparing first_piece first keeps the subtraction from wrapping below zero.
  if (entry.first_piece > store.piece_count || count > store.piece_count - entry.first_piece) {
    throw std::logic_error("Corrupt piece store");
  }
  std::string out;
  out.reserve(entry.total);
  for (std::size_t p = entry.first_piece; p < entry.first_piece + count; ++p) {
    const StoredPiece& piece = store.pieces[p];
    const std::size_t end = static_cast<std::size_t>(piece.offset) + piece.length;
    // The key bytes must fit as well: with a blob of 100 bytes and a key distance of 40, a piece
    // may end at 60 at most.
    if (end > store.blob_size || store.key_distance > store.blob_size - end) {
      throw std::logic_error("Corrupt piece store");
    }
    for (std::size_t i = piece.offset; i < end; ++i) {
      out.push_back(static_cast<char>(store.blob[i] ^ store.blob[i + store.key_distance]));
    }
  }
  if (out.size() != entry.total) throw std::logic_error("Corrupt piece store");
  return out;
}

}  // namespace quorin
