// The companion's built-in texts: the text catalog (by index, as UTF-8 and as
// UTF-16), the 13 assets and memory's built-in backstory, all restored from
// the deliverable's scrambled store on first use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

struct CatalogEntry {
  std::string utf8;
  std::u16string utf16;
};

// Parses a catalog text: a JSON array of exactly `expected` strings. Throws
// std::runtime_error "Invalid text catalog" for another value or count, and the
// JSON library's errors for malformed text or an element that is not a string.
std::vector<CatalogEntry> parse_text_catalog(std::string_view json_text, std::size_t expected);

// Restores and parses this deliverable's catalog (137 texts in the program,
// 134 in the brain library).
std::vector<CatalogEntry> load_text_catalog();

// Built once on first use (a failed build is retried by the next call); the
// texts live until exit. Throws std::out_of_range "array::at" above the last index.
const char* catalog_text(std::size_t index);
const char16_t* catalog_text16(std::size_t index);
std::size_t catalog_size();

// A fresh copy of asset 0..12; std::out_of_range "Unknown asset" above 12.
std::string asset_text(std::size_t index);

// Memory's built-in backstory (a JSON text) as the program stores it.
// std::logic_error when this build carries none.
std::string builtin_backstory_text();

}  // namespace quorin
