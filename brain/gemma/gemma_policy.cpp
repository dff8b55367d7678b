/*
 * Draws Gemma tokens by adding bias vectors to the logits before a greedy or random pick. The
 * constructor turns three token lists into five masks, three indexed by token id and two by row
 * position. The first-token draws choose a mask, adjust the temperature and hand over to
 * sample_token or nucleus_sample, which also work without a policy object. Bad shapes, types or
 * temperatures throw std::invalid_argument before a token is drawn.
 */
#include "brain/gemma/gemma_policy.h"

#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorin {

namespace mx = mlx::core;

namespace {

constexpr int kVocabulary = 262144;
constexpr int kMaxBatch = 8;
constexpr int kCandidates = 64;
// Large enough to rule a token out, yet finite: applying it twice, as sample does through
// sample_token, gives -2e30, well inside the float32 range.
constexpr float kBlocked = -1e30f;

bool logits_type(const mx::array& a) { return a.dtype() == mx::float32 || a.dtype() == mx::bfloat16; }

bool key_shape(const std::optional<mx::array>& key) {
  return !key || (key->ndim() == 1 && key->shape(0) == 2 && key->dtype() == mx::uint32);
}

// Each token must be one of the rows and appear once in its list. The range test comes first
// because t then indexes a table of kVocabulary entries.
void check_policy_tokens(std::span<const std::uint32_t> tokens, const std::vector<std::int32_t>& index,
                         std::size_t row_count) {
  std::vector<bool> seen(row_count, false);
  for (std::uint32_t t : tokens) {
    if (t >= static_cast<std::uint32_t>(kVocabulary) || index[t] < 0 || seen[static_cast<std::size_t>(index[t])]) {
      throw std::invalid_argument("Invalid/duplicate Gemma policy token");
    }
    seen[static_cast<std::size_t>(index[t])] = true;
  }
}

mx::array vector_of(const std::vector<float>& buffer) {
  return mx::array(buffer.data(), {static_cast<int>(buffer.size())}, mx::float32);
}

}  // namespace

GemmaPolicy::GemmaPolicy(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> bans,
                         std::span<const std::uint32_t> tones, double boost)
    : boost_(boost), rows_(rows.begin(), rows.end()) {
  if (!std::isfinite(boost_)) throw std::invalid_argument("Invalid Gemma first-token boost");
  // nucleus_sample needs at least 64 entries, and an empty tone list would leave the forced masks
  // with nothing open.
  if (rows.size() < 64 || rows.size() > static_cast<std::size_t>(kVocabulary) || tones.empty() ||
      tones.size() > rows.size() || bans.size() > rows.size()) {
    throw std::invalid_argument("Invalid Gemma policy metadata");
  }
  // Maps a token id to its row position, -1 outside the rows. With rows starting 5, 9, 20,
  // index[9] is 1, so banning 9 blocks vocab[9] in one mask and row[1] in another.
  std::vector<std::int32_t> index(kVocabulary, -1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= static_cast<std::uint32_t>(kVocabulary) || index[rows[i]] != -1) {
      throw std::invalid_argument("Invalid/duplicate Gemma row");
    }
    index[rows[i]] = static_cast<std::int32_t>(i);
  }
  check_policy_tokens(bans, index, rows.size());
  check_policy_tokens(tones, index, rows.size());

  masks_.reserve(5);
  std::vector<float> vocab(kVocabulary, kBlocked);
  for (std::uint32_t t : rows) vocab[t] = 0.0f;
  masks_.push_back(vector_of(vocab));
  // The bans go on top of the row mask just pushed, while the tone mask restarts from fully
  // blocked. A token in both lists is therefore closed in the ordinary masks and open in the
  // forced ones.
  for (std::uint32_t t : bans) vocab[t] = kBlocked;
  masks_.push_back(vector_of(vocab));
  std::fill(vocab.begin(), vocab.end(), kBlocked);
  for (std::uint32_t t : tones) vocab[t] = 0.0f;
  masks_.push_back(vector_of(vocab));
  std::vector<float> row(rows.size(), 0.0f);
  for (std::uint32_t t : bans) row[static_cast<std::size_t>(index[t])] = kBlocked;
  masks_.push_back(vector_of(row));
  std::fill(row.begin(), row.end(), kBlocked);
  for (std::uint32_t t : tones) row[static_cast<std::size_t>(index[t])] = 0.0f;
  masks_.push_back(vector_of(row));
  mx::eval(masks_);
}

// Zero or less stays greedy whatever the boost. With a boost of 0.2, 0.7 becomes 0.9 and 0.9 is
// capped at 1.0.
double GemmaPolicy::first_temperature(double t) const { return t > 0 ? std::min(t + boost_, 1.0) : 0.0; }

void GemmaPolicy::check(const mx::array& logits, int width, bool batched, const std::optional<mx::array>& key) const {
  const bool rank = logits.ndim() == 1 || (batched && logits.ndim() == 2);
  if (!rank || logits.shape(-1) != width ||
      (logits.ndim() == 2 && (logits.shape(0) < 1 || logits.shape(0) > kMaxBatch)) || !logits_type(logits)) {
    throw std::invalid_argument("Invalid Gemma policy logits");
  }
  if (!key_shape(key)) throw std::invalid_argument("Invalid Gemma policy key");
}

mx::array GemmaPolicy::sample(const mx::array& logits, bool delivery_token, bool has_prefix,
                              const std::optional<mx::array>& key, double temperature) const {
  check(logits, kVocabulary, true, key);
  if (!std::isfinite(temperature) || !std::isfinite(boost_)) throw std::invalid_argument("Invalid Gemma temperature");
  const bool forced = delivery_token && !has_prefix;
  mx::array biased = mx::add(mx::astype(logits, mx::float32), masks_[forced ? 2 : 1]);
  const double t = first_temperature(temperature);
  if (t <= 0) return mx::argmax(biased, -1);
  // The row mask adds zero to whatever the first mask left open, because bans and tones were
  // checked to be rows.
  return sample_token(biased, masks_[0], key, t);
}

// The result is a position in rows(), not a token id, so the caller has to map it back.
mx::array GemmaPolicy::sample_nucleus(const mx::array& row_logits, bool delivery_token, bool has_prefix,
                                      const std::optional<mx::array>& key, double temperature, double top_p) const {
  check(row_logits, static_cast<int>(rows_.size()), false, key);
  const bool forced = delivery_token && !has_prefix;
  mx::array biased = mx::astype(mx::add(row_logits, masks_[forced ? 4 : 3]), mx::float32);
  if (!std::isfinite(temperature) || !std::isfinite(boost_)) throw std::invalid_argument("Invalid Gemma temperature");
  return nucleus_sample(biased, key, first_temperature(temperature), top_p);
}

void check_sampling_input(const mx::array& logits, const std::optional<mx::array>& key, double temperature) {
  const bool rank = logits.ndim() == 1 || logits.ndim() == 2;
  if (!std::isfinite(temperature) || !rank || logits.shape(-1) < 64 || logits.shape(-1) > kVocabulary ||
      (logits.ndim() == 2 && (logits.shape(0) < 1 || logits.shape(0) > kMaxBatch)) || !logits_type(logits)) {
    throw std::invalid_argument("Invalid Gemma sampling input");
  }
  if (!key_shape(key)) throw std::invalid_argument("Invalid Gemma sampling key");
}

mx::array sample_token(const mx::array& logits, const mx::array& mask, const std::optional<mx::array>& key,
                       double temperature) {
  check_sampling_input(logits, key, temperature);
  if (mask.ndim() != 1 || mask.shape(0) != logits.shape(-1) || mask.dtype() != mx::float32) {
    throw std::invalid_argument("Invalid Gemma sampling mask");
  }
  mx::array biased = mx::add(mx::astype(logits, mx::float32), mask);
  if (temperature <= 0) return mx::argmax(biased, -1);
  mx::array inverse(static_cast<float>(1.0 / temperature), mx::float32);
  return mx::astype(mx::random::categorical(mx::multiply(biased, inverse), -1, key), mx::uint32);
}

mx::array nucleus_sample(const mx::array& logits, const std::optional<mx::array>& key, double temperature,
                         double top_p) {
  check_sampling_input(logits, key, temperature);
  if (logits.ndim() != 1 || !(top_p > 0) || !std::isfinite(top_p)) {
    throw std::invalid_argument("Invalid Gemma nucleus input");
  }
  if (temperature <= 0) return mx::argmax(logits, -1);
  mx::array x = mx::astype(logits, mx::float32);
  // Partitioning the negated logits puts the 64 largest in front in no particular order; the sort
  // is needed because the cumulative sum below relies on descending probabilities.
  mx::array candidates = mx::slice(mx::argpartition(mx::negative(x), kCandidates - 1), {0}, {kCandidates});
  mx::array v = mx::take(x, candidates);
  mx::array order = mx::argsort(mx::negative(v));
  candidates = mx::take(candidates, order);
  v = mx::take(v, order);
  mx::array p = mx::softmax(mx::divide(v, mx::array(static_cast<float>(temperature), mx::float32)), -1);
  mx::array c = mx::cumsum(p, 0);
  // c - p is the mass ahead of an entry, so the entry that crosses top_p is still kept. For 0.5,
  // 0.3, 0.2 and top_p 0.6 the masses ahead are 0, 0.5, 0.8: two stay, rescaled to 0.625 and
  // 0.375.
  mx::array keep = mx::less(mx::subtract(c, p), mx::array(static_cast<float>(top_p), mx::float32));
  mx::array kept = mx::where(keep, p, mx::zeros_like(p));
  kept = mx::divide(kept, mx::sum(kept));
  // The small addend keeps log away from zero, so cut entries land near -69 instead of minus
  // infinity. k is a place among the sorted candidates, which the last take turns into an index of
  // the input.
  mx::array k = mx::random::categorical(mx::log(mx::add(kept, mx::array(1e-30f, mx::float32))), -1, key);
  return mx::astype(mx::take(candidates, k), mx::uint32);
}

}  // namespace quorin
