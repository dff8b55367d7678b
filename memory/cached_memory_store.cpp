/*
 * Keeps a small set of saved memories, ready as a prompt section, on top of a base store that
 * holds the records. An utterance adds facts to records, becomes the topic, and refreshes the
 * selection. select_saved ranks the records anew against that topic, and finish_selection cuts the
 * result to size and writes savedText. The selection holds copies, so it must be refreshed after
 * records change. set_personality freezes the section for the system tail, and recall then repeats
 * it only if it has changed since.
 */
#include "memory/cached_memory_store.h"

#include "text/json_values.h"
#include "text/state_shape.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quorin {

namespace {

constexpr std::u16string_view kSavedHeader = u"END OF EXAMPLES\nACTUAL SAVED MEMORIES FOR THIS CONVERSATION\n";
constexpr std::u16string_view kPersonalityHeader = u"END OF EXAMPLES\nCURRENT PERSONALITY\n";
constexpr std::size_t kPendingLimit = 24;
constexpr std::size_t kSavedLines = 8;
// The limit covers the header as well as the lines, counted in UTF-8 bytes although the text is
// held as UTF-16.
constexpr std::uint64_t kSavedBytes = 768;
constexpr std::size_t kAnswerPieces = 10;
constexpr std::uint64_t kAnswerBytes = 64;

struct CachedRules {
  TextRule core_fact{u"^human:(?:name|home|dog|cat|partner|wife|husband|son|daughter)\\z", false, false};
  // A sentence with a question mark or one of these words states nothing as true, so observe takes
  // no cat, dog or learning fact from it.
  TextRule skip{u"\\?|\\b(?:if|pretend|imagine|suppose)\\b", true, false};
  TextRule correction{
      u"^(?:actually|correction|no)[,:]?[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
      u"\\x{205f}\\x{3000}\\x{feff}]+",
      true, false};
  // The first group is the kind of animal and becomes the key. The second only has to be there:
  // the name is kept as part of the whole sentence.
  TextRule pet{u"^I have a (cat|dog) (?:named|called) ([\\p{L}'-]+)[.!]?\\z", true, true};
  TextRule learning{u"^I (?:started|am) learning ([\\p{L} -]+)[.!]?\\z", true, true};
  TextRule question{u"^(?:what is|what's) my (name|cat(?:'s name)?|dog(?:'s name)?)[?!. ]*\\z", true, false};
  TextRule name_suffix{u"'s name\\z", false, false};
  TextRule spaces{
      u"[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]+",
      false, false};
};

// Read as empty, a mistyped list would have the next save drop what it held.
constexpr StateShape kMemoryStateShape[] = {
    {"pending", StateHolds::list},
    {"pending[]", StateHolds::object},
    {"selected", StateHolds::list},
};

const CachedRules& cached_rules() {
  static const CachedRules rules;
  return rules;
}

// Only words of three units or more are listed, since review_words drops shorter ones before
// asking.
bool is_review_stop_word(std::u16string_view word) {
  static constexpr std::array<std::u16string_view, 11> stop = {u"the",  u"and",  u"that", u"have", u"human", u"said",
                                                               u"what", u"your", u"was",  u"with", u"this"};
  return std::find(stop.begin(), stop.end(), word) != stop.end();
}

// The match holds positions, not text, so text must be the same string the rule was run on.
std::u16string group(std::u16string_view text, const TextMatch& m, std::size_t n) {
  return std::u16string(text.substr(m.start(n), m.end(n) - m.start(n)));
}

}  // namespace

// Empty text stands for a store with no saved state and gives empty lists. A root that is not an
// object throws instead, so that a damaged file is not taken for an empty one and saved over.
MemoryStateFile parse_memory_state(std::string_view text) {
  MemoryStateFile state;
  const nlohmann::json root = text.empty() ? nlohmann::json::object() : parse_state_json(text);
  if (!root.is_object()) throw std::invalid_argument("memory-state.json is not a JSON object");
  check_state_shape(root, kMemoryStateShape);
  const auto read = [](const nlohmann::json& object, const char* name) -> std::u16string {
    // An absent member or one that is not a string reads as empty text.
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return utf8_to_utf16(it->get_ref<const std::string&>());
  };
  if (const auto it = root.find("pending"); it != root.end() && it->is_array()) {
    for (const nlohmann::json& element : *it) {
      state.pending.push_back({read(element, "id"), read(element, "text")});
    }
  }
  state.topic = read(root, "topic");
  if (const auto it = root.find("selected"); it != root.end() && it->is_array()) {
    for (const nlohmann::json& element : *it) {
      // An element that is not a string becomes an empty key and is not dropped, so the list keeps
      // its length.
      state.selected.push_back(element.is_string() ? utf8_to_utf16(element.get_ref<const std::string&>())
                                                   : std::u16string());
    }
  }
  return state;
}

CachedMemoryStore::CachedMemoryStore(Options options, std::string_view state_text) : MemoryStore(std::move(options)) {
  MemoryStateFile state = parse_memory_state(state_text);
  pending = std::move(state.pending);
  // The topic must be in place before select_saved, which scores the records against it.
  topic = std::move(state.topic);
  select_saved({});
  // A store that never ranked (observe does not) writes an empty list, or only the name
  // memory, which always leads: taken as a choice, that would keep everything else the
  // human told out of the prompt.
  const bool chosen = std::any_of(state.selected.begin(), state.selected.end(),
                                  [](const std::u16string& key) { return key != u"human:name"; });
  if (chosen) {
    // The map holds views and pointers into records, so records must not change while it is in
    // use.
    std::unordered_map<std::u16string_view, MemoryRecord*> by_key;
    for (MemoryRecord* record : current_records()) by_key[record->key] = record;
    selected.clear();
    for (const std::u16string& key : state.selected) {
      // The saved order is kept. A key that no longer has a current record is left out without an
      // error.
      if (const auto it = by_key.find(key); it != by_key.end()) selected.push_back(*it->second);
    }
    finish_selection();
  }
}

CachedMemoryStore::~CachedMemoryStore() = default;

WordSet CachedMemoryStore::review_words(std::u16string_view text) {
  std::vector<std::u16string> kept;
  for (std::u16string& piece : split_words(fold_text(text))) {
    // Length is counted in UTF-16 units after folding. Dropping short and common words keeps two
    // texts from seeming related through them.
    if (piece.size() >= 3 && !is_review_stop_word(piece)) kept.push_back(std::move(piece));
  }
  return sort_unique_words(std::move(kept));
}

bool CachedMemoryStore::is_core_fact_key(std::u16string_view key) { return cached_rules().core_fact.test(key); }

// Gives one record for each key: the latest wins but takes the place of the first. Keys a, b, a
// give the second a, then b. Backstory and trip memories are left out. The pointers lead into
// records and hold only until that list changes.
std::vector<MemoryRecord*> CachedMemoryStore::current_records() {
  std::vector<MemoryRecord*> current;
  std::unordered_map<std::u16string_view, std::size_t> position;
  for (MemoryRecord& record : records) {
    if (record.source == u"backstory" || is_trip_memory_key(record.key)) continue;
    const auto [it, fresh] = position.try_emplace(record.key, current.size());
    if (fresh) {
      current.push_back(&record);
    } else {
      current[it->second] = &record;
    }
  }
  return current;
}

// Ranks the current records by topic, preference and importance, then lets finish_selection cut
// the list. The returned keys are those that survived the cut, not all that were ranked.
SavedSelection CachedMemoryStore::select_saved(const std::vector<std::u16string>& preferred) {
  const WordSet topic_words = review_words(topic);
  std::unordered_map<std::u16string_view, std::size_t> preference;
  // Earlier keys weigh more: three preferred keys get 3, 2 and 1. A key listed twice keeps the
  // lower weight of its later place.
  for (std::size_t i = 0; i < preferred.size(); ++i) preference[preferred[i]] = preferred.size() - i;
  struct Candidate {
    const MemoryRecord* record;
    double score;
  };
  std::vector<Candidate> candidates;
  const std::vector<MemoryRecord*> current = current_records();
  const double n = static_cast<double>(std::max<std::size_t>(records.size(), 1));
  for (std::size_t i = 0; i < current.size(); ++i) {
    MemoryRecord& r = *current[i];
    // The words are worked out once and kept on the record, so code that changes a record's text
    // must also clear this flag.
    if (!r.reviewWordsReady) {
      r.reviewWords = review_words(r.text);
      r.reviewWordsReady = true;
    }
    const std::size_t overlap = count_shared_words(r.reviewWords, topic_words);
    const auto pref = preference.find(r.key);
    const double weight = pref == preference.end() ? 0.0 : static_cast<double>(pref->second);
    double base = 0;
    // Facts told by the human always qualify. Another record needs to come from the human with
    // importance above 3, be preferred, or share two words with the topic; otherwise it is left
    // out whatever its score would be.
    if (r.source == u"human" && r.kind == u"fact") {
      base = 20;
    } else if ((r.source == u"human" && r.importance > 3) || pref != preference.end() || overlap >= 2) {
      base = 0;
    } else {
      continue;
    }
    // Applied only to records that already qualified, so a core key alone does not bring a record
    // in.
    if (is_core_fact_key(r.key)) base = 100;
    // The last part stays below 1, while the others are whole numbers, so age only breaks ties in
    // favour of later records. A core fact of importance 5 with one shared word, at place 2 of 10
    // records, scores 3 + 100 + 5 + 0.2 = 108.2.
    const double score = static_cast<double>(overlap) * 3.0 + (base + 4 * weight) + r.importance + static_cast<double>(i) / n;
    candidates.push_back({&r, score});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  selected.clear();
  selected.reserve(candidates.size());
  for (const Candidate& c : candidates) selected.push_back(*c.record);
  finish_selection();
  SavedSelection result;
  for (const MemoryRecord& r : selected) result.keys.push_back(r.key);
  result.savedTextBytes = utf8_length(savedText);
  return result;
}

void CachedMemoryStore::finish_selection() {
  const MemoryRecord* name = nullptr;
  for (const MemoryRecord& r : records) {
    // The scan runs to the end so that the latest name record is used.
    if (r.key == u"human:name") name = &r;
  }
  if (name) {
    std::vector<MemoryRecord> ordered;
    ordered.reserve(selected.size() + 1);
    // The name leads even when the selection did not contain it, so it is the first to be measured
    // against the limits below.
    ordered.push_back(*name);
    for (MemoryRecord& r : selected) {
      if (r.key != u"human:name") ordered.push_back(std::move(r));
    }
    selected = std::move(ordered);
  }
  std::u16string body;
  std::vector<MemoryRecord> kept;
  // The header takes 60 bytes, which leaves 708 for the lines. A total of exactly 768 still fits.
  const std::uint64_t header_bytes = utf8_length(kSavedHeader);
  std::uint64_t body_bytes = 0;
  for (MemoryRecord& r : selected) {
    if (kept.size() >= kSavedLines) break;
    std::u16string line = memory_line(r);
    line += u'\n';
    const std::uint64_t line_bytes = utf8_length(line);
    // A long memory is skipped, not the rest: a shorter later one may still fit.
    if (header_bytes + body_bytes + line_bytes > kSavedBytes) continue;
    body += line;
    body_bytes += line_bytes;
    kept.push_back(std::move(r));
  }
  // Only memories that made it into the text stay selected, so selected and savedText describe the
  // same set.
  selected = std::move(kept);
  // With no lines the text is empty, so the header does not appear alone.
  savedText = body.empty() ? std::u16string() : std::u16string(kSavedHeader) + body;
}

void CachedMemoryStore::observe(std::u16string_view text, std::u16string_view sourceId,
                                std::u16string_view sourceWord) {
  if (sourceWord != u"text" && sourceWord != u"voice" && sourceWord != u"voice_revision") return;
  const std::u16string utterance = normalize_spaces(text);
  if (utterance.empty()) return;
  // The base class runs first, with the text as it came, so that the duplicate test below also
  // sees any record it adds for this source.
  MemoryStore::observe(text, sourceId, sourceWord);
  const CachedRules& rules = cached_rules();
  for (const std::u16string& sentence : memory_sentences(utterance)) {
    if (rules.skip.test(sentence)) continue;
    // The patterns begin at "I", so a leading "Actually, " has to go before they can match. The
    // record still keeps the full sentence.
    const std::u16string cleaned = remove_matches(rules.correction, sentence);
    std::u16string key;
    std::int32_t importance = 0;
    if (const TextMatch m = rules.pet.match(cleaned); m.matched) {
      key = u"human:" + lowercase(group(cleaned, m, 1));
      importance = 4;
    } else if (const TextMatch l = rules.learning.match(cleaned); l.matched) {
      key = u"human:learning:" + fold_text(group(cleaned, l, 1));
      importance = 3;
    } else {
      continue;
    }
    // The first record for a key from the same source stands. The same key from another source is
    // added as a new record, and current_records then prefers the later one.
    const bool known = std::any_of(records.begin(), records.end(), [&](const MemoryRecord& r) {
      return r.sourceId == sourceId && r.key == key;
    });
    if (known) continue;
    MemoryRecord record;
    record.key = std::move(key);
    record.text = sentence;
    record.kind = u"fact";
    record.source = u"human";
    record.sourceId = std::u16string(sourceId);
    record.importance = importance;
    record.at = clock_time();
    records.push_back(std::move(record));
  }
  // An utterance reported again under the same id replaces its old entry and moves to the end, so
  // it counts as the newest when the oldest are dropped.
  std::erase_if(pending, [&](const PendingTopic& p) { return p.id == sourceId; });
  pending.push_back({std::u16string(sourceId), utterance});
  if (pending.size() > kPendingLimit) {
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending.size() - kPendingLimit));
  }
  topic = utterance;
  ++generation;
  std::unordered_map<std::u16string_view, MemoryRecord*> by_key;
  for (MemoryRecord* record : current_records()) by_key[record->key] = record;
  std::vector<MemoryRecord> refreshed;
  // The selection is refreshed by key, because its copies would still show the old text. Keys
  // without a current record fall out. Of the new facts only the name can enter here; others wait
  // for the next select_saved.
  for (const MemoryRecord& old : selected) {
    if (const auto it = by_key.find(old.key); it != by_key.end()) refreshed.push_back(*it->second);
  }
  selected = std::move(refreshed);
  finish_selection();
  consolidate();
}

void CachedMemoryStore::consolidate() {
  for (MemoryRecord& r : records) {
    if (!is_core_fact_key(r.key)) continue;
    // Importance is only ever raised: the name to at least 6, other core facts to at least 5. This
    // happens before the base class consolidates, so that it works with the raised values.
    r.importance = std::max(r.importance, r.key == u"human:name" ? 6 : 5);
  }
  MemoryStore::consolidate();
}

std::u16string CachedMemoryStore::recall(std::u16string_view) {
  std::u16string text;
  // The saved memories are repeated only when they differ from those frozen for the system tail,
  // or when none were frozen. The question passed in has no effect on the result.
  if (!(frozenSavedText && *frozenSavedText == savedText)) text = savedText;
  bool first = true;
  for (const MemoryRecord& r : records) {
    if (!is_trip_memory_key(r.key)) continue;
    // The heading is written before the first trip memory only, and the later ones begin with a
    // line feed instead. first then also tells whether a closing line feed is due.
    text += first ? u"RECALLED\n" : u"\n";
    first = false;
    text += u"- Observed: ";
    text += json_quote_u16(r.text);
  }
  if (!first) text += u'\n';
  return text;
}

void CachedMemoryStore::set_personality(std::u16string_view text) {
  // This freezes the memories as they stand now. Later changes to savedText leave system_tail
  // alone and reach the prompt through recall.
  frozenSavedText = savedText;
  personalityText = std::u16string(text);
}

std::u16string CachedMemoryStore::system_tail(std::optional<std::u16string_view> personality) const {
  std::u16string_view chosen;
  // A personality passed in takes precedence over the stored one even when it is empty, in which
  // case the section is left out.
  if (personality) {
    chosen = *personality;
  } else if (personalityText) {
    chosen = *personalityText;
  }
  std::u16string tail;
  if (!chosen.empty()) {
    tail += kPersonalityHeader;
    tail += chosen;
    tail += u"\n\n";
  }
  // Until set_personality has been called there is nothing frozen, so the tail has no memories
  // even if savedText does.
  if (frozenSavedText) tail += *frozenSavedText;
  return tail;
}

void CachedMemoryStore::begin_again(std::u16string_view summoningId) {
  // Dropping the frozen copy matters as much as clearing the rest: recall compares against it, and
  // an old copy would decide what is repeated in the new conversation.
  frozenSavedText.reset();
  personalityText.reset();
  pending.clear();
  selected.clear();
  savedText.clear();
  topic.clear();
  ++generation;
  MemoryStore::begin_again(summoningId);
}

// Answers only questions about the name, cat or dog. nullopt means there is no answer from memory,
// whether the question did not fit, the fact is unknown or already used, or the line is too long
// or not visible.
std::optional<MemoryAnswer> CachedMemoryStore::answer_memory_question(std::u16string_view utterance,
                                                                      std::u16string_view context,
                                                                      const std::vector<std::u16string>& used_evidence) {
  const CachedRules& rules = cached_rules();
  const std::u16string question = normalize_spaces(utterance);
  const TextMatch m = rules.question.match(question);
  if (!m.matched) return std::nullopt;
  // "dog's name" and "dog" both become "dog", so either question looks up "human:dog".
  const std::u16string subject = remove_matches(rules.name_suffix, lowercase(group(question, m, 1)));
  const std::u16string key = u"human:" + subject;
  const MemoryRecord* found = nullptr;
  for (const MemoryRecord* r : current_records()) {
    if (r->key == key) found = r;
  }
  if (!found) return std::nullopt;
  MemoryAnswer answer;
  // Key, source and text together identify the evidence. The same fact is not offered twice, but a
  // newer record with another source or text can be.
  answer.evidence = u"[" + json_quote_u16(found->key) + u"," + json_quote_u16(found->sourceId) + u"," +
                    json_quote_u16(found->text) + u"]";
  if (std::find(used_evidence.begin(), used_evidence.end(), answer.evidence) != used_evidence.end()) {
    return std::nullopt;
  }
  answer.line = u"Human said: " + json_quote_u16(found->text);
  // "Human said: " takes 12 of the 64 bytes, so the quoted text, with its quotation marks, has 52.
  // A longer line is refused, not shortened.
  if (split_by_rule(answer.line, rules.spaces).size() > kAnswerPieces || utf8_length(answer.line) > kAnswerBytes) {
    return std::nullopt;
  }
  // Only a line the model can already see in its prompt is given as an answer.
  if (savedText.find(answer.line) == std::u16string::npos &&
      context.find(answer.line) == std::u16string_view::npos) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace quorin
