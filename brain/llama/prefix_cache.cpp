/*
 * Turns a prompt's text into ids, runs all but the last through the model and keeps the resulting
 * snapshot under a key with the text, ids and chunk sizes. The last id stays pending, so whoever
 * resumes has one id left to feed. prefill drives the model itself, while prepare and extend only
 * hand out a snapshot with the ids still to feed, and store takes in a snapshot made by a caller.
 * These need a valid order: prefill, extend and prepare refuse a model that is not at position 0.
 * Stamps drawn from one counter decide which unpinned entry is evicted first.
 */
#include "brain/llama/prefix_cache.h"

#include "brain/llama/llama_context.h"

#include <algorithm>
#include <chrono>
#include <span>

namespace quorin::llama {
namespace {

std::vector<std::uint32_t> to_ids(const std::vector<std::int32_t>& ids) {
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

bool valid_key(const std::string& key) { return !key.empty() && key.size() <= PrefixCache::kMaxKey; }

std::string decode_one(const GemmaTokenizer& tokenizer, std::uint32_t id, bool skip) {
  return tokenizer.decode(std::span<const std::uint32_t>(&id, 1), skip);
}

// Only the ids inside the base's snapshot must match, so its pending last id may differ: base ids
// 5 8 9 give b = 2, and 5 8 12 4 still continues it. Both id lists must be non-empty, or the
// subtractions wrap; callers reject empty ids first and entries hold at least one.
bool continues(const std::string& text, const std::vector<std::uint32_t>& ids, const PrefixCache::Entry& base) {
  const std::size_t b = base.tokens.size() - 1;
  return text.compare(0, base.text.size(), base.text) == 0 && ids.size() - 1 >= b &&
         std::equal(base.tokens.begin(), base.tokens.begin() + static_cast<std::ptrdiff_t>(b), ids.begin());
}

}  // namespace

// The missing-key error text of the interface, the same with every standard library.
template <typename Map>
auto& at(Map& entries, const std::string& key) {
  const auto it = entries.find(key);
  if (it == entries.end()) throw std::out_of_range("unordered_map::at: key not found");
  return it->second;
}

std::vector<std::uint32_t> tokenize_after_prefix(const GemmaTokenizer& tokenizer,
                                                 const std::vector<std::uint32_t>& cached_ids,
                                                 const std::string& cached_text_given, const std::string& text_given,
                                                 TurnForm form) {
  const std::string cached_text = speak_turns(form, cached_text_given);
  const std::string text = speak_turns(form, text_given);
  const auto whole = [&] { return to_ids(tokenizer.encode(text)); };
  // A text that does not extend the cached one shares no known boundary with its ids, so nothing
  // is reused.
  if (cached_ids.empty() || text.size() < cached_text.size() || text.compare(0, cached_text.size(), cached_text) != 0) {
    return whole();
  }
  // Walks back to the last control token, recognized by decoding to nothing when special tokens
  // are skipped and to "<...>" when they are not.
  for (std::size_t i = cached_ids.size(); i-- > 0;) {
    const std::uint32_t id = cached_ids[i];
    if (!decode_one(tokenizer, id, true).empty()) continue;
    const std::string marker = decode_one(tokenizer, id, false);
    if (marker.size() < 2 || marker.front() != '<' || marker.back() != '>') continue;
    // k tells which occurrence of the marker in the text belongs to position i. For ids m 7 m 9
    // the walk stops at i = 2 with k = 2, so the second match in the text marks the cut, and m 7 m
    // are kept.
    const auto k = std::count(cached_ids.begin(), cached_ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, id);
    std::size_t from = 0, found = std::string::npos;
    for (std::ptrdiff_t seen = 0; seen < k; ++seen) {
      found = cached_text.find(marker, from);
      if (found == std::string::npos) return whole();
      from = found + marker.size();
    }
    std::vector<std::uint32_t> ids(cached_ids.begin(), cached_ids.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    // The offset was found in cached_text but is valid in text too, because the former was checked
    // to be a prefix of the latter.
    const std::vector<std::uint32_t> rest = to_ids(tokenizer.encode(std::string_view(text).substr(from)));
    ids.insert(ids.end(), rest.begin(), rest.end());
    return ids;
  }
  return whole();
}

PrefixCache::PrefixCache(TextModel& model, GemmaTokenizer tokenizer, int snapshots, TurnForm form)
    : model_(model), tokenizer_(std::move(tokenizer)), snapshots_(snapshots), form_(form), pinned_{"sys"} {
  if (snapshots < 1 || snapshots > 64) throw std::invalid_argument("Gemma snapshot count must be 1..64");
}

std::vector<std::uint32_t> PrefixCache::encode(std::string_view text) const {
  return to_ids(tokenizer_.encode(speak_turns(form_, text)));
}

PrefixCache::Counts PrefixCache::prefill(const std::string& key, const std::string& text, const std::string& base,
                                         bool drop_base, const std::uint64_t* recipe, std::size_t recipe_count,
                                         const Cancel& cancel) {
  restore_ms_ = 0;
  if (model_.position() != 0) throw std::logic_error("Prefix prefill requires idle model");
  if (!valid_key(key) || text.size() > kMaxText) throw std::invalid_argument("Invalid Gemma prefix input");
  // An unknown base is not reported here: the text is encoded whole, and the lookup further down
  // throws once the other checks have passed.
  const auto named = base.empty() ? entries_.end() : entries_.find(base);
  const std::vector<std::uint32_t> ids = named != entries_.end()
                                             ? tokenize_after_prefix(tokenizer_, named->second.tokens,
                                                                     named->second.text, text, form_)
                                             : encode(text);
  // The clamp keeps a negative capacity from turning into a huge unsigned limit.
  if (ids.empty() || ids.size() > static_cast<std::size_t>(std::max(model_.capacity(), 0))) {
    throw std::invalid_argument("Gemma prefix exceeds context capacity");
  }
  const std::uint64_t n = ids.size() - 1;
  if (recipe_count > 0) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < recipe_count; ++i) {
      // total never exceeds n, so comparing against n - total cannot wrap, whereas adding first
      // could. With n = 3 and chunks 2 and 2, the second is refused because 2 > 1.
      if (recipe[i] < 1 || recipe[i] > static_cast<std::uint64_t>(kStep) || recipe[i] > n - total) {
        throw std::invalid_argument("Invalid prefill recipe");
      }
      total += recipe[i];
    }
    // A recipe describes a feed from an empty model, so it must add up to exactly n and cannot be
    // combined with a base.
    if (total != n || !base.empty()) throw std::invalid_argument("Invalid prefill recipe");
  }
  // The same system prompt again costs no model work; the stamp is renewed and all n ids count as
  // reused. A given recipe has been checked by now but is not replayed.
  if (key == "sys" && base.empty()) {
    const auto hit = entries_.find("sys");
    if (hit != entries_.end() && hit->second.text == text && hit->second.tokens == ids) {
      hit->second.stamp = ++uses_;
      return {n, n, 0};
    }
  }

  std::uint64_t start = 0;
  std::vector<std::uint64_t> working;
  if (!base.empty()) {
    Entry& b_entry = at(entries_, base);
    if (!continues(text, ids, b_entry)) throw std::invalid_argument("bad boundary");
    // Starting from the base's chunks makes the new recipe cover the prefix from its first id, not
    // just the part fed here.
    working = b_entry.recipe;
    const SnapshotHandle snapshot = b_entry.snapshot;
    b_entry.stamp = ++uses_;
    start = b_entry.tokens.size() - 1;
    const auto begin = std::chrono::steady_clock::now();
    try {
      model_.restore(snapshot);
    } catch (...) {
      // A restore that failed may leave the model partly filled, and the next call insists on
      // position 0.
      model_.reset();
      throw;
    }
    restore_ms_ = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - begin)
                                          .count()) /
                  1000000.0;
  }

  try {
    const auto feed = [&](std::uint64_t offset, std::uint64_t count) {
      // Cancellation is tested before each chunk, so it takes effect after at most one running
      // forward call; the throw ends in the catch below, which empties the model.
      if (cancel && cancel()) throw Cancelled();
      model_.forward(ids.data() + offset, static_cast<std::int32_t>(count), 0);
    };
    if (recipe_count > 0) {
      working.assign(recipe, recipe + recipe_count);
      std::uint64_t offset = 0;
      for (const std::uint64_t chunk : working) {
        feed(offset, chunk);
        offset += chunk;
      }
    } else {
      // When start equals n nothing is fed, and the new snapshot stands at the same position as
      // the base's.
      for (std::uint64_t offset = start; offset < n; offset += kStep) {
        const std::uint64_t chunk = std::min<std::uint64_t>(n - offset, kStep);
        feed(offset, chunk);
        working.push_back(chunk);
      }
    }
    // The snapshot must be taken before the reset below. It covers n ids while the entry holds n +
    // 1.
    Entry made{text, ids, model_.snapshot(), ++uses_, std::move(working)};
    // An entry already under this key is replaced. If key and base are the same, the erase below
    // is skipped, since it would remove the new entry.
    entries_[key] = std::move(made);
    // The base goes only once its successor is in place, so a failed feed
    // leaves the caller's base entry usable.
    if (drop_base && !base.empty() && base != key) entries_.erase(base);
    model_.reset();
    evict();
  } catch (...) {
    model_.reset();
    throw;
  }
  return {n, start, n - start};
}

PrefixCache::Resume PrefixCache::extend(const std::string& key, const std::string& text, const std::string& base,
                                        bool drop_base, Counts& counts) {
  restore_ms_ = 0;
  if (model_.position() != 0) throw std::logic_error("Prefix prefill requires idle model");
  if (!valid_key(key) || text.size() > kMaxText || base.empty()) {
    throw std::invalid_argument("Invalid Gemma prefix input");
  }
  // The checks on the ids come before any change to the entries, so a rejected text leaves the
  // cache's contents as they were.
  Entry& b_entry = at(entries_, base);
  const std::vector<std::uint32_t> ids = tokenize_after_prefix(tokenizer_, b_entry.tokens, b_entry.text, text, form_);
  if (ids.empty() || ids.size() > static_cast<std::size_t>(std::max(model_.capacity(), 0))) {
    throw std::invalid_argument("Gemma prefix exceeds context capacity");
  }
  if (!continues(text, ids, b_entry)) throw std::invalid_argument("bad boundary");
  const std::uint64_t n = ids.size() - 1;
  const std::uint64_t b = b_entry.tokens.size() - 1;
  // Copied out before the erases below, after which b_entry may dangle. With 101 base ids and 151
  // new ones, b is 100, the 51 ids from index 100 on are returned, and the counts are 150, 100 and
  // 50.
  Resume resume{b_entry.snapshot, std::vector<std::uint32_t>(ids.begin() + static_cast<std::ptrdiff_t>(b), ids.end())};
  b_entry.stamp = ++uses_;
  if (drop_base) entries_.erase(base);
  entries_.erase(key);
  // Frees a slot ahead of time for the entry the caller can store once the returned ids are fed.
  make_room_for_one();
  counts = {n, b, n - b};
  return resume;
}

PrefixCache::Resume PrefixCache::prepare(const std::string& key, bool take) {
  if (model_.position() != 0) throw std::logic_error("Prefix prepare requires idle model");
  Entry& e = at(entries_, key);
  Resume resume{e.snapshot, {e.tokens.back()}};
  e.stamp = ++uses_;
  if (take) entries_.erase(key);
  return resume;
}

void PrefixCache::store(const std::string& key, std::string text, std::vector<std::uint32_t> tokens,
                        SnapshotHandle snapshot) {
  // A snapshot must cover all ids but the last: 5 ids need one of 4. A null snapshot means nothing
  // was fed, which fits a single pending id only.
  const bool consistent = !tokens.empty() && (snapshot ? snapshot->tokens() == static_cast<std::int32_t>(tokens.size()) - 1
                                                       : tokens.size() == 1);
  if (!valid_key(key) || text.size() > kMaxText || !consistent) throw std::invalid_argument("Invalid partial prefix");
  entries_[key] = Entry{std::move(text), std::move(tokens), std::move(snapshot), ++uses_, {}};
  evict();
}

PrefixCache::Recipe PrefixCache::recipe(const std::string& key) const {
  const Entry& e = at(entries_, key);
  std::uint64_t total = 0;
  for (const std::uint64_t chunk : e.recipe) total += chunk;
  // Entries from store carry no chunks, so their sum is 0 and passes only for a single id. An
  // entry prefilled on top of a longer one falls short too and also throws.
  if (total != e.tokens.size() - 1) throw std::logic_error("Imported prefix has no replay recipe");
  return {e.text, e.recipe};
}

std::uint64_t PrefixCache::covered(const std::string& key) const { return at(entries_, key).tokens.size() - 1; }

// Replaces the whole set, so "sys" stays pinned only if it is passed again. All keys are checked
// first, and a throw keeps the old set.
void PrefixCache::set_pinned(const std::unordered_set<std::string>& keys) {
  if (keys.size() > 64) throw std::invalid_argument("Too many pinned Gemma prefixes");
  for (const std::string& key : keys) {
    if (!valid_key(key)) throw std::invalid_argument("Invalid pinned prefix key");
  }
  pinned_ = keys;
}

std::size_t PrefixCache::retain(const std::unordered_set<std::string>& keys) {
  std::size_t erased = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (pinned_.count(it->first) || keys.count(it->first)) {
      ++it;
    } else {
      it = entries_.erase(it);
      ++erased;
    }
  }
  return erased;
}

void PrefixCache::swap(PrefixCache& other) {
  if (&other.model_ != &model_ || other.snapshots_ != snapshots_ || other.form_ != form_) throw std::invalid_argument("Mismatched prefix owners");
  std::swap(entries_, other.entries_);
  std::swap(pinned_, other.pinned_);
  // The counter travels with the entries, so later stamps stay above those already given out.
  std::swap(uses_, other.uses_);
}

bool PrefixCache::erase_oldest_unpinned() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (pinned_.count(it->first)) continue;
    if (oldest == entries_.end() || it->second.stamp < oldest->second.stamp) oldest = it;
  }
  // Only pinned entries are left; false ends the loops of the callers.
  if (oldest == entries_.end()) return false;
  entries_.erase(oldest);
  return true;
}

// Pinned entries can hold the map above the limit. A newly added entry has the highest stamp, so
// it goes only when no other unpinned one is left.
void PrefixCache::evict() {
  while (entries_.size() > static_cast<std::size_t>(snapshots_) && erase_oldest_unpinned()) {
  }
}

void PrefixCache::make_room_for_one() {
  // With a limit of 4 and 4 entries, 4 + 1 > 4 erases one; with 3 entries nothing goes.
  while (entries_.size() + 1 > static_cast<std::size_t>(snapshots_) && erase_oldest_unpinned()) {
  }
}

}  // namespace quorin::llama
