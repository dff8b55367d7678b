/*
 * Keeps model snapshots of already processed texts under string keys, so that a later prompt can
 * resume from one. An entry's snapshot covers all its tokens but the last; prepare returns that
 * held-back token with the snapshot, leaving the caller something to feed for the first logits.
 * prefill borrows the shared model, which must be idle on entry, and resets it after feeding,
 * whether or not that succeeded. A use counter stamps entries as they are touched, and eviction
 * follows those stamps, passing over pinned keys.
 */
#include "brain/gemma/gemma_prefix_cache.h"

#include <algorithm>

namespace quorin {
namespace {

constexpr const char* kMissing = "unordered_map::at: key not found";

bool valid_key(const std::string& key) { return !key.empty() && key.size() <= GemmaPrefixCache::kMaxKeyBytes; }

// The first cache's position stands for the whole model; an empty list counts as idle.
std::uint64_t first_length(const std::vector<GemmaCache>& caches) {
  return caches.empty() ? 0 : static_cast<std::uint64_t>(caches.front().position);
}

}  // namespace

GemmaPrefixCache::GemmaPrefixCache(GemmaModel& model, GemmaTokenizer tokenizer, std::uint64_t capacity)
    : model_(&model), tokenizer_(std::move(tokenizer)), capacity_(capacity), pinned_{"sys"} {
  if (capacity < 1 || capacity > 64) throw std::invalid_argument("Gemma snapshot count must be 1..64");
}

GemmaPrefixCache::Entry& GemmaPrefixCache::at(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) throw std::out_of_range(kMissing);
  return it->second;
}

const GemmaPrefixCache::Entry& GemmaPrefixCache::entry(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) throw std::out_of_range(kMissing);
  return it->second;
}

GemmaPrefixCache::Filled GemmaPrefixCache::prefill(const std::string& key, const std::string& text,
                                                   const std::optional<std::string>& base, bool drop_base,
                                                   const std::vector<std::uint64_t>* recipe, const Cancel& cancel,
                                                   std::uint64_t reply_budget) {
  if (first_length(model_->caches()) != 0) throw std::logic_error("Prefix prefill requires idle model");
  if (!valid_key(key) || text.size() > kMaxTextBytes) throw std::invalid_argument("Invalid Gemma prefix input");
  std::vector<std::int32_t> ids = tokenizer_.encode(text);
  const auto capacity = static_cast<std::uint64_t>(model_->capacity());
  // Testing reply_budget first keeps the unsigned subtraction from wrapping. With capacity 8192
  // and a budget of 1024, up to 7168 tokens fit.
  if (ids.empty() || reply_budget > capacity || ids.size() > capacity - reply_budget) {
    throw Capacity("Gemma prefix plus reply budget exceeds context capacity");
  }
  const std::uint64_t count = ids.size() - 1;
  // A recipe replays exact step sizes from token 0, so it excludes a base and must add up to
  // count. For 1000 tokens to feed, 512 + 488 passes, while 512 + 400 is refused.
  if (recipe) {
    std::uint64_t covered = 0;
    bool valid = !base;
    for (std::uint64_t s : *recipe) {
      if (s < 1 || s > static_cast<std::uint64_t>(kGemmaStepLimit) || s > count - covered) {
        valid = false;
        break;
      }
      covered += s;
    }
    if (!valid || covered != count) throw std::invalid_argument("Invalid prefill recipe");
  }
  // An unchanged "sys" text costs no model work: the entry is only restamped, keeps its old
  // segments and is reported as fully reused.
  if (key == "sys" && !base) {
    auto it = entries_.find("sys");
    if (it != entries_.end() && it->second.text == text && it->second.ids == ids) {
      it->second.stamp = ++uses_;
      return Filled{count, count, 0};
    }
  }

  std::vector<std::uint64_t> segments;
  std::uint64_t reused = 0;
  if (base) {
    Entry& b = at(*base);
    const std::uint64_t b_length = b.ids.size() - 1;
    // Only the tokens inside the base's snapshot must match. Its last id was never fed, and may
    // differ once more text follows it.
    if (text.compare(0, b.text.size(), b.text) != 0 || b_length > count ||
        !std::equal(b.ids.begin(), b.ids.begin() + static_cast<std::ptrdiff_t>(b_length), ids.begin())) {
      throw std::invalid_argument("bad boundary");
    }
    segments = b.segments;
    model_->restore(b.snapshot);
    b.stamp = ++uses_;
    reused = b_length;
    // Must come after the last use of b, which refers into the map.
    if (drop_base) entries_.erase(*base);
  }

  try {
    auto feed = [&](std::uint64_t from, std::uint64_t size) {
      if (cancel && cancel()) throw Cancelled("prefill cancelled");
      // Only the caches are kept: the E4B layers past the cache owners need not run.
      model_->feed(ids.data() + from, static_cast<std::size_t>(size));
    };
    if (recipe) {
      segments = *recipe;
      std::uint64_t at_token = 0;
      for (std::uint64_t s : segments) {
        feed(at_token, s);
        at_token += s;
      }
    } else {
      // With a step limit of 512, a count of 1200 and 300 reused, this feeds 512 and then 388,
      // appended to the base's own segments.
      for (std::uint64_t at_token = reused; at_token < count;) {
        const std::uint64_t size = std::min<std::uint64_t>(kGemmaStepLimit, count - at_token);
        feed(at_token, size);
        segments.push_back(size);
        at_token += size;
      }
    }
    Entry made{text, std::move(ids), model_->snapshot(), ++uses_, std::move(segments)};
    entries_.insert_or_assign(key, std::move(made));
  } catch (...) {
    // Without this reset, a cancelled run would leave the caches part filled and the next prefill
    // would fail its idle check. Nothing has been stored under key if a feed threw.
    model_->reset();
    throw;
  }
  model_->reset();
  evict();
  return Filled{count, reused, count - reused};
}

void GemmaPrefixCache::store(const std::string& key, std::string text, std::vector<std::int32_t> ids,
                             GemmaModel::Snapshot snapshot) {
  // The snapshot must stop one token short of ids: five ids need a position of 4. The empty test
  // guards the subtraction.
  if (!valid_key(key) || text.size() > kMaxTextBytes || ids.empty() ||
      ids.size() - 1 != first_length(snapshot.caches)) {
    throw std::invalid_argument("Invalid partial prefix");
  }
  entries_.insert_or_assign(key, Entry{std::move(text), std::move(ids), std::move(snapshot), ++uses_, {}});
  evict();
}

GemmaPrefixCache::Prepared GemmaPrefixCache::prepare(const std::string& key, bool drop) {
  if (first_length(model_->caches()) != 0) throw std::logic_error("Prefix prepare requires idle model");
  Entry& e = at(key);
  e.stamp = ++uses_;
  // The snapshot goes into the result before the erase, which ends the life of e.
  Prepared out{e.snapshot, {e.ids.back()}};
  if (drop) entries_.erase(key);
  return out;
}

GemmaPrefixCache::Recipe GemmaPrefixCache::recipe(const std::string& key) const {
  const Entry& e = entry(key);
  std::uint64_t sum = 0;
  for (std::uint64_t s : e.segments) sum += s;
  // Entries from store carry no segments, so beyond one token they end here, as do prefixes
  // extended from them.
  if (sum != e.ids.size() - 1) throw std::logic_error("Imported prefix has no replay recipe");
  return Recipe{e.text, e.segments};
}

std::uint64_t GemmaPrefixCache::length(const std::string& key) const { return entry(key).ids.size() - 1; }

void GemmaPrefixCache::erase(const std::string& key) { entries_.erase(key); }

void GemmaPrefixCache::touch(const std::string& key) { at(key).stamp = ++uses_; }

// Drops the lowest stamp among unpinned entries until the count fits. Pinned entries count towards
// capacity, so if only they remain the map may stay above it.
void GemmaPrefixCache::evict() {
  while (entries_.size() > capacity_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (pinned_.count(it->first) != 0) continue;
      if (oldest == entries_.end() || it->second.stamp < oldest->second.stamp) oldest = it;
    }
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
}

std::size_t GemmaPrefixCache::retain(const Keys& keep) {
  std::size_t erased = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (pinned_.count(it->first) == 0 && keep.count(it->first) == 0) {
      it = entries_.erase(it);
      ++erased;
    } else {
      ++it;
    }
  }
  return erased;
}

void GemmaPrefixCache::set_pinned(const Keys& keys) {
  if (keys.size() > kMaxPinned) throw std::invalid_argument("Too many pinned Gemma prefixes");
  for (const std::string& k : keys) {
    if (!valid_key(k)) throw std::invalid_argument("Invalid pinned prefix key");
  }
  // Replaces the whole set, so "sys" loses its pin unless listed again. Checking every key
  // beforehand leaves the old pins intact on a throw.
  pinned_ = keys;
}

void GemmaPrefixCache::swap(GemmaPrefixCache& other) {
  if (model_ != other.model_ || capacity_ != other.capacity_) throw std::invalid_argument("Mismatched prefix owners");
  entries_.swap(other.entries_);
  pinned_.swap(other.pinned_);
  // The counter must travel with its entries: if stamps reach 90 and the counter came back as 5,
  // the next use would be stamped 6 and look the oldest.
  std::swap(uses_, other.uses_);
}

std::vector<std::string> GemmaPrefixCache::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, e] : entries_) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorin
