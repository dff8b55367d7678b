// Whole fast classifications against a golden table (data/fast_classification_golden.json)
// that reaches every step of the cascade, compared as compact JSON text so that
// member order and 0 versus 0.0 count; the same table on four threads; and the
// costliest texts at the classified-length cap.
#include "game/intent/fast_classification.h"

#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quorin::game {
namespace {

// Runs classify_utterance over the rows that golden_rows loads and compares the dumped result as
// text, once per row on one thread and five times per row on each of four threads. Golden keeps
// the utterance as UTF-8, so it is converted to UTF-16 at each call, and the wanted object already
// dumped, so a check is one string comparison. The last two tests use no table: one pins the
// reason strings that hold an em dash, the other builds inputs around kClassifiedTextLimit.
struct Golden {
  std::string text;
  std::string want;
};

std::vector<Golden> golden_rows() {
  std::ifstream in(QUORIN_SOURCE_DIR "/tests/game/intent/data/fast_classification_golden.json");
  const Json table = Json::parse(in);
  std::vector<Golden> rows;
  // Dumping the parsed row drops the data file's own whitespace, so layout changes there do not
  // alter what is compared.
  for (const Json& row : table.at("rows")) rows.push_back({row.at("text").get<std::string>(), row.at("want").dump()});
  return rows;
}

TEST(FastClassification, GoldenTable) {
  const std::vector<Golden> rows = golden_rows();
  // An empty table would let the loop below pass with nothing checked.
  ASSERT_FALSE(rows.empty());
  for (const Golden& row : rows) EXPECT_EQ(classify_utterance(utf8_to_utf16(row.text)).dump(), row.want) << row.text;
}

TEST(FastClassification, SameOutcomesOnFourThreads) {
  const std::vector<Golden> rows = golden_rows();
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector and only reads rows. The outer vector has its full size
  // before the first thread starts, so the captured references stay valid.
  for (auto& out : got)
    threads.emplace_back([&rows, &out] {
      for (int pass = 0; pass < 5; ++pass)
        for (const Golden& row : rows) out.push_back(classify_utterance(utf8_to_utf16(row.text)).dump());
    });
  for (auto& t : threads) t.join();
  for (const auto& out : got) {
    ASSERT_EQ(out.size(), rows.size() * 5);
    // The passes append the rows in table order, so entry i belongs to row i % rows.size(): with 3
    // rows, entry 7 is row 1 in the third pass.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], rows[i % rows.size()].want);
  }
}

TEST(FastClassification, ContrastReasonCarriesAnEmDash) {
  const Json c = classify_utterance(u"actually never mind");
  // The space after \x94 also ends the hex escape; without it the letters "def" would be read as
  // more hex digits.
  EXPECT_EQ(c.at("reason").get<std::string>(), "contrast/retraction \xE2\x80\x94 defer to planner");
  const Json idiom = classify_utterance(u"follow suit");
  EXPECT_EQ(idiom.at("reason").get<std::string>(), "verb idiom \xE2\x80\x94 not a command");
}

// Whole pieces are appended, so the result can run past units: 7000 units of the 9-unit "good boy
// " give 778 pieces, or 7002 units. The piece must not be empty, or the loop would not end.
std::u16string repeated(std::u16string_view piece, std::size_t units) {
  std::u16string out;
  while (out.size() < units) out += piece;
  return out;
}

TEST(FastClassification, LongTextsAreClassifiedFromTheirCappedPrefix) {
  struct Case {
    const char* name;
    std::u16string text;
    // A null reason means that the row accepts any non-empty reason.
    const char* reason;
  };
  const Case cases[] = {
      {"praise at the cap", repeated(u"good boy ", kClassifiedTextLimit), "praise language matched"},
      {"praise far past the cap", repeated(u"good boy ", 7000), "praise language matched"},
      {"scold fillers", repeated(u"bad dog no ", kClassifiedTextLimit), "scold language matched"},
      {"praise fillers only", u"good " + repeated(u"oh ", kClassifiedTextLimit), nullptr},
      {"don t ... you", u"don t " + repeated(u"stop ", kClassifiedTextLimit - 10) + u" you", nullptr},
      {"chase ... tail", u"chase " + repeated(u"the ", kClassifiedTextLimit - 10) + u" tail", nullptr},
      {"typed 64 KiB", repeated(u"Fetch the stick, please! ", 65536), nullptr},
  };
  for (const Case& c : cases) {
    const Json out = classify_utterance(c.text);
    // "rawText" keeps the whole input.
    EXPECT_EQ(out.at("rawText").get<std::string>(), utf16_to_utf8(c.text)) << c.name;
    EXPECT_FALSE(out.at("reason").get<std::string>().empty()) << c.name;
    if (c.reason != nullptr) EXPECT_EQ(out.at("reason").get<std::string>(), c.reason) << c.name;
  }
  // A surrogate pair across the cap is not split: the prefix ends before it.
  std::u16string edge(kClassifiedTextLimit - 1, u'a');
  // The emoji takes two UTF-16 units, at indexes kClassifiedTextLimit - 1 and
  // kClassifiedTextLimit, so a plain cut at the cap would keep half of it.
  edge += u"\U0001F436 sit";
  EXPECT_EQ(classify_utterance(edge).at("kind").get<std::string>(), "chat");
}

}  // namespace
}  // namespace quorin::game
