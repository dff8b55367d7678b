// The Gemma tokenizer: byte-fallback BPE read from a model folder's
// "tokenizer.json", with its added (control) tokens, full decoding and an
// incremental decoder for streamed replies. The loader accepts the one Gemma
// configuration and refuses every other file. Tables are immutable and shared:
// copies are cheap and usable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorin {

class GemmaTokenizer {
 public:
  struct MergeRule {
    std::int32_t rank = 0;       // position in the file; lower merges first
    std::int32_t merged_id = 0;  // id of the concatenated text
  };

  // Pair keys are (left << 32) | right, already well spread.
  struct PairKeyHash {
    std::size_t operator()(std::uint64_t key) const noexcept { return static_cast<std::size_t>(key); }
  };

  struct Tables {
    // The nodes of the two maps (some 780,000 for the real vocabulary), a few blocks to
    // free at the end instead of one call each, which took a quarter to half a second of
    // the program's end beside a busy program. Tables are made in place and never move.
    std::pmr::monotonic_buffer_resource nodes;
    std::vector<std::string> id_to_text;
    // Views into id_to_text, which never grows after the map is built.
    std::pmr::unordered_map<std::string_view, std::uint32_t> text_to_id{&nodes};
    std::pmr::unordered_map<std::uint64_t, MergeRule, PairKeyHash> merge_rules{&nodes};
    std::vector<std::uint32_t> special_ids;  // longest text first
    std::array<std::int32_t, 256> byte_ids{};
    std::vector<std::int32_t> id_to_byte;  // 0..255 for byte tokens, -1 otherwise
    std::vector<std::uint8_t> is_special;  // 1 for added tokens; lets decode skip them in O(1)
  };

  class IncrementalDecoder {
   public:
    // Throws std::invalid_argument "Incremental token limit exceeds tokenizer limit".
    IncrementalDecoder(const GemmaTokenizer& tokenizer, std::size_t token_limit);

    // The text that becomes final with this id (possibly empty).
    std::string push(std::int64_t id, bool skip_special);
    // What the pending byte-token bytes would read as if flushed now.
    std::string pending_text() const;
    // Flushes the pending bytes; a second call returns an empty string.
    std::string finish();

   private:
    std::shared_ptr<const Tables> tables_;
    std::string pending_;
    std::size_t token_limit_ = 0;
    std::size_t consumed_ = 0;
    std::size_t emitted_ = 0;
    bool finished_ = false;
  };

  static constexpr std::size_t kMaxFileBytes = 67108864;
  static constexpr std::size_t kMaxInputBytes = 1048576;
  static constexpr std::size_t kMaxDecodeIds = 1048576;
  static constexpr std::size_t kMaxDecodedBytes = 16777216;

  // What a load calls after its parse and every 16,384 table entries; what it throws ends
  // the load (a load given up) and is passed on unchanged. May be empty.
  using Checkpoint = std::function<void()>;

  // Loads and validates the file; throws on any failure and leaves nothing behind.
  explicit GemmaTokenizer(const std::filesystem::path& file, const Checkpoint& checkpoint = {});

  // Prompt text built by the engine: added-token texts are recognised anywhere.
  std::vector<std::int32_t> encode(std::string_view text) const;
  // Outside text (the user's words, game text, memories): BPE only, so markers
  // typed into it never become control tokens.
  std::vector<std::int32_t> encode_plain(std::string_view text) const;

  std::string decode(std::span<const std::int32_t> ids, bool skip_special) const;
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special) const;

  std::size_t vocabulary_size() const { return tables_->id_to_text.size(); }
  const Tables& tables() const { return *tables_; }

 private:
  std::shared_ptr<const Tables> tables_;
};

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_strict_utf8(std::string_view text) noexcept;

}  // namespace quorin
