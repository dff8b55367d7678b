// The windowed shell under a private X server: the delegate's start-up with a core that fails
// and with one that serves pages on loopback, the script bridge against a real page in the web
// view, the status menu, settings across a restart, the window's views, and the first-run
// download window against a local download server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/app_delegate.h"
#include "app/gtk_windows.h"
#include "app/model_profile.h"
#include "app/model_removal.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/test_voice_socket.h"
#include "tests/app/window_support.h"

namespace quorin::app {
namespace {

using nlohmann::json;
using test::pump_until;
using test::TempFolder;
using test::TestHttpServer;
namespace fs = std::filesystem;

// A page that defines every function the shell calls and records each call.
constexpr const char* kBridgePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title></head>
<body style="background:transparent">
<img id="outside" src="__OUTSIDE__">
<script>
window.__calls = [];
const record = (name, value) => window.__calls.push(value === undefined ? name : [name, value]);
window.__client = {
  connect() { record('connect'); return Promise.resolve(); },
  setMicrophoneEnabled(on) { record('setMicrophoneEnabled', on); },
};
window.__setVisible = (showing, info) => record('setVisible', [showing, info.source]);
window.__setControlsHovered = (on) => record('setControlsHovered', on);
window.__setQuality = (q) => record('setQuality', q);
window.__setAudioMuted = (on) => record('setAudioMuted', on);
window.__setTextInput = (on) => record('setTextInput', on);
window.__beginAgain = () => record('beginAgain');
window.__seen = {voice: window.__nativeVoiceURL, quality: window.__nativeDefaultQuality};
window.post = (m) => window.webkit.messageHandlers.quorin.postMessage(m);
</script></body></html>)";

class Display : public ::testing::Environment {
 public:
  void SetUp() override { ok = test::start_display(); }
  static inline bool ok = false;
};
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

// A delegate over temporary settings with a scripted core.
class JarWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Display::ok) GTEST_SKIP() << "no virtual display (Xvfb) could be started";
    server = std::make_shared<TestHttpServer>();
    outside = std::make_shared<TestHttpServer>();
    std::string page = kBridgePage;
    // localhost is loopback, but not the origin's host: the content rules refuse it.
    const std::string probe = "http://localhost:" + port_of(*outside) + "/probe.png";
    page.replace(page.find("__OUTSIDE__"), 11, probe);
    TestHttpServer::Resource resource{page};
    resource.content_type = "text/html; charset=utf-8";
    server->put("bridge/", resource);
    outside->put("probe.png", {"x"});
  }

  static std::string port_of(const TestHttpServer& s) {
    std::string base = s.base_url();
    base.pop_back();
    return base.substr(base.rfind(':') + 1);
  }

  DelegateOptions options(CoreLoader loader, std::string page = "/bridge/") {
    DelegateOptions o;
    o.args = {"QuorinNativePreview", "/web", "/qwen", "/turn.onnx"};
    o.load_core = std::move(loader);
    o.windows = &windows;
    o.running = &running;
    o.support = temp.path() / "support";
    o.settings_file = temp.path() / "config/settings.ini";
    o.filter_store = temp.path() / "rules";
    o.profile = kFullProfile;
    o.measure_memory = [] { return MemoryFigures{true, 64ull << 30, 48ull << 30}; };
    o.quit = [this] { ++quits; };
    o.open_url = [this](const std::string& url) { opened.push_back(url); };
    o.page = std::move(page);
    return o;
  }

  // Serves the pages once gate is open (at once when there is none).
  // hold, when given, keeps the core's destruction waiting until it is set.
  CoreLoader serving(std::shared_ptr<std::atomic<bool>> gate = nullptr,
                     std::shared_ptr<std::atomic<bool>> hold = nullptr, std::string voice = "") {
    return [server = server, destroyed = core_destroyed, gate, hold, voice](const std::vector<std::string>&,
                                                                           const StopRequest&) {
      while (gate && !gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto core = std::make_unique<test::PageCore>(server);
      core->hold = hold;
      core->voice = voice;
      *destroyed = core->destroyed();
      return core;
    };
  }

  // Launches and waits for the page to load and report in.
  std::unique_ptr<AppDelegate> launch(DelegateOptions o) {
    auto delegate = std::make_unique<AppDelegate>(std::move(o));
    delegate->application_did_finish_launching();
    EXPECT_TRUE(pump_until([&] { return delegate->loaded(); }));
    EXPECT_TRUE(pump_until([&] {
      return webkit_web_view_get_estimated_load_progress(delegate->web()) >= 1.0 &&
             calls(*delegate, false).find("setAudioMuted") != std::string::npos;
    }));
    return delegate;
  }

  // The page's recorded calls as JSON text; take empties the record.
  static std::string calls(AppDelegate& d, bool take = true) {
    return test::run_script(d.web(), take ? "JSON.stringify(window.__calls.splice(0))"
                                          : "JSON.stringify(window.__calls)");
  }
  // The recorded calls without the visibility and hover reports, which focus changes send.
  static json setting_calls(AppDelegate& d) {
    json out = json::array();
    for (const json& call : json::parse(calls(d))) {
      const std::string name = call.is_array() ? call[0].get<std::string>() : call.get<std::string>();
      if (name != "setVisible" && name != "setControlsHovered") out.push_back(call);
    }
    return out;
  }

  static void post(AppDelegate& d, const std::string& message) {
    test::run_script(d.web(), "window.post(" + message + "); true");
    test::pump_for(0.05);
  }

  TempFolder temp;
  GtkWindows windows{GtkWindows::Settings{}};
  InstanceLock running;
  std::shared_ptr<TestHttpServer> server, outside;
  std::shared_ptr<std::shared_ptr<bool>> core_destroyed = std::make_shared<std::shared_ptr<bool>>();
  int quits = 0;
  std::vector<std::string> opened;
};

TEST_F(JarWindowTest, StartUpFailureExplainsAndQuits) {
  struct Row {
    const char* name;
    std::string thrown;
    std::string shown;
  };
  const Row rows[] = {
      {"core_message", "Missing bundled native VAD resource", "Missing bundled native VAD resource"},
      {"empty_message", "", "The companion's core did not start and gave no reason."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::DialogAnswerer answerer;
    answerer.answers = {0};
    quits = 0;
    AppDelegate delegate(options([thrown = row.thrown](const std::vector<std::string>&, const StopRequest&)
                                     -> std::unique_ptr<Core> { throw std::runtime_error(thrown); }));
    delegate.application_did_finish_launching();
    EXPECT_EQ(delegate.status_text(), "the beast is being bound\u2026");
    ASSERT_TRUE(pump_until([&] { return delegate.terminated(); }));
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].message, "Quorin could not wake");
    EXPECT_EQ(answerer.seen[0].informative, row.shown);
    EXPECT_EQ(delegate.exit_code(), 1);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(delegate.loaded());
    EXPECT_EQ(webkit_web_view_get_uri(delegate.web()), nullptr);
    EXPECT_TRUE(delegate.allowed_origin().empty());
  }
  EXPECT_EQ(server->count("bridge/"), 0u);
}

TEST_F(JarWindowTest, MemoryRefusalEndsBeforeAnyWindow) {
  test::DialogAnswerer answerer;
  answerer.answers = {0};
  auto o = options(serving());
  o.measure_memory = [] { return MemoryFigures{true, 16ull << 30, 2ull << 30}; };
  AppDelegate delegate(std::move(o));
  delegate.application_did_finish_launching();
  EXPECT_TRUE(delegate.terminated());
  EXPECT_EQ(delegate.exit_code(), 1);
  EXPECT_EQ(delegate.window(), nullptr);
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].message, "Not enough memory to wake Quorin");
}

TEST_F(JarWindowTest, PageLoadsFromLoopbackWithItsSettingsAndRules) {
  auto delegate = launch(options(serving()));
  const std::string origin = delegate->allowed_origin();
  EXPECT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(webkit_web_view_get_uri(delegate->web()), origin + "/bridge/");
  EXPECT_FALSE(delegate->status_visible());
  EXPECT_EQ(delegate->filter_state(), AppDelegate::FilterState::ready);
  const json seen = json::parse(test::run_script(delegate->web(), "JSON.stringify(window.__seen)"));
  EXPECT_EQ(seen["voice"], delegate->voice_url());
  EXPECT_EQ(seen["quality"], "medium");
  // A finished navigation hands the page every current setting.
  const json first = json::parse(calls(*delegate));
  EXPECT_NE(std::find(first.begin(), first.end(), json{"setQuality", "medium"}), first.end()) << first;
  EXPECT_NE(std::find(first.begin(), first.end(), json{"setTextInput", false}), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), json{"setMicrophoneEnabled", true}), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), json{"setAudioMuted", false}), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), json{"setVisible", {true, "native"}}), first.end());
  // The picture outside the origin's host was never fetched.
  test::pump_for(0.3);
  EXPECT_EQ(outside->count("probe.png"), 0u);

  // Navigations: another port is refused; a reload of the jar page is allowed.
  const std::string other = "http://127.0.0.1:" + port_of(*outside) + "/bridge/";
  test::run_script(delegate->web(), "location.href = '" + other + "'; true");
  test::pump_for(0.5);
  EXPECT_EQ(webkit_web_view_get_uri(delegate->web()), origin + "/bridge/");
  EXPECT_EQ(outside->count("bridge/"), 0u);
  const std::size_t before = server->count("bridge/");
  delegate->reload();
  EXPECT_TRUE(pump_until([&] { return server->count("bridge/") > before; }));

  // The core goes with the application.
  delegate->terminate();
  EXPECT_TRUE(**core_destroyed);
  EXPECT_EQ(delegate->exit_code(), 0);
}

TEST_F(JarWindowTest, BridgeMessagesHaveTheirEffects) {
  auto delegate = launch(options(serving()));
  AppDelegate& d = *delegate;
  const std::string origin = d.allowed_origin();
  calls(d);
  struct Row {
    const char* name;
    std::string message;
    std::function<void()> check;
    json page_calls;  // null: not checked
  };
  const Row rows[] = {
      {"body_is_string", R"("microphone")", [&] { EXPECT_EQ(d.microphone().state, "off"); }, json::array()},
      {"type_is_number", R"({type: 5, state: "on"})", [&] { EXPECT_EQ(d.microphone().state, "off"); }, json::array()},
      {"microphone_on", R"({type: "microphone", state: "on"})",
       [&] {
         EXPECT_EQ(d.microphone().state, "on");
         EXPECT_EQ(d.tooltip(), "Quorin \u00b7 Microphone on");
         EXPECT_EQ(d.tint(), AppDelegate::Tint::none);
         EXPECT_EQ(d.menu_rows().at(0).first, "Microphone on");
       },
       nullptr},
      {"hearing_active_shows_listening", R"({type: "hearing", active: true, level: 0.5})",
       [&] {
         EXPECT_EQ(d.hud().text(), "listening");
         EXPECT_TRUE(d.hud().visible());
         EXPECT_DOUBLE_EQ(d.hud().dot().level(), 0.5);
         EXPECT_TRUE(d.hud().dot().active());
         EXPECT_EQ(d.tint(), AppDelegate::Tint::hearing);
       },
       nullptr},
      {"hearing_text_updates_visible_caption", R"({type: "hearing", text: "hello there"})",
       [&] { EXPECT_EQ(d.hud().text(), "hello there"); }, nullptr},
      {"hearing_muted", R"({type: "hearing", muted: true})",
       [&] {
         EXPECT_EQ(d.hud().text(), "ear closed");
         EXPECT_TRUE(d.hud().muted());
         EXPECT_FALSE(d.hud().dot().active());
         EXPECT_FALSE(d.hud().fade_scheduled());
         EXPECT_EQ(d.tint(), AppDelegate::Tint::grey);
       },
       nullptr},
      {"hearing_while_muted_ignored", R"({type: "hearing", active: true, text: "nope"})",
       [&] { EXPECT_EQ(d.hud().text(), "ear closed"); }, nullptr},
      {"hearing_unmuted_fades", R"({type: "hearing", muted: 0})",
       [&] {
         EXPECT_FALSE(d.hud().muted());
         EXPECT_TRUE(d.hud().fade_scheduled());
         EXPECT_EQ(d.tint(), AppDelegate::Tint::none);
       },
       nullptr},
      {"microphone_paused", R"({type: "microphone", state: "paused"})",
       [&] {
         EXPECT_EQ(d.tooltip(), "Quorin \u00b7 Microphone paused");
         EXPECT_EQ(d.tint(), AppDelegate::Tint::grey);
         EXPECT_EQ(d.hud().text(), "");
       },
       nullptr},
      {"hearing_while_paused_ignored", R"({type: "hearing", active: true})",
       [&] { EXPECT_EQ(d.hud().text(), ""); }, nullptr},
      {"hearing_text_on_hidden_caption_ignored", R"({type: "hearing", text: "x"})",
       [&] { EXPECT_EQ(d.hud().text(), ""); }, nullptr},
      {"microphone_setting", R"({type: "microphone_setting", enabled: false})",
       [&] { EXPECT_FALSE(d.settings().microphone_enabled()); },
       json::array({{"setMicrophoneEnabled", false}})},
      {"microphone_setting_wrong_kind", R"({type: "microphone_setting", enabled: "yes"})",
       [&] { EXPECT_FALSE(d.settings().microphone_enabled()); }, json::array()},
      {"audio_setting", R"({type: "audio_setting", muted: true})",
       [&] { EXPECT_TRUE(d.settings().audio_muted()); }, json::array({{"setAudioMuted", true}})},
      {"audio_ready", R"({type: "audio_ready"})", [] {}, json::array({{"setAudioMuted", true}})},
      {"text_input", R"({type: "text_input", enabled: true})",
       [&] { EXPECT_TRUE(d.settings().text_input()); }, json::array()},
      {"client_ready", R"({type: "client_ready"})", [] {},
       json::array({{"setMicrophoneEnabled", false}, "connect"})},
      {"open_game_tollpike", R"({type: "open_game", game: "tollpike"})",
       [&] {
         ASSERT_TRUE(pump_until([&] { return !opened.empty(); }, 5));
         EXPECT_EQ(opened.back(), origin + "/game/escape.html");
       },
       json::array({"connect"})},
      {"open_game_other", R"({type: "open_game", game: "elsewhere"})",
       [&] { EXPECT_EQ(opened.size(), 1u); }, json::array()},
      {"microphone_permission_pending", R"({type: "microphone_permission", pending: true})",
       [&] {
         EXPECT_TRUE(d.permission_pending());
         EXPECT_TRUE(d.floating());
       },
       nullptr},
      {"always_on_top_waits_for_prompt", "0",
       [&] {
         d.toggle_always_on_top();
         EXPECT_TRUE(d.floating());
         EXPECT_TRUE(d.settings().always_on_top());
       },
       nullptr},
      {"microphone_permission_done", R"({type: "microphone_permission", pending: false})",
       [&] {
         EXPECT_FALSE(d.permission_pending());
         EXPECT_TRUE(d.floating());  // the choice made during the prompt now applies
       },
       nullptr},
      {"controls_ready", R"({type: "controls_ready"})", [] {}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    post(d, row.message);
    row.check();
    const json got = json::parse(calls(d));
    if (!row.page_calls.is_null()) EXPECT_EQ(got, row.page_calls);
  }
  // The forced hover report reaches the page even when nothing changed.
  post(d, R"({type: "controls_ready"})");
  const json hovered = json::parse(calls(d));
  EXPECT_EQ(hovered.size(), 1u);
  EXPECT_EQ(hovered.at(0).at(0), "setControlsHovered");
}

TEST_F(JarWindowTest, CaptureRequestsFollowThePolicy) {
  auto delegate = launch(options(serving()));
  AppDelegate& d = *delegate;
  // WebKit's own stand-in camera and microphone, so every request reaches the policy.
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(d.web()), TRUE);
  struct Row {
    const char* name;
    const char* constraints;
    bool granted;
  };
  const Row rows[] = {
      {"camera_denied", "{video: true}", false},
      {"camera_with_microphone_denied", "{audio: true, video: true}", false},
      {"microphone_granted", "{audio: true}", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::run_script(d.web(), std::string("window.asked = 'waiting'; "
                                          "navigator.mediaDevices.getUserMedia(") +
                                  row.constraints +
                                  ").then(() => window.asked = 'granted', "
                                  "(e) => window.asked = e.name); true");
    ASSERT_TRUE(pump_until([&] { return test::run_script(d.web(), "window.asked") != "waiting"; }, 10));
    const std::string asked = test::run_script(d.web(), "window.asked");
    if (row.granted) {
      // Granted, the window floats over the system's prompt until the page reports back.
      EXPECT_EQ(asked, "granted");
      EXPECT_TRUE(d.permission_pending());
      EXPECT_TRUE(d.floating());
      post(d, R"({type: "microphone_permission", pending: false})");
      EXPECT_FALSE(d.floating());
    } else {
      EXPECT_EQ(asked, "NotAllowedError");
      EXPECT_FALSE(d.permission_pending());
    }
  }
}

TEST_F(JarWindowTest, StatusMenuActsAndSettingsSurviveARestart) {
  {
    test::DialogAnswerer answerer;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto delegate = std::make_unique<AppDelegate>(options(serving(gate)));
    delegate->application_did_finish_launching();
    test::pump_for(0.05);
    auto rows = delegate->menu_rows();
    ASSERT_GE(rows.size(), 14u);
    EXPECT_EQ(rows[0], std::make_pair(std::string("Microphone off"), false));
    auto row = [&](const std::string& title) {
      for (const auto& r : delegate->menu_rows())
        if (r.first == title || r.first == "\u2713 " + title) return r;
      return std::make_pair(std::string(), false);
    };
    EXPECT_FALSE(row("Remove Downloaded Models\u2026").second);
    EXPECT_EQ(row("Enable Microphone").first, "\u2713 Enable Microphone");
    EXPECT_EQ(row("Medium").first, "");  // in the submenu, not a top-level row
    EXPECT_EQ(row("Rendering").first, "Rendering");
    *gate = true;
    ASSERT_TRUE(pump_until([&] { return delegate->loaded(); }));
    ASSERT_TRUE(pump_until([&] { return calls(*delegate, false).find("setAudioMuted") != std::string::npos; }));
    test::pump_for(0.05);
    EXPECT_TRUE(row("Remove Downloaded Models\u2026").second);
    calls(*delegate);

    struct MenuRow {
      const char* title;
      std::function<void()> check;
      json page_calls;
    };
    AppDelegate& d = *delegate;
    const MenuRow menu[] = {
        {"Always on Top", [&] { EXPECT_TRUE(d.floating()); EXPECT_TRUE(d.settings().always_on_top()); },
         json::array()},
        {"Mute All Sound", [&] { EXPECT_TRUE(d.settings().audio_muted()); },
         json::array({{"setAudioMuted", true}})},
        {"Enable Microphone", [&] { EXPECT_FALSE(d.settings().microphone_enabled()); },
         json::array({{"setMicrophoneEnabled", false}})},
        {"High", [&] { EXPECT_EQ(d.settings().quality(), "high"); },
         json::array({{"setQuality", "high"}})},
        {"Begin again (a new summoning)", [] {}, json::array({"beginAgain"})},
        {"Check for Updates\u2026",
         [&] {
           ASSERT_EQ(answerer.seen.size(), 1u);
           EXPECT_EQ(answerer.seen[0].message, "Updates are not set up in this build");
         },
         json::array()},
    };
    for (const MenuRow& m : menu) {
      SCOPED_TRACE(m.title);
      ASSERT_TRUE(d.activate_menu_row(m.title));
      test::pump_for(0.1);
      m.check();
      EXPECT_EQ(setting_calls(d), m.page_calls);
    }
    EXPECT_EQ(row("Mute All Sound").first, "\u2713 Mute All Sound");
    EXPECT_EQ(row("Enable Microphone").first, "Enable Microphone");

    // Close hides; the menu shows the window again.
    d.window_should_close();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(d.window())));
    ASSERT_TRUE(d.activate_menu_row("Show Quorin"));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(d.window())));

    const std::size_t before = server->count("bridge/");
    ASSERT_TRUE(d.activate_menu_row("Reload the jar"));
    EXPECT_TRUE(pump_until([&] { return server->count("bridge/") > before; }));

    d.set_window_frame({200, 150, 600, 700});
    ASSERT_TRUE(pump_until([&] { return d.window_settled(); }, 5));
    EXPECT_EQ(d.window_frame(), (Frame{200, 150, 600, 700}));
    ASSERT_TRUE(d.activate_menu_row("Quit Quorin"));
    EXPECT_TRUE(d.terminated());
    EXPECT_TRUE(**core_destroyed);
  }
  const auto saved = ShellSettings(temp.path() / "config/settings.ini", 1).window_origin();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->first, 200);

  // The next run starts where the last one left off.
  auto delegate = launch(options(serving()));
  EXPECT_TRUE(delegate->floating());
  EXPECT_TRUE(delegate->settings().audio_muted());
  EXPECT_FALSE(delegate->settings().microphone_enabled());
  EXPECT_EQ(delegate->window_frame().x, 200);
  EXPECT_EQ(delegate->window_frame().y, saved->second);
  const json first = json::parse(calls(*delegate));
  EXPECT_NE(std::find(first.begin(), first.end(), json{"setQuality", "high"}), first.end()) << first;
  EXPECT_NE(std::find(first.begin(), first.end(), json{"setAudioMuted", true}), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), json{"setMicrophoneEnabled", false}), first.end());
}

TEST_F(JarWindowTest, ProgressLabelCountsTheWait) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  AppDelegate delegate(options(serving(gate)));
  delegate.application_did_finish_launching();
  EXPECT_EQ(delegate.status_text(), "the beast is being bound\u2026");
  ASSERT_TRUE(pump_until([&] { return delegate.status_text() != "the beast is being bound\u2026"; }, 8));
  // The label turns at five seconds; a main loop held up by a loaded machine may first see
  // a later second, and then the next one.
  const std::string counting = "waking the voice and the brain\u2026 ";
  const std::string first = delegate.status_text();
  ASSERT_TRUE(first.starts_with(counting) && first.ends_with("s")) << first;
  int seconds = 0;
  std::from_chars(first.data() + counting.size(), first.data() + first.size(), seconds);
  EXPECT_GE(seconds, 5) << first;
  EXPECT_LE(seconds, 7) << first;
  ASSERT_TRUE(pump_until([&] { return delegate.status_text() == counting + std::to_string(seconds + 1) + "s"; }, 3));
  *gate = true;
  ASSERT_TRUE(pump_until([&] { return delegate.loaded(); }));
  EXPECT_FALSE(delegate.status_visible());
  test::pump_for(1.2);
  EXPECT_TRUE(delegate.status_text().ends_with(" 6s"));  // the timer stopped with the report
}

TEST_F(JarWindowTest, RemovingModelsStopsTheCompanionThenQuits) {
  const auto folder = temp.path() / "support" / std::string(model_folder_names().front());
  test::write_file(folder / "model.bin", std::string(5000, 'm'));
  test::write_file(temp.path() / "support" / "memories.json", "{}");
  auto hold = std::make_shared<std::atomic<bool>>(false);
  auto delegate = launch(options(serving(nullptr, hold)));
  AppDelegate& d = *delegate;
  test::DialogAnswerer answerer;
  answerer.answers = {1};  // "Remove Models and Quit"
  test::pump_for(0.05);
  ASSERT_TRUE(d.activate_menu_row("Remove Downloaded Models\u2026"));
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].message, "Remove downloaded models?");
  // The core is being stopped on the cleanup thread: nothing else may start, quitting waits.
  EXPECT_TRUE(d.removing_models());
  EXPECT_FALSE(d.loaded());
  EXPECT_FALSE(d.core_running());
  EXPECT_EQ(d.status_text(), "stopping Quorin and removing downloaded models\u2026");
  test::pump_for(0.05);
  for (const auto& [title, enabled] : d.menu_rows())
    if (title == "Quit Quorin") EXPECT_TRUE(enabled);
    else if (!title.empty()) EXPECT_FALSE(enabled) << title;  // separators aside
  d.terminate();
  EXPECT_FALSE(d.terminated());
  EXPECT_TRUE(fs::exists(folder));
  *hold = true;
  ASSERT_TRUE(pump_until([&] { return d.terminated(); }));
  EXPECT_FALSE(d.removing_models());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(temp.path() / "support" / "memories.json"));
}

TEST_F(JarWindowTest, WindowViewsActOnTheRealWindow) {
  auto delegate = launch(options(serving()));
  AppDelegate& d = *delegate;
  calls(d);
  // The drag strip's double click: large to compact and back.
  d.set_window_frame({100, 100, 600, 700});
  ASSERT_TRUE(pump_until([&] { return d.window_frame().width == 600; }, 5));
  const Frame large = d.window_frame();
  d.drag_bar().press(2, 0, 0, 1, 0);
  ASSERT_TRUE(pump_until([&] { return d.window_frame().width == 460; }, 5));
  EXPECT_EQ(d.window_frame().height, 520);
  EXPECT_EQ(d.window_frame().y + 520, large.y + large.height);
  d.drag_bar().press(2, 0, 0, 1, 0);
  ASSERT_TRUE(pump_until([&] { return d.window_frame().width == 600; }, 5));
  EXPECT_EQ(d.window_frame(), large);
  // A triple click only arms a drag.
  d.drag_bar().press(3, 0, 0, 1, 0);
  test::pump_for(0.1);
  EXPECT_EQ(d.window_frame(), large);

  // Hovering near the top shows the strip and tells the page once.
  test::pump_for(0.2);
  d.set_controls_hovered(false, false);
  calls(d);
  d.hover().moved(50, 10);
  EXPECT_TRUE(d.bar_shown());
  d.hover().moved(50, 300);
  EXPECT_FALSE(d.bar_shown());
  EXPECT_TRUE(d.controls_hovered());
  d.hover().exited();
  EXPECT_FALSE(d.controls_hovered());
  const json hover_calls = json::parse(calls(d));
  EXPECT_EQ(hover_calls, json::array({{"setControlsHovered", true}, {"setControlsHovered", false}}));

  // Hiding and showing the window: each step reaches the page with its source.
  d.window_should_close();
  test::pump_for(0.3);
  d.show_from_menu();
  test::pump_for(0.3);
  // Without a window manager nobody hands the focus to a window that was mapped again.
  gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(d.window())), GDK_CURRENT_TIME);
  test::pump_for(0.3);
  std::vector<std::string> sources;
  for (const json& call : json::parse(calls(d)))
    if (call.is_array() && call[0] == "setVisible") sources.push_back(call[1][1]);
  const std::vector<std::string> expected = {"native", "blur", "app-blur", "native", "app-focus", "focus"};
  std::vector<std::string> seen;
  for (const std::string& source : sources)
    if (seen.size() < expected.size() && source == expected[seen.size()]) seen.push_back(source);
  EXPECT_EQ(seen, expected) << ::testing::PrintToString(sources);

  // The caption: an inactive text fades after a while; it is never wider than 70 %.
  d.update_microphone("on");
  post(d, R"({type: "hearing", active: false, text: ")" + std::string(300, 'w') + R"("})");
  EXPECT_TRUE(d.hud().fade_scheduled());
  EXPECT_LE(d.hud().width(), 0.7 * 600 + 0.5);
}

// The real jar page of this tree, served from a temporary web root like the bundle's.
void serve_jar_page(TestHttpServer& server) {
  const std::string face = std::string(QUORIN_SOURCE_DIR) + "/web/face/";
  for (const char* name : {"index.html", "face.css", "face.js"}) {
    TestHttpServer::Resource resource{test::read_file(face + name)};
    ASSERT_FALSE(resource.body.empty()) << name;
    const std::string n = name;
    resource.content_type = n.ends_with(".html") ? "text/html; charset=utf-8"
                            : n.ends_with(".css") ? "text/css"
                                                  : "text/javascript";
    server.put(n == "index.html" ? "face/" : "face/" + n, resource);
  }
}

TEST_F(JarWindowTest, JarPageShowsInTheWindow) {
  serve_jar_page(*server);
  auto o = options(serving(), "/face/");
  auto delegate = std::make_unique<AppDelegate>(std::move(o));
  delegate->application_did_finish_launching();
  ASSERT_TRUE(pump_until([&] { return delegate->loaded(); }));
  ASSERT_TRUE(pump_until([&] {
    return test::run_script(delegate->web(), "typeof window.__setVisible") == "function";
  }));
  for (const char* fn : {"__setControlsHovered", "__setQuality", "__setAudioMuted",
                         "__setTextInput", "__beginAgain"})
    EXPECT_EQ(test::run_script(delegate->web(), std::string("typeof window.") + fn), "function") << fn;
  EXPECT_EQ(test::run_script(delegate->web(),
                             "typeof window.__client.connect + typeof window.__client.setMicrophoneEnabled"),
            "functionfunction");
  // The page reported in: the client is ready and asked for its settings.
  EXPECT_TRUE(pump_until([&] { return server->count("face/face.js") > 0; }));
  delegate->update_microphone("on");
  delegate->receive_message(R"({"type":"hearing","active":true,"text":"is anyone there?"})");
  test::pump_for(1.5);
  if (const char* shot = std::getenv("QUORIN_JAR_SCREENSHOT")) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                   gdk_window_get_height(root));
    ASSERT_NE(pixels, nullptr);
    gdk_pixbuf_save(pixels, shot, "png", nullptr, nullptr);
    g_object_unref(pixels);
  }
}

// The jar page against a stand-in voice socket: what it sends and how it shows what it gets.
TEST_F(JarWindowTest, JarPageSpeaksTheVoiceSocketMessages) {
  serve_jar_page(*server);
  test::TestVoiceSocket voice;
  auto delegate = std::make_unique<AppDelegate>(options(serving(nullptr, nullptr, voice.url()), "/face/"));
  delegate->application_did_finish_launching();
  AppDelegate& d = *delegate;
  // WebKit's stand-in microphone, so the page streams real packets.
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(d.web()), TRUE);
  ASSERT_TRUE(pump_until([&] { return voice.connected(); }));
  auto sent = [&](const std::string& type) {
    std::vector<json> found;
    for (const std::string& text : voice.texts()) {
      const json m = json::parse(text, nullptr, false);
      if (m.is_object() && m.value("type", "") == type) found.push_back(m);
    }
    return found;
  };
  ASSERT_TRUE(pump_until([&] { return !sent("mode").empty(); }));
  EXPECT_EQ(sent("mode")[0], (json{{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}));

  // The microphone: granted, announced, then one 656-byte packet of 320 samples per 20 ms.
  ASSERT_TRUE(pump_until([&] { return voice.binaries().size() >= 5; }));
  EXPECT_FALSE(sent("start_audio").empty());
  // The page tells the shell over the bridge, which can lag behind the socket's packets.
  EXPECT_TRUE(pump_until([&] { return d.microphone().state == "on"; })) << d.microphone().state;
  for (const std::string& packet : voice.binaries()) {
    ASSERT_EQ(packet.size(), 656u);
    EXPECT_EQ(static_cast<unsigned char>(packet[12]) | static_cast<unsigned char>(packet[13]) << 8, 320);
  }

  // Typed words go out as a text message; the reply streams into the page.
  test::run_script(d.web(), "__setTextInput(true); document.getElementById('words').value = "
                            "'hello jar'; document.getElementById('typing').requestSubmit(); true");
  ASSERT_TRUE(pump_until([&] { return !sent("text_message").empty(); }));
  EXPECT_EQ(sent("text_message")[0]["text"], "hello jar");
  voice.send_text(R"({"type":"assistant_start","requestId":"r1","source":"text","at":1})");
  voice.send_text(R"({"type":"assistant_delta","requestId":"r1","source":"text","text":"Hello","delta":"Hello","at":2})");
  voice.send_text(R"({"type":"assistant_delta","requestId":"r1","source":"text","text":"Hello, you.","delta":"Hello, you.","at":3})");
  const char* last_reply = "(() => { const p = document.querySelectorAll('#talk p.quorin'); "
                           "return p.length ? p[p.length - 1].textContent : ''; })()";
  EXPECT_TRUE(pump_until([&] { return test::run_script(d.web(), last_reply) == "Hello, you."; }));
  EXPECT_EQ(test::run_script(d.web(), "document.querySelectorAll('#talk p.quorin').length"), "1");

  // Speech audio as a binary frame: played, and reported as playing.
  std::string frame(16 + 2 * 2400, '\0');
  frame[0] = 1;
  frame[4] = 7;  // audio serial 7
  const std::uint32_t rate = 24000;
  std::memcpy(&frame[12], &rate, 4);
  for (std::size_t i = 0; i < 2400; ++i) frame[16 + 2 * i + 1] = static_cast<char>((i / 20) % 2 ? 0x20 : 0xe0);
  voice.send_binary(frame);
  ASSERT_TRUE(pump_until([&] { return !sent("playback_state").empty(); }));
  EXPECT_EQ(sent("playback_state")[0], (json{{"type", "playback_state"}, {"playing", true}, {"requestId", "serial:7"}}));
  ASSERT_TRUE(pump_until([&] { return !sent("playback_finished").empty(); }));

  // Voice events reach the caption through the bridge.
  voice.send_text(R"({"type":"turn_open","turnId":"t-1","at":5})");
  ASSERT_TRUE(pump_until([&] { return d.hud().text() == "listening"; }));
  voice.send_text(R"({"type":"partial","turnId":"t-1","text":"is it","raw":"is it","at":6})");
  ASSERT_TRUE(pump_until([&] { return d.hud().text() == "is it"; }));
  voice.send_text(R"({"type":"user_message","source":"voice","text":"is it you","turnId":"t-1","at":7})");
  ASSERT_TRUE(pump_until([&] { return d.hud().text() == "is it you" && d.hud().fade_scheduled(); }));

  // The shell's settings reach the socket's peer as the page's own commands.
  d.toggle_microphone();
  ASSERT_TRUE(pump_until([&] { return !sent("stop_audio").empty(); }));
  d.begin_again();
  ASSERT_TRUE(pump_until([&] { return !sent("begin_again").empty(); }));
  EXPECT_TRUE(sent("begin_again")[0]["requestId"].is_string());
  d.terminate();
}

// A picture chosen in the page goes up with the page's own origin and then shows on the easel.
TEST_F(JarWindowTest, JarPageUploadsAPictureWithItsOrigin) {
  serve_jar_page(*server);
  const std::string png = test::bytes_of(3000, 9);
  const auto picture = temp.path() / "picture.png";
  test::write_file(picture, png);
  TestHttpServer::Resource listing{R"({"images":[{"id":"i1","displayed":true}]})"};
  listing.content_type = "application/json";
  server->put("api/images", listing);
  TestHttpServer::Resource file{png};
  file.content_type = "image/png";
  server->put("api/images/i1/file", file);
  auto delegate = std::make_unique<AppDelegate>(options(serving(), "/face/"));
  delegate->application_did_finish_launching();
  AppDelegate& d = *delegate;
  std::string chosen = picture.string();
  // The person in front of the file chooser picks the picture.
  auto choose = +[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
    const char* files[] = {static_cast<std::string*>(data)->c_str(), nullptr};
    webkit_file_chooser_request_select_files(request, files);
    return TRUE;
  };
  g_signal_connect(d.web(), "run-file-chooser", G_CALLBACK(choose), &chosen);
  ASSERT_TRUE(pump_until([&] { return test::run_script(d.web(), "typeof window.__setVisible") == "function"; }));
  test::run_script(d.web(), "document.getElementById('picture-file').click(); true");
  ASSERT_TRUE(pump_until([&] { return server->count("api/images/i1/file") > 0; }, 10));
  bool posted = false;
  for (const auto& request : server->requests())
    if (request.path == "api/images" && request.method == "POST") {
      posted = true;
      EXPECT_EQ(request.origin, d.allowed_origin());
      EXPECT_EQ(request.body_bytes, png.size());
    }
  EXPECT_TRUE(posted);
}

// The first-run window against a local download server.
class FirstRunWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Display::ok) GTEST_SKIP() << "no virtual display (Xvfb) could be started";
  }
  GtkWindows make(const std::string& url, MemoryFigures memory = {true, 64ull << 30, 48ull << 30}) {
    GtkWindows::Settings s;
    s.models_url = url;
    s.profile = kE4bProfile;
    s.measure_memory = [memory] { return memory; };
    return GtkWindows(std::move(s));
  }
  static GtkWidget* download_window() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next)
      if (gtk_widget_get_visible(GTK_WIDGET(at->data)) &&
          g_strcmp0(gtk_window_get_title(GTK_WINDOW(at->data)), "Quorin in the jar") == 0)
        found = GTK_WIDGET(at->data);
    g_list_free(windows);
    return found;
  }
  template <class T>
  static T* find(GtkWidget* window, GType type) {
    if (window == nullptr) return nullptr;
    for (GtkWidget* w : test::widgets_under(window))
      if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return reinterpret_cast<T*>(w);
    return nullptr;
  }
  static GtkWidget* status_label(GtkWidget* window) {
    for (GtkWidget* w : test::widgets_under(window))
      if (GTK_IS_LABEL(w) && g_strcmp0(gtk_widget_get_name(w), "download-status") == 0) return w;
    return nullptr;
  }
  static std::string status_of(GtkWidget* window) {
    GtkWidget* label = status_label(window);
    return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
  }
  TempFolder temp;
  TestHttpServer server;
};

TEST_F(FirstRunWindowTest, ProgressThenSuccess) {
  const test::ModelSet set = test::e4b_model_set();
  // The manifest is slow, so the window is seen before the first report.
  server.put("manifest-e4b-gguf.json", {test::manifest_for(set).dump(), 0, false, -1, false, 0, false, 0.3});
  for (const auto& [path, body] : set) server.put(path, {body, 0, false, -1, false, 0, false, 0.05});
  GtkWindows windows = make(server.base_url());
  test::DialogAnswerer answerer;
  answerer.answers = {0};
  std::vector<std::string> statuses;
  bool indeterminate_at_first = false;
  answerer.on_tick = [&] {
    GtkWidget* window = download_window();
    if (window == nullptr) return;
    const std::string status = status_of(window);
    if (statuses.empty() && status == "Starting\u2026") indeterminate_at_first = true;
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
  };
  const auto destination = temp.path() / "models-e4b-gguf";
  EXPECT_EQ(windows.first_run_download(destination), DownloadOutcome::installed);
  ASSERT_EQ(answerer.seen.size(), 1u);  // nothing was replaced, so nothing more to say
  EXPECT_EQ(answerer.seen[0].message, "Welcome to Quorin in the jar");
  EXPECT_TRUE(indeterminate_at_first);
  bool saw_progress = false;
  for (const std::string& s : statuses) saw_progress = saw_progress || s.find(" GB \u00b7 ") != std::string::npos;
  EXPECT_TRUE(saw_progress) << ::testing::PrintToString(statuses);
  EXPECT_TRUE(models_folder_complete(destination.string(), kE4bProfile));
  EXPECT_EQ(download_window(), nullptr);
}

TEST_F(FirstRunWindowTest, CancelStopsQuietly) {
  const test::ModelSet set = test::e4b_model_set();
  server.put("manifest-e4b-gguf.json", {test::manifest_for(set).dump()});
  for (const auto& [path, body] : set) {
    TestHttpServer::Resource r{body};
    if (path == "gemma-e4b-gguf/gemma-e4b.gguf") {
      r.misbehave = 1;
      r.stall = true;
    }
    server.put(path, r);
  }
  GtkWindows windows = make(server.base_url());
  test::DialogAnswerer answerer;
  answerer.answers = {0};
  bool clicked = false;
  int ticks_after_click = 0;
  // The status is watched as it is set, not only on ticks: a tick late under load would
  // miss a window that stops between two of them.
  struct Watch {
    GtkWidget* cancel = nullptr;
    bool disabled_and_stopping = false;
  } watch;
  const auto on_status = +[](GObject* label, GParamSpec*, gpointer data) {
    auto* w = static_cast<Watch*>(data);
    if (!gtk_widget_get_sensitive(w->cancel) && g_strcmp0(gtk_label_get_text(GTK_LABEL(label)), "Stopping\u2026") == 0)
      w->disabled_and_stopping = true;
  };
  answerer.on_tick = [&] {
    GtkWidget* window = download_window();
    if (window == nullptr) return;
    GtkButton* cancel = find<GtkButton>(window, GTK_TYPE_BUTTON);
    if (!clicked && server.wait_for_stall(0)) {
      watch.cancel = GTK_WIDGET(cancel);
      g_signal_connect(status_label(window), "notify::label", G_CALLBACK(on_status), &watch);
      gtk_button_clicked(cancel);
      clicked = true;
    } else if (clicked) {
      // The stalled answer goes on only once the window has been seen stopping.
      if (watch.disabled_and_stopping || ++ticks_after_click > 100) server.release_stalls();
    }
  };
  EXPECT_EQ(windows.first_run_download(temp.path() / "models-e4b-gguf"), DownloadOutcome::declined);
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(watch.disabled_and_stopping);
  ASSERT_EQ(answerer.seen.size(), 1u);  // the welcome only: no failure alert
}

// A stop (SIGINT, SIGTERM) while the welcome waits for an answer closes it, and one while
// the download is stalled halfway ends it as Cancel would: declined, no failure told, nothing
// installed.
TEST_F(FirstRunWindowTest, AStopClosesTheWelcomeOrEndsTheDownload) {
  const test::ModelSet set = test::e4b_model_set();
  server.put("manifest-e4b-gguf.json", {test::manifest_for(set).dump()});
  for (const auto& [path, body] : set) {
    TestHttpServer::Resource r{body};
    r.stall = path == "gemma-e4b-gguf/gemma-e4b.gguf";
    r.misbehave = r.stall ? 1 : 0;
    server.put(path, r);
  }
  for (const bool at_welcome : {true, false}) {
    SCOPED_TRACE(at_welcome ? "at the welcome" : "during the download");
    GtkWindows::Settings s;
    s.models_url = server.base_url();
    s.profile = kE4bProfile;
    s.measure_memory = [] { return MemoryFigures{true, 64ull << 30, 48ull << 30}; };
    const std::shared_ptr<StopRequest> stop = s.stop;
    GtkWindows windows(std::move(s));
    const auto destination = temp.path() / (at_welcome ? "welcome" : "download") / "models-e4b-gguf";
    std::optional<test::DialogAnswerer> answerer;
    int ticks_after_stop = 0;
    bool downloading = false;
    guint stopper = 0;
    if (at_welcome) {
      // Nobody answers the welcome: the stop must close it. Quit after 10 s rather than hang.
      struct Welcome {
        StopRequest* stop;
        int ticks = 0;
      } welcome{stop.get()};
      stopper = g_timeout_add(
          50,
          +[](gpointer data) -> gboolean {
            auto* w = static_cast<Welcome*>(data);
            if (++w->ticks == 4) w->stop->request();
            if (w->ticks < 200) return G_SOURCE_CONTINUE;
            GList* windows = gtk_window_list_toplevels();
            for (GList* at = windows; at != nullptr; at = at->next)
              if (GTK_IS_MESSAGE_DIALOG(at->data)) gtk_dialog_response(GTK_DIALOG(at->data), 1);
            g_list_free(windows);
            return G_SOURCE_CONTINUE;
          },
          &welcome);
      EXPECT_EQ(windows.first_run_download(destination), DownloadOutcome::declined);
      g_source_remove(stopper);
      EXPECT_LT(welcome.ticks, 200);
    } else {
      answerer.emplace();
      answerer->answers = {0};
      answerer->on_tick = [&] {
        if (download_window() != nullptr) downloading = true;
        if (!stop->requested() && server.wait_for_stall(0)) stop->request();
        // The stalled answer goes on once the stop had its time to cancel the download.
        if (stop->requested() && ++ticks_after_stop == 10) server.release_stalls();
      };
      EXPECT_EQ(windows.first_run_download(destination), DownloadOutcome::declined);
      EXPECT_TRUE(downloading);
      ASSERT_EQ(answerer->seen.size(), 1u);  // the welcome only: no failure alert
    }
    EXPECT_TRUE(stop->requested());
    EXPECT_FALSE(models_folder_complete(destination.string(), kE4bProfile));
    EXPECT_EQ(download_window(), nullptr);
  }
}

TEST_F(FirstRunWindowTest, FailureOffersTryAgainWhichResumes) {
  const test::ModelSet set = test::e4b_model_set();
  server.put("manifest-e4b-gguf.json", {test::manifest_for(set).dump()});
  for (const auto& [path, body] : set) {
    TestHttpServer::Resource r{body};
    if (path == "pocket/models/flow.onnx") {
      r.misbehave = 100;
      r.status = 500;
    }
    server.put(path, r);
  }
  GtkWindows windows = make(server.base_url());
  const auto destination = temp.path() / "models-e4b-gguf";
  {
    // One answerer at a time: every live one answers the dialogs it sees first.
    test::DialogAnswerer answerer;
    // Welcome: Download; failure: Try Again; welcome again: Download; failure: Quit.
    answerer.answers = {0, 0, 0, 1};
    EXPECT_EQ(windows.first_run_download(destination), DownloadOutcome::failed);
    ASSERT_EQ(answerer.seen.size(), 4u);
    EXPECT_EQ(answerer.seen[0].message, "Welcome to Quorin in the jar");
    EXPECT_EQ(answerer.seen[1].message, "The download did not finish");
    EXPECT_NE(answerer.seen[1].informative.find("trying again picks up where it stopped"), std::string::npos);
    EXPECT_EQ(answerer.seen[2].message, "Welcome to Quorin in the jar");
    // The second run kept what the first one fetched: the big file was not fetched again.
    EXPECT_EQ(server.count("gemma-e4b-gguf/gemma-e4b.gguf"), 1u);
  }

  // Declining the welcome ends it before any window or transfer.
  test::DialogAnswerer decline;
  decline.answers = {1};
  const std::size_t manifests = server.count("manifest-e4b-gguf.json");
  EXPECT_EQ(windows.first_run_download(destination), DownloadOutcome::declined);
  ASSERT_EQ(decline.seen.size(), 1u);
  EXPECT_EQ(decline.seen[0].message, "Welcome to Quorin in the jar");
  EXPECT_EQ(server.count("manifest-e4b-gguf.json"), manifests);
}

// "Quit" at the memory check is the person's choice too, and nothing is fetched.
TEST_F(FirstRunWindowTest, QuitAtTheMemoryCheckIsDeclined) {
  const test::ModelSet set = test::e4b_model_set();
  server.put("manifest-e4b-gguf.json", {test::manifest_for(set).dump()});
  const auto destination = temp.path() / "models-e4b-gguf";
  struct GateRow {
    const char* name;
    MemoryFigures memory;
    const char* alert;
  };
  const GateRow gates[] = {
      {"too_little", {true, 16ull << 30, 4ull << 30}, "Not enough memory to wake Quorin"},
      {"tight", {true, 16ull << 30, 10ull << 30}, "Quorin may run slowly"},
      {"unmeasured", {false, 0, 0}, "Quorin couldn\u2019t check available memory"},
  };
  for (const auto& gate : gates) {
    SCOPED_TRACE(gate.name);
    GtkWindows gated = make(server.base_url(), gate.memory);
    test::DialogAnswerer refuse;
    refuse.answers = {gate.memory.measured && gate.memory.available >= (8ull << 30) ? 1 : 0};
    EXPECT_EQ(gated.first_run_download(destination), DownloadOutcome::declined);
    ASSERT_EQ(refuse.seen.size(), 1u);
    EXPECT_EQ(refuse.seen[0].message, gate.alert);
  }
  EXPECT_EQ(server.count("manifest-e4b-gguf.json"), 0u);
}

// A models folder filled by hand is not lost to the download: the window says where it went.
TEST_F(FirstRunWindowTest, AReplacedFolderOfSomeoneElsesFilesIsNamed) {
  const test::ModelSet set = test::e4b_model_set();
  server.put("manifest-e4b-gguf.json", {test::manifest_for(set).dump()});
  for (const auto& [path, body] : set) server.put(path, {body});
  const auto destination = temp.path() / "models-e4b-gguf";
  test::write_file(destination / "notes.txt", "mine");
  GtkWindows windows = make(server.base_url());
  test::DialogAnswerer answerer;
  answerer.answers = {0, 0};
  EXPECT_EQ(windows.first_run_download(destination), DownloadOutcome::installed);
  EXPECT_TRUE(models_folder_complete(destination.string(), kE4bProfile));
  const fs::path kept = temp.path() / "models-e4b-gguf.kept";
  EXPECT_EQ(test::read_file(kept / "notes.txt"), "mine");
  ASSERT_EQ(answerer.seen.size(), 2u);
  EXPECT_EQ(answerer.seen[1].message, "Your earlier models folder was kept");
  EXPECT_NE(answerer.seen[1].informative.find("kept at " + kept.string() + "."), std::string::npos)
      << answerer.seen[1].informative;
}

}  // namespace
}  // namespace quorin::app
