// life.json: loading (with the repair of wants a previous run left running),
// the exact stored format, and reset.
#include "life/intention_book.h"
#include "life/life_json.h"
#include "life/life_state.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/state_shape.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace quorin::life {

namespace {

// Thrown out of the parser callback to give up the whole text. A callback that returns false would
// only drop the one value and let the parse go on, so a file that is too deep would come back with
// silent gaps instead of failing.
struct TooDeep {};

// The lists of life.json and the records in them, as the life always writes them. Read as
// empty, any of them would be written back empty: the wants, what the companion met and
// what it learned to like would be gone.
constexpr StateShape kLifeShape[] = {
    {"wants", StateHolds::list},
    {"wants[]", StateHolds::object},
    {"wants[].engine", StateHolds::object},
    {"encounters", StateHolds::list},
    {"encounters[]", StateHolds::object},
    {"evidence", StateHolds::list},
    {"evidence[]", StateHolds::object},
    {"dispositions", StateHolds::list},
    {"dispositions[]", StateHolds::object},
};

// A parsed object, or null for an empty, unparsable, too deep or non-object text.
OrderedJson parse_life_file(std::string_view text) {
  if (text.empty()) return nullptr;
  const OrderedJson::parser_callback_t limit_depth = [](int depth, OrderedJson::parse_event_t event, OrderedJson&) {
    // The depth counts the containers already open, so the root arrives with 0. With a limit of
    // 512 the 512th nested container arrives with 511 and passes, and the next one arrives with
    // 512 and throws. That is the same count nesting_levels gives, which lets the writer and this
    // reader agree on the limit.
    if ((event == OrderedJson::parse_event_t::object_start || event == OrderedJson::parse_event_t::array_start) &&
        depth >= LifeState::kFileDepthLimit) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    // With exceptions switched off a syntax error yields a discarded value, which is no object and
    // so falls through to the null at the end. The last argument keeps comments a syntax error.
    OrderedJson parsed = OrderedJson::parse(text.begin(), text.end(), limit_depth, false, false);
    if (parsed.is_object()) return parsed;
  } catch (const TooDeep&) {
  } catch (const nlohmann::json::exception&) {
  }
  return nullptr;
}

std::string text_field(const OrderedJson& record, std::string_view key) { return detail::member_text(record, key); }

// A time that is not finite becomes 0. A want whose expiry reads as 0 is not live under a running
// clock, because active_wants asks for an expiry later than now.
double time_field(const OrderedJson& record, std::string_view key) {
  return detail::finite_or(detail::member_number(record, key), 0.0);
}

// Truncates toward zero and clamps before the cast, since casting a double outside the int32 range
// is undefined behaviour. So 2.9 gives 2, -2.9 gives -2, 3e9 gives 2147483647, and NaN or an
// infinity gives 0.
std::int32_t count_field(const OrderedJson& record, std::string_view key) {
  const double number = detail::member_number(record, key);
  if (!std::isfinite(number)) return 0;
  const double whole = std::trunc(number);
  if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(whole);
}

const OrderedJson& elements(const OrderedJson& file, std::string_view key) {
  return array_or_empty(find_member(file, key));
}

}  // namespace

// Forgiving entry: whatever parse_life_file turns into null starts a fresh life, with no sign to
// the caller that a text was there.
LifeState LifeState::load(Clock clock, IdMaker make_id, std::string_view life_json) {
  return load_parsed(std::move(clock), std::move(make_id), parse_life_file(life_json));
}

LifeState LifeState::load_file(Clock clock, IdMaker make_id, std::string_view life_json) {
  OrderedJson file = parse_life_file(life_json);
  // parse_life_file answers null both for an empty text and for a broken one, so the text itself
  // has to be checked to tell a life not yet stored from a damaged one.
  if (!life_json.empty() && !file.is_object()) {
    throw std::invalid_argument("life.json is not a JSON object of at most " + std::to_string(kFileDepthLimit) +
                                " levels");
  }
  check_state_shape(file, kLifeShape);
  return load_parsed(std::move(clock), std::move(make_id), std::move(file));
}

// Fills a fresh life in file order, then repairs interrupted wants, then derives the knowledge.
// The file is taken by value because the engines are moved out of it.
LifeState LifeState::load_parsed(Clock clock, IdMaker make_id, OrderedJson file) {
  LifeState life(std::move(clock), std::move(make_id));
  if (file.is_object()) {
    OrderedJson no_wants = OrderedJson::array();
    OrderedJson* stored_wants = find_member(file, "wants");
    if (stored_wants == nullptr || !stored_wants->is_array()) stored_wants = &no_wants;
    // The parsed file is ours: intention books are moved out of it, not copied.
    for (OrderedJson& element : *stored_wants) {
      LifeRecord want;
      want.id = text_field(element, "id");
      want.code = text_field(element, "code");
      want.target = text_field(element, "target");
      want.trigger = text_field(element, "trigger");
      want.status = text_field(element, "status");
      want.source = text_field(element, "source");
      want.reason = text_field(element, "reason");
      want.created = time_field(element, "created");
      want.expires = time_field(element, "expires");
      want.retry_at = time_field(element, "retry_at");
      want.ready = count_field(element, "ready");
      want.attempts = count_field(element, "attempts");
      // A stored null or any other type leaves the request unset, the counterpart of the null that
      // to_json_text writes for a want without one.
      if (const OrderedJson* request = find_member(element, "request"); request != nullptr && request->is_string()) {
        want.request = request->get<std::string>();
      }
      // If the engine is missing or is no object, the want keeps the empty object it was created
      // with.
      if (OrderedJson* engine = find_member(element, "engine"); engine != nullptr && engine->is_object()) {
        want.engine = std::move(*engine);
      }
      // The number is not in the file. Handing it out in file order lets wants with equal creation
      // times keep their stored order when active_wants sorts them.
      want.seq = life.next_seq++;
      life.wants.push_back(std::move(want));
    }
    for (const OrderedJson& element : elements(file, "encounters")) {
      Encounter encounter;
      encounter.target = text_field(element, "target");
      encounter.sense = text_field(element, "sense");
      encounter.source = text_field(element, "source");
      encounter.first_at = time_field(element, "first_at");
      encounter.last_at = time_field(element, "last_at");
      encounter.seq = life.next_seq++;
      life.encounters.push_back(std::move(encounter));
    }
    for (const OrderedJson& element : elements(file, "evidence")) {
      life.evidence.push_back({text_field(element, "id"), time_field(element, "at"), life.next_seq++});
    }
    for (const OrderedJson& element : elements(file, "dispositions")) life.merge_disposition(element);
  }
  life.last_observation.reset();

  // A want left running belongs to a page that is gone: it waits again, and its
  // current intention becomes the one deferred intention of its book.
  for (LifeRecord* want : life.active_wants()) {
    // The pointers lead into life.wants, so the changes below edit the stored records in place.
    // Nothing in this loop may add or remove wants, as that could leave the remaining pointers
    // dangling.
    if (want->status != "running") continue;
    IntentionBook book(intention_book_json(*want), life.now());
    if (book.current.is_object()) {
      OrderedJson copy = book.current;
      // The copy takes over the want's own expiry, so the deferred intention does not outlast the
      // want, and it may come back after the same delay the want waits. With the clock at 1000000
      // both times are 1045000.
      copy["state"] = "deferred";
      copy["expiresAt"] = want->expires;
      copy["reactivateAfterAt"] = life.now() + kDeferDelayMs;
      copy["reactivation"] = OrderedJson{{"kind", "target_visible"}};
      // Replaces the deferred list rather than adding to it: intentions deferred earlier are
      // dropped in favour of the interrupted one. Without a current intention the list stays as it
      // was.
      book.deferred = OrderedJson::array({std::move(copy)});
      book.current = nullptr;
    }
    want->status = "pending";
    want->request.reset();
    want->retry_at = life.now() + kDeferDelayMs;
    want->reason = "session interrupted";
    // The changes were made on the book, and they reach the want only through this assignment, so
    // it has to follow them.
    want->engine = book.to_json();
  }
  // Knowledge is not stored but derived from the encounters, so this has to wait until they are
  // all loaded.
  life.rebuild_knowledge();
  return life;
}

namespace detail {

// An empty container still counts as one level, so {"a":[1,{}]} nests 3 levels: the object, the
// array and the empty object in it.
int nesting_levels(const OrderedJson& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const OrderedJson& member : value) deepest = std::max(deepest, nesting_levels(member));
  return deepest + 1;
}

OrderedJson bounded_json(const OrderedJson& value, int levels) {
  // Scalars are returned before the level check, so they survive even where no container is
  // allowed any more. With one level left, {"a":[1],"b":2} becomes {"a":null,"b":2}.
  if (!value.is_structured()) return value;
  if (levels <= 0) return nullptr;
  OrderedJson out = value.is_array() ? OrderedJson::array() : OrderedJson::object();
  if (value.is_array()) {
    for (const OrderedJson& element : value) out.push_back(bounded_json(element, levels - 1));
  } else {
    for (const auto& [key, member] : value.items()) out[key] = bounded_json(member, levels - 1);
  }
  return out;
}

}  // namespace detail

namespace {

// Containers around a want's engine in the file: the root, "wants" and the want itself;
// around a disposition: the root and "dispositions".
constexpr int kEngineLevels = LifeState::kFileDepthLimit - 3;
// With a file limit of 512 an engine may nest 509 levels and a disposition 510. Either then
// reaches exactly 512 in the file, the deepest parse_life_file accepts. Wrapping these records in
// another container means lowering these numbers too.
constexpr int kDispositionLevels = LifeState::kFileDepthLimit - 2;

// A value nested deeper than its place allows is cut there: a file that fails to load
// would cost the whole life at the next start.
void append_bounded(std::string& out, const OrderedJson& value, int levels);

// Each value is written by the JSON library in strict mode; the records are
// assembled around them so the large intention books are never copied.
void append(std::string& out, const OrderedJson& value) {
  // Strict mode throws on text that is not valid UTF-8, so texts have to be repaired before they
  // enter a record. A number that is NaN or infinite is written as null.
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The key goes out without escaping, so it must be a plain literal with no quotes, backslashes or
// control characters. Pass first for the opening member of a record, or a stray comma breaks the
// file.
void append_member(std::string& out, const char* key, const OrderedJson& value, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
  append(out, value);
}

void append_bounded(std::string& out, const OrderedJson& value, int levels) {
  // Measuring first means a value within its limit is written without a copy; only one that is too
  // deep is rebuilt.
  if (detail::nesting_levels(value) > levels) {
    append(out, detail::bounded_json(value, levels));
  } else {
    append(out, value);
  }
}

}  // namespace

// Leaves out what load_parsed can make again or a new run starts without: the seq numbers, the
// knowledge, the nearby objects and the last observation.
std::string LifeState::to_json_text() const {
  std::string out = "{\"wants\":[";
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const LifeRecord& want = wants[i];
    if (i > 0) out += ',';
    out += '{';
    append_member(out, "id", want.id, true);
    append_member(out, "code", want.code);
    append_member(out, "target", want.target);
    append_member(out, "trigger", want.trigger);
    append_member(out, "status", want.status);
    append_member(out, "source", want.source);
    append_member(out, "created", want.created);
    append_member(out, "expires", want.expires);
    append_member(out, "ready", want.ready);
    append_member(out, "attempts", want.attempts);
    append_member(out, "retry_at", want.retry_at);
    append_member(out, "request", want.request ? OrderedJson(*want.request) : OrderedJson(nullptr));
    append_member(out, "reason", want.reason);
    // Anything but an object is written as an empty one, because kLifeShape demands an object here
    // and load_file checks against it.
    if (want.engine.is_object()) {
      out += ",\"engine\":";
      append_bounded(out, want.engine, kEngineLevels);
    } else {
      append_member(out, "engine", OrderedJson::object());
    }
    out += '}';
  }
  out += "],\"encounters\":[";
  for (std::size_t i = 0; i < encounters.size(); ++i) {
    const Encounter& encounter = encounters[i];
    if (i > 0) out += ',';
    out += '{';
    append_member(out, "target", encounter.target, true);
    append_member(out, "sense", encounter.sense);
    append_member(out, "first_at", encounter.first_at);
    append_member(out, "last_at", encounter.last_at);
    append_member(out, "source", encounter.source);
    out += '}';
  }
  out += "],\"evidence\":[";
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    append_member(out, "id", evidence[i].id, true);
    append_member(out, "at", evidence[i].at);
    out += '}';
  }
  out += "],\"dispositions\":[";
  for (std::size_t i = 0; i < dispositions.size(); ++i) {
    if (i > 0) out += ',';
    // The key beside the record is not written; on loading, merge_disposition is given the record
    // alone.
    append_bounded(out, dispositions[i].second, kDispositionLevels);
  }
  out += "]}";
  return out;
}

void LifeState::reset() {
  wants.clear();
  encounters.clear();
  evidence.clear();
  dispositions.clear();
  last_observation.reset();
  world_context = OrderedJson::object();
  world_context["objects"] = OrderedJson::object();
  world_context["objects"]["nearby"] = OrderedJson::array();
  // With the encounters already cleared this also empties knowledge and knowledge_focus, so it has
  // to come after the clearing above.
  rebuild_knowledge();
}

}  // namespace quorin::life
