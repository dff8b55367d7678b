/*
 * Decides which world events deserve a mention, and when. add() copies and shortens an event, puts
 * it in the history and lets it wait under a group key, unless its kind, its chain or the group's
 * repeat window holds it back. next() takes the best waiting entries, writes their text and
 * records the mention. That record closes the loop: the group's time and count and the chain's
 * count set in next() are what later add() calls test. Times are milliseconds passed in by the
 * caller, so all calls must use the same clock.
 */
#include "conversation/turns/event_queue.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "conversation/turns/event_kinds.h"
#include "text/json_values.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

constexpr std::size_t kFactLimit = 8;
constexpr std::size_t kChainMentionLimit = 2;  // mentioned more than this: never again

void set_fact(std::vector<PendingFact>& facts, PendingFact fact) {
  for (PendingFact& existing : facts) {
    if (existing.name == fact.name) {
      existing.value = std::move(fact.value);
      return;
    }
  }
  facts.push_back(std::move(fact));
}

std::uint64_t mentions(BoundedMap<std::uint64_t>& chains, std::u16string_view chain) {
  const std::uint64_t* count = chains.find(chain);
  return count ? *count : 0;
}

}  // namespace

// Each line break becomes one space, so the length stays within max, and format_pending_event()
// can keep an event on one line.
std::u16string cap_text(std::u16string_view text, std::size_t max) {
  std::u16string out(text.substr(0, std::min(max, text.size())));
  for (char16_t& unit : out) {
    if (unit == u'\n' || unit == u'\r') unit = u' ';
  }
  return out;
}

PendingEvent make_pending_event(const WorldEvent& event, double now) {
  PendingEvent out;
  out.id = cap_text(event.id, 80);
  out.kind = cap_text(event.kind, 60);
  if (event.target && !event.target->empty()) out.target = cap_text(*event.target, 40);
  out.arrived_at = now;
  // An event without a chain starts its own, so later events can name its id as their chain and be
  // counted with it.
  out.chain_id = event.chain && !event.chain->chain_id.empty() ? cap_text(event.chain->chain_id, 80) : out.id;
  if (event.chain) out.parent_id = cap_text(event.chain->parent_id, 80);
  out.summary = cap_text(event.summary, 300);
  // The limit counts places in the input, so a non-finite number skipped below still uses up one
  // of the eight.
  for (std::size_t i = 0; i < event.facts.size() && i < kFactLimit; ++i) {
    const WorldFact& fact = event.facts[i];
    PendingFact cut{cap_text(fact.name, 32), 0.0};
    if (const double* number = std::get_if<double>(&fact.value)) {
      if (!std::isfinite(*number)) continue;
      cut.value = *number;
    } else if (const std::u16string* text = std::get_if<std::u16string>(&fact.value)) {
      cut.value = cap_text(*text, 100);
    } else {
      cut.value = std::get<bool>(fact.value);
    }
    set_fact(out.facts, std::move(cut));
  }
  if (event.key && !event.key->empty()) out.key = cap_text(*event.key, 60);
  out.evaluate = !(event.evaluate && !*event.evaluate);
  return out;
}

bool EventQueue::add(WorldEvent event, double now) {
  if (event.id.empty() || event.kind.empty()) return false;
  // Ids are compared after the cut to 80 units, the form in which they are stored; two longer ids
  // with the same first 80 units count as one delivery.
  if (seen_ids.find(cap_text(event.id, 80)) != nullptr) return false;
  PendingEvent pending_event = make_pending_event(event, now);
  // History and seen ids are updated before the tests below, so an event that is not queued is
  // still recognised when delivered again and can still accompany a related one.
  seen_ids.touch(pending_event.id, true);
  recent.push_back(pending_event);
  while (recent.size() > kRecentLimit) recent.pop_front();

  const EventKind& kind = event_kind(pending_event.kind);
  if (!kind.reply || !pending_event.evaluate || mentions(chain_mentions, pending_event.chain_id) > kChainMentionLimit) {
    return true;
  }
  std::u16string group_key = pending_event.key ? *pending_event.key
                             : !kind.group.empty() ? kind.group
                                                   : pending_event.kind;
  group_key += u":";
  group_key += pending_event.target ? *pending_event.target : u"-";

  // A new group starts at minus infinity, so the time since its last mention is infinite and no
  // repeat window holds it back.
  GroupState& group = groups.touch(group_key, GroupState{-std::numeric_limits<double>::infinity(), 0});
  // Counting comes before the window test, so held-back events show up later. After a slap
  // mentioned at 0, slaps at 2000 and 4000 are only counted; one at 7000 is past the window of
  // 6000 and is queued with "repetitions" 3.
  ++group.count;
  const double last_mentioned = group.last_mentioned_at;
  const std::uint64_t count = group.count;
  if (now - last_mentioned < kind.repeat_window_ms) return true;
  if (count > 1) set_fact(pending_event.facts, PendingFact{u"repetitions", static_cast<double>(count)});

  for (PendingEntry& entry : pending) {
    if (entry.group_key == group_key) {
      entry.event = std::move(pending_event);
      entry.expires_at = now + kind.lifetime_ms;
      entry.priority = kind.priority;
      return true;
    }
  }
  pending.push_back(PendingEntry{group_key, std::move(pending_event), now + kind.lifetime_ms, kind.priority});
  // One entry was added, so one removal restores the limit. The lowest priority goes, the oldest
  // among equals, and that can be the entry just added.
  if (pending.size() > kPendingLimit) {
    std::size_t lowest = 0;
    for (std::size_t i = 1; i < pending.size(); ++i) {
      const PendingEntry& a = pending[i];
      const PendingEntry& b = pending[lowest];
      // NaN arrival times never win a comparison, so the earlier index stays.
      if (a.priority < b.priority || (a.priority == b.priority && a.event.arrived_at < b.event.arrived_at)) lowest = i;
    }
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(lowest));
  }
  return true;
}

bool EventQueue::mark(std::u16string_view id, std::u16string_view note, bool interrupting, bool no_settle) {
  for (PendingEntry& entry : pending) {
    if (entry.event.id != id) continue;
    entry.marked = true;
    entry.event.summary = cap_text(entry.event.summary + std::u16string(note), 300);
    entry.interrupting = interrupting;
    entry.no_settle = no_settle;
    return true;
  }
  return false;
}

void EventQueue::remove(std::u16string_view kind) {
  std::erase_if(pending, [&](const PendingEntry& entry) { return entry.event.kind == kind; });
}

void EventQueue::remove_by_id(std::u16string_view id) {
  std::erase_if(pending, [&](const PendingEntry& entry) { return entry.event.id == id; });
}

void EventQueue::clear() {
  recent.clear();
  pending.clear();
  seen_ids.clear();
  chain_mentions.clear();
  groups.clear();
}

EventChoice EventQueue::next(std::optional<double> since, double now) {
  std::erase_if(pending, [&](const PendingEntry& entry) { return entry.expires_at <= now; });
  std::vector<std::size_t> order(pending.size());
  std::iota(order.begin(), order.end(), 0);
  // Insertion sort on at most eight entries: stable, and well defined with a NaN time.
  for (std::size_t i = 1; i < order.size(); ++i) {
    for (std::size_t j = i; j > 0; --j) {
      const PendingEntry& a = pending[order[j]];
      const PendingEntry& b = pending[order[j - 1]];
      const bool before = a.priority > b.priority || (a.priority == b.priority && a.event.arrived_at < b.event.arrived_at);
      if (!before) break;
      std::swap(order[j], order[j - 1]);
    }
  }
  EventChoice choice;
  // Groups are collected here and erased after the loop, since erasing inside it would shift the
  // positions that order holds.
  std::vector<std::u16string> consumed;
  for (const std::size_t index : order) {
    if (choice.events.size() >= kChoiceLimit) break;
    const PendingEntry& entry = pending[index];
    const PendingEvent& event = entry.event;
    if (since) {
      const bool fresh = event.arrived_at >= *since && event.arrived_at <= now && now - event.arrived_at <= kMergeWindowMs;
      if (!is_object_event(event.kind) || !fresh) continue;
    }
    // Tested again because the chain may have been mentioned since add(), even by an earlier entry
    // of this loop; such an entry is dropped unsaid.
    if (mentions(chain_mentions, event.chain_id) > kChainMentionLimit) {
      consumed.push_back(entry.group_key);
      continue;
    }
    std::vector<const PendingEvent*> related;
    for (const PendingEvent& other : recent) {
      if (other.chain_id == event.chain_id && other.id != event.id) related.push_back(&other);
    }
    if (related.size() > 2) related.erase(related.begin(), related.end() - 2);
    std::u16string text = format_pending_event(event);
    for (const PendingEvent* other : related) text += u"\n" + format_pending_event(*other);
    if (text.size() > kEntryTextUnits) text.resize(kEntryTextUnits);
    // Stops instead of skipping: an entry that does not fit keeps waiting, and no lesser one
    // overtakes it. After 900 units a text of 500 still fits the 1400, one of 501 does not.
    if (!choice.text.empty() && choice.text.size() + text.size() > kChoiceTextUnits) break;
    if (!choice.text.empty()) choice.text += u"\n";
    choice.text += text;
    choice.events.push_back(event);
    consumed.push_back(entry.group_key);
    // Starts the repeat window and the count afresh. The group can be missing here, pushed out of
    // the bounded map by newer ones.
    if (GroupState* group = groups.find(entry.group_key)) {
      group->last_mentioned_at = now;
      group->count = 0;
    }
    ++chain_mentions.touch(event.chain_id, 0);
  }
  std::erase_if(pending, [&](const PendingEntry& entry) {
    return std::find(consumed.begin(), consumed.end(), entry.group_key) != consumed.end();
  });
  return choice;
}

// A full line looks like: ball.kicked [red]: It rolled away {"loud":true}. Without a target or
// facts the brackets are left out too.
std::u16string format_pending_event(const PendingEvent& event) {
  std::u16string line = event.kind;
  if (event.target) line += u" [" + *event.target + u"]";
  line += u": " + event.summary;
  if (!event.facts.empty()) {
    line += u" {";
    for (std::size_t i = 0; i < event.facts.size(); ++i) {
      if (i > 0) line += u",";
      const PendingFact& fact = event.facts[i];
      line += json_quote_u16(fact.name) + u":";
      if (const double* number = std::get_if<double>(&fact.value)) {
        line += number_to_utf16(*number);
      } else if (const std::u16string* text = std::get_if<std::u16string>(&fact.value)) {
        line += json_quote_u16(*text);
      } else {
        line += std::get<bool>(fact.value) ? u"true" : u"false";
      }
    }
    line += u"}";
  }
  return line;
}

}  // namespace quorin
