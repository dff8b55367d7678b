// Prompt prefixes already fed through the model, each kept as a snapshot with
// the exact text and ids it stands for, so that a turn starts from the longest
// stored prefix instead of feeding the whole prompt again. Keys are the
// session's ("sys" is pinned from the start and alone gets the exact-hit
// shortcut). No lock and no thread: used on the worker thread inside the
// session's operations, with the model empty between calls.
#pragma once

#include "brain/gemma/gemma_tokenizer.h"
#include "brain/llama/text_model.h"
#include "brain/llama/turn_form.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorin::llama {

// Ids of `text` when it extends `cached_text`: the cached ids through their last
// marker token (a control token such as "<|turn>") are kept and only the text
// after that marker is encoded again; otherwise the whole text is encoded.
// Both texts are spoken in the model's turn form first.
std::vector<std::uint32_t> tokenize_after_prefix(const GemmaTokenizer& tokenizer,
                                                 const std::vector<std::uint32_t>& cached_ids,
                                                 const std::string& cached_text, const std::string& text,
                                                 TurnForm form = TurnForm::kTurn);

class PrefixCache {
 public:
  struct Entry {
    std::string text;
    std::vector<std::uint32_t> tokens;
    SnapshotHandle snapshot;  // covers every token but the last, which is pending
    std::uint64_t stamp = 0;
    std::vector<std::uint64_t> recipe;
  };
  struct Counts {
    std::uint64_t tokens = 0;
    std::uint64_t reused = 0;
    std::uint64_t computed = 0;
  };
  struct Resume {
    SnapshotHandle snapshot;
    std::vector<std::uint32_t> tokens;
  };
  struct Recipe {
    std::string text;
    std::vector<std::uint64_t> chunks;
  };
  class Cancelled : public std::runtime_error {
   public:
    Cancelled() : std::runtime_error("prefill cancelled") {}
  };
  using Cancel = std::function<bool()>;

  static constexpr std::size_t kMaxKey = 256;
  static constexpr std::size_t kMaxText = 16777216;

  // Throws std::invalid_argument "Gemma snapshot count must be 1..64". Entry
  // texts stay in the session's form; ids are those of the model's form.
  PrefixCache(TextModel& model, GemmaTokenizer tokenizer, int snapshots, TurnForm form = TurnForm::kTurn);

  // The ids of a prompt as the model reads it.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  TurnForm form() const { return form_; }

  // Feeds the prefix (from the base entry when given), snapshots it under the
  // key and leaves the model empty. With drop_base the base entry is erased
  // once the new one is in place; a failed feed keeps it.
  Counts prefill(const std::string& key, const std::string& text, const std::string& base, bool drop_base,
                 const std::uint64_t* recipe, std::size_t recipe_count, const Cancel& cancel);
  // The base's snapshot and the ids that lead from it to the text; the model is not touched.
  Resume extend(const std::string& key, const std::string& text, const std::string& base, bool drop_base,
                Counts& counts);
  // The entry's snapshot and its pending last id; with take the entry is erased.
  Resume prepare(const std::string& key, bool take);
  // A prefix whose snapshot was made elsewhere.
  void store(const std::string& key, std::string text, std::vector<std::uint32_t> tokens, SnapshotHandle snapshot);
  Recipe recipe(const std::string& key) const;
  std::uint64_t covered(const std::string& key) const;
  void set_pinned(const std::unordered_set<std::string>& keys);
  std::size_t retain(const std::unordered_set<std::string>& keys);
  void swap(PrefixCache& other);

  bool contains(const std::string& key) const { return entries_.count(key) != 0; }
  // Erases one entry, pinned or not; answers whether it was there.
  bool erase(const std::string& key) { return entries_.erase(key) != 0; }
  // Stamps an entry as just used (std::out_of_range when missing).
  void touch(const std::string& key) { entries_.at(key).stamp = ++uses_; }
  // The keys now stored, in no particular order.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(key);
    return out;
  }
  const Entry& entry(const std::string& key) const { return entries_.at(key); }
  std::size_t size() const { return entries_.size(); }
  double restore_ms() const { return restore_ms_; }
  const std::unordered_set<std::string>& pinned() const { return pinned_; }

 private:
  void evict();
  void make_room_for_one();
  bool erase_oldest_unpinned();

  TextModel& model_;
  GemmaTokenizer tokenizer_;
  int snapshots_;
  TurnForm form_;
  std::uint64_t uses_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_set<std::string> pinned_;
  double restore_ms_ = 0;
};

}  // namespace quorin::llama
