/*
 * These tests drive a picture store through uploads, rewards, removal, serialising and loading,
 * and check its rows, its counters and the blobs it asks to have written. Stores start from
 * `PictureStore::load` with empty or JSON text, and the tests that follow blob traffic pass
 * callbacks from `Blobs`, which record it in memory. Expected failures go through `error_of`,
 * which turns an exception into its message so that success and refusal compare as strings.
 * Numbering ties the cases together: a picture with sequence number n has the id "i" followed by n
 * - 1, and numbers already handed out are not used again. Only the damaged-index test touches the
 * disk, in a scratch folder of its own.
 */
#include "conversation/pictures/picture_store.h"

#include "platform/state_file.h"
#include "text/state_shape.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace quorin {
namespace {

using Json = nlohmann::json;

// A store whose blob callbacks write into a map, so a test sees every save and removal.
struct Blobs {
  // Keyed by sequence number, not by id, so the blob of "i0" is found under 1.
  std::map<std::int64_t, std::string> files;
  std::vector<std::int64_t> removed;
  bool fail_save = false;

  // The lambdas capture `this`, so a `Blobs` must stay in place and outlive every store that uses
  // its callbacks. The tests declare it before the store for that reason.
  PictureStore::Callbacks callbacks() {
    PictureStore::Callbacks c;
    // A fixed time lets `created` be compared exactly.
    c.clock = [] { return 1700000000000.0; };
    c.save = [this](std::int64_t seq, std::string_view bytes) {
      // Throws before the map is touched, so a failed save leaves no blob behind.
      if (fail_save) throw std::runtime_error("The picture could not be saved.");
      files[seq] = std::string(bytes);
    };
    c.remove = [this](std::int64_t seq) {
      removed.push_back(seq);
      files.erase(seq);
    };
    return c;
  }
};

// An empty result means nothing was thrown, which is why tables of cases use "" as the expected
// error for accepted input.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Returns every displayed row rather than the first, so a second picture left on display makes the
// comparison fail.
std::vector<std::string> displayed_ids(const PictureStore& store) {
  std::vector<std::string> out;
  for (const PictureRow& row : store.rows) {
    if (row.displayed) out.push_back(row.id);
  }
  return out;
}

TEST(PictureSeq, Ids) {
  struct Case {
    const char* name;
    const char* id;
    std::optional<std::int64_t> seq;
  };
  // The sequence number is the id's number plus one: "i007" gives 8. The largest int64 is
  // therefore refused although it parses, because adding one would overflow, and the value one
  // below it is the last that works.
  const Case cases[] = {
      {"first picture", "i0", 1},
      {"leading zeros", "i007", 8},
      {"i alone", "i", std::nullopt},
      {"other letter", "j1", std::nullopt},
      {"minus sign", "i-1", std::nullopt},
      {"letters after digits", "i12a", std::nullopt},
      {"largest int64", "i9223372036854775807", std::nullopt},
      {"one below largest", "i9223372036854775806", 9223372036854775807LL},
      {"overflow", "i99999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(picture_seq(c.id), c.seq) << c.name;
}

TEST(CollapseWhiteSpace, RunsBecomeOneSpaceAndEndsStay) {
  // The ideographic space U+3000 and the no-break space U+00A0 count as white space too, so
  // together they become one space between b and c. Leading and trailing runs shrink to one space
  // instead of being trimmed.
  EXPECT_EQ(collapse_white_space(u"  a\t\n b\u3000\u00a0c  "), u" a b c ");
  EXPECT_EQ(collapse_white_space(u""), u"");
}

TEST(PictureStore, UploadsAndTheirLimits) {
  Blobs blobs;
  PictureStore store = PictureStore::load(blobs.callbacks(), "");
  EXPECT_EQ(store.add("jpegbytes", "image/jpeg"), "i0");
  EXPECT_EQ(store.next_seq, 2);
  EXPECT_EQ(blobs.files.at(1), "jpegbytes");
  EXPECT_EQ(store.rows[0].summary, u"picture awaiting inspection");
  EXPECT_EQ(store.rows[0].created, 1700000000000.0);

  const std::string bad = "Use a JPEG, PNG or WebP image up to 8 MB.";
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;
    std::string error;
  };
  // The cases share one store and run in order. Only the first is accepted and becomes "i1"; a
  // later case that slipped through would change the displayed id checked after the loop.
  const Case cases[] = {
      {"largest size", std::string(kPictureByteLimit, 'x'), "image/png", ""},
      {"one byte more", std::string(kPictureByteLimit + 1, 'x'), "image/png", bad},
      {"empty", "", "image/webp", bad},
      {"upper-case mime", "x", "IMAGE/PNG", bad},
      {"short jpeg type", "x", "image/jpg", bad},
      {"gif", "x", "image/gif", bad},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { store.add(c.bytes, c.mime); }), c.error) << c.name;
  // Only the newest upload stands on the easel, and it is listed first.
  EXPECT_EQ(displayed_ids(store), std::vector<std::string>{"i1"});
  EXPECT_EQ(store.list_json()[0]["id"], "i1");
  // The listing gives `displayed` as 1 or 0, whereas the serialised file holds a JSON boolean and
  // loading refuses a number there.
  EXPECT_EQ(store.list_json()[0]["displayed"], 1);
  EXPECT_EQ(store.list_json()[1]["displayed"], 0);
}

TEST(PictureStore, CollectionLimitsCountUploadsOnly) {
  // Without callbacks no blob is kept anywhere, so the size limit has to work from what the store
  // itself remembers.
  PictureStore store = PictureStore::load({}, "");
  const std::string big(kPictureByteLimit, 'x');
  for (int i = 0; i < 15; ++i) store.add(big, "image/png");
  // 15 x 8 MiB + 8 MiB - 1 byte reaches 128 MiB exactly with the next one.
  store.add(std::string(kPictureByteLimit - 1, 'x'), "image/png");
  EXPECT_EQ(error_of([&] { store.add("x", "image/png"); }), "");  // exactly 134,217,728
  EXPECT_EQ(error_of([&] { store.add("x", "image/png"); }), "The picture collection is full. Remove a picture first.");

  PictureStore many = PictureStore::load({}, "");
  // The reward goes in first and a hundred uploads must still fit. If it counted, the hundredth
  // `add` in the loop would throw and end the test.
  many.add_reward("trophy", "r", "image/png", u"a trophy", u"a shiny trophy");
  for (int i = 0; i < 100; ++i) many.add("x", "image/png");
  EXPECT_EQ(error_of([&] { many.add("x", "image/png"); }), "The picture collection is full. Remove a picture first.");
}

TEST(PictureStore, FailingSaveLeavesNoRowAndSkipsAnId) {
  Blobs blobs;
  PictureStore store = PictureStore::load(blobs.callbacks(), "");
  store.add("a", "image/png");
  blobs.fail_save = true;
  EXPECT_EQ(error_of([&] { store.add("b", "image/png"); }), "The picture could not be saved.");
  EXPECT_EQ(store.rows.size(), 1u);
  // The earlier picture is still on display, so a failed save must not cost the user the one being
  // shown.
  EXPECT_EQ(displayed_ids(store), std::vector<std::string>{"i0"});
  blobs.fail_save = false;
  // The failed upload used up sequence number 2, that is "i1", so the next success gets number 3
  // and the id "i2".
  EXPECT_EQ(store.add("c", "image/png"), "i2");
}

TEST(PictureStore, Rewards) {
  Blobs blobs;
  PictureStore store = PictureStore::load(blobs.callbacks(), "");
  store.add("upload", "image/jpeg");
  EXPECT_EQ(error_of([&] { store.add_reward("", "r", "image/png", u"s", u"d"); }),
            "A picture reward needs a key and visual description.");
  // A summary of white space alone counts as missing, even though collapsing it would leave one
  // space.
  EXPECT_EQ(error_of([&] { store.add_reward("k", "r", "image/png", u" \t", u"d"); }),
            "A picture reward needs a key and visual description.");
  // A bad new reward is refused before the displayed upload is touched.
  EXPECT_EQ(error_of([&] { store.add_reward("k", "", "image/png", u"s", u"d"); }),
            "Use a JPEG, PNG or WebP image up to 8 MB.");
  EXPECT_EQ(store.rows.size(), 1u);

  // Longer than the 4000 units that are kept, so the size check below shows the cut.
  const std::u16string long_description(5000, u'd');
  const std::string id = store.add_reward("selfie", "reward", "image/png", u"  a   dog\t in a  crypt ", long_description);
  EXPECT_EQ(id, "i1");
  // The displayed upload and its blob went; the reward stands alone.
  EXPECT_EQ(blobs.removed, std::vector<std::int64_t>{1});
  ASSERT_EQ(store.rows.size(), 1u);
  EXPECT_EQ(store.rows[0].summary, u" a dog in a crypt ");
  EXPECT_EQ(store.rows[0].description.size(), 4000u);
  // A reward arrives with its description and is ready at once, while an upload starts out
  // awaiting inspection.
  EXPECT_EQ(store.rows[0].status, "ready");

  // The same key shows the same picture again and writes no blob.
  store.rows[0].displayed = false;
  // Emptying the record first makes any blob written by the repeated award show up.
  blobs.files.clear();
  // Empty bytes and MIME type pass here because a known key is resolved before the image is
  // checked. For a new key the same empty bytes were refused above.
  EXPECT_EQ(store.add_reward("selfie", "", "", u"s", u"d"), "i1");
  EXPECT_TRUE(blobs.files.empty());
  EXPECT_EQ(displayed_ids(store), std::vector<std::string>{"i1"});
}

TEST(PictureStore, ClearAndRemove) {
  Blobs blobs;
  PictureStore store = PictureStore::load(blobs.callbacks(), "");
  store.add("a", "image/png");
  store.add_reward("k", "b", "image/png", u"s", u"d");
  store.add("c", "image/png");
  // Removing a reward's picture must drop its award as well, or the key would still lead to a row
  // that is gone.
  store.remove("i1");
  EXPECT_TRUE(store.awards.empty());
  // Removing an unknown id does nothing, in contrast to `display`, which throws for one.
  store.remove("nope");
  // The upload "i0" was on display when the reward came and went with it, so only "i2" is left.
  EXPECT_EQ(store.rows.size(), 1u);
  store.clear();
  EXPECT_TRUE(store.rows.empty());
  EXPECT_TRUE(blobs.files.empty());
  // Three numbers were used, and clearing does not wind the counter back, so a later upload cannot
  // take an old id.
  EXPECT_EQ(store.next_seq, 4);
  EXPECT_EQ(error_of([&] { store.display("i0"); }), "Unknown picture");
}

TEST(PictureStore, FileRoundTrip) {
  PictureStore store = PictureStore::load({}, "");
  // The texts cover an accented letter, an emoji that takes a surrogate pair in UTF-16, and the
  // line separator U+2028, all of which must survive the file's encoding.
  store.add_reward("trophy", "b", "image/webp", u"caf\u00e9 \U0001F600", u"a\u2028b");
  store.add("a", "image/png");
  store.set_inspection("i1", "failed", std::nullopt, std::nullopt, u"Picture bytes are missing");
  store.actions.push_back({1, "display"});
  const std::string text = store.serialize();
  const PictureStore again = PictureStore::load({}, text);
  // Comparing the two texts covers rows, awards and actions at once: a member written but not read
  // back would change the second text.
  EXPECT_EQ(again.serialize(), text);
  EXPECT_EQ(Json::parse(text)["rows"][0]["displayed"], true);
  EXPECT_EQ(again.find("i1")->error, "Picture bytes are missing");
}

TEST(PictureStore, LoadingOddFiles) {
  struct Case {
    const char* name;
    const char* text;
    std::int64_t next_seq;
    std::size_t rows;
    std::string status;  // of the first row
  };
  // These inputs load without an exception. Unusable text gives an empty store whose next number
  // is 1, and missing members take defaults. With stored numbers 5 and 2 and a `nextSeq` of 1, the
  // next number is raised to 5 + 1 = 6; at the int64 maximum it stays there instead of
  // overflowing.
  const Case cases[] = {
      {"empty", "", 1, 0, ""},
      {"not json", "{rows", 1, 0, ""},
      {"array", "[1,2]", 1, 0, ""},
      {"no nextSeq", R"({"rows":[]})", 1, 0, ""},
      {"nextSeq text", R"({"nextSeq":"x"})", 1, 0, ""},
      {"nextSeq numeric text", R"({"nextSeq":" 12 "})", 12, 0, ""},
      {"inspecting becomes pending", R"({"nextSeq":3,"rows":[{"seq":2,"status":"inspecting"}]})", 3, 1, "pending"},
      {"missing members", R"({"nextSeq":3,"rows":[{"seq":2}]})", 3, 1, "pending"},
      // A next number at or below a stored picture would overwrite its blob with the next upload.
      {"nextSeq below a stored seq", R"({"nextSeq":1,"rows":[{"seq":5},{"seq":2}]})", 6, 2, "pending"},
      {"huge seq saturates", R"({"nextSeq":1,"rows":[{"seq":1e300}]})", 9223372036854775807LL, 1, "pending"},
  };
  for (const Case& c : cases) {
    const PictureStore store = PictureStore::load({}, c.text);
    EXPECT_EQ(store.next_seq, c.next_seq) << c.name;
    // An assertion rather than an expectation, because the first row is read right after it.
    ASSERT_EQ(store.rows.size(), c.rows) << c.name;
    if (c.rows > 0) EXPECT_EQ(store.rows[0].status, c.status) << c.name;
  }
  const PictureStore sparse = PictureStore::load({}, R"({"rows":[{"seq":4}]})");
  EXPECT_EQ(sparse.rows[0].summary, u"");
  // The file gives no id, so it is derived from the sequence number: 4 becomes "i3".
  EXPECT_EQ(sparse.rows[0].id, "i3");
}

TEST(PictureStore, DamagedFilesAreRefused) {
  // Unlike the odd files above, these have a list element or member of the wrong type, and loading
  // throws instead of falling back to a default.
  const char* damaged[] = {
      R"({"rows":[1]})",
      R"({"rows":[{"seq":"one"}]})",
      R"({"rows":[{"displayed":1}]})",
      R"({"awards":["x"]})",
      R"({"actions":[{"verb":3}]})",
  };
  for (const char* text : damaged) {
    EXPECT_THROW(PictureStore::load({}, text), nlohmann::json::type_error) << text;
  }
}

// An index whose lists hold another type would read as no pictures and be replaced by the
// next save: it is damaged, set aside, and the pictures come back from their blobs.
TEST(PictureStore, ListsOfTheWrongTypeDamageTheIndex) {
  struct Case {
    const char* name;
    const char* text;
    const char* place;  // named in the refusal
  };
  const Case cases[] = {
      {"rows a number", R"({"nextSeq":3,"rows":12345,"awards":[],"actions":[]})", "rows is a number"},
      {"rows an object", R"({"nextSeq":3,"rows":{"seq":1}})", "rows is an object"},
      {"rows null", R"({"nextSeq":3,"rows":null})", "rows is null"},
      {"awards a text", R"({"rows":[{"seq":1}],"awards":"trophy"})", "awards is a string"},
      {"actions a boolean", R"({"rows":[{"seq":1}],"actions":true})", "actions is a boolean"},
      {"award not an object", R"({"rows":[],"awards":[{"key":"k","seq":1},3]})", "awards[1] is a number"},
  };
  struct Folder {
    std::filesystem::path path;
    // Runs even when an assertion leaves the test early. The overload taking an error code keeps a
    // failed removal from throwing out of the destructor.
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  std::random_device rd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The random suffix keeps cases and parallel runs out of each other's folders.
    const Folder scratch{std::filesystem::temp_directory_path() /
                         ("quorin-pictures-" + std::to_string(rd()) + std::to_string(rd()))};
    const std::filesystem::path& folder = scratch.path;
    try {
      PictureStore::load_file({}, c.text);
      ADD_FAILURE() << "accepted";
    } catch (const StateShapeError& refused) {
      EXPECT_NE(std::string(refused.what()).find(c.place), std::string::npos) << refused.what();
    }

    std::filesystem::create_directories(folder);
    const std::filesystem::path index = folder / "images.json";
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before it is loaded.
    std::ofstream(index, std::ios::binary) << c.text;
    std::vector<std::string> lines;
    bool index_lost = false;
    PictureStore store;
    const bool writable =
        platform::load_state_file(index, [&](std::string_view line) { lines.emplace_back(line); },
                                  [&](std::string_view text) {
                                    // Records the latest call only. The damaged text makes
                                    // `load_file` throw before `store` is assigned, and a later
                                    // call with empty text then leaves a fresh store.
                                    index_lost = text.empty();
                                    store = PictureStore::load_file({}, text);
                                  });
    EXPECT_TRUE(writable);
    EXPECT_TRUE(index_lost);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.place), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("images.json.damaged"), std::string::npos) << lines[0];
    std::ifstream aside(folder / "images.json.damaged", std::ios::binary);
    // The text set aside must match the original byte for byte, so nothing in the damaged index is
    // lost.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), std::istreambuf_iterator<char>()), c.text);
    // The two pictures whose blobs are on disk are listed again, and the next upload follows them.
    EXPECT_EQ(store.adopt({{1, "image/png", 10, 5}, {2, "image/jpeg", 20, 6}}), 2u);
    // The fresh store began at number 1. Adopting numbers 1 and 2 has to move the counter to 3, or
    // this upload would reuse "i0" and overwrite an adopted blob.
    EXPECT_EQ(store.add("x", "image/png"), "i2");
  }
}

TEST(PictureStore, StoredPicturesBlock) {
  PictureStore store = PictureStore::load({}, "");
  // With no pictures there is no heading either.
  EXPECT_EQ(store.stored_pictures_block(), u"");
  for (int i = 0; i < 5; ++i) store.add("x", "image/png");
  // The summary is 101 units long and the block shows 70, so the closing quote mark inside it is
  // cut off. Of the five uploads "i4" is on display and left out, which makes four stored; "i0" is
  // counted in the heading but not among the newest three listed.
  store.set_inspection("i3", "ready", std::u16string(100, u'a') + u"\"", std::nullopt, u"");
  EXPECT_EQ(store.stored_pictures_block(),
            u"\nSTORED PICTURES (4; newest 3)\ni3=\"" + std::u16string(70, u'a') +
                u"\";do=display\ni2=\"picture awaiting inspection\";do=display\ni1=\"picture awaiting "
                u"inspection\";do=display\n");
}

}  // namespace
}  // namespace quorin
