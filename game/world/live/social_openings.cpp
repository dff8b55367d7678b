/*
 * Decides when the companion speaks first and with which words, keeping its pacing in the
 * SocialState passed in. social_opening waits for a stretch of quiet, then picks an old memory or
 * a table question, while ignored_question_opening reacts to a question already recorded in
 * `asked`. Both count toward the same limit of openings and push next_opening_at forward, so a
 * remark also delays the next opening. is_substantive_reply stands apart and judges the human's
 * words without touching the state.
 */
#include "game/world/live/social_openings.h"

#include "game/world/live/world_line_data.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <cmath>
#include <unordered_map>

namespace quorin::game {
namespace {

constexpr double kFirstOpeningMs = 90000;
constexpr double kQuietNeededMs = 45000;
constexpr std::int32_t kOpeningLimit = 3;
constexpr double kMemoryAgeMs = 90000;
constexpr double kPauseMs = 180000;
constexpr double kPauseSpreadMs = 120000;
constexpr double kSettleMs = 60000;
constexpr double kIgnoredAfterMs = 20000;
constexpr std::size_t kMemoryTextMin = 8;
constexpr std::size_t kMemoryTextMax = 140;

struct SocialRules {
  TextRule word_run{u"[\\p{L}\\p{N}]+", false, true};
  TextRule question_start{u"^(?:(?:wait|hang on|hold on)[, .!]+)?(?:what|why|where|when|who|how|which|can|could|would|"
                          u"should|do|does|did|is|are|was|were)\\b",
                          true, false};
  // Anchored at both ends, so only a reply that is nothing but a refusal matches: "not sure."
  // does, "not sure, maybe blue" does not.
  TextRule decline{u"^(?:i (?:do not|don't|dont) know|not (?:now|sure|really)|no (?:idea|thanks)|never mind|forget it|"
                   u"maybe later)[.!]*\\z",
                   true, false};
  TextRule memory_filter{u"[\\r\\n<>?]|\\b(?:ACT:|instructions?|pretend|imagine|suppose)\\b", true, false};
  TextRule flooded_gallery{u"flooded gallery", true, false};
  TextRule sunken_cavern{u"sunken cavern|cavern chest", true, false};
};

const SocialRules& rules() {
  static const SocialRules compiled;
  return compiled;
}

bool starts_with(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Index floor(r × size) of a draw, kept inside the list whatever the draw.
std::size_t pick(double draw, std::size_t size) {
  const double scaled = std::floor(draw * static_cast<double>(size));
  // Written as a negation so that NaN gives 0 as well as zero and negative values. A draw of 0.5
  // over 3 entries scales to 1.5 and gives index 1, and a draw of 1 is held to the last entry. The
  // list must not be empty, because the result is used as an index.
  if (!(scaled > 0)) return 0;
  if (scaled >= static_cast<double>(size)) return size - 1;
  return static_cast<std::size_t>(scaled);
}

std::optional<std::string> place_name(const OpeningPlace& place) {
  if (!place.has_scene || !place.cell) return std::nullopt;
  const std::string& cell = *place.cell;
  if (cell == "crypt") {
    // The location text matters only inside the crypt, and the gallery is tested first, so a text
    // that names both areas gives "gallery".
    if (rules().flooded_gallery.test(place.location)) return "gallery";
    if (rules().sunken_cavern.test(place.location)) return "cavern";
    return "crypt";
  }
  if (cell == "deep") return "deep";
  if (cell == "overworld") return "overworld";
  return std::nullopt;
}

const MemoryRecord* memory_candidate(const SocialState& state, const std::vector<MemoryRecord>& records,
                                     double memory_now) {
  // The last record of each key in store order stands for that key.
  std::unordered_map<std::u16string, std::size_t> last_of_key;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].source == u"human") last_of_key[records[i].key] = i;
  }
  const MemoryRecord* best = nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const MemoryRecord& record = records[i];
    // Only the latest human record of a key is considered. If that one fails a test below, the key
    // drops out, and an older record does not take its place.
    if (record.source != u"human" || last_of_key[record.key] != i) continue;
    if (state.used_keys.count(utf16_to_utf8(record.key)) != 0) continue;
    if (!starts_with(record.key, u"preference:") && !starts_with(record.key, u"episode:") &&
        !starts_with(record.key, u"human:learning:")) {
      continue;
    }
    // Both times are on the memory store's clock. A record has to be at least 90 seconds old,
    // which keeps the companion from quoting back what was just said.
    if (!(record.at <= memory_now - kMemoryAgeMs)) continue;
    if (record.text.size() < kMemoryTextMin || record.text.size() > kMemoryTextMax) continue;
    if (rules().memory_filter.test(record.text)) continue;
    // The strict comparison keeps the earlier record when importance is equal.
    if (best == nullptr || record.importance > best->importance) best = &record;
  }
  return best;
}

// The wait is 180 seconds plus a drawn share of 120, so a draw of 0.5 puts the next opening 240
// seconds from now.
void schedule_next(SocialState& state, double now) { state.next_opening_at = now + kPauseMs + state.draw() * kPauseSpreadMs; }

}  // namespace

SocialState::SocialState(double now, std::function<double()> random_in)
    : next_opening_at(now + kFirstOpeningMs), random(std::move(random_in)) {}

void SocialState::clear_question() {
  question_open = false;
  asked.reset();
}

double SocialState::draw() const { return random ? random() : 0.0; }

const std::vector<OpeningQuestion>& opening_questions() {
  static const std::vector<OpeningQuestion> table = [] {
    std::vector<OpeningQuestion> rows;
    for (const data::OpeningQuestionRow& row : data::opening_question_rows()) {
      rows.push_back({row.key, utf8_to_utf16(row.question),
                      row.place != nullptr ? std::optional<std::string>(row.place) : std::nullopt});
    }
    return rows;
  }();
  return table;
}

const std::vector<std::u16string>& ignored_question_lines() {
  static const std::vector<std::u16string> lines = [] {
    std::vector<std::u16string> out;
    for (const char* line : data::ignored_question_rows()) out.push_back(utf8_to_utf16(line));
    return out;
  }();
  return lines;
}

std::optional<SocialQuestion> social_opening(SocialState& state, const std::vector<MemoryRecord>& records,
                                             double memory_now, bool busy, const OpeningPlace& place, double now) {
  if (busy) {
    // Being busy restarts the quiet period: the next idle call sets quiet_since anew, and the 45
    // seconds count from there.
    state.quiet_running = false;
    return std::nullopt;
  }
  if (!state.quiet_running) {
    state.quiet_since = now;
    state.quiet_running = true;
  }
  // More than 2 is the same bound as kOpeningLimit, so a third opening may still happen but not a
  // fourth.
  if (state.next_opening_at > now || now - state.quiet_since < kQuietNeededMs || state.openings > 2 ||
      state.question_open) {
    return std::nullopt;
  }
  const MemoryRecord* memory = memory_candidate(state, records, memory_now);
  const std::optional<std::string> here = place_name(place);

  SocialQuestion opening;
  // A memory is preferred, except right after another memory callback. An ignored-question remark
  // leaves last_kind alone, so it does not lift that exception.
  if (memory == nullptr || state.last_kind == "memory_callback") {
    std::vector<const OpeningQuestion*> general, local;
    for (const OpeningQuestion& row : opening_questions()) {
      if (state.used_keys.count(row.key) != 0) continue;
      if (!row.place) {
        general.push_back(&row);
      } else if (here && *row.place == *here) {
        local.push_back(&row);
      }
    }
    // Unused questions bound to the current area go first, and the general ones serve once those
    // run out. The pointers lead into the static table, so they stay valid.
    const std::vector<const OpeningQuestion*>& list = local.empty() ? general : local;
    // Returns before any counter or time changes, so the next quiet call tries again.
    if (list.empty()) return std::nullopt;
    const OpeningQuestion& row = *list[pick(state.draw(), list.size())];
    opening = {"social_opening", row.key, row.question};
  } else {
    opening = {"memory_callback", utf16_to_utf8(memory->key),
               u"You once told me, \u201C" + memory->text + u"\u201D I haven't forgotten."};
  }
  // Question keys and UTF-8 memory keys share this set, which is how each is used at most once per
  // state.
  state.used_keys.insert(opening.key);
  state.openings += 1;
  state.last_kind = opening.kind;
  schedule_next(state, now);
  return opening;
}

std::optional<SocialQuestion> ignored_question_opening(SocialState& state, bool suppress, bool moved, double now) {
  if (!state.asked || state.question_settled || state.openings >= kOpeningLimit) return std::nullopt;
  const double elapsed = now - state.asked->asked_at;
  // The remark has a window from 20 to 60 seconds after `asked_at`. Beyond it the question is
  // settled and later calls return at once.
  if (elapsed > kSettleMs) {
    state.question_settled = true;
    return std::nullopt;
  }
  // Nothing is settled here, so a question passed over because of `suppress` or no movement can
  // still draw the remark on a later call within the window.
  if (!moved || suppress || !(elapsed >= kIgnoredAfterMs)) return std::nullopt;
  // Set before returning the line, so one question gets at most one remark.
  state.question_settled = true;
  state.openings += 1;
  schedule_next(state, now);
  const std::vector<std::u16string>& lines = ignored_question_lines();
  return SocialQuestion{"ignored_question", state.asked->key, lines[pick(state.draw(), lines.size())]};
}

bool is_substantive_reply(std::u16string_view raw) {
  const std::u16string_view text = trim_utf16(raw);
  const SocialRules& all = rules();
  std::size_t words = 0;
  std::size_t offset = 0;
  while (offset <= text.size() && words < 2) {
    const TextMatch match = all.word_run.match(text, offset);
    if (!match.matched) break;
    ++words;
    // An offset that always moves forward keeps the loop finite even for an empty match.
    offset = match.end() > match.start() ? match.end() : match.start() + 1;
  }
  if (words < 2) return false;
  if (text.find(u'?') != std::u16string_view::npos) return false;
  // Catches questions typed without a question mark, such as "what about you".
  if (all.question_start.test(text)) return false;
  if (all.decline.test(text)) return false;
  return true;
}

}  // namespace quorin::game
