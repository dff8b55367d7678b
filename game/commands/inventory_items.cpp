/*
 * Works out which carried item a phrase means by comparing words. Item text and wanted text both
 * pass through item_words, so case, small words and plurals are levelled before
 * inventory_item_score compares them. select_inventory_item first settles the requests that mean
 * everything, then those without a usable name, and last those with one, using item_matches_kind
 * and the count test as filters. Results are pointers into the snapshot passed in, so it must
 * outlive the selection.
 */
#include "game/commands/inventory_items.h"

#include "game/commands/command_tables.h"
#include "game/commands/gate_predicates.h"
#include "game/world/stable_sort.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace quorin::game::commands {

namespace {

// Gives 0 for a NaN, infinite, zero or negative order, so 0 means "no known pick-up" and the key
// is always fit for sorting.
double pickup_order_key(const Json* item) {
  const double order = json_number(json_field(item, "pickupOrder"));
  return std::isfinite(order) && order > 0 ? order : 0;
}

// Only a finite count of zero or less rules an item out: 0 fails and 1 passes, and so does a
// reading that is not finite.
bool has_positive_count(const Json* item) {
  const double count = json_number(json_field(item, "count"));
  return !(std::isfinite(count) && count <= 0);
}

// One exact look-up, not repeated on its result, so callers lower-case first. Text without an
// alias comes back unchanged.
std::u16string mapped_kind(std::u16string text) {
  const WordMap& aliases = item_kind_aliases();
  const auto found = aliases.find(text);
  return found != aliases.end() ? std::u16string(found->second) : text;
}

// The non-empty texts of the members, then of each tag, lower-cased and joined.
std::u16string haystack(const Json* item, std::initializer_list<const char*> keys) {
  std::vector<std::u16string> parts;
  for (const char* key : keys) {
    std::u16string text = text_of(json_field(item, key));
    if (!text.empty()) parts.push_back(std::move(text));
  }
  for (const Json& tag : array_or_empty(json_field(item, "tags"))) {
    std::u16string text = text_of(&tag);
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return lowercase(join_texts(parts, u" "));
}

std::u16string label_of(const Json* item) {
  if (const Json* name = json_field(item, "name"); json_truthy(name)) return text_of(name);
  if (const Json* base = json_field(item, "baseName"); json_truthy(base)) return text_of(base);
  return {};
}

}  // namespace

std::vector<std::u16string> collect_rule_matches(std::u16string_view text, const TextRule& rule) {
  std::vector<std::u16string> out;
  std::size_t offset = 0;
  // The bound includes text.size(), so a rule that can match empty text still gets its try at the
  // very end.
  while (offset <= text.size()) {
    const TextMatch m = rule.match(text, offset);
    if (!m.matched) break;
    out.emplace_back(text.substr(m.start(), m.end() - m.start()));
    // An empty match moves the offset on by one; without that the same empty match would be found
    // for ever.
    offset = m.end() > m.start() ? m.end() : m.start() + 1;
  }
  return out;
}

// Decides in stages: an equal kind or tag accepts, any other recognised kind rejects, and only
// then do the words of the name count. The wanted kind is trimmed and lower-cased but not mapped
// through the aliases, so it must already be a mapped kind. An empty one accepts every item.
bool item_matches_kind(const Json* item, std::u16string_view wanted_kind) {
  const std::u16string wanted = lowercase(trim_utf16(wanted_kind));
  if (wanted.empty()) return true;
  std::vector<std::u16string> kinds;
  kinds.push_back(mapped_kind(lowercase(text_of(json_field(item, "kind")))));
  for (const Json& tag : array_or_empty(json_field(item, "tags"))) kinds.push_back(mapped_kind(lowercase(text_of(&tag))));
  for (const std::u16string& kind : kinds) {
    if (kind == wanted) return true;
  }
  // A recognised kind that differs settles the matter, so a misleading word in the name cannot
  // override what the item's own data says.
  for (const std::u16string& kind : kinds) {
    if (in_set(item_kinds(), kind)) return false;
  }
  const std::u16string words = haystack(item, {"name", "baseName", "kind"});
  for (const std::u16string& word : collect_rule_matches(words, item_kind_word_rule())) {
    const auto noun = item_noun_kinds().find(word);
    if (noun != item_noun_kinds().end() && noun->second == wanted) return true;
    const auto alias = item_kind_aliases().find(word);
    if (alias != item_kind_aliases().end() && alias->second == wanted) return true;
  }
  if (wanted == u"weapon") return weapon_word_rule().test(words);
  return false;
}

// Stop words are dropped before plurals are cut. "the berries" gives "berry", "ties" is too short
// for the first rule and gives "tie", and "glass" keeps its double s.
std::vector<std::u16string> item_words(std::u16string_view text) {
  static const std::unordered_set<std::u16string_view> stop_words = {u"a",    u"an", u"the", u"this", u"that",
                                                                     u"it",   u"me", u"my",  u"some"};
  std::vector<std::u16string> out;
  for (std::u16string& word : collect_rule_matches(lowercase(trim_utf16(text)), item_word_rule())) {
    if (stop_words.count(word) != 0) continue;
    const std::u16string_view w = word;
    if (w.size() >= 5 && w.ends_with(u"ies")) {
      // The new string is complete before word is assigned, so the view w is still valid while it
      // is read; it must not be used afterwards.
      word = std::u16string(w.substr(0, w.size() - 3)) + u"y";
    } else if (w.size() >= 4 && w.ends_with(u"s") && !w.ends_with(u"ss")) {
      word.pop_back();
    }
    out.push_back(std::move(word));
  }
  return out;
}

// Zero means no match: every wanted word must be among the item's own words. For plain words, "red
// apples" against the label "Red Apple" scores 2 + 20 = 22, while "apple" scores 1 + 10 = 11.
// Words found only in the kind or ids earn just their number.
double inventory_item_score(const Json* item, std::u16string_view wanted_name) {
  if (!has_positive_count(item)) return 0;
  const std::vector<std::u16string> wanted = item_words(wanted_name);
  if (wanted.empty()) return 0;
  const std::vector<std::u16string> own = item_words(haystack(item, {"name", "baseName", "kind", "baseId", "id"}));
  for (const std::u16string& word : wanted) {
    if (std::find(own.begin(), own.end(), word) == own.end()) return 0;
  }
  double score = static_cast<double>(wanted.size());
  const std::u16string wanted_join = join_texts(wanted, u" ");
  const std::u16string label_join = join_texts(item_words(label_of(item)), u" ");
  if (wanted_join == label_join) {
    score += 20;
  } else if (label_join.find(wanted_join) != std::u16string::npos) {
    score += 10;
  }
  return score;
}

// When all_matches is set, item stays null and the caller has to deal with the whole group. A kind
// without a name counts as such a request.
InventorySelection select_inventory_item(const Json& snapshot, const Json* supplied, std::u16string_view wanted_name,
                                         std::u16string_view item_kind) {
  InventorySelection selection;
  if (supplied != nullptr && supplied->is_object() && is_true(json_field(supplied, "allMatches"))) {
    selection.all_matches = true;
    return selection;
  }
  if (!item_kind.empty() && wanted_name.empty()) {
    selection.all_matches = true;
    return selection;
  }
  const Json* companion = json_field(&snapshot, "companion");
  const Json* held = as_object(json_field(companion, "heldObject"));
  const bool held_qualifies = is_true(json_field(held, "hasObject")) && item_matches_kind(held, item_kind);
  const Json& items = array_or_empty(json_subfield(companion, "inventory", "items"));
  const std::vector<std::u16string> wanted = item_words(wanted_name);

  // Reached with no name and no kind, or with a name made of stop words alone, such as "it". The
  // held object then comes before the latest pick-up.
  if (wanted.empty()) {
    if (held_qualifies) {
      selection.item = held;
      return selection;
    }
    std::vector<const Json*> candidates;
    for (const Json& item : items) {
      // Items without a pick-up order are left out, so an inventory with none recorded yields no
      // item here.
      if (pickup_order_key(&item) > 0 && item_matches_kind(&item, item_kind) && has_positive_count(&item)) {
        candidates.push_back(&item);
      }
    }
    // Latest first; the stable sort leaves items with equal keys in snapshot order.
    stable_merge_sort(candidates.begin(), candidates.end(),
                      [](const Json* a, const Json* b) { return pickup_order_key(a) > pickup_order_key(b); });
    if (!candidates.empty()) selection.item = candidates.front();
    return selection;
  }

  const double held_score = held_qualifies ? inventory_item_score(held, wanted_name) : 0;
  const Json* best = nullptr;
  double best_score = 0;
  double best_key = 0;
  for (const Json& item : items) {
    if (!has_positive_count(&item) || !item_matches_kind(&item, item_kind)) continue;
    const double score = inventory_item_score(&item, wanted_name);
    const double key = pickup_order_key(&item);
    // Equal scores go to the later pick-up, and when the keys are equal too, the earlier item in
    // the list stays.
    if (score > best_score || (score > 0 && score == best_score && key > best_key)) {
      best = &item;
      best_score = score;
      best_key = key;
    }
  }
  if (!(best_score > 0)) best = nullptr;
  // The held object wins a draw: 11 against 11 keeps it, 11 against 21 gives the inventory item.
  selection.item = held_score > 0 && held_score >= best_score ? held : best;
  return selection;
}

}  // namespace quorin::game::commands
