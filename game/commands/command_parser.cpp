/*
 * Turns an utterance into game steps by cutting it into sentences, the sentences into clauses, and
 * matching each clause against an ordered set of command forms. Several sentences are parsed by
 * calling the parser again on each and joining the steps, with extra patterns where one sentence
 * completes another. References are resolved against the snapshot in the scope while clauses are
 * read. A flag carried between the clauses of a sentence remembers a preceding move, so that a
 * bare plate name can continue it.
 */
#include "game/commands/command_parser.h"

#include "game/commands/action_layer.h"
#include "game/commands/command_tables.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

#include <unordered_map>

namespace quorin::game::commands {
namespace {

using Json = nlohmann::ordered_json;
using Steps = std::vector<Step>;

// Steps need their own limit because a loot clause adds two: five such clauses stay within the
// clause limit but make 10 steps, and the command is refused.
constexpr std::size_t kMaxSteps = 8;
constexpr std::size_t kMaxClauses = 8;
constexpr double kDiscussedWindowMs = 15000.0;

// Marks a sentence break where a new plate command follows without one: "the moon plate, press the
// wolf plate" becomes "the moon plate. press the wolf plate". The lookahead leaves the next verb
// in the text.
const TextRule& plate_split_rule() {
  static const TextRule rule =
      compile_js_rule(u"\\b(plate|played|play)\\s*,?\\s+(?=(?:step on|stand on|press)\\s)", true);
  return rule;
}

// Keys are matched after the quantifier has been removed. Only these spellings are read: "coins"
// gives the type gold, while "weapon" in the singular is no key and makes the loot clause fail.
const std::unordered_map<std::u16string_view, std::string_view>& loot_type_words() {
  static const std::unordered_map<std::u16string_view, std::string_view> words = {
      {u"potion", "potion"}, {u"potions", "potion"}, {u"food", "food"},     {u"gold", "gold"},
      {u"coins", "gold"},    {u"weapons", "weapon"}, {u"armor", "armor"},   {u"scrolls", "scroll"}};
  return words;
}

// Several verbs share one action, such as pull and activate for use. "press" is left out because
// its action depends on the target, which read_clause decides.
const std::unordered_map<std::u16string_view, std::u16string_view>& command_verb_actions() {
  static const std::unordered_map<std::u16string_view, std::u16string_view> verbs = {
      {u"sniff", u"sniff"}, {u"inspect", u"sniff"},   {u"investigate", u"investigate"},
      {u"attack", u"attack"}, {u"chase", u"chase"},   {u"fetch", u"fetch"},
      {u"pick up", u"pick_up"}, {u"eat", u"eat"},     {u"use", u"use"},
      {u"pull", u"use"},    {u"activate", u"use"}};
  return verbs;
}

// An optional group that took no part in the match has no valid range, so it must be tested before
// its offsets are used.
std::u16string group_text(std::u16string_view text, const TextMatch& m, std::size_t group) {
  if (!m.has(group)) return {};
  return std::u16string(text.substr(m.start(group), m.end(group) - m.start(group)));
}

bool starts_with(std::u16string_view text, std::u16string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

Step step_of(std::u16string_view name, const std::optional<std::string>& key, nlohmann::json args) {
  return make_step(name, key, args);
}

Step go_step(const std::string& key, bool run) { return step_of(u"go", key, nlohmann::json{{"run", run}}); }

// One clause read into the step list; false when the clause is no command form.
bool read_clause(std::u16string_view clause, const CommandScope& scope, Steps& steps, bool& after_move) {
  // The order of the forms below matters. Once one matches, a reference it cannot resolve fails
  // the clause; later forms are not tried as a fallback.
  std::u16string c = replace_first(clause, leading_and_rule(), u"");
  // After a move, "on the wolf plate" is cut to "the wolf plate", which the place form below can
  // take as the next plate.
  if (after_move && starts_with(c, u"on ")) c.erase(0, 3);
  const Snapshot& snapshot = *scope.snapshot;

  // 1. Loot from a container, then hand the loot over.
  if (const TextMatch m = loot_request_rule().match(c); m.matched) {
    const std::optional<std::string> k = resolve_object_reference(group_text(c, m, 2), scope);
    const Json* container = scope_entity(scope, k);
    // The referent must really be a container or a corpse; a resolved key of another kind fails
    // the clause.
    if (!k || !(entity_kind(container) == u"container" || entity_has_tag(container, "corpse"))) return false;
    const std::u16string w = replace_first(group_text(c, m, 1), loot_quantifier_rule(), u"");
    if (auto it = loot_type_words().find(w); it != loot_type_words().end()) {
      const std::string type(it->second);
      // One clause becomes two steps. For "potions" the first loots type potion and keeps it
      // carried, and the second gives all matches of that type. The give step has no key because
      // the items are known by type, not by entity.
      steps.push_back(step_of(u"loot", k,
                              nlohmann::json{{"lootMode", "types"},
                                             {"lootTypes", nlohmann::json::array({type})},
                                             {"lootDisposition", "carry"}}));
      steps.push_back(step_of(u"give", std::nullopt,
                              nlohmann::json{{"itemTypes", nlohmann::json::array({type})}, {"allMatches", true}}));
    } else if (w == u"everything" || w == u"all" || w == u"all items" || w == u"items") {
      steps.push_back(step_of(u"loot", k, nlohmann::json{{"lootMode", "all"}, {"lootDisposition", "carry"}}));
      steps.push_back(step_of(u"give", std::nullopt, nlohmann::json{{"allItems", true}}));
    } else {
      return false;
    }
    after_move = false;
    return true;
  }
  // 2. Pick up.
  if (const std::optional<std::u16string> object = pick_up_object_text(c)) {
    const std::optional<std::string> k = resolve_object_reference(*object, scope);
    if (!k || entity_kind(scope_entity(scope, k)) != u"item") return false;
    steps.push_back(step_of(u"pick_up", k, nlohmann::json::object()));
    after_move = false;
    return true;
  }
  // 3. Fetch.
  if (const std::optional<std::u16string> object = fetch_object_text(c)) {
    const std::optional<std::string> k = resolve_fetch_target(*object, scope);
    if (!k) return false;
    steps.push_back(step_of(u"fetch", k, nlohmann::json::object()));
    after_move = false;
    return true;
  }
  // 4. Play bow.
  const std::optional<std::u16string> alias = command_alias_verb(c);
  if (c == u"play bow" || c == u"do a play bow" || c == u"let\u2019s play" || c == u"let's play") {
    // This leaves after_move as it was, as emotes do, so a plate name after a bow can still
    // continue the earlier move.
    steps.push_back(
        step_of(u"animation", std::nullopt, nlohmann::json{{"animationEvent", "playbow"}, {"durationMs", 2000}}));
    return true;
  }
  // 5. A set phrase.
  if (alias && !alias->empty()) {
    // The verb from the table is the step name and there is no target. A phrase mapped to an empty
    // verb does not get here and goes on to the later forms.
    steps.push_back(step_of(*alias, std::nullopt, nlohmann::json::object()));
    after_move = false;
    return true;
  }
  // 6. Lead out through the one exit.
  if (lead_out_rule().test(c)) {
    const std::vector<std::string> exits = exit_ids(scope);
    // With no exit there is nowhere to lead, and with two the request is ambiguous, so both cases
    // fail.
    if (exits.size() != 1) return false;
    steps.push_back(step_of(u"lead", exits[0], nlohmann::json::object()));
    after_move = true;
    return true;
  }
  // Read from the start of the clause and passed to either go form: "run to the gate" gives a go
  // step with run set to true.
  const bool run = starts_with(c, u"run ");
  // 7. Go there: where the player looks.
  if (go_there_rule().test(c)) {
    const std::optional<std::string> k = current_referent(snapshot);
    if (!k) return false;
    steps.push_back(go_step(*k, run));
    after_move = true;
    return true;
  }
  // 8. Emotes.
  if (emote_rule().test(c)) {
    const std::string emote = c == u"lie down" ? std::string("lie") : utf16_to_utf8(c);
    steps.push_back(step_of(u"emote", std::nullopt, nlohmann::json{{"emote", emote}}));
    return true;
  }
  // 9. Go to a place; after a move a bare plate name goes on to that plate.
  std::optional<std::u16string> place;
  if (const TextMatch m = go_to_rule().match(c); m.matched) {
    place = group_text(c, m, 1);
  } else if (after_move && plate_ending_rule().test(c)) {
    place = c;
  }
  if (place) {
    // "Step on it" means the plate recently discussed or looked at, so a pronoun after a step-on
    // phrase goes to plate_in_question instead of the general lookup.
    const std::optional<std::string> k = step_on_rule().test(c) && it_or_that_rule().test(*place)
                                             ? plate_in_question(scope)
                                             : resolve_object_reference(*place, scope);
    if (!k) return false;
    steps.push_back(go_step(*k, run));
    after_move = true;
    return true;
  }
  // 10. Verb and object.
  if (const TextMatch m = verb_form_rule().match(c); m.matched) {
    const std::u16string object_phrase = group_text(c, m, 1);
    const std::u16string trimmed = trimmed_text(c);
    // The verb is what remains after cutting the object phrase and one space from the end. "sniff
    // the red ball" has 18 characters and its object 12, so the first 5 remain: "sniff". The
    // minimum keeps the unsigned subtraction from wrapping round.
    const std::u16string verb = trimmed.substr(0, trimmed.size() - std::min(trimmed.size(), object_phrase.size() + 1));
    // Done after the verb is cut out, because that cut needs the length of the unshortened phrase.
    const std::u16string object = replace_first(object_phrase, inside_question_rule(), u"");
    const std::optional<std::string> k = resolve_object_reference(object, scope);
    if (!k) return false;
    std::u16string name;
    if (verb == u"press") {
      // Pressing a plate means walking onto it, so it becomes a go step; anything else pressed is
      // used.
      name = entity_has_tag(scope_entity(scope, k), "plate") ? u"go" : u"use";
    } else {
      auto it = command_verb_actions().find(verb);
      if (it == command_verb_actions().end()) return false;
      name = std::u16string(it->second);
    }
    steps.push_back(step_of(name, k, nlohmann::json::object()));
    after_move = false;
    return true;
  }
  return false;
}

std::optional<Steps> single_sentence(std::u16string_view text, const CommandScope& scope) {
  const std::optional<std::u16string> s = strip_command_preamble(text);
  if (!s || s->empty()) return std::nullopt;
  // A repeat request is answered before clauses are split: it becomes a fetch of the last fetched
  // item, or no command if there is none.
  if (repeat_request_rule().test(*s)) {
    const std::optional<std::string> k = last_fetched_item(scope);
    if (!k) return std::nullopt;
    return Steps{step_of(u"fetch", k, nlohmann::json::object())};
  }
  const std::vector<std::u16string> clauses = split_by_rule(*s, then_break_rule());
  if (clauses.size() > kMaxClauses) return std::nullopt;
  Steps steps;
  bool after_move = false;
  for (const std::u16string& clause : clauses) {
    // One unreadable clause discards the steps gathered so far, so a command is never half carried
    // out.
    if (!read_clause(clause, scope, steps, after_move)) return std::nullopt;
  }
  if (steps.empty() || steps.size() > kMaxSteps) return std::nullopt;
  return steps;
}

// Covers pairs in which the second sentence explains the first. No result here is not final: the
// caller goes on to read the two as separate commands.
std::optional<Steps> two_sentences(const std::u16string& a, const std::u16string& b, const CommandScope& scope) {
  // "Fetch it. The red ball."
  if (const std::optional<std::u16string> f = fetch_object_text(a); f && fetched_pronoun_rule().test(*f)) {
    const std::u16string n = normalize_command_text(b);
    if (described_object_rule().test(n)) {
      if (std::optional<std::string> k = resolve_fetch_target(n, scope)) {
        return Steps{step_of(u"fetch", k, nlohmann::json::object())};
      }
    }
  }
  // "Fetch! I threw it."
  if (i_threw_rule().test(trimmed_text(b))) {
    std::optional<Steps> r = tarnwick_parse_command(a, scope);
    // The remark about throwing adds no step. It is dropped only if the first sentence alone gives
    // exactly one fetch.
    if (r && r->size() == 1 && (*r)[0].name == u"fetch") return r;
  }
  return std::nullopt;
}

std::optional<Steps> several_sentences(const std::vector<std::u16string>& sentences, const CommandScope& scope) {
  for (std::size_t i = 1; i < sentences.size(); ++i) {
    // A correction in a later sentence voids the whole command, since the steps before it may no
    // longer be wanted. The first sentence is not tested, having nothing to correct.
    if (correction_rule().test(sentences[i])) return std::nullopt;
  }
  std::size_t go_count = 0;
  std::size_t plate_go_count = 0;
  Steps combined;
  for (const std::u16string& sentence : sentences) {
    std::optional<Steps> sub = tarnwick_parse_command(sentence, scope);
    // A bare plate name is no command by itself. It is accepted once an earlier sentence has
    // produced a move to a plate, and then becomes a walking go step.
    if (!sub && plate_go_count > 0) {
      // "Step on the moon plate. The wolf plate."
      const std::u16string n = normalize_command_text(sentence);
      if (const TextMatch m = plate_sequence_rule().match(n); m.matched) {
        const std::optional<std::string> k = resolve_object_reference(group_text(n, m, 1), scope);
        if (k && entity_has_tag(scope_entity(scope, k), "plate")) sub = Steps{go_step(*k, false)};
      }
    }
    if (!sub) return std::nullopt;
    for (Step& step : *sub) {
      if (step.name == u"go") {
        ++go_count;
        if (entity_has_tag(scope_entity(scope, utf16_to_utf8(step.target)), "plate")) ++plate_go_count;
      }
      combined.push_back(std::move(step));
    }
  }
  if (combined.size() > kMaxSteps) return std::nullopt;
  // Two or more moves are accepted only if each goes to a plate. Moon plate then wolf plate counts
  // 2 and 2 and passes; gate then plate counts 2 and 1 and is refused. A single move passes
  // whatever its goal.
  if (go_count >= 2 && go_count != plate_go_count) return std::nullopt;
  return combined;
}

}  // namespace

// What the player looks at takes precedence over the ground reference.
std::optional<std::string> current_referent(const Snapshot& snapshot) {
  if (snapshot.look) return snapshot.look;
  if (snapshot.ground) return snapshot.ground;
  return std::nullopt;
}

std::vector<std::string> exit_ids(const CommandScope& scope) {
  std::vector<std::string> out;
  for (const Snapshot::EntityRef& ref : scope.snapshot->entities) {
    if (scope.only_id && *scope.only_id != ref.handle) continue;
    if (entity_has_tag(&ref.entity, "exit")) out.push_back(ref.handle);
  }
  return out;
}

std::optional<std::string> plate_in_question(const CommandScope& scope) {
  const Snapshot& snapshot = *scope.snapshot;
  const Json* discussed = snapshot.referents.is_object() ? find_member(snapshot.referents, "discussed") : nullptr;
  // The window is inclusive: with the snapshot at 20000, a remark at 5000 still counts and one at
  // 4999 does not.
  if (json_truthy(discussed) && snapshot.at - event_time(discussed) <= kDiscussedWindowMs) {
    const std::string id = json_text_or(discussed->is_object() ? find_member(*discussed, "id") : nullptr, "");
    for (const Snapshot::EntityRef& ref : snapshot.entities) {
      if (scope.only_id && *scope.only_id != ref.handle) continue;
      // The remark names the entity by its "id" member, but steps use handles, so the match is
      // made on one and the other is returned. If no plate matches, the look target is tried next.
      if (json_text_or(find_member(ref.entity, "id"), "") == id && entity_has_tag(&ref.entity, "plate")) {
        return ref.handle;
      }
    }
  }
  if (snapshot.look && (!scope.only_id || *scope.only_id == *snapshot.look)) {
    for (const Snapshot::EntityRef& ref : snapshot.entities) {
      if (ref.handle != *snapshot.look) continue;
      if (entity_has_tag(&ref.entity, "plate")) return snapshot.look;
      // The looked-at entity has been found and is no plate, so searching further is pointless.
      break;
    }
  }
  return std::nullopt;
}

std::optional<Steps> tarnwick_parse_command(std::u16string_view text, const CommandScope& scope) {
  // This must come before the sentence split, which relies on the breaks it inserts.
  const std::u16string text2 = replace_all(text, plate_split_rule(), u"$1. ");
  std::vector<std::u16string> sentences;
  for (std::u16string& piece : split_by_rule(text2, sentence_break_rule())) {
    if (!trim_utf16(piece).empty()) sentences.push_back(std::move(piece));
  }
  // The whole text is passed on, not the single piece, so this path also covers input that left no
  // sentence; single_sentence then decides whether anything usable remains.
  if (sentences.size() <= 1) return single_sentence(text2, scope);
  if (sentences.size() == 2) {
    if (std::optional<Steps> two = two_sentences(sentences[0], sentences[1], scope)) return two;
  }
  return several_sentences(sentences, scope);
}

// Sets no entity limit, so references may resolve to anything in the snapshot. The scope holds
// plain pointers, so the snapshot and last result must outlive the call.
std::optional<Steps> parse_command_for_fast_path(std::u16string_view text, const Snapshot& snapshot,
                                                 const Json* last_result) {
  return tarnwick_parse_command(text, CommandScope{&snapshot, last_result, std::nullopt});
}

}  // namespace quorin::game::commands
