// The dog game's puzzle commands, tried in a fixed order before anything is
// classified: pointed inspection, "run", recall through a passage, rabbit
// chases, the farmhouse errand, pick-ups, fetches, plates and gaps.
#include "game/commands/fast_path.h"

#include "game/commands/command_parser.h"
#include "game/commands/command_tables.h"
#include "game/commands/gate_predicates.h"
#include "game/world/stable_sort.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::game::commands {

namespace {

using Outcome = std::optional<std::optional<ActionPlan>>;
using Record = const Snapshot::EntityRef*;

constexpr char16_t kWhichItem[] = u"Which item? Point to it or tell me its name.";

// This file's rules, compiled together on first use.
struct Rules {
  // Group 1 is the verb and group 2 the optional noun; inspect_pointed relies on this numbering.
  TextRule inspect_pointed = compile_rule(
      u"^(sniff|inspect|investigate) (?:this|that)(?: (one|thing|object|letter|note|book|inscription|chest|container))?$",
      false);
  TextRule passage_recall = compile_rule(
      u"^(?:follow(?: me| us)?|come(?: here| back(?: here| to me)?)?|(?:leave|exit|come out of|get out of) (?:the "
      u"|this )?(?:gap|passage|pocket))$",
      false);
  TextRule wish = compile_rule(u"^i want you to ", false);
  TextRule farmhouse_go = compile_rule(
      u"^(?:go|walk|run|crawl|slip|squeeze|head) (?:in|into|inside|through) (?:the |this |that )?farmhouse(?: "
      u"(?:and|to) (?:go )?(?:get|fetch|retrieve) (?:it|the (?:item|charm)|that (?:item|charm)))?$",
      false);
  TextRule farmhouse_fetch = compile_rule(
      u"^(?:go (?:and )?)?(?:get|fetch|retrieve|pick up) (?:it|(?:the |that |this )?(?:(?:warding )?charm|item)) "
      u"(?:from |through )?(?:inside|in) (?:the |this |that )?farmhouse$",
      false);
  TextRule go_through_it = compile_rule(u"^(go|walk|run|crawl|slip|squeeze) through(?: it)?[.!?]*$", true);
  // Strips an opening such as "the one i'm pointing at, please" so that the command behind it can
  // be matched. through_gap later detects that something was stripped by comparing the two texts.
  TextRule pointing_prefix =
      compile_rule(u"^(?:the )?(?:one|item|thing)(?: that)? i(?: am|'m) pointing at(?:[,.!;]+\\s*|\\s+)(?:please )?", false);
  // The captured text keeps a trailing "next to you" or "near you", so the parser sees it as part
  // of the plate's description.
  TextRule plate_press =
      compile_rule(u"^(?:press|step on|stand on) (.+?plate(?: next to you| near you| beside you)?)$", false);
  TextRule farmhouse_word = compile_rule(u"\\bfarmhouse\\b", false);
  TextRule which_gap = compile_rule(u"\\b(?:nearest|closest|next|other|another)\\b", false);
  TextRule plate_name = compile_rule(u"^the ([a-z0-9]+) plate$", true);
};

const Rules& rules() { static const Rules compiled; return compiled; }

// The match holds offsets, so text must be the same string the match was made on. A group that
// took no part gives an empty string.
std::u16string group(std::u16string_view text, const TextMatch& m, std::size_t index) {
  if (!m.has(index)) return {};
  return std::u16string(text.substr(m.start(index), m.end(index) - m.start(index)));
}

bool starts_with(std::u16string_view text, std::u16string_view prefix) { return text.starts_with(prefix); }

Step keyed_step(std::u16string_view verb, const std::string& key, nlohmann::json args = nlohmann::json::object()) {
  return make_step(verb, key, args);
}

// The returned pointer refers into snapshot.entities and must not outlive the snapshot. An empty
// key gives null, so a non-null result also proves that the key was set.
Record record_with_key(const Snapshot& snapshot, const std::optional<std::string>& key) {
  if (!key) return nullptr;
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (ref.handle == *key) return &ref;
  }
  return nullptr;
}

std::u16string string_member(const Json* entity, const char* key) {
  const Json* value = json_field(entity, key);
  return value != nullptr && value->is_string() ? utf8_to_utf16(value->get_ref<const std::string&>()) : u"";
}

// Compares the world id, which is a separate value from the handle that steps carry as their
// target.
bool id_is(const Json* entity, std::string_view id) {
  const Json* value = json_field(entity, "id");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == id;
}

void nearest_first(std::vector<Record>& records) {
  // NaN distances never reach these lists; the merge sort keeps equal ones in order.
  stable_merge_sort(records.begin(), records.end(), [](Record a, Record b) {
    return entity_distance(&a->entity) < entity_distance(&b->entity);
  });
}

// Meaningful only after nearest_first has sorted the list. Distances must be exactly equal to tie:
// 4.0 and 4.0 lead to a question, 4.0 and 4.1 do not.
bool first_two_tie(const std::vector<Record>& records) {
  return records.size() >= 2 && entity_distance(&records[0]->entity) == entity_distance(&records[1]->entity);
}

// Like the other matchers here, it answers on two levels. An empty outer optional means "not my
// kind of command, try the next one". A filled outer optional ends the search, whether it holds a
// plan, a question or, in some matchers, no plan at all.
Outcome inspect_pointed(const FastPathTexts& t, const Snapshot& snapshot) {
  const TextMatch m = rules().inspect_pointed.match(t.command);
  if (!m.matched) return std::nullopt;
  const Record pointed = record_with_key(snapshot, snapshot.look);
  const Json* entity = pointed != nullptr ? &pointed->entity : nullptr;
  const std::u16string noun = group(t.command, m, 2);
  // The spoken noun must fit what the player points at. No noun or a general one such as "thing"
  // fits everything, and "letter" also accepts an entity tagged "note". "Sniff this chest" while
  // pointing at a rabbit therefore leads to the question below. This is worked out before pointed
  // is tested, so entity can be null here.
  const bool acceptable = !m.has(2) || noun == u"one" || noun == u"thing" || noun == u"object" ||
                          entity_matches_all_words(noun, entity) ||
                          (noun == u"letter" && entity_has_tag(entity, "note")) ||
                          (noun == u"container" && string_member(entity, "kind") == u"container");
  if (pointed == nullptr || !acceptable) {
    return std::optional<ActionPlan>(
        make_clarification(u"Point at the thing you want me to inspect.", u"unresolved pointed inspection"));
  }
  // "Inspect" has no step of its own and becomes "sniff"; "investigate" keeps its own verb.
  const std::u16string verb = group(t.command, m, 1) == u"investigate" ? u"investigate" : u"sniff";
  return std::optional<ActionPlan>(make_plan({keyed_step(verb, *snapshot.look)}, u"point-grounded inspection"));
}

// Applies only while some passage is tagged "companion_across". Otherwise "come here" and "follow
// me" go on to the later matchers.
Outcome passage_recall(const FastPathTexts& t, const Snapshot& snapshot) {
  bool across = false;
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (entity_has_tag(&ref.entity, "passage") && entity_has_tag(&ref.entity, "companion_across")) {
      across = true;
      break;
    }
  }
  if (!across || !rules().passage_recall.test(t.command)) return std::nullopt;
  // Wordings that don't begin with "follow", such as "leave the gap", all become "come".
  const std::u16string_view verb = t.command.size() >= 6 && starts_with(t.command, u"follow") ? u"follow" : u"come";
  return std::optional<ActionPlan>(make_plan({make_step(verb, std::nullopt)}, u"explicit passage recall"));
}

// Picks the rabbit the player looks at, or else the nearest one. Group 2 describes the rabbit, and
// a filled group 3 adds a "give" step after the chase.
Outcome rabbit_chase(const FastPathTexts& t, const Snapshot& snapshot) {
  const TextMatch m = rabbit_chase_rule().match(t.command);
  if (!m.matched) return std::nullopt;
  const std::u16string rabbit_words = group(t.command, m, 2);
  std::vector<Record> candidates;
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (is_live_rabbit(&ref.entity) && entity_matches_all_words(rabbit_words, &ref.entity)) candidates.push_back(&ref);
  }
  // "Get" with no matching live rabbit ends the search without a plan, so the player isn't asked
  // "Which rabbit?" and the fetch matcher below doesn't run either.
  if (starts_with(t.command, u"get ") && candidates.empty()) return std::optional<ActionPlan>();
  Record chosen = nullptr;
  // When group 1 is present, the look is ignored and distance alone decides.
  if (!m.has(1) && snapshot.look) {
    for (Record r : candidates) {
      if (r->handle == *snapshot.look) {
        chosen = r;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    std::vector<Record> by_distance;
    for (Record r : candidates) {
      if (std::isfinite(entity_distance(&r->entity))) by_distance.push_back(r);
    }
    nearest_first(by_distance);
    // Rabbits at 3 and 5 give the one at 3. Two at 4, or none with a finite distance, leave chosen
    // null and lead to the question.
    if (!by_distance.empty() && !first_two_tie(by_distance)) chosen = by_distance.front();
  }
  if (chosen == nullptr) return std::optional<ActionPlan>(make_clarification(u"Which rabbit? Point to it.", u"ambiguous rabbit chase"));
  std::vector<Step> steps{keyed_step(u"chase", chosen->handle)};
  if (m.has(3)) steps.push_back(make_step(u"give", std::nullopt));
  return std::optional<ActionPlan>(make_plan(std::move(steps), u"player-grounded rabbit chase"));
}

// Finds the opening by its fixed id and the "passage" tag, without looking at distance or at where
// the player points. The plan is a "go" step to the opening even when the wording was "fetch the
// charm inside the farmhouse".
Outcome farmhouse_retrieval(const std::u16string& wish_free, const Snapshot& snapshot) {
  if (!rules().farmhouse_go.test(wish_free) && !rules().farmhouse_fetch.test(wish_free)) return std::nullopt;
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (ref.entity.is_object() && id_is(&ref.entity, "obj:farmhouse_gap") && entity_has_tag(&ref.entity, "passage")) {
      // The text arrives without "i want you to ", so "i want you to run into the farmhouse" still
      // sets run to true.
      nlohmann::json args = {{"run", starts_with(wish_free, u"run ")}};
      ActionPlan plan = make_plan({keyed_step(u"go", ref.handle, std::move(args))}, u"explicit farmhouse retrieval");
      plan.intent = "go_to";
      return std::optional<ActionPlan>(std::move(plan));
    }
  }
  return std::optional<ActionPlan>(
      make_clarification(u"I can't see the farmhouse opening from here.", u"farmhouse passage not present"));
}

bool single_step_named(const std::optional<std::vector<Step>>& steps, std::u16string_view name) {
  return steps && steps->size() == 1 && steps->front().name == name;
}

// Reads the raw text, unlike the matchers above. A single "pick_up" step becomes the plan. Text
// that can't be parsed but holds placement words ends the search without a plan, and other results
// ask which item is meant.
Outcome pick_up(const FastPathTexts& t, const CommandScope& scope) {
  if (!pick_up_object_text(t.raw)) return std::nullopt;
  std::optional<std::vector<Step>> parsed = tarnwick_parse_command(t.raw, scope);
  if (single_step_named(parsed, u"pick_up")) return std::optional<ActionPlan>(make_plan(std::move(*parsed), u"point-grounded pickup"));
  if (!parsed && placement_words_rule().test(t.raw)) return std::optional<ActionPlan>();
  return std::optional<ActionPlan>(make_clarification(kWhichItem, u"ambiguous pickup"));
}

Outcome fetch(const FastPathTexts& t, const CommandScope& scope) {
  const std::optional<std::u16string> object = fetch_object_text(t.raw);
  if (!object) return std::nullopt;
  const bool get = starts_with(t.command, u"get ");
  const Snapshot& snapshot = *scope.snapshot;
  // "Get" is looser than the other fetch verbs. If its object names an actor, this is not treated
  // as a fetch and the later matchers get their turn.
  if (get && text_names_entity(*object, snapshot, u"actor")) return std::nullopt;
  std::optional<std::vector<Step>> parsed = tarnwick_parse_command(t.raw, scope);
  if (single_step_named(parsed, u"fetch")) return std::optional<ActionPlan>(make_plan(std::move(*parsed), u"explicit fetch command"));
  // Here "get" names nothing in the snapshot, so asking "Which item?" would not help, and the
  // search ends without a plan. Wording with a bring word or placement words ends the same way on
  // the next line.
  if (get && !text_names_entity(*object, snapshot, u"")) return std::optional<ActionPlan>();
  if (bring_word_rule().test(t.raw) || placement_words_rule().test(t.raw)) return std::optional<ActionPlan>();
  return std::optional<ActionPlan>(make_clarification(kWhichItem, u"ambiguous fetch command"));
}

// A failed parse becomes a question that offers the plates by name, so a plate command recognised
// by the caller never falls through to the gap matcher.
Outcome plate_steps(std::optional<std::vector<Step>> parsed, const Snapshot& snapshot) {
  if (parsed) return std::optional<ActionPlan>(make_plan(std::move(*parsed), u"explicit plate movement"));
  return std::optional<ActionPlan>(make_clarification(plate_choice_question(snapshot), u"ambiguous plate movement"));
}

// Rewrites the many ways of naming a gap into one form, then matches that form with
// gap_command_rule. The two text arguments differ only when a pointing phrase was stripped from
// the second to make the first.
Outcome through_gap(const std::u16string& pointed_command, const std::u16string& wish_free, const Snapshot& snapshot) {
  std::u16string gap = replace_all(pointed_command, gap_synonyms_rule(), u"gap");
  gap = std::u16string(trim_utf16(gap));
  gap = replace_first(gap, leading_exclamation_rule(), u"");
  gap = replace_first(gap, gap_remark_rule(), u"$1 through the gap");
  // Supplies the missing noun: "run through it!" and "run through" both become "run through the
  // gap", which the gap rule can then match.
  gap = replace_first(gap, rules().go_through_it, u"$1 through the gap");
  const TextMatch m = gap_command_rule().match(gap);
  if (!m.matched) return std::nullopt;
  const bool farmhouse = rules().farmhouse_word.test(gap);

  // A pointing phrase together with a look at an item means the item is wanted, so the plan
  // fetches it and does not walk through the gap. Mentioning the farmhouse turns this off.
  if (pointed_command != wish_free && snapshot.look && !farmhouse) {
    const Record pointed = record_with_key(snapshot, snapshot.look);
    if (pointed != nullptr && string_member(&pointed->entity, "kind") == u"item") {
      return std::optional<ActionPlan>(make_plan({keyed_step(u"fetch", *snapshot.look)}, u"pointed item through passage"));
    }
  }
  std::vector<Record> candidates;
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (!entity_has_tag(&ref.entity, "passage") || !gap_word_rule().test(string_member(&ref.entity, "name"))) continue;
    // Dropping unusable distances here is what lets nearest_first sort the list properly.
    if (!std::isfinite(entity_distance(&ref.entity))) continue;
    if (farmhouse && !id_is(&ref.entity, "obj:farmhouse_gap")) continue;
    candidates.push_back(&ref);
  }
  // Words such as "nearest" or "other" choose by distance, so the look is ignored for them.
  // Otherwise a gap the player looks at becomes the sole candidate.
  if (!rules().which_gap.test(gap) && snapshot.look) {
    for (Record r : candidates) {
      if (r->handle == *snapshot.look) {
        // Replaces the vector that the loop is walking through, so the break must follow at once.
        candidates = {r};
        break;
      }
    }
  }
  nearest_first(candidates);
  if (candidates.empty() || first_two_tie(candidates)) {
    return std::optional<ActionPlan>(make_clarification(u"Which gap? Point to it or tell me its name.", u"no unique nearest gap"));
  }
  const Record first = candidates.front();
  // The farmhouse opening is exempt: it gets a "go" step even when the companion is already
  // across.
  if (!id_is(&first->entity, "obj:farmhouse_gap") && entity_has_tag(&first->entity, "companion_across")) {
    return std::optional<ActionPlan>(make_clarification(
        u"I'm already through. Call me when you want me back on your side.", u"already through the gap"));
  }
  nlohmann::json args = {{"run", lowercase(group(gap, m, 1)) == u"run"}};
  ActionPlan plan = make_plan({keyed_step(u"go", first->handle, std::move(args))}, u"gap nearest the player");
  plan.intent = "go_to";
  return std::optional<ActionPlan>(std::move(plan));
}

}  // namespace

// Names up to four distinct plates and falls back to a general question for none or for five or
// more. Two plates give "Which plate, the red or the blue?" and three give "Which plate, the red,
// the blue, or the green?".
std::u16string plate_choice_question(const Snapshot& snapshot) {
  std::vector<std::u16string> names;
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (!entity_has_tag(&ref.entity, "plate")) continue;
    std::u16string name = string_member(&ref.entity, "name");
    if (name.empty()) continue;
    // "The red plate" is shortened to "the red" before the duplicate check, so plates that share a
    // name are offered once.
    if (const TextMatch m = rules().plate_name.match(name); m.matched) name = u"the " + group(name, m, 1);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  if (names.empty() || names.size() >= 5) return u"Which plate do you mean?";
  std::u16string question = u"Which plate, ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (i + 1 < names.size()) {
        question += u", ";
      } else {
        question += names.size() == 2 ? u" or " : u", or ";
      }
    }
    question += names[i];
  }
  return question + u"?";
}

// The order matters, because the first matcher with a filled outer optional wins. The farmhouse
// errand must come before pick-ups and fetches, or "pick up the charm in the farmhouse" would be
// read as an ordinary pick-up.
std::optional<std::optional<ActionPlan>> tarnwick_special_command(const FastPathTexts& t, const Snapshot& snapshot,
                                                                  const Json* last_result) {
  const CommandScope scope{&snapshot, last_result, std::nullopt};
  if (Outcome o = inspect_pointed(t, snapshot)) return o;
  // Only the bare word counts; "run through the gap" goes on to the later matchers.
  if (t.command == u"run") {
    return std::optional<ActionPlan>(make_plan({make_step(u"follow", std::nullopt)}, u"explicit run means follow"));
  }
  if (Outcome o = passage_recall(t, snapshot)) return o;
  if (Outcome o = rabbit_chase(t, snapshot)) return o;
  const std::u16string wish_free = replace_first(t.command, rules().wish, u"");
  if (Outcome o = farmhouse_retrieval(wish_free, snapshot)) return o;
  if (Outcome o = pick_up(t, scope)) return o;
  if (Outcome o = fetch(t, scope)) return o;
  if (step_on_request_rule().test(t.trimmed)) {
    return plate_steps(parse_command_for_fast_path(t.raw, snapshot, last_result), snapshot);
  }
  const std::u16string pointed = replace_first(wish_free, rules().pointing_prefix, u"");
  if (const TextMatch m = rules().plate_press.match(pointed); m.matched) {
    // Pressing is put to the parser as stepping: "press the red plate" is parsed as "step on the
    // red plate".
    return plate_steps(tarnwick_parse_command(u"step on " + group(pointed, m, 1), scope), snapshot);
  }
  // The last matcher, so its empty outer optional tells the caller that no special command
  // applied.
  return through_gap(pointed, wish_free, snapshot);
}

}  // namespace quorin::game::commands
