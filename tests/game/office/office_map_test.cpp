// The office map: the cubicle table, the landmark lines, the turn state, the
// entity look-ups and the cubicles around the companion.
#include "game/office/office_entities.h"
#include "game/office/office_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

// Odd rows run from A to D and even rows from D to A, so neighbours in the table are also
// neighbours in the office. The order is more than presentation: equal distances are settled by
// table position, and reordering would change which cubicle counts as nearest.
TEST(OfficeMap, CubicleTableInSerpentineOrder) {
  struct Row {
    const char* code;
    const char* id;
    const char* name;
    // Columns lie 4 apart from -6 to 6 and rows about 4 apart from 7.7 down to -4.3. The service
    // lift breaks the pattern at -6.65. The literal -0.30000000000000004 is a different double
    // from -0.3, so rounding it would fail the exact comparison.
    double x;
    double z;
  };
  // Written out by hand from the office plan, not from the code.
  const std::vector<Row> want = {
      {"1A", "desk", "your desk", -6, 7.7},           {"1B", "cell-1B", "cubicle 1B", -2, 7.7},
      {"1C", "cell-1C", "cubicle 1C", 2, 7.7},        {"1D", "balloon", "red balloon cubicle", 6, 7.7},
      {"2D", "printer", "printer", 6, 3.7},           {"2C", "cell-2C", "cubicle 2C", 2, 3.7},
      {"2B", "cell-2B", "cubicle 2B", -2, 3.7},       {"2A", "fern", "fern cubicle", -6, 3.7},
      {"3A", "cooler", "water cooler", -6, -0.30000000000000004},
      {"3B", "cell-3B", "cubicle 3B", -2, -0.30000000000000004},
      {"3C", "cell-3C", "cubicle 3C", 2, -0.30000000000000004},
      {"3D", "yellow", "yellow cubicle", 6, -0.30000000000000004},
      {"4D", "lift", "service lift", 6, -6.65},       {"4C", "cell-4C", "cubicle 4C", 2, -4.3},
      {"4B", "cell-4B", "cubicle 4B", -2, -4.3},      {"4A", "archive", "filing cabinets", -6, -4.3},
  };
  const auto& cells = office_cells();
  // Checked before the loop because a shorter table would be indexed past its end.
  ASSERT_EQ(cells.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].code);
    EXPECT_EQ(cells[i].code, want[i].code);
    EXPECT_EQ(cells[i].id, want[i].id);
    EXPECT_EQ(cells[i].name, want[i].name);
    // The first character of the code is the row digit, so "3B" gives row 3 and row_index 2, and
    // the second is the column letter.
    EXPECT_EQ(cells[i].row, want[i].code[0] - '0');
    EXPECT_EQ(cells[i].column, want[i].code[1]);
    EXPECT_EQ(cells[i].row_index, cells[i].row - 1);
    EXPECT_EQ(cells[i].x, want[i].x);  // exact: the game computes the same doubles
    EXPECT_EQ(cells[i].z, want[i].z);
  }
  // Repeated calls must return the same table, since cells are handed around as pointers into it
  // and the ordering test turns such pointers back into positions.
  EXPECT_EQ(&office_cells(), &cells);
}

// The number after "o" is the table position, so these keys follow the serpentine order: o4 is the
// printer in 2D, not 2A. The last line ends with a line feed as well.
TEST(OfficeMap, LandmarkLinesExactly) {
  EXPECT_EQ(office_landmark_lines(),
            u"o0=your desk;landmark\no1=cubicle 1B;landmark\no2=cubicle 1C;landmark\no3=red balloon cubicle;landmark\n"
            u"o4=printer;landmark\no5=cubicle 2C;landmark\no6=cubicle 2B;landmark\no7=fern cubicle;landmark\n"
            u"o8=water cooler;landmark\no9=cubicle 3B;landmark\no10=cubicle 3C;landmark\no11=yellow cubicle;landmark\n"
            u"o12=service lift;landmark\no13=cubicle 4C;landmark\no14=cubicle 4B;landmark\no15=filing cabinets;landmark\n");
}

// Accepts any JSON value as the office, including a plain string, so that malformed turn states
// can be built the same way as valid ones.
Json turn_with_office(Json office) { return Json{{"state", Json{{"office", std::move(office)}}}}; }

std::string code_of(const OfficeCell* cell) { return cell ? cell->code : "-"; }

TEST(OfficeMap, RelativeCubicles) {
  struct Case {
    const char* name;
    Json turn;
    bool found;
    // next nearest farthest across behind ahead left right
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"1B default position and facing", turn_with_office({{"node", "cubicle 1B"}}), true,
       {"1C", "1C", "4C", "1C", "-", "2B", "1A", "1C"}},
      // 1D, 3D, 4C and 4A lie equally far from 2B; 3D is the first after 2B in table order.
      {"cell code when node is missing", turn_with_office({{"cell", "2B"}}), true,
       {"2A", "2A", "3D", "2C", "1B", "3B", "2A", "2C"}},
      {"cell code when node names nothing", turn_with_office({{"node", "cubicle 5A"}, {"cell", "2B"}}), true,
       {"2A", "2A", "3D", "2C", "1B", "3B", "2A", "2C"}},
      {"node wins over cell", turn_with_office({{"node", "cubicle 1B"}, {"cell", "2B"}}), true,
       {"1C", "1C", "4C", "1C", "-", "2B", "1A", "1C"}},
      // The lift is its own cubicle but never anyone's neighbour; from (6, -6.65) 4C is nearest.
      {"service lift", turn_with_office({{"node", "service lift"}}), true,
       {"4C", "4C", "1A", "4A", "3D", "-", "4C", "-"}},
      {"row 2 shuttered", turn_with_office({{"node", "cubicle 1B"}, {"shutters", {true, false}}}), true,
       {"1C", "1C", "4C", "1C", "-", "3B", "1A", "1C"}},
      {"short shutters leave rows open", turn_with_office({{"node", "cubicle 1B"}, {"shutters", {true}}}), true,
       {"1C", "1C", "4C", "1C", "-", "2B", "1A", "1C"}},
      {"shutter entry 0 is not false", turn_with_office({{"node", "cubicle 1B"}, {"shutters", {0, 0}}}), true,
       {"1C", "1C", "4C", "1C", "-", "2B", "1A", "1C"}},
      {"own row shuttered", turn_with_office({{"node", "cubicle 1B"}, {"shutters", {false}}}), true,
       {"-", "2B", "4C", "-", "-", "2B", "-", "2D"}},
      {"every row shuttered", turn_with_office({{"node", "cubicle 1B"}, {"shutters", {false, false, false, false}}}), true,
       {"-", "-", "-", "-", "-", "-", "-", "-"}},
      {"facing north turns ahead and left", turn_with_office({{"node", "cubicle 2B"}, {"facing", {{"x", 0}, {"z", 1}}}}),
       true, {"2A", "2A", "3D", "2C", "3B", "1B", "2C", "2A"}},
      {"position moves the companion",
       turn_with_office({{"node", "cubicle 1B"}, {"position", {{"x", 5.5}, {"z", 7.5}}}}), true,
       {"1D", "1D", "4A", "1C", "-", "2D", "1C", "-"}},
      {"position 0 is falsy", turn_with_office({{"node", "cubicle 1B"}, {"position", 0}}), true,
       {"1C", "1C", "4C", "1C", "-", "2B", "1A", "1C"}},
      // NaN distances tie with everything: the table order from the current cubicle on decides.
      {"position without numbers", turn_with_office({{"node", "cubicle 1B"}, {"position", {{"x", "far"}}}}), true,
       {"1C", "1C", "1C", "1C", "-", "-", "-", "-"}},
      {"no cubicle of that name", turn_with_office({{"node", "cubicle 5A"}}), false,
       {"-", "-", "-", "-", "-", "-", "-", "-"}},
      {"node of another type", turn_with_office({{"node", 7}}), false, {"-", "-", "-", "-", "-", "-", "-", "-"}},
      {"office not an object", turn_with_office("cubicle 1B"), false, {"-", "-", "-", "-", "-", "-", "-", "-"}},
      {"turn state not an object", Json::array(), false, {"-", "-", "-", "-", "-", "-", "-", "-"}},
  };
  const std::vector<std::string> words = {"next", "nearest", "farthest", "across", "behind", "ahead", "left", "right"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From 1B, the cells 1A, 1C and 2B are all 4 away, and 1C wins as the first after 1B in the
    // table. The farthest is 4C at a squared distance of 16 + 144 = 160; the lift, at about 270,
    // would win if it were a candidate. 4A ties at 160 but comes later in the table.
    const RelativeCubicles around = relative_cubicles(c.turn);
    // Entry 0 of the shutters belongs to row 1, and a row is closed only by a literal false, so 0
    // or a missing entry leaves it open. With row 2 closed, "ahead" from 1B skips to 3B.
    EXPECT_EQ(around.found, c.found);
    std::vector<std::string> got;
    // The words must stay in the order of the expected columns, because the two lists are compared
    // by position. With row 1 closed, "right" from 1B gives 2D, which is 8 to the side and 4
    // ahead; 2C, at 4 and 4, does not count as right.
    for (const auto& word : words) got.push_back(code_of(relative_cubicle(around, word)));
    EXPECT_EQ(got, c.want);
  }
  // The turn is a temporary that is gone by the next line, so the result has to stand without it.
  // Words are matched exactly, and an unknown or capitalised one gives null.
  const RelativeCubicles around = relative_cubicles(turn_with_office({{"node", "cubicle 1B"}}));
  EXPECT_EQ(relative_cubicle(around, "Left"), nullptr);
  EXPECT_EQ(relative_cubicle(around, "up"), nullptr);
}

TEST(OfficeMap, CandidateOrderings) {
  const auto& cells = office_cells();
  struct Case {
    const char* name;
    std::vector<double> distances;  // by table position, 16 entries
    // Equal distances are ordered by the steps from this position round the table, with the
    // position itself last. From 5, cell 7 is 2 steps on, 9 is 4 and 1 is 12, giving 7, 9, 1.
    // Farthest ignores it and keeps equal entries in input order.
    std::int64_t current;
    std::vector<std::size_t> input;
    std::vector<std::size_t> nearest;
    std::vector<std::size_t> farthest;
  };
  std::vector<double> equal(16, 3.0);
  std::vector<double> three_seven(16, 0.0);
  three_seven[2] = 3;
  three_seven[4] = 7;
  three_seven[8] = 7;
  std::vector<double> nan(16, std::nan(""));
  // Here 0.5 is less than 1.0, yet NaN ties with both, so being equal is not transitive. std::sort
  // requires that it is, so replacing the sorting functions with a plain std::sort on this
  // comparison would be undefined behaviour.
  std::vector<double> mixed(16, 1.0);
  mixed[3] = std::nan("");
  mixed[6] = 0.5;
  const std::vector<Case> cases = {
      {"equal distances wrap from the current cell", equal, 5, {1, 7, 9}, {7, 9, 1}, {1, 7, 9}},
      {"farthest keeps equal ones in order", three_seven, 0, {2, 4, 8}, {2, 4, 8}, {4, 8, 2}},
      {"all NaN keeps the wrap order", nan, 5, {1, 5, 7, 9}, {7, 9, 1, 5}, {1, 5, 7, 9}},
      {"current position counts as before", equal, 7, {3, 7, 9}, {9, 3, 7}, {3, 7, 9}},
      // A NaN ties with both neighbours, so it stays where it stood; nothing is lost.
      {"one NaN among numbers", mixed, 0, {3, 6, 9}, {3, 6, 9}, {3, 9, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CubicleDistances context{c.distances, cells, c.current};
    CubicleCandidates list;
    for (std::size_t i : c.input) list.push_back(&cells[i]);
    // Sorting works in place, so each direction gets its own copy of the input; the farthest order
    // depends on the input order when distances are equal.
    CubicleCandidates near = list;
    sort_nearest_first(near.begin(), near.end(), context);
    CubicleCandidates far = list;
    sort_farthest_first(far.begin(), far.end(), context);
    std::vector<std::size_t> got_near, got_far;
    // Subtracting the start of the table turns a cell pointer back into its position, which is
    // valid because the candidates point into that same table.
    for (const OfficeCell* cell : near) got_near.push_back(static_cast<std::size_t>(cell - cells.data()));
    for (const OfficeCell* cell : far) got_far.push_back(static_cast<std::size_t>(cell - cells.data()));
    EXPECT_EQ(got_near, c.nearest);
    EXPECT_EQ(got_far, c.farthest);
  }
}

// An id matches only as a string with the same case, so the number 7 in o2 is not found by "7".
// Entries that are not objects are passed over in the search by id but are still returned by key,
// as o1 shows.
TEST(OfficeMap, EntityLookups) {
  const Json turn = {{"entities",
                      {{"o0", {{"id", "cell-2B"}, {"label", "2B"}}},
                       {"o1", "not an entity"},
                       {"o2", {{"id", 7}}},
                       {"o3", {{"id", "cell-2B"}, {"label", 2}}},
                       {"o4", {{"id", "fern"}}}}}};
  EXPECT_EQ(entity_key_by_id(turn, "cell-2B"), "o0");  // first of two with one id
  EXPECT_EQ(entity_key_by_id(turn, "fern"), "o4");
  EXPECT_EQ(entity_key_by_id(turn, "7"), std::nullopt);
  EXPECT_EQ(entity_key_by_id(turn, "Fern"), std::nullopt);
  ASSERT_NE(entity_by_key(turn, "o1"), nullptr);
  EXPECT_EQ(*entity_by_key(turn, "o1"), "not an entity");
  EXPECT_EQ(entity_by_key(turn, "O1"), nullptr);
  EXPECT_EQ(office_entity_label(entity_by_key(turn, "o0")), "2B");
  // The label 2 is a number, and it is reported as missing instead of being converted to text.
  EXPECT_EQ(office_entity_label(entity_by_key(turn, "o3")), std::nullopt);
  EXPECT_EQ(office_entity_label(entity_by_key(turn, "o1")), std::nullopt);
  EXPECT_EQ(office_entity_label(nullptr), std::nullopt);

  // Missing or wrongly typed entities all read as an empty object, so callers can loop over the
  // result without testing its type first.
  for (const Json& bare : {Json::array(), Json::object(), Json{{"entities", "x"}}, Json{{"entities", {1, 2}}}}) {
    SCOPED_TRACE(bare.dump());
    EXPECT_TRUE(snapshot_entities(bare).is_object());
    EXPECT_TRUE(snapshot_entities(bare).empty());
    EXPECT_EQ(entity_by_key(bare, "o0"), nullptr);
    EXPECT_EQ(entity_key_by_id(bare, "cell-2B"), std::nullopt);
  }
}

TEST(OfficeMap, TurnStateFromSnapshotAndLiveWorld) {
  Snapshot snapshot;
  snapshot.world = std::make_shared<const Json>(Json{{"seq", 3}, {"office", {{"node", "cubicle 1B"}}}});
  // Listed as o1 before o0 on purpose: the dump below must keep that insertion order, which a
  // sorted map would lose. The search by id depends on it, since the first match wins.
  snapshot.entities = {{"o1", Json{{"id", "fern"}}}, {"o0", Json{{"id", "desk"}}}};
  GameWorld world("brindlemoor", [] { return 0.0; });

  Json turn = office_turn_state(snapshot, world);
  EXPECT_EQ(turn.dump(), R"({"state":{"seq":3,"office":{"node":"cubicle 1B"}},"entities":{"o1":{"id":"fern"},"o0":{"id":"desk"}}})");

  world.world = std::make_shared<const Json>(Json{{"seq", 4}, {"office", {{"node", "cubicle 2B"}}}});
  turn = office_turn_state(snapshot, world);
  ASSERT_TRUE(turn.contains("sensorOffice"));
  EXPECT_EQ(turn["sensorOffice"].dump(), R"({"node":"cubicle 2B"})");
  // The frozen office says 1B, whose next is 1C. Had the live office at 2B been used, the answer
  // would be 2A.
  EXPECT_EQ(code_of(relative_cubicles(turn).next), "1C");  // the rules read the frozen state

  world.world = std::make_shared<const Json>(Json{{"seq", 5}, {"office", "closed"}});
  // A live office that is not an object is left out altogether, so a reader that finds
  // sensorOffice can rely on it being an object.
  EXPECT_FALSE(office_turn_state(snapshot, world).contains("sensorOffice"));

  // A JSON null that is present comes back as a pointer to that value, while a state that is not
  // an object gives a null pointer. The pointer is used within the same expression, before the
  // temporary turn is destroyed.
  EXPECT_EQ(office_state(Json{{"state", {{"office", nullptr}}}})->dump(), "null");
  EXPECT_EQ(office_state(Json{{"state", "x"}}), nullptr);
  // Numbers are read the JavaScript way: "2.5" becomes 2.5 and true becomes 1, while a missing
  // member or object gives NaN. That NaN is what makes distances tie when a position has no usable
  // numbers.
  EXPECT_TRUE(std::isnan(js_member_number(nullptr, "x")));
  EXPECT_TRUE(std::isnan(js_member_number(&turn, "missing")));
  const Json point = {{"x", "2.5"}, {"z", true}};
  EXPECT_EQ(js_member_number(&point, "x"), 2.5);
  EXPECT_EQ(js_member_number(&point, "z"), 1.0);
}

}  // namespace
}  // namespace quorin::game
