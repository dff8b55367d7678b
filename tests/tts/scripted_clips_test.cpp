// Scripted clips: the manifest's rules, verification of each clip against its
// digest, confinement of clip paths to the clip folder, and clip playback.
#include "tts/scripted_clips.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "speech_test_support.h"

namespace {

using nlohmann::json;
using quorin::pocket::load_scripted_speech;
using quorin::pocket::play_clip;
using quorin::pocket::ScriptedClips;
using quorin::test::ClipFolder;
using quorin::test::ramp_samples;

// The manifest size limit that `load` passes by default; ManifestLimitIsInclusive pads a manifest
// to exactly this many bytes.
constexpr std::uint64_t kMiB = 1048576;
// 256 times kMiB, far above the clips written here, so only tests that pass a budget of their own
// run into it.
constexpr std::uint64_t kBudget = 268435456;

ScriptedClips load(const ClipFolder& folder, std::uint64_t manifest_limit = kMiB, std::uint64_t budget = kBudget) {
  return load_scripted_speech(folder.path(), manifest_limit, budget);
}

// Turns a refusal into its message so tests can compare exact text. Only std::runtime_error is
// caught: a nlohmann::json exception derives from std::exception directly, so it passes through
// and fails the test under its own type. The "no error" result makes a missing refusal show up as
// a plain text mismatch.
std::string runtime_message(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(ScriptedClips, LoadsAVerifiedClipUnderItsKey) {
  ClipFolder folder;
  // The ramp runs from -2500 to 2499, so a loader that lost the sign or swapped the two bytes of a
  // sample would fail the comparison below.
  const auto samples = ramp_samples(5000, -2500);
  folder.add("hello.pcm", samples, "  Hello...   there ", "happy");
  folder.write_manifest();
  const ScriptedClips clips = load(folder);
  ASSERT_EQ(clips.clips.size(), 1u);
  // The key is the style, a newline and the tidied text: outer blanks go, the run of three blanks
  // becomes one, and "..." becomes the single character U+2026, bytes E2 80 A6. The lookup fails
  // if any of these steps changes.
  const auto it = clips.clips.find("happy\nHello\xE2\x80\xA6 there");
  ASSERT_NE(it, clips.clips.end());
  EXPECT_EQ(it->second, samples);
  // The total is in bytes, not samples: 5000 samples of two bytes each.
  EXPECT_EQ(clips.bytes, 10000u);
}

// Neither the manifest nor its folder is created here. The loader has to answer with an empty
// result, not with an exception.
TEST(ScriptedClips, NoManifestMeansNoClips) {
  ClipFolder folder;
  const ScriptedClips clips = load(folder);
  EXPECT_TRUE(clips.clips.empty());
  EXPECT_EQ(clips.bytes, 0u);
}

struct EnginesRow {
  const char* name;
  json engines;  // discarded: the member is left out
  // Kept apart from `engines` because a JSON null is a value with a row of its own; only this flag
  // removes the member.
  bool absent;
  int loaded;    // -1: refused with "Invalid scripted speech engines"
};

TEST(ScriptedClips, KeepsOnlyClipsMeantForPocket) {
  // Empty-like values (missing, null, false, "", 0, 0.0) skip the clip just as an empty array
  // does. Other values that are not arrays refuse the whole load, even the plain string
  // "pocket-tts", which spells the right engine.
  const std::vector<EnginesRow> rows = {
      {"pocket_among_others", json::array({"pocket-tts", "other"}), false, 1},
      {"other_engine_only", json::array({"other"}), false, 0},
      {"empty_array", json::array(), false, 0},
      {"missing_member", nullptr, true, 0},
      {"null", nullptr, false, 0},
      {"false", false, false, 0},
      {"empty_string", "", false, 0},
      {"zero", 0, false, 0},
      {"zero_point_zero", 0.0, false, 0},
      {"plain_string", "pocket-tts", false, -1},
      {"true", true, false, -1},
      {"one", 1, false, -1},
      {"object", json{{"pocket-tts", true}}, false, -1},
  };
  for (const EnginesRow& row : rows) {
    SCOPED_TRACE(row.name);
    ClipFolder folder;
    // `element` refers into the folder's manifest array, so edits made through it reach the file
    // only if they come before write_manifest().
    json& element = folder.add("a.pcm", ramp_samples(10), "Hi.", "neutral");
    if (row.absent) {
      element.erase("engines");
    } else {
      element["engines"] = row.engines;
    }
    folder.write_manifest();
    if (row.loaded < 0) {
      EXPECT_EQ(runtime_message([&] { load(folder); }), "Invalid scripted speech engines");
    } else {
      EXPECT_EQ(load(folder).clips.size(), static_cast<std::size_t>(row.loaded));
    }
  }
}

struct DamageRow {
  const char* name;
  // Runs after the intact clip is on disk and before the manifest is written, so a row can alter
  // the clip's bytes, its manifest element or both.
  std::function<void(ClipFolder&, json&)> damage;
  const char* message;
};

TEST(ScriptedClips, RefusesDamagedOrEscapingClips) {
  // Each row breaks one thing, so the message points to one check. "sub/../a.pcm" would reduce to
  // the intact clip, yet the ".." alone gets it refused.
  const std::vector<DamageRow> rows = {
      {"wrong_digest",
       [](ClipFolder&, json& e) { e["sha256"] = std::string(64, '0'); }, "Invalid cached Quorin speech"},
      {"uppercase_digest",
       [](ClipFolder&, json& e) {
         std::string d = e["sha256"];
         // The digest keeps its value and changes only its letter case, which shows that the
         // comparison is case-sensitive. The cast to unsigned char is needed because std::toupper
         // is undefined for negative values.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e["sha256"] = d;
       },
       "Invalid cached Quorin speech"},
      {"truncated_clip",
       [](ClipFolder& f, json& e) {
         // The file shrinks from 200 to 180 bytes while the element keeps the digest of the
         // 100-sample clip, so the two no longer agree.
         f.write_clip_bytes(e["file"], quorin::test::pcm_bytes(ramp_samples(90)));
       },
       "Invalid cached Quorin speech"},
      {"odd_length_clip",
       [](ClipFolder& f, json& e) {
         // Cuts the last of 200 bytes and then stores a fresh digest of the 199 left. The digest
         // matches, so only the odd length can cause the refusal.
         const std::string bytes = quorin::test::pcm_bytes(ramp_samples(100)).substr(0, 199);
         f.write_clip_bytes(e["file"], bytes);
         e["sha256"] = quorin::test::sha256_hex(bytes);
       },
       "Invalid cached Quorin speech"},
      {"missing_file", [](ClipFolder&, json& e) { e["file"] = "gone.pcm"; }, "Cannot read scripted speech asset"},
      {"absolute_path",
       [](ClipFolder& f, json& e) { e["file"] = (f.path() / "voices/quorin/a.pcm").string(); },
       "Invalid scripted speech path"},
      {"parent_path",
       [](ClipFolder& f, json& e) {
         // The file really exists, at voices/outside.pcm inside the temporary folder, and holds
         // the very samples the digest was made from. Only the path rule can refuse it.
         f.write_clip_bytes("../outside.pcm", quorin::test::pcm_bytes(ramp_samples(100)));
         e["file"] = "../outside.pcm";
       },
       "Invalid scripted speech path"},
      {"parent_inside_path", [](ClipFolder&, json& e) { e["file"] = "sub/../a.pcm"; }, "Invalid scripted speech path"},
      {"empty_path", [](ClipFolder&, json& e) { e["file"] = ""; }, "Invalid scripted speech path"},
  };
  for (const DamageRow& row : rows) {
    SCOPED_TRACE(row.name);
    ClipFolder folder;
    json& element = folder.add("a.pcm", ramp_samples(100), "Hi.", "neutral");
    row.damage(folder, element);
    folder.write_manifest();
    EXPECT_EQ(runtime_message([&] { load(folder); }), row.message);
  }
}

TEST(ScriptedClips, ManifestShapeAndMembers) {
  ClipFolder folder;
  // Valid JSON with an object at the top gets the loader's own message, while the malformed texts
  // below surface as the JSON library's exceptions.
  folder.write_manifest_text("{\"file\": \"a.pcm\"}");
  EXPECT_EQ(runtime_message([&] { load(folder); }), "Invalid scripted speech manifest");

  folder.write_manifest_text("[ // no comments\n]");
  EXPECT_THROW(load(folder), json::parse_error);
  folder.write_manifest_text("[");
  EXPECT_THROW(load(folder), json::parse_error);
  folder.write_manifest_text("[5]");
  EXPECT_THROW(load(folder), json::type_error);

  // "engines" is not in this list because a missing one skips the clip without an error, as
  // KeepsOnlyClipsMeantForPocket shows.
  for (const char* member : {"file", "sha256", "text", "style"}) {
    SCOPED_TRACE(member);
    ClipFolder partial;
    partial.add("a.pcm", ramp_samples(10), "Hi.", "neutral").erase(member);
    partial.write_manifest();
    EXPECT_THROW(load(partial), json::out_of_range);
  }
  ClipFolder typed;
  typed.add("a.pcm", ramp_samples(10), "Hi.", "neutral")["text"] = 5;
  typed.write_manifest();
  EXPECT_THROW(load(typed), json::type_error);
}

TEST(ScriptedClips, ManifestLimitIsInclusive) {
  ClipFolder folder;
  folder.add("a.pcm", ramp_samples(10), "Hi.", "neutral");
  std::string text = folder.manifest().dump();
  // Blanks after the closing bracket are valid JSON, so padding reaches the exact limit without
  // changing the content. One more blank below tips it over.
  text.append(kMiB - text.size(), ' ');
  folder.write_manifest_text(text);
  EXPECT_EQ(load(folder).clips.size(), 1u);
  folder.write_manifest_text(text + " ");
  EXPECT_EQ(runtime_message([&] { load(folder); }), "Scripted speech memory limit exceeded");
}

TEST(ScriptedClips, BudgetCountsAReplacedClipWhileItsSuccessorLoads) {
  // Two clips of 6 bytes under one key: a budget of 10 refuses the second, 12 keeps it alone.
  for (const std::uint64_t budget : {10u, 12u}) {
    SCOPED_TRACE(budget);
    ClipFolder folder;
    folder.add("first.pcm", {1, 2, 3}, "Same words.", "neutral");
    // The three blanks collapse to one, which gives this clip the same key as the first and makes
    // it the replacement.
    folder.add("second.pcm", {7, 8, 9}, "Same   words.", "neutral");
    folder.write_manifest();
    // While the second clip loads, the first still counts: 6 + 6 = 12 is over 10, although only 6
    // bytes would remain in the end.
    if (budget == 10) {
      EXPECT_EQ(runtime_message([&] { load(folder, kMiB, budget); }), "Scripted speech memory limit exceeded");
    } else {
      const ScriptedClips clips = load(folder, kMiB, budget);
      ASSERT_EQ(clips.clips.size(), 1u);
      EXPECT_EQ(clips.clips.begin()->second, (std::vector<std::int16_t>{7, 8, 9}));
      // The replaced clip's 6 bytes are taken off again after the load, so the total describes
      // only what is kept.
      EXPECT_EQ(clips.bytes, 6u);
    }
  }
  ClipFolder big;
  big.add("a.pcm", ramp_samples(8), "Hi.", "neutral");
  big.write_manifest();
  // Eight samples take 16 bytes: a budget of 15 refuses them and 16 accepts them, so this limit is
  // inclusive too.
  EXPECT_EQ(runtime_message([&] { load(big, kMiB, 15); }), "Scripted speech memory limit exceeded");
  EXPECT_EQ(load(big, kMiB, 16).bytes, 16u);
}

// Records a piece by its length and first sample, enough to tell where in the clip it began.
struct Piece {
  std::size_t size;
  std::int16_t first;
};

TEST(ScriptedClips, PlaysInPiecesUntilRefusedOrCancelled) {
  const auto samples = ramp_samples(4000);
  std::atomic<bool> cancel{false};
  std::vector<Piece> pieces;
  const auto keep = [&](std::span<const std::int16_t> s) {
    pieces.push_back({s.size(), s[0]});
    return true;
  };
  auto result = play_clip(samples.data(), samples.size(), keep, cancel);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size, 1920u);
  EXPECT_EQ(pieces[1].size, 1920u);
  EXPECT_EQ(pieces[2].size, 160u);
  // The ramp makes the value reveal the position: sample 3840 = 2 * 1920 is where the third piece
  // must start, with nothing skipped or repeated.
  EXPECT_EQ(pieces[2].first, samples[3840]);
  EXPECT_EQ(result.samples, 4000);
  EXPECT_EQ(result.chunks, 3);
  EXPECT_FALSE(result.stopped);

  pieces.clear();
  const auto refuse = [&](std::span<const std::int16_t> s) {
    pieces.push_back({s.size(), s[0]});
    return false;
  };
  result = play_clip(samples.data(), samples.size(), refuse, cancel);
  EXPECT_EQ(pieces.size(), 1u);
  // The consumer did see 1920 samples, but a piece it refuses is not counted as played.
  EXPECT_EQ(result.samples, 0);
  EXPECT_EQ(result.chunks, 0);
  EXPECT_TRUE(result.stopped);

  pieces.clear();
  const auto cancel_after_first = [&](std::span<const std::int16_t> s) {
    pieces.push_back({s.size(), s[0]});
    // The flag is raised inside the call while the piece is accepted, so that piece counts in full
    // and playback ends before the second one.
    cancel = true;
    return true;
  };
  result = play_clip(samples.data(), samples.size(), cancel_after_first, cancel);
  EXPECT_EQ(pieces.size(), 1u);
  EXPECT_EQ(result.samples, 1920);
  EXPECT_EQ(result.chunks, 1);
  EXPECT_TRUE(result.stopped);

  // An empty clip answers the cancel flag as it stands.
  result = play_clip(samples.data(), 0, keep, cancel);
  EXPECT_TRUE(result.stopped);
  cancel = false;
  result = play_clip(samples.data(), 0, keep, cancel);
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(result.chunks, 0);

  // Needs its own try block because std::invalid_argument is a std::logic_error, which
  // runtime_message does not catch. Without ADD_FAILURE a call that returned normally would pass
  // unnoticed.
  try {
    play_clip(samples.data(), samples.size(), nullptr, cancel);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Missing scripted audio consumer");
  }
}

}  // namespace
