/*
 * Exercises the removal of downloaded model files on a throwaway folder tree: measuring, deleting,
 * the size texts, the lock that reveals another running copy, and the menu action that joins them.
 * One fixture method lays out the tree, and the expected sizes and survivors follow from it. The
 * action tests answer alerts from a script, pass in hooks that count their calls, and pump the
 * main queue until the terminate hook has run. The last test also depends on the order in which
 * the managed names are deleted.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app/main_queue.h"
#include "app/model_removal.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/scripted_windows.h"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;

using test::TempFolder;
using test::write_file;

class Removal : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration.
  TempFolder temp;
  fs::path support = temp.path() / "data/QuorinNativePreview";
  fs::path outside = temp.path() / "outside";

  // Downloads of both profiles and their staging folders, links that must not be followed,
  // and the companion's saved state beside them.
  void lay_out() {
    // The regular files under managed names add up to 100 + 200 + 50 + 7 = 357 bytes. The 100'000
    // bytes behind the links are far more, so following even one link would show in the sum.
    write_file(support / "models/asr/a.bin", std::string(100, 'a'));
    write_file(support / "models/pocket/b.bin", std::string(200, 'b'));
    write_file(support / "models-e4b-gguf.partial/c.bin", std::string(50, 'c'));
    write_file(support / "models.partial", std::string(7, 'p'));  // a file under a managed name
    write_file(outside / "big.bin", std::string(100'000, 'x'));
    // The links need support/models, which the writes above have made. create_symlink throws if
    // the link already exists, so the tree must be deleted before it is laid out again.
    fs::create_symlink(outside / "big.bin", support / "models/linked.bin");
    fs::create_symlink(outside, support / "models/linked-folder");
    fs::create_symlink(outside, support / "models-e4b-mlx");
    write_file(support / "life.json", "{}");
    write_file(support / "personality.json", "{}");
    write_file(support / "memories.json", "[]");
    write_file(support / "images/1.jpg", "jpg");
  }

  void expect_saved_state_kept() {
    EXPECT_TRUE(fs::exists(support / "life.json"));
    EXPECT_TRUE(fs::exists(support / "personality.json"));
    EXPECT_TRUE(fs::exists(support / "memories.json"));
    EXPECT_TRUE(fs::exists(support / "images/1.jpg"));
    // Checking the size as well as the presence shows that the links' target was neither deleted
    // nor cut short.
    EXPECT_EQ(test::read_file(outside / "big.bin").size(), 100'000u);
  }
};

// The order counts too: the test of an unfinished cleanup expects the names before the stuck one
// to be gone and the later ones to remain.
TEST_F(Removal, SixNamesOfThisPlatform) {
  EXPECT_EQ(model_folder_names(),
            (std::vector<std::string_view>{"models", "models.partial", "models-e4b-gguf",
                                           "models-e4b-gguf.partial", "models-e4b-mlx",
                                           "models-e4b-mlx.partial"}));
}

TEST_F(Removal, MeasuredWithoutFollowingLinks) {
  // Nothing exists at the support path yet: an absent folder measures as zero bytes in zero names
  // and does not throw.
  EXPECT_EQ(measure_downloaded_models(support), (std::pair<std::uint64_t, std::size_t>{0, 0}));
  lay_out();
  // models, models.partial, models-e4b-gguf.partial and the link models-e4b-mlx.
  EXPECT_EQ(measure_downloaded_models(support), (std::pair<std::uint64_t, std::size_t>{357, 4}));
}

// A link is refused even when it leads to a real folder, so neither measuring nor removing acts on
// a tree that lives elsewhere.
TEST_F(Removal, SupportFolderThatIsNotAFolder) {
  const char* text = "The Quorin support folder is not a regular directory. No downloads were removed.";
  write_file(temp.path() / "a-file", "x");
  fs::create_directories(temp.path() / "real");
  write_file(temp.path() / "real/models/x.bin", "x");
  fs::create_symlink(temp.path() / "real", temp.path() / "a-link");
  for (const char* name : {"a-file", "a-link"}) {
    SCOPED_TRACE(name);
    try {
      measure_downloaded_models(temp.path() / name);
      // Reached when the call returns instead of throwing, which would otherwise let the row pass
      // unnoticed.
      ADD_FAILURE() << "measured";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), text);
    }
    EXPECT_THROW(remove_downloaded_models(temp.path() / name), std::runtime_error);
  }
  EXPECT_TRUE(fs::exists(temp.path() / "real/models/x.bin"));
  // An absent folder means there is nothing to do, unlike a path of the wrong kind.
  EXPECT_NO_THROW(remove_downloaded_models(temp.path() / "absent"));
}

TEST_F(Removal, RemovesTheSixNamesAndKeepsEverythingElse) {
  lay_out();
  remove_downloaded_models(support);
  // symlink_status looks at the link itself. Plain exists would follow models-e4b-mlx and report a
  // dangling link as gone.
  for (std::string_view name : model_folder_names())
    EXPECT_FALSE(fs::exists(fs::symlink_status(support / name))) << name;
  expect_saved_state_kept();
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(Removal, ByteCountsAsTheConfirmationShowsThem) {
  // Units step by 1000, not 1024, and KB has no decimals: 1'499 bytes is 1.499 KB and shows as 1
  // KB. Larger units keep some: 12'340'000'000 / 1'000'000'000 gives 12.34 GB.
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "Zero KB"},          {1, "1 byte"},           {999, "999 bytes"},
      {1000, "1 KB"},          {1499, "1 KB"},          {999'499, "999 KB"},
      {1'500'000, "1.5 MB"},   {12'340'000'000, "12.34 GB"}, {3'210'000'000'000, "3.21 TB"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(byte_count_text(bytes), text) << bytes;
}

// The other copy has to be a real process, because fcntl record locks belong to a process and do
// not conflict within one. Its lock is a shared read lock, so both copies can hold the file at
// once.
TEST_F(Removal, InstanceLockSeesOnlyOtherCopies) {
  const fs::path file = instance_lock_file(support);
  InstanceLock mine(file);
  ASSERT_TRUE(mine.held());
  EXPECT_FALSE(mine.another_copy_running());
  {
    InstanceLock second_in_this_process(file);
    EXPECT_FALSE(mine.another_copy_running());
  }
  {
    test::OtherCopy other(file);
    ASSERT_TRUE(other.held());
    EXPECT_TRUE(mine.another_copy_running());
  }
  // The destructor of OtherCopy waits for its child to exit, so the child's lock is already
  // released here.
  EXPECT_FALSE(mine.another_copy_running());
}

// A core that notes whether the model files were still there when it went.
struct WatchedCore : Core {
  fs::path probe;
  // Shared with the test, which reads it after the core is gone. It must be set before the core is
  // destroyed, and the optional stays empty if that never happens.
  std::shared_ptr<std::optional<bool>> files_present_at_destruction;
  ~WatchedCore() override { *files_present_at_destruction = fs::exists(probe); }
  std::string origin() const override { return "http://127.0.0.1:1"; }
  std::string voice_url() const override { return "ws://127.0.0.1:1/ws/quorin?token=t"; }
};

struct ActionRow {
  const char* name;
  bool lay_out;
  bool support_is_file;
  bool other_copy_before;
  bool other_copy_during_dialog;
  // Button indexes, taken in order: 0 is Cancel and 1 is Remove Models and Quit. An empty list
  // leaves the alert without an answer, which must count as a refusal.
  std::vector<int> answers;
  bool started;
  std::vector<std::string> messages;  // of every alert shown, in order
};

TEST_F(Removal, MenuAction) {
  const ActionRow rows[] = {
      {"confirmed", true, false, false, false, {1}, true,
       {"Remove downloaded models?"}},
      {"cancelled", true, false, false, false, {0}, false, {"Remove downloaded models?"}},
      {"unanswered", true, false, false, false, {}, false, {"Remove downloaded models?"}},
      {"nothing_to_remove", false, false, false, false, {}, false,
       {"No downloaded models to remove"}},
      {"cannot_inspect", false, true, false, false, {}, false,
       {"Could not inspect downloaded models"}},
      {"other_copy_running", true, false, true, false, {}, false,
       {"Quit the other copy of Quorin first"}},
      {"other_copy_started_meanwhile", true, false, false, true, {1}, false,
       {"Remove downloaded models?", "Quit the other copy of Quorin first"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a clean tree. Without this, lay_out would throw on links left by the
    // row before.
    fs::remove_all(temp.path() / "data");
    fs::remove_all(outside);
    if (row.lay_out) lay_out();
    if (row.support_is_file) write_file(support, "not a folder");
    if (!row.lay_out && !row.support_is_file) write_file(support / "life.json", "{}");
    const fs::path lock_file = temp.path() / "lock/running.lock";
    InstanceLock running(lock_file);
    // Optional, since the copy may start before the action, during the dialog or not at all. It
    // lives until the end of the row.
    std::optional<test::OtherCopy> other;
    if (row.other_copy_before) other.emplace(lock_file);

    test::ScriptedWindows windows;
    windows.answers.assign(row.answers.begin(), row.answers.end());
    windows.on_alert = [&](const Alert& alert) {
      // Runs before the scripted answer is returned, so the other copy already holds the lock when
      // the action proceeds. The action must therefore look for copies again after the
      // confirmation.
      if (row.other_copy_during_dialog && alert.message == "Remove downloaded models?")
        other.emplace(lock_file);
    };
    auto present = std::make_shared<std::optional<bool>>();
    int stopped = 0, ended = 0, terminated = 0;
    ModelRemovalHooks hooks;
    hooks.stop_companion = [&]() -> std::unique_ptr<Core> {
      ++stopped;
      auto core = std::make_unique<WatchedCore>();
      core->probe = support / "models/asr/a.bin";
      core->files_present_at_destruction = present;
      return core;
    };
    hooks.removal_ended = [&] { ++ended; };
    hooks.terminate = [&] {
      // Quitting comes after the end of the removal has been announced.
      EXPECT_EQ(ended, 1);
      ++terminated;
    };

    const bool started = remove_downloaded_models_action(windows, running, support, hooks);
    EXPECT_EQ(started, row.started);
    // The hooks refer to this row's local variables, so a started removal must reach terminate
    // before the row ends.
    if (started) ASSERT_TRUE(pump_main_until([&] { return terminated > 0; }, 10));
    std::vector<std::string> messages;
    for (const auto& alert : windows.alerts) messages.push_back(alert.message);
    EXPECT_EQ(messages, row.messages);
    // The companion is left running unless the removal really goes ahead.
    EXPECT_EQ(stopped, row.started ? 1 : 0);
    if (row.started) {
      // Fails both when the core was never destroyed (empty) and when the files were deleted while
      // it still existed (false).
      EXPECT_EQ(*present, std::optional<bool>(true));
      EXPECT_FALSE(fs::exists(support / "models"));
      expect_saved_state_kept();
      EXPECT_EQ(windows.alerts.size(), 1u);  // no failure notice
    } else if (row.lay_out) {
      EXPECT_TRUE(fs::exists(support / "models/asr/a.bin"));
    }
    if (!windows.alerts.empty() && windows.alerts[0].message == "Remove downloaded models?") {
      EXPECT_EQ(windows.alerts[0].buttons,
                (std::vector<std::string>{"Cancel", "Remove Models and Quit"}));
      // rfind with position 0 can match at the start alone, so this is a prefix test. The 357
      // bytes are those of lay_out, with links adding nothing.
      EXPECT_EQ(windows.alerts[0].informative.rfind("About 357 bytes of downloaded files will be "
                                                    "permanently deleted",
                                                    0),
                0u);
    }
  }
}

TEST_F(Removal, CleanupThatCannotFinishSaysSoAndStillQuits) {
  lay_out();
  const fs::path stuck = support / "models-e4b-gguf.partial/c.bin";
  // Setting the flag can be refused, depending on the file system and privileges, in which case
  // the failure cannot be staged.
  if (!test::set_immutable(stuck, true)) GTEST_SKIP() << "no immutable files here";
  test::ScriptedWindows windows;
  // One answer for two alerts: the failure notice gets none, and the program must quit all the
  // same.
  windows.answers = {1};
  int ended = 0, terminated = 0;
  ModelRemovalHooks hooks;
  hooks.removal_ended = [&] { ++ended; };
  hooks.terminate = [&] { ++terminated; };
  const InstanceLock running(temp.path() / "running.lock");
  const bool started = remove_downloaded_models_action(windows, running, support, hooks);
  // Kept in a variable instead of asserted at once, because an ASSERT would return before the flag
  // is cleared and the temporary folder could not be deleted.
  const bool done = started && pump_main_until([&] { return terminated > 0; }, 10);
  test::set_immutable(stuck, false);
  ASSERT_TRUE(done);
  EXPECT_EQ(ended, 1);
  ASSERT_EQ(windows.alerts.size(), 2u);
  EXPECT_EQ(windows.alerts[1].message, "Model cleanup did not finish");
  EXPECT_EQ(windows.alerts[1].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(windows.alerts[1].informative.rfind("Some downloaded files could not be removed.", 0), 0u);
  // Names before the one that failed are gone; it and the later ones stay.
  EXPECT_FALSE(fs::exists(support / "models"));
  EXPECT_FALSE(fs::exists(support / "models.partial"));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_TRUE(fs::exists(fs::symlink_status(support / "models-e4b-mlx")));
  expect_saved_state_kept();
}

}  // namespace
}  // namespace quorin::app
