/*
 * Turns text into token ids and back by byte-level pair merging, and builds the id sequence of a
 * recognition prompt around the audio placeholders. The constructor reads the vocabulary, then the
 * added tokens, then the merges into lookup tables, which the const methods afterwards only read.
 * Encoding cuts the text into pieces and merges each one on its own, while decoding joins the
 * stored bytes of all ids before it looks at characters. The prompt is built from two encodings
 * and a fixed frame of ids. The constructor does not check the tables against a model's vocabulary
 * size; require_model_ids does, so it belongs between loading and use.
 */
#include "asr/frontend/qwen_tokenizer.h"

#include <unicode/ubrk.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "asr/frontend/utf8_text.h"
#include "platform/file_fault.h"

namespace quorin {
namespace {

// The prompt inserts these by number and never looks up their text, so require_model_ids has to
// confirm that the loaded files name each of them.
constexpr std::int32_t kImStart = 151644;
constexpr std::int32_t kImEnd = 151645;
constexpr std::int32_t kNewline = 198;
constexpr std::int32_t kSystem = 8948;
constexpr std::int32_t kUser = 872;
constexpr std::int32_t kAssistant = 77091;
constexpr std::int32_t kAudioStart = 151669;
constexpr std::int32_t kAudioEnd = 151670;
constexpr std::int32_t kAudioPad = 151676;
constexpr std::int32_t kTranscriptStart = 151704;
// Must match the ids recognition_prompt adds itself: 3 before the context, 6 before the audio, 6
// after it and the closing kTranscriptStart.
constexpr std::uint64_t kFixedPromptIds = 16;
// The id table is dense, so this also caps its length at 1000001 entries, however large an id a
// file holds.
constexpr std::uint64_t kMaxVocabularyId = 1000000;

// GPT-2's byte-to-character table: printable Latin-1 bytes stand for
// themselves, the rest for U+0100 onwards in byte order.
std::vector<std::string> make_byte_table() {
  std::vector<std::string> table(256);
  char32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    // The counter moves only for bytes that do not stand for themselves. Bytes 0 to 32 are the
    // first 33 of these, so line feed (10) becomes U+010A and space (32) becomes U+0120; no symbol
    // contains a plain space.
    const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    asr::append_utf8(table[b], self ? static_cast<char32_t>(b) : next++);
  }
  return table;
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// Boundaries of the composed character sequences of a UTF-16 text: a base
// character stays with its combining marks and a surrogate pair stays whole.
std::vector<std::int32_t> character_boundaries(const std::u16string& text) {
  std::vector<std::int32_t> bounds;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, BreakIteratorCloser> it(
      ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                static_cast<std::int32_t>(text.size()), &status));
  if (U_FAILURE(status)) throw std::runtime_error("character segmentation failed");
  // Both ends of the text are included, so n sequences give n + 1 bounds: e, a combining accent
  // and a give 0, 2, 3. An empty text gives the single bound 0.
  for (std::int32_t b = ubrk_first(it.get()); b != UBRK_DONE; b = ubrk_next(it.get())) bounds.push_back(b);
  return bounds;
}

std::string utf16_slice_to_utf8(const std::u16string& text, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    char32_t p = text[i];
    // A pair is joined only when both halves lie inside the slice, so the slice ends must not fall
    // between them. Cuts at character boundaries keep to this.
    if (p >= 0xD800 && p <= 0xDBFF && i + 1 < end && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      p = 0x10000 + ((p - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    asr::append_utf8(out, p);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would wrap for a shorter s and substr would
  // throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// What keeps a tokenizer file that is there from being read (a folder, a FIFO, which an
// ordinary open would wait on forever), after its path; empty when nothing does.
std::string unreadable(const std::string& path) {
  const std::string fault = platform::file_fault(path);
  return fault.empty() ? fault : path + ": " + fault;
}

// A tokenizer file's JSON; a damaged file is named in the error.
nlohmann::json parse_file(std::ifstream& in, const std::string& path) {
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument(path + " is not valid JSON");
  }
}

}  // namespace

QwenTokenizer::QwenTokenizer(const std::string& model_folder, std::uint64_t text_budget, std::uint64_t token_budget)
    : text_budget_(text_budget), token_budget_(token_budget), byte_table_(make_byte_table()) {
  if (text_budget == 0 || token_budget == 0) throw std::invalid_argument("zero tokenizer budget");
  // The inverse of byte_table_, needed only while id_table_ is filled. The 256 symbols are
  // distinct, so no byte is lost.
  std::unordered_map<std::string, unsigned char> byte_of;
  for (int b = 0; b < 256; ++b) byte_of.emplace(byte_table_[b], static_cast<unsigned char>(b));

  // Holds one text per id, the last one given. The added tokens are read after the vocabulary and
  // so replace its text where they share an id.
  std::unordered_map<std::uint32_t, std::string> names;
  vocabulary_file_ = model_folder + "/vocab.json";
  {
    if (std::string fault = unreadable(vocabulary_file_); !fault.empty()) {
      throw std::runtime_error("missing tokenizer asset: " + fault);
    }
    std::ifstream in(vocabulary_file_, std::ios::binary);
    if (!in) throw std::runtime_error("missing tokenizer asset: " + vocabulary_file_);
    const nlohmann::json vocab = parse_file(in, vocabulary_file_);
    if (!vocab.is_object()) throw std::invalid_argument("invalid vocabulary: " + vocabulary_file_);
    for (const auto& [text, value] : vocab.items()) {
      if (!value.is_number_integer()) throw std::invalid_argument("invalid vocabulary id: " + vocabulary_file_);
      add_token(text, value.get<std::int64_t>(), names, vocabulary_file_);
    }
  }
  {
    const std::string path = model_folder + "/tokenizer_config.json";
    if (std::string fault = unreadable(path); !fault.empty()) throw std::runtime_error("missing tokenizer asset: " + fault);
    std::ifstream in(path, std::ios::binary);
    // The configuration is optional: if it cannot be opened, loading goes on without added tokens,
    // whereas vocab.json and merges.txt are required.
    if (in) {
      const nlohmann::json config = parse_file(in, path);
      if (config.is_object() && config.contains("added_tokens_decoder")) {
        const nlohmann::json& added = config.at("added_tokens_decoder");
        if (!added.is_object()) throw std::invalid_argument(path + ": added_tokens_decoder is not an object");
        for (const auto& [key, entry] : added.items()) {
          std::int64_t id = -1;
          const auto end = key.data() + key.size();
          const auto read = std::from_chars(key.data(), end, id);
          // An entry that is not an object gets the same end iterator as one without the key, so a
          // single test below covers both.
          const auto content = entry.is_object() ? entry.find("content") : entry.end();
          // The whole key has to be a number: for "12a" parsing succeeds but stops before the end.
          // A negative number passes here and is refused by add_token.
          if (read.ec != std::errc() || read.ptr != end || content == entry.end() || !content->is_string()) {
            throw std::invalid_argument(path + ": an added token needs a numeric id and a text content");
          }
          add_token(content->get<std::string>(), id, names, path);
        }
      }
    }
  }

  std::uint32_t largest = 0;
  for (const auto& [id, text] : names) largest = std::max(largest, id);
  id_table_.assign(names.empty() ? 0 : static_cast<std::size_t>(largest) + 1, std::string());
  // An empty text in id_table_ can mean an unused id or a control token; this flag tells the two
  // apart.
  has_id_.assign(id_table_.size(), false);
  for (const auto& [id, text] : names) has_id_[id] = true;
  for (const auto& [id, text] : names) {
    std::string& entry = id_table_[id];
    // Control tokens keep an empty entry, which is how decode leaves them out of the text.
    if (text.size() >= 2 && starts_with(text, "<|") && ends_with(text, "|>")) continue;
    // Such a tag is kept as written. Read as byte symbols, an é inside it would become the single
    // byte 0xE9.
    if (starts_with(text, "<") && ends_with(text, ">") && text.find('|') == std::string::npos) {
      entry = text;
      continue;
    }
    const std::u16string units = asr::utf8_to_utf16_checked(text);
    const std::vector<std::int32_t> bounds = character_boundaries(units);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      const std::string sequence = utf16_slice_to_utf8(units, bounds[k], bounds[k + 1]);
      // Undoes the byte table, so U+0120 followed by a is stored as a space and a. A sequence that
      // is no byte symbol keeps its own UTF-8. An entry may hold only part of a character.
      const auto byte = byte_of.find(sequence);
      if (byte != byte_of.end()) {
        entry.push_back(static_cast<char>(byte->second));
      } else {
        entry += sequence;
      }
    }
  }

  if (std::string fault = unreadable(model_folder + "/merges.txt"); !fault.empty()) {
    throw std::runtime_error("missing BPE merges: " + fault);
  }
  std::ifstream merges(model_folder + "/merges.txt", std::ios::binary);
  if (!merges) throw std::runtime_error("missing BPE merges: " + model_folder + "/merges.txt");
  std::string line;
  std::uint64_t index = 0;
  // The rank is the line's index, with skipped lines counted too. The gaps do not matter, since
  // ranks are only compared and a lower one merges first.
  for (; std::getline(merges, line); ++index) {
    // Left in place, the carriage return would become part of the right symbol and the pair would
    // never match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    // The line itself is the key that encode_piece rebuilds as left, space, right, so it must hold
    // exactly one space. A repeated pair takes the rank of its last line.
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) continue;
    merge_ranks_[line] = index;
  }
  if (merge_ranks_.empty()) throw std::invalid_argument("empty BPE merges: " + model_folder + "/merges.txt");
}

void QwenTokenizer::require_model_ids(std::int32_t model_vocabulary) const {
  const std::string lead = vocabulary_file_ + " does not cover the model's token ids: ";
  // Valid ids run from 0 to model_vocabulary - 1. A negative size is raised to 0 first, since the
  // cast would make it huge and skip the loop. Unused ids past the limit are accepted.
  for (std::size_t id = static_cast<std::size_t>(std::max(model_vocabulary, 0)); id < id_table_.size(); ++id) {
    if (!id_table_[id].empty() || has_id_[id]) {
      throw std::invalid_argument(lead + "token id " + std::to_string(id) + " is beyond the model's " +
                                  std::to_string(model_vocabulary));
    }
  }
  for (const std::int32_t id : {kImStart, kImEnd, kNewline, kSystem, kUser, kAssistant, kAudioStart, kAudioEnd,
                                kAudioPad, kTranscriptStart}) {
    if (static_cast<std::size_t>(id) >= has_id_.size() || !has_id_[static_cast<std::size_t>(id)]) {
      throw std::invalid_argument(lead + "the prompt's token id " + std::to_string(id) + " is missing");
    }
  }
  // Every byte has its own symbol, so that any text can be encoded.
  for (int b = 0; b < 256; ++b) {
    if (vocabulary_.find(byte_table_[static_cast<std::size_t>(b)]) == vocabulary_.end()) {
      throw std::invalid_argument(lead + "the symbol of byte " + std::to_string(b) + " is missing");
    }
  }
}

void QwenTokenizer::add_token(const std::string& text, std::int64_t id,
                              std::unordered_map<std::uint32_t, std::string>& names, const std::string& file) {
  // The range is checked before the casts below narrow the id. If one text comes with two ids,
  // encode uses the later one, while both still decode to it.
  if (id < 0 || id > static_cast<std::int64_t>(kMaxVocabularyId)) throw std::invalid_argument("invalid vocabulary id: " + file);
  vocabulary_[text] = static_cast<std::int32_t>(id);
  names[static_cast<std::uint32_t>(id)] = text;
}

std::vector<std::int32_t> QwenTokenizer::encode(std::string_view utf8) const {
  // The budget counts UTF-8 bytes, not characters. Malformed UTF-8 throws from the conversion
  // below, and text spelled like a control token is merged like any other.
  if (utf8.size() > text_budget_) throw std::length_error("text budget exceeded");
  const std::u16string units = asr::utf8_to_utf16_checked(utf8);
  std::vector<std::int32_t> out;
  if (units.empty()) return out;
  const std::vector<std::int32_t> bounds = character_boundaries(units);

  // Units: tab, line feed and carriage return alone (a CR LF pair as one),
  // otherwise the composed sequence. A one-character space, tab or line feed
  // closes the piece before it.
  std::size_t piece_start = 0;
  std::size_t b = 0;  // index into bounds of the current position
  std::size_t pos = 0;
  // For "hi there" the space at 2 closes "hi", and the rest becomes " there": a separator opens
  // the next piece. Two spaces in a row give a piece of one space, then a piece starting with the
  // second.
  while (pos < units.size()) {
    while (b < bounds.size() && static_cast<std::size_t>(bounds[b]) <= pos) ++b;
    const char16_t c = units[pos];
    std::size_t unit_end;
    if (c == u'\r' && pos + 1 < units.size() && units[pos + 1] == u'\n') {
      unit_end = pos + 2;
    } else if (c == u'\t' || c == u'\n' || c == u'\r') {
      unit_end = pos + 1;
    } else {
      // The index b now points at the first boundary beyond pos. It only moves forward, so the
      // scan passes over the bounds once.
      unit_end = b < bounds.size() ? static_cast<std::size_t>(bounds[b]) : units.size();
    }
    // A lone carriage return, a CR LF pair and a space carrying a combining mark do not split;
    // they stay in the current piece.
    const bool splits = unit_end == pos + 1 && (c == u' ' || c == u'\t' || c == u'\n');
    if (splits && pos > piece_start) {
      encode_piece(utf16_slice_to_utf8(units, piece_start, pos), out);
      piece_start = pos;
    }
    pos = unit_end;
  }
  if (pos > piece_start) encode_piece(utf16_slice_to_utf8(units, piece_start, pos), out);
  return out;
}

void QwenTokenizer::encode_piece(std::string_view piece, std::vector<std::int32_t>& out) const {
  std::vector<std::string> symbols;
  symbols.reserve(piece.size());
  // Merging starts from one symbol per byte, not per character, so é enters as two. The unsigned
  // cast keeps bytes above 127 from becoming negative indexes.
  for (char byte : piece) symbols.push_back(byte_table_[static_cast<unsigned char>(byte)]);
  std::string key;
  while (symbols.size() >= 2) {
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    // The size serves as the mark for no known pair, which ends the merging.
    std::size_t best_at = symbols.size();
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
      const auto rank = merge_ranks_.find(key);
      if (rank != merge_ranks_.end() && rank->second < best) {
        best = rank->second;
        best_at = i;
      }
    }
    if (best_at == symbols.size()) break;
    const std::string left = symbols[best_at];
    const std::string right = symbols[best_at + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size();) {
      // One round replaces every occurrence of the chosen pair, left to right without overlap: l o
      // w l o becomes lo w lo, and a a a becomes aa a.
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(std::move(symbols[i]));
        ++i;
      }
    }
    symbols = std::move(merged);
  }
  for (const std::string& symbol : symbols) {
    const auto id = vocabulary_.find(symbol);
    if (id == vocabulary_.end()) continue;
    // The output is shared by all pieces of one encode call, so the limit holds for the whole
    // text; exactly token_budget_ ids still pass.
    if (out.size() >= token_budget_) throw std::length_error("token budget exceeded");
    out.push_back(id->second);
  }
}

std::string QwenTokenizer::decode(const std::int32_t* ids, std::size_t count) const {
  if (count > token_budget_) throw std::length_error("token budget exceeded");
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    // Ids outside the table add nothing and raise no error.
    if (ids[i] < 0 || static_cast<std::size_t>(ids[i]) >= id_table_.size()) continue;
    bytes += id_table_[static_cast<std::size_t>(ids[i])];
  }
  // Repair has to wait until all bytes are joined, because a character can be spread over several
  // tokens whose parts would each be malformed alone.
  const std::u32string points = asr::utf8_repaired_code_points(bytes);
  // This white-space set has no line breaks, so a newline at either end stays and stops the
  // trimming there.
  std::size_t begin = 0, end = points.size();
  while (begin < end && asr::is_white_space(points[begin])) ++begin;
  while (end > begin && asr::is_white_space(points[end - 1])) --end;
  return asr::code_points_to_utf8(std::u32string_view(points).substr(begin, end - begin));
}

RecognitionPrompt QwenTokenizer::recognition_prompt(std::uint64_t audio_count, std::string_view context,
                                                    const std::optional<std::string>& language) const {
  if (audio_count > token_budget_) throw std::length_error("audio token budget exceeded");
  const std::vector<std::int32_t> context_ids = encode(context);
  std::vector<std::int32_t> language_ids;
  if (language) {
    // The prefix adds 9 bytes, so a language just within the budget passes here and is refused by
    // encode: with a budget of 100, 95 bytes become 104.
    if (language->size() > text_budget_) throw std::length_error("language budget exceeded");
    language_ids = encode("language " + *language);
  }
  // With 100 audio positions, 5 context ids and 3 language ids the total is 16 + 100 + 5 + 3 =
  // 124.
  const std::uint64_t total = kFixedPromptIds + audio_count + context_ids.size() + language_ids.size();
  if (token_budget_ < kFixedPromptIds || total > token_budget_) throw std::length_error("prompt budget exceeded");

  RecognitionPrompt prompt;
  std::vector<std::int32_t>& ids = prompt.ids;
  ids.reserve(total);
  ids.insert(ids.end(), {kImStart, kSystem, kNewline});
  ids.insert(ids.end(), context_ids.begin(), context_ids.end());
  ids.insert(ids.end(), {kImEnd, kNewline, kImStart, kUser, kNewline, kAudioStart});
  // The audio range is half-open and starts after 9 fixed ids and the context: with 5 context ids
  // and 100 placeholders it is 14 to 114.
  prompt.audio_begin = ids.size();
  ids.insert(ids.end(), audio_count, kAudioPad);
  prompt.audio_end = ids.size();
  ids.insert(ids.end(), {kAudioEnd, kImEnd, kNewline, kImStart, kAssistant, kNewline});
  // Without a language nothing is added here, and kTranscriptStart directly follows the
  // assistant's newline.
  ids.insert(ids.end(), language_ids.begin(), language_ids.end());
  ids.push_back(kTranscriptStart);
  return prompt;
}

}  // namespace quorin
