/*
 * Drives the event queue with made-up times, so that windows and limits can be hit to the
 * millisecond. An event goes in through add, which may refuse it, merely record it, merge it into
 * a waiting group or queue it; next then takes the best waiting events and builds their prompt
 * text. What next has mentioned changes what later calls to add do, through repeat windows and
 * chain counts, so the order of calls within a test matters. Most tests look straight into the
 * pending and recent lists.
 */
#include "conversation/turns/event_queue.h"

#include <gtest/gtest.h>

#include "conversation/turns/event_kinds.h"

namespace quorin {
namespace {

WorldEvent event(std::u16string id, std::u16string kind, std::optional<std::u16string> target = std::nullopt) {
  WorldEvent e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.target = std::move(target);
  e.summary = u"something happened";
  return e;
}

// Gives -1 when the fact is absent, a value no count can have. A fact of that name that is not a
// double makes std::get throw, which fails the test.
double fact_number(const PendingEvent& e, std::u16string_view name) {
  for (const PendingFact& f : e.facts) {
    if (f.name == name) return std::get<double>(f.value);
  }
  return -1;
}

// A simulated clock that only moves when the test says so.
struct Clock {
  double now = 100000;
  // Moves the clock first and returns the new time, so clock.now afterwards equals the time that
  // was passed to the queue.
  double tick(double ms) { return now += ms; }
};

TEST(EventQueue, StrokesOnOneTargetMergeWithTheirCount) {
  EventQueue queue;
  Clock clock;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue.add(event(u"s" + std::u16string(1, u'0' + i), u"touch.stroked", u"head"), clock.tick(100)));
  ASSERT_EQ(queue.pending.size(), 1u);
  // The key is the group of the kind, a colon and the target, so strokes on another target would
  // wait in an entry of their own.
  EXPECT_EQ(queue.pending[0].group_key, u"touch-stroke:head");
  // The merged entry keeps the latest event, while the recent list still holds all three.
  EXPECT_EQ(queue.pending[0].event.id, u"s3");
  EXPECT_EQ(fact_number(queue.pending[0].event, u"repetitions"), 3);
  EXPECT_EQ(queue.recent.size(), 3u);
}

TEST(EventQueue, RepeatWindowCountsUntilItHasPassed) {
  EventQueue queue;
  Clock clock;
  queue.add(event(u"a", u"touch.stroked"), clock.now);
  ASSERT_EQ(queue.next(std::nullopt, clock.tick(10)).events.size(), 1u);
  // The mention falls at 100010, so the window is open until 120010. The event at 120009 is only
  // counted and the one at exactly 120010 is queued again.
  const double mentioned = clock.now;
  // Inside the 20000 ms window: only counted.
  queue.add(event(u"b", u"touch.stroked"), clock.tick(5000));
  queue.add(event(u"c", u"touch.stroked"), mentioned + 19999);
  EXPECT_TRUE(queue.pending.empty());
  // The first one after the window carries every event counted since the mention.
  queue.add(event(u"d", u"touch.stroked"), mentioned + 20000);
  ASSERT_EQ(queue.pending.size(), 1u);
  // Events b, c and d make 3. Event a was already mentioned and is not counted again.
  EXPECT_EQ(fact_number(queue.pending[0].event, u"repetitions"), 3);
}

TEST(EventQueue, RefusalsAndSeenIds) {
  EventQueue queue;
  EXPECT_FALSE(queue.add(event(u"", u"ball.kicked"), 1));
  EXPECT_FALSE(queue.add(event(u"x", u""), 1));
  EXPECT_TRUE(queue.recent.empty());
  // A true result means the event was accepted, not that it waits for a reply: this one reaches
  // the recent list alone.
  EXPECT_TRUE(queue.add(event(u"first", u"action.completed"), 1));
  EXPECT_TRUE(queue.pending.empty());  // no reply for this kind
  EXPECT_EQ(queue.recent.size(), 1u);
  // The id decides, so a different kind does not help a repeated one.
  EXPECT_FALSE(queue.add(event(u"first", u"ball.kicked"), 2));
  // Two letters keep the 128 ids distinct. That many newer ids push "first" out of the remembered
  // ones, so it is accepted again below, and they also fill the recent list to its limit of 48.
  for (int i = 0; i < 128; ++i) queue.add(event(u"n" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'a' + i / 26), u"x.y"), 3);
  EXPECT_TRUE(queue.add(event(u"first", u"ball.kicked"), 4));
  EXPECT_EQ(queue.recent.size(), 48u);
  WorldEvent quiet = event(u"q", u"ball.kicked");
  // With evaluate off the event is accepted but never waits for a reply.
  quiet.evaluate = false;
  queue.pending.clear();
  EXPECT_TRUE(queue.add(quiet, 5));
  EXPECT_TRUE(queue.pending.empty());
}

TEST(EventQueue, NinthGroupEvictsTheLowestAndOldest) {
  EventQueue queue;
  // Eight groups of priority 1, arriving one after another, then a ninth of priority 1.
  for (int i = 0; i < 8; ++i) queue.add(event(u"e" + std::u16string(1, u'0' + i), u"snack.thrown", std::u16string(1, u'a' + i)), 10 + i);
  // Priority is compared before arrival: the slap comes last and stays, while e0 goes.
  queue.add(event(u"slap", u"touch.slapped"), 20);
  ASSERT_EQ(queue.pending.size(), 8u);
  EXPECT_EQ(queue.pending[0].event.id, u"e1");  // e0 arrived first among the lowest
  // A new entry of the lowest priority that arrived last survives only if none arrived later.
  queue.add(event(u"idle", u"idle.opportunity"), 30);
  EXPECT_EQ(queue.pending.size(), 8u);
  for (const PendingEntry& entry : queue.pending) EXPECT_NE(entry.event.id, u"idle");
}

TEST(EventQueue, ChainMentionedThreeTimesIsDropped) {
  EventQueue queue;
  Clock clock;
  for (int i = 0; i < 3; ++i) {
    // Each kick has its own target and so its own group. This leaves the shared chain as the
    // reason for the later refusal, not the repeat window.
    WorldEvent e = event(u"c" + std::u16string(1, u'0' + i), u"ball.kicked", std::u16string(1, u'a' + i));
    e.chain = WorldChain{u"root", u"chain1"};
    queue.add(e, clock.tick(10));
    EXPECT_EQ(queue.next(std::nullopt, clock.tick(10)).events.size(), 1u);
  }
  WorldEvent late = event(u"c9", u"ball.kicked", u"z");
  late.chain = WorldChain{u"root", u"chain1"};
  queue.add(late, clock.tick(10));
  EXPECT_TRUE(queue.pending.empty());

  // A waiting entry of a chain that reaches three mentions meanwhile goes without a mention.
  EventQueue other;
  WorldEvent waiting = event(u"w", u"sound.clap");
  waiting.chain = WorldChain{u"root", u"chain2"};
  other.add(waiting, 1);
  ++other.chain_mentions.touch(u"chain2", 2);
  const EventChoice choice = other.next(std::nullopt, 2);
  // The check is made when choosing as well as when adding, and the entry leaves the waiting list
  // instead of being looked at again on the next call.
  EXPECT_TRUE(choice.events.empty());
  EXPECT_TRUE(other.pending.empty());
}

TEST(EventQueue, SinceWindowTakesFreshObjectEventsOnly) {
  struct Case {
    const char* name;
    const char16_t* kind;
    double since;  // before now
    double age;    // of the event, at now
    bool chosen;
  };
  const double now = 50000;
  // A kick 3200 ms old is at 46800, after the start at 45000, and is still taken; one millisecond
  // more is too old. The snack is well within that age but lies at 47999, just before its start at
  // 48000.
  const Case cases[] = {
      {"kick 3200 ms ago", u"ball.kicked", 5000, 3200, true},
      {"kick 3201 ms ago", u"ball.kicked", 5000, 3201, false},
      {"snack before since", u"snack.thrown", 2000, 2001, false},
      {"bowl just now", u"bowl.filled", 5000, 0, true},
      {"not an object event", u"sound.clap", 5000, 10, false},
  };
  for (const Case& c : cases) {
    // A new queue for each case is needed because they all use the id "e", which would be refused
    // the second time.
    EventQueue queue;
    queue.add(event(u"e", c.kind), now - c.age);
    EXPECT_EQ(queue.next(now - c.since, now).events.size(), c.chosen ? 1u : 0u) << c.name;
  }
}

TEST(EventQueue, ChoiceOrderAndTextLimit) {
  EventQueue queue;
  for (int i = 0; i < 5; ++i) queue.add(event(u"e" + std::u16string(1, u'0' + i), u"snack.thrown", std::u16string(1, u'a' + i)), 10 + i);
  queue.add(event(u"slap", u"touch.slapped"), 20);
  const EventChoice first = queue.next(std::nullopt, 30);
  // Six groups wait and at most four are taken: the slap, e0, e1 and e2. The other two stay for a
  // later call.
  ASSERT_EQ(first.events.size(), 4u);
  EXPECT_EQ(first.events[0].id, u"slap");  // highest priority first
  EXPECT_EQ(first.events[1].id, u"e0");    // then by arrival
  EXPECT_EQ(queue.pending.size(), 2u);

  EventQueue full;
  WorldEvent big = event(u"big1", u"snack.thrown", u"a");
  big.summary = std::u16string(280, u'x');
  // The summary and the eight facts alone come to 280 + 800 = 1080 units, so even a single event
  // has to be shortened to fit into 900.
  for (int i = 0; i < 8; ++i) big.facts.push_back({u"fact" + std::u16string(1, u'0' + i), std::u16string(100, u'y')});
  full.add(big, 10);
  // A new id keeps the event from being refused as seen, and a new target keeps it from merging
  // with the first.
  big.id = u"big2";
  big.target = u"b";
  full.add(big, 11);
  const EventChoice cut = full.next(std::nullopt, 12);
  EXPECT_EQ(cut.events.size(), 1u);
  EXPECT_LE(cut.text.size(), 900u);
  EXPECT_EQ(full.pending.size(), 1u);  // the second stays waiting
}

TEST(EventQueue, PromptLines) {
  WorldEvent e = event(u"a", u"ball.kicked", u"t1");
  e.summary = u"the ball\nrolls";
  // The second speed replaces the value but keeps the place of the first. Infinity is left out,
  // since JSON has no number for it.
  e.facts = {{u"speed", 3.0}, {u"speed", 4.5}, {u"who", std::u16string(u"the \"human\"")}, {u"hard", true},
             {u"bad", std::numeric_limits<double>::infinity()}};
  const PendingEvent pending = make_pending_event(e, 1);
  EXPECT_EQ(format_pending_event(pending), u"ball.kicked [t1]: the ball rolls {\"speed\":4.5,\"who\":\"the \\\"human\\\"\",\"hard\":true}");
  e.facts.clear();
  e.target.reset();
  EXPECT_EQ(format_pending_event(make_pending_event(e, 1)), u"ball.kicked: the ball rolls");
  // The limit counts UTF-16 units and may split a pair: the text has three units, and cutting at
  // two leaves the first half of the emoji.
  EXPECT_EQ(cap_text(u"a\U0001F600", 2), u"a\xD83D");
}

TEST(EventQueue, MarkRemoveClear) {
  EventQueue queue;
  queue.add(event(u"a", u"sleep.announce"), 1);
  queue.add(event(u"b", u"bowl.filled"), 1);
  // An entry is found by its event id, and the given text is appended to its summary without
  // adding a blank, which is why the text brings its own.
  EXPECT_TRUE(queue.mark(u"b", u" fresh food", true, true));
  EXPECT_TRUE(queue.pending[1].marked && queue.pending[1].interrupting && queue.pending[1].no_settle);
  EXPECT_EQ(queue.pending[1].event.summary, u"something happened fresh food");
  EXPECT_FALSE(queue.mark(u"zz", u"", false, false));
  // Unlike mark, this goes by kind and not by id.
  queue.remove(u"sleep.announce");
  ASSERT_EQ(queue.pending.size(), 1u);
  queue.clear();
  EXPECT_TRUE(queue.pending.empty() && queue.recent.empty());
  // Clearing also forgets the seen ids, otherwise "a" would be refused here.
  EXPECT_TRUE(queue.add(event(u"a", u"bowl.filled"), 2));
}

}  // namespace
}  // namespace quorin
