// An office runtime over the runtime tests' conversation seam (a real
// brain::Response on the scripted back end, a real memory store), fed world
// states of the office with its sixteen cubicles as the game sends them.
#pragma once

#include "game/office/office_map.h"
#include "game/office/office_runtime.h"
#include "tests/game/runtime/runtime_fixture.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorin::game::testing {

// A robot entry of the office's "officers".
inline ordered_json scanner(const char* inspection, const char* cell, double scan_in,
                            const char* stage = "warning") {
  return {{"id", "robot-searcher"}, {"role", "desk inspector"}, {"stage", stage}, {"targetCell", cell},
          {"inspectionId", inspection}, {"scanIn", scan_in}, {"nearby", true}, {"distance", 4}};
}

// A full office world: the companion at `cell`, the cubicles as landmark objects in table order.
inline ordered_json office_world(std::int64_t seq, ordered_json office = ordered_json::object(),
                                 const std::string& cell = "3B") {
  ordered_json nearby = ordered_json::array();
  for (const OfficeCell& c : office_cells()) {
    nearby.push_back({{"id", c.id}, {"name", c.name}, {"kind", "landmark"}, {"label", c.code}});
  }
  ordered_json state = {{"phase", "live"}, {"cell", cell}, {"node", "cubicle " + cell}, {"hidden", false}};
  for (auto it = office.begin(); it != office.end(); ++it) state[it.key()] = it.value();
  return {{"gameId", "brindlemoor"}, {"full", true},  {"seq", seq}, {"scene", {{"cellId", "office"}, {"location", "Office"}}},
          {"objects", {{"nearby", std::move(nearby)}}}, {"office", std::move(state)}};
}

inline ordered_json event_of(const char* type, ordered_json extra = ordered_json::object()) {
  ordered_json event = {{"type", type}};
  for (auto it = extra.begin(); it != extra.end(); ++it) event[it.key()] = it.value();
  return event;
}

class OfficeTest : public RuntimeTest {
 protected:
  OfficeRuntime& office(std::int32_t attempt = 1, double now = 1000) {
    GameRuntime::Options options;
    options.game_id = "brindlemoor";
    options.restart_count = attempt;
    options.app_connected = true;
    auto made = std::make_unique<OfficeRuntime>(deps(), std::move(options), now);
    OfficeRuntime& rt = *made;
    runtime = std::move(made);
    return rt;
  }

  // A runtime whose phone has been answered in the live phase; messages so far cleared.
  OfficeRuntime& on_call(std::int32_t attempt = 1, double now = 1000, ordered_json extra = ordered_json::object()) {
    OfficeRuntime& rt = office(attempt, now);
    EXPECT_TRUE(rt.world_state(office_world(seq++, std::move(extra)), now));
    rt.game_event(event_of("office_phone_answered"), now);
    // The phone answer's speech has played out.
    for (const Segment& segment : conversation->segments) rt.speech_done(segment.serial, segment.index, "", now);
    sent.clear();
    return rt;
  }

  bool recent_has(const OfficeRuntime& rt, std::u16string_view line) const {
    for (const std::u16string& recent : rt.world.recent) {
      if (recent == line) return true;
    }
    return false;
  }

  std::int64_t seq = 1;
};

}  // namespace quorin::game::testing
