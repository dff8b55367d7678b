/*
 * Turns raw inventory, dialogue and pointing data from a game into records of a fixed shape and
 * checks how bad input is repaired. Each builder takes a pointer that may be null and fills
 * defaults for missing or wrongly typed fields. The inventory and dialogue builders then still
 * return a full section, whereas pointing returns null when nothing usable is given. Comparing
 * dumped text also fixes the key order and the form of numbers, such as 0.0 instead of 0.
 */
#include "game/world/snapshot/snapshot_sections.h"

#include <gtest/gtest.h>

namespace quorin::game {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(InventorySection, AbsentInventory) {
  EXPECT_EQ(build_inventory_section(nullptr).dump(),
            R"({"source":"","inventorySeq":0.0,"itemsKnown":false,"heldObject":{"id":"","baseId":"","name":"",)"
            R"("kind":"item","tags":[],"hasObject":false,"held":false},"items":[],"totalStacks":0.0,)"
            R"("includedStacks":0.0,"totalCount":0.0})");
  // A value that is not an object gives exactly the same section as no inventory.
  const Json text = "bag";
  EXPECT_EQ(build_inventory_section(&text).dump(), build_inventory_section(nullptr).dump());
}

TEST(InventorySection, ItemsCountsAndTheHeldObject) {
  Json raw = Json::object();
  raw["items"] = Json::array();
  for (int i = 0; i < 200; ++i) raw["items"].push_back(Json{{"id", "item" + std::to_string(i)}, {"name", "Stone"}});
  const Json many = build_inventory_section(&raw);
  EXPECT_EQ(many["items"].size(), kInventoryItemLimit);
  // Stacks are counted after the cut, so 200 items report 128, and the first 128 are the ones
  // kept.
  EXPECT_EQ(many["totalStacks"], 128.0);
  EXPECT_EQ(many["items"][127]["id"], "item127");

  // Each entry carries a different fault. Even the bare number 7 becomes an item with default
  // fields instead of being dropped, so eight entries give eight items.
  const Json inventory = parse(R"({
    "inventorySeq": "12", "itemsKnown": true,
    "items": [7, {"count": "3", "tags": ["Bone"]}, {"count": "  ", "kind": "", "source": "chest"},
              {"count": true, "pickupOrder": "x"}, {"count": "many"}, {"count": 2}, {"count": null}, {"count": 5}],
    "heldObject": {"id": "", "targetId": 0, "baseId": "b1", "tags": ["Stick", "stick ", ""], "held": true}
  })");
  const Json section = build_inventory_section(&inventory);
  EXPECT_EQ(section["inventorySeq"], 12.0);
  EXPECT_EQ(section["itemsKnown"], true);
  const Json& items = section["items"];
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0]["kind"], "item");
  EXPECT_EQ(items[0]["source"], "companion_inventory");
  EXPECT_EQ(items[0]["tags"].dump(), R"(["item","inventory"])");
  EXPECT_EQ(items[0]["inventoryOwner"], "companion");
  EXPECT_EQ(items[1]["count"], 3.0);
  // The item's own tags come first in lower case, then the kind and "inventory" are appended.
  EXPECT_EQ(items[1]["tags"].dump(), R"(["bone","item","inventory"])");
  // Blank text is an unknown count, hence null and not 0, so it cannot be mistaken for an empty
  // stack.
  EXPECT_TRUE(items[2]["count"].is_null());
  EXPECT_EQ(items[2]["source"], "chest");
  EXPECT_EQ(items[2]["kind"], "item");
  EXPECT_EQ(items[3]["count"], 1.0);
  // Unlike count, an unreadable pickup order becomes 0.
  EXPECT_EQ(items[3]["pickupOrder"], 0.0);
  EXPECT_TRUE(items[4]["count"].is_null());
  EXPECT_EQ(items[0]["questObject"], false);
  // 3 + 1 + 2 + 5: null counts add nothing.
  EXPECT_EQ(section["totalCount"], 11.0);
  const Json& held = section["heldObject"];
  // The empty id and the target id 0 are both passed over, leaving the base id.
  EXPECT_EQ(held["id"], "b1");
  // Trimming and lower-casing come before duplicates are removed, so "Stick" and "stick " become
  // one tag and the empty one goes. No item or inventory tags are added here.
  EXPECT_EQ(held["tags"].dump(), R"(["stick"])");
  // The link runs one way: held does not imply hasObject, but in the case below hasObject makes
  // held true even against an explicit false.
  EXPECT_EQ(held["hasObject"], false);
  EXPECT_EQ(held["held"], true);

  const Json zero_id = parse(R"({"heldObject": {"id": 0, "hasObject": true, "held": false}})");
  const Json zero = build_inventory_section(&zero_id);
  EXPECT_EQ(zero["heldObject"]["id"], "");
  EXPECT_EQ(zero["heldObject"]["held"], true);
}

TEST(DialogueSection, OptionsSpeakerAndLines) {
  const Json closed = Json::object();
  const Json open_ui = parse(R"({"dialogueOpen": true})");
  EXPECT_EQ(build_dialogue_section(nullptr, closed).dump(),
            R"({"active":false,"speaker":{"id":"","name":""},"lastNpcLine":"","options":[],"selectedOption":""})");
  // An open dialogue window alone makes the section active, with no dialogue data at all.
  EXPECT_EQ(build_dialogue_section(nullptr, open_ui)["active"], true);

  struct Row {
    const char* name;
    const char* dialogue;
    const char* options;
  };
  // An option without its own index gets its position in the raw list, so a skipped empty entry
  // leaves a gap: "Hi" keeps 1. An empty options array is an answer in itself and hides choices,
  // while false counts as absent.
  const Row rows[] = {
      {"two strings", R"({"options": ["Yes", "No"]})", R"([{"index":0.0,"text":"Yes"},{"index":1.0,"text":"No"}])"},
      {"topic only and own index", R"({"options": [{"topicId": "t7"}, {"index": 5, "text": "Bye"}]})",
       R"([{"index":0.0,"id":"t7"},{"index":5.0,"text":"Bye"}])"},
      {"skipped keeps position", R"({"options": [{}, "Hi"]})", R"([{"index":1.0,"text":"Hi"}])"},
      {"empty options do not fall through", R"({"options": [], "choices": ["A"]})", "[]"},
      {"false options fall through", R"({"options": false, "choices": ["A"]})", R"([{"index":0.0,"text":"A"}])"},
  };
  for (const Row& row : rows) {
    const Json dialogue = parse(row.dialogue);
    const Json section = build_dialogue_section(&dialogue, closed);
    // Parsing and dumping the expected text removes differences in spacing.
    EXPECT_EQ(section["options"].dump(), parse(row.options).dump()) << row.name;
    EXPECT_EQ(section["active"], !section["options"].empty()) << row.name;
  }
  Json twelve = Json::object();
  for (int i = 0; i < 12; ++i) twelve["options"].push_back("Option " + std::to_string(i));
  EXPECT_EQ(build_dialogue_section(&twelve, closed)["options"].size(), kDialogueOptionLimit);

  // The empty lastNpcLine falls back to lastLine, whose line break and repeated spaces shrink to
  // single ones; the numeric choice becomes text.
  Json speech = parse(R"({"lastNpcLine": "", "lastLine": "Hello\n   there ", "selectedOption": 2})");
  speech["speakerName"] = std::string(299, 'a') + "\xF0\x9F\x98\x80";
  const Json section = build_dialogue_section(&speech, closed);
  EXPECT_EQ(section["lastNpcLine"], "Hello there");
  EXPECT_EQ(section["selectedOption"], "2");
  EXPECT_EQ(section["speaker"]["name"], std::string(80, 'a'));
  Json cut = Json::object();
  // Names are cut at 80 UTF-16 units. The last character needs two, so after 79 letters the cut
  // splits it and the remaining half becomes U+FFFD.
  cut["speakerName"] = std::string(79, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(build_dialogue_section(&cut, closed)["speaker"]["name"], std::string(79, 'a') + "\xEF\xBF\xBD");
}

TEST(PointingRecord, WhatThePlayerPointsAt) {
  EXPECT_TRUE(normalize_pointing(nullptr, EntityRefs{}).is_null());
  const Json empty = Json::object();
  EXPECT_TRUE(normalize_pointing(&empty, EntityRefs{}).is_null());
  // Zero, false and empty text count as no point, so the record is null just as for an empty
  // object.
  for (const char* point : {"0", "false", "\"\""}) {
    Json raw = Json::object();
    raw["point"] = parse(point);
    EXPECT_TRUE(normalize_pointing(&raw, EntityRefs{}).is_null()) << point;
  }
  // A point alone is enough for a record. Reachable defaults to true, whereas distance stays null
  // because it is unknown.
  const Json point_only = parse(R"({"point": {"x": 1}})");
  EXPECT_EQ(normalize_pointing(&point_only, EntityRefs{}).dump(),
            R"({"kind":"","label":"","category":"","material":"","refId":"","baseId":"","distance":null,)"
            R"("reachable":true,"confidence":0.0,"source":"","point":{"x":1},"origin":null,"direction":null,)"
            R"("target":null,"surface":null})");
  const Json kind_only = parse(R"({"kind": "ground"})");
  EXPECT_FALSE(normalize_pointing(&kind_only, EntityRefs{}).is_null());

  const Json editor = parse(R"({"kind": "entity", "target": {"id": "m1", "name": "XMarker01"}})");
  EXPECT_TRUE(normalize_pointing(&editor, EntityRefs{})["target"].is_null());

  // Both "Object" and "Item" are too general to be names, so the label falls through to the
  // surface. The material also corrects the surface tags: "dirt" goes and "stone" takes its place.
  const Json generic = parse(R"({"label": "Object", "target": {"id": "t1", "name": "Item"},
                                  "surface": {"id": "s1", "name": "Cobbles", "tags": ["Surface", "Wet", "Dirt"],
                                              "material": "Stone"}})");
  const Json record = normalize_pointing(&generic, EntityRefs{});
  EXPECT_EQ(record["target"]["name"], "");
  EXPECT_EQ(record["label"], "Cobbles");
  EXPECT_EQ(record["surface"]["kind"], "environment");
  EXPECT_EQ(record["surface"]["tags"].dump(), R"(["surface","wet","stone"])");

  // A label that is only an eight-digit hexadecimal id gives way to the target's name. The text
  // "x" does not make the target unreachable, and a blank distance is null, not 0.
  const Json form_label = parse(R"({"label": "0001A2B3", "target": {"id": "w", "name": "Grey Wolf"}, "reachable": "x",
                                     "confidence": "0.75", "distance": " "})");
  const Json labelled = normalize_pointing(&form_label, EntityRefs{});
  EXPECT_EQ(labelled["label"], "Grey Wolf");
  EXPECT_EQ(labelled["reachable"], true);
  EXPECT_EQ(labelled["confidence"], 0.75);
  EXPECT_TRUE(labelled["distance"].is_null());
  EXPECT_EQ(labelled["target"]["kind"], "entity");

  // An explicit false is kept, and unreadable confidence drops to 0.
  const Json unreachable = parse(R"({"kind": "x", "reachable": false, "confidence": "abc"})");
  EXPECT_EQ(normalize_pointing(&unreachable, EntityRefs{})["reachable"], false);
  EXPECT_EQ(normalize_pointing(&unreachable, EntityRefs{})["confidence"], 0.0);

  // Another view of the pointed object fills in its name.
  const Json view = parse(R"({"id": "w", "name": "Grey Wolf", "level": 3})");
  const Json nameless = parse(R"({"target": {"id": "w"}})");
  // The views are matched by id "w". The name must be filled in before the label is chosen, or the
  // label would stay empty.
  const Json merged = normalize_pointing(&nameless, EntityRefs{&view});
  EXPECT_EQ(merged["target"]["name"], "Grey Wolf");
  EXPECT_EQ(merged["label"], "Grey Wolf");
}

}  // namespace
}  // namespace quorin::game
