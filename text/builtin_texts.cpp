/*
 * Supplies the built-in texts by restoring them from the main piece store. The catalog is parsed
 * once into paired UTF-8 and UTF-16 strings and then shared, while assets and the backstory are
 * restored again on every call and returned by value.
 */
#include "text/builtin_texts.h"

#include "text/piece_store.h"
#include "text/text_convert.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quorin {

std::vector<CatalogEntry> parse_text_catalog(std::string_view json_text, std::size_t expected) {
  // The last two arguments make malformed text throw and comments count as malformed.
  const nlohmann::json parsed = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, true, false);
  if (!parsed.is_array() || parsed.size() != expected) throw std::runtime_error("Invalid text catalog");
  std::vector<CatalogEntry> entries;
  entries.reserve(expected);
  for (const auto& element : parsed) {
    CatalogEntry entry;
    entry.utf8 = element.get<std::string>();
    entry.utf16 = utf8_to_utf16(entry.utf8);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<CatalogEntry> load_text_catalog() {
  // The expected count comes from the build's variant, so the stored catalog and catalog_size must
  // change together.
  return parse_text_catalog(restore_item(main_piece_store(), kCatalogItem), text_variant().catalog_size);
}

namespace {

const std::vector<CatalogEntry>& catalog() {
  // Nothing alters the table after it is built, which keeps the pointers handed out by
  // catalog_text and catalog_text16 valid.
  static const std::vector<CatalogEntry> table = load_text_catalog();
  return table;
}

const CatalogEntry& catalog_entry(std::size_t index) {
  const auto& table = catalog();
  if (index >= table.size()) throw std::out_of_range("array::at");
  return table[index];
}

}  // namespace

const char* catalog_text(std::size_t index) { return catalog_entry(index).utf8.c_str(); }

const char16_t* catalog_text16(std::size_t index) { return catalog_entry(index).utf16.c_str(); }

std::size_t catalog_size() { return catalog().size(); }

std::string asset_text(std::size_t index) {
  // Without this check a larger index would reach past the asset range to other item numbers.
  if (index >= kAssetCount) throw std::out_of_range("Unknown asset");
  return restore_item(main_piece_store(), kFirstAssetItem + index);
}

std::string builtin_backstory_text() {
  if (!text_variant().has_backstory) {
    throw std::logic_error("Built-in backstory is not part of this build");
  }
  return restore_item(main_piece_store(), kBackstoryItem);
}

}  // namespace quorin
