// The companion's evolving personality: the stored "state" object of
// personality.json (schema 3, migrated from schemas 1 and 2), the values cached
// from it, the experience evidence that feeds the reviews and the two-step
// review by the model (proposal, then verification). Transport thread only.
#pragma once

#include "personality/experience_record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin {

struct PersonalityReview;
struct ReviewOutcome;

using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kBlockTextLimit = 950;
inline constexpr std::size_t kEvidenceTextLimit = 220;
inline constexpr std::size_t kHistoryLimit = 25;
inline constexpr double kDefaultReviewIntervalMs = 1200000;
inline constexpr double kRetryDelayMs = 300000;

struct RelationshipPhase {
  std::u16string name;
  std::u16string description;
};

struct SoftRails {
  bool enabled = true;
  double max = 0.95;
  double min = 0.05;
  double zone = 0.25;
};

struct TraitDefault {
  const char* name;
  double value;
};

// The six traits in table order; playerAttachment is the bond.
const std::vector<TraitDefault>& trait_defaults();

// The built-in configuration, parsed once.
const OrderedJson& personality_config();

// The text a state without a configured block starts from.
const char16_t* default_block_text();
const char16_t* pride_sentence();

struct PersonalityState {
  OrderedJson state;  // null until a personality exists
  std::u16string block_text;
  double bond = 0;
  double praise_comfort = 0;
  std::vector<ExperienceRecord> evidence;
  std::uint64_t next_seq = 1;
  double review_interval_ms = kDefaultReviewIntervalMs;

  // state_text is the compact text of the stored "state" object or empty; a text
  // that is not JSON, nests deeper than kStateNestingLimit or holds a number
  // beyond the double range throws the JSON library's parse error, and a state whose
  // "traits", "traitExtremaSinceBlockChange", "momentum", "history" or (in the current
  // layout) "evidenceCursor" is of another type throws StateShapeError.
  void load(std::string_view state_text, std::vector<ExperienceRecord> records);
  // The whole text of personality.json ({"state": ..., "evidence": [...]}, empty when there
  // is none): its evidence, then load of its state. Throws platform::NewerStateFile for a
  // state of a newer layout, std::invalid_argument for a root that is not an object,
  // StateShapeError for a "state" that is not an object or null, or an "evidence" that is
  // not a list of objects, and what load throws.
  void load_file(std::string_view file_text);
  // trust may be NaN; nothing when a state exists.
  void create_initial(double trust);
  void clear();
  void add_active_time(double elapsed_ms);
  void refresh_cache();

  // Experience evidence; none of these fails or reports.
  void append_experience(std::u16string_view id, std::u16string_view kind, std::u16string_view text, double at);
  void record_world_event(const nlohmann::json& event, double at);
  void record_routine(const nlohmann::json& message, double at);
  void record_activity_result(const nlohmann::json& message, double at);

  // Review scheduling; both only read.
  std::vector<ExperienceRecord> select_review_evidence() const;
  bool review_due(bool force, double now) const;

  // The review cycle. review_prompt throws std::runtime_error "no personality".
  PersonalityReview review_prompt(
      const std::optional<std::pair<std::vector<std::u16string>, std::vector<std::u16string>>>& memory_part,
      std::uint64_t memory_token) const;
  // An outcome when the review ended here (no change proposed), none when the
  // verification must follow. Throws std::runtime_error with a fixed message,
  // "no personality" when the state was cleared while the review ran.
  std::optional<ReviewOutcome> apply_review(PersonalityReview& review, std::u16string_view reply, double now);
  ReviewOutcome finish_review(PersonalityReview& review, const OrderedJson& new_state, bool applied,
                              std::u16string_view kind, std::u16string_view reason, double now);
  // Throws what parse_review_json throws, or "no personality", changing nothing.
  ReviewOutcome record_verification(PersonalityReview& review, std::u16string_view reply, double now);
  void set_retry(double now);

  static void record_review_outcome(ReviewOutcome& outcome, bool applied, std::uint64_t added);
  static void record_review_outcome(ReviewOutcome& outcome, std::string_view error);
};

RelationshipPhase relationship_phase(double bond);
SoftRails soft_rails(const OrderedJson& configuration);
OrderedJson normalize_traits(const OrderedJson* stored, const OrderedJson& configuration);
OrderedJson trait_extrema(const OrderedJson* stored, const OrderedJson& traits, const OrderedJson& baseline);
OrderedJson default_personality_state(const OrderedJson& configuration);
OrderedJson migrate_personality_state(const OrderedJson& stored, const OrderedJson& configuration);
OrderedJson normalize_evidence_cursor(const OrderedJson* stored, bool inclusive, double default_through);
bool is_after_cursor(const ExperienceRecord& record, const OrderedJson& cursor);

// The ids of a cursor being built: a seen set and the JSON array, in order.
struct CursorIds {
  std::vector<std::string> seen;
  OrderedJson list = OrderedJson::array();
};
void add_cursor_id(CursorIds& ids, const std::string& id);

std::u16string current_block_text(const OrderedJson& state);

// Half away from zero on the 40-decimal expansion of the double; never -0.
double round_decimal(unsigned places, double value);

// Readers of stored and model-written values shared by the personality code.
namespace personality {

// ECMAScript truthiness of a member; a null pointer is absent.
bool truthy(const OrderedJson* value);
bool truthy(const nlohmann::json* value);

// The member of an object, or null when value is not an object or lacks it.
const OrderedJson* member(const OrderedJson& value, const char* name);
const nlohmann::json* member(const nlohmann::json& value, const char* name);

// The first `limit` code units.
std::u16string cut_units(std::u16string_view text, std::size_t limit);

}  // namespace personality

}  // namespace quorin
