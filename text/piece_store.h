// The scrambled piece stores that hold the built-in wording of a deliverable.
// Each deliverable links one generated variant of the data (tools/texts); the
// code that restores it is the same in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorin {

struct StoredPiece {
  std::uint32_t offset;  // into the blob
  std::uint32_t length;
};

// An item's bytes are its pieces, in order; a piece count below 2 means one piece.
struct StoredItem {
  std::uint32_t first_piece;
  std::uint32_t piece_count;
  std::uint32_t total;  // bytes
};

// Every stored byte is combined (exclusive or) with the key byte that sits
// key_distance bytes after it in the same blob.
struct PieceStore {
  const unsigned char* blob;
  std::size_t blob_size;
  std::size_t key_distance;
  const StoredPiece* pieces;
  std::size_t piece_count;
  const StoredItem* items;
  std::size_t item_count;
};

// What differs between the two deliverables' data.
struct TextVariant {
  std::size_t catalog_size;        // 137 in the program, 134 in the brain library
  std::size_t stream_text_count;   // 20 stream rules (+ the brain's table and suffix)
  std::size_t command_text_count;  // 22 in the program, the brain's 32-text command table
  std::size_t command_rule_count;  // 22 in the program, 19 in the brain library
  bool has_backstory;
};

// Restores one item: a fresh plain copy, nothing cached. Throws
// std::out_of_range "Unknown stored item" for an item the store lacks and
// std::logic_error "Corrupt piece store" when its tables point outside the blob.
std::string restore_item(const PieceStore& store, std::size_t item);

// Layout of the main store.
inline constexpr std::size_t kCatalogItem = 0;
inline constexpr std::size_t kFirstAssetItem = 1;
inline constexpr std::size_t kAssetCount = 13;
inline constexpr std::size_t kBackstoryItem = kFirstAssetItem + kAssetCount;

// Generated per deliverable.
const PieceStore& main_piece_store();     // catalog, assets, backstory (program only)
const PieceStore& native_rule_store();    // 17 UTF-8 patterns
const PieceStore& rule_text_store();      // stream texts, then command texts, UTF-16LE
const PieceStore& chat_template_store();  // 8 UTF-8 pieces
const TextVariant& text_variant();

}  // namespace quorin
