/*
 * Checks that JSON values of many shapes become entity records of a fixed layout, and how entity
 * views are then filtered, merged and stripped of tags. The first tests compare the whole dumped
 * record or single members with expected JSON, and a random test feeds generated values to
 * normalize_entity and checks key order, types and tags. The last test covers the steps on views:
 * keep_entity decides which ones stay, merge_entity_views folds references into one, and
 * kept_entity_with_id also takes references and may return nothing. References are plain pointers,
 * so the records behind them must outlive the call.
 */
#include "game/world/snapshot/entity_views.h"
#include "game/world/snapshot/normalized_entity.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace quorin::game {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// The parsed input dies with this call, so the record is returned by value. kind applies when the
// input names none.
Json normalized(const char* raw, const char16_t* kind = u"object") {
  const Json value = parse(raw);
  return normalize_entity(&value, kind);
}

TEST(NormalizedEntity, AStringBecomesTheDefaultRecord) {
  const Json record = normalized(R"("abc")", u"actor");
  // A text has no members, so the keys take their defaults and raw is an empty object; abc itself
  // appears nowhere. Comparing the dump also fixes the order of the keys and the difference
  // between 0.0 and 0. The kind passed in supplies both the kind and the single tag.
  EXPECT_EQ(record.dump(),
            R"({"id":"","targetEntityId":"","refId":"","targetRefId":null,"baseId":"","targetBaseId":null,)"
            R"("baseName":"","kind":"actor","name":"Unknown","material":"","source":"","confidence":0.0,)"
            R"("tags":["actor"],"relation":"","health":1.0,"distance":null,"reachable":true,"threat":0.0,)"
            R"("lineOfSight":true,"isAlive":true,"isHostile":false,"isGuard":false,"isInCombat":false,)"
            R"("isWeaponDrawn":false,"isSpellcaster":false,"isCasting":false,"position":null,"normal":null,"raw":{}})");
}

TEST(NormalizedEntity, MembersReadAsTheGameMeansThem) {
  struct Row {
    const char* name;
    const char* raw;
    const char* key;
    const char* expected;  // JSON text; nullptr: the key is absent
  };
  // Confidence, health and threat are held within 0 to 1: a confidence of 1.7 gives 1.0 and -0.5
  // gives 0.0. Their fallbacks differ, since an unreadable confidence gives 0.0 but a health
  // object without percent gives 1.0. Threat also takes words, High being 0.8. isHostile needs a
  // real boolean, so the text yes leaves the flag false, yet the same text makes the relation
  // hostile and adds the enemy and hostile tags.
  const Row rows[] = {
      {"kind keeps its case", R"({"kind": "Actor", "name": "Vale Deer"})", "kind", R"("Actor")"},
      {"no creature tags for Actor", R"({"kind": "Actor", "name": "Vale Deer"})", "tags", R"(["actor"])"},
      {"confidence capped", R"({"confidence": 1.7})", "confidence", "1.0"},
      {"confidence negative", R"({"confidence": -0.5})", "confidence", "0.0"},
      {"confidence text", R"({"confidence": "0.4"})", "confidence", "0.4"},
      {"confidence word", R"({"confidence": "abc"})", "confidence", "0.0"},
      {"health percent", R"({"health": {"percent": 0.25}})", "health", "0.25"},
      {"health over", R"({"health": 2})", "health", "1.0"},
      {"health under", R"({"health": -3})", "health", "0.0"},
      {"health object without percent", R"({"health": {"max": 9}})", "health", "1.0"},
      {"threat word", R"({"threat": "High"})", "threat", "0.8"},
      {"threat text", R"({"threat": "0.7"})", "threat", "0.7"},
      {"threat number", R"({"threat": 3})", "threat", "1.0"},
      {"threat negative text", R"({"threat": "-1"})", "threat", "0.0"},
      {"threat boolean", R"({"threat": true})", "threat", "0.0"},
      {"level zero", R"({"level": 0})", "level", nullptr},
      {"level text", R"({"level": "12"})", "level", "12.0"},
      {"distance blank", R"({"distance": "  "})", "distance", "null"},
      {"distance text", R"({"distance": "12.5"})", "distance", "12.5"},
      {"reachable text", R"({"reachable": "no"})", "reachable", "true"},
      {"reachable raw false", R"({"reachable": true, "raw": {"reachable": false}})", "reachable", "false"},
      {"isHostile text", R"({"isHostile": "yes"})", "isHostile", "false"},
      {"isHostile text relation", R"({"isHostile": "yes"})", "relation", R"("hostile")"},
      {"isHostile text tags", R"({"isHostile": "yes"})", "tags", R"(["enemy","hostile","object"])"},
      {"raw null copies itself", R"({"raw": null, "a": 1})", "raw", R"({"raw":null,"a":1})"},
      {"position empty object", R"({"position": {}})", "position", "{}"},
      {"position zero", R"({"position": 0})", "position", "null"},
      {"tags text", R"({"tags": "Guard"})", "tags", R"(["object"])"},
      {"raw tags first", R"({"tags": ["Guard", " guard ", ""], "isGuard": true})", "tags", R"(["guard","object"])"},
      {"book becomes item", R"({"name": "Mara's Journal"})", "kind", R"("item")"},
      {"book tags", R"({"name": "Mara's Journal"})", "tags", R"(["item","book","journal"])"},
      {"ref id number", R"({"refId": "skyrim:ref:0x2A"})", "targetRefId", "42.0"},
      {"ref id of eight digits", R"({"refId": "skyrim:ref:0000002A"})", "targetRefId", "42.0"},
      {"ref id decimal text", R"({"refId": "skyrim:ref:13794"})", "targetRefId", "13794.0"},
      {"entity id from ref", R"({"refId": "skyrim:ref:0x2A"})", "id", R"("entity:skyrim:0x0000002A")"},
      {"name fallback id", R"({"name": "Wolf"})", "id", R"("Wolf")"},
      {"base name cleaned", R"({"baseName": "CollisionBox01"})", "baseName", R"("")"},
      {"owned only for true", R"({"owned": "true"})", "owned", nullptr},
      {"owned", R"({"isOwned": true})", "owned", "true"},
      {"gender", R"({"sex": "MALE"})", "gender", R"("male")"},
      {"three weapons", R"({"weaponTypes": ["Bow", "Sword", "Axe"]})", "weaponTypes", R"(["bow","sword"])"},
  };
  for (const Row& row : rows) {
    // In reference ids, 0x2A and the eight digits 0000002A are read as hexadecimal, 42, while
    // 13794 is read as decimal. The entity id built from the first is padded to eight digits
    // again, 0x0000002A.
    const Json record = normalized(row.raw);
    const auto found = record.find(row.key);
    if (row.expected == nullptr) {
      EXPECT_EQ(found, record.end()) << row.name;
    } else {
      ASSERT_NE(found, record.end()) << row.name;
      // Dumps tell 42.0 from 42, which a comparison of the JSON values would call equal.
      EXPECT_EQ(found->dump(), parse(row.expected).dump()) << row.name;
    }
  }
}

// Random JSON of every shape: the record always has its keys, in order, with their types.
TEST(NormalizedEntity, EveryInputGivesTheFixedRecord) {
  std::mt19937 random(20261215);
  // Objects draw their keys from this short list, so generated members often land on names that
  // the table above exercises.
  const char* const keys[] = {"id", "name", "baseName", "kind", "tags", "health", "threat", "level", "distance",
                              "refId", "baseId", "raw", "game", "isHostile", "material", "confidence", "reachable"};
  // The generator calls itself, which needs a named std::function captured by reference. Beyond
  // depth 2 the draw is limited to the six scalar cases, so containers sit at depths 0 to 2 and
  // the recursion ends at depth 3.
  const std::function<Json(int)> value = [&](int depth) -> Json {
    switch (random() % (depth > 2 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return random() % 2 == 0;
      case 2: return static_cast<double>(static_cast<int>(random() % 2001) - 1000) / 7.0;
      case 3: {
        static const char* const texts[] = {"", " ", "Wolf", "0001A2B3", "skyrim:ref:0000002A", "High", "Dirt",
                                            "CollisionBox01", "Unknown", "\xC3\xA9pée", "surface:1", "12"};
        return texts[random() % std::size(texts)];
      }
      case 4: return static_cast<std::int64_t>(random() % 100000);
      case 5: return static_cast<std::uint64_t>(random());
      case 6: {
        Json array = Json::array();
        for (unsigned i = random() % 4; i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (unsigned i = random() % 6; i > 0; --i) object[keys[random() % std::size(keys)]] = value(depth + 1);
        return object;
      }
    }
  };
  // A null type here marks a key that may hold null or a float, as the loop below tests; the other
  // types must match exactly.
  const std::vector<std::pair<const char*, Json::value_t>> order = {
      {"id", Json::value_t::string},          {"targetEntityId", Json::value_t::string},
      {"refId", Json::value_t::string},       {"targetRefId", Json::value_t::null},
      {"baseId", Json::value_t::string},      {"targetBaseId", Json::value_t::null},
      {"baseName", Json::value_t::string},    {"kind", Json::value_t::string},
      {"name", Json::value_t::string},        {"material", Json::value_t::string},
      {"source", Json::value_t::string},      {"confidence", Json::value_t::number_float},
      {"tags", Json::value_t::array},         {"relation", Json::value_t::string},
  };
  for (int round = 0; round < 400; ++round) {
    const Json raw = value(0);
    const Json record = normalize_entity(&raw, u"object");
    ASSERT_TRUE(record.is_object());
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    ASSERT_GE(keys.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto& [key, type] = order[i];
      EXPECT_EQ(keys[i], key) << raw.dump();
      const Json& v = record[key];
      if (type == Json::value_t::null) {
        EXPECT_TRUE(v.is_null() || v.is_number_float()) << key << " " << raw.dump();
      } else {
        EXPECT_EQ(v.type(), type) << key << " " << raw.dump();
      }
    }
    EXPECT_FALSE(record["name"].get<std::string>().empty()) << raw.dump();
    std::set<std::string> seen;
    for (const Json& tag : record["tags"]) {
      const std::string text = tag.get<std::string>();
      EXPECT_FALSE(text.empty());
      EXPECT_TRUE(seen.insert(text).second) << "repeated tag " << text;
      for (const char c : text) EXPECT_FALSE(c >= 'A' && c <= 'Z') << text;
    }
    for (const char* key : {"health", "threat"}) EXPECT_TRUE(record[key].is_number_float()) << key;
    for (const char* key : {"reachable", "lineOfSight", "isAlive", "isHostile", "isGuard", "isInCombat",
                            "isWeaponDrawn", "isSpellcaster", "isCasting"}) {
      EXPECT_TRUE(record[key].is_boolean()) << key;
    }
    EXPECT_TRUE(record.contains("raw"));
    // The default record has 29 keys. The table above shows four more that appear on demand,
    // level, owned, gender and weaponTypes, which gives 33.
    EXPECT_LE(record.size(), 33u);
    EXPECT_GE(record.size(), 29u);
  }
}

TEST(EntityViews, KeepRuleMergingAndAttention) {
  struct Keep {
    const char* entity;
    bool kept;
  };
  // baseName steps in when name is null, but not when name is an empty text. A marker name such as
  // XMarker01 is dropped unless something speaks for danger: isHostile as the boolean true, a
  // relation of hostile in capitals too, a threat above 0, or a threat word such as low, but not
  // None.
  const Keep rows[] = {
      {"{}", true},
      {R"({"name": "  "})", true},
      {R"({"name": null, "baseName": "Wolf"})", true},
      {R"({"name": null, "baseName": "XMarker01"})", false},
      {R"({"name": "", "baseName": "XMarker01"})", true},
      {R"({"name": "XMarker01"})", false},
      {R"({"name": "XMarker01", "isHostile": true})", true},
      {R"({"name": "XMarker01", "isHostile": "true"})", false},
      {R"({"name": "XMarker01", "relation": "HOSTILE"})", true},
      {R"({"name": "XMarker01", "threat": 0.1})", true},
      {R"({"name": "XMarker01", "threat": 0})", false},
      {R"({"name": "XMarker01", "threat": -1})", false},
      {R"({"name": "XMarker01", "threat": ""})", false},
      {R"({"name": "XMarker01", "threat": "None"})", false},
      {R"({"name": "XMarker01", "threat": "low"})", true},
      {R"({"name": "Wolf"})", true},
      {"null", false},
  };
  for (const Keep& row : rows) {
    const Json entity = parse(row.entity);
    EXPECT_EQ(keep_entity(&entity), row.kept) << row.entity;
  }
  EXPECT_FALSE(keep_entity(nullptr));

  // Ids match without regard to case, so other is the same wolf. The merged view keeps its own
  // spelling of the id, gives up the generic name Unknown Actor for Grey Wolf and gains level 4.
  const Json entity = parse(R"({"id": "wolf", "name": "Unknown Actor"})");
  const Json other = parse(R"({"id": "WOLF", "name": "Grey Wolf", "level": 4})");
  const Json stranger = parse(R"({"id": "bear", "name": "Bear"})");
  EXPECT_EQ(merge_entity_views(&entity, EntityRefs{}).dump(), entity.dump());
  EXPECT_EQ(merge_entity_views(&entity, EntityRefs{&entity, nullptr}).dump(), entity.dump());
  EXPECT_EQ(merge_entity_views(&entity, EntityRefs{&entity, &stranger, &other}).dump(),
            R"({"id":"wolf","name":"Grey Wolf","level":4})");
  // Each reference is tested against the view merged so far: once "Unknown Actor" gives way
  // to a proper name, another actor that only shared that generic name is no longer the same.
  struct Merge {
    const char* name;
    const char* entity;
    std::vector<const char*> references;
    const char* merged;
  };
  // In the second row the first merge adds the id wolf-7, so the next reference, WOLF-7, now
  // matches and brings level 4. The third row turns the order round: wolf-7 comes up while the
  // view has no id yet, and since the references are gone through once, its level is not picked up
  // later.
  const Merge merges[] = {
      {"a record that only shared the replaced name", R"({"name":"Unknown Actor","raw":{"id":"r1"}})",
       {R"({"name":"Grey Wolf","raw":{"id":"r1"}})", R"({"name":"Unknown Actor","raw":{"id":"r2"},"level":9,"tags":["hostile"]})"},
       R"({"name":"Grey Wolf","raw":{"id":"r1"}})"},
      {"a record named by an id the merge added", R"({"name":"Unknown Actor","raw":{"id":"r1"}})",
       {R"({"name":"Grey Wolf","raw":{"id":"r1"},"id":"wolf-7"})", R"({"id":"WOLF-7","level":4})"},
       R"({"name":"Grey Wolf","raw":{"id":"r1"},"id":"wolf-7","level":4})"},
      {"a record before the merge that named it", R"({"name":"Unknown Actor","raw":{"id":"r1"}})",
       {R"({"id":"wolf-7","level":4})", R"({"name":"Grey Wolf","raw":{"id":"r1"},"id":"wolf-7"})"},
       R"({"name":"Grey Wolf","raw":{"id":"r1"},"id":"wolf-7"})"},
  };
  for (const Merge& row : merges) {
    const Json primary = parse(row.entity);
    std::vector<Json> records;
    for (const char* text : row.references) records.push_back(parse(text));
    // Addresses are taken after the last push_back, because a vector that grows moves its elements
    // and would leave earlier pointers dangling.
    EntityRefs references;
    for (const Json& record : records) references.push_back(&record);
    EXPECT_EQ(merge_entity_views(&primary, references).dump(), row.merged) << row.name;
  }

  const Json attention = parse(R"({"tags": ["Focus", "enemy", "forward"]})");
  // Focus goes despite its capital, and so does forward; enemy is not an attention tag and stays.
  EXPECT_EQ(strip_attention_tags(&attention).dump(), R"({"tags":["enemy"]})");
  EXPECT_EQ(strip_attention_tags(&stranger).dump(), stranger.dump());

  const Json unnamed = parse(R"({"kind": "item"})");
  // With neither an id nor a name there is nothing to identify the item by, so no view is
  // returned; the array below is no object at all.
  EXPECT_FALSE(kept_entity_with_id(&unnamed, u"item", EntityRefs{}));
  const Json array = parse("[1]");
  EXPECT_FALSE(kept_entity_with_id(&array, u"item", EntityRefs{}));
  const auto kept = kept_entity_with_id(&entity, u"actor", EntityRefs{&other});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["name"], "Grey Wolf");
}

}  // namespace
}  // namespace quorin::game
