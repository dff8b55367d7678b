// The shell's rules apart from the toolkit: window arithmetic, the memory check, the web
// view's policies and bridge messages, settings on disk, update guards and progress texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

#include "app/gtk_windows.h"
#include "app/jar_geometry.h"
#include "app/memory_check.h"
#include "app/shell_settings.h"
#include "app/update_checks.h"
#include "app/web_bridge_rules.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/scripted_windows.h"

namespace quorin::app {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// Memory figures are in bytes, while the meminfo lines count kB, so 16 << 20 kB in a sample text
// is the same amount as 16 * kGiB here.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A window wider than 1.15 times the compact width shrinks to the compact size. A compact one goes
// back to the remembered frame or, with none held, grows to 85 percent of the screen and is
// centred. On 1440 by 875 that growth gives 1224 by 743.75 at x = (1440 - 1224) / 2 = 108 and y =
// (875 - 743.75) / 2 = 65.625. The y axis points up, so keeping the top edge means changing y when
// the height changes.
TEST(JarGeometry, DragBarDoubleClickRows) {
  struct Row {
    const char* name;
    Frame window;
    double min_w, min_h;
    Frame visible;
    // What is remembered before the click. An empty value holds no frame, so a compact window has
    // nothing to go back to and must grow instead.
    RestoreFrame memory;
    Frame expected;
    // Whether a frame is held after the click. Shrinking stores one; restoring uses it up, and
    // growing leaves none.
    bool remembers;
  };
  const Frame screen{0, 0, 1440, 875};
  // The clamped row starts with its centre at 200 and its top at 1300. The compact frame would
  // then sit at x = -30, y = 780, and is pushed to x = 0 and y = 875 - 520 = 355. In the last row
  // the minimum of 600 by 700 replaces the compact 460 by 520, so the limit becomes 1.15 × 600 =
  // 690 and a width of 700 still shrinks.
  const Row rows[] = {
      // 600 > 1.15 × 460: compact, same top edge (y + h) and horizontal centre.
      {"large_shrinks", {100, 100, 600, 700}, 390, 440, screen, {}, {170, 280, 460, 520}, true},
      {"compact_restores", {170, 280, 460, 520}, 390, 440, screen, {{100, 100, 600, 700}, true},
       {100, 100, 600, 700}, false},
      {"compact_grows_to_85_percent", {10, 10, 500, 560}, 390, 440, screen, {},
       {108, 65.625, 1224, 743.75}, false},
      {"growth_capped_at_1600_by_1000", {0, 0, 500, 560}, 390, 440, {0, 0, 3000, 2000}, {},
       {700, 500, 1600, 1000}, false},
      {"minimum_size_wins_over_85_percent", {0, 0, 400, 450}, 390, 440, {0, 0, 400, 450}, {},
       {5, 5, 390, 440}, false},
      {"shrunk_frame_clamped_to_screen", {-300, 600, 1000, 700}, 390, 440, screen, {},
       {0, 355, 460, 520}, true},
      {"larger_minimum_raises_compact_size", {0, 0, 700, 800}, 600, 700, screen, {},
       {50, 100, 600, 700}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The call changes the memory it is given, so each row works on its own copy and the table
    // stays constant.
    RestoreFrame memory = row.memory;
    const Frame got = drag_bar_double_click(row.window, row.min_w, row.min_h, row.visible, memory);
    EXPECT_DOUBLE_EQ(got.x, row.expected.x);
    EXPECT_DOUBLE_EQ(got.y, row.expected.y);
    EXPECT_DOUBLE_EQ(got.width, row.expected.width);
    EXPECT_DOUBLE_EQ(got.height, row.expected.height);
    EXPECT_EQ(memory.held, row.remembers);
    // The remembered frame must be the window as it was before shrinking, not the compact result,
    // or a second double click would restore the wrong size.
    if (row.remembers) EXPECT_EQ(memory.frame, row.window);
  }
}

// One memory is carried through both calls, as in a running window. The start frame has its centre
// at 600 and its top at 820, so the compact frame is at 370, 300; the second call must return the
// start frame exactly and empty the memory.
TEST(JarGeometry, DoubleClickTwiceComesBack) {
  RestoreFrame memory;
  const Frame screen{0, 0, 1440, 875};
  const Frame start{300, 120, 600, 700};
  const Frame compact = drag_bar_double_click(start, 390, 440, screen, memory);
  EXPECT_EQ(compact.width, 460);
  EXPECT_EQ(drag_bar_double_click(compact, 390, 440, screen, memory), start);
  EXPECT_FALSE(memory.held);
}

TEST(JarGeometry, LevelDotAndCaptionRows) {
  struct DotRow {
    const char* name;
    double level;
    bool active;
    double alpha;
    Frame oval;  // inside bounds (0, 0, 14, 14)
  };
  const DotRow dots[] = {
      {"silent_inactive", 0, false, 0.18, {4.25, 4.25, 5.5, 5.5}},
      {"silent_active", 0, true, 0.45, {4.25, 4.25, 5.5, 5.5}},
      {"full_active", 1, true, 1.0, {2, 2, 10, 10}},
      {"half_inactive", 0.5, false, 0.455, {3.125, 3.125, 7.75, 7.75}},
  };
  for (const DotRow& row : dots) {
    SCOPED_TRACE(row.name);
    // The tolerance absorbs binary rounding: decimal fractions such as 0.18 and 0.455 have no
    // exact double.
    EXPECT_NEAR(level_dot_alpha(row.level, row.active), row.alpha, 1e-12);
    const Frame oval = level_dot_oval({0, 0, 14, 14}, row.level);
    EXPECT_NEAR(oval.x, row.oval.x, 1e-12);
    EXPECT_NEAR(oval.width, row.oval.width, 1e-12);
    EXPECT_NEAR(oval.y, row.oval.y, 1e-12);
    EXPECT_NEAR(oval.height, row.oval.height, 1e-12);
  }
  // The caption is the text plus 52, raised to at least 120 and then cut to 70 percent of the
  // container. The cut comes last, so a container of 100 gives 70 although that is below the 120
  // floor.
  struct WidthRow {
    const char* name;
    double container, text, width;
  };
  const WidthRow widths[] = {
      {"short_text_at_least_120", 1000, 10, 120},
      {"text_plus_52", 1000, 200, 252},
      {"never_wider_than_70_percent", 1000, 900, 700},
      {"narrow_container_under_120", 100, 10, 70},
  };
  for (const WidthRow& row : widths) {
    SCOPED_TRACE(row.name);
    EXPECT_DOUBLE_EQ(hearing_caption_width(row.container, row.text), row.width);
  }
}

// A saved position is kept only if the whole window fits inside a single screen. Otherwise the
// window goes to the top right of the first screen, 12 in from its edges: x = 1440 - 460 - 12 =
// 968 and y = 875 - 520 - 12 = 343. A window too big for that inset is cut to 1440 - 24 = 1416 by
// 875 - 24 = 851.
TEST(JarGeometry, PlacementRows) {
  struct Row {
    const char* name;
    std::vector<Frame> screens;
    double w, h, x, y;
    // Asks for the top right corner even when the saved position would fit.
    bool reset;
    // Empty means there is no screen to place the window on, so the caller gets no frame at all
    // rather than a made-up one.
    std::optional<Frame> expected;
  };
  const std::vector<Frame> one{{0, 0, 1440, 875}};
  // The screens touch at x = 1440. A window from 1300 to 1760 is fully visible across the pair,
  // yet neither screen contains it alone, so it counts as off screen.
  const std::vector<Frame> two{{0, 0, 1440, 875}, {1440, 0, 1920, 1080}};
  const Row rows[] = {
      {"inside_stays", one, 460, 520, 100, 200, false, Frame{100, 200, 460, 520}},
      {"partly_off_goes_top_right", one, 460, 520, 1200, 200, false, Frame{968, 343, 460, 520}},
      {"reset_goes_top_right", one, 460, 520, 100, 200, true, Frame{968, 343, 460, 520}},
      {"inside_second_screen_stays", two, 460, 520, 2000, 100, false, Frame{2000, 100, 460, 520}},
      {"across_two_screens_is_off", two, 460, 520, 1300, 100, false, Frame{968, 343, 460, 520}},
      {"larger_than_inset_is_shrunk", one, 2000, 1000, 0, 0, false, Frame{12, 12, 1416, 851}},
      {"no_screens_no_change", {}, 460, 520, 0, 0, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(place_window(row.screens, 0, row.w, row.h, row.x, row.y, row.reset), row.expected);
  }
}

TEST(ShellTexts, LabelsAndStatusRows) {
  // Seconds are cut, not rounded: 6.9 shows as 6s, and 4.999 still gets the first text. NaN
  // compares false with everything, so the row pins it to the first text and keeps it out of the
  // counter.
  const std::pair<double, const char*> labels[] = {
      {0, "the beast is being bound\u2026"},
      {4.999, "the beast is being bound\u2026"},
      {5, "waking the voice and the brain\u2026 5s"},
      {6.9, "waking the voice and the brain\u2026 6s"},
      {std::numeric_limits<double>::quiet_NaN(), "the beast is being bound\u2026"},
  };
  for (const auto& [seconds, text] : labels) EXPECT_EQ(binding_label_text(seconds), text) << seconds;
  // A state the code does not know must read as off, so an unexpected word from the page never
  // claims that the microphone is on.
  const std::pair<const char*, const char*> states[] = {
      {"on", "Microphone on"},          {"muted", "Microphone off \u2014 muted"},
      {"paused", "Microphone paused"},  {"disconnected", "Microphone offline"},
      {"off", "Microphone off"},        {"whatever", "Microphone off"},
  };
  for (const auto& [state, text] : states) EXPECT_EQ(microphone_status_text(state), text) << state;

  // The first three figures are bytes done, bytes in total and bytes per second, shown in decimal
  // units. With 90,000,000 bytes left at 1,000,000 a second, 90 seconds remain, which is 1.5
  // minutes and is shown as 2. With 500,000 bytes left only half a second remains, so the time is
  // dropped. A speed of zero must also drop it, as there is nothing to divide by.
  struct ProgressRow {
    const char* name;
    ModelInstallProgress progress;
    const char* text;
  };
  const ProgressRow progress[] = {
      {"no_total_changes_nothing", {5, 0, 1e6, ""}, ""},
      {"speed_zero_no_time_left", {1'000'000'000, 4'000'000'000, 0, ""},
       "1.00 of 4.00 GB \u00b7 0.0 MB/s"},
      {"under_a_second_left_no_suffix", {3'999'500'000, 4'000'000'000, 1e6, ""},
       "4.00 of 4.00 GB \u00b7 1.0 MB/s"},
      {"ninety_seconds_is_about_2_min", {0, 90'000'000, 1e6, ""},
       "0.00 of 0.09 GB \u00b7 1.0 MB/s \u00b7 about 2 min left"},
  };
  for (const ProgressRow& row : progress) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(first_run_status_text(row.progress), row.text);
  }
}

// Builds the lines the parser needs, in kB as the kernel writes them. The file pages are split
// over two lines, and the second takes the remainder so that an odd count loses nothing: 5 becomes
// 2 and 3.
std::string meminfo(std::uint64_t total_kb, std::uint64_t free_kb, std::uint64_t file_kb,
                    std::uint64_t reclaim_kb) {
  return "MemTotal:       " + std::to_string(total_kb) + " kB\nMemFree:        " +
         std::to_string(free_kb) + " kB\nActive(file):   " + std::to_string(file_kb / 2) +
         " kB\nInactive(file): " + std::to_string(file_kb - file_kb / 2) +
         " kB\nSReclaimable:   " + std::to_string(reclaim_kb) + " kB\n";
}

TEST(MemoryCheck, FiguresFromMeminfo) {
  // Available memory is the sum of free, both file counts and reclaimable slab: 4 + 2 + 1 = 7 GiB
  // of the 16 installed.
  const MemoryFigures figures = memory_figures_from(meminfo(16 << 20, 4 << 20, 2 << 20, 1 << 20), 4096);
  EXPECT_TRUE(figures.measured);
  EXPECT_EQ(figures.installed, 16 * kGiB);
  EXPECT_EQ(figures.available, 7 * kGiB);
  // The counts never exceed the installed pages, whatever the lines claim.
  const MemoryFigures capped = memory_figures_from(meminfo(1 << 20, 1 << 20, 1 << 20, 1 << 20), 4096);
  EXPECT_EQ(capped.available, capped.installed);
  // From here on the input cannot be used: a page size of zero, a total of zero, missing lines,
  // then text with no figures. Each must come back as not measured, because a plain zero would
  // look like a machine that is out of memory.
  EXPECT_FALSE(memory_figures_from(meminfo(1 << 20, 1, 1, 1), 0).measured);
  EXPECT_FALSE(memory_figures_from(meminfo(0, 1, 1, 1), 4096).measured);
  EXPECT_FALSE(memory_figures_from("MemTotal: 100 kB\n", 4096).measured);
  EXPECT_FALSE(memory_figures_from("garbage", 4096).measured);
  // This reads the real figures of the running system, or of the file named by the variable if it
  // is set, so it needs one of the two to be readable.
  EXPECT_TRUE(measure_memory().measured);
}

// The file QUORIN_MEMINFO names gives the program its figures in place of the machine's, and
// the rule of the alerts holds on them as on the machine's own.
TEST(MemoryCheck, TheNamedFileGivesTheFigures) {
  struct Row {
    const char* name;
    std::optional<std::string> meminfo;  // none: the variable names a file that is not there
    bool measured;
    std::uint64_t installed, available;
    const char* message;  // "" for no alert
  };
  // The installed and available columns follow from the sample text: 40 + 4 + 1 = 45 GiB, 9 + 1 =
  // 10 and 2 + 1 + 1 = 4. A file that is absent or damaged gives zeros and the alert about a
  // failed check; it must not fall back to the machine's own figures.
  const Row rows[] = {
      {"ample", meminfo(64 << 20, 40 << 20, 4 << 20, 1 << 20), true, 64 * kGiB, 45 * kGiB, ""},
      {"warning", meminfo(16 << 20, 9 << 20, 1 << 20, 0), true, 16 * kGiB, 10 * kGiB, "Quorin may run slowly"},
      {"too_little", meminfo(32 << 20, 2 << 20, 1 << 20, 1 << 20), true, 32 * kGiB, 4 * kGiB,
       "Not enough memory to wake Quorin"},
      {"no_file", std::nullopt, false, 0, 0, "Quorin couldn\u2019t check available memory"},
      {"damaged", std::string("MemTotal: lots\n"), false, 0, 0, "Quorin couldn\u2019t check available memory"},
  };
  TempFolder temp;
  const char* before = std::getenv(kMeminfoVariable);
  // Copied into a string at once, because the pointer from getenv may stop being valid when setenv
  // changes the same variable below.
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = temp.path() / row.name;
    // A row without text writes nothing, so the variable then names a path that does not exist.
    if (row.meminfo) test::write_file(file, *row.meminfo);
    ::setenv(kMeminfoVariable, file.c_str(), 1);
    const MemoryFigures figures = measure_memory();
    EXPECT_EQ(figures.measured, row.measured);
    EXPECT_EQ(figures.installed, row.installed);
    EXPECT_EQ(figures.available, row.available);
    const auto alert = memory_alert(figures, 1, false);
    EXPECT_EQ(alert ? alert->message : std::string(), row.message);
  }
  // Set but empty, it is as if unset: the machine's own figures.
  ::setenv(kMeminfoVariable, "", 1);
  // The first line of /proc/meminfo is MemTotal. It is joined below with zero counts for the other
  // lines, since the parser refuses a text that lacks them.
  std::ifstream in("/proc/meminfo");
  std::string line;
  std::getline(in, line);
  const MemoryFigures own = measure_memory();
  EXPECT_TRUE(own.measured);
  // Only the installed amount is compared. The available amount moves between two reads of a live
  // system, so comparing it would fail at random.
  EXPECT_EQ(own.installed, memory_figures_from(line + "\nMemFree: 0 kB\nActive(file): 0 kB\nInactive(file): 0 kB\n", 4096).installed);
  // Puts the environment back as it was, telling unset from set, because later tests in the same
  // process read the same variable.
  if (kept) ::setenv(kMeminfoVariable, kept->c_str(), 1);
  else ::unsetenv(kMeminfoVariable);
}

// Below 8 GiB available the start is refused, and exactly 8 GiB only warns. Above that, a warning
// still comes when available memory is short or when no more than 16 GiB is installed: 12 GiB
// available warns on exactly 16 GiB and is quiet with one byte more.
TEST(MemoryCheck, AlertRows) {
  struct Row {
    const char* name;
    MemoryFigures figures;
    // Selects the advice in the text: 1 speaks of around 12 GB in use, 0 of the smaller E4B model.
    int profile;
    bool first_run;
    const char* message;  // "" for no alert
    // A part of the longer text that must appear, so the rest of its wording can change without
    // breaking the row.
    std::string informative_has;
  };
  const std::uint64_t page = 4096;
  // The shown figure is cut to two decimals, so 9.999 GiB reads 9.99 GB. Rounding would show
  // 10.00, and in the same way could show an amount just under 8 GiB as 8.00 in the very alert
  // that refuses it.
  const Row rows[] = {
      {"unmeasured", {false, 0, 0}, 1, false, "Quorin couldn\u2019t check available memory",
       "at least 8 GB of available RAM"},
      {"exactly_8_gib_passes_minimum", {true, 32 * kGiB, 8 * kGiB}, 1, false,
       "Quorin may run slowly", "Estimated available RAM: 8.00 GB"},
      {"one_page_under_8_gib_refused", {true, 32 * kGiB, 8 * kGiB - page}, 1, false,
       "Not enough memory to wake Quorin", "At least 8 GB must be available"},
      {"12_gib_on_exactly_16_warns", {true, 16 * kGiB, 12 * kGiB}, 1, false,
       "Quorin may run slowly", "Installed memory: 16 GB."},
      {"12_gib_on_16_plus_one_byte_quiet", {true, 16 * kGiB + 1, 12 * kGiB}, 1, false, "", ""},
      {"shown_cut_not_rounded", {true, 32 * kGiB, static_cast<std::uint64_t>(9.999 * kGiB)}, 1,
       false, "Quorin may run slowly", "Estimated available RAM: 9.99 GB"},
      {"full_profile_advice", {true, 16 * kGiB, 10 * kGiB}, 1, false, "Quorin may run slowly",
       "Quorin can use around 12 GB of memory"},
      {"e4b_profile_advice", {true, 16 * kGiB, 10 * kGiB}, 0, false, "Quorin may run slowly",
       "This Mac will use the smaller E4B model"},
      {"first_run_suffix", {true, 16 * kGiB, 10 * kGiB}, 0, true, "Quorin may run slowly",
       "\n\nThis check runs before starting or resuming the large model download."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto alert = memory_alert(row.figures, row.profile, row.first_run);
    // An empty message means no alert is expected; the row ends here because there is nothing to
    // look into.
    if (row.message[0] == '\0') {
      EXPECT_FALSE(alert.has_value());
      continue;
    }
    // ASSERT leaves the test on failure, which keeps the lines below from reading an empty
    // optional. The rows after a failed one are then not run.
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->message, row.message);
    EXPECT_NE(alert->informative.find(row.informative_has), std::string::npos) << alert->informative;
    // The sentence about the model download belongs to the first run only, so it must be absent
    // from the other alerts.
    if (!row.first_run) EXPECT_EQ(alert->informative.find("This check runs"), std::string::npos);
  }
}

TEST(MemoryCheck, AnswersFollowTheButtons) {
  struct Row {
    const char* name;
    MemoryFigures figures;
    // The button the scripted user picks, by position: 0 continues and 1 quits. Closing the alert
    // without an answer counts as a refusal.
    int answer;
    bool proceeds;
    std::size_t alerts;
  };
  // Only a warning lets the answer decide. With 2 GiB available or no measurement, the result is
  // false even though the answer is 0, the same value that continues past a warning.
  const Row rows[] = {
      {"quiet_proceeds", {true, 32 * kGiB, 20 * kGiB}, 0, true, 0},
      {"warning_continue", {true, 16 * kGiB, 10 * kGiB}, 0, true, 1},
      {"warning_quit", {true, 16 * kGiB, 10 * kGiB}, 1, false, 1},
      {"warning_unanswered", {true, 16 * kGiB, 10 * kGiB}, ShellWindows::kNoAnswer, false, 1},
      {"too_little_refuses_whatever_is_chosen", {true, 16 * kGiB, 2 * kGiB}, 0, false, 1},
      {"unmeasured_refuses", {false, 0, 0}, 0, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScriptedWindows windows;
    // The windows are new for each row, so the recorded alerts start at none and the count belongs
    // to this row alone.
    windows.answers = {row.answer};
    EXPECT_EQ(confirm_memory_headroom(windows, row.figures, 1, false), row.proceeds);
    EXPECT_EQ(windows.alerts.size(), row.alerts);
  }
}

// The page may go only to its own origin: scheme, host and port must all match, while path, query
// and fragment are free. The name localhost does not stand in for 127.0.0.1. An allowed origin
// without an explicit port matches nothing, and an empty one, as before start-up, refuses all of
// these URLs.
TEST(WebPolicy, NavigationRows) {
  const std::string origin = "http://127.0.0.1:41234";
  struct Row {
    const char* name;
    std::string allowed, url;
    bool expected;
  };
  const Row rows[] = {
      {"jar_page", origin, origin + "/face/", true},
      {"reload_with_query", origin, origin + "/face/?x=1#y", true},
      {"game_page", origin, origin + "/game/escape.html", true},
      {"other_port", origin, "http://127.0.0.1:41235/face/", false},
      {"other_host", origin, "http://localhost:41234/face/", false},
      {"other_scheme", origin, "https://127.0.0.1:41234/face/", false},
      {"no_port_never_matches", "http://127.0.0.1", "http://127.0.0.1/face/", false},
      {"outside_world", origin, "https://example.org/", false},
      {"about_blank", origin, "about:blank", false},
      {"before_start_up", "", origin + "/face/", false},
      {"garbage", origin, "::::", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(navigation_allowed(row.allowed, row.url), row.expected);
  }
}

TEST(WebPolicy, MediaCaptureRows) {
  const std::string origin = "http://127.0.0.1:41234";
  struct Row {
    const char* name;
    std::string allowed;
    // After the URL come four flags: asked by the main frame, then microphone, camera and screen.
    CaptureRequest request;
    bool expected;
  };
  // Capture is granted for the microphone alone. Adding the camera turns the whole request down
  // rather than granting part of it, and a request that names no device is denied too. The first
  // row is the model; most of the others change one thing in it.
  const Row rows[] = {
      {"microphone_from_jar", origin, {origin + "/face/", true, true, false, false}, true},
      {"camera_denied", origin, {origin + "/face/", true, false, true, false}, false},
      {"camera_with_microphone_denied", origin, {origin + "/face/", true, true, true, false}, false},
      {"screen_denied", origin, {origin + "/face/", true, false, false, true}, false},
      {"nothing_asked_denied", origin, {origin + "/face/", true, false, false, false}, false},
      {"sub_frame_denied", origin, {origin + "/face/", false, true, false, false}, false},
      {"other_port_denied", origin, {"http://127.0.0.1:9/face/", true, true, false, false}, false},
      {"https_denied", origin, {"https://127.0.0.1:41234/", true, true, false, false}, false},
      {"other_host_denied", origin, {"http://evil.test:41234/", true, true, false, false}, false},
      {"before_start_up_denied", "", {origin + "/face/", true, true, false, false}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(media_capture_allowed(row.allowed, row.request), row.expected);
  }
}

// A message whose type is unknown, or whose required field is missing or of the wrong kind, is
// ignored as a whole. Hearing is looser: its fields are optional, so a wrong kind leaves that
// field empty and the message still counts.
TEST(WebBridge, MessageRows) {
  using Kind = BridgeMessage::Kind;
  struct Row {
    const char* name;
    const char* json;
    Kind kind;
    // One slot for the yes or no of several message types, filled from pending, enabled or muted
    // depending on the type. Numbers are taken as well, 0 as false and 1 as true, but a string is
    // not.
    std::optional<bool> flag;
    std::optional<std::string> text;
    std::optional<double> level;
    std::optional<bool> active;
  };
  const Row rows[] = {
      {"body_is_string", R"("microphone")", Kind::ignored, {}, {}, {}, {}},
      {"type_is_number", R"({"type":3})", Kind::ignored, {}, {}, {}, {}},
      {"type_missing", R"({"state":"on"})", Kind::ignored, {}, {}, {}, {}},
      {"unknown_type", R"({"type":"fly"})", Kind::ignored, {}, {}, {}, {}},
      {"not_json", R"({"type":)", Kind::ignored, {}, {}, {}, {}},
      {"permission_pending_bool", R"({"type":"microphone_permission","pending":true})",
       Kind::microphone_permission, true, {}, {}, {}},
      {"permission_pending_number", R"({"type":"microphone_permission","pending":0})",
       Kind::microphone_permission, false, {}, {}, {}},
      {"permission_pending_string_ignored", R"({"type":"microphone_permission","pending":"yes"})",
       Kind::ignored, {}, {}, {}, {}},
      {"microphone_state", R"({"type":"microphone","state":"on"})", Kind::microphone, {}, "on", {}, {}},
      {"microphone_state_number_ignored", R"({"type":"microphone","state":1})", Kind::ignored, {}, {}, {}, {}},
      {"microphone_setting", R"({"type":"microphone_setting","enabled":false})",
       Kind::microphone_setting, false, {}, {}, {}},
      {"open_game", R"({"type":"open_game","game":"tollpike"})", Kind::open_game, {}, "tollpike", {}, {}},
      {"client_ready", R"({"type":"client_ready"})", Kind::client_ready, {}, {}, {}, {}},
      {"audio_setting", R"({"type":"audio_setting","muted":1})", Kind::audio_setting, true, {}, {}, {}},
      {"audio_setting_missing", R"({"type":"audio_setting"})", Kind::ignored, {}, {}, {}, {}},
      {"audio_ready", R"({"type":"audio_ready"})", Kind::audio_ready, {}, {}, {}, {}},
      {"controls_ready", R"({"type":"controls_ready"})", Kind::controls_ready, {}, {}, {}, {}},
      {"text_input", R"({"type":"text_input","enabled":true})", Kind::text_input, true, {}, {}, {}},
      {"hearing_muted", R"({"type":"hearing","muted":true})", Kind::hearing, true, {}, {}, {}},
      {"hearing_full", R"({"type":"hearing","level":0.5,"text":"hi","active":true})", Kind::hearing,
       {}, "hi", 0.5, true},
      {"hearing_wrong_kinds", R"({"type":"hearing","level":"x","text":4,"active":"y"})",
       Kind::hearing, {}, {}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BridgeMessage m = parse_bridge_message(row.json);
    EXPECT_EQ(m.kind, row.kind);
    // For an ignored message only the kind is compared; the rows make no promise about the other
    // fields.
    if (row.kind == Kind::ignored) continue;
    EXPECT_EQ(m.flag, row.flag);
    EXPECT_EQ(m.text, row.text);
    EXPECT_EQ(m.level, row.level);
    EXPECT_EQ(m.active, row.active);
  }
  // Names are looked up, not pasted into a path, so a name that is not known, such as one with
  // dots and slashes, gives an empty string.
  EXPECT_EQ(game_path("tarnwick"), "/game/");
  EXPECT_EQ(game_path("tollpike"), "/game/escape.html");
  EXPECT_EQ(game_path("../etc"), "");
}

TEST(WebBridge, PageScripts) {
  // The scripts test that the page's function exists before calling it, so running one before the
  // page has defined it does nothing instead of raising an error.
  EXPECT_EQ(visibility_script({true, "native", true, false, false, true, true}),
            "window.__setVisible && window.__setVisible(true, {source:'native', "
            "windowVisible:true, miniaturized:false, occluded:false, keyWindow:true, "
            "focused:true})");
  EXPECT_EQ(quality_script("high"), "window.__setQuality && window.__setQuality('high')");
  // The value is placed between quotes in the script, so only a known quality name may get there.
  // Anything else yields an empty script, since a quote in the name would end the string and run
  // the rest as code.
  EXPECT_EQ(quality_script("high');alert(1);('"), "");
  EXPECT_EQ(controls_hovered_script(false), "window.__setControlsHovered?.(false)");
  EXPECT_EQ(audio_muted_script(true), "window.__setAudioMuted?.(true)");
  EXPECT_EQ(microphone_enabled_script(false), "window.__client?.setMicrophoneEnabled(false)");
  EXPECT_EQ(text_input_script(true), "window.__setTextInput && window.__setTextInput(true)");
  EXPECT_EQ(default_quality_user_script("medium"), "window.__nativeDefaultQuality='medium';");
  EXPECT_EQ(voice_url_user_script(""), "window.__nativeVoiceURL=([\"\"])[0];");
  // A quote or a backslash in the URL stays inside the string.
  EXPECT_EQ(voice_url_user_script("ws://127.0.0.1:5/ws/quorin?token=a\"b\\c"),
            "window.__nativeVoiceURL=([\"ws://127.0.0.1:5/ws/quorin?token=a\\\"b\\\\c\"])[0];");
  EXPECT_EQ(loopback_rule_list(),
            R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
            R"({"trigger":{"url-filter":"^https?://127\\.0\\.0\\.1[:/]"},"action":{"type":"ignore-previous-rules"}},)"
            R"({"trigger":{"url-filter":"^wss?://127\\.0\\.0\\.1[:/]"},"action":{"type":"ignore-previous-rules"}},)"
            R"({"trigger":{"url-filter":"^about:"},"action":{"type":"ignore-previous-rules"}},)"
            R"({"trigger":{"url-filter":"^data:"},"action":{"type":"ignore-previous-rules"}},)"
            R"({"trigger":{"url-filter":"^blob:"},"action":{"type":"ignore-previous-rules"}}])");
}

TEST(ShellSettingsFile, DefaultsPersistenceAndHostileValues) {
  TempFolder temp;
  const auto file = temp.path() / "config/QuorinNativePreview/settings.ini";
  {
    // The second argument picks the default quality: 1 gives medium and 0 gives low. It matters
    // only while the file holds no valid quality.
    ShellSettings settings(file, 1);
    EXPECT_FALSE(settings.always_on_top());
    EXPECT_FALSE(settings.audio_muted());
    EXPECT_TRUE(settings.microphone_enabled());
    EXPECT_FALSE(settings.text_input());
    EXPECT_EQ(settings.quality(), "medium");
    EXPECT_FALSE(settings.window_origin());
    settings.set_flag("microphoneEnabled", false);
    settings.set_flag("alwaysOnTop", true);
    settings.set_quality("high");
    // Not a known quality name, so it must be dropped and the high set just before must stay.
    settings.set_quality("x');alert(1)//");
    settings.set_window_origin(-12.5, 0.25);
  }
  // Opened after the first object is gone, with the other default, so high can only have come from
  // the file. Both origin values are exact in binary, which allows an exact comparison after the
  // trip through text.
  ShellSettings again(file, 0);
  EXPECT_FALSE(again.microphone_enabled());
  EXPECT_TRUE(again.always_on_top());
  EXPECT_EQ(again.quality(), "high");
  EXPECT_EQ(again.window_origin(), std::make_pair(-12.5, 0.25));
  EXPECT_EQ(ShellSettings(temp.path() / "none.ini", 0).quality(), "low");

  struct Row {
    const char* name;
    const char* file_text;
    bool origin_valid;
    const char* quality;
  };
  // An origin needs exactly two finite numbers. The text parses inf and nan as numbers in many
  // libraries, so they are listed on their own: a window placed at either could not be shown. A
  // stored quality passes the same check as one that is set, and falls back to the default.
  const Row rows[] = {
      {"one_element", "[defaults]\njarWindowOrigin=5\n", false, "low"},
      {"two_strings", "[defaults]\njarWindowOrigin=a;b;\n", false, "low"},
      {"infinite", "[defaults]\njarWindowOrigin=inf;3;\n", false, "low"},
      {"not_a_number", "[defaults]\njarWindowOrigin=nan;3;\n", false, "low"},
      {"three_numbers", "[defaults]\njarWindowOrigin=1;2;3;\n", false, "low"},
      {"two_numbers", "[defaults]\njarWindowOrigin=1.5;2;\n", true, "low"},
      {"quality_injection", "[defaults]\nquality=low');alert(1);('\n", false, "low"},
      {"quality_valid", "[defaults]\nquality=high\n", false, "high"},
      {"not_a_key_file", "\x01\x02 garbage", false, "low"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = temp.path() / (std::string(row.name) + ".ini");
    test::write_file(path, row.file_text);
    ShellSettings settings(path, 0);
    EXPECT_EQ(settings.window_origin().has_value(), row.origin_valid);
    EXPECT_EQ(settings.quality(), row.quality);
  }
}

// Splits at line ends. The min turns a failed find into the end of the text, so a last line
// without a line end is still kept, and a closing line end adds no empty line: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// One line that cannot be read costs only its own key: the other settings hold, and the
// next change writes every line back as it was found.
TEST(ShellSettingsFile, EachKeyIsReadOnItsOwnAndNothingIsLost) {
  struct Row {
    const char* name;
    std::string file_text;
    // The defaults are true, false and false. A row that shows its default for a key present in
    // the file means that the entry was not accepted.
    bool microphone, always_on_top, audio_muted;
    std::size_t unreadable;  // lines the log reports
  };
  // A value that cannot be understood is not an unreadable line: "maybe" leaves the default and is
  // not reported. A key ahead of the first group belongs to no group, so it is reported and has no
  // effect. Spaces around the equals sign and 0 for false are accepted, and when a key occurs
  // twice the last one holds.
  const Row rows[] = {
      {"bad top line", "garbage line\n[defaults]\nmicrophoneEnabled=false\nalwaysOnTop=true\n", false, true, false, 1},
      {"bad value", "[defaults]\nmicrophoneEnabled=maybe\naudioMuted=true\n", true, false, true, 0},
      {"key before any group", "microphoneEnabled=false\n[defaults]\naudioMuted=true\n", true, false, true, 1},
      {"broken bytes", "\xff\xfe\n[defaults]\nmicrophoneEnabled=false\n[\n", false, false, false, 2},
      {"as the key-file library wrote it",
       "# kept\n[defaults]\nalwaysOnTop = true\nmicrophoneEnabled=0\n\n[frames]\njar=1;2;300;400;\n", false, true,
       false, 0},
      {"later entry wins", "[defaults]\naudioMuted=false\n[defaults]\naudioMuted=true\n", true, false, true, 0},
  };
  TempFolder temp;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = temp.path() / (std::string(row.name) + ".ini");
    test::write_file(path, row.file_text);
    std::vector<std::string> lines;
    {
      // The callback gets a view, so the text is copied into a string that outlives the call.
      ShellSettings settings(path, 0, [&](std::string_view line) { lines.emplace_back(line); });
      EXPECT_EQ(settings.microphone_enabled(), row.microphone);
      EXPECT_EQ(settings.always_on_top(), row.always_on_top);
      EXPECT_EQ(settings.audio_muted(), row.audio_muted);
      settings.set_quality("high");
    }
    // There is one report for the whole file, not one per bad line: the row with two broken lines
    // still logs once, with the number 2 in the text.
    ASSERT_EQ(lines.size(), row.unreadable > 0 ? 1u : 0u);
    if (row.unreadable > 0) {
      // rfind with position 0 looks only at the start, so this is a prefix test. The prefix stops
      // at "line" and therefore fits both the singular and the plural.
      EXPECT_EQ(lines[0].rfind("Native preview: " + std::to_string(row.unreadable) + " line", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(path.string()), std::string::npos) << lines[0];
    }
    // Every line found is still there, in its order; the change added one line.
    const std::vector<std::string> before = lines_of(row.file_text);
    const std::vector<std::string> after = lines_of(test::read_file(path));
    EXPECT_EQ(after.size(), before.size() + 1);
    std::size_t matched = 0;
    // Walks both lists in step: the count moves on only when a line equals the next one expected,
    // so added lines are passed over but a lost or reordered one stops it short. The size test
    // comes first and keeps the index within range.
    for (const std::string& line : after) matched += matched < before.size() && line == before[matched];
    EXPECT_EQ(matched, before.size()) << test::read_file(path);
    // The bad lines are still in the file, so opening it again reports them again; the empty
    // callback drops that.
    ShellSettings again(path, 0, [](std::string_view) {});
    EXPECT_EQ(again.quality(), "high");
    EXPECT_EQ(again.microphone_enabled(), row.microphone);
    EXPECT_EQ(again.always_on_top(), row.always_on_top);
  }
  // A changed key is rewritten in its own line; a frame name that could break the file is refused.
  const auto path = temp.path() / "edit.ini";
  test::write_file(path, "[defaults]\nalwaysOnTop=false\nquality=low\n");
  {
    ShellSettings settings(path, 0, [](std::string_view) {});
    settings.set_flag("alwaysOnTop", true);
    settings.set_window_origin(-12.5, 0.25);
    settings.set_saved_frame("jar", Frame{1, 2, 300, 400});
    // The name holds a closing bracket and a line end. Written as it is, it would open a second
    // defaults group, so it must leave no trace in the file.
    settings.set_saved_frame("x]\n[defaults", Frame{1, 2, 3, 4});
    EXPECT_EQ(settings.saved_frame("jar")->width, 300);
  }
  // The whole text is compared because placement is part of the rule: a changed key stays on its
  // own line, a new key goes at the end of its group, and a new group follows after an empty line.
  EXPECT_EQ(test::read_file(path),
            "[defaults]\nalwaysOnTop=true\nquality=low\njarWindowOrigin=-12.5;0.25;\n\n[frames]\njar=1;2;300;400;\n");
}

TEST(ShellSettingsFile, WritesCutShortLeaveNothingBehind) {
  TempFolder temp;
  const auto folder = temp.path() / "config";
  // Only leftovers of this very file may go: its name followed by .tmp or by six letters or
  // digits. A suffix of eight characters, one with a dash and underscore, and one that belongs to
  // other.ini must all survive.
  for (const char* name : {"settings.ini.AbC123", "settings.ini.tmp", "settings.ini.toolong7", "settings.ini.a-b_c1",
                           "other.ini.XyZ987", "settings.ini"}) {
    test::write_file(folder / name, "[defaults]\naudioMuted=true\n");
  }
  ShellSettings settings(folder / "settings.ini", 0, [](std::string_view) {});
  EXPECT_TRUE(settings.audio_muted());
  settings.set_flag("alwaysOnTop", true);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.ini.XyZ987", "settings.ini", "settings.ini.a-b_c1",
                                            "settings.ini.toolong7"}));
}

TEST(ShellSettingsFile, WhatIsNoPlainFileIsNeitherReadNorWritten) {
  TempFolder temp;
  const auto path = temp.path() / "settings.ini";
  // Opening a pipe for reading waits until someone opens it for writing. Code that opened the path
  // without looking at its type would hang here instead of failing.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string logged;
  ShellSettings settings(path, 1, [&](std::string_view line) { logged += line; });
  EXPECT_TRUE(settings.microphone_enabled());
  EXPECT_EQ(settings.quality(), "medium");
  // A setter normally writes the file. Had it replaced the path with a new file, the pipe would be
  // gone, which the next line checks.
  settings.set_flag("microphoneEnabled", false);
  EXPECT_TRUE(fs::is_fifo(path));
  EXPECT_NE(logged.find(path.string() + " is kept as it is (not a regular file)"), std::string::npos) << logged;
}

TEST(UpdateChecks, LocationRows) {
  struct Row {
    const char* name;
    const char* bundle;
    const char* home;
    bool allowed;
  };
  // The bundle path must be absolute, end in .app in lower case and, once dot segments are
  // resolved, lie below /Applications or the Applications folder of the home. So
  // /Applications/../Users/a/Downloads fails although it begins well. Whole path parts are
  // compared, which keeps /Applications2 out, and a relative home matches nothing.
  const Row rows[] = {
      {"in_applications", "/Applications/Quorin in the jar.app", "/Users/a", true},
      {"in_applications_subfolder", "/Applications/Games/Quorin.app", "/Users/a", true},
      {"in_home_applications", "/Users/a/Applications/Quorin.app", "/Users/a", true},
      {"applications_itself", "/Applications", "/Users/a", false},
      {"applications_dot_app_itself", "/Applications/", "/Users/a", false},
      {"downloads", "/Users/a/Downloads/Quorin.app", "/Users/a", false},
      {"desktop", "/Users/a/Desktop/Quorin.app", "/Users/a", false},
      {"climbs_out", "/Applications/../Users/a/Downloads/Quorin.app", "/Users/a", false},
      {"dot_segments_inside", "/Applications/./x/../Quorin.app", "/Users/a", true},
      {"capital_extension", "/Applications/Quorin.APP", "/Users/a", false},
      {"relative", "Applications/Quorin.app", "/Users/a", false},
      {"home_is_root", "/Applications2/Quorin.app", "/", false},
      {"home_is_root_applications", "/Applications/Quorin.app", "/", true},
      {"relative_home", "/Users/a/Applications/Quorin.app", "Users/a", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_installed_location(row.bundle, row.home), row.allowed);
  }
  // A folder is not inside itself; without this, /Applications itself could pass for an installed
  // program.
  EXPECT_FALSE(path_is_inside("/Applications", "/Applications"));
  EXPECT_EQ(root_path_of("/a/b"), "/");
  EXPECT_EQ(root_path_of("a/b"), "");
}

TEST(UpdateChecks, GuardsAndVerdicts) {
  struct Row {
    const char* name;
    // How the check was started: 0 by the user, 1 in the background, 2 for information only.
    int kind;
    bool location;
    bool allowed;
    int code;
  };
  // Code 1 refuses a check that the user did not start, and code 2 a wrong location. The last row
  // breaks both rules and gets 2, so the location is judged first.
  const Row rows[] = {
      {"user_check_in_place", 0, true, true, 0},
      {"background_refused", 1, true, false, 1},
      {"information_refused", 2, true, false, 1},
      {"user_check_outside", 0, false, false, 2},
      {"background_outside", 1, false, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckVerdict verdict = may_perform_update_check(row.kind, row.location, "/x/Q.app");
    EXPECT_EQ(verdict.allowed, row.allowed);
    EXPECT_EQ(verdict.error_code, row.code);
  }
  EXPECT_EQ(may_perform_update_check(1, true, "").error_text,
            "Quorin only looks for updates when you ask it to.");
  // An empty path is shown as unknown, so the sentence does not end in nothing.
  EXPECT_NE(may_perform_update_check(0, false, "").error_text.find("Current app location: unknown"),
            std::string::npos);

  struct GuardRow {
    const char* name;
    BuildInfo build;
    const char* bundle;
    const char* message;
    const char* informative_has;
  };
  // The build fields are feed, key, version and build number; an empty version or number is shown
  // as a question mark. The first two rows use an accepted location, so the missing feed or key is
  // what stops them, and the third has both, which leaves only the place.
  const GuardRow guards[] = {
      {"no_feed_no_key", {"", "", "1.0", ""}, "/Applications/Q.app",
       "Updates are not set up in this build", "This is Quorin in the jar 1.0 (?)."},
      {"feed_without_key", {"https://feed", "", "", "7"}, "/Applications/Q.app",
       "Updates are not set up in this build", "This is Quorin in the jar ? (7)."},
      {"wrong_place", {"https://feed", "key", "1", "2"}, "/tmp/Q.app",
       "Move Quorin to Applications to update", "Current app location: /tmp/Q.app"},
  };
  for (const GuardRow& row : guards) {
    SCOPED_TRACE(row.name);
    test::ScriptedWindows windows;
    EXPECT_FALSE(check_for_updates(windows, row.build, row.bundle, "/Users/a"));
    // Must hold before the first alert is read below, as indexing an empty list is undefined.
    ASSERT_EQ(windows.alerts.size(), 1u);
    EXPECT_EQ(windows.alerts[0].message, row.message);
    EXPECT_NE(windows.alerts[0].informative.find(row.informative_has), std::string::npos)
        << windows.alerts[0].informative;
    EXPECT_EQ(windows.alerts[0].buttons, std::vector<std::string>{"OK"});
  }
  // This build itself carries no feed.
  test::ScriptedWindows windows;
  // The path is an accepted one, so the alert can only come from what this build carries.
  check_for_updates(windows, this_build_info(), "/Applications/Q.app", "/Users/a");
  ASSERT_EQ(windows.alerts.size(), 1u);
  EXPECT_EQ(windows.alerts[0].message, "Updates are not set up in this build");
}

}  // namespace
}  // namespace quorin::app
