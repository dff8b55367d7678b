// Reading explicit commands of the dog game into steps: text normalisation,
// object references, fetch targets, set phrases, the parser itself, the plate a
// remark singles out and the errand a reply promises. All or nothing: a
// command that cannot be read or grounded completely gives none.
#pragma once

#include "game/world/live/world_snapshot.h"
#include "text/act_grammar.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::game::commands {

// One parse: the turn's snapshot, the companion's last action result (or null)
// and, when set, the one entity key every lookup is limited to.
struct CommandScope {
  const Snapshot* snapshot = nullptr;
  const nlohmann::ordered_json* last_result = nullptr;
  std::optional<std::string> only_id;
};

// Scope readers.
const nlohmann::ordered_json* scope_entity(const CommandScope& scope, const std::optional<std::string>& key);
bool entity_has_tag(const nlohmann::ordered_json* entity, std::string_view tag);
std::u16string entity_kind(const nlohmann::ordered_json* entity);
double event_time(const nlohmann::ordered_json* value);
std::string json_string_or_empty(const nlohmann::ordered_json* value);

// Text normalisation.
std::u16string normalize_command_text(std::u16string_view text);
std::u16string trimmed_text(std::u16string_view text);
std::optional<std::u16string> strip_command_preamble(std::u16string_view text);
std::optional<std::u16string> pick_up_object_text(std::u16string_view text);
std::optional<std::u16string> fetch_object_text(std::u16string_view text);

// Object references: an entity key, "player", or none.
std::vector<std::u16string> content_words(std::u16string_view text);
bool entity_matches_words(const std::vector<std::u16string>& words, const nlohmann::ordered_json& entity);
bool text_names_entity(std::u16string_view text, const Snapshot& snapshot, std::u16string_view kind);
std::optional<std::string> resolve_object_reference(std::u16string_view text, const CommandScope& scope);

struct PlateDistance {
  std::string key;
  double distance;
};
std::vector<PlateDistance> plates_near_companion(const CommandScope& scope, double cx, double cy, double cz);
void order_by_distance(std::vector<PlateDistance>& plates);

// Fetch targets.
std::optional<std::string> resolve_fetch_target(std::u16string_view text, const CommandScope& scope);
std::optional<std::string> last_fetched_item(const CommandScope& scope);

// The verb of a set phrase (already normalised); none when it is not one.
std::optional<std::u16string> command_alias_verb(std::u16string_view text);

// The parser.
std::optional<std::vector<Step>> tarnwick_parse_command(std::u16string_view text, const CommandScope& scope);
std::optional<std::vector<Step>> parse_command_for_fast_path(std::u16string_view text, const Snapshot& snapshot,
                                                             const nlohmann::ordered_json* last_result);
std::optional<std::string> current_referent(const Snapshot& snapshot);
std::optional<std::string> plate_in_question(const CommandScope& scope);
std::vector<std::string> exit_ids(const CommandScope& scope);

// The "id" of the one plate the utterance singles out.
std::optional<std::string> tarnwick_clarify_target(std::u16string_view text, const Snapshot& snapshot);

// The utterance's single fetch or pick-up in place of a lone "none" plan whose
// reply promises it; otherwise the steps unchanged.
std::vector<Step> parse_reply_promise(const std::vector<Step>& steps, std::u16string_view reply,
                                      std::u16string_view utterance, const Snapshot& snapshot);

}  // namespace quorin::game::commands
