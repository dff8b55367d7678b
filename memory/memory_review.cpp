// The memory review of a contemplation: a bounded snapshot of what the model is
// shown, and the application of the indices it answers with.
#include "memory/cached_memory_store.h"

#include "text/text_rule.h"

#include <algorithm>
#include <stdexcept>

namespace quorin {

namespace {

constexpr std::size_t kReviewPending = 6;
constexpr std::size_t kReviewSaved = 16;
constexpr std::size_t kReviewSources = 12;
constexpr std::size_t kSourceUnits = 180;
constexpr std::size_t kKeepLimit = 8;
constexpr std::size_t kFactLimit = 4;

// Matches whole words only: "my dog" passes, "myth" does not.
const TextRule& personal_sentence_rule() {
  static const TextRule rule(u"\\b(?:I|my|we)\\b", true, false);
  return rule;
}

// Takes a copy because it sorts: the caller's order must survive, as it becomes the order of the
// preferred keys. 3, 1, 3 sorts to 1, 3, 3, where the equal neighbours show.
bool has_duplicates(std::vector<std::size_t> indices) {
  std::sort(indices.begin(), indices.end());
  return std::adjacent_find(indices.begin(), indices.end()) != indices.end();
}

bool out_of_bounds(const std::vector<std::size_t>& indices, std::size_t bound) {
  return std::any_of(indices.begin(), indices.end(), [&](std::size_t i) { return i >= bound; });
}

}  // namespace

MemoryReviewInput CachedMemoryStore::review_candidates() {
  MemoryReviewInput input;
  input.generation = generation;
  // Takes utterances from the front. Later ones stay in the store for another review, since
  // apply_selection removes only those in the snapshot.
  input.pending.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(pending.size(), kReviewPending)));
  const WordSet topic_words = review_words(topic);
  struct Candidate {
    const MemoryRecord* record;
    double value;
    std::size_t position;
  };
  std::vector<Candidate> candidates;
  const std::vector<MemoryRecord*> current = current_records();
  for (std::size_t i = 0; i < current.size(); ++i) {
    MemoryRecord& r = *current[i];
    // Fills the word cache on the stored record, so later reviews reuse it. Code that changes a
    // record's text must clear the flag.
    if (!r.reviewWordsReady) {
      r.reviewWords = review_words(r.text);
      r.reviewWordsReady = true;
    }
    const bool chosen = std::any_of(selected.begin(), selected.end(), [&](const MemoryRecord& s) { return s.key == r.key; });
    const double overlap = static_cast<double>(count_shared_words(r.reviewWords, topic_words));
    // Being selected already outweighs the topic: a selected record with no shared word scores
    // 1000, an unselected one with three scores 60. The latter needs more than 50 shared words to
    // get ahead.
    candidates.push_back({&r, (chosen ? 1000.0 : 0.0) + 20.0 * overlap, i});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.position > b.position;  // the key that first appeared later wins
  });
  for (std::size_t i = 0; i < candidates.size() && i < kReviewSaved; ++i) input.saved.push_back(*candidates[i].record);
  for (const PendingTopic& p : input.pending) {
    for (const std::u16string& sentence : memory_sentences(p.text)) {
      if (input.sources.size() >= kReviewSources) break;
      // A sentence of 180 units passes; a longer one is skipped whole, not cut.
      if (sentence.size() > kSourceUnits) continue;
      if (memory_unfit_sentence_rule().test(sentence)) continue;
      if (!personal_sentence_rule().test(sentence)) continue;
      input.sources.push_back({p.id, sentence});
    }
  }
  return input;
}

MemorySelectionResult CachedMemoryStore::apply_selection(const MemorySelection& selection,
                                                         const MemoryReviewInput& input) {
  // The indices have meaning only for the snapshot they were chosen from, so this test comes
  // first. All checks precede the first change, which is what leaves the store untouched on a
  // throw.
  if (input.generation != generation) throw std::invalid_argument("memory evidence changed");
  if (selection.keep.size() > kKeepLimit || selection.facts.size() > kFactLimit) {
    throw std::invalid_argument("invalid memory selection");
  }
  // Bounds come from the snapshot, not the live store: with 16 saved records, 15 is the last valid
  // index. Empty lists pass, and the shown utterances are then still removed from pending.
  if (has_duplicates(selection.keep) || out_of_bounds(selection.keep, input.saved.size()) ||
      has_duplicates(selection.facts) || out_of_bounds(selection.facts, input.sources.size())) {
    throw std::invalid_argument("unknown memory source");
  }
  std::vector<std::u16string> preferred;
  for (std::size_t k : selection.keep) preferred.push_back(input.saved[k].key);
  MemorySelectionResult result;
  for (std::size_t f : selection.facts) {
    const ReviewSource& source = input.sources[f];
    // Reuses a human record with exactly this text. It also finds one added earlier in this loop,
    // so two sources with the same sentence add one record.
    const auto said = std::find_if(records.begin(), records.end(), [&](const MemoryRecord& r) {
      return r.source == u"human" && r.text == source.sentence;
    });
    if (said != records.end()) {
      preferred.push_back(said->key);
      continue;
    }
    MemoryRecord record;
    // Sentences that fold to the same text share a key, and current_records then returns only the
    // newest of them.
    record.key = u"learned:" + fold_text(source.sentence);
    record.text = source.sentence;
    record.kind = u"episode";
    record.source = u"human";
    record.sourceId = source.id;
    record.importance = 3;
    record.at = clock_time();
    // The key is copied before the record is moved away on the next line.
    preferred.push_back(record.key);
    records.push_back(std::move(record));
    ++result.added;
  }
  // Drops each utterance the model was shown, matched by id, even if none of its sentences was
  // chosen.
  std::erase_if(pending, [&](const PendingTopic& p) {
    return std::any_of(input.pending.begin(), input.pending.end(), [&](const PendingTopic& s) { return s.id == p.id; });
  });
  consolidate();
  // Comes after the new records are stored, because the preferred keys may name them. Kept keys
  // stand before those of the facts.
  SavedSelection saved = select_saved(preferred);
  result.applied = true;
  result.keys = std::move(saved.keys);
  result.savedTextBytes = saved.savedTextBytes;
  return result;
}

}  // namespace quorin
