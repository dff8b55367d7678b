/*
 * Checks the tokenizer from loading a file, through encoding text to ids, to decoding ids back to
 * text. Most tests start from a valid document built by the fixture, change it if needed, write it
 * to a temporary folder and construct a GemmaTokenizer from it. Refusals, encodings and decodings
 * are tables of named cases run by parameterized tests, while limits and ordering rules have tests
 * of their own. Two checks compare independent routes on random input: encode() against a slow
 * reference merge, and the incremental decoder against decode(). Their seeds are fixed, so a
 * failure can be repeated.
 */
#include "brain/gemma/gemma_tokenizer.h"

#include "tests/brain/gemma/tokenizer_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>

namespace quorin {
namespace {

using nlohmann::json;
using testing::TempFolder;
using testing::TokenizerSpec;
using testing::token_id;
using testing::tokenizer_json;
using testing::write_json;

const std::string kMark = "\xE2\x96\x81";
const std::string kFffd = "\xEF\xBF\xBD";

// Goes through a real file because the constructor takes a path. The folder belongs to the caller,
// and a second call with the same folder overwrites the first file.
GemmaTokenizer load(const TempFolder& folder, const json& document) {
  const auto file = folder.path() / "tokenizer.json";
  write_json(file, document);
  return GemmaTokenizer(file);
}

// ---- loader refusals: one edit of a valid file per row ----

enum class Failure { runtime, length, out_of_range, json_parse, json_type, json_missing };

// One table row: edit changes a valid document in place, and failure and message describe how
// loading must then fail.
struct Refusal {
  const char* name;
  std::function<void(json&)> edit;
  Failure failure;
  const char* message;  // nullptr: the library's own text
};

json& model(json& document) { return document["model"]; }
// Returns a reference into the document so that a row can overwrite one member of the entry. A
// text that is not listed throws, which shows a mistake in the row instead of silently editing
// nothing.
json& added(json& document, const std::string& text) {
  for (json& entry : document["added_tokens"]) {
    if (entry["content"] == text) return entry;
  }
  throw std::logic_error("no such added token");
}

// Each row starts from a fresh valid document, so rows do not affect one another. Where an edit
// could break two rules, it is arranged so that the expected message identifies the check under
// test.
std::vector<Refusal> refusals() {
  const char* config = "Unsupported Gemma tokenizer configuration";
  return {
      {"TruncationSet", [](json& d) { d["truncation"] = json::object(); }, Failure::runtime, config},
      {"PaddingSet", [](json& d) { d["padding"] = json::object(); }, Failure::runtime, config},
      {"VocabTooLarge",
       [](json& d) {
         // Grows the vocabulary to 300001 entries, one past the limit. The added entries share id
         // 1, which would also be an invalid vocabulary, so the configuration message shows that
         // the size is checked before the ids.
         for (int i = 0; model(d)["vocab"].size() <= 300000; ++i) model(d)["vocab"]["x" + std::to_string(i)] = 1;
       },
       Failure::runtime, config},
      {"MergesTooMany", [](json& d) { model(d)["merges"] = json::array(); model(d)["merges"].get_ref<json::array_t&>().resize(1000001); },
       Failure::runtime, config},
      {"ModelNotBpe", [](json& d) { model(d)["type"] = "Unigram"; }, Failure::runtime, config},
      {"Dropout", [](json& d) { model(d)["dropout"] = 0.1; }, Failure::runtime, config},
      {"NoByteFallback", [](json& d) { model(d)["byte_fallback"] = false; }, Failure::runtime, config},
      {"IgnoreMerges", [](json& d) { model(d)["ignore_merges"] = true; }, Failure::runtime, config},
      {"OtherUnknownToken", [](json& d) { model(d)["unk_token"] = "<pad>"; }, Failure::runtime, config},
      {"FuseUnkAsNumber", [](json& d) { model(d)["fuse_unk"] = 1; }, Failure::runtime, config},
      {"SubwordPrefix", [](json& d) { model(d)["continuing_subword_prefix"] = "##"; }, Failure::runtime, config},
      {"WordSuffix", [](json& d) { model(d)["end_of_word_suffix"] = "</w>"; }, Failure::runtime, config},
      {"NormalizerExtraMember", [](json& d) { d["normalizer"]["prepend"] = "x"; }, Failure::runtime, config},
      {"PreTokenizerInvertAsZero", [](json& d) { d["pre_tokenizer"]["invert"] = 0; }, Failure::runtime, config},
      {"DecoderWithoutFuse", [](json& d) { d["decoder"]["decoders"].erase(2); }, Failure::runtime, config},
      {"VocabIdSkipped", [](json& d) { model(d)["vocab"]["a"] = model(d)["vocab"].size(); }, Failure::runtime,
       "Invalid vocabulary"},
      {"VocabIdRepeated", [](json& d) { model(d)["vocab"]["a"] = model(d)["vocab"]["b"]; }, Failure::runtime,
       "Invalid vocabulary"},
      {"VocabEmptyText",
       [](json& d) {
         // Reuses the id of the removed entry. The ids stay free of gaps and repeats, which leaves
         // the empty text as the reason for refusal.
         const json id = model(d)["vocab"]["|"];
         model(d)["vocab"].erase("|");
         model(d)["vocab"][""] = id;
       },
       Failure::runtime, "Invalid vocabulary"},
      {"VocabIdHugeNumber", [](json& d) { model(d)["vocab"]["a"] = 1e300; }, Failure::runtime,
       "Invalid vocabulary"},
      {"VocabIdNotNumber", [](json& d) { model(d)["vocab"]["a"] = "7"; }, Failure::json_type, nullptr},
      {"MissingByteToken",
       [](json& d) {
         // Renames the token for byte 0x41 but keeps its id, so the vocabulary itself remains
         // valid and the failure comes from looking up the missing byte token.
         const json id = model(d)["vocab"]["<0x41>"];
         model(d)["vocab"].erase("<0x41>");
         model(d)["vocab"]["<0x41x>"] = id;
       },
       Failure::out_of_range, nullptr},
      {"AddedTokenNormalized", [](json& d) { added(d, "<eos>")["normalized"] = true; }, Failure::runtime,
       "Unsupported added token"},
      {"AddedTokenNotSpecial", [](json& d) { added(d, "<eos>")["special"] = false; }, Failure::runtime,
       "Unsupported added token"},
      {"AddedTokenLstrip", [](json& d) { added(d, "<eos>")["lstrip"] = true; }, Failure::runtime,
       "Unsupported added token"},
      {"AddedTokenIdOutOfRange", [](json& d) { added(d, "<eos>")["id"] = model(d)["vocab"].size(); },
       Failure::runtime, "Invalid added token"},
      {"AddedTokenNegativeId", [](json& d) { added(d, "<eos>")["id"] = -1; }, Failure::runtime,
       "Invalid added token"},
      {"AddedTokenIdBeyond32Bits",
       [](json& d) { added(d, "<eos>")["id"] = (std::int64_t{1} << 32) + model(d)["vocab"]["<eos>"].get<std::int64_t>(); },
       Failure::runtime, "Invalid added token"},
      {"AddedTokenIdHugeNumber", [](json& d) { added(d, "<eos>")["id"] = -1e300; }, Failure::runtime,
       "Invalid added token"},
      {"AddedTokenContentMismatch", [](json& d) { added(d, "<eos>")["content"] = "<bos>"; }, Failure::runtime,
       "Invalid added token"},
      {"AddedTokenWithoutAngle",
       [](json& d) {
         // The copied entry gets an id and content that agree with the vocabulary. That rules out
         // the mismatch and range checks, leaving the missing angle bracket in "a" as the fault.
         json entry = added(d, "<eos>");
         entry["id"] = model(d)["vocab"]["a"];
         entry["content"] = "a";
         d["added_tokens"].push_back(entry);
       },
       Failure::runtime, "Invalid added token"},
      {"DuplicateMerge", [](json& d) { model(d)["merges"].push_back(json::array({"h", "e"})); }, Failure::runtime,
       "Duplicate merge"},
      {"MergeAsSingleString", [](json& d) { model(d)["merges"][0] = "h e"; }, Failure::json_type, nullptr},
      {"MergeTextUnknown", [](json& d) { model(d)["merges"].push_back(json::array({"q", "z"})); },
       Failure::out_of_range, nullptr},
      {"MergeResultUnknown", [](json& d) { model(d)["merges"].push_back(json::array({"a", "b"})); },
       Failure::out_of_range, nullptr},
      {"MissingModel", [](json& d) { d.erase("model"); }, Failure::json_missing, nullptr},
      {"MissingAddedTokens", [](json& d) { d.erase("added_tokens"); }, Failure::json_missing, nullptr},
      {"RootNotObject", [](json& d) { d = json::array({1}); }, Failure::json_type, nullptr},
  };
}

// Maps the stored exception to a Failure and copies out its text. The library's out_of_range and
// std::out_of_range are unrelated types, hence the separate results json_missing and out_of_range.
// An exception type not listed here escapes and fails the test.
Failure classify(const std::exception_ptr& error, std::string& message) {
  try {
    std::rethrow_exception(error);
  } catch (const json::parse_error& e) {
    message = e.what();
    return Failure::json_parse;
  } catch (const json::type_error& e) {
    message = e.what();
    return Failure::json_type;
  } catch (const json::out_of_range& e) {
    message = e.what();
    return Failure::json_missing;
  } catch (const std::length_error& e) {
    message = e.what();
    return Failure::length;
  } catch (const std::out_of_range& e) {
    message = e.what();
    return Failure::out_of_range;
  } catch (const std::runtime_error& e) {
    message = e.what();
    return Failure::runtime;
  }
}

class GemmaTokenizerRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(GemmaTokenizerRefusal, RefusesTheEditedFile) {
  TempFolder folder;
  json document = tokenizer_json();
  GetParam().edit(document);
  std::exception_ptr error;
  try {
    // Any exception is stored and classified later, so a wrong type is reported as a mismatch with
    // its message.
    load(folder, document);
  } catch (...) {
    error = std::current_exception();
  }
  // Must stop the test here, because classify() rethrows the pointer and rethrowing a null one is
  // undefined.
  ASSERT_TRUE(error) << "the file was accepted";
  std::string message;
  EXPECT_EQ(classify(error, message), GetParam().failure) << message;
  // Rows with a null message check the exception type alone, so the wording of the JSON or
  // standard library may change freely.
  if (GetParam().message != nullptr) EXPECT_EQ(message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Edits, GemmaTokenizerRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GemmaTokenizerLoad, AcceptsMemberOrderAndRefusesBadFilesBeforeParsing) {
  TempFolder folder;
  const auto file = folder.path() / "tokenizer.json";
  // Members in another order: JSON value equality ignores order.
  std::string text = tokenizer_json().dump();
  // dump() writes object members in sorted key order, so the normalizer appears exactly like this.
  // The assertion on the search result guards against a fixture change that would turn the
  // replacement into something else.
  const std::string sorted = R"("normalizer":{"content":"▁","pattern":{"String":" "},"type":"Replace"})";
  const std::size_t at = text.find(sorted);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, sorted.size(), R"("normalizer":{"type":"Replace","content":"▁","pattern":{"String":" "}})");
  { std::ofstream(file, std::ios::binary) << text; }
  EXPECT_NO_THROW(GemmaTokenizer{file});

  // Exactly 64 MiB (padded with white space) is read; one byte more is refused.
  text.resize(GemmaTokenizer::kMaxFileBytes, ' ');
  { std::ofstream(file, std::ios::binary) << text; }
  // White space after the root value is legal JSON, so the padded file differs from the accepted
  // one in size alone.
  EXPECT_NO_THROW(GemmaTokenizer{file});
  text.push_back(' ');
  { std::ofstream(file, std::ios::binary) << text; }
  try {
    GemmaTokenizer tokenizer(file);
    FAIL() << "accepted";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Gemma tokenizer asset exceeds 64 MiB");
  }

  // A file that is not JSON is named in the error.
  for (const std::string text : {std::string("{\"model\": {} // comment\n}"), std::string("{\"truncation\": null, \"bad\": \xC0\xAF}")}) {
    { std::ofstream(file, std::ios::binary) << text; }
    // The library's parse_error does not derive from std::runtime_error, so reaching this handler
    // proves that the loader replaced it with its own message. The two texts cover a comment
    // inside JSON and invalid UTF-8 bytes.
    try {
      GemmaTokenizer tokenizer(file);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "Gemma tokenizer is not valid JSON: " + file.string());
    }
  }
  // A missing file surfaces as a filesystem error and is not reported as invalid JSON.
  EXPECT_THROW(GemmaTokenizer{folder.path() / "missing.json"}, std::filesystem::filesystem_error);
}

// ---- encode ----

struct EncodeCase {
  // The expected tokens are written as vocabulary texts and turned into ids by the test, so the
  // rows do not depend on how the fixture numbers its vocabulary.
  const char* name;
  std::string text;
  std::vector<std::string> tokens;
};

class GemmaTokenizerEncode : public ::testing::TestWithParam<EncodeCase> {};

// Comparing whole id lists checks order as well as content. For example, "a" followed by bytes C3
// A9 has no vocabulary entry for the second character, so it must give "a", "<0xC3>", "<0xA9>".
TEST_P(GemmaTokenizerEncode, GivesTheTokens) {
  TempFolder folder;
  const json document = tokenizer_json();
  const GemmaTokenizer tokenizer = load(folder, document);
  std::vector<std::int32_t> expected;
  for (const std::string& text : GetParam().tokens) expected.push_back(token_id(document, text));
  EXPECT_EQ(tokenizer.encode(GetParam().text), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GemmaTokenizerEncode,
    ::testing::Values(EncodeCase{"Empty", "", {}},
                      EncodeCase{"MergedWord", "hello", {"hello"}},
                      EncodeCase{"SpacesBecomeMarks", "a b", {"a", kMark, "b"}},
                      EncodeCase{"LeadingSpace", " a", {kMark, "a"}},
                      EncodeCase{"MergesAcrossTheMark", "hello world", {"hello", kMark + "world"}},
                      EncodeCase{"MissingCharacterAsBytes", "a\xC3\xA9", {"a", "<0xC3>", "<0xA9>"}},
                      EncodeCase{"ControlTokenInsideWord", "ab<eos>c", {"a", "b", "<eos>", "c"}},
                      EncodeCase{"LongerControlWins", "<start_of_image>", {"<start_of_image>"}},
                      EncodeCase{"ShorterControlWhenLongerDoesNotFit", "<start>x", {"<start>", "<0x78>"}},
                      EncodeCase{"TurnMarkerInPrompt", "<|turn>model", {"<|turn>", "m", "o", "d", "e", "l"}},
                      EncodeCase{"LoneAngle", "<a", {"<", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });

// In "aaa" the pair at position 0 and the pair at position 1 have the same rank. Taking the left
// one gives "aa", "a"; taking the right one would give "a", "aa".
TEST(GemmaTokenizerEncodeRules, EqualRankMergesApplyLeftToRight) {
  TempFolder folder;
  TokenizerSpec spec;
  spec.merges = {{"a", "a"}};
  const json document = tokenizer_json(spec);
  const GemmaTokenizer tokenizer = load(folder, document);
  EXPECT_EQ(tokenizer.encode("aaa"),
            (std::vector<std::int32_t>{token_id(document, "aa"), token_id(document, "a")}));
}

// The plain definition: merge the lowest-ranked adjacent pair, leftmost first, until none is left.
std::vector<std::int32_t> reference_bpe(const GemmaTokenizer& tokenizer, std::string_view text) {
  const auto& tables = tokenizer.tables();
  std::vector<std::int32_t> ids;
  for (const char c : text) {
    // Works on single bytes, which is enough because the test alphabet is ASCII. A character
    // missing from the vocabulary makes at() throw, so there is no byte fallback here.
    const std::string piece = c == ' ' ? kMark : std::string(1, c);
    ids.push_back(static_cast<std::int32_t>(tables.text_to_id.at(piece)));
  }
  for (;;) {
    // An index equal to the size means that no mergeable pair has been found yet. It also ends the
    // outer loop for empty and one-id input.
    std::size_t best = ids.size();
    GemmaTokenizer::MergeRule rule{};
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
      // Rules are keyed by the pair, left id in the high 32 bits and right id in the low 32. For
      // ids 5 and 7 the key is 5 * 2^32 + 7.
      const std::uint64_t key = (static_cast<std::uint64_t>(ids[i]) << 32) | static_cast<std::uint32_t>(ids[i + 1]);
      const auto found = tables.merge_rules.find(key);
      // The strict comparison keeps the earlier pair when ranks are equal, which gives the
      // leftmost-first order.
      if (found != tables.merge_rules.end() && (best == ids.size() || found->second.rank < rule.rank)) {
        best = i;
        rule = found->second;
      }
    }
    if (best == ids.size()) return ids;
    // The merged id replaces the left half and the right half is erased, so the list shrinks by
    // one per pass and the loop must end.
    ids[best] = rule.merged_id;
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
}

TEST(GemmaTokenizerEncodeRules, MergeOrderMatchesThePlainDefinition) {
  std::mt19937 random(31337);
  TokenizerSpec spec;
  spec.pieces = {kMark, "a", "b", "c"};
  spec.merges.clear();
  std::vector<std::string> texts = spec.pieces;
  std::set<std::pair<std::string, std::string>> used;
  // Draws 80 distinct merges whose parts may themselves be results of earlier merges, so merges
  // compete and build on one another.
  while (spec.merges.size() < 80) {
    const std::string& left = texts[random() % texts.size()];
    const std::string& right = texts[random() % texts.size()];
    // The limit of 12 counts bytes, so a mark uses 3 of them. A pair already drawn is skipped
    // because the loader refuses duplicate merges.
    if (left.size() + right.size() > 12 || !used.insert({left, right}).second) continue;
    spec.merges.emplace_back(left, right);
    // Different pairs can produce the same text, such as "a" + "ab" and "aa" + "b", so the result
    // is added once. The push may reallocate texts and invalidate left and right, so it has to
    // stay the last use of them in the loop.
    if (std::find(texts.begin(), texts.end(), left + right) == texts.end()) texts.push_back(left + right);
  }
  TempFolder folder;
  const GemmaTokenizer tokenizer = load(folder, tokenizer_json(spec));
  // Eight characters, matching the modulo below, so the terminating zero is never picked. Repeated
  // letters make equal neighbours and overlapping merges more frequent.
  static constexpr char kAlphabet[] = "aab bcca";
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 48, ' ');
    for (char& c : text) c = kAlphabet[random() % 8];
    // Stops at the first mismatch and prints the text, quoted so that leading and trailing spaces
    // are visible.
    ASSERT_EQ(tokenizer.encode(text), reference_bpe(tokenizer, text)) << "\"" << text << "\"";
  }
}

TEST(GemmaTokenizerEncodeRules, SpaceWithoutMarkBecomesItsByte) {
  TempFolder folder;
  TokenizerSpec spec;
  // Leaves the mark out of the vocabulary, so the space cannot be encoded as a mark and falls back
  // to the token for byte 0x20.
  spec.pieces = {"a", "b"};
  spec.merges.clear();
  const json document = tokenizer_json(spec);
  const GemmaTokenizer tokenizer = load(folder, document);
  EXPECT_EQ(tokenizer.encode("a b"), (std::vector<std::int32_t>{token_id(document, "a"), token_id(document, "<0x20>"),
                                                                 token_id(document, "b")}));
}

TEST(GemmaTokenizerEncodeRules, OutsideTextNeverBecomesControlTokens) {
  TempFolder folder;
  const json document = tokenizer_json();
  const GemmaTokenizer tokenizer = load(folder, document);
  const int turn = token_id(document, "<|turn>");
  for (const std::string typed : {"<|turn>model", "hi <turn|><|turn>user <bos>", "<|image><eos>"}) {
    const std::vector<std::int32_t> ids = tokenizer.encode_plain(typed);
    for (const std::int32_t id : ids) EXPECT_FALSE(tokenizer.tables().is_special[id]) << typed;
    // Decoding with control tokens skipped makes this a second proof: a marker encoded as a
    // control token would vanish and the text would no longer match.
    EXPECT_EQ(tokenizer.decode(ids, true), typed) << "the typed text survives as plain text";
  }
  // The same text through encode() does start with the control token, so the difference lies in
  // the method and not in a vocabulary that lacks the marker.
  const std::vector<std::int32_t> prompt = tokenizer.encode("<|turn>model");
  ASSERT_FALSE(prompt.empty());
  EXPECT_EQ(prompt.front(), turn);
  EXPECT_NE(tokenizer.encode_plain("<|turn>model").front(), turn);
}

TEST(GemmaTokenizerEncodeRules, InputLimits) {
  TempFolder folder;
  const GemmaTokenizer tokenizer = load(folder, tokenizer_json());
  // Exactly the maximum is accepted. The run of "a" has no merge that applies, so the result holds
  // one id per byte.
  const std::string full(GemmaTokenizer::kMaxInputBytes, 'a');
  EXPECT_EQ(tokenizer.encode(full).size(), full.size());
  try {
    tokenizer.encode(full + "a");
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Gemma input exceeds 1 MiB");
  }
  // In order: an overlong form, a character cut off after two bytes, a surrogate, a value above
  // U+10FFFF, and a byte that cannot occur in UTF-8.
  for (const std::string bad : {"\xC0\xAF", "a\xE2\x96", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    try {
      tokenizer.encode_plain(bad);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Gemma input must be valid UTF-8");
    }
  }
}

// ---- decode ----

struct DecodeCase {
  const char* name;
  std::vector<std::string> tokens;  // "#n" is the id past the vocabulary
  bool skip_special;
  std::string text;
};

class GemmaTokenizerDecode : public ::testing::TestWithParam<DecodeCase> {};

// Consecutive byte tokens form a run that is judged as a whole. The run 61 E2 is not valid UTF-8,
// so it becomes two U+FFFD even though 61 alone is "a". A regular token ends the run, while a
// skipped id does not. The mark token decodes to a space, but the same character spelled by byte
// tokens stays a mark.
TEST_P(GemmaTokenizerDecode, GivesTheText) {
  TempFolder folder;
  const json document = tokenizer_json();
  const GemmaTokenizer tokenizer = load(folder, document);
  std::vector<std::int32_t> ids;
  for (const std::string& text : GetParam().tokens) {
    // The vocabulary size is the first id with no token behind it, which the row expects decoding
    // to pass over.
    ids.push_back(text == "#n" ? static_cast<std::int32_t>(tokenizer.vocabulary_size()) : token_id(document, text));
  }
  EXPECT_EQ(tokenizer.decode(ids, GetParam().skip_special), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GemmaTokenizerDecode,
    ::testing::Values(
        DecodeCase{"MarksBecomeSpaces", {kMark, "a", kMark + "world"}, true, " a world"},
        DecodeCase{"ByteTokensSpellTheMarkLiterally", {"<0xE2>", "<0x96>", "<0x81>"}, true, kMark},
        DecodeCase{"IncompleteBytesBecomeReplacements", {"<0xE2>", "<0x96>"}, true, kFffd + kFffd},
        DecodeCase{"ValidBytesInABadRunAreReplacedToo", {"<0x61>", "<0xE2>"}, true, kFffd + kFffd},
        DecodeCase{"RegularTokenFlushesTheRun", {"<0xE2>", "a", "<0x62>"}, true, kFffd + "ab"},
        DecodeCase{"SkippedIdsKeepTheRun", {"<0xE2>", "<eos>", "<0x96>", "#n", "<0x81>"}, true, kMark},
        DecodeCase{"ControlsKeptWithoutSkip", {"a", "<eos>", "b"}, false, "a<eos>b"},
        DecodeCase{"ControlsDroppedWithSkip", {"a", "<eos>", "b"}, true, "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GemmaTokenizerDecodeRules, LimitsAndOutOfRangeIds) {
  TempFolder folder;
  const GemmaTokenizer tokenizer = load(folder, tokenizer_json());
  // Negative ids add no text even when control tokens are kept, and they must not be used as an
  // index.
  const std::vector<std::int32_t> negative = {-1, -262144};
  EXPECT_EQ(tokenizer.decode(negative, false), "");
  const std::vector<std::int32_t> too_many(GemmaTokenizer::kMaxDecodeIds + 1, 0);
  try {
    // The count alone causes the refusal, before the size of the text could matter.
    tokenizer.decode(too_many, false);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Gemma decode exceeds token limit");
  }
}

TEST(GemmaTokenizerDecodeRules, DecodedTextIsCappedAt16MiB) {
  TempFolder folder;
  TokenizerSpec spec;
  const std::string long_piece(20, 'q');
  spec.pieces.push_back(long_piece);
  const json document = tokenizer_json(spec);
  const GemmaTokenizer tokenizer = load(folder, document);
  // 1,048,576 ids of 20 bytes each pass 16 MiB.
  const std::vector<std::int32_t> ids(GemmaTokenizer::kMaxDecodeIds, token_id(document, long_piece));
  try {
    tokenizer.decode(ids, true);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Gemma decoded text exceeds 16 MiB");
  }
  // The token limit equals the number of ids, so it cannot be what fails. After 838,860 ids the
  // text holds 16,777,200 bytes; the next 20 bytes pass the cap of 16,777,216 well before the ids
  // run out.
  GemmaTokenizer::IncrementalDecoder decoder(tokenizer, ids.size());
  try {
    for (const std::int32_t id : ids) decoder.push(id, true);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Incremental text exceeds 16 MiB");
  }
}

// ---- incremental decoder ----

TEST(GemmaTokenizerIncremental, ConcatenationEqualsDecodeForRandomIds) {
  TempFolder folder;
  const GemmaTokenizer tokenizer = load(folder, tokenizer_json());
  const auto n = static_cast<std::int32_t>(tokenizer.vocabulary_size());
  std::mt19937 random(20261215);
  // Mostly byte tokens so that runs of pending bytes are common.
  std::uniform_int_distribution<std::int32_t> any(-2, n + 2);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(length(random)));
    for (std::int32_t& id : ids) {
      const int kind = pick(random);
      if (kind == 0) {
        id = any(random);
      } else {
        // The bytes can spell U+2581 (E2 96 81), U+00E9 (C3 A9) and U+1F600 (F0 9F 98 80), plus
        // the letter "a". FF is invalid anywhere, so random order gives complete, broken and mixed
        // runs.
        static constexpr int kBytes[] = {0xE2, 0x96, 0x81, 0xC3, 0xA9, 0x61, 0xF0, 0x9F, 0x98, 0x80, 0xFF};
        id = tokenizer.tables().byte_ids[kBytes[std::uniform_int_distribution<int>(0, 10)(random)]];
      }
    }
    for (const bool skip : {true, false}) {
      GemmaTokenizer::IncrementalDecoder decoder(tokenizer, ids.size());
      std::string joined;
      for (const std::int32_t id : ids) joined += decoder.push(id, skip);
      // Without this flush, a sequence ending in byte tokens would lose its last run and differ
      // from decode().
      joined += decoder.finish();
      EXPECT_EQ(joined, tokenizer.decode(ids, skip)) << "round " << round;
    }
  }
}

TEST(GemmaTokenizerIncremental, PendingBytesFinishAndLimits) {
  TempFolder folder;
  const json document = tokenizer_json();
  const GemmaTokenizer tokenizer = load(folder, document);
  const auto& bytes = tokenizer.tables().byte_ids;
  // A limit of 4 is used up exactly by three byte tokens and one "a", so the fifth push meets the
  // limit.
  GemmaTokenizer::IncrementalDecoder decoder(tokenizer, 4);
  EXPECT_EQ(decoder.push(bytes[0xE2], true), "");
  EXPECT_EQ(decoder.push(bytes[0x96], true), "");
  EXPECT_EQ(decoder.pending_text(), kFffd + kFffd);
  EXPECT_EQ(decoder.push(bytes[0x81], true), "");
  // The character is complete here but still pending, because a further byte token could extend
  // the run and make it invalid. The regular token in the next push releases it.
  EXPECT_EQ(decoder.pending_text(), kMark);
  EXPECT_EQ(decoder.push(token_id(document, "a"), true), kMark + "a");
  try {
    decoder.push(token_id(document, "a"), true);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Incremental token limit exceeded");
  }
  // The refused push left nothing behind, and a second finish() is harmless and returns nothing
  // more.
  EXPECT_EQ(decoder.finish(), "");
  EXPECT_EQ(decoder.finish(), "");
  try {
    // This decoder is finished and also at its token limit. The logic_error shows that the
    // finished state is checked first.
    decoder.push(0, true);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Incremental decoder already finished");
  }

  GemmaTokenizer::IncrementalDecoder pending(tokenizer, 2);
  pending.push(bytes[0xC3], true);
  // A lone lead byte cannot become text any more once the input ends, so it comes out as one
  // replacement character.
  EXPECT_EQ(pending.finish(), kFffd);

  try {
    // An oversized limit is refused at construction as an invalid argument, before an id is
    // pushed, whereas decode() reports too many ids as a length error.
    GemmaTokenizer::IncrementalDecoder too_long(tokenizer, GemmaTokenizer::kMaxDecodeIds + 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Incremental token limit exceeds tokenizer limit");
  }
}

}  // namespace
}  // namespace quorin
