/*
 * Loads a byte-fallback BPE tokenizer from its JSON file and converts between text and ids.
 * Loading accepts one exact configuration, because the space replacement, byte fallback and
 * decoding order are written into the code here. Encoding cuts the text at special markers and
 * merges each stretch between them on its own. Decoding collects byte tokens until a text token or
 * the end arrives, then renders them together. The tables are constant after loading and are
 * shared by a tokenizer and its incremental decoders.
 */
#include "brain/gemma/gemma_tokenizer.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <queue>
#include <stdexcept>

namespace quorin {
namespace {

using nlohmann::json;

constexpr std::string_view kSpaceMark = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kMaxVocabulary = 300000;
constexpr std::size_t kMaxMerges = 1000000;

// Length of the strict UTF-8 character at text[i], or 0 when it is not one.
std::size_t utf8_char_length(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte has a narrowed range. E0 and F0 raise the lower bound to refuse overlong
  // forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to stay within U+10FFFF.
  // The leads C0, C1 and F5 upward fall through to 0.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

const json& normalizer_config() {
  static const json value = json::parse(R"({"type":"Replace","pattern":{"String":" "},"content":"\u2581"})");
  return value;
}

const json& pre_tokenizer_config() {
  static const json value =
      json::parse(R"({"type":"Split","pattern":{"String":" "},"behavior":"MergedWithPrevious","invert":false})");
  return value;
}

const json& decoder_config() {
  static const json value = json::parse(
      R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},)"
      R"({"type":"ByteFallback"},{"type":"Fuse"}]})");
  return value;
}

[[noreturn]] void unsupported() { throw std::runtime_error("Unsupported Gemma tokenizer configuration"); }

// Any difference from the expected settings is refused, since the encoder would otherwise run and
// produce other ids than the file describes. A missing key throws from `at`, so `truncation` and
// the other null settings must be present and null.
void check_configuration(const json& root, const json& model) {
  if (!root.at("truncation").is_null()) unsupported();
  if (!root.at("padding").is_null()) unsupported();
  const json& vocab = model.at("vocab");
  if ((vocab.is_object() || vocab.is_array()) && vocab.size() > kMaxVocabulary) unsupported();
  const json& merges = model.at("merges");
  if ((merges.is_object() || merges.is_array()) && merges.size() > kMaxMerges) unsupported();
  if (model.at("type") != "BPE") unsupported();
  if (!model.at("dropout").is_null()) unsupported();
  if (model.at("byte_fallback") != true) unsupported();
  if (model.at("ignore_merges") != false) unsupported();
  if (model.at("unk_token") != "<unk>") unsupported();
  if (model.at("fuse_unk") != true) unsupported();
  if (!model.at("continuing_subword_prefix").is_null()) unsupported();
  if (!model.at("end_of_word_suffix").is_null()) unsupported();
  if (root.at("normalizer") != normalizer_config()) unsupported();
  if (root.at("pre_tokenizer") != pre_tokenizer_config()) unsupported();
  if (root.at("decoder") != decoder_config()) unsupported();
}

// Builds the vocabulary spelling of a byte token with two upper-case hex digits: 10 gives
// "<0x0A>".
std::string byte_token_text(unsigned value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "<0x";
  text.push_back(kHex[value >> 4]);
  text.push_back(kHex[value & 15]);
  text.push_back('>');
  return text;
}

std::shared_ptr<const GemmaTokenizer::Tables> load_tables(const std::filesystem::path& file,
                                                          const GemmaTokenizer::Checkpoint& checkpoint) {
  // The parse is one call; the tables after it take as long again and are built in steps.
  const auto step = [&checkpoint](std::size_t entry) {
    if (checkpoint && entry % 16384 == 0) checkpoint();
  };
  const std::uintmax_t size = std::filesystem::file_size(file);
  if (size > GemmaTokenizer::kMaxFileBytes) throw std::length_error("Gemma tokenizer asset exceeds 64 MiB");
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw std::runtime_error("Cannot open Gemma tokenizer");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read, as when the file shrinks after its size was taken, is refused before parsing.
  if (stream.gcount() != static_cast<std::streamsize>(bytes.size())) {
    throw std::runtime_error("Cannot open Gemma tokenizer");
  }

  const json root = json::parse(bytes, nullptr, true, false);
  // Frees the raw file text, up to 64 MiB, before the tables are built.
  bytes = std::string();
  step(0);
  const json& model = root.at("model");
  check_configuration(root, model);

  auto tables = std::make_shared<GemmaTokenizer::Tables>();
  const auto& vocab = model.at("vocab").get_ref<const json::object_t&>();
  const std::size_t n = vocab.size();
  std::size_t counted = 0;
  // An empty string marks an id not yet assigned, which is why empty vocabulary texts are refused
  // below.
  tables->id_to_text.assign(n, std::string());
  tables->id_to_byte.assign(n, -1);
  tables->is_special.assign(n, 0);
  for (const auto& [text, value] : vocab) {
    step(++counted);
    // A fraction converts by truncation; one beyond every id would not convert at all.
    if (value.is_number_float() && !(value.get<double>() > -1.0 && value.get<double>() < static_cast<double>(n))) {
      throw std::runtime_error("Invalid vocabulary");
    }
    // A negative integer wraps to a huge value and fails the range test. As n entries must take n
    // different ids below n, the ids end up as exactly 0 to n-1: with three entries, ids 0, 1, 1
    // fail at the second 1.
    const auto id = value.get<std::uint64_t>();
    if (id >= n || !tables->id_to_text[id].empty() || text.empty()) {
      throw std::runtime_error("Invalid vocabulary");
    }
    tables->id_to_text[id] = text;
  }

  tables->text_to_id.reserve(n);
  for (std::size_t id = 0; id < n; ++id) {
    step(id + 1);
    const std::string& text = tables->id_to_text[id];
    // Valid vocabulary text, together with render_pending, keeps all decoded output valid UTF-8.
    if (!is_strict_utf8(text)) throw std::runtime_error("Invalid vocabulary text");
    tables->text_to_id.emplace(std::string_view(text), static_cast<std::uint32_t>(id));
  }

  // `at` throws when one of the 256 byte tokens is missing, so the encoder can spell any character
  // the vocabulary lacks.
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint32_t id = tables->text_to_id.at(byte_token_text(b));
    tables->byte_ids[b] = static_cast<std::int32_t>(id);
    tables->id_to_byte[id] = static_cast<std::int32_t>(b);
  }

  for (const json& entry : root.at("added_tokens")) {
    // encode matches markers literally in the raw text, so it can't honour normalizing, whole-word
    // matching or the stripping of neighbouring spaces.
    if (entry.at("normalized") != false || entry.at("single_word") != false || entry.at("lstrip") != false ||
        entry.at("rstrip") != false || entry.at("special") != true) {
      throw std::runtime_error("Unsupported added token");
    }
    const json& id_value = entry.at("id");
    // Range first: a number beyond 32 bits would otherwise wrap onto a real id (or not convert).
    if (id_value.is_number() && !(id_value.get<double>() > -1.0 && id_value.get<double>() < static_cast<double>(n))) {
      throw std::runtime_error("Invalid added token");
    }
    const auto id = id_value.get<std::int32_t>();
    if (id < 0 || static_cast<std::size_t>(id) >= n) throw std::runtime_error("Invalid added token");
    const std::string& text = tables->id_to_text[static_cast<std::size_t>(id)];
    // The content must agree with the vocabulary entry of the same id. It must also begin with
    // '<', because encode looks for markers only at that character.
    if (entry.at("content") != json(text) || text.front() != '<') throw std::runtime_error("Invalid added token");
    tables->special_ids.push_back(static_cast<std::uint32_t>(id));
    tables->is_special[static_cast<std::size_t>(id)] = 1;
  }
  // Longest first, so that a marker which is the beginning of another can't win over the longer
  // one. Equal lengths keep the file's order.
  std::stable_sort(tables->special_ids.begin(), tables->special_ids.end(), [&](std::uint32_t a, std::uint32_t b) {
    return tables->id_to_text[a].size() > tables->id_to_text[b].size();
  });

  const json& merges = model.at("merges");
  tables->merge_rules.reserve(merges.size());
  // The rank is the rule's place in the file, and a lower rank merges first.
  std::int32_t rank = 0;
  std::string joined;
  for (const json& entry : merges) {
    step(static_cast<std::size_t>(rank) + 1);
    const auto& left = entry.at(0).get_ref<const std::string&>();
    const auto& right = entry.at(1).get_ref<const std::string&>();
    const std::uint32_t left_id = tables->text_to_id.at(left);
    const std::uint32_t right_id = tables->text_to_id.at(right);
    joined.assign(left).append(right);
    const std::uint32_t merged_id = tables->text_to_id.at(joined);
    // The ordered pair packs into one number, left id in the upper half: left 5 and right 7 give 5
    // * 2^32 + 7 = 21474836487. The pair (7, 5) is a different key.
    const std::uint64_t key = (static_cast<std::uint64_t>(left_id) << 32) | right_id;
    if (!tables->merge_rules.emplace(key, GemmaTokenizer::MergeRule{rank, static_cast<std::int32_t>(merged_id)})
             .second) {
      throw std::runtime_error("Duplicate merge");
    }
    ++rank;
  }
  return tables;
}

// One piece of text in a linked list held in a vector. `prev` and `next` are indexes with -1 for
// no neighbour; an `id` of -1 marks a symbol absorbed into the one on its left.
struct BpeSymbol {
  std::int32_t id;
  std::int32_t prev;
  std::int32_t next;
};

// Splits the segment into characters, then joins the adjacent pair of lowest rank until no rule
// applies. The heap replaces a rescan of the whole list after each merge.
void encode_segment(const GemmaTokenizer::Tables& tables, std::string_view segment, std::vector<std::int32_t>& out) {
  if (segment.empty()) return;
  std::vector<BpeSymbol> symbols;
  symbols.reserve(segment.size());
  // Single-byte characters are looked up once per call.
  std::array<std::int32_t, 128> ascii;
  // -2 means not looked up yet, while -1 is a result: the character has no entry and goes to its
  // byte token.
  ascii.fill(-2);
  const auto lookup_id = [&](std::string_view character) -> std::int32_t {
    // Does the normalizer's work during lookup, so the segment need not be copied with its spaces
    // replaced.
    const std::string_view lookup = character == " " ? kSpaceMark : character;
    const auto found = tables.text_to_id.find(lookup);
    return found != tables.text_to_id.end() ? static_cast<std::int32_t>(found->second) : -1;
  };
  for (std::size_t i = 0; i < segment.size();) {
    const std::size_t length = utf8_char_length(segment, i);  // input is already validated
    const std::string_view character = segment.substr(i, length);
    std::int32_t id = 0;
    if (length == 1) {
      std::int32_t& cached = ascii[static_cast<unsigned char>(character[0])];
      if (cached == -2) cached = lookup_id(character);
      id = cached;
    } else {
      id = lookup_id(character);
    }
    if (id >= 0) {
      symbols.push_back({id, -1, -1});
    } else {
      // A character without an entry becomes one symbol per byte, so a three-byte character adds
      // three. The symbols never outnumber the segment's bytes, and the reserve above suffices.
      for (const char byte : character) {
        symbols.push_back({tables.byte_ids[static_cast<unsigned char>(byte)], -1, -1});
      }
    }
    i += length;
  }
  const auto count = static_cast<std::int32_t>(symbols.size());
  for (std::int32_t i = 0; i < count; ++i) {
    symbols[i].prev = i - 1;
    symbols[i].next = i + 1 < count ? i + 1 : -1;
  }

  // Heap entries are (rank << 32 | left symbol): lowest rank first, then the
  // leftmost. An entry is current exactly when the pair now starting at its
  // left symbol has the entry's rank: ranks name one pair of ids, and a
  // symbol's text only grows, so no other pair can carry that rank there.
  const auto rule_at = [&](std::int32_t left) -> const GemmaTokenizer::MergeRule* {
    // An absorbed symbol, a missing left neighbour and the last symbol all have no pair to offer,
    // so callers can pass `left.prev` unchecked.
    if (left < 0 || symbols[left].id < 0 || symbols[left].next < 0) return nullptr;
    const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(symbols[left].id)) << 32) |
                              static_cast<std::uint32_t>(symbols[symbols[left].next].id);
    const auto rule = tables.merge_rules.find(key);
    return rule == tables.merge_rules.end() ? nullptr : &rule->second;
  };
  const auto entry = [](const GemmaTokenizer::MergeRule& rule, std::int32_t left) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(rule.rank)) << 32) | static_cast<std::uint32_t>(left);
  };
  std::vector<std::uint64_t> initial;
  for (std::int32_t i = 0; i + 1 < count; ++i) {
    if (const auto* rule = rule_at(i)) initial.push_back(entry(*rule, i));
  }
  // Building the heap from the finished list takes linear time, cheaper than pushing each entry.
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> heap(std::greater<>{},
                                                                                      std::move(initial));
  while (!heap.empty()) {
    const std::uint64_t top = heap.top();
    heap.pop();
    const auto left_index = static_cast<std::int32_t>(top & 0xFFFFFFFFu);
    const GemmaTokenizer::MergeRule* rule = rule_at(left_index);
    // Entries made outdated by a merge stay in the heap and are dropped here. Take a, b, c with
    // rules (b, c) at rank 0, (a, bc) at rank 1 and (a, b) at rank 3: the first two build "abc",
    // then the rank 3 entry finds no right neighbour and is skipped.
    if (rule == nullptr || static_cast<std::uint32_t>(rule->rank) != (top >> 32)) continue;
    BpeSymbol& left = symbols[left_index];
    BpeSymbol& right = symbols[left.next];
    left.id = rule->merged_id;
    left.next = right.next;
    // The absorbed symbol keeps its slot, since heap entries refer to symbols by index; the -1
    // makes its own entries fail in rule_at.
    right.id = -1;
    if (left.next >= 0) symbols[left.next].prev = left_index;
    // Only the two pairs touching the merged symbol have changed. They are looked up after the
    // relinking because rule_at follows `next`.
    if (const auto* before = rule_at(left.prev)) heap.push(entry(*before, left.prev));
    if (const auto* after = rule_at(left_index)) heap.push(entry(*after, left_index));
  }
  // Symbol 0 has no left neighbour and so is never absorbed, which makes it a certain start of the
  // list.
  for (std::int32_t i = 0; i >= 0; i = symbols[i].next) out.push_back(symbols[i].id);
}

void check_input(std::string_view text) {
  if (text.size() > GemmaTokenizer::kMaxInputBytes) throw std::length_error("Gemma input exceeds 1 MiB");
  // The encoding loops advance by utf8_char_length, which is 0 for a malformed character, so
  // without this check they would not end.
  if (!is_strict_utf8(text)) throw std::invalid_argument("Gemma input must be valid UTF-8");
}

// The bytes unchanged when they are complete strict UTF-8, else one U+FFFD per byte.
std::string render_pending(std::string_view pending) {
  if (is_strict_utf8(pending)) return std::string(pending);
  std::string text;
  text.reserve(pending.size() * kReplacement.size());
  for (std::size_t i = 0; i < pending.size(); ++i) text.append(kReplacement);
  return text;
}

// A token's text with every U+2581 turned back into a space.
void append_token_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // In valid UTF-8 these three bytes match only at the start of a character, so comparing at
    // each byte can't cut another one.
    if (text.compare(i, kSpaceMark.size(), kSpaceMark) == 0) {
      out.push_back(' ');
      i += kSpaceMark.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
}

std::size_t token_text_size(std::string_view text) {
  std::size_t size = text.size();
  for (std::size_t at = text.find(kSpaceMark); at != std::string_view::npos; at = text.find(kSpaceMark, at + 3)) {
    size -= 2;
  }
  return size;
}

template <typename Id>
std::string decode_ids(const GemmaTokenizer::Tables& tables, std::span<const Id> ids, bool skip_special) {
  if (ids.size() > GemmaTokenizer::kMaxDecodeIds) throw std::length_error("Gemma decode exceeds token limit");
  const std::size_t n = tables.id_to_text.size();
  std::string out;
  std::string pending;
  const auto make_room = [&](std::size_t extra) {
    // `out` never exceeds the limit, so the subtraction can't wrap, and the test comes before the
    // append.
    if (extra > GemmaTokenizer::kMaxDecodedBytes - out.size()) {
      throw std::length_error("Gemma decoded text exceeds 16 MiB");
    }
  };
  const auto flush = [&] {
    if (pending.empty()) return;
    const std::string text = render_pending(pending);
    make_room(text.size());
    out.append(text);
    pending.clear();
  };
  for (const Id raw : ids) {
    const auto id = static_cast<std::int64_t>(raw);
    // Ids outside the vocabulary and skipped special tokens don't flush the pending bytes, so a
    // character whose byte tokens stand on both sides of one is still joined.
    if (id < 0 || static_cast<std::uint64_t>(id) >= n) continue;
    if (skip_special && tables.is_special[static_cast<std::size_t>(id)]) continue;
    const std::int32_t byte = tables.id_to_byte[static_cast<std::size_t>(id)];
    if (byte >= 0) {
      // Pending bytes bypass append_token_text. Bytes that spell U+2581 therefore stay that
      // character, as in the configured decoder, where the replacement runs before the byte
      // fallback.
      pending.push_back(static_cast<char>(byte));
      continue;
    }
    flush();
    const std::string& text = tables.id_to_text[static_cast<std::size_t>(id)];
    make_room(token_text_size(text));
    append_token_text(out, text);
  }
  flush();
  return out;
}

}  // namespace

bool is_strict_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_char_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace {

// A damaged file is named, not reported as the JSON library's own message.
std::shared_ptr<const GemmaTokenizer::Tables> load_named_tables(const std::filesystem::path& file,
                                                                const GemmaTokenizer::Checkpoint& checkpoint) {
  // Only syntax errors are renamed; a refused configuration, a missing key or a bad vocabulary
  // passes through with its own exception.
  try {
    return load_tables(file, checkpoint);
  } catch (const json::parse_error&) {
    throw std::runtime_error("Gemma tokenizer is not valid JSON: " + file.string());
  }
}

}  // namespace

GemmaTokenizer::GemmaTokenizer(const std::filesystem::path& file, const Checkpoint& checkpoint)
    : tables_(load_named_tables(file, checkpoint)) {}

// Takes the leftmost marker, and the longest one at that place. Since the text before and after it
// is encoded separately, no merge reaches across a marker.
std::vector<std::int32_t> GemmaTokenizer::encode(std::string_view text) const {
  check_input(text);
  const Tables& tables = *tables_;
  std::vector<std::int32_t> out;
  std::size_t segment = 0;
  for (std::size_t p = 0; p < text.size();) {
    if (text[p] == '<') {
      bool found = false;
      for (const std::uint32_t id : tables.special_ids) {
        const std::string& marker = tables.id_to_text[id];
        if (marker.size() <= text.size() - p && text.compare(p, marker.size(), marker) == 0) {
          // Two adjacent markers give an empty segment here, which adds nothing.
          encode_segment(tables, text.substr(segment, p - segment), out);
          out.push_back(static_cast<std::int32_t>(id));
          p += marker.size();
          segment = p;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    p += utf8_char_length(text, p);
  }
  encode_segment(tables, text.substr(segment), out);
  return out;
}

// Runs no marker search, so text that looks like a marker is split and merged like any other
// characters.
std::vector<std::int32_t> GemmaTokenizer::encode_plain(std::string_view text) const {
  check_input(text);
  std::vector<std::int32_t> out;
  encode_segment(*tables_, text, out);
  return out;
}

std::string GemmaTokenizer::decode(std::span<const std::int32_t> ids, bool skip_special) const {
  return decode_ids(*tables_, ids, skip_special);
}

std::string GemmaTokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special) const {
  return decode_ids(*tables_, ids, skip_special);
}

GemmaTokenizer::IncrementalDecoder::IncrementalDecoder(const GemmaTokenizer& tokenizer, std::size_t token_limit)
    : tables_(tokenizer.tables_), token_limit_(token_limit) {
  if (token_limit > kMaxDecodeIds) {
    throw std::invalid_argument("Incremental token limit exceeds tokenizer limit");
  }
}

// Returns text only when a text token arrives: byte tokens E2, 82, AC each return nothing, and a
// following "x" returns "€x". The pieces joined with the result of finish equal what decode gives
// for the same ids.
std::string GemmaTokenizer::IncrementalDecoder::push(std::int64_t id, bool skip_special) {
  if (finished_) throw std::logic_error("Incremental decoder already finished");
  if (consumed_ >= token_limit_) throw std::length_error("Incremental token limit exceeded");
  const Tables& tables = *tables_;
  std::string result;
  if (id >= 0 && static_cast<std::uint64_t>(id) < tables.id_to_text.size() &&
      !(skip_special && tables.is_special[static_cast<std::size_t>(id)])) {
    const std::int32_t byte = tables.id_to_byte[static_cast<std::size_t>(id)];
    if (byte >= 0) {
      pending_.push_back(static_cast<char>(byte));
    } else {
      result = pending_text();
      append_token_text(result, tables.id_to_text[static_cast<std::size_t>(id)]);
      // Checked before any member changes, so a throw leaves the pending bytes and the counts as
      // they were.
      if (result.size() > kMaxDecodedBytes - emitted_) throw std::length_error("Incremental text exceeds 16 MiB");
      emitted_ += result.size();
      pending_.clear();
    }
  }
  // Skipped and out-of-range ids count against the token limit too.
  ++consumed_;
  return result;
}

// Shows the held bytes without consuming them, so a caller can display the tail and go on pushing.
std::string GemmaTokenizer::IncrementalDecoder::pending_text() const { return render_pending(pending_); }

// Releases an unfinished character as one U+FFFD per byte. A second call returns nothing, while a
// later push throws.
std::string GemmaTokenizer::IncrementalDecoder::finish() {
  if (finished_) return std::string();
  std::string result = pending_text();
  if (result.size() > kMaxDecodedBytes - emitted_) throw std::length_error("Incremental text exceeds 16 MiB");
  emitted_ += result.size();
  pending_.clear();
  finished_ = true;
  return result;
}

}  // namespace quorin
