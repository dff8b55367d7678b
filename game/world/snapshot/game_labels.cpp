/*
 * Compiles the patterns and fills the word sets that classify entity labels, names and ids. build
 * assembles the whole table, and game_labels keeps it in a function-local static, so callers share
 * one constant instance by reference.
 */
#include "game/world/snapshot/game_labels.h"

namespace quorin::game {
namespace {

TextRule caseless(std::u16string_view pattern) { return compile_js_rule(pattern, true); }
// Case matters to some of these patterns: the one testing [a-z][A-Z] looks for a lower-case letter
// followed by a capital, so "IronSword" matches and "Ironsword" does not. Ignoring case would make
// it match any two adjacent letters.
TextRule exact(std::u16string_view pattern) { return compile_js_rule(pattern, false); }

GameLabels build() {
  // Values are matched to the members of GameLabels by position, so both orders must change
  // together. Neighbouring members share a type, and the compiler would accept two swapped
  // patterns. The lone {} holds the place of weapon_kind_rules, filled below.
  GameLabels labels{
      caseless(u"\\b(elk|deer|doe|stag|vale deer|fox|rabbit|hare|goat|chicken|pheasant|grouse|butterfly|moth)\\b"),
      caseless(u"\\b(wolf|bear|sabre ?cat|sabrecat|horse|cow|ox|dog|husky|skeever|mudcrab|slaughterfish|mammoth)\\b"),
      caseless(u"\\b(mushroom|tapinella|pholiota|bleeding crown|fly amanita|white cap|brown cap|imp stool|apple|"
               u"bread|cheese|sweetroll|sweet roll|pie|stew|soup|broth|meat|venison|beef|pork|chicken|rabbit haunch|"
               u"salmon|fish|clam|potato|carrot|cabbage|leek|tomato|gourd|melon|grapes|egg|honey|jam|chop|loaf)\\b"),
      caseless(u"\\b(stick|branch|dog bone|bone|ball|doll|wooden sword)\\b"),
      caseless(u"\\b(mountain flower|flower|lavender|snowberry|gem|ruby|sapphire|emerald|amethyst|diamond|garnet|"
               u"jewel|ring|necklace|soul ?gem)\\b"),
      caseless(u"\\b(barrel|bucket|tankard|plate|bowl|fork|spoon|knife|cup|jug|pot|pan|basket|broom|firewood|"
               u"ruined book)\\b"),
      caseless(u"\\b(book|journal|diary|letter|note|tome|volume|scroll)\\b"),
      caseless(u"^surface:"),
      caseless(u"\\bjournal\\b"),
      caseless(u"\\bdiary\\b"),
      caseless(u"\\bletter\\b"),
      caseless(u"\\bnote\\b"),
      caseless(u"\\bscroll\\b"),
      exact(u"^[a-z][a-z _-]*$"),
      {},
      exact(u"[a-z0-9']+"),
      exact(u"[_-]+"),
      exact(u"\\s+"),
      caseless(u"(?:^|:|0x)([0-9a-f]{6,8})$"),
      exact(u"\\s*[,;]\\s*"),
      caseless(u"^(?:0x)?[0-9a-f]{6,8}$"),
      caseless(u"(?:^|:)([0-9a-f]{6,8})$"),
      caseless(u"\\b(?:activator|xmarker|trigger|collision|do not (?:delete|use|touch))\\b"),
      exact(u"^(?!.*['\\s])(?=.{6,})(?:.*\\d.*|.*[a-z][A-Z].*)$"),
      caseless(u"(?:^|:|0x)([0-9a-f]{6,8})$"),
      {u"focus", u"forward"},
      {u"unknown", u"unidentified", u"none", u"null", u"default", u"generic", u"surface", u"object", u"environment"},
      {u"surface", u"vr_pointed", u"wet", u"cold", u"solid"},
      {u"exterior", u"outdoors", u"indoors", u"interior", u"unknown", u"none"},
      {u"unknown", u"unknown actor", u"unknown corpse", u"unknown item", u"unknown object", u"pointed location",
       u"wild plant", u"tree", u"usable object", u"activator", u"generator", u"generators", u"container", u"door",
       u"furniture", u"item", u"object", u"surface", u"location"},
  };
  // The optional prefixes are needed because \b finds no boundary inside a compound: "greatsword"
  // matches only through great\s*. For the same reason "crossbow" does not match the bow pattern.
  const std::pair<const char16_t*, const char16_t*> weapons[] = {
      {u"crossbow", u"\\bcross\\s*bow\\b"},       {u"bow", u"\\bbow\\b"},
      {u"sword", u"\\b(?:great\\s*)?sword\\b"},   {u"dagger", u"\\bdagger\\b"},
      {u"axe", u"\\b(?:battle|war)?\\s*axe\\b"}, {u"hammer", u"\\b(?:war\\s*)?hammer\\b"},
      {u"mace", u"\\bmace\\b"},                   {u"staff", u"\\bsta(?:ff|ves)\\b"},
  };
  for (const auto& [name, pattern] : weapons) labels.weapon_kind_rules.push_back({name, caseless(pattern)});
  return labels;
}

}  // namespace

const GameLabels& game_labels() {
  // The language runs this initialisation once even when several threads make the first call
  // together.
  static const GameLabels labels = build();
  return labels;
}

}  // namespace quorin::game
