// The office runtime's replies without the model that follow the game: the
// scanner warning on the companion's desk, the CCTV line and what a peek showed.
#include "tests/game/office/office_runtime_fixture.h"

#include <functional>

namespace quorin::game::testing {
namespace {

// Feeds an office runtime world states, clock ticks, playback changes and action results at fixed
// times, then filters the messages collected in `sent` to see which unprompted replies came out. A
// warning takes two steps: a world state schedules it, and a later tick either speaks it or drops
// it. A peek report comes straight from an action result. The tests share one rising `seq`,
// because the runtime refuses a world state older than the last one it took.
constexpr char kWarning[] = "Amber scanner on my desk. Where next?";

// The type test comes first so that messages without metrics are skipped by the short circuit. An
// assistant_done without metrics or a reason makes `at` throw, so a changed message shape shows up
// as a failure instead of an empty list.
std::vector<std::string> warnings_of(const std::vector<json>& sent) {
  std::vector<std::string> out;
  for (const json& message : sent) {
    if (message.value("type", "") == "assistant_done" && message.at("metrics").at("reason") == "office scanner") {
      out.push_back(message.at("text"));
    }
  }
  return out;
}

class WarningTest : public OfficeTest {
 protected:
  // The speech of every finished reply has played out.
  void play_out(OfficeRuntime& rt, double now) {
    // The cursor lives in the fixture, so repeated calls report each segment once. The size is
    // read again on each round, so segments added meanwhile are finished too.
    for (; played < conversation->segments.size(); ++played) {
      const Segment& segment = conversation->segments[played];
      rt.speech_done(segment.serial, segment.index, "", now);
    }
  }
  // The default cell is the desk whose scan earns a warning; 2B stands for some other desk in
  // these tests.
  ordered_json with_scanner(const char* inspection, double scan_in, const char* cell = "3B") {
    return {{"officers", ordered_json::array({scanner(inspection, cell, scan_in)})}};
  }
  // Index of the first segment not yet reported as played. Tests that use play_out first move it
  // past the segments already there after on_call.
  std::size_t played = 0;
};

TEST_F(WarningTest, ScannerWarningTimeline) {
  OfficeRuntime& rt = on_call(1, 1000);
  played = conversation->segments.size();
  // The state arrives at 2000 and the warning falls due 150 later, at 2150. Its key joins the
  // inspection and the cell, so either one changing makes a different warning.
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("scan-1", 5)), 2000));
  EXPECT_EQ(rt.warning_due, 2150);
  EXPECT_EQ(rt.pending_warning_key, "scan-1:3B");
  // One unit before the due time nothing may be spoken.
  rt.tick(2149);
  EXPECT_TRUE(warnings_of(sent).empty());
  rt.tick(2160);
  EXPECT_EQ(warnings_of(sent), std::vector<std::string>{kWarning});
  EXPECT_EQ(rt.last_warning_key, "scan-1:3B");
  // -1 means that no warning is pending.
  EXPECT_EQ(rt.warning_due, -1);
  const auto start = of_type("assistant_start");
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start.back().at("reason"), "office scanner");
  EXPECT_EQ(start.back().at("source"), "reaction");
  // Speech must be finished before the next scan, since a warning that falls due while speech
  // plays is dropped.
  play_out(rt, 2200);

  // The same inspection at the same desk is not warned of twice in a row.
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("scan-1", 4)), 3000));
  EXPECT_EQ(rt.warning_due, -1);
  rt.tick(4000);
  EXPECT_EQ(warnings_of(sent).size(), 1u);

  // Another inspection is, and then the first one may come again.
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("scan-2", 6)), 5000));
  rt.tick(5150);
  play_out(rt, 5200);
  // Only the last spoken key is remembered. Speaking scan-2 replaced scan-1 there, so scan-1
  // counts as new and brings the total to three.
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("scan-1", 6)), 6000));
  rt.tick(6150);
  EXPECT_EQ(warnings_of(sent).size(), 3u);
}

TEST_F(WarningTest, WhatSchedulesNoWarning) {
  struct Row {
    const char* name;
    ordered_json office;
  };
  // Each row spoils one condition of an otherwise valid scan. A scanIn of 2 is too short, while 4
  // is still enough in the dropped-warning test below.
  const std::vector<Row> rows = {
      {"scan in two seconds", {{"officers", ordered_json::array({scanner("s", "3B", 2)})}}},
      {"another desk", {{"officers", ordered_json::array({scanner("s", "2B", 5)})}}},
      {"not yet a warning", {{"officers", ordered_json::array({scanner("s", "3B", 5, "patrol")})}}},
      {"scan in as text", {{"officers", ordered_json::array({[] {
                              // The number is replaced by text to show that a scanIn of the wrong
                              // type is ignored, not converted.
                              ordered_json o = scanner("s", "3B", 5);
                              o["scanIn"] = "5";
                              return o;
                            }()})}}},
      {"officers not a list", {{"officers", "many"}}},
  };
  for (const Row& row : rows) {
    OfficeRuntime& rt = on_call();
    ASSERT_TRUE(rt.world_state(office_world(seq++, row.office), 2000)) << row.name;
    EXPECT_EQ(rt.warning_due, -1) << row.name;
    // A warning scheduled at 2000 would have been due at 2150, so this tick is late enough to
    // reveal one.
    rt.tick(3000);
    EXPECT_TRUE(warnings_of(sent).empty()) << row.name;
  }
  // Before the call nothing is scheduled either.
  OfficeRuntime& rt = office();
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("s", 5)), 2000));
  EXPECT_EQ(rt.warning_due, -1);
}

TEST_F(WarningTest, AWarningDueDuringSpeechIsDroppedAndMayComeAgain) {
  OfficeRuntime& rt = on_call();
  played = conversation->segments.size();
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("scan-1", 5)), 2000));
  // Playback starts at 2050, between the scheduling at 2000 and the due time of 2150.
  rt.playback_state(true, "other", 2050);
  ASSERT_TRUE(rt.is_speaking());
  rt.tick(2200);
  EXPECT_TRUE(warnings_of(sent).empty());
  EXPECT_EQ(rt.warning_due, -1);
  // The key is recorded only when a warning is spoken. Were it stored on a drop as well, the same
  // scan could not be scheduled again below.
  EXPECT_EQ(rt.last_warning_key, "");
  rt.playback_state(false, "other", 2300);
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("scan-1", 4)), 2400));
  // Scheduled at 2400, the new warning is due at 2550, and a tick at exactly that time already
  // speaks it.
  rt.tick(2550);
  EXPECT_EQ(warnings_of(sent), std::vector<std::string>{kWarning});
}

TEST_F(WarningTest, AWarningWaitsForQuietAndALiveScan) {
  struct Row {
    const char* name;
    std::function<void(OfficeRuntime&)> before_due;
  };
  // Each callback runs after the warning is scheduled and breaks one condition that is checked
  // again before speaking. In the first row the user spoke at 1900, so even the tick at 2600, 700
  // later, finds too little quiet.
  const std::vector<Row> rows = {
      {"the user just spoke", [](OfficeRuntime& rt) { rt.last_human_at = 1900; }},
      {"quiet mode", [](OfficeRuntime& rt) { rt.set_quiet(true); }},
      {"page hidden", [](OfficeRuntime& rt) { rt.visible = false; }},
      {"no jar application", [](OfficeRuntime& rt) { rt.set_app_connected(false); }},
      {"scan moved on", [this](OfficeRuntime& rt) {
         // The same inspection moves to another desk, so the pending key no longer matches a scan
         // at 3B. The fixture is captured for `seq`, since the runtime would reject a stale
         // number.
         rt.world_state(office_world(seq++, with_scanner("scan-1", 5, "2B")), 2100);
       }},
      {"disconnected", [](OfficeRuntime& rt) { rt.disconnected(2100); }},
  };
  for (const Row& row : rows) {
    OfficeRuntime& rt = on_call();
    ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("scan-1", 5)), 2000)) << row.name;
    row.before_due(rt);
    rt.tick(2600);
    EXPECT_TRUE(warnings_of(sent).empty()) << row.name;
    // The pending warning is cleared, not merely held back, so it cannot come out late once the
    // condition passes.
    EXPECT_EQ(rt.warning_due, -1) << row.name;
  }
}

TEST_F(WarningTest, TheEndOfTheCallDropsAPendingWarning) {
  OfficeRuntime& rt = on_call();
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("scan-1", 5)), 2000));
  // Set by hand so the test can show that hanging up clears this leftover along with the warning.
  rt.belief.pending_tail = "go to 2b";
  rt.game_event(event_of("office_phone_hung_up"), 2050);
  EXPECT_EQ(rt.warning_due, -1);
  EXPECT_FALSE(rt.belief.pending_tail);
  rt.tick(2600);
  EXPECT_TRUE(warnings_of(sent).empty());
}

TEST_F(WarningTest, TheCctvLineIsPushedOnce) {
  const std::u16string cctv =
      u"CCTV evidence: Three Animal Control robots entered with capture poles. Two are approaching your "
      u"workstation, where one will scan underneath the desk; the independent searcher checks elsewhere. The "
      u"threat is real.";
  // No call is needed here: the line and the grave flag follow from the world state alone.
  OfficeRuntime& rt = office();
  ASSERT_TRUE(rt.world_state(office_world(seq++, {{"officers", ordered_json::array()}}), 1000));
  EXPECT_FALSE(rt.belief.grave);
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("s", 9)), 1100));
  EXPECT_TRUE(rt.belief.grave);
  // Neither a later state of the same inspection nor a different inspection may add the line
  // again.
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("s", 8)), 1200));
  ASSERT_TRUE(rt.world_state(office_world(seq++, with_scanner("t", 8)), 1300));
  std::size_t count = 0;
  // The comparison is exact, so a reworded line gives a count of 0 and fails just as a repeated
  // one does.
  for (const std::u16string& line : rt.world.recent) count += line == cctv ? 1 : 0;
  EXPECT_EQ(count, 1u);
  // A message the world rejects (an older seq) changes nothing.
  OfficeRuntime& fresh = office();
  ASSERT_TRUE(fresh.world_state(office_world(50), 1000));
  // Sequence 40 follows 50, so the state is refused as a whole and its scanner never reaches the
  // belief.
  EXPECT_FALSE(fresh.world_state(office_world(40, with_scanner("s", 9)), 1100));
  EXPECT_FALSE(fresh.belief.grave);
}

class PeekTest : public WarningTest {
 public:
  // A running peek of the printer, dispatched as the game host would see it.
  OfficeRuntime& peeking() {
    OfficeRuntime& rt = on_call();
    played = conversation->segments.size();
    // Binding is replaced so that dispatching yields this one observe command whatever the steps
    // or world hold.
    rt.actions.bind = [](const std::vector<Step>&, const Snapshot&, GameWorld&, std::u16string_view) {
      return std::vector<json>{{{"id", "dog_observe"}, {"targetId", "printer"}}};
    };
    Dispatch batch;
    batch.commands = {{{"id", "dog_observe"}, {"targetId", "printer"}}};
    batch.text_id = "t1";
    batch.turn = rt.make_turn(std::nullopt, u"", 2000);
    rt.dispatch = std::move(batch);
    rt.dispatch_actions(2000);
    // The dispatch must still be held after sending, because peek_result reads its id.
    EXPECT_TRUE(rt.dispatch);
    // Drops the messages of the setup, so tests see only what the action result causes.
    sent.clear();
    return rt;
  }
  // Call this before action_result, while the runtime still holds the dispatch, as the id is read
  // through it.
  ordered_json peek_result(const OfficeRuntime& rt, const std::string& description, bool succeeded = true,
                           bool terminal = true) {
    return {{"dispatchId", rt.dispatch->dispatch_id}, {"actionId", "dog_observe"}, {"targetId", "printer"},
            {"terminal", terminal}, {"succeeded", succeeded}, {"inspection", {{"description", description}}}};
  }
  std::vector<std::string> peeks() const {
    std::vector<std::string> out;
    for (const json& message : sent) {
      if (message.value("type", "") == "assistant_done" && message.at("metrics").at("reason") == "office peek") {
        out.push_back(message.at("text"));
      }
    }
    return out;
  }
};

TEST_F(PeekTest, APeekIsToldWhenNothingElseGoesOn) {
  OfficeRuntime& rt = peeking();
  rt.action_result(peek_result(rt, "Two robots by the lift."), 2500);
  EXPECT_EQ(peeks(), std::vector<std::string>{"Two robots by the lift."});
  const auto start = of_type("assistant_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].at("reason"), "office peek");
}

TEST_F(PeekTest, ALongDescriptionIsCutTo220Units) {
  OfficeRuntime& rt = peeking();
  std::string long_text(299, 'a');
  // The 219 letters before it fill units 0 to 218, so the pair takes units 219 and 220. A plain
  // cut at 220 would keep half of it; the whole pair is left out and 219 units remain.
  long_text.insert(219, "\xF0\x9F\x90\xB6");  // a surrogate pair across the cut
  rt.action_result(peek_result(rt, long_text), 2500);
  ASSERT_EQ(peeks().size(), 1u);
  EXPECT_EQ(utf8_to_utf16(peeks()[0]).size(), 219u);

  // Without a pair at the cut, exactly 220 units are kept. Since peeking clears `sent`, the first
  // description is not counted again.
  OfficeRuntime& plain = peeking();
  plain.action_result(peek_result(plain, std::string(300, 'b')), 2500);
  ASSERT_EQ(peeks().size(), 1u);
  EXPECT_EQ(peeks()[0], std::string(220, 'b'));
}

TEST_F(PeekTest, WhatIsNotTold) {
  struct Row {
    const char* name;
    std::function<ordered_json(PeekTest&, OfficeRuntime&)> result;
    std::function<void(OfficeRuntime&)> before;
  };
  // The first four rows alter the result itself; the last three keep a good result and make the
  // runtime busy or hidden.
  const std::vector<Row> rows = {
      {"failed", [](PeekTest& t, OfficeRuntime& rt) { return t.peek_result(rt, "x", false); }, nullptr},
      {"not terminal", [](PeekTest& t, OfficeRuntime& rt) { return t.peek_result(rt, "x", true, false); }, nullptr},
      {"empty description", [](PeekTest& t, OfficeRuntime& rt) { return t.peek_result(rt, ""); }, nullptr},
      {"another dispatch",
       [](PeekTest& t, OfficeRuntime& rt) {
         // The result is otherwise good, so only the mismatched dispatch id can keep it from being
         // told.
         ordered_json r = t.peek_result(rt, "x");
         r["dispatchId"] = "game-action:999";
         return r;
       },
       nullptr},
      {"a turn is open", [](PeekTest& t, OfficeRuntime& rt) { return t.peek_result(rt, "x"); },
       [](OfficeRuntime& rt) { rt.begin_turn("t5", false, 2400); }},
      {"speech playing", [](PeekTest& t, OfficeRuntime& rt) { return t.peek_result(rt, "x"); },
       [](OfficeRuntime& rt) { rt.playback_state(true, "other", 2400); }},
      {"page hidden", [](PeekTest& t, OfficeRuntime& rt) { return t.peek_result(rt, "x"); },
       [](OfficeRuntime& rt) { rt.visible = false; }},
  };
  for (const Row& row : rows) {
    OfficeRuntime& rt = peeking();
    // Rows with nullptr hold an empty std::function, and calling one would throw.
    if (row.before) row.before(rt);
    rt.action_result(row.result(*this, rt), 2500);
    EXPECT_TRUE(peeks().empty()) << row.name;
  }
}

}  // namespace
}  // namespace quorin::game::testing
