/*
 * Finds the snapshot item that a fetch phrase means. resolve_fetch_target weighs the item thrown
 * lately, the item the player looks at and the words of the phrase, with the last successful fetch
 * as the final resort for bare pronouns. Answers are snapshot handles, not entity ids. Ages are
 * measured against snapshot.at, so the outcome depends on the frozen snapshot and not on a running
 * clock.
 */
#include "game/commands/command_parser.h"
#include "game/commands/command_tables.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::game::commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kThrownWindowMs = 15000.0;
constexpr double kFetchResultWindowMs = 30000.0;

const TextRule& generic_looked_at_rule() {
  static const TextRule rule = compile_js_rule(u"^(?:the|this|that) (?:item|thing|one)$", false);
  return rule;
}

const Json* referent(const Snapshot& snapshot, const char* kind) {
  return snapshot.referents.is_object() ? find_member(snapshot.referents, kind) : nullptr;
}

std::string entity_id_text(const Json& entity) { return json_text_or(find_member(entity, "id"), ""); }

// The first item of the scope whose "id" text is the id.
std::optional<std::string> item_with_id(const CommandScope& scope, const std::string& id) {
  for (const Snapshot::EntityRef& ref : scope.snapshot->entities) {
    if (scope.only_id && *scope.only_id != ref.handle) continue;
    if (entity_id_text(ref.entity) == id && entity_kind(&ref.entity) == u"item") return ref.handle;
  }
  return std::nullopt;
}

std::optional<std::string> thrown_key(const CommandScope& scope) {
  const Snapshot& snapshot = *scope.snapshot;
  const Json* thrown = referent(snapshot, "thrown");
  // The negated form matters: an undated throw has a NaN age, the comparison is false, and the
  // throw is rejected.
  if (!json_truthy(thrown) || !(snapshot.at - event_time(thrown) <= kThrownWindowMs)) return std::nullopt;
  const std::string id = thrown->is_object() ? json_string_or_empty(find_member(*thrown, "id")) : std::string();
  return item_with_id(scope, id);
}

bool is_item_key(const CommandScope& scope, const std::string& key) {
  return entity_kind(scope_entity(scope, key)) == u"item";
}

}  // namespace

std::optional<std::string> resolve_fetch_target(std::u16string_view text, const CommandScope& scope) {
  const Snapshot& snapshot = *scope.snapshot;
  const std::optional<std::string> thrown = thrown_key(scope);
  // A phrase about the thrown item yields that item or nothing; it does not fall back to the look
  // target.
  if (thrown_item_phrase_rule().test(text)) return thrown;
  std::optional<std::string> looked_at;
  if (snapshot.look && is_item_key(scope, *snapshot.look)) looked_at = snapshot.look;
  if (bare_pronoun_rule().test(text)) {
    if (looked_at) return looked_at;
    if (thrown) return thrown;
    return last_fetched_item(scope);
  }
  const std::u16string t = replace_first(text, trailing_place_word_rule(), u"");
  if (looked_at && generic_looked_at_rule().test(t)) return looked_at;
  if (std::optional<std::string> r = resolve_object_reference(t, scope); r && is_item_key(scope, *r)) return r;
  if (!looked_at) return std::nullopt;
  // The looked-at item gets a second try only when the phrase starts with a demonstrative or lost
  // a trailing place word. Other words that resolved to no item must not end up meaning whatever
  // is in view.
  if (!demonstrative_start_rule().test(text) && t == text) return std::nullopt;
  CommandScope narrowed = scope;
  // Narrowing a copy leaves the caller's scope unchanged, and the words are still resolved, now
  // against the looked-at item alone.
  narrowed.only_id = looked_at;
  return resolve_object_reference(t, narrowed);
}

std::optional<std::string> last_fetched_item(const CommandScope& scope) {
  const Snapshot& snapshot = *scope.snapshot;
  const Json* result = scope.last_result;
  if (result == nullptr || !result->is_object()) return std::nullopt;
  const Json* succeeded = find_member(*result, "succeeded");
  if (succeeded == nullptr || !succeeded->is_boolean() || !succeeded->get<bool>()) return std::nullopt;
  if (json_string_or_empty(find_member(*result, "name")) != "dog_fetch") return std::nullopt;
  const Json* scene = find_member(*result, "scene");
  // A fetch in another scene does not count, since "it" would then point at something the player
  // has left behind.
  if (scene == nullptr || !scene->is_string() || utf8_to_utf16(scene->get_ref<const std::string&>()) != snapshot.place) {
    return std::nullopt;
  }
  const Json* at_value = find_member(*result, "at");
  const double at = at_value != nullptr && at_value->is_number() ? at_value->get<double>() : std::nan("");
  if (snapshot.at - at > kFetchResultWindowMs) return std::nullopt;
  std::string wanted = json_string_or_empty(find_member(*result, "targetId"));
  const Json* thrown = referent(snapshot, "thrown");
  if (json_truthy(thrown)) {
    const double thrown_at = event_time(thrown);
    // A throw made after the fetch takes over the pronoun. With snapshot.at at 100000, a fetch at
    // 80000 is 20000 old and still valid; a throw at 90000 is later and 10000 old, so the thrown
    // item's id replaces the fetched one.
    if (thrown_at >= at && snapshot.at - thrown_at <= kThrownWindowMs) {
      wanted = thrown->is_object() ? json_string_or_empty(find_member(*thrown, "id")) : std::string();
    }
  }
  return item_with_id(scope, wanted);
}

}  // namespace quorin::game::commands
