// The companion's life in its jar between conversations: the wants its replies
// express, the jar objects it has met through its senses, the evidence already
// counted, its dispositions, what it knows of the jar, the objects near it and
// the last jar event it noticed; kept in life.json.
//
// The conversation owns exactly one LifeState and calls it on its transport
// thread only; nothing here locks or starts a thread. Every operation reads
// the clock itself (LifeState::now) and never throws on the content of a
// message, an event or the stored file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin::life {

using OrderedJson = nlohmann::ordered_json;

// One want: a jar action the companion means to take once its trigger happened.
struct LifeRecord {
  std::string id;
  std::string code;     // the jar action letter
  std::string target;   // "-", a jar object slot or a nearby item id ("i" and digits)
  std::string trigger;  // "meal", "quiet" or "return"
  std::string status;   // "pending", "running", "completed", "cancelled", "abandoned", "expired"
  std::string source;   // the human turn whose reply expressed it
  double created = 0;
  double expires = 0;
  std::int32_t ready = 0;  // 1 once the trigger happened
  std::int32_t attempts = 0;
  double retry_at = 0;
  std::optional<std::string> request;  // the dispatching reply's id while it runs
  std::string reason;
  OrderedJson engine = OrderedJson::object();  // the want's intention book
  std::uint64_t seq = 0;                       // not stored
};

// The companion met a jar object through one sense.
struct Encounter {
  std::string target;
  std::string sense;  // "sight", "smell", "taste", "touch" or "motion"
  double first_at = 0;
  double last_at = 0;
  std::string source;
  std::uint64_t seq = 0;
};

// An experience already counted ("result:..." or "ritual:..."), never counted twice.
struct EvidenceEntry {
  std::string id;
  double at = 0;
  std::uint64_t seq = 0;
};

// The last jar world event of a known kind; in memory only.
struct Observation {
  std::string kind;
  std::string id;
  double at = 0;
};

// One (code, target, trigger) triple of a reply's want line, in UTF-8.
struct JarAct {
  std::string code;
  std::string target;
  std::string trigger;
};

class LifeState {
 public:
  // Wall-clock milliseconds since the Unix epoch; the id callback makes want ids.
  using Clock = std::function<double()>;
  using IdMaker = std::function<std::string()>;

  static constexpr double kWantLifetimeMs = 86400000;
  static constexpr double kDeferDelayMs = 45000;
  static constexpr std::size_t kLiveWantLimit = 4;
  static constexpr std::size_t kFinishedWantLimit = 32;
  static constexpr std::size_t kEvidenceLimit = 256;
  static constexpr std::size_t kDispositionLimit = 32;
  static constexpr std::size_t kKnowledgeLimit = 32;
  // A world block may declare no more nearby objects than this; later ones are dropped.
  static constexpr std::size_t kNearbyObjectLimit = 64;
  // life.json nested deeper than this reads as unparsable (a fresh life).
  static constexpr int kFileDepthLimit = 512;

  // A fresh life; both callbacks may be empty (no clock: every time is 0).
  explicit LifeState(Clock clock = {}, IdMaker make_id = {});

  // --- persistence ---
  // Builds the life from the text of life.json (may be empty or anything else);
  // wants a previous run left running come back pending. Never fails.
  static LifeState load(Clock clock, IdMaker make_id, std::string_view life_json);
  // As load, but a text that is not empty and is not a JSON object of at most
  // kFileDepthLimit levels throws std::invalid_argument, and one that holds another type
  // where the life reads a list or an object throws StateShapeError: the file is
  // damaged, not empty.
  static LifeState load_file(Clock clock, IdMaker make_id, std::string_view life_json);
  // The life.json text: compact UTF-8.
  std::string to_json_text() const;
  // Forgets the life ("begin_again"); the callbacks and next_seq stay.
  void reset();

  // --- clock, wants and evidence ---
  double now() const;
  // The at most four oldest live wants, oldest first; valid until `wants` changes.
  std::vector<LifeRecord*> active_wants();
  std::vector<const LifeRecord*> active_wants() const;
  // Records an experience id; false when it was already recorded.
  bool note_evidence(std::string_view id);

  // --- wants from the reply's want line and the jar's events ---
  // The first act becomes a pending want when the jar allows it; source is the
  // human turn the reply answers, world_block the jar page's last "world" block.
  void accept_act(const std::vector<JarAct>& acts, std::string_view source, std::u16string_view world_block);
  void cancel_wants();                         // a stop reply: "asked to stop"
  void revise_wants(std::string_view source);  // that turn's transcript was revised
  void defer_wants();                          // the human speaks: hold pending wants 45 s
  void expire_wants();                         // expiry and pruning pass
  // One jar world event, an object with at least "kind" and "id".
  void observe_event(const OrderedJson& event);
  void record_encounter(std::string_view target, std::string_view sense, std::string_view source);
  // The declarations ("t1=ball") of a "world" block become the nearby objects.
  void set_nearby_objects(std::u16string_view world_block);

  // --- dispositions and knowledge ---
  void merge_disposition(const OrderedJson& raw);
  void rebuild_knowledge();

  // --- the engine, results and rituals ---
  // A reply's action plan ({"code", "target"[, "steps"]}) for a ready want;
  // true when an intention was dispatched under request_id.
  bool run_autonomous_rule(std::string_view request_id, const OrderedJson& plan, bool act_now);
  // An "action_result" of an action the conversation dispatched, with the
  // observation that was current when the turn producing it began.
  void apply_action_result(const OrderedJson& result, const std::optional<Observation>& cue);
  // A "routine_result" message of the jar page.
  void routine_result(const OrderedJson& message);
  void learn_ritual(const OrderedJson& result, const std::optional<Observation>& cue, int step_count);

  // --- prompt ---
  // The "LIVED CONTEXT" section (empty when there is nothing to say) for the
  // world block as the turn prepares it and the human's words (empty if none).
  std::u16string lived_context_prompt(std::u16string_view state_text, std::u16string_view human_words) const;

  // Members, in their documented order.
  Clock clock;
  IdMaker make_id;
  std::vector<LifeRecord> wants;
  std::vector<Encounter> encounters;
  std::vector<EvidenceEntry> evidence;
  std::vector<std::pair<std::string, OrderedJson>> dispositions;  // (key, Disposition)
  OrderedJson world_context;                                      // {"objects": {"nearby": [...]}}
  std::optional<Observation> last_observation;
  std::string knowledge_focus;
  std::vector<OrderedJson> knowledge;
  std::uint64_t next_seq = 1;

 private:
  // load from a parsed file (null for none).
  static LifeState load_parsed(Clock clock, IdMaker make_id, OrderedJson file);
};

// Small JSON utilities of the life layer.
// The member with exactly this key, or null when the value is no object or lacks it.
const OrderedJson* find_member(const OrderedJson& value, std::string_view key);
OrderedJson* find_member(OrderedJson& value, std::string_view key);
// The value when it is an object, else one shared empty object.
const OrderedJson& object_or_empty(const OrderedJson* value);
// String() of the value as UTF-8, untrimmed; a null pointer gives "".
std::string json_text_utf8(const OrderedJson* value);
inline std::string json_text_utf8(const OrderedJson& value) { return json_text_utf8(&value); }

}  // namespace quorin::life
