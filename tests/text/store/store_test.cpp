// The program's piece store: restoring, the catalog, the assets and the backstory.
#include "text/builtin_texts.h"
#include "text/piece_store.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorin {
namespace {

// Reads in binary mode so that sizes and texts compare byte for byte. A file that can't be opened
// gives an empty string, and the backstory test relies on that to tell whether its source exists.
std::string read_source(const std::string& path) {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A hand-made store: "Hi!" in one piece, "abcdef" in two pieces stored in
// reverse order, each byte XOR a key 7 bytes further on.
struct SmallStore {
  std::vector<unsigned char> blob;
  std::vector<StoredPiece> pieces;
  std::vector<StoredItem> items;
  // Holds raw pointers into the three vectors above, so they must outlive it and must not
  // reallocate. A copied SmallStore would still point into the original's vectors.
  PieceStore store{};

  SmallStore() {
    const std::string plain = "defabcHi!";  // piece 0 "def", piece 1 "abc", piece 2 "Hi!"
    // Nine bytes of text give a distance of 12: text at 0 to 8, a gap of three zero bytes, keys at
    // 12 to 20, 21 bytes in all.
    const std::size_t distance = plain.size() + 3;
    blob.resize(distance + plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      // The keys run from 90 to 194 and so fit a byte without wrapping. The first byte, 'd'
      // (0x64), is stored as 0x64 ^ 0x5A = 0x3E.
      const unsigned char key = static_cast<unsigned char>(0x5A + 13 * i);
      blob[i + distance] = key;
      blob[i] = static_cast<unsigned char>(plain[i]) ^ key;
    }
    // The table lists "Hi!", "abc", "def"; the blob holds them in another order.
    pieces = {{6, 3}, {3, 3}, {0, 3}};
    // Item 0: pieces 1 and 2 ("abcdef"); item 1: piece 0 with a count of 0.
    items = {{1, 2, 6}, {0, 0, 3}};
    // Set last, since filling the vectors may move their memory. The tests below overwrite single
    // elements in place, which keeps these pointers valid.
    store = {blob.data(), blob.size(), distance, pieces.data(), pieces.size(), items.data(), items.size()};
  }
};

TEST(PieceStore, RestoresItemsFromPiecesInOrder) {
  SmallStore s;
  // Item 0 starts at table entry 1 and takes two entries: {3, 3} gives "abc" and {0, 3} gives
  // "def". The order comes from the table, not from the blob.
  EXPECT_EQ(restore_item(s.store, 0), "abcdef");
  EXPECT_EQ(restore_item(s.store, 1), "Hi!");  // a piece count below 2 means one piece
  EXPECT_THROW(restore_item(s.store, 2), std::out_of_range);
}

TEST(PieceStore, RefusesTablesThatPointOutsideTheBlob) {
  SmallStore s;
  // The text bytes 8 to 10 still lie inside the 21-byte blob, but their keys would be at 20 to 22.
  // A bounds check must therefore add the distance.
  s.pieces[0] = {8, 3};  // the key of its last byte would lie past the blob
  EXPECT_THROW(restore_item(s.store, 1), std::logic_error);
  SmallStore t;
  // Five pieces from entry 2 would need entries up to 6, and the table has three.
  t.items[0] = {2, 5, 6};
  EXPECT_THROW(restore_item(t.store, 0), std::logic_error);
  SmallStore u;
  u.items[1] = {0, 1, 4};  // total disagrees with the pieces
  EXPECT_THROW(restore_item(u.store, 1), std::logic_error);
}

TEST(PieceStore, NoStoredTextIsReadableInTheBlob) {
  const PieceStore& store = main_piece_store();
  // Built with an explicit length, because stored bytes may be zero and would end a C string
  // early.
  const std::string blob(reinterpret_cast<const char*>(store.blob), store.blob_size);
  for (const char* word : {"Quorin", "Tarnwick", "human", "catalog"}) {
    EXPECT_EQ(blob.find(word), std::string::npos) << word;
  }
}

TEST(TextCatalog, RestoresTheProgramsCatalogOfExactSize) {
  const std::string item = restore_item(main_piece_store(), kCatalogItem);
  EXPECT_EQ(item.size(), 22525u);
  EXPECT_EQ(main_piece_store().items[kCatalogItem].piece_count, 359u);
  // Parsed here on its own as well, so that the count of 137 doesn't rest on catalog_size alone.
  const auto parsed = nlohmann::json::parse(item);
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed.size(), 137u);
  EXPECT_EQ(catalog_size(), 137u);
}

TEST(TextCatalog, EveryTextMatchesTheSourceAndBothForms) {
  const auto source = nlohmann::json::parse(read_source("text/data/catalog.json"));
  ASSERT_EQ(source.size(), 137u);
  for (std::size_t i = 0; i < 137; ++i) {
    // The source is an object with the keys "0" to "136" while the stored catalog is an array, so
    // element i must hold the text of key i. A missing key makes at() throw and fails the test.
    const std::string expected = source.at(std::to_string(i)).get<std::string>();
    EXPECT_EQ(catalog_text(i), expected) << i;
    EXPECT_EQ(std::u16string(catalog_text16(i)), utf8_to_utf16(expected)) << i;
  }
  // The same pointer every time: the table lives until exit.
  EXPECT_EQ(catalog_text(5), catalog_text(5));
}

TEST(TextCatalog, IndexPastTheLastThrows) {
  try {
    catalog_text(137);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "array::at");
  }
  EXPECT_THROW(catalog_text16(137), std::out_of_range);
}

TEST(TextCatalog, FirstUseFromManyThreadsSeesOneTable) {
  std::vector<const char*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes its own element,
  // so no lock is needed. The joins come before the first read.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = catalog_text(116); });
  for (auto& t : threads) t.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

struct CatalogCase {
  const char* name;
  std::string json;
  std::size_t expected;
  enum { kInvalid, kTypeError, kParseError } error;
};

// Builds JSON text: array_of(2) gives ["x","x"] and array_of(0) gives []. The element must already
// be valid JSON, quotes included.
std::string array_of(std::size_t count, const std::string& element = "\"x\"") {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

TEST(TextCatalog, RefusesCatalogsOfAnotherShape) {
  std::string with_number = array_of(136);
  // Inserted just after the bracket, the number makes 137 elements, so the count is right and the
  // element type is the one thing wrong.
  with_number.insert(1, "5,");
  const std::vector<CatalogCase> cases = {
      {"one_short", array_of(136), 137, CatalogCase::kInvalid},
      {"one_over", array_of(138), 137, CatalogCase::kInvalid},
      {"object", "{\"0\":\"x\"}", 137, CatalogCase::kInvalid},
      {"string", "\"x\"", 137, CatalogCase::kInvalid},
      {"brain_count_in_program", array_of(134), 137, CatalogCase::kInvalid},
      {"number_element", with_number, 137, CatalogCase::kTypeError},
      {"malformed", "[\"x\",", 137, CatalogCase::kParseError},
      {"comment", "/* no */" + array_of(137), 137, CatalogCase::kParseError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // An exception of a type not caught below leaves the loop and fails the whole test.
      parse_text_catalog(c.json, c.expected);
      ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::type_error&) {
      EXPECT_EQ(c.error, CatalogCase::kTypeError);
    } catch (const nlohmann::json::parse_error&) {
      EXPECT_EQ(c.error, CatalogCase::kParseError);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.error, CatalogCase::kInvalid);
      EXPECT_STREQ(e.what(), "Invalid text catalog");
    }
  }
  // The first text uses a JSON escape and the second raw UTF-8 bytes. U+1F600 becomes two UTF-16
  // units, a surrogate pair.
  const auto ok = parse_text_catalog("[\"a\\u00e9\",\"\xF0\x9F\x98\x80\"]", 2);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].utf16, u"a\u00e9");
  EXPECT_EQ(ok[1].utf16, u"\U0001F600");
}

TEST(Assets, ThirteenFreshCopiesFromTheSource) {
  const auto source = nlohmann::json::parse(read_source("text/data/assets.json"));
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(asset_text(i), source.at(std::to_string(i)).get<std::string>()) << i;
  }
  // Clearing the returned string must leave the stored asset as it was, which shows that callers
  // get their own copy.
  std::string copy = asset_text(9);
  copy.clear();
  EXPECT_FALSE(asset_text(9).empty());
  try {
    asset_text(13);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Unknown asset");
  }
}

TEST(Assets, TheGamesStandingInstructionsTeachTheirReplyForm) {
  EXPECT_NE(asset_text(9).find("ACT:N:-"), std::string::npos);
  EXPECT_NE(asset_text(10).find("SAY:"), std::string::npos);
  // The review instructions each ask for one JSON object.
  for (std::size_t i = 2; i <= 6; ++i) EXPECT_NE(asset_text(i).find("JSON object"), std::string::npos) << i;
}

// The continuation reader accepts only {"decision": "wait"} and "done" alone,
// and "add" / "ask" with exactly one "addition": every answer form that the
// instruction shows must be one of those, or a model that follows it is refused.
TEST(Assets, TheContinuationInstructionShowsOnlyAnswersItsReaderAccepts) {
  const std::string text = asset_text(3);
  std::vector<nlohmann::json> forms;
  // Pairs each opening brace with the next closing one, so this works for flat objects. A nested
  // object in the instruction would be cut short and its parse would throw.
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    ASSERT_NE(close, std::string::npos);
    forms.push_back(nlohmann::json::parse(text.substr(open, close - open + 1)));
    open = close;
  }
  ASSERT_GE(forms.size(), 4u);
  std::vector<std::string> decisions;
  for (const auto& form : forms) {
    ASSERT_TRUE(form.is_object()) << form;
    const std::string decision = form.at("decision").get<std::string>();
    decisions.push_back(decision);
    if (decision == "wait" || decision == "done") {
      EXPECT_EQ(form.size(), 1u) << form;
    } else {
      EXPECT_TRUE(decision == "add" || decision == "ask") << form;
      // Two members means "decision" and "addition" with nothing else beside them.
      EXPECT_EQ(form.size(), 2u) << form;
      EXPECT_TRUE(form.at("addition").is_string()) << form;
    }
  }
  for (const char* needed : {"wait", "done", "add", "ask"}) {
    EXPECT_NE(std::find(decisions.begin(), decisions.end(), needed), decisions.end()) << needed;
  }
}

TEST(Backstory, IsStoredWhenTheSourceExists) {
  const std::string source = read_source("memory/data/backstory.json");
  // With no source text, the variant flag must be off and asking for the text must throw.
  // Otherwise the checks below demand the exact bytes.
  if (source.empty()) {
    EXPECT_FALSE(text_variant().has_backstory);
    EXPECT_THROW(builtin_backstory_text(), std::logic_error);
    return;
  }
  ASSERT_TRUE(text_variant().has_backstory);
  const std::string text = builtin_backstory_text();
  EXPECT_EQ(text.size(), 12611u);
  EXPECT_EQ(text, source);
  EXPECT_EQ(main_piece_store().items[kBackstoryItem].piece_count, 196u);
}

}  // namespace
}  // namespace quorin
