/*
 * Works on two loose ends of talk: which plate a line is about, and whether a spoken promise
 * should become a real step. The first path collects matching plates and answers when exactly one
 * is left. The second starts from a lone "none" step, checks that the reply promises to fetch
 * something, and parses the player's own words again. When a condition fails, it hands back the
 * steps it was given.
 */
#include "game/commands/command_parser.h"
#include "game/commands/command_tables.h"
#include "text/json_access.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

#include <algorithm>

namespace quorin::game::commands {
namespace {

using Json = nlohmann::ordered_json;

// This file's rules, compiled together on first use.
struct Rules {
  // The reply's curly apostrophes must become straight ones before the promise rules run, because
  // those spell "i'll" and "can't" with the straight form.
  TextRule apostrophe = compile_js_rule(u"\u2019", false);
  TextRule promise = compile_js_rule(
      u"^(?:(?:okay|ok|yes|certainly|of course|all right)[,.!]?\\s+)?i(?: shall| will|'ll| am going to|'m going to) "
      u"(?:try to )?(?:go (?:and )?)?(?:retrieve|fetch|get|bring|pick up)\\b",
      false);
  // One of these words anywhere in the reply cancels the promise: "i'll get it after you open the
  // door" is conditional, so it must not start an action.
  TextRule promise_guard = compile_js_rule(
      u"\\b(?:not|never|cannot|can't|won't|would|could|if|unless|until|after|later|first|eventually|but|actually|"
      u"instead)\\b",
      false);
  TextRule for_me = compile_js_rule(u" for me$", false);
  TextRule passage = compile_js_rule(
      u" (?:through|inside|from) (?:the |this |that )?(?:(?:low|narrow) )?(?:gap|hole|opening|farmhouse)"
      u"(?: in (?:the )?farmhouse)?$",
      false);
};

const Rules& rules() { static const Rules compiled; return compiled; }

bool web_game(const Snapshot& snapshot) {
  const Json* game = snapshot.world->is_object() ? find_member(*snapshot.world, "gameId") : nullptr;
  return game != nullptr && game->is_string() && game->get_ref<const std::string&>() == "quorin_web";
}

}  // namespace

// The plate question rule is tried first, and once it matches, the name rule is skipped even if no
// plate is tagged both "plate" and "dog_only".
std::optional<std::string> tarnwick_clarify_target(std::u16string_view text, const Snapshot& snapshot) {
  const std::u16string t = normalize_command_text(text);
  std::vector<const Json*> candidates;
  if (plate_question_rule().test(t)) {
    for (const Snapshot::EntityRef& ref : snapshot.entities) {
      if (entity_has_tag(&ref.entity, "plate") && entity_has_tag(&ref.entity, "dog_only")) candidates.push_back(&ref.entity);
    }
  } else if (const TextMatch m = named_plate_rule().match(t); m.matched) {
    const std::vector<std::u16string> words = content_words(t.substr(m.start(1), m.end(1) - m.start(1)));
    for (const Snapshot::EntityRef& ref : snapshot.entities) {
      if (!entity_has_tag(&ref.entity, "plate")) continue;
      const Json* name = find_member(ref.entity, "name");
      const std::vector<std::u16string> name_words =
          name != nullptr && name->is_string() ? content_words(utf8_to_utf16(name->get_ref<const std::string&>()))
                                               : std::vector<std::u16string>();
      // The spoken words must all occur in the plate's name, in whatever order. An empty word list
      // passes this test, so the check below for a single candidate still has to decide.
      const bool all = std::all_of(words.begin(), words.end(), [&](const std::u16string& w) {
        return std::find(name_words.begin(), name_words.end(), w) != name_words.end();
      });
      if (!name_words.empty() && all) candidates.push_back(&ref.entity);
    }
  }
  if (candidates.size() != 1) return std::nullopt;
  return json_string_or_empty(find_member(*candidates[0], "id"));
}

std::vector<Step> parse_reply_promise(const std::vector<Step>& steps, std::u16string_view reply,
                                      std::u16string_view utterance, const Snapshot& snapshot) {
  if (!web_game(snapshot) || steps.size() != 1 || steps[0].name != u"none") return steps;
  const std::u16string r(trim_utf16(replace_all(lowercase(reply), rules().apostrophe, u"'")));
  if (!rules().promise.test(r) || rules().promise_guard.test(r)) return steps;
  std::optional<std::u16string> c = strip_command_preamble(utterance);
  if (!c) return steps;
  // Both rules are anchored at the end, so " for me" has to go first: "get the bone from the gap
  // for me" becomes "get the bone from the gap", then "get the bone". The next line makes that "go
  // get the bone".
  std::u16string command = replace_first(replace_first(*c, rules().for_me, u""), rules().passage, u"");
  if (command.size() > 3 && command.rfind(u"get ", 0) == 0) command.insert(0, u"go ");
  const std::optional<std::vector<Step>> parsed =
      tarnwick_parse_command(command, CommandScope{&snapshot, nullptr, std::nullopt});
  if (!parsed || parsed->size() != 1) return steps;
  const Step& step = (*parsed)[0];
  if (step.name != u"fetch" && step.name != u"pick_up") return steps;
  const std::string key = utf16_to_utf8(step.target);
  // The parsed target is a snapshot handle. The new step replaces "none" only if that handle
  // belongs to an entity of kind "item".
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (ref.handle != key) continue;
    const Json* kind = find_member(ref.entity, "kind");
    if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "item") return *parsed;
  }
  return steps;
}

}  // namespace quorin::game::commands
