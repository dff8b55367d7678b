/*
 * Classifies an utterance as praise or scolding with emotion effects, and corrects a
 * conversation's emotions when a turn's feedback changes. classify_feedback tries the form rules,
 * then a scolding first sentence, then the plain praise test, and collect_effects sums the table
 * rows that apply to the kind found. revise_feedback moves the emotions by the difference between
 * the effects now wanted and those the turn's history entry records as applied. It therefore needs
 * the same history and emotion lists from call to call.
 */
#include "text/feedback.h"

#include "text/praise.h"
#include "text/builtin_tables.h"
#include "text/command_tests.h"
#include "text/feedback_form.h"
#include "text/normalized_words.h"
#include "text/text_convert.h"

#include <algorithm>

namespace quorin {

namespace {

// A missing name counts as 0, so differences also work for a name that only one of two lists
// holds.
double value_of(const EmotionList& list, std::u16string_view name) {
  const EmotionEntry* entry = find_emotion(list, name);
  return entry ? entry->value : 0.0;
}

// The pointer is good only until the list grows, since push_back may move the entries.
EmotionEntry* find_mutable(EmotionList& list, std::u16string_view name) {
  for (EmotionEntry& entry : list) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

void set_effect(EmotionList& list, std::u16string_view name, double value) {
  if (EmotionEntry* entry = find_mutable(list, name)) {
    entry->value = value;
  } else {
    list.push_back({std::u16string(name), value});
  }
}

bool applies(const FeedbackRule& rule, std::uint32_t kind, std::u16string_view padded,
             const std::vector<std::u16string_view>& words) {
  if (rule.kind != kind) return false;
  // A rule with neither phrases nor words applies to every utterance of its kind.
  if (rule.phrases.empty() && rule.words.empty()) return true;
  for (const std::u16string& phrase : rule.padded_phrases) {
    if (padded.find(phrase) != std::u16string_view::npos) return true;
  }
  for (const std::u16string& word : rule.words) {
    if (std::find(words.begin(), words.end(), word) != words.end()) return true;
  }
  return false;
}

Feedback collect_effects(std::u16string_view utterance, std::uint32_t kind) {
  const NormalizedWords normalized = normalize_words(utterance);
  // The added blanks let a phrase stored with blanks around it match at the very start or end of
  // the text too.
  const std::u16string padded = u" " + normalized.text + u" ";
  EmotionList effects;
  EmotionList relations;
  bool contributed = false;
  for (const FeedbackRule& rule : feedback_effect_table()) {
    if (!applies(rule, kind, padded, normalized.words)) continue;
    // A rule that brings relation effects alone does not count here, so a scolding matched only by
    // such rules still gets the default effects.
    if (!rule.effects.empty()) contributed = true;
    add_effects(effects, rule.effects);
    add_effects(relations, rule.relation_effects);
  }
  if (!contributed) effects = kind == 2 ? default_scold_effects() : EmotionList{};
  if (!relations.empty()) {
    // The summed affinity replaces the affection gathered above instead of adding to it: affection
    // 0.1 with affinity 0.05 ends as 0.05. A sum of 0 leaves the gathered value alone.
    if (const double affinity = value_of(relations, u"affinity"); affinity != 0) set_effect(effects, u"affection", affinity);
    if (const double trust = value_of(relations, u"trust"); trust != 0) set_effect(effects, u"trust", trust);
  }
  return Feedback{kind == 1 ? u"praise" : u"scold", std::move(effects)};
}

// A first sentence taken alone may only scold.
bool first_sentence_scolds(std::u16string_view text) {
  const std::size_t mark = text.find_first_of(u"!.;?");
  // Without a mark the text is one sentence, which classify_feedback has already judged whole.
  if (mark == std::u16string_view::npos) return false;
  const std::u16string_view sentence = text.substr(0, mark);
  const NormalizedWords words = normalize_words(sentence);
  return scold_sentence_rule().test(words.text) && feedback_form(sentence, words) == kScoldForm;
}

// The whole-utterance rules backtrack over every way of splitting a long run of
// their own words into fillers and one core; the cap keeps that well inside the
// matcher's limits. No real praise or scolding is this long.
std::u16string_view capped(std::u16string_view text) {
  if (text.size() <= kFeedbackInputLimit) return text;
  std::size_t cut = kFeedbackInputLimit;
  const char16_t last = text[cut - 1];
  const char16_t next = text[cut];
  // If unit 4095 is a high surrogate and unit 4096 its low half, the cut moves to 4095, so the
  // pair is dropped whole and not split.
  if (last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::optional<Feedback> classify_feedback(std::u16string_view utterance) {
  // Trimming first keeps the cap from being spent on white space; the rest of
  // the classification ignores surrounding white space anyway.
  const std::u16string_view text = capped(trim_utf16(utterance));
  std::uint32_t kind = 0;
  if (!leading_quote_rule().test(text)) {
    const NormalizedWords words = normalize_words(text);
    if (!is_retraction(words.text)) {
      const int form = feedback_form(text, words);
      if (form == kPraiseForm || form == kScoldForm) {
        // The cast relies on kPraiseForm being 1 and kScoldForm 2, the kind numbers that
        // collect_effects compares with the table.
        kind = static_cast<std::uint32_t>(form);
      } else if (!text.empty() && first_sentence_scolds(text)) {
        kind = 2;
      }
    }
  }
  // Quoted words and retractions are praise only through the plain praise test.
  if (kind == 0) {
    if (!is_praise(text)) return std::nullopt;
    kind = 1;
  }
  return collect_effects(text, kind);
}

bool same_feedback(const std::optional<Feedback>& a, const std::optional<Feedback>& b) {
  if (!a || !b) return !a && !b;
  if (a->kind != b->kind || a->effects.size() != b->effects.size()) return false;
  // Values are compared exactly and by position, so the same effects in another order count as a
  // change.
  for (std::size_t i = 0; i < a->effects.size(); ++i) {
    if (a->effects[i].name != b->effects[i].name || a->effects[i].value != b->effects[i].value) return false;
  }
  return true;
}

std::optional<Feedback> revise_feedback(std::vector<FeedbackHistoryEntry>& history, std::u16string_view turn_id,
                                        const std::optional<Feedback>& feedback, EmotionList& emotions) {
  auto entry = std::find_if(history.begin(), history.end(),
                            [&](const FeedbackHistoryEntry& item) { return item.id == turn_id; });
  const bool found = entry != history.end();
  if (found && same_feedback(feedback, entry->feedback)) return std::nullopt;
  if (!found && !feedback) return std::nullopt;

  // Cleaning comes before the snapshot; otherwise a repaired or added level would be recorded
  // below as if this feedback had caused it.
  emotions = normalize_emotions(emotions);
  const EmotionList before = emotions;

  EmotionList names;
  // Names of the old effects come in too, so an effect the new feedback lacks gets a delta that
  // takes it back.
  if (found) {
    for (const EmotionEntry& applied : entry->applied) add_effect_name(names, applied.name);
  }
  if (feedback) {
    for (const EmotionEntry& effect : feedback->effects) add_effect_name(names, effect.name);
  }

  const EmotionList no_effects;
  const EmotionList& old_applied = found ? entry->applied : no_effects;
  const EmotionList& wanted = feedback ? feedback->effects : no_effects;
  EmotionList deltas;
  deltas.reserve(names.size());
  for (const EmotionEntry& name : names) {
    deltas.push_back({name.name, value_of(wanted, name.name) - value_of(old_applied, name.name)});
  }

  apply_emotion_deltas(emotions, deltas);

  EmotionList applied;
  applied.reserve(deltas.size());
  for (const EmotionEntry& delta : deltas) {
    // Records what took hold, not what was asked: fear at 0.95 with a delta of 0.2 stops at 1, so
    // 0.05 is recorded and a later withdrawal returns it to 0.95.
    applied.push_back({delta.name, value_of(old_applied, delta.name) + value_of(emotions, delta.name) -
                                       value_of(before, delta.name)});
  }

  if (!found) {
    history.push_back({std::u16string(turn_id), feedback, std::move(applied)});
    // One entry is added per call, so dropping the oldest one is enough. A turn dropped here is
    // treated as new if it comes back.
    if (history.size() > kFeedbackHistoryLimit) history.erase(history.begin());
  } else {
    // The entry stays even when the feedback is now empty, so a later revision still finds what
    // remains applied. old_applied refers to the list replaced here and must not be read
    // afterwards.
    entry->feedback = feedback;
    entry->applied = std::move(applied);
  }
  return Feedback{feedback ? feedback->kind : u"revised", std::move(deltas)};
}

void add_effects(EmotionList& target, const EmotionList& source) {
  for (const EmotionEntry& entry : source) {
    if (EmotionEntry* existing = find_mutable(target, entry.name)) {
      // Names repeated within the source add up as well, since the first one appended is found by
      // the next.
      existing->value += entry.value;
    } else {
      target.push_back(entry);
    }
  }
}

void add_effect_name(EmotionList& target, std::u16string_view name) {
  if (!find_emotion(target, name)) target.push_back({std::u16string(name), 0.0});
}

}  // namespace quorin
