// What a recognised command is about, pulled out of the normalised utterance:
// the object phrase behind a marker (a verb or phrase the classifier chooses),
// its pronoun, a clause that explains it, the held-item, pointing or looking
// question that stands for it, things to give and the verb and object of a use
// command. Target hints are JSON objects {"text", "kind", "strategy"}.
// Rule-engine failures propagate; nothing else fails.
#pragma once

#include "game/intent/word_layer.h"
#include "game/world/snapshot/game_json.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin::game {

using Markers = std::span<const std::u16string_view>;

// {"text": the text or null, "kind", "strategy"} in this order.
Json target_hint_object(const std::optional<std::u16string>& text, std::u16string_view kind,
                        std::u16string_view strategy);

// A held-item, pointing or looking question's hint; none otherwise.
std::optional<Json> deictic_target_hint(std::u16string_view text);
// Deictic wording (non-empty text only), then a pronoun, an object, the
// fallback, else {null, "deictic", "lookTarget_or_forward_direction"}.
Json make_target_hint(std::u16string_view text, const std::optional<std::u16string>& object,
                      const std::optional<std::u16string>& pronoun, const std::optional<Json>& fallback = std::nullopt);
Json target_hint_with_fallback(std::u16string_view text, const std::optional<std::u16string>& object,
                               const std::optional<std::u16string>& pronoun);

// A marker occurs anywhere as a substring, inside longer words too.
std::optional<std::u16string> object_after_marker(std::u16string_view text, Markers markers);
ObjectPhrase object_after_first_marker(std::u16string_view text, Markers markers);
// As object_after_marker, without a trailing "and then follow me" style order.
std::optional<std::u16string> object_before_followup(std::u16string_view text, Markers markers);
std::optional<std::u16string> pronoun_after_marker(std::u16string_view text, Markers markers);
// The object before a clause that explains it ("eat the apple it is fresh").
std::optional<Json> clause_target_after_marker(std::u16string_view text, Markers markers);
// The object of an order to act and then report ("sniff that bush and tell me what it is").
std::optional<Json> report_target_hint(std::u16string_view text, Markers markers);
// "go to the table and eat": the place's object phrase.
std::optional<std::u16string> eat_destination_object(std::u16string_view text);

struct TakeDownTarget {
  std::optional<std::u16string> pronoun;
  std::optional<std::u16string> object;
  bool matched = false;
};
TakeDownTarget take_down_target(std::u16string_view text);

// The held thing named in "give me the apple you are holding" and its kin.
std::optional<std::u16string> held_item_phrase(std::u16string_view text);
// The object phrase without a leading count word ("two apples" gives "apples").
std::optional<std::u16string> give_object_words(std::u16string_view phrase);
// "what you're holding", "whatever you've got": the thing held itself, which has no name here.
bool names_held_thing(std::u16string_view phrase);
// {"targetName"} with "itemCount" (2 or more) or "allItems" (a plural name, no count).
Json give_item_args(std::u16string_view utterance, std::u16string_view phrase, std::u16string_view target_name);
// "item", "weapon" or the thing asked about; empty when the text is no inventory question.
std::u16string inventory_query_topic(std::u16string_view text);

struct UseCommand {
  std::u16string verb;  // drink, quaff, consume, use or activate
  std::u16string command;
  std::optional<std::u16string> object;
};
std::optional<UseCommand> parse_use_command(std::u16string_view text);

Json negated_transfer_reason();

}  // namespace quorin::game
