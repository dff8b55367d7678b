// Wants from the want lines of replies and the rest of their lifecycle outside
// the engine: readiness on jar events, deferral while the human speaks,
// cancellation, revision, expiry and pruning; encounters, the last jar event
// and the objects near the companion.
#include "life/jar_tables.h"
#include "life/life_json.h"
#include "life/life_state.h"
#include "text/json_access.h"
#include "text/text_convert.h"

#include <algorithm>
#include <numeric>

namespace quorin::life {

namespace {

// The letter i followed by one or more digits: "i3" passes, "i" and "i3a" do not.
bool is_nearby_item(std::string_view target) {
  if (target.size() < 2 || target[0] != 'i') return false;
  return std::all_of(target.begin() + 1, target.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Which targets each jar action letter takes ("-" is none).
bool accepted_target(std::string_view code, std::string_view target) {
  const auto one_of = [&](std::initializer_list<std::string_view> targets) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  };
  if (code == "F" || code == "P") return one_of({"t0", "t1"});
  if (code == "E") return target == "t2";
  if (code == "R") return target == "t3";
  if (code == "U") return target == "t5";
  if (code == "Y") return one_of({"-", "t4"});
  if (code == "Z") return target == "t4";
  if (code == "H") return one_of({"-", "t5"});
  if (code == "M" || code == "I" || code == "L") return is_nearby_item(target);
  // This letter is refused with every target, so accept_act never makes a want from it.
  if (code == "Q") return false;
  // The length is tested first because code[0] must not be read from an empty code. These letters
  // take no target, only the dash, and unknown codes fall through to the refusal below.
  if (code.size() == 1 && std::string_view("XDSAKBGWV").find(code[0]) != std::string_view::npos) return target == "-";
  return false;
}

// Pending and running wants count against the live limit and can still be cancelled or expire. Any
// other status is finished, and only finished wants are pruned.
bool is_live(const LifeRecord& want) { return want.status == "pending" || want.status == "running"; }

bool is_line_break(char16_t unit) { return unit == u'\n' || unit == u'\r' || unit == 0x2028 || unit == 0x2029; }

// Keeps the `limit` records ranked first by newest `at` (ties: higher seq
// first), in their list order; the rest are dropped.
template <class Record, class Stamp>
void keep_newest(std::vector<Record>& records, std::size_t limit, Stamp stamp) {
  if (records.size() <= limit) return;
  // Positions are ranked instead of the records, so the list order survives. Times 5, 9, 7 with
  // limit 2 keep 9 and 7, still in that order.
  std::vector<std::size_t> ranking(records.size());
  std::iota(ranking.begin(), ranking.end(), 0);
  std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) {
    const double sa = detail::sort_key(stamp(records[a])), sb = detail::sort_key(stamp(records[b]));
    if (sa != sb) return sa > sb;
    return records[a].seq > records[b].seq;
  });
  std::vector<bool> kept(records.size(), false);
  for (std::size_t i = 0; i < limit; ++i) kept[ranking[i]] = true;
  std::vector<Record> out;
  out.reserve(limit);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (kept[i]) out.push_back(std::move(records[i]));
  }
  records = std::move(out);
}

}  // namespace

// Only the first act is considered, and each refusal is silent. The act needs a known verb, one of
// three triggers, a fitting target that the world block declares, a free place among the live
// wants, and no live want with the same code and target.
void LifeState::accept_act(const std::vector<JarAct>& acts, std::string_view source,
                           std::u16string_view world_block) {
  if (acts.empty()) return;
  // Old wants are cleared first, so that one whose time is over neither fills the live limit nor
  // blocks the same act as a duplicate. It must also precede active_wants, because pruning
  // rebuilds the list and would leave its pointers dangling.
  expire_wants();
  const JarAct& act = acts.front();
  if (!jar_verb(act.code)) return;
  if (act.trigger != "meal" && act.trigger != "quiet" && act.trigger != "return") return;
  if (!accepted_target(act.code, act.target)) return;
  if (act.target != "-") {
    // A declaration on the block's first line has no line feed before it and does not count.
    const std::u16string needle = u"\n" + utf8_to_utf16(act.target) + u"=";
    if (world_block.find(needle) == std::u16string_view::npos) return;
  }
  const std::vector<LifeRecord*> active = active_wants();
  if (active.size() >= kLiveWantLimit) return;
  for (const LifeRecord* want : active) {
    if (want->code == act.code && want->target == act.target) return;
  }

  LifeRecord want;
  // Without an id generator the sequence number serves as the id, read before next_seq is raised
  // below, so id and seq agree.
  want.id = make_id ? detail::lenient_utf8(make_id()) : std::to_string(next_seq);
  want.code = act.code;
  want.target = act.target;
  want.trigger = act.trigger;
  want.status = "pending";
  want.source = detail::lenient_utf8(source);
  want.created = now();
  want.expires = now() + kWantLifetimeMs;
  // A quiet want may start at once. The others begin unready, and observe_event readies the
  // "return" wants when the human comes back.
  want.ready = act.trigger == "quiet" ? 1 : 0;
  want.seq = next_seq++;
  wants.push_back(std::move(want));
}

// Running wants are cancelled as well as pending ones, and their open request is dropped. Finished
// wants keep the status and reason they ended with.
void LifeState::cancel_wants() {
  for (LifeRecord& want : wants) {
    if (!is_live(want)) continue;
    want.status = "cancelled";
    want.request.reset();
    want.reason = "asked to stop";
  }
}

void LifeState::revise_wants(std::string_view source) {
  // The source goes through the same conversion as in accept_act. Without it, text that the
  // conversion alters would no longer equal the stored source.
  const std::string text = detail::lenient_utf8(source);
  for (LifeRecord& want : wants) {
    if (!is_live(want) || want.source != text) continue;
    want.status = "cancelled";
    want.request.reset();
    want.reason = "transcript revised";
  }
}

void LifeState::defer_wants() {
  const double until = now() + kDeferDelayMs;
  for (LifeRecord& want : wants) {
    // The later time wins, so a want already waiting longer is not brought forward. Running wants
    // are not held back.
    if (want.status == "pending") want.retry_at = std::max(want.retry_at, until);
  }
}

// Runs in a fixed order: expire by time, time out lost dispatches, then count and prune. Pruning
// may move the records, so pointers into wants must not be kept across this call.
void LifeState::expire_wants() {
  const double at = now();
  std::size_t finished = 0;
  for (LifeRecord& want : wants) {
    // A want whose expiry equals the present moment is already over. observe_event uses the
    // matching strict test.
    if (is_live(want) && want.expires <= at) {
      want.status = "expired";
      want.request.reset();
    }
  }
  detail::time_out_lost_dispatches(*this);
  // Counted only after the lost dispatches are handled, so that wants finished by that call are
  // included.
  for (const LifeRecord& want : wants) {
    if (!is_live(want)) ++finished;
  }
  if (finished > kFinishedWantLimit) {
    // Rank only the finished wants; live ones always stay.
    std::vector<std::size_t> ranking;
    for (std::size_t i = 0; i < wants.size(); ++i) {
      if (!is_live(wants[i])) ranking.push_back(i);
    }
    std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) {
      const double ca = detail::sort_key(wants[a].created), cb = detail::sort_key(wants[b].created);
      if (ca != cb) return ca > cb;
      return wants[a].seq > wants[b].seq;
    });
    std::vector<bool> removed(wants.size(), false);
    // The ranking runs from newest to oldest, so the places beyond the limit are the oldest
    // finished wants. The loop below then keeps the rest in list order.
    for (std::size_t i = kFinishedWantLimit; i < ranking.size(); ++i) removed[ranking[i]] = true;
    std::vector<LifeRecord> kept;
    kept.reserve(wants.size());
    for (std::size_t i = 0; i < wants.size(); ++i) {
      if (!removed[i]) kept.push_back(std::move(wants[i]));
    }
    wants = std::move(kept);
  }
  keep_newest(evidence, kEvidenceLimit, [](const EvidenceEntry& entry) { return entry.at; });
}

void LifeState::observe_event(const OrderedJson& event) {
  if (!event.is_object()) return;
  const OrderedJson* id_value = find_member(event, "id");
  const OrderedJson* kind_value = find_member(event, "kind");
  if (!json_truthy(id_value) || !json_truthy(kind_value)) return;
  const std::string kind = json_text_utf8(kind_value);
  const std::string id = json_text_utf8(id_value);
  // An event of a kind without a description leaves the earlier observation standing.
  if (jar_event_description(kind)) last_observation = Observation{kind, id, now()};
  if (kind == "human.returned") {
    const double at = now();
    for (LifeRecord& want : wants) {
      // The expiry is tested here too, since a want past its time may still be marked pending
      // until expire_wants next runs.
      if (want.status == "pending" && want.trigger == "return" && want.expires > at) want.ready = 1;
    }
  }
  if (kind == "ball.kicked") record_encounter("t1", "motion", id);
  if (kind == "bowl.filled") record_encounter("t2", "sight", id);
}

namespace detail {

// Returns false only when the target and sense have no text. It does not rebuild the knowledge, so
// a caller that goes round record_encounter must see to that.
bool note_encounter(LifeState& life, std::string_view target, std::string_view sense, std::string_view source) {
  if (!jar_sense_text(target, sense)) return false;
  const std::string text = lenient_utf8(source);
  const auto existing = std::find_if(life.encounters.begin(), life.encounters.end(), [&](const Encounter& encounter) {
    return encounter.target == target && encounter.sense == sense;
  });
  if (existing != life.encounters.end()) {
    // A repeated encounter updates only its last time and source. first_at and seq keep the values
    // of the first meeting, and no second entry is made.
    existing->last_at = life.now();
    existing->source = text;
    return true;
  }
  Encounter encounter;
  encounter.target = std::string(target);
  encounter.sense = std::string(sense);
  encounter.first_at = life.now();
  encounter.last_at = life.now();
  encounter.source = text;
  encounter.seq = life.next_seq++;
  life.encounters.push_back(std::move(encounter));
  return true;
}

}  // namespace detail

void LifeState::record_encounter(std::string_view target, std::string_view sense, std::string_view source) {
  if (detail::note_encounter(*this, target, sense, source)) rebuild_knowledge();
}

// Reads lines that start with one lower-case letter, digits and an equals sign, with a name
// running up to a semicolon or line feed. "i3=red ball; near the wall" gives id "i3" and name "red
// ball". Lines of another shape are skipped.
void LifeState::set_nearby_objects(std::u16string_view text) {
  OrderedJson nearby = OrderedJson::array();
  const std::size_t size = text.size();
  const auto past_line = [&](std::size_t from) {
    while (from < size && !is_line_break(text[from])) ++from;
    return from < size ? from + 1 : size;
  };
  std::size_t p = 0;
  while (p < size && nearby.size() < kNearbyObjectLimit) {
    bool declaration = false;
    std::size_t name_start = 0;
    std::size_t name_end = 0;
    if (text[p] >= u'a' && text[p] <= u'z') {
      std::size_t q = p + 1;
      while (q < size && text[q] >= u'0' && text[q] <= u'9') ++q;
      // There must be at least one digit, and at least one character after the equals sign, before
      // the name is read.
      if (q > p + 1 && q < size && text[q] == u'=' && q + 1 < size) {
        name_start = q + 1;
        name_end = name_start;
        while (name_end < size && text[name_end] != u';' && text[name_end] != u'\n') ++name_end;
        if (name_end > name_start) {
          declaration = true;
          OrderedJson entry = OrderedJson::object();
          entry["id"] = utf16_to_utf8(text.substr(p, q - p));
          entry["name"] = utf16_to_utf8(text.substr(name_start, name_end - name_start));
          nearby.push_back(std::move(entry));
        }
      }
    }
    // After a declaration the search for the next line starts at the end of the name. A name can
    // hold a line break other than the line feed, and searching from p would stop inside it.
    p = past_line(declaration ? name_end : p);
  }
  // The whole context is replaced, so anything else it held is gone. Text without declarations
  // leaves an empty list.
  world_context = OrderedJson::object();
  world_context["objects"] = OrderedJson::object();
  world_context["objects"]["nearby"] = std::move(nearby);
}

}  // namespace quorin::life
