/*
 * Turns the stored text of a personality into a checked, normalized state and keeps that state and
 * its cached values up to date. load_file splits the file into evidence records and a state text
 * and hands both to load, which parses, checks shapes, migrates and then refreshes the cache. When
 * nothing is stored, create_initial builds a state from a trust value by way of
 * default_personality_state. The free functions work on plain JSON values and replace missing or
 * non-finite numbers by fallbacks, so stored input is repaired rather than refused once its shape
 * has passed. The cached fields are copies, so code that changes the block or the traits in the
 * state has to call refresh_cache afterwards.
 */
#include "personality/personality_state.h"

#include "platform/state_file.h"
#include "text/builtin_texts.h"
#include "text/json_values.h"
#include "text/state_shape.h"
#include "text/text_convert.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace quorin {

using personality::cut_units;
using personality::member;
using personality::truthy;

namespace {

// Marks "no number": it fails every isfinite test, so the code that meets it moves on to its
// fallback.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The members of a stored state that migration reads as objects or a list. Of another type,
// migration would put the defaults in their place and the next save would write the traits,
// their history and their drift away; null holds nothing to lose and reads as none.
constexpr StateShape kStoredStateShape[] = {
    {"traits", StateHolds::object_or_null},
    {"traitExtremaSinceBlockChange", StateHolds::object_or_null},
    {"momentum", StateHolds::object_or_null},
    {"history", StateHolds::list_or_null},
};
// Only a state of the current layout keeps its evidence cursor; older ones rebuild it.
constexpr StateShape kStoredCursorShape[] = {
    {"evidenceCursor", StateHolds::object_or_null},
    {"evidenceCursor.idsAtThroughAt", StateHolds::list_or_null},
};
// personality.json around the state: skipped, an evidence list or record of another type
// would be gone with the next save.
constexpr StateShape kFileShape[] = {
    {"state", StateHolds::object_or_null},
    {"evidence", StateHolds::list},
    {"evidence[]", StateHolds::object},
};
// load_file compares against this, but default_personality_state and migrate_personality_state
// write the number 3 themselves, and load tests for it too. A new layout means changing all of
// them together.
constexpr double kWrittenSchema = 3;  // the "schemaVersion" this program writes

// Infinities are replaced as well as NaN, so results built from this can be clamped and compared
// without further tests.
double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

double clamp_unit(double value) { return std::min(1.0, std::max(0.0, value)); }

double number_member(const OrderedJson& object, const char* name) { return json_number(member(object, name)); }

// The bond thresholds of the four relationship phases and their names.
struct PhaseRow {
  // Exclusive upper bound: a bond equal to it already belongs to the next row.
  double below;
  const char16_t* name;
  // Position of the phase's description in the built-in text catalog.
  std::size_t catalog_index;
};

// Rows must stay in ascending order of their bound, because relationship_phase takes the first one
// that fits. The infinite bound makes the last row the catch-all.
const std::array<PhaseRow, 4>& phase_rows() {
  static const std::array<PhaseRow, 4> rows{{
      {0.25, u"summoned stranger", 108},
      {0.5, u"reluctant coexistence", 109},
      {0.75, u"familiarity", 110},
      {std::numeric_limits<double>::infinity(), u"attachment", 111},
  }};
  return rows;
}

// Reads the catalog once, on first use, and keeps the texts in the same order as phase_rows, so
// one index serves both arrays.
const std::array<std::u16string, 4>& phase_descriptions() {
  static const std::array<std::u16string, 4> descriptions = [] {
    std::array<std::u16string, 4> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = catalog_text16(phase_rows()[i].catalog_index);
    return texts;
  }();
  return descriptions;
}

// Cuts before converting, so the limit counts UTF-16 units and not UTF-8 bytes; a block with
// accented letters may take more bytes than the limit.
std::string block_utf8(std::u16string_view text) { return utf16_to_utf8(cut_units(text, kBlockTextLimit)); }

// Decides with two pairs of thresholds so that the flag does not flicker around a single value.
// With the fallbacks, attachment 0.25 and resentment 0.7 keep an active defiance going but do not
// start one: leaving needs attachment above 0.28 or resentment below 0.65, entering needs
// attachment below 0.2 and resentment above 0.75.
bool defiance_rule(const OrderedJson& traits, const OrderedJson* stored_active, const OrderedJson& configuration) {
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson* found = member(configuration, "defiance");
  const OrderedJson& defiance = found != nullptr && found->is_object() ? *found : empty;
  const OrderedJson* enabled = member(defiance, "enabled");
  // Only an explicit false switches the rule off; a missing or non-boolean member leaves it on.
  if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) return false;
  const double a = finite_or(number_member(traits, "playerAttachment"), 0.4);
  const double r = finite_or(number_member(traits, "commandResentment"), 0.48);
  auto threshold = [&](const char* name, double fallback) { return finite_or(number_member(defiance, name), fallback); };
  if (stored_active != nullptr && stored_active->is_boolean() && stored_active->get<bool>()) {
    if (a > threshold("exitAttachmentAbove", 0.28)) return false;
    return r >= threshold("exitResentmentBelow", 0.65);
  }
  return a < threshold("enterAttachmentBelow", 0.2) && r > threshold("enterResentmentAbove", 0.75);
}

// A number member of the stored state, finite and at least 0.
double stored_time(const OrderedJson& input, const char* name) {
  return std::max(0.0, finite_or(number_member(input, name), 0));
}

}  // namespace

// The order here is also the order of the traits in a saved state, since normalize_traits starts
// its rows from this table. The values are a second line of fallback: personality_config replaces
// playerAttachment 0.56 by 0.08.
const std::vector<TraitDefault>& trait_defaults() {
  static const std::vector<TraitDefault> table{
      {"dogInstinctShame", 0.72},     {"privatePraiseComfort", 0.18}, {"publicHumiliationSensitivity", 0.78},
      {"playerAttachment", 0.56},     {"fireAversion", 0.24},         {"commandResentment", 0.48},
  };
  return table;
}

// Has no "softRails" and no initial block, so the rail defaults of soft_rails and
// default_block_text apply. Defiance is disabled here, so a state migrated with this configuration
// gets defianceActive false whatever its traits are.
const OrderedJson& personality_config() {
  static const OrderedJson config = OrderedJson::parse(
      "{\"traits\":{\"playerAttachment\":0.08,\"commandResentment\":0.48},\"defiance\":{\"enabled\":false},"
      "\"bondGainDamper\":{\"windowMs\":3600000,\"maxGainPerWindow\":0.08,\"maxLossPerWindow\":0.06}}");
  return config;
}

// Migration compares the block of a schema 1 state with this text to tell an untouched block from
// a changed one. After a rewording, schema 1 states holding the old wording would count as changed
// and be flagged for reconciliation.
const char16_t* default_block_text() {
  return u"Quorin treats his dog body as an insult from fate. Dog instincts, praise, fetching, and being handled "
         u"kindly can tempt him, but shame and pride still make him bristle. His loyalty to the player is real, "
         u"though he usually frames it as vigilance, debt, or tactical sense rather than tenderness.";
}

// Both create_initial and load append this to a phase description after one space, so a block
// completed on load reads the same as a newly created one.
const char16_t* pride_sentence() {
  return u"Pride can become swagger: naturally you're magnificent at fetch. Confidence also shows in taking a "
         u"chance, having a preference, or wanting another go.";
}

bool personality::truthy(const OrderedJson* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) {
    const double n = json_number(value);
    return !(n == 0 || std::isnan(n));
  }
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  // Objects and arrays count as true even when empty, and so do strings such as "0" or "false".
  return true;
}

// Same rules as the overload above, for JSON with sorted keys; a change to one belongs in both.
bool personality::truthy(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) {
    const double n = json_number(value);
    return !(n == 0 || std::isnan(n));
  }
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return true;
}

// The pointer leads into value itself, so it must not be used after value is destroyed or has
// members added or removed.
const OrderedJson* personality::member(const OrderedJson& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* personality::member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::u16string personality::cut_units(std::u16string_view text, std::size_t limit) {
  return std::u16string(text.substr(0, std::min(limit, text.size())));
}

// Bond 0.25 is not below the first bound, so it gives "reluctant coexistence"; 0.8 passes all
// three tested bounds and keeps the preset last row.
RelationshipPhase relationship_phase(double bond) {
  const auto& rows = phase_rows();
  const auto& descriptions = phase_descriptions();
  std::size_t index = 3;
  for (std::size_t i = 0; i < 3; ++i) {
    if (bond < rows[i].below) {
      index = i;
      break;
    }
  }
  return {rows[index].name, descriptions[index]};
}

// Each member falls back on its own, so a configuration may set only one of them. The limits are
// forced into 0 to 1 and the zone to at least 0.01, so it is never zero.
SoftRails soft_rails(const OrderedJson& configuration) {
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson* found = member(configuration, "softRails");
  const OrderedJson& rails = found != nullptr && found->is_object() ? *found : empty;
  SoftRails result;
  const OrderedJson* enabled = member(rails, "enabled");
  result.enabled = enabled != nullptr && enabled->is_boolean() ? enabled->get<bool>() : true;
  result.max = clamp_unit(finite_or(number_member(rails, "max"), 0.95));
  result.min = clamp_unit(finite_or(number_member(rails, "min"), 0.05));
  result.zone = std::max(0.01, finite_or(number_member(rails, "zone"), 0.25));
  return result;
}

// Builds the result from the table's traits plus the configured ones; a stored trait in neither is
// dropped. For each, the first finite number wins: stored, configured or table value, then 0.5. A
// null stored pointer gives the starting traits.
OrderedJson normalize_traits(const OrderedJson* stored, const OrderedJson& configuration) {
  const SoftRails rails = soft_rails(configuration);
  std::vector<std::pair<std::string, double>> rows;
  for (const TraitDefault& row : trait_defaults()) rows.emplace_back(row.name, row.value);
  if (const OrderedJson* configured = member(configuration, "traits"); configured != nullptr && configured->is_object()) {
    for (auto it = configured->begin(); it != configured->end(); ++it) {
      auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == it.key(); });
      const double value = json_number(&it.value());
      if (row != rows.end()) {
        // Replaces the table value even when the configured one is not finite; such a trait then
        // ends at 0.5 unless a stored number exists.
        row->second = value;
      } else {
        rows.emplace_back(it.key(), value);
      }
    }
  }
  OrderedJson traits = OrderedJson::object();
  for (const auto& [name, fallback] : rows) {
    const double s = stored != nullptr ? json_number(member(*stored, name.c_str())) : kNaN;
    double value = 0.5;
    if (std::isfinite(s)) {
      value = clamp_unit(s);
    } else if (std::isfinite(fallback)) {
      value = clamp_unit(fallback);
    }
    // The rails apply to stored values too: with the default limits a stored 1.0 comes back as
    // 0.95 and a stored 0 as 0.05.
    if (rails.enabled) value = std::min(rails.max, std::max(rails.min, value));
    traits[name] = value;
  }
  return traits;
}

// Gives the lowest and highest value of each current trait since the last block change. Stored
// extremes can only be widened: with baseline 0.4, current 0.6 and a stored range of 0.3 to 0.5,
// the result is 0.3 to 0.6. Extremes of traits that no longer exist are dropped.
OrderedJson trait_extrema(const OrderedJson* stored, const OrderedJson& traits, const OrderedJson& baseline) {
  OrderedJson result = OrderedJson::object();
  if (!traits.is_object()) return result;
  static const OrderedJson empty = OrderedJson::object();
  for (auto it = traits.begin(); it != traits.end(); ++it) {
    const double c = finite_or(json_number(&it.value()), 0);
    // A trait missing from the baseline uses its current value, so it starts with no drift.
    const double g = finite_or(json_number(member(baseline, it.key().c_str())), c);
    const OrderedJson* p = stored != nullptr ? member(*stored, it.key().c_str()) : nullptr;
    const OrderedJson& pair = p != nullptr && p->is_object() ? *p : empty;
    const double low = std::min(g, c);
    const double high = std::max(g, c);
    const double min = std::min(finite_or(number_member(pair, "min"), low), low);
    const double max = std::max(finite_or(number_member(pair, "max"), high), high);
    result[it.key()] = OrderedJson{{"max", max}, {"min", min}};
  }
  return result;
}

OrderedJson default_personality_state(const OrderedJson& configuration) {
  OrderedJson state = OrderedJson::object();
  state["schemaVersion"] = 3;
  state["version"] = 1;
  std::u16string block = default_block_text();
  if (configuration.is_object()) {
    const OrderedJson* initial = member(configuration, "initialMutableBlock");
    // An empty initial block is not truthy, so it gives way to the second member instead of
    // starting the state with an empty text.
    const OrderedJson* source = truthy(initial) ? initial : member(configuration, "mutablePersonalityBlock");
    block = json_text(source, default_block_text());
  }
  state["currentBlock"] = utf16_to_utf8(block);
  OrderedJson traits = normalize_traits(nullptr, configuration);
  state["traits"] = traits;
  // Baseline and extremes start equal to the traits, so a new personality shows no drift.
  state["traitsAtLastBlockChange"] = traits;
  state["traitExtremaSinceBlockChange"] = trait_extrema(nullptr, traits, traits);
  state["momentum"] = OrderedJson::object();
  state["history"] = OrderedJson::array();
  for (const char* name : {"lastReflectedAt", "lastStalenessNudgeAt", "stalenessNudgeFailureCount",
                           "nextReflectionEligibleAt", "memoryCountAtLastReflection"}) {
    state[name] = 0;
  }
  state["evidenceCursor"] = OrderedJson{{"throughAt", 0}, {"idsAtThroughAt", OrderedJson::array()}};
  return state;
}

// Brings a state of any known schema to the current one without changing the argument. It can run
// on every load: a state already at schema 3 is only normalized, and the steps for older schemas
// are skipped.
OrderedJson migrate_personality_state(const OrderedJson& stored, const OrderedJson& configuration) {
  const OrderedJson defaults = default_personality_state(configuration);
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson& input = stored.is_object() ? stored : empty;

  // A missing or unusable number counts as schema 1, the oldest layout; fractions are cut, so 2.9
  // is handled as 2.
  const double schema = std::max(1.0, std::floor(finite_or(number_member(input, "schemaVersion"), 1)));
  const OrderedJson traits = normalize_traits(member(input, "traits"), configuration);

  OrderedJson baseline = OrderedJson::object();
  // An object or array is kept as it stands. An absent or falsy baseline becomes the current
  // traits, and another truthy value leaves it empty, which trait_extrema also reads as the
  // current values.
  if (const OrderedJson* b = member(input, "traitsAtLastBlockChange"); b != nullptr && (b->is_object() || b->is_array())) {
    baseline = *b;
  } else if (!truthy(b)) {
    baseline = traits;
  }

  const std::u16string default_block = utf8_to_utf16(defaults["currentBlock"].get_ref<const std::string&>());
  const std::u16string old_block = json_text(member(input, "currentBlock"), u"");
  // Only a schema 1 block that differs from the default is set aside; later schemas keep their own
  // text.
  const bool reconcile = schema == 1 && !old_block.empty() && old_block != default_block;

  OrderedJson history = OrderedJson::array();
  if (const OrderedJson* h = member(input, "history"); h != nullptr && h->is_array()) {
    // Keeps the newest entries, which stand at the end: of 30 entries the first 5 are skipped.
    const std::size_t skip = h->size() > kHistoryLimit ? h->size() - kHistoryLimit : 0;
    for (std::size_t i = skip; i < h->size(); ++i) history.push_back((*h)[i]);
  }

  double reflected = stored_time(input, "lastReflectedAt");
  // The latest time among the history entries counts as well, so an old state whose
  // lastReflectedAt lags behind does not get its evidence reviewed again.
  for (const OrderedJson& entry : history) reflected = std::max(reflected, finite_or(number_member(entry, "createdAt"), 0));

  OrderedJson result = defaults;
  // Copies every stored member over the defaults first, so members this code does not know
  // survive. The normalized values have to be written after this loop, or the raw stored ones
  // would replace them.
  for (auto it = input.begin(); it != input.end(); ++it) result[it.key()] = it.value();
  result["schemaVersion"] = 3;
  if (reconcile) {
    // The old text is saved here because currentBlock is reset to the default below.
    result["preAuthorityBlock"] = block_utf8(old_block);
    result["needsReconciliation"] = true;
  }
  const double version = std::max(1.0, std::floor(finite_or(number_member(input, "version"), 1)));
  result["version"] = static_cast<double>(version);
  result["currentBlock"] =
      reconcile ? defaults["currentBlock"] : OrderedJson(block_utf8(json_text(member(input, "currentBlock"), default_block)));
  result["traits"] = traits;
  result["traitsAtLastBlockChange"] = baseline;
  result["traitExtremaSinceBlockChange"] = trait_extrema(member(input, "traitExtremaSinceBlockChange"), traits, baseline);
  // Uses the normalized traits together with the stored flag, because the thresholds depend on
  // whether defiance was already active.
  result["defianceActive"] = defiance_rule(traits, member(input, "defianceActive"), configuration);

  OrderedJson momentum = OrderedJson::object();
  const OrderedJson* stored_momentum = member(input, "momentum");
  for (auto it = traits.begin(); it != traits.end(); ++it) {
    const double m = stored_momentum != nullptr ? json_number(member(*stored_momentum, it.key().c_str())) : kNaN;
    // Drops values too small to matter and limits the rest: 0.00005 is left out and 1.7 becomes 1.
    // A trait without an entry has no momentum.
    if (std::isfinite(m) && std::fabs(m) >= 0.0001) momentum[it.key()] = std::min(1.0, std::max(-1.0, m));
  }
  result["momentum"] = momentum;
  result["history"] = history;
  for (const char* name : {"lastReflectedAt", "lastStalenessNudgeAt", "nextReflectionEligibleAt", "memoryCountAtLastReflection"}) {
    result[name] = stored_time(input, name);
  }
  result["stalenessNudgeFailureCount"] = std::floor(stored_time(input, "stalenessNudgeFailureCount"));
  // Older states have no usable cursor, so one is built at the last reflection time. It is
  // inclusive because the ids of the records at that exact time are unknown, and all of them count
  // as reviewed.
  result["evidenceCursor"] = schema >= 3 ? normalize_evidence_cursor(member(input, "evidenceCursor"), false, 0)
                                         : normalize_evidence_cursor(nullptr, true, reflected);
  if (schema < 3 && !truthy(member(input, "emotionHeadroomMigration"))) {
    result["needsEmotionHeadroomMigration"] = true;
  }
  return result;
}

// Rebuilds the cursor from the members it knows, with empty and repeated ids removed.
// default_through applies only when no finite time is stored.
OrderedJson normalize_evidence_cursor(const OrderedJson* stored, bool inclusive, double default_through) {
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson& c = stored != nullptr && stored->is_object() ? *stored : empty;
  OrderedJson cursor = OrderedJson::object();
  cursor["throughAt"] = std::max(0.0, finite_or(number_member(c, "throughAt"), default_through));
  CursorIds ids;
  if (const OrderedJson* list = member(c, "idsAtThroughAt"); list != nullptr && list->is_array()) {
    for (const OrderedJson& element : *list) add_cursor_id(ids, utf16_to_utf8(json_text(&element, u"")));
  }
  cursor["idsAtThroughAt"] = std::move(ids.list);
  const OrderedJson* flag = member(c, "inclusiveThroughAt");
  // The flag is written only when true, and is_after_cursor relies on that by testing just for its
  // presence.
  if (inclusive || (flag != nullptr && flag->is_boolean() && flag->get<bool>())) cursor["inclusiveThroughAt"] = true;
  return cursor;
}

// Tells whether a record is still unreviewed. With throughAt 1000 and ids holding "a", a record at
// 1001 is after the cursor, at 999 it is not, and at 1000 "b" is after it while "a" is not.
bool is_after_cursor(const ExperienceRecord& record, const OrderedJson& cursor) {
  const OrderedJson cur = normalize_evidence_cursor(&cursor, false, 0);
  const double t = std::max(0.0, finite_or(record.at, 0));
  const double through = cur["throughAt"].get<double>();
  if (t != through) return t > through;
  if (cur.contains("inclusiveThroughAt")) return false;
  const std::u16string_view id = trim_utf16(record.id);
  // At the cursor's own time a record without an id cannot be told from a reviewed one, so it
  // counts as reviewed.
  if (id.empty()) return false;
  const std::string key = utf16_to_utf8(id);
  for (const OrderedJson& listed : cur["idsAtThroughAt"]) {
    if (listed.get_ref<const std::string&>() == key) return false;
  }
  return true;
}

// Keeps seen and list in step: both get an id at its first appearance, so the array keeps the
// order of arrival.
void add_cursor_id(CursorIds& ids, const std::string& id) {
  if (id.empty() || std::find(ids.seen.begin(), ids.seen.end(), id) != ids.seen.end()) return;
  ids.seen.push_back(id);
  ids.list.push_back(id);
}

std::u16string current_block_text(const OrderedJson& state) {
  if (!state.is_object()) return {};
  return cut_units(json_text(member(state, "currentBlock"), u""), kBlockTextLimit);
}

// Rounds on the decimal digits rather than by multiplying, which would add an error of its own.
// 1.005 is stored slightly below that value, so two places give 1; 0.125 is stored exactly and
// gives 0.13.
double round_decimal(unsigned places, double value) {
  if (!std::isfinite(value)) return value;
  places = std::min(places, 40u);
  // Fixed notation is exact for a double, so the decision sees the stored value.
  std::array<char, 400> buffer{};
  // The largest double has 309 digits before the point, so with the point and 40 decimals it needs
  // 350 characters and fits the buffer.
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                     std::chars_format::fixed, 40);
  if (written.ec != std::errc()) return value;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
  const std::size_t point = text.find('.');
  std::string digits(text.substr(0, point));
  const std::string_view decimals = text.substr(point + 1);
  digits.append(decimals.substr(0, places));
  // At 40 places every written decimal is kept and there is no digit to round on.
  const char next = places < decimals.size() ? decimals[places] : '0';
  // Adds one to the last kept digit and carries through nines. For 0.996 at two places the digits
  // 099 become 100, read back as 1.00.
  if (next > '4') {
    std::size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        break;
      }
      // Reached at index 0 only when the first digit was a nine too, so the number grows by one
      // digit: 9.96 at one place goes from 99 to 100, which is 10.0.
      if (i == 0) digits.insert(digits.begin(), '1');
    }
  }
  std::string number = digits.substr(0, digits.size() - places);
  if (places > 0) number += "." + digits.substr(digits.size() - places);
  double result = 0;
  std::from_chars(number.data(), number.data() + number.size(), result);
  // The sign was removed before formatting; a result of zero stays positive, so -0.001 at two
  // places gives 0.
  if (value < 0 && result != 0) result = -result;
  return result;
}

void PersonalityState::load(std::string_view state_text, std::vector<ExperienceRecord> records) {
  state = nullptr;
  evidence = std::move(records);
  // Sequence numbers are not taken from the records: they follow list order from 1, and next_seq
  // continues after the last.
  for (std::size_t i = 0; i < evidence.size(); ++i) evidence[i].seq = i + 1;
  next_seq = evidence.size() + 1;
  review_interval_ms = kDefaultReviewIntervalMs;
  if (!state_text.empty()) {
    const OrderedJson parsed = parse_ordered_state_json(state_text);
    check_state_shape(parsed, kStoredStateShape);
    if (json_number(member(parsed, "schemaVersion")) >= 3) check_state_shape(parsed, kStoredCursorShape);
    state = migrate_personality_state(parsed, personality_config());
    // Early initial blocks were the bare phase description.
    const double bond = json_number(member(state["traits"], "playerAttachment"));
    const OrderedJson& history = state["history"];
    const bool no_history = history.is_null() || (history.is_array() && history.empty());
    // Version 1 with an empty history marks a state still at its start. The exact comparison below
    // keeps other texts unchanged and stops the sentence from being added again on the next load.
    if (json_number(member(state, "version")) == 1 && no_history && state["currentBlock"].is_string()) {
      const std::u16string description = relationship_phase(bond).description;
      if (utf8_to_utf16(state["currentBlock"].get_ref<const std::string&>()) == description) {
        state["currentBlock"] = utf16_to_utf8(description + u" " + pride_sentence());
      }
    }
  }
  // Runs without a stored state too, so values cached from an earlier personality are cleared.
  refresh_cache();
}

void PersonalityState::load_file(std::string_view file_text) {
  OrderedJson root;
  if (!file_text.empty()) {
    root = parse_ordered_state_json(file_text);
    if (!root.is_object()) throw std::invalid_argument("personality.json is not a JSON object");
    if (const auto stored = root.find("state"); stored != root.end() && stored->is_object()) {
      // A layout this program does not know would be written back in its own, losing the rest.
      const auto schema = stored->find("schemaVersion");
      // Tested before the shape check, so a newer layout is reported as newer even when its
      // members have other types.
      if (schema != stored->end() && json_number(&*schema) > kWrittenSchema) {
        throw platform::NewerStateFile("a personality of a newer layout");
      }
    }
    check_state_shape(root, kFileShape);
  }
  std::string state_text;
  std::vector<ExperienceRecord> records;
  if (root.is_object()) {
    if (const auto list = root.find("evidence"); list != root.end()) {
      for (const OrderedJson& item : *list) {
        const auto text_of = [&](const char* key) {
          const auto it = item.find(key);
          // A missing member or one that is not a string gives an empty text, so one odd field
          // does not make the whole file fail.
          return it != item.end() && it->is_string() ? utf8_to_utf16(it->get_ref<const std::string&>())
                                                      : std::u16string();
        };
        ExperienceRecord record;
        record.id = text_of("id");
        record.kind = text_of("kind");
        record.text = text_of("text");
        if (const auto at = item.find("at"); at != item.end() && at->is_number()) record.at = at->get<double>();
        records.push_back(std::move(record));
      }
    }
    if (const auto stored = root.find("state"); stored != root.end() && stored->is_object()) {
      // With the replace handler, invalid UTF-8 in a string becomes the replacement character; the
      // library's default handler would throw here.
      state_text = stored->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    }
  }
  load(state_text, std::move(records));
}

void PersonalityState::create_initial(double trust) {
  if (!state.is_null()) return;
  // Trust that is NaN or infinite starts the bond at 0.08; the limits match the default soft
  // rails, so normalization leaves the bond unchanged.
  const double b = std::min(0.95, std::max(0.05, finite_or(trust, 0.08)));
  // A copy, since the shared configuration must stay as it is for later migrations.
  OrderedJson config = personality_config();
  config["traits"]["playerAttachment"] = b;
  // More trust means less shame and resentment and more comfort with praise: trust 0.5 gives shame
  // 0.455, comfort 0.47 and resentment 0.35.
  config["traits"]["dogInstinctShame"] = 0.78 - 0.65 * b;
  config["traits"]["privatePraiseComfort"] = 0.12 + 0.7 * b;
  config["traits"]["commandResentment"] = 0.55 - 0.4 * b;
  config["initialMutableBlock"] = utf16_to_utf8(relationship_phase(b).description + u" " + pride_sentence());
  state = default_personality_state(config);
  state["activeMs"] = 0;
  state["lastReviewActiveMs"] = 0;
  refresh_cache();
}

// next_seq and review_interval_ms keep their values here; load resets them.
void PersonalityState::clear() {
  state = nullptr;
  evidence.clear();
  refresh_cache();
}

void PersonalityState::add_active_time(double elapsed_ms) {
  if (state.is_null()) return;
  // One call adds at most 5 seconds, so a gap of 60000 ms between calls counts as 5000; negative
  // or NaN time adds nothing.
  const double step = std::isnan(elapsed_ms) ? 0.0 : std::min(5000.0, std::max(0.0, elapsed_ms));
  const double stored = number_member(state, "activeMs");
  state["activeMs"] = std::isfinite(stored) ? step + stored : step;
}

// Without a state the fields get empty values instead of keeping those of the personality that was
// removed.
void PersonalityState::refresh_cache() {
  if (state.is_null()) {
    block_text.clear();
    bond = 0;
    praise_comfort = 0;
    return;
  }
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson* found = member(state, "traits");
  const OrderedJson& traits = found != nullptr && found->is_object() ? *found : empty;
  block_text = current_block_text(state);
  bond = number_member(traits, "playerAttachment");
  praise_comfort = number_member(traits, "privatePraiseComfort");
}

}  // namespace quorin
