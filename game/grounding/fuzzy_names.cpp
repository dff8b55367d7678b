/*
 * Adds up points for one entity over the words of a phrase. fuzzy_name_score drops stop words and
 * tries each remaining word against the keyword groups and, if none claims it, against tags, name
 * and role tables, whose points add together. Presence terms such as enmity, sight, threat and
 * distance come last, and only if some word matched or no word was left to match. A name
 * recognised by sound alone also leaves an evidence record, completed once the final score is
 * known.
 */
#include "game/grounding/fuzzy_names.h"

#include "game/commands/command_tables.h"
#include "game/commands/gate_predicates.h"
#include "game/grounding/entity_kinds.h"
#include "game/grounding/name_similarity.h"
#include "game/grounding/word_focus.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>

namespace quorin::game::grounding {

namespace {

using commands::is_enemy;

bool ends_with(std::u16string_view text, std::u16string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool one_of(std::u16string_view word, std::initializer_list<std::u16string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Gives the word itself and guesses at its singular, not all of them real words: "berries" yields
// "berries", "berry", "berri" and "berrie", while "pies" is too short for the first two endings
// and yields "pies" and "pie".
Texts word_variants(std::u16string_view w) {
  const std::u16string base = lowercase(trim_utf16(w));
  Texts variants;
  auto add = [&](std::u16string v) {
    if (!v.empty() && !contains_text(variants, v)) variants.push_back(std::move(v));
  };
  add(base);
  if (base.size() > 4 && ends_with(base, u"ies")) add(base.substr(0, base.size() - 3) + u"y");
  if (base.size() > 4 && ends_with(base, u"es")) add(base.substr(0, base.size() - 2));
  if (base.size() >= 4 && ends_with(base, u"s")) add(base.substr(0, base.size() - 1));
  return variants;
}

bool casting(const Json* e) { return json_truthy(json_field(e, "isSpellcaster")) || json_truthy(json_field(e, "isCasting")); }

// Scale 1.3 with no size tag and t at 0.2 gives 2.3 + 0 + 0.2 = 2.5; a "giant" tag with no scale
// and t at 0.5 gives 2 + 2 + 0.5 = 4.5. The scale part stops growing at 4, reached at scale 3. The
// caller takes a negative result as no match.
double size_points(const Json* e, double t) {
  double s = 0;
  const Json* size = first_present({json_field(e, "scale"), json_field(e, "size"), json_path(e, "raw", "scale"),
                                    json_path(e, "raw", "size")});
  if (size != nullptr) s = json_number(size);
  const bool large = s > 1.05 && std::isfinite(s);
  double bonus = 0;
  if (has_any_tag(e, {u"big", u"large", u"huge", u"giant", u"dragon", u"mammoth"}) || has_tag(e, u"troll")) {
    bonus = 2;
  } else if (!large && t < 0.7) {
    return -1;  // no fit
  }
  const double base = large ? std::min(s + 1, 4.0) : 2.0;
  return base + bonus + t;
}

// Works both ways round, so "sword" fits "swordsman" and the reverse. An empty string would fit
// anything; word_variants never yields one.
bool is_prefix(std::u16string_view a, std::u16string_view b) {
  const std::u16string_view shorter = a.size() <= b.size() ? a : b;
  const std::u16string_view longer = a.size() <= b.size() ? b : a;
  return longer.substr(0, shorter.size()) == shorter;
}

}  // namespace

const std::unordered_set<std::u16string>& target_stop_words() {
  static const std::unordered_set<std::u16string> words = {u"a",    u"an",     u"the", u"that", u"this",
                                                           u"to",   u"near",   u"nearby", u"by", u"at",
                                                           u"around", u"one",  u"ones"};
  return words;
}

double name_fit_confidence(double score) {
  if (score >= 6) return 0.95;
  if (score >= 4) return 0.85;
  if (score >= 2) return 0.68;
  if (score > 0) return 0.45;
  return 0;
}

FuzzyNameScore fuzzy_name_score(const Json* entity, std::u16string_view words) {
  FuzzyNameScore result;
  if (words.empty() || entity == nullptr || !json_truthy(entity)) return result;
  Texts targets;
  for (std::u16string& w : word_tokens(words)) {
    if (!w.empty() && target_stop_words().count(w) == 0) targets.push_back(std::move(w));
  }
  std::vector<std::u16string> name_parts;
  for (const char* key : {"name", "baseName"}) {
    const Json* value = json_field(entity, key);
    if (json_truthy(value)) name_parts.push_back(json_text(value, u""));
  }
  const std::u16string name_text = lowercase(trim_utf16(join_texts(name_parts, u" ")));
  const Texts name_words = word_tokens(name_text);
  const Texts kind_words = word_tokens(member_text(entity, "kind"));
  Texts tag_words;
  for (const Json& tag : array_or_empty(json_field(entity, "tags"))) {
    for (std::u16string& w : word_tokens(json_text(&tag, u""))) tag_words.push_back(std::move(w));
  }
  auto tag_or_kind = [&](std::u16string_view v) { return contains_text(tag_words, v) || contains_text(kind_words, v); };

  const bool enemy = is_enemy(entity);
  const double t = threat_value(entity);
  const double threat = json_number(json_field(entity, "threat"));
  double score = 0;
  bool matched = false;
  for (const std::u16string& w : targets) {
    const Texts variants = word_variants(w);
    // Each keyword group ends with continue, matched or not, so its words are never compared with
    // tags, names or role tables.
    if (one_of(w, {u"edible", u"eat", u"eatable"})) {
      if (is_plant(entity) || has_tag(entity, u"food") || has_tag(entity, u"ingredient")) {
        score += 2.5;
        matched = true;
      }
      continue;
    }
    // Threat counts here and again in the presence terms: for "the enemy" and an enemy with threat
    // 0.5, no finite distance and no line of sight, the total is 4.5 + 1 + 0.5 = 6.
    if (one_of(w, {u"hostile", u"hostiles", u"enemy", u"enemies", u"attacker", u"attackers"})) {
      if (enemy) {
        score += std::isfinite(threat) ? threat + 4 : 4;
        matched = true;
      }
      continue;
    }
    if (one_of(w, {u"dangerous", u"danger", u"threat", u"scary"})) {
      if (t > 0 || enemy) {
        score += 4 * t + 2 + (enemy ? 1 : 0);
        matched = true;
      }
      continue;
    }
    if (one_of(w, {u"big", u"bigger", u"biggest", u"large", u"huge"})) {
      if (const double points = size_points(entity, t); points >= 0) {
        score += points;
        matched = true;
      }
      continue;
    }

    // Related nouns are tried only when no variant is itself a tag or kind word, so a word earns 4
    // or 3.5 here, not both.
    if (std::any_of(variants.begin(), variants.end(), tag_or_kind)) {
      score += 4;
      matched = true;
    } else {
      bool synonym = false;
      for (const std::u16string& v : variants) {
        const commands::WordRow* row = commands::find_word_row(commands::noun_related_words(), lowercase(trim_utf16(v)));
        if (row == nullptr) continue;
        for (std::u16string_view related : row->words) synonym = synonym || tag_or_kind(related);
      }
      if (synonym) {
        score += 3.5;
        matched = true;
      }
    }

    auto any_variant = [&](auto test) { return std::any_of(variants.begin(), variants.end(), test); };
    // Name tests run apart from the tag tests, so a word that is both a tag and a name word earns
    // 8. The first hit ends the chain; sound comes last, so a word already found in the name by
    // its letters leaves no repair evidence.
    if (any_variant([&](const std::u16string& v) { return contains_text(name_words, v); })) {
      score += 4;
      matched = true;
    } else if (any_variant([&](const std::u16string& v) {
                 return std::any_of(name_words.begin(), name_words.end(),
                                    [&](const std::u16string& n) { return is_prefix(v, n); });
               })) {
      score += 3.5;
      matched = true;
    } else if (any_variant([&](const std::u16string& v) { return name_text.find(v) != std::u16string::npos; })) {
      score += 2;
      matched = true;
    } else if (any_variant([&](const std::u16string& v) { return sounds_like_name(v, name_words); })) {
      score += 3.5;
      matched = true;
      // The first sound-alike word is kept; later ones add points but do not overwrite it.
      if (result.evidence.is_null()) {
        result.evidence = Json::object();
        result.evidence["type"] = asr_repair_type();
        result.evidence["original"] = utf8(w);
        result.evidence["interpreted"] = utf8(entity_display_name(entity));
        result.evidence["evidence"] = "fuzzy_name";
      }
    }

    if (commands::in_set(commands::caster_words(), w) &&
        (casting(entity) || has_tag(entity, u"spellcaster") || has_tag(entity, u"casting"))) {
      score += 3;
      matched = true;
    }
    if (const commands::WordRow* row = commands::find_word_row(commands::race_gender_labels(), w); row != nullptr) {
      bool has_one = false, has_other = false;
      for (std::u16string_view label : row->words) {
        if (!has_tag(entity, label)) continue;
        has_one = true;
        has_other = has_other || (label != u"male" && label != u"female");
      }
      // Having only "male" or "female" from the row earns 2.5; any other label of the row raises
      // it to 3.
      if (has_one) {
        score += has_other ? 3 : 2.5;
        matched = true;
      }
    }
    if (commands::in_set(commands::ranged_fighter_words(), w) &&
        (has_any_tag(entity, {u"ranged", u"archer", u"bow"}) || casting(entity))) {
      score += 3;
      matched = true;
    }
    // Casters are left out here even with a weapon drawn, while the ranged test above lets them
    // in.
    if (commands::in_set(commands::melee_fighter_words(), w) &&
        (json_truthy(json_field(entity, "isWeaponDrawn")) || has_tag(entity, u"armed")) && !casting(entity)) {
      score += 2.5;
      matched = true;
    }
  }
  // Without this return a near, visible enemy would score on presence alone for words that have
  // nothing to do with it. One matched word is enough, and unmatched ones cost nothing.
  if (!targets.empty() && !matched) return {};

  if (enemy) score += 1;
  if (json_truthy(json_field(entity, "lineOfSight"))) score += 0.5;
  if (std::isfinite(threat)) score += threat;
  // Distance 40 takes off 0.5, and from 80 on the loss stays at 1.
  if (const double d = json_number(json_field(entity, "distance")); std::isfinite(d)) score -= std::min(d / 80, 1.0);

  if (!result.evidence.is_null()) {
    // Filled in last because the confidence depends on the presence terms too.
    result.evidence["targetId"] = utf8(json_text(first_truthy_member(entity, {"id", "refId"}), u""));
    result.evidence["confidence"] = name_fit_confidence(score);
  }
  result.score = score;
  return result;
}

}  // namespace quorin::game::grounding
