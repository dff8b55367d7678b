/*
 * Keeps memory records in one list, oldest first, and turns them into text blocks for a query.
 * observe and remember_world append records and then call consolidate, which drops superseded
 * records and trims the list to its limit. rank_memories scores records by shared words,
 * importance and position, and feeds recall and related_memories. Backstory records stay outside
 * that ranking: with_backstory merges them from a built-in list, and recallOrder rotates them as
 * they are told. Word sets are cached inside the records, so code that changes a record's text
 * must also clear its ready flags.
 */
#include "memory/memory_store.h"

#include "text/json_values.h"
#include "text/builtin_texts.h"
#include "text/stored_rules.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace quorin {

namespace {

// The record with this id stands apart: it does not count toward the ten in with_backstory, is not
// drawn at random, is passed over by next_backstory_memory, and can be matched only by a question
// that mentions a bell.
constexpr std::u16string_view kApplauseId = u"city-of-applause";

// ECMAScript white space and its complement, as the extraction rules spell them.
#define QUORIN_WS u"[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]"
#define QUORIN_NON_WS u"[^\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]"

struct ExtractionRules {
  TextRule question{u"\\?\\z", false, false};
  TextRule hypothetical{u"\\b(?:if|pretend|imagine|suppose)\\b", true, false};
  TextRule correction{u"^(?:actually|correction|no)[,:]?" QUORIN_WS u"+", true, false};
  TextRule name{u"^my name is" QUORIN_WS u"+" QUORIN_NON_WS, true, false};
  TextRule home{u"^i (?:live|moved to|now live) (?:in |at )?" QUORIN_NON_WS, true, false};
  TextRule work{u"^i work (?:as|at|for)" QUORIN_WS u"+" QUORIN_NON_WS, true, false};
  TextRule family{u"^my (?:dog|cat|partner|wife|husband|son|daughter)(?:'s name)? is" QUORIN_WS u"+" QUORIN_NON_WS, true,
                  false};
  TextRule relation{u"^my (\\w+)", true, false};
  // The capture is lazy and the trailing [.!]* takes the closing marks, so "i like tea!!" captures
  // "tea".
  TextRule preference{
      u"^i (?:really )?(?:like|love|hate|dislike|prefer|(?:don't|do not|no longer) (?:like|love)) "
      u"([^\\n\\r\\x{2028}\\x{2029}]+?)[.!]*\\z",
      true, false};
  TextRule remember{u"^(?:please )?remember (?:that )?" QUORIN_NON_WS, true, false};
  TextRule remember_lead{u"^(?:please )?remember (?:that )?", true, false};
  TextRule life_person{u"\\b(?:my|i|we)\\b", true, false};
  TextRule life_event{
      u"\\b(?:died|passed away|grieving|birthday|married|graduated|lost my|got a new|got promoted|anniversary)\\b", true,
      false};
};

const ExtractionRules& extraction_rules() {
  static const ExtractionRules rules;
  return rules;
}

// Words in trigger let a question in; general_words are then cut out so that they do not score as
// a topic. A subject such as "ferryman" is in trigger but not in general_words, so it survives the
// cut and can be compared with tags.
struct BackstoryRules {
  TextRule trigger{
      u"\\b(?:past|backstory|before|ever|used to|were you|did you|about yourself|your (?:story|history|life|secrets?)"
      u"|tell me a story|who have you met|met anyone famous|another story|another memory|different story|different memory"
      u"|bells?|ferryman|tax collector"
      u"|hollow between|first summoner|glassblower|philosopher|lighthouse keeper|moth queen|toymaker|orrery"
      u"|astronomer|painter of doors|demon cook|sleeping giant|rain market|clockwork mouse|night train"
      u"|baker|gatekeeper|demon|giant|conductor|black river|city of canals"
      u"|allegory|(?:your|that|the) cave|shadows on (?:the )?wall|heaven|hell|infernal|coronation)\\b",
      true, false};
  TextRule general_words{
      u"\\b(?:past|backstory|before|ever|used to|who|were|did|know|tell|story|history|life|another|different|memory"
      u"|yourself|something|met|anyone|famous)\\b",
      true, false};
  TextRule general_question{
      u"\\b(?:past|backstory|before|used to|who were you|about yourself|tell me a story|who have you met|met anyone "
      u"famous|another (?:story|memory)|different (?:story|memory)|your (?:story|history|life))\\b",
      true, false};
  TextRule bell{u"\\bbells?\\b", true, false};
  TextRule related_filler{
      u"\\b(?:this|with|from|there|some|into|has|its|are|for|picture|painting|photo|image)\\b", true, false};
};

const BackstoryRules& backstory_rules() {
  static const BackstoryRules rules;
  return rules;
}

// Protected records are not counted against the limit in consolidate and are not removed to meet
// it, but they can still be dropped there as older duplicates of a key.
bool is_protected(const MemoryRecord& record) {
  return record.source == u"backstory" || is_trip_memory_key(record.key);
}

void fill_text_words(MemoryRecord& record) {
  if (record.textWordsReady) return;
  record.textWords = memory_words(record.text);
  record.textWordsReady = true;
}

// min(floor(r × n), n − 1), with NaN and negative values taking the first candidate.
std::size_t random_index(const std::function<double()>& random, std::size_t n) {
  // With r = 0.5 and n = 5 this gives floor(2.5) = 2. n must be at least 1, since n - 1 would wrap
  // at zero; with_backstory stops before the call when no candidate is left.
  const double x = std::floor(random() * static_cast<double>(n));
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::size_t>(x);
}

MemoryRecord added_backstory(const MemoryRecord& builtin, std::u16string_view summoningId, double time) {
  MemoryRecord record = builtin;
  // with_backstory looks for this key when it decides whether a built-in record is already taken.
  record.key = u"backstory:" + builtin.id;
  record.kind = u"lore";
  record.source = u"backstory";
  record.sourceId = std::u16string(summoningId);
  record.importance = 2;
  record.at = time;
  return record;
}

}  // namespace

bool is_trip_memory_key(std::u16string_view key) {
  return key == u"world:game:transition" || key == u"world:game:trip";
}

std::u16string memory_line(const MemoryRecord& record) {
  std::u16string line = record.source == u"human" ? u"- Human said: " : u"- Observed: ";
  line += json_quote_u16(record.text);
  return line;
}

std::u16string format_backstory_recall(const MemoryRecord& record) {
  std::u16string text = u"RECALLED PAST\n- Your life before this summoning: ";
  text += json_quote_u16(record.text);
  text += u'\n';
  if (!record.feeling.empty()) {
    text += u"- Your private feelings about this memory: ";
    text += json_quote_u16(record.feeling);
    text += u'\n';
  }
  return text;
}

const std::vector<std::u16string_view>& core_backstory_ids() {
  static const std::vector<std::u16string_view> ids = {u"the-hollow-between", u"first-summoning", u"the-ferryman",
                                                       u"the-glassblower"};
  return ids;
}

const std::vector<MemoryRecord>& builtin_backstory() {
  static const std::vector<MemoryRecord> list = parse_backstory_list(builtin_backstory_text());
  return list;
}

std::vector<MemoryRecord> parse_backstory_list(std::string_view json_text) {
  // Malformed JSON makes parse throw, while valid JSON that is not an array gives an empty list.
  const nlohmann::json list = nlohmann::json::parse(json_text);
  std::vector<MemoryRecord> records;
  if (!list.is_array()) return records;
  records.reserve(list.size());
  for (const nlohmann::json& element : list) records.push_back(parse_memory_record(element));
  return records;
}

std::vector<MemoryRecord> with_backstory(const std::function<double()>& random, const std::vector<MemoryRecord>& records,
                                         std::u16string_view summoningId, double time) {
  return with_backstory(builtin_backstory(), random, records, summoningId, time);
}

std::vector<MemoryRecord> with_backstory(const std::vector<MemoryRecord>& builtin, const std::function<double()>& random,
                                         const std::vector<MemoryRecord>& records, std::u16string_view summoningId,
                                         double time) {
  std::vector<MemoryRecord> result = records;
  std::u16string id(summoningId);
  // Existing records decide the summoning: additions take the sourceId and time of the first one,
  // and the arguments count only when the list is empty.
  if (!records.empty()) {
    id = records.front().sourceId;
    time = records.front().at;
  }
  const auto find_builtin = [&](std::u16string_view wanted) -> const MemoryRecord* {
    for (const MemoryRecord& record : builtin) {
      if (record.id == wanted) return &record;
    }
    return nullptr;
  };
  for (MemoryRecord& copy : result) {
    const MemoryRecord* newer = find_builtin(copy.id);
    // An equal or older built-in revision leaves the copy alone. A newer one replaces the content,
    // but key, sourceId, at, importance and recallOrder keep their stored values, so the rotation
    // goes on where it was.
    if (!newer || newer->revision <= copy.revision) continue;
    copy.text = newer->text;
    copy.tags = newer->tags;
    copy.thread = newer->thread;
    copy.intention = newer->intention;
    copy.feeling = newer->feeling;
    copy.revision = newer->revision;
    // The cached word lists were built from the old text, and matching would go on using them if
    // the flags stayed set.
    copy.recallWordsReady = copy.reviewWordsReady = copy.textWordsReady = false;
  }
  const auto has_id = [&](std::u16string_view wanted) {
    return std::any_of(result.begin(), result.end(), [&](const MemoryRecord& r) { return r.id == wanted; });
  };
  // Missing core records are added without regard to how many are held, so nine other records plus
  // the four core ones make thirteen.
  for (std::u16string_view core : core_backstory_ids()) {
    if (has_id(core)) continue;
    if (const MemoryRecord* record = find_builtin(core)) result.push_back(added_backstory(*record, id, time));
  }
  const std::function<double()> zero = [] { return 0.0; };
  const std::function<double()>& pick = random ? random : zero;
  // Draws until ten records are held, not counting the applause one. From an empty list with the
  // four core records found, that is six draws, or fewer if the built-in list runs out. Candidates
  // are gathered anew on each pass, so a record just added is not drawn again.
  for (;;) {
    const auto held = std::count_if(result.begin(), result.end(), [](const MemoryRecord& r) { return r.id != kApplauseId; });
    if (held > 9) break;
    std::vector<const MemoryRecord*> candidates;
    for (const MemoryRecord& record : builtin) {
      if (record.id == kApplauseId) continue;
      const std::u16string key = u"backstory:" + record.id;
      const bool taken = std::any_of(result.begin(), result.end(), [&](const MemoryRecord& r) { return r.key == key; });
      if (!taken) candidates.push_back(&record);
    }
    if (candidates.empty()) break;
    result.push_back(added_backstory(*candidates[random_index(pick, candidates.size())], id, time));
  }
  return result;
}

MemoryStore::MemoryStore(Options options)
    : records(std::move(options.records)),
      limit(options.limit),
      backstory(options.backstory),
      random(std::move(options.random)),
      clock(std::move(options.clock)) {
  if (!random) random = [] { return 0.0; };
  std::vector<MemoryRecord> collected;
  for (const MemoryRecord& record : records) {
    if (record.source == u"backstory") collected.push_back(record);
  }
  if (backstory) {
    // merged begins with the collected records, updated and in their old order, and holds the
    // additions after them; the start index collected.size() used below depends on that.
    std::vector<MemoryRecord> merged = with_backstory(random, collected, options.summoningId, clock_time());
    std::unordered_map<std::u16string, std::size_t> by_key;
    for (std::size_t i = 0; i < merged.size(); ++i) by_key.try_emplace(merged[i].key, i);
    for (MemoryRecord& record : records) {
      if (record.source != u"backstory") continue;
      // Copied rather than moved, because two stored records with the same key read the same
      // merged entry.
      if (const auto it = by_key.find(record.key); it != by_key.end()) record = merged[it->second];
    }
    for (std::size_t i = collected.size(); i < merged.size(); ++i) records.push_back(std::move(merged[i]));
  }
  for (MemoryRecord& record : records) {
    if (record.source == u"backstory") fill_text_words(record);
  }
}

MemoryStore::~MemoryStore() = default;

double MemoryStore::clock_time() const {
  if (!clock) return 0;
  const double now = clock();
  return std::isfinite(now) ? now : 0;
}

void MemoryStore::observe(std::u16string_view text, std::u16string_view sourceId, std::u16string_view sourceWord) {
  if (sourceWord != u"text" && sourceWord != u"voice" && sourceWord != u"voice_revision") return;
  const std::u16string utterance = normalize_spaces(text);
  if (utterance.empty()) return;
  // A later version of an utterance under the same sourceId replaces what the earlier one taught.
  // The match is on sourceId alone, whatever the record's source. Blank text has already returned
  // above and leaves the earlier records in place.
  std::erase_if(records, [&](const MemoryRecord& r) { return r.sourceId == sourceId; });
  const ExtractionRules& rules = extraction_rules();
  for (const std::u16string& piece : memory_sentences(utterance)) {
    if (rules.question.test(piece) || rules.hypothetical.test(piece)) continue;
    // Strips the lead so that the anchored rules can match: "no, i live in Paris" becomes "i live
    // in Paris" and gets the key human:home.
    const std::u16string sentence = remove_matches(rules.correction, piece);
    std::u16string key;
    std::int32_t importance = 0;
    // The first matching rule wins, so the order decides the key. "my dog is Rex" matches family
    // and gets human:dog; "my wife died" fails there for lack of "is" and ends as an episode
    // through the life rules.
    if (rules.name.test(sentence)) {
      key = u"human:name";
      importance = 5;
    } else if (rules.home.test(sentence)) {
      key = u"human:home";
      importance = 4;
    } else if (rules.work.test(sentence)) {
      key = u"human:work";
      importance = 3;
    } else if (rules.family.test(sentence)) {
      const TextMatch m = rules.relation.match(sentence);
      key = u"human:" + lowercase(std::u16string_view(sentence).substr(m.start(1), m.end(1) - m.start(1)));
      importance = 4;
    } else if (const TextMatch m = rules.preference.match(sentence); m.matched) {
      // "i like Green Tea." and "i hate green tea" share the key preference:green tea, so the
      // later opinion takes the place of the earlier one in the ranking.
      key = u"preference:" + fold_text(std::u16string_view(sentence).substr(m.start(1), m.end(1) - m.start(1)));
      importance = 3;
    } else if (rules.remember.test(sentence)) {
      key = u"explicit:" + fold_text(remove_matches(rules.remember_lead, sentence));
      importance = 4;
    } else if (rules.life_person.test(sentence) && rules.life_event.test(sentence)) {
      key = u"episode:" + fold_text(sentence);
      importance = 4;
    } else {
      continue;
    }
    MemoryRecord record;
    // Must be read before key is moved into the record. The kind matters to consolidate, which
    // keeps up to two records per key for facts and one for episodes.
    const bool episode = key.starts_with(u"episode:") || key.starts_with(u"explicit:");
    record.key = std::move(key);
    record.text = normalize_spaces(sentence);
    record.kind = episode ? u"episode" : u"fact";
    record.source = u"human";
    record.sourceId = std::u16string(sourceId);
    record.importance = importance;
    record.at = clock_time();
    records.push_back(std::move(record));
  }
  consolidate();
}

void MemoryStore::remember_world(std::u16string_view text, std::optional<std::u16string_view> slug) {
  std::u16string t = normalize_spaces(text);
  if (t.empty()) return;
  if (said_text_body(t)) return;  // only the companion's own, now empty, words
  std::u16string key = u"world:";
  // The slug "game:trip" gives world:game:trip, which is_trip_memory_key accepts, so that record
  // is protected. Without a slug, texts that differ just in case or punctuation share a key.
  // Erasing the old record and appending the new one moves a repeated event to the newest
  // position.
  key += slug ? std::u16string(*slug) : fold_text(text);
  std::erase_if(records, [&](const MemoryRecord& r) { return r.key == key; });
  MemoryRecord record;
  record.key = std::move(key);
  record.text = std::move(t);
  record.kind = u"episode";
  record.source = u"world";
  record.importance = 2;
  record.at = clock_time();
  records.push_back(std::move(record));
  consolidate();
}

void MemoryStore::begin_again(std::u16string_view summoningId) {
  std::vector<MemoryRecord> fresh;
  // The new list is complete before records is replaced. No stored records are passed in, so the
  // additions take the given summoningId and the current clock time.
  if (backstory) fresh = with_backstory(random, {}, summoningId, clock_time());
  records = std::move(fresh);
  for (MemoryRecord& record : records) fill_text_words(record);
}

void MemoryStore::consolidate() {
  std::unordered_map<std::u16string, int> newer;
  std::vector<bool> marked(records.size(), false);
  // Walks from newest to oldest and counts the records of the same key already seen. Of three
  // facts under human:home, the newest two see 0 and 1 and stay, and the oldest sees 2 and goes.
  // If observe later erases the newest by its sourceId, the one before it becomes current again.
  for (std::size_t i = records.size(); i-- > 0;) {
    int& seen = newer[records[i].key];
    marked[i] = seen >= (records[i].kind == u"fact" ? 2 : 1);
    ++seen;
  }
  std::size_t kept = 0;
  // Compacts in place and keeps the order, on which the ranking and the age tie below depend.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (marked[i]) continue;
    if (kept != i) records[kept] = std::move(records[i]);
    ++kept;
  }
  records.resize(kept);
  const std::size_t protected_count =
      static_cast<std::size_t>(std::count_if(records.begin(), records.end(), is_protected));
  // With limit 160, 14 protected and 180 records, 6 must go. This test comes before the
  // subtraction below, whose unsigned result would otherwise wrap.
  if (records.size() <= limit + protected_count) return;
  // Removing the least important, oldest record one at a time removes exactly the
  // first ones in (importance, position) order; picking them at once keeps a loaded
  // file of any length from costing quadratic time.
  std::vector<std::size_t> ordinary;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!is_protected(records[i])) ordinary.push_back(i);
  }
  const std::size_t excess = std::min(records.size() - limit - protected_count, ordinary.size());
  // Position breaks ties in importance, so no two entries compare equal and the set of victims
  // does not depend on how nth_element arranges them.
  const auto before = [&](std::size_t a, std::size_t b) {
    return records[a].importance != records[b].importance ? records[a].importance < records[b].importance : a < b;
  };
  std::nth_element(ordinary.begin(), ordinary.begin() + static_cast<std::ptrdiff_t>(excess), ordinary.end(), before);
  std::vector<bool> victim(records.size(), false);
  for (std::size_t i = 0; i < excess; ++i) victim[ordinary[i]] = true;
  kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (victim[i]) continue;
    if (kept != i) records[kept] = std::move(records[i]);
    ++kept;
  }
  records.resize(kept);
}

std::vector<MemoryRecord*> MemoryStore::rank_memories(std::u16string_view query, std::size_t count,
                                                      bool overlappingOnly) {
  const WordSet query_words = memory_words(query);
  std::vector<MemoryRecord*> newest;
  std::unordered_map<std::u16string_view, std::size_t> position;
  for (MemoryRecord& record : records) {
    if (record.source == u"backstory") continue;
    // The map's keys are views into record.key, so records must not change while it is in use. A
    // repeated key keeps its first slot in newest, but the slot then points to the later record.
    const auto [it, fresh] = position.try_emplace(record.key, newest.size());
    if (fresh) {
      newest.push_back(&record);
    } else {
      newest[it->second] = &record;
    }
  }
  struct Entry {
    MemoryRecord* record;
    double score;
  };
  std::vector<Entry> entries;
  entries.reserve(newest.size());
  const double n = static_cast<double>(std::max<std::size_t>(records.size(), 1));
  for (std::size_t i = 0; i < newest.size(); ++i) {
    MemoryRecord& r = *newest[i];
    if (!r.recallWordsReady) {
      r.recallWords = memory_words(r.text + u" " + r.key);
      r.recallWordsReady = true;
    }
    const std::size_t overlap = count_shared_words(r.recallWords, query_words);
    if (overlappingOnly && overlap == 0) continue;
    // One shared word with importance 2 gives at least 14 and beats no shared word with importance
    // 5, which stays below 6. i / n is below 1 because newest is no longer than records, so
    // between whole importances it just breaks ties toward later slots.
    entries.push_back({&r, static_cast<double>(overlap) * 12 + r.importance + static_cast<double>(i) / n});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.score > b.score; });
  std::vector<MemoryRecord*> best;
  for (std::size_t i = 0; i < entries.size() && i < count; ++i) best.push_back(entries[i].record);
  return best;
}

std::u16string MemoryStore::recall(std::u16string_view query) {
  std::vector<const MemoryRecord*> lines;
  for (const MemoryRecord& record : records) {
    if (is_trip_memory_key(record.key)) lines.push_back(&record);
  }
  // Trip records come first, whatever the query, and are outside the count of six. One of them can
  // be ranked as well, so the loop below skips a record already among these first lines.
  const std::size_t trips = lines.size();
  for (const MemoryRecord* record : rank_memories(query, 6, false)) {
    if (std::find(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(trips), record) ==
        lines.begin() + static_cast<std::ptrdiff_t>(trips)) {
      lines.push_back(record);
    }
  }
  if (lines.empty()) return {};
  std::u16string text = u"RECALLED\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += u'\n';
    text += memory_line(*lines[i]);
  }
  text += u'\n';
  return text;
}

std::u16string MemoryStore::related_memories(std::u16string_view query) {
  // Filler such as "picture" or "with" is long enough to pass memory_words, and with
  // overlappingOnly set one such shared word would be enough to list a memory.
  const std::u16string q = remove_matches(backstory_rules().related_filler, query);
  const std::vector<MemoryRecord*> found = rank_memories(q, 2, true);
  if (found.empty()) return {};
  std::u16string text = u"RELATED MEMORIES (a possible connection, not proof of a shared experience)\n";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i) text += u'\n';
    text += memory_line(*found[i]);
  }
  text += u'\n';
  return text;
}

void MemoryStore::bump_rotation(MemoryRecord& record) {
  double largest = 0;
  bool any = false;
  for (const MemoryRecord& r : records) {
    if (r.source != u"backstory") continue;
    if (!any || r.recallOrder > largest) largest = r.recallOrder;
    any = true;
  }
  // With orders 0, 3 and 5 the record gets 6, the highest, and so goes to the back of the
  // rotation.
  record.recallOrder = largest > 0 ? largest + 1 : 1;
}

std::u16string MemoryStore::next_backstory_memory() {
  MemoryRecord* chosen = nullptr;
  for (MemoryRecord& r : records) {
    if (r.source != u"backstory" || r.id == kApplauseId) continue;
    if (!chosen || r.recallOrder < chosen->recallOrder) chosen = &r;
  }
  if (!chosen) return {};
  bump_rotation(*chosen);
  return format_backstory_recall(*chosen);
}

std::u16string MemoryStore::recall_backstory(std::u16string_view query) {
  // Matching leaves recallOrder alone, so a question that finds nothing does not move the
  // rotation.
  MemoryRecord* record = match_backstory_question(query);
  if (!record) return {};
  bump_rotation(*record);
  return format_backstory_recall(*record);
}

MemoryRecord* MemoryStore::match_backstory_question(std::u16string_view query) {
  const BackstoryRules& rules = backstory_rules();
  if (!rules.trigger.test(query)) return nullptr;
  // "tell me about the ferryman" leaves the one topic word "ferryman": "tell" is cut as general,
  // "me" is too short, and "about" and "the" are stop words.
  const WordSet topic = memory_words(remove_matches(rules.general_words, query));
  const bool general = rules.general_question.test(query);
  const bool bells = rules.bell.test(query);
  MemoryRecord* best = nullptr;
  int best_score = 0;
  for (MemoryRecord& r : records) {
    if (r.source != u"backstory") continue;
    const bool applause = r.id == kApplauseId;
    if (applause && !bells) continue;
    fill_text_words(r);
    int score = general ? 3 : 0;
    for (const std::u16string& w : topic) {
      // A word scores once per record: 3 for a tag, otherwise 1 for a word in the text. One tag,
      // three text words or a general question therefore reach the threshold of 3.
      if (std::find(r.tags.begin(), r.tags.end(), w) != r.tags.end()) {
        score += 3;
      } else if (applause && (w == u"bell" || w == u"bells")) {
        score += 3;
      } else if (std::binary_search(r.textWords.begin(), r.textWords.end(), w)) {
        score += 1;
      }
    }
    // best_score starts at 0, so a record without a hit is not chosen. On a tie the lower
    // recallOrder wins, and since recall_backstory raises it after use, the same general question
    // can move on to another record.
    if (score > best_score || (best && score == best_score && r.recallOrder < best->recallOrder)) {
      best = &r;
      best_score = score;
    }
  }
  return best_score >= 3 ? best : nullptr;
}

}  // namespace quorin
