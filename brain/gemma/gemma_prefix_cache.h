// Named prompt prefixes of one Gemma model, each kept as a model snapshot with
// its token ids and the chunk sizes it was fed with, so that a prompt that
// extends a stored prefix feeds only its new tokens, and an exported prefix can
// be replayed bit for bit into a new model. Least recently used unpinned
// prefixes go first. No lock: used on the worker thread with the session mutex
// held, with the model's caches empty between calls.
#pragma once

#include "brain/gemma/gemma_model.h"
#include "brain/gemma/gemma_tokenizer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorin {

class GemmaPrefixCache {
 public:
  struct Entry {
    std::string text;
    std::vector<std::int32_t> ids;
    GemmaModel::Snapshot snapshot;  // every id but the last, which stays pending
    std::uint64_t stamp = 0;
    std::vector<std::uint64_t> segments;  // empty for an imported prefix
  };
  struct Filled {
    std::uint64_t total = 0;
    std::uint64_t reused = 0;
    std::uint64_t added = 0;
  };
  struct Prepared {
    GemmaModel::Snapshot snapshot;
    std::vector<std::int32_t> pending;
  };
  struct Recipe {
    std::string text;
    std::vector<std::uint64_t> segments;
  };
  class Capacity : public std::invalid_argument {
   public:
    using std::invalid_argument::invalid_argument;
  };
  class Cancelled : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  using Cancel = std::function<bool()>;
  using Keys = std::unordered_set<std::string>;

  static constexpr std::size_t kMaxKeyBytes = 256;
  static constexpr std::size_t kMaxTextBytes = 16777216;
  static constexpr std::size_t kMaxPinned = 64;

  // Pins "sys". Throws std::invalid_argument "Gemma snapshot count must be 1..64".
  GemmaPrefixCache(GemmaModel& model, GemmaTokenizer tokenizer, std::uint64_t capacity);
  // A full copy; the snapshots share the model's cache arrays.
  GemmaPrefixCache(const GemmaPrefixCache&) = default;
  GemmaPrefixCache& operator=(const GemmaPrefixCache&) = delete;

  // Feeds `text` on top of `base` (or from nothing), stores it under `key` and
  // leaves the model empty. With a recipe the chunks are exactly its segments.
  Filled prefill(const std::string& key, const std::string& text, const std::optional<std::string>& base,
                 bool drop_base, const std::vector<std::uint64_t>* recipe, const Cancel& cancel,
                 std::uint64_t reply_budget);
  // A prefix computed elsewhere: "Invalid partial prefix" for a bad key, text or id count.
  void store(const std::string& key, std::string text, std::vector<std::int32_t> ids, GemmaModel::Snapshot snapshot);
  // The entry's snapshot and its pending last id; with drop the entry is erased.
  Prepared prepare(const std::string& key, bool drop);
  Recipe recipe(const std::string& key) const;
  // Cached tokens of the entry (its ids but the pending last one).
  std::uint64_t length(const std::string& key) const;
  void erase(const std::string& key);
  void evict();
  // Erases every entry neither pinned nor in `keep`; answers how many went.
  std::size_t retain(const Keys& keep);
  void set_pinned(const Keys& keys);
  // Renews the entry's use stamp (a reuse that feeds nothing).
  void touch(const std::string& key);
  // "Mismatched prefix owners" unless both caches serve one model at one capacity.
  void swap(GemmaPrefixCache& other);

  bool contains(const std::string& key) const { return entries_.count(key) != 0; }
  // The stored entry; std::out_of_range when missing.
  const Entry& entry(const std::string& key) const;
  std::size_t size() const { return entries_.size(); }
  std::uint64_t capacity() const { return capacity_; }
  const Keys& pinned() const { return pinned_; }
  std::vector<std::string> keys() const;
  const GemmaModel& model() const { return *model_; }

 private:
  Entry& at(const std::string& key);

  GemmaModel* model_;
  GemmaTokenizer tokenizer_;
  std::uint64_t capacity_;
  std::uint64_t uses_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  Keys pinned_;
};

}  // namespace quorin
