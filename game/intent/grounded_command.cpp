/*
 * Checks a fast "command" classification against the words spoken and, for picking up and using,
 * against the entities of the turn. The utterance is normalized, stripped of filler and compared
 * with the exact phrases; after that the branch for its intent decides, mostly by a verb list
 * followed by a short target. Refusal is the default: an intent without a branch gives false. The
 * verb lists are tried in order and the first phrase that fits settles the answer, so their order
 * is part of the logic.
 */
#include "game/intent/grounded_command.h"

#include "game/intent/game_values.h"
#include "game/intent/utterance_lexicon.h"
#include "game/intent/word_layer.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <unordered_map>
#include <vector>

namespace quorin::game {

namespace {

bool starts_with(std::u16string_view text, std::u16string_view lead) { return text.substr(0, lead.size()) == lead; }
// The size test comes first because text.size() - tail.size() would wrap around for a shorter
// text; starts_with needs none, as substr clamps the length.
bool ends_with(std::u16string_view text, std::u16string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool in(const quorin::WordSet& set, std::u16string_view word) { return set.count(word) != 0; }

// The trailing space in each entry limits the match to whole words and keeps a lone "please" from
// being stripped to nothing.
constexpr std::u16string_view kCourtesy[] = {u"hey ", u"ok ",  u"okay ", u"please ", u"yes ",
                                             u"yeah ", u"yep ", u"sure ", u"here ",   u"there "};
constexpr std::u16string_view kRequestOpeners[] = {
    u"can you please ", u"could you please ", u"will you please ", u"would you please ", u"can you ",
    u"could you ", u"will you ", u"would you ", u"you should ", u"you go ", u"i need you to ", u"i want you to ",
    u"i would really like you to ", u"i would really love you to ", u"i d really like you to ",
    u"i d really love you to ", u"i would like you to ", u"i would love you to ", u"i d like you to ",
    u"i d love you to "};

constexpr std::u16string_view kLead[] = {u"take me to", u"take us to", u"lead me to", u"lead us to",
                                         u"lead the way to", u"show me the way to"};
constexpr std::u16string_view kGoTo[] = {u"go over to", u"go to", u"head to", u"move to", u"walk to", u"run to"};
constexpr std::u16string_view kEngageFirst[] = {u"go get", u"get"};
constexpr std::u16string_view kEngageSecond[] = {u"chase down", u"chase"};
// A longer phrase must stand before its own beginning. With "hunt" ahead of "hunt down", the
// target of "hunt down the wolf" would become "down the wolf" and waste one of the six words
// allowed. The same holds for "chase down" and "pick up".
constexpr std::u16string_view kAttack[] = {u"hunt down", u"go after", u"attack", u"fight",
                                           u"kill",      u"hunt",     u"slay",   u"sic"};
constexpr std::u16string_view kBite[] = {u"bite", u"have a bite", u"take a bite", u"snack on"};
constexpr std::u16string_view kEat[] = {u"can you eat", u"you can eat", u"you eat", u"eat", u"have some"};
constexpr std::u16string_view kFetch[] = {u"fetch", u"retrieve", u"bring me", u"bring"};
constexpr std::u16string_view kPickUp[] = {u"pick up", u"pick", u"grab", u"take"};
constexpr std::u16string_view kGive[] = {u"give me", u"hand me"};
constexpr std::u16string_view kDrop[] = {u"drop"};
constexpr std::u16string_view kInspect[] = {u"sniff", u"smell", u"scent", u"track", u"trail", u"read", u"summarize"};

// The offsets belong to the text that was matched, so pass that same text, and check has(g) first.
std::u16string group(std::u16string_view text, const TextMatch& m, std::size_t g) {
  return std::u16string(text.substr(m.start(g), m.end(g) - m.start(g)));
}

const Json* look_target(const Json& turn) { return json_field(json_field(&turn, "focus"), "lookTarget"); }

bool any_tag_in(const std::vector<std::u16string>& tags, const quorin::WordSet& set) {
  for (const std::u16string& tag : tags)
    if (in(set, tag)) return true;
  return false;
}

}  // namespace

std::u16string normalized_text(std::u16string_view text) {
  return normalize_words(lowercase(trim_utf16(text))).text;
}

// Expects normalized text. One pass takes at most one courtesy, one address, one request opener
// and one ending, in that order: "hey quorin can you please sit right now" becomes "sit" in the
// first pass, and the second changes nothing and stops. Stacked fillers such as "ok please sit"
// need a pass each.
std::u16string strip_command_filler(std::u16string_view input) {
  std::u16string text(input);
  for (int pass = 0; pass < 8; ++pass) {
    std::u16string_view v = text;
    for (std::u16string_view lead : kCourtesy)
      if (starts_with(v, lead)) {
        v.remove_prefix(lead.size());
        break;
      }
    for (std::u16string_view lead : {std::u16string_view(u"quorin "), std::u16string_view(u"dog ")})
      if (starts_with(v, lead)) {
        v.remove_prefix(lead.size());
        break;
      }
    for (std::u16string_view lead : kRequestOpeners)
      if (starts_with(v, lead)) {
        v.remove_prefix(lead.size());
        break;
      }
    // The longest ending is tested first; testing " now" earlier would turn "sit right now" into
    // "sit right".
    if (ends_with(v, u" right now")) {
      v.remove_suffix(10);
    } else if (ends_with(v, u" please") || ends_with(v, u" for me") || ends_with(v, u" for us")) {
      v.remove_suffix(7);
    } else if (ends_with(v, u" now")) {
      v.remove_suffix(4);
    }
    // v points into text, so the result is copied before text is overwritten.
    const std::u16string next(trim_utf16(v));
    if (next == text) break;
    text = next;
  }
  return text;
}

bool is_simple_target_phrase(std::u16string_view phrase) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  const std::u16string text = normalized_text(phrase);
  const WordList words = split_words(text);
  if (words.empty() || words.size() > 6) return false;
  for (std::u16string_view w : words)
    if (in(lexicon.clause_link_words(), w) || in(lexicon.subject_pronouns(), w)) return false;
  return true;
}

// The first phrase that fits decides even if its target is then refused; later phrases are not
// tried. The size test demands something after the verb and guards the index, and the space keeps
// "get" from matching "getaway". With kPickUp, "pick up the sword" leaves "the sword", two words,
// so it passes.
bool target_after_verb_is_simple(std::u16string_view words, std::span<const std::u16string_view> phrases) {
  for (std::u16string_view phrase : phrases) {
    if (words.size() > phrase.size() && starts_with(words, phrase) && words[phrase.size()] == u' ')
      return is_simple_target_phrase(trim_utf16(words.substr(phrase.size() + 1)));
  }
  return false;
}

// "take down " is 10 units long, and an empty rest is refused by the target test. Other word
// orders must match rule 257, whose first group is the target. Attack accepts this form and
// pick_up rejects it, so one sentence cannot be grounded as both.
bool take_down_target_is_simple(std::u16string_view words) {
  if (words.size() >= 10 && starts_with(words, u"take down ")) return is_simple_target_phrase(words.substr(10));
  const TextMatch m = lexicon_rule(257).match(words);
  if (m.has(1)) return is_simple_target_phrase(group(words, m, 1));
  return false;
}

bool look_target_is_pickable(const Json& turn) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  const Json* look = look_target(turn);
  if (entity_id_text(look).empty()) return false;
  // look is not null here, because a null one has an empty id. It may still be a bare id string,
  // which has an empty kind and no tags.
  const std::u16string kind = look->is_object() ? json_to_lower_text(json_field(look, "kind")) : std::u16string();
  const std::vector<std::u16string> tags = entity_tag_texts(look);
  if (kind == u"actor" || kind == u"container" || kind == u"corpse" || kind == u"environment") return false;
  // Refusals come before acceptances, so a thing tagged both as a holder and as fetchable is not
  // pickable.
  if (any_tag_in(tags, lexicon.holder_kinds())) return false;
  if (in(lexicon.plant_item_kinds(), kind)) return true;
  return any_tag_in(tags, lexicon.fetchable_kinds());
}

// Gathers the entities of the turn, then settles the target in one of two ways: a pronoun or
// deictic hint means the look target, and a hint with words must fit exactly one suitable entity.
bool use_target_is_grounded(std::u16string_view utterance, const Json& classification, const Json& turn) {
  if (json_to_lower_text(json_field(&classification, "action")) != u"dog_use") return false;
  const std::u16string words = strip_command_filler(normalized_text(utterance));
  const TextMatch m = lexicon_rule(262).match(words);
  if (!m.has(1)) return false;
  const std::u16string verb = group(words, m, 1);

  struct Candidate {
    std::u16string id;
    // Borrowed from turn, which outlives the candidate list.
    const Json* entity;
  };
  std::vector<Candidate> candidates;
  std::unordered_map<std::u16string, std::size_t> seen;
  // Keeps one entry per id, the first one seen, so a record from the nearby list wins over the
  // look target's. Without this, a potion listed both nearby and ahead would be counted twice and
  // look ambiguous. Entities without an id are dropped.
  const auto add = [&](const Json* entity) {
    std::u16string id = entity_id_text(entity);
    if (id.empty() || seen.count(id)) return;
    // Must run before push_back, while the size is still the index of the new entry, and before id
    // is moved away.
    seen.emplace(id, candidates.size());
    candidates.push_back({std::move(id), entity});
  };
  const auto add_all = [&](const Json* list) {
    if (list != nullptr && list->is_array())
      for (const Json& e : *list) add(&e);
  };
  add_all(json_field(json_field(&turn, "objects"), "nearby"));
  if (const Json* look = look_target(turn)) add(look);
  add_all(json_field(json_field(&turn, "focus"), "forwardTargets"));

  const Json* hint = json_field(&classification, "targetHint");
  const std::u16string hint_kind =
      hint != nullptr && hint->is_object() ? json_to_lower_text(json_field(hint, "kind")) : std::u16string();
  // For "drink it" only the look target counts, however many other potions are near. Its kind is
  // read from whichever record was stored first under that id.
  if (hint_kind == u"pronoun" || hint_kind == u"deictic") {
    const std::u16string look_id = entity_id_text(look_target(turn));
    if (look_id.empty()) return false;
    const auto it = seen.find(look_id);
    return it != seen.end() && entity_is_kind(candidates[it->second].entity, verb);
  }
  const std::u16string hint_text =
      hint != nullptr && hint->is_object() ? json_to_lower_text(json_field(hint, "text")) : std::u16string();
  if (hint_text.empty()) return false;
  const std::u16string hint_normalized = normalized_text(hint_text);
  const WordList hint_words = split_words(hint_normalized);
  if (hint_words.empty()) return false;

  int counted = 0;
  for (const Candidate& c : candidates) {
    // Unsuitable entities are skipped before the words are compared, so a crate named "Red Potion
    // Crate" does not make "drink the potion" ambiguous.
    if (!entity_is_kind(c.entity, verb)) continue;
    std::vector<std::u16string> texts;
    for (const char* key : {"name", "baseName", "kind"}) texts.push_back(json_to_text(json_field(c.entity, key)));
    if (const Json* tags = json_field(c.entity, "tags"); tags != nullptr && tags->is_array())
      for (const Json& tag : *tags) texts.push_back(json_to_text(&tag));
    // Name, base name, kind and tags form one text, so the hint words may come from different
    // fields and in any order: "healing potion" fits a "Small Vial" of kind "potion" tagged
    // "healing".
    std::u16string joined;
    for (const std::u16string& t : texts) {
      if (t.empty()) continue;
      if (!joined.empty()) joined.push_back(u' ');
      joined += t;
    }
    const std::u16string entity_text = normalized_text(joined);
    const WordList entity_words = split_words(entity_text);
    bool all = true;
    for (std::u16string_view hw : hint_words)
      if (!has_word(entity_words, hw)) {
        all = false;
        break;
      }
    if (all) ++counted;
  }
  // None means the target is unknown, and several mean it is ambiguous. With a red and a blue
  // potion nearby, "red potion" counts 1 and passes, while "potion" counts 2 and fails.
  return counted == 1;
}

bool is_grounded_command(std::u16string_view utterance, const Json& classification, const Json& turn) {
  if (!classification.is_object() || json_to_text(json_field(&classification, "kind")) != u"command") return false;
  // Rules 254 and 255 see the text with its punctuation, which normalized_text would remove. They
  // can veto even an exact phrase; rule 256 is tried only after the exact phrases.
  const std::u16string lowered = lowercase(trim_utf16(utterance));
  if (lexicon_rule(254).test(lowered) || lexicon_rule(255).test(lowered)) return false;
  const std::u16string words = strip_command_filler(normalized_text(utterance));
  if (words.empty()) return false;
  if (utterance_lexicon().exact_command_phrases.count(words)) return true;
  if (lexicon_rule(256).test(utterance)) return false;

  const std::u16string intent = json_to_lower_text(json_field(&classification, "intent"));
  // These two control intents carry no target to check, so the classification is enough.
  if (intent == u"speech_budget" || intent == u"autonomous_item_hold") return true;
  if (intent == u"lead" || intent == u"lead_to_target") return target_after_verb_is_simple(words, kLead);
  if (intent == u"go_to") return target_after_verb_is_simple(words, kGoTo);
  if (intent == u"bite") return target_after_verb_is_simple(words, kBite);
  if (intent == u"eat") return target_after_verb_is_simple(words, kEat);
  if (intent == u"fetch") return target_after_verb_is_simple(words, kFetch);
  if (intent == u"drop_object") return target_after_verb_is_simple(words, kDrop);
  if (intent == u"inspect") return target_after_verb_is_simple(words, kInspect);
  if (intent == u"engage")
    return target_after_verb_is_simple(words, kEngageFirst) || target_after_verb_is_simple(words, kEngageSecond);
  if (intent == u"attack") return take_down_target_is_simple(words) || target_after_verb_is_simple(words, kAttack);
  // Matched on the raw utterance, and only loot commands with an implicit target pass.
  if (intent == u"loot") {
    const LootCommand loot = match_loot_command(utterance);
    return loot.isLoot && loot.implicitTarget;
  }
  if (intent == u"pick_up") {
    // The "take down" test is needed because "take" is also a pick-up verb: "take down the wolf"
    // would otherwise read as picking up "down the wolf".
    if (take_down_target_is_simple(words) || !lexicon_rule(258).test(words) || lexicon_rule(259).test(words) ||
        !look_target_is_pickable(turn))
      return false;
    return target_after_verb_is_simple(words, kPickUp);
  }
  if (intent == u"give_item") return lexicon_rule(260).test(words) || target_after_verb_is_simple(words, kGive);
  if (intent == u"use") {
    const TextMatch m = lexicon_rule(261).match(words);
    if (!m.matched) return false;
    // Group 1 is optional; when it took part in the match, it must be a simple target before the
    // entities are searched.
    if (m.has(1) && !is_simple_target_phrase(group(words, m, 1))) return false;
    return use_target_is_grounded(utterance, classification, turn);
  }
  // follow, wait, sit_wait, sit, come_here, teleport_to_player, protect, guard,
  // bark and any other intent need the planner unless they were an exact phrase.
  return false;
}

}  // namespace quorin::game
