/*
 * Compares encode, decode and the recognition prompt with token ids written out by hand, then
 * checks which vocabulary files are refused. The first tests build a tokenizer over the shared
 * fixture folder, where only the token budget varies. The loading tests write small files into a
 * temporary folder instead; a file stays there until it is written again, so the order of the
 * writes matters. The tables of refusals compare the full message, so rewording one in the
 * tokenizer breaks a row here.
 */
#include "asr/frontend/qwen_tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/asr/asr_fixture.h"

namespace quorin {
namespace {

using Ids = std::vector<std::int32_t>;

// Ids the fixture writer gives its merges, in merge order from 256.
constexpr std::int32_t kHi = 256, kLanguage = 263, kSpaceEn = 265, kSpaceWorld = 270, kHello = 274;
// Single-byte tokens lie below 256, under the merges. Control bytes and the space sit at byte +
// 188: tab 9 gives 197, line feed 10 gives 198, carriage return 13 gives 201 and space 32 gives
// 220.
constexpr std::int32_t kSpace = 220, kNewline = 198, kTab = 197, kCarriageReturn = 201;

// The text budget stays at 65536, so a test that lowers `token_budget` meets the token limit and
// not the text limit.
QwenTokenizer fixture_tokenizer(std::uint64_t token_budget = 4096) {
  return QwenTokenizer(testing::asr_folder(), 65536, token_budget);
}

// A folder holding only the files a row gives.
class TokenizerFolder {
 public:
  // The process id keeps test programs running side by side apart, and the first removal clears
  // what an earlier process with the same id left. Two of these alive in one process would share
  // one folder.
  TokenizerFolder() : path_(std::filesystem::temp_directory_path() / ("asr-tok-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TokenizerFolder() { std::filesystem::remove_all(path_); }
  void write(const std::string& name, const std::string& text) {
    // Opening truncates, so a second write replaces the file. The temporary stream closes at the
    // end of the statement, so the text is on disk before a tokenizer reads it.
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

TEST(QwenTokenizer, SplitsPiecesBeforeSpacesTabsAndLineFeeds) {
  const QwenTokenizer tok = fixture_tokenizer();
  // Printable ASCII sits at byte - 33: 'h' is 104 and becomes 71.
  const std::int32_t h = 71, e = 68, x = 87;  // byte tokens of 'h', 'e', 'x'
  struct Row {
    const char* name;
    std::string text;
    Ids ids;
  };
  // A space belongs to the piece after it: of two spaces the first stands alone and the second
  // joins "world". "hel lo" gives the pieces "hel" and " lo", so 271 ("el") and 272 ("lo") are as
  // far as the merges get, though "hello" has a token of its own.
  const std::vector<Row> rows = {
      {"empty text", "", {}},
      {"one merged word", "hello", {kHello}},
      {"second word keeps its space", "hello world", {kHello, kSpaceWorld}},
      {"two spaces", "hi  world", {kHi, kSpace, kSpaceWorld}},
      {"tab splits", "hi\tx", {kHi, kTab, x}},
      {"line feed splits before itself", "hi\nhi", {kHi, kNewline, kHi}},
      {"carriage return line feed inside a word does not split", "h\r\ne", {h, kCarriageReturn, kNewline, e}},
      {"lone carriage return does not split", "x\rhi", {x, kCarriageReturn, kHi}},
      {"merges stop at piece edges", "hel lo", {h, 271, kSpace, 272}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tok.encode(row.text), row.ids);
  }
}

TEST(QwenTokenizer, SpaceWithCombiningMarkStaysInOnePiece) {
  const QwenTokenizer tok = fixture_tokenizer();
  // "x" + U+0020 U+0301 + "hi": the space and its mark form one sequence, so
  // "hi" is not split off and "h i" still merges inside the same piece.
  const Ids ids = tok.encode("x \xCC\x81hi");
  // 136 and 223 are the byte tokens of 0xCC and 0x81, the two UTF-8 bytes of U+0301.
  EXPECT_EQ(ids, (Ids{87, kSpace, 136, 223, kHi}));
  EXPECT_EQ(tok.decode(ids.data(), ids.size()), "x \xCC\x81hi");
}

TEST(QwenTokenizer, RoundTripsText) {
  const QwenTokenizer tok = fixture_tokenizer();
  // Decoding trims spaces at both ends, so a text that began or ended with one would not come back
  // whole; the texts here have none there.
  for (const std::string text :
       {"hello world", "language en", "caf\xC3\xA9 \xE2\x82\xAC 1\n2\t3", "\xF0\x9F\x98\x80 emoji", "a\r\nb"}) {
    SCOPED_TRACE(text);
    const Ids ids = tok.encode(text);
    EXPECT_EQ(tok.decode(ids.data(), ids.size()), text);
  }
}

TEST(QwenTokenizer, DecodesControlAndTagTokensAndRepairsBytes) {
  const QwenTokenizer tok = fixture_tokenizer();
  struct Row {
    const char* name;
    Ids ids;
    std::string text;
  };
  // Id 158 is the byte 0xE2, which opens a three-byte character. With nothing after it, decoding
  // writes one U+FFFD, the bytes EF BF BD.
  const std::vector<Row> rows = {
      {"end of turn gives nothing", {kHello, 151645}, "hello"},
      {"every control token gives nothing", {151644, 151669, 151676, 151670, 151643}, ""},
      {"tag token decodes literally", {151704, kHello}, "<asr_text>hello"},
      {"truncated multi-byte character ends in one replacement", {kHi, 158}, "hi\xEF\xBF\xBD"},
      {"leading and trailing spaces are trimmed, line feeds kept", {kSpace, kHi, kNewline, kSpace}, "hi\n"},
      {"only spaces give empty text", {kSpace, kSpace}, ""},
      {"negative and unknown ids are skipped", {-1, kHi, 151935, 999999}, "hi"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tok.decode(row.ids.data(), row.ids.size()), row.text);
  }
}

TEST(QwenTokenizer, RecognitionPromptLaysOutTheTurns) {
  const QwenTokenizer tok = fixture_tokenizer();
  // The context goes into the first turn, and the language becomes the ids of "language en" just
  // before the closing tag token. `std::nullopt` leaves those two ids out, as the second prompt
  // shows.
  const RecognitionPrompt p = tok.recognition_prompt(0, "hi", std::string("en"));
  const Ids expected = {151644, 8948,   198, kHi, 151645, 198,   151644,    872,      198,   151669,
                        151670, 151645, 198, 151644, 77091, 198, kLanguage, kSpaceEn, 151704};
  EXPECT_EQ(p.ids, expected);
  // The audio range is half open and counts positions in `ids`. Ten ids come before it here, so
  // without audio it is empty at 10. Below, the missing context moves the start to 9, and three
  // placeholders of 151676 end it at 12.
  EXPECT_EQ(p.audio_begin, 10u);
  EXPECT_EQ(p.audio_end, 10u);

  const RecognitionPrompt audio = tok.recognition_prompt(3, "", std::nullopt);
  const Ids with_audio = {151644, 8948,   198,    151645, 198, 151644, 872,   198,
                          151669, 151676, 151676, 151676, 151670, 151645, 198, 151644,
                          77091,  198,    151704};
  EXPECT_EQ(audio.ids, with_audio);
  EXPECT_EQ(audio.audio_begin, 9u);
  EXPECT_EQ(audio.audio_end, 12u);
}

// A prompt without context, language or audio takes 16 fixed ids. A budget of 19 therefore just
// holds the 16 + 1 + 2 ids, 18 is one short, and 15 cannot hold even the fixed ids.
TEST(QwenTokenizer, BudgetsAreEnforced) {
  // "hi" and "language en" take 1 + 2 ids: 19 in all.
  EXPECT_EQ(fixture_tokenizer(19).recognition_prompt(0, "hi", std::string("en")).ids.size(), 19u);
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // As long as the text budget itself, so it passes the check on the language. The encoded text
  // also holds the word "language" and a space, which takes it past 65536 and makes encode refuse
  // it. One more 'a' fails the language check first.
  const std::string long_language(65536, 'a');
  // With 21 audio tokens the whole prompt is over 20 as well, yet the audio message comes out, so
  // that count is checked first. "x y z" has three pieces and so at least three ids against a
  // budget of 2. C0 AF is an overlong form, and ED A0 80 would be U+D800.
  const std::vector<Row> rows = {
      {"prompt one over", [] { fixture_tokenizer(18).recognition_prompt(0, "hi", std::string("en")); },
       "prompt budget exceeded"},
      {"budget below the fixed ids", [] { fixture_tokenizer(15).recognition_prompt(0, "", std::nullopt); },
       "prompt budget exceeded"},
      {"audio over the budget", [] { fixture_tokenizer(20).recognition_prompt(21, "", std::nullopt); },
       "audio token budget exceeded"},
      {"language of the whole text budget still fails in encode",
       [&] { fixture_tokenizer().recognition_prompt(0, "", long_language); }, "text budget exceeded"},
      {"language over the text budget", [&] { fixture_tokenizer().recognition_prompt(0, "", long_language + "a"); },
       "language budget exceeded"},
      {"encode over the token budget", [] { fixture_tokenizer(2).encode("x y z"); }, "token budget exceeded"},
      {"decode over the token budget",
       [] {
         const Ids ids(3, kHi);
         fixture_tokenizer(2).decode(ids.data(), ids.size());
       },
       "token budget exceeded"},
      {"invalid UTF-8", [] { fixture_tokenizer().encode("a\xC0\xAF"); }, "invalid UTF-8"},
      {"surrogate in UTF-8", [] { fixture_tokenizer().encode("\xED\xA0\x80"); }, "invalid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

// A vocabulary and a configuration written into a folder, and the refusal they must give.
struct FileRow {
  const char* name;
  std::string vocab;
  std::string config;
  std::string message;
};

// Writes each row and compares what `load` throws with its message.
void expect_refusals(TokenizerFolder& folder, const std::vector<FileRow>& rows,
                     const std::function<void()>& load) {
  // merges.txt is not written here, so the caller must have put it in the folder. An exception of
  // another type than `std::invalid_argument` leaves the loop and fails the test.
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.name);
    folder.write("vocab.json", row.vocab);
    folder.write("tokenizer_config.json", row.config);
    try {
      load();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), row.message);
    }
  }
}

TEST(QwenTokenizer, LoadingRulesForTheThreeFiles) {
  TokenizerFolder folder;
  // No merges: the file is required.
  folder.write("vocab.json", R"({"a": 0, "b": 1, "ab": 2})");
  EXPECT_THROW(QwenTokenizer(folder.path(), 10, 10), std::runtime_error);
  // The version line, the empty line and the comment hold no merge, so this file counts as empty.
  folder.write("merges.txt", "#version\n\n# comment\n");
  try {
    QwenTokenizer(folder.path(), 10, 10);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), "empty BPE merges: " + folder.path() + "/merges.txt");
  }
  // A symbol missing from the vocabulary disappears; later config entries win.
  folder.write("merges.txt", "#version\na b\n");
  // Id 2 stands in both files with the same text. In "abcab" the 'c' has no id and is dropped,
  // while the "ab" on each side still merges to 2.
  folder.write("tokenizer_config.json", R"({"added_tokens_decoder": {"7": {"content": "<|x|>"}, "2": {"content": "ab"}}})");
  {
    const QwenTokenizer tok(folder.path(), 10, 10);
    EXPECT_EQ(tok.encode("abcab"), (Ids{2, 2}));
    const Ids seven = {7, 2};
    // Id 7 is known from the configuration, but its text `<|x|>` is left out of the output, unlike
    // that of `<asr_text>`.
    EXPECT_EQ(tok.decode(seven.data(), seven.size()), "ab");
  }
  // A configuration without `added_tokens_decoder` is accepted and simply adds no tokens.
  folder.write("tokenizer_config.json", R"({"other": 1})");
  EXPECT_EQ(QwenTokenizer(folder.path(), 10, 10).encode("ab"), (Ids{2}));

  // Every refusal names the file it is about.
  const std::string vocab = folder.path() + "/vocab.json";
  const std::string config = folder.path() + "/tokenizer_config.json";
  // merges.txt keeps its one merge from above, so what differs between rows is only the vocabulary
  // and the configuration. Ids past 1000000 are refused in both files.
  expect_refusals(folder, {
      {"root not an object", "[1, 2]", "{}", "invalid vocabulary: " + vocab},
      {"id above a million", R"({"a": 1000001})", "{}", "invalid vocabulary id: " + vocab},
      {"negative id", R"({"a": -1})", "{}", "invalid vocabulary id: " + vocab},
      {"id that is text", R"({"a": "1"})", "{}", "invalid vocabulary id: " + vocab},
      {"damaged vocabulary", R"({"a": 1)", "{}", vocab + " is not valid JSON"},
      {"damaged configuration", R"({"a": 1})", R"({"added_tokens_decoder": )", config + " is not valid JSON"},
      {"added token without content", R"({"a": 1})", R"({"added_tokens_decoder": {"3": {}}})",
       config + ": an added token needs a numeric id and a text content"},
      {"added token with a text id", R"({"a": 1})", R"({"added_tokens_decoder": {"x3": {"content": "<|x|>"}}})",
       config + ": an added token needs a numeric id and a text content"},
      {"added token above a million", R"({"a": 1})", R"({"added_tokens_decoder": {"1000001": {"content": "<|x|>"}}})",
       "invalid vocabulary id: " + config},
  }, [&] { QwenTokenizer(folder.path(), 10, 10); });
  try {
    QwenTokenizer(folder.path() + "/none", 10, 10);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    // A missing file is a `std::runtime_error`, while bad content is a `std::invalid_argument`;
    // neither type derives from the other, so the handlers here also check the kind of error.
    EXPECT_EQ(e.what(), "missing tokenizer asset: " + folder.path() + "/none/vocab.json");
  }
  try {
    // The last row above left a configuration that is itself refused. The budget message still
    // comes out, so the budgets are checked before that file's content.
    QwenTokenizer(folder.path(), 0, 10);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "zero tokenizer budget");
  }
}

// The recognizer's vocabulary must cover the ids the model and the prompt use: an empty
// or partial vocabulary, or one with ids past the model's, is refused with its file.
TEST(QwenTokenizer, AVocabularyMustCoverTheModelsTokenIds) {
  const QwenTokenizer fixture = fixture_tokenizer();
  // The argument is the number of ids the model has, so the largest id must be below it: 151704
  // fits 151936, but a model of 151704 ids ends at 151703.
  EXPECT_NO_THROW(fixture.require_model_ids(151936));
  const std::string lead = testing::asr_folder() + "/vocab.json does not cover the model's token ids: ";
  // Returns an empty string when the ids are accepted, which then fails the comparison with the
  // expected message.
  auto refusal = [](const QwenTokenizer& tokenizer, std::int32_t vocabulary) {
    try {
      tokenizer.require_model_ids(vocabulary);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // The fixture's largest id is the transcript's start, 151,704.
  EXPECT_EQ(refusal(fixture, 151704), lead + "token id 151704 is beyond the model's 151704");

  TokenizerFolder folder;
  folder.write("merges.txt", "#version\na b\n");
  std::ifstream in(testing::asr_folder() + "/vocab.json");
  const nlohmann::json full = nlohmann::json::parse(in);
  std::ifstream config_in(testing::asr_folder() + "/tokenizer_config.json");
  // The parentheses around the first iterator keep this from being read as a function declaration.
  const std::string config((std::istreambuf_iterator<char>(config_in)), {});
  const std::string folder_lead = folder.path() + "/vocab.json does not cover the model's token ids: ";
  // The entry is looked up by its id, so the test need not know how the vocabulary spells a
  // newline. Erasing invalidates `it`, so the loop must stop right there.
  nlohmann::json no_newline = full;
  for (auto it = no_newline.begin(); it != no_newline.end(); ++it) {
    if (it.value() == 198) {
      no_newline.erase(it);
      break;
    }
  }
  nlohmann::json no_byte = full;
  no_byte.erase("a");
  // Loading succeeds in these rows and the refusal comes from `require_model_ids`. The first row
  // keeps the added tokens, so 198 is what is missing; the second keeps 198 and lacks 151644. Byte
  // 97 is 'a', the symbol erased above.
  expect_refusals(folder, {
      {"empty vocabulary", "{}", config, folder_lead + "the prompt's token id 198 is missing"},
      {"no added tokens", full.dump(), "{}", folder_lead + "the prompt's token id 151644 is missing"},
      {"the newline's id missing", no_newline.dump(), config, folder_lead + "the prompt's token id 198 is missing"},
      {"a byte's symbol missing", no_byte.dump(), config, folder_lead + "the symbol of byte 97 is missing"},
  }, [&] { QwenTokenizer(folder.path(), 10, 10).require_model_ids(151936); });
}

}  // namespace
}  // namespace quorin
