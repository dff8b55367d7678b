// The brain library's variant of the built-in texts.
#include "text/action_input.h"
#include "text/builtin_texts.h"
#include "text/chat_template.h"
#include "text/piece_store.h"
#include "text/stored_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace quorin {
namespace {

// The path is relative to the source tree, and binary mode keeps the bytes as they are. A file
// that cannot be opened gives an empty string, which then fails in the JSON parser.
std::string read_source(const std::string& path) {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(BrainTexts, CatalogHoldsTheFirst134TextsInItsOwnSize) {
  const std::string item = restore_item(main_piece_store(), kCatalogItem);
  EXPECT_EQ(item.size(), 22171u);
  const auto source = nlohmann::json::parse(read_source("text/data/catalog.json"));
  ASSERT_EQ(catalog_size(), 134u);
  // The source's keys are decimal strings, "0" to "133" here. Only these are looked up, so further
  // entries in the source do not matter.
  for (std::size_t i = 0; i < 134; ++i) EXPECT_EQ(catalog_text(i), source.at(std::to_string(i)).get<std::string>());
  EXPECT_THROW(catalog_text(134), std::out_of_range);
  EXPECT_THROW(catalog_text16(136), std::out_of_range);
  // A program-sized catalog is refused here.
  EXPECT_THROW(parse_text_catalog(restore_item(main_piece_store(), kCatalogItem) + "", 137), std::runtime_error);
}

TEST(BrainTexts, AssetsAndNoBackstory) {
  for (std::size_t i = 0; i < 13; ++i) EXPECT_FALSE(asset_text(i).empty()) << i;
  EXPECT_THROW(asset_text(13), std::out_of_range);
  EXPECT_FALSE(text_variant().has_backstory);
  EXPECT_THROW(builtin_backstory_text(), std::logic_error);
}

TEST(BrainTexts, ChatPiecesEqualTheProgramsSource) {
  const auto source = nlohmann::json::parse(read_source("text/data/chat_template.json"));
  // The fixed byte counts catch an edit made to the source and the built-in pieces alike, which
  // the comparison alone would let through.
  const std::vector<std::size_t> bytes = {12, 8, 13, 41, 6, 65, 4, 19};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(chat_template_pieces()[i], source.at(std::to_string(i)).get<std::string>()) << i;
    EXPECT_EQ(chat_template_pieces()[i].size(), bytes[i]) << i;
  }
}

TEST(BrainTexts, StreamTextsAndCommandTable) {
  EXPECT_EQ(stream_rules().size(), 20u);
  EXPECT_EQ(stream_text(0).size(), 937u);
  EXPECT_THROW(stream_text(22), std::out_of_range);
  // Text 20: one line per letter: the letter, one separator, one or two aliases.
  const std::u16string table = stream_text(20);
  std::size_t lines = 0;
  // The bound includes table.size(), so a line break at the very end would give an empty last line
  // and fail the length check. After the last line, start is one past the size and the loop ends.
  for (std::size_t start = 0; start <= table.size();) {
    std::size_t end = table.find(u'\n', start);
    if (end == std::u16string::npos) end = table.size();
    const std::u16string line = table.substr(start, end - start);
    ASSERT_GE(line.size(), 3u);
    EXPECT_TRUE(line[0] >= u'A' && line[0] <= u'Z') << lines;
    // Skips the letter and its separator. The assertion above guarantees that an alias of at least
    // one unit remains.
    const std::u16string aliases = line.substr(2);
    EXPECT_LE(std::count(aliases.begin(), aliases.end(), u'|'), 1) << lines;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 24u);
  EXPECT_FALSE(stream_text(21).empty());

  const std::vector<std::size_t> units = {99, 8,  27, 67, 33, 44,  19, 34, 30, 96, 74, 28, 265, 128, 27, 70,
                                          103, 225, 160, 144, 42, 10, 4,  4,  201, 22, 15, 14, 4,  19, 67, 4};
  // Sizes are UTF-16 units, not bytes: entry 21 is 10, the length of "look at me" checked below.
  for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(command_text(i).size(), units[i]) << i;
  EXPECT_THROW(command_text(32), std::out_of_range);
  EXPECT_EQ(command_rules().size(), 19u);
  EXPECT_EQ(command_text(21), u"look at me");
  EXPECT_EQ(command_text(22), u"bone");
  EXPECT_EQ(command_text(23), u"ball");
}

// Capitals, end punctuation and a name after the command do not hinder a match. Text that holds no
// command gives an empty optional and no error.
TEST(BrainTexts, AdmissionReadsCommandsWithTheLibrarysOwnRules) {
  EXPECT_EQ(parse_action_input(u"Stop it!")->name, u"C");
  EXPECT_EQ(parse_action_input(u"come here")->name, u"T");
  EXPECT_EQ(parse_action_input(u"Turn around, Quorin")->name, u"A");
  EXPECT_FALSE(parse_action_input(u"tell me a story").has_value());
}

}  // namespace
}  // namespace quorin
