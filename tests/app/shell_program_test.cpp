// The real program over fixture models, started as a child process on the test's own X
// server: the jar window opens at its saved origin, the jar page of this tree loads from the
// loopback origin and takes the voice socket, a moved window's origin survives a restart,
// and SIGTERM or SIGHUP ends the program cleanly; its page's bridge messages and its status
// menu's rows act. Then the same page in headless Chromium against the running program.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/core_fixtures.h"
#include "tests/app/headless_chromium.h"
#include "tests/app/program_folder.h"
#include "tests/app/window_support.h"
#include "tests/server/server_fixture.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace quorin::app {
namespace {

namespace fs = std::filesystem;
using quorin::testing::Client;
using quorin::testing::file_bytes;
using quorin::testing::TempDir;
using quorin::testing::Chromium;
using quorin::testing::eventually;

const std::string kFixtures = QUORIN_FIXTURES_DIR;
constexpr int kScreenHeight = 900;  // the test X server's screen is 1440x900

struct Placement {
  int x = 0, y = 0;  // top-left, X screen coordinates
  int width = 0, height = 0;
};

// The test's own connection to the X server, to find the jar window and move it as a
// person dragging it would.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(std::getenv("DISPLAY"))) {}
  ~Screen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // The viewable top-level window titled "Quorin", or 0.
  Window jar() const {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name != nullptr) {
        if (std::string(name) == "Quorin") found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  Placement placement(Window window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
  }

  void move(Window window, int x, int y) const {
    XMoveWindow(display_, window, x, y);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// The window origin a settings file holds (bottom-left screen coordinates), if any.
std::optional<std::pair<double, double>> saved_origin(const fs::path& file) {
  GKeyFile* keys = g_key_file_new();
  std::optional<std::pair<double, double>> origin;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gsize length = 0;
    gdouble* values = g_key_file_get_double_list(keys, "defaults", "jarWindowOrigin", &length, nullptr);
    if (values != nullptr && length == 2) origin = std::make_pair(values[0], values[1]);
    g_free(values);
  }
  g_key_file_free(keys);
  return origin;
}

// A prefix with the fixture program in bin/, its bundle in share/QuorinNativePreview, a web
// root holding this tree's jar page, and the program's own home folders.
class ShellPrefix : public quorin::testing::ProgramFolder {
 public:
  ShellPrefix() : ProgramFolder(QUORIN_FIXTURE_PROGRAM) {
    fs::copy(QUORIN_FACE_DIR, web() / "face", fs::copy_options::recursive);
    put("a0.dat", file_bytes(kFixtures + "/voice/silero.bin"));
    put("a1.dat", file_bytes(kFixtures + "/litert/sound_events.tflite"));
    put("a2.dat", quorin::testing::class_map());
    paths = {web().string(), QUORIN_ASR_FIXTURE, kFixtures + "/voice/smart_turn.onnx"};
    const auto companion = quorin::testing::companion_paths(dir.path() / "brain", kFixtures);
    paths.insert(paths.end(), companion.begin(), companion.end());
  }
  fs::path settings() const { return dir.path() / "config" / "QuorinNativePreview" / "settings.ini"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Starts the program with the eight paths, on the test's display unless `windows` is false.
  void start(bool windows = true) {
    std::error_code ignored;
    fs::remove(voice_url_file(), ignored);
    const fs::path home = dir.path();
    // The memory check reads these figures, not the machine's: its warning would wait for an
    // answer nobody gives on a machine with less free.
    std::ofstream(home / "meminfo") << meminfo;
    std::vector<std::string> env{"HOME=" + (home / "home").string(),
                                 "XDG_DATA_HOME=" + (home / "data").string(),
                                 "XDG_STATE_HOME=" + (home / "state").string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "XDG_CACHE_HOME=" + (home / "cache").string(),
                                 "QUORIN_NATIVE_PORT=" + std::to_string(port),
                                 "QUORIN_TEST_VOICE_URL=" + voice_url_file().string(),
                                 "QUORIN_MEMINFO=" + (home / "meminfo").string(),
                                 "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                                 "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                 "LIBGL_ALWAYS_SOFTWARE=1",
                                 "GTK_THEME=Adwaita:dark",
                                 // The accessibility bus would be started on a private session bus.
                                 "NO_AT_BRIDGE=1",
                                 "PATH=/usr/bin:/bin"};
    if (windows) env.push_back(std::string("DISPLAY=") + std::getenv("DISPLAY"));
    if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    spawn(paths, std::move(env));
  }

  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  pid_t pid() const { return pid_; }

  // SIGTERM, then the exit code (-1 when it had to be killed after `limit` or died of a signal).
  int terminate(std::chrono::seconds limit = std::chrono::seconds(10)) {
    ::kill(pid_, SIGTERM);
    return wait_exit(limit);
  }
  // The exit code once the program ends (-1 when it had to be killed after `limit` or died of
  // a signal).
  int wait_exit(std::chrono::seconds limit) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The answer to an upgrade on the jar page's own socket that would be refused for its
  // protocol version: "409" while the page holds the voice session, a version refusal
  // otherwise, so asking never takes the page's place.
  std::string voice_session_probe() const {
    const std::string url = file_bytes(voice_url_file().string());
    const auto at = url.find("/ws/");
    if (at == std::string::npos) return "";
    Client probe(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    probe.send("GET " + url.substr(at) + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin() +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 12\r\n\r\n");
    return probe.read_head();
  }

  std::string dump() const { return "log:\n" + file_bytes(log().string()) + "settings:\n" + file_bytes(settings()); }

  std::vector<std::string> paths;
  // The memory figures the program reads (the form of /proc/meminfo): 64 GiB installed and
  // 48 GiB available, which no alert stops.
  std::string meminfo =
      "MemTotal: 67108864 kB\nMemFree: 33554432 kB\nActive(file): 8388608 kB\nInactive(file): 8388608 kB\n";
  // The session bus the program is given; with none, one that does not exist, so the status
  // item never tries to start one.
  std::string bus = "unix:path=/nonexistent/quorin-test-bus";
};

TEST(ShellProgram, TheJarWindowServesThePageAndKeepsItsPlaceAcrossARestart) {
  ASSERT_TRUE(quorin::test::start_display()) << "no virtual X server";
  Screen screen;
  ASSERT_TRUE(screen.open());
  ShellPrefix prefix;
  // A saved frame and origin in bottom-left screen coordinates, as a previous run left them.
  fs::create_directories(prefix.settings().parent_path());
  std::ofstream(prefix.settings()) << "[defaults]\njarWindowOrigin=100;200;\n\n[frames]\nQuorinJar=100;200;460;520;\n";

  prefix.start();
  Window jar = 0;
  ASSERT_TRUE(eventually([&] { return (jar = screen.jar()) != 0 || !prefix.running(); }, std::chrono::seconds(60)) &&
              jar != 0)
      << prefix.dump();
  Placement first = screen.placement(jar);
  EXPECT_EQ(first.x, 100) << prefix.dump();
  EXPECT_EQ(first.y, kScreenHeight - 200 - first.height) << prefix.dump();

  // The core is up and its web root serves this tree's jar page.
  ASSERT_TRUE(eventually([&] { return fs::exists(prefix.voice_url_file()) || !prefix.running(); },
                         std::chrono::seconds(120)))
      << prefix.dump();
  ASSERT_TRUE(prefix.running()) << prefix.dump();
  Client page_get(prefix.port);
  page_get.send(quorin::testing::get("/face/", "127.0.0.1:" + std::to_string(prefix.port), "Connection: close\r\n"));
  const std::string page = page_get.response();
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
  EXPECT_NE(page.find("face.js"), std::string::npos) << page;

  // The window's page came from the loopback origin (the socket checks the Origin) and
  // connected with the voice URL's token: the voice session is taken.
  std::string probe;
  EXPECT_TRUE(eventually([&] { return (probe = prefix.voice_session_probe()).rfind("HTTP/1.1 409", 0) == 0; },
                         std::chrono::seconds(60)))
      << probe << prefix.dump();
  EXPECT_NE(file_bytes(prefix.log().string()).find("Native preview: web view limited to the loopback server\n"),
            std::string::npos)
      << prefix.dump();

  if (const char* shot = std::getenv("QUORIN_JAR_SCREENSHOT")) {
    // For a person to look at: the whole screen with the jar window on it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string command = "import -window root '" + std::string(shot) + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Moved as a drag would move it: the new origin is saved, and SIGTERM ends the program.
  screen.move(jar, 300, 150);
  const double moved_y = kScreenHeight - 150 - first.height;
  EXPECT_TRUE(eventually(
      [&] {
        const auto saved = saved_origin(prefix.settings());
        return saved && saved->first == 300 && saved->second == moved_y;
      },
      std::chrono::seconds(10)))
      << prefix.dump();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(prefix.terminate(), 0) << prefix.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return screen.jar() == 0; }, std::chrono::seconds(5)));
  Client late(prefix.port);
  EXPECT_FALSE(late.connected());

  // The next run opens where the last one was left, and its page takes the socket again.
  prefix.start();
  ASSERT_TRUE(eventually([&] { return (jar = screen.jar()) != 0 || !prefix.running(); }, std::chrono::seconds(60)) &&
              jar != 0)
      << prefix.dump();
  const Placement second = screen.placement(jar);
  EXPECT_EQ(second.x, 300) << prefix.dump();
  EXPECT_EQ(second.y, 150) << prefix.dump();
  EXPECT_EQ(second.width, first.width);
  EXPECT_EQ(second.height, first.height);
  ASSERT_TRUE(eventually([&] { return fs::exists(prefix.voice_url_file()) || !prefix.running(); },
                         std::chrono::seconds(120)))
      << prefix.dump();
  EXPECT_TRUE(eventually([&] { return (probe = prefix.voice_session_probe()).rfind("HTTP/1.1 409", 0) == 0; },
                         std::chrono::seconds(60)))
      << probe << prefix.dump();
  // Closing the terminal it was started from stops it as SIGTERM does.
  ::kill(prefix.pid(), SIGHUP);
  EXPECT_EQ(prefix.wait_exit(std::chrono::seconds(10)), 0) << prefix.dump();
  const std::string log = file_bytes(prefix.log().string());
  std::size_t at = 0;
  for (const char* stop : {"SIGTERM", "SIGHUP"}) {
    at = log.find(std::string("Native preview: stopping on ") + stop + "\n", at);
    ASSERT_NE(at, std::string::npos) << stop << "\n" << prefix.dump();
    at = log.find("Native preview: stopped\n", at);
    EXPECT_NE(at, std::string::npos) << stop << "\n" << prefix.dump();
  }
}

// The signals blocked (SigBlk) in each process the program started, by name.
std::vector<std::pair<std::string, std::uint64_t>> children_blocked(pid_t parent) {
  std::vector<std::pair<std::string, std::uint64_t>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = file_bytes((entry.path() / "stat").string());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    const std::string status = file_bytes((entry.path() / "status").string());
    const auto at = status.find("SigBlk:");
    if (at == std::string::npos) continue;
    found.emplace_back(file_bytes((entry.path() / "comm").string()), std::stoull(status.substr(at + 7), nullptr, 16));
  }
  return found;
}

// Stopped while it starts, the windowed program ends by its own hand: exit 0, the stop named
// in the log, its windows gone and nothing served. One stop lands while the brain's token lists
// are waited for (a named pipe whose writer never writes, a wait the stop gives up), the other
// while the memory check's warning waits for an answer nobody gives.
TEST(ShellProgram, AStopDuringTheStartEndsItCleanly) {
  ASSERT_TRUE(quorin::test::start_display()) << "no virtual X server";
  Screen screen;
  ASSERT_TRUE(screen.open());
  ::signal(SIGPIPE, SIG_IGN);
  struct Row {
    const char* name;
    int signal;
    bool warned;  // the figures call for the warning; else the token lists come through a pipe
  };
  const Row rows[] = {
      {"while the brain's files are read", SIGTERM, false},
      {"while the memory warning waits", SIGINT, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShellPrefix prefix;
    const fs::path token_lists = prefix.paths[5];
    if (row.warned) {
      prefix.meminfo = "MemTotal: 16777216 kB\nMemFree: 9437184 kB\nActive(file): 524288 kB\nInactive(file): 524288 kB\n";
    } else {
      fs::remove(token_lists);
      ASSERT_EQ(::mkfifo(token_lists.c_str(), 0600), 0);
    }
    prefix.start();
    // The warning, or the jar window, is up.
    ASSERT_TRUE(eventually([&] { return screen.jar() != 0 || !prefix.running(); }, std::chrono::seconds(60)) &&
                prefix.running())
        << prefix.dump();
    int pipe = -1;
    if (!row.warned) {
      // The pipe opens for writing once the start has opened it to read: it is in that step.
      ASSERT_TRUE(eventually(
          [&] { return (pipe = ::open(token_lists.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0 || !prefix.running(); },
          std::chrono::seconds(60)) && pipe >= 0)
          << prefix.dump();
      // What the program started may be stopped by these signals.
      for (const auto& [name, blocked] : children_blocked(prefix.pid()))
        EXPECT_EQ(blocked & ((1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1))), 0u) << name;
    } else {
      // The start waits for the answer: the page never comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(fs::exists(prefix.voice_url_file()));
    }
    const auto asked = std::chrono::steady_clock::now();
    ::kill(prefix.pid(), row.signal);
    EXPECT_EQ(prefix.wait_exit(std::chrono::seconds(30)), 0) << prefix.dump();
    if (pipe >= 0) ::close(pipe);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    const std::string log = file_bytes(prefix.log().string());
    EXPECT_NE(log.find("Native preview: stopped during start-up\n"), std::string::npos) << prefix.dump();
    EXPECT_EQ(log.find("Native preview: brain (llama.cpp) and TTS ready in "), std::string::npos) << prefix.dump();
    EXPECT_FALSE(fs::exists(prefix.voice_url_file()));
    EXPECT_TRUE(eventually([&] { return screen.jar() == 0; }, std::chrono::seconds(5)));
    Client late(prefix.port);
    EXPECT_FALSE(late.connected());
  }
}

// A stand-in for the person's browser, registered as the program's http handler: each URL
// it is asked to open is appended to the file returned.
fs::path register_browser(const ShellPrefix& prefix) {
  const fs::path root = prefix.dir.path();
  const fs::path opened = root / "opened";
  const fs::path browser = root / "browser";
  std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  fs::create_directories(root / "data" / "applications");
  std::ofstream(root / "data" / "applications" / "quorin-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/http;\n";
  fs::create_directories(prefix.settings().parent_path());
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=quorin-test-browser.desktop\n";
  return opened;
}

// WebKitGTK in the jar window against the program's picture rules: a picture posted as the
// jar page posts it is taken, listed and loaded back, so its requests carry the same-origin
// evidence the server asks for. The page tells the outcome by the game it opens.
TEST(ShellProgram, TheJarWindowsPagePassesThePictureRules) {
  ASSERT_TRUE(quorin::test::start_display()) << "no virtual X server";
  ShellPrefix prefix;
  std::ofstream(prefix.web() / "face" / "index.html")
      << "<!doctype html><title>pictures</title><script>\n"
         "const post = (m) => window.webkit.messageHandlers.quorin.postMessage(m);\n"
         "window.__client = {connect: () => Promise.resolve(), setMicrophoneEnabled: () => {}};\n"
         "addEventListener('load', async () => {\n"
         "  let ok = false;\n"
         "  try {\n"
         "    const png = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGM4oaEBRwzEcQDRQxGBSNLB6wAAAABJRU5ErkJggg=='),\n"
         "                             (c) => c.charCodeAt(0));\n"
         "    const up = await fetch('/api/images', {method: 'POST', body: new Blob([png], {type: 'image/png'}),\n"
         "                                           headers: {'Content-Type': 'image/png'}});\n"
         "    const listing = await fetch('/api/images').then((r) => r.json());\n"
         "    const list = Array.isArray(listing) ? listing : listing.images || [];\n"
         "    const id = list[list.length - 1].id;\n"
         "    ok = up.ok && /^i\\d+$/.test(id) && await new Promise((done) => {\n"
         "      const image = new Image();\n"
         "      image.onload = () => done(image.naturalWidth === 4);\n"
         "      image.onerror = () => done(false);\n"
         "      image.src = '/api/images/' + id + '/file';\n"
         "    });\n"
         "  } catch (_) {}\n"
         "  post({type: 'open_game', game: ok ? 'tollpike' : 'tarnwick'});\n"
         "});\n"
         "</script>\n";
  const fs::path opened = register_browser(prefix);
  prefix.start();
  EXPECT_TRUE(eventually([&] { return fs::exists(opened) || !prefix.running(); }, std::chrono::seconds(120)))
      << prefix.dump();
  EXPECT_EQ(file_bytes(opened.string()), prefix.origin() + "/game/escape.html\n") << prefix.dump();
  EXPECT_EQ(prefix.terminate(), 0) << prefix.dump();
}

// A page of the test's in the web root posts the bridge messages that change settings and
// open a game: each setting is stored, and the game opens in the person's browser (a
// stand-in registered as the http handler) at the loopback origin. After a restart the shell
// hands the stored settings to the page, which tells which game to open by what it got.
TEST(ShellProgram, TheJarWindowActsOnItsPagesBridgeMessages) {
  ASSERT_TRUE(quorin::test::start_display()) << "no virtual X server";
  ShellPrefix prefix;
  std::ofstream(prefix.web() / "face" / "index.html")
      << "<!doctype html><title>bridge</title><script>\n"
         "window.__client = {connect: () => Promise.resolve(), setMicrophoneEnabled: () => {}};\n"
         "const post = (m) => window.webkit.messageHandlers.quorin.postMessage(m);\n"
         "addEventListener('load', () => {\n"
         "  post({type: 'microphone_setting', enabled: false});\n"
         "  post({type: 'audio_setting', muted: true});\n"
         "  post({type: 'text_input', enabled: true});\n"
         "  post({type: 'open_game', game: 'tollpike'});\n"
         "});\n"
         "</script>\n";
  const fs::path opened = register_browser(prefix);
  std::ofstream(prefix.settings()) << "[defaults]\nquality=high\n";

  prefix.start();
  EXPECT_TRUE(eventually([&] { return fs::exists(opened) || !prefix.running(); }, std::chrono::seconds(120)))
      << prefix.dump();
  EXPECT_EQ(file_bytes(opened.string()), prefix.origin() + "/game/escape.html\n") << prefix.dump();
  const auto flag = [&](const char* key) {
    GKeyFile* keys = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_file(keys, prefix.settings().c_str(), G_KEY_FILE_NONE, nullptr)) {
      if (gchar* text = g_key_file_get_value(keys, "defaults", key, nullptr)) {
        value = text;
        g_free(text);
      }
    }
    g_key_file_free(keys);
    return value;
  };
  EXPECT_TRUE(eventually([&] { return flag("textInput") == "true"; }, std::chrono::seconds(10))) << prefix.dump();
  EXPECT_EQ(flag("microphoneEnabled"), "false") << prefix.dump();
  EXPECT_EQ(flag("audioMuted"), "true") << prefix.dump();
  EXPECT_EQ(prefix.terminate(), 0) << prefix.dump();

  std::ofstream(prefix.web() / "face" / "index.html")
      << "<!doctype html><title>bridge</title><script>\n"
         "const post = (m) => window.webkit.messageHandlers.quorin.postMessage(m);\n"
         "const got = {};\n"
         "let told = false;\n"
         "const heard = (key) => (value) => {\n"
         "  got[key] = value;\n"
         "  if (told || !['mic', 'muted', 'typing', 'quality'].every((k) => k in got)) return;\n"
         "  told = true;\n"
         "  const kept = got.mic === false && got.muted === true && got.typing === true && got.quality === 'high';\n"
         "  post({type: 'open_game', game: kept ? 'tollpike' : 'tarnwick'});\n"
         "};\n"
         "window.__client = {connect: () => Promise.resolve(), setMicrophoneEnabled: heard('mic')};\n"
         "window.__setAudioMuted = heard('muted');\n"
         "window.__setTextInput = heard('typing');\n"
         "window.__setQuality = heard('quality');\n"
         "addEventListener('load', () => { post({type: 'client_ready'}); post({type: 'audio_ready'}); });\n"
         "</script>\n";
  fs::remove(opened);
  prefix.start();
  EXPECT_TRUE(eventually([&] { return fs::exists(opened) || !prefix.running(); }, std::chrono::seconds(120)))
      << prefix.dump();
  EXPECT_EQ(file_bytes(opened.string()), prefix.origin() + "/game/escape.html\n") << prefix.dump();
  EXPECT_EQ(prefix.terminate(), 0) << prefix.dump();
}

// A private session bus (its own dbus-daemon) and the status item's menu on it, as a status
// area would see it: its rows by label, and a click on one.
class SessionBus {
 public:
  SessionBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      ::close(out[0]);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 2);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out[0]);
    if (!address.empty()) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
  }
  ~SessionBus() {
    if (connection_ != nullptr) g_object_unref(connection_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool open() const { return connection_ != nullptr; }

  // The menu's rows, label to id, from whichever peer exports the status item's menu.
  std::map<std::string, int> menu() {
    std::map<std::string, int> rows;
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr);
    if (names == nullptr) return rows;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* layout = call(name, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      if (layout == nullptr) continue;
      owner_ = name;
      GVariant* root = g_variant_get_child_value(layout, 1);
      collect(root, rows);
      g_variant_unref(root);
      g_variant_unref(layout);
      break;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return rows;
  }

  bool click(int id) {
    GVariant* answer = call(owner_.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (answer == nullptr) return false;
    g_variant_unref(answer);
    return true;
  }

  std::string address;

 private:
  static constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/quorin_native_preview/Menu";

  GVariant* call(const char* dest, const char* path, const char* interface, const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(connection_, dest, path, interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  // One (ia{sv}av) row and those under it.
  static void collect(GVariant* row, std::map<std::string, int>& rows) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(row, "(i@a{sv}@av)", &id, &properties, &children);
    const gchar* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) rows[label] = id;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      collect(child, rows);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
  }

  pid_t pid_ = -1;
  GDBusConnection* connection_ = nullptr;
  std::string owner_;
};

// The status menu of the real program, clicked over its own session bus: the toggles are
// stored, the rendering choice too, and "Quit Quorin" ends the program cleanly.
TEST(ShellProgram, TheStatusMenusRowsAct) {
  ASSERT_TRUE(quorin::test::start_display()) << "no virtual X server";
  SessionBus bus;
  ASSERT_TRUE(bus.open()) << "no private session bus";
  ShellPrefix prefix;
  prefix.bus = bus.address;
  prefix.start();
  std::map<std::string, int> rows;
  ASSERT_TRUE(eventually([&] { return (rows = bus.menu()).count("Quit Quorin") == 1 || !prefix.running(); },
                         std::chrono::seconds(60)))
      << prefix.dump();
  ASSERT_TRUE(eventually([&] { return fs::exists(prefix.voice_url_file()); }, std::chrono::seconds(120)));
  // Once the page holds the voice session, its microphone has settled.
  EXPECT_TRUE(eventually([&] { return prefix.voice_session_probe().rfind("HTTP/1.1 409", 0) == 0; },
                         std::chrono::seconds(60)));
  const auto flag = [&](const char* key) {
    GKeyFile* keys = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_file(keys, prefix.settings().c_str(), G_KEY_FILE_NONE, nullptr)) {
      if (gchar* text = g_key_file_get_value(keys, "defaults", key, nullptr)) {
        value = text;
        g_free(text);
      }
    }
    g_key_file_free(keys);
    return value;
  };
  struct Row {
    const char* label;
    const char* key;
    const char* value;
  };
  const Row toggles[] = {
      {"Mute All Sound", "audioMuted", "true"},
      {"Enable Microphone", "microphoneEnabled", "false"},
      {"Always on Top", "alwaysOnTop", "true"},
      {"High", "quality", "high"},
  };
  // The menu is rebuilt as its state changes, and a click on a row of an old build is
  // refused: each row is looked up afresh until its click is taken.
  const auto click = [&](const std::string& label) {
    return eventually(
        [&] {
          rows = bus.menu();
          return rows.count(label) == 1 && bus.click(rows[label]);
        },
        std::chrono::seconds(10));
  };
  for (const Row& row : toggles) {
    ASSERT_TRUE(click(row.label)) << row.label;
    EXPECT_TRUE(eventually([&] { return flag(row.key) == row.value; }, std::chrono::seconds(10)))
        << row.label << "\n" << prefix.dump();
  }
  ASSERT_TRUE(click("Quit Quorin"));
  EXPECT_TRUE(eventually([&] { return !prefix.running(); }, std::chrono::seconds(10))) << prefix.dump();
  EXPECT_EQ(prefix.terminate(), 0) << prefix.dump();
}

// The fixture program without windows and the jar page of its web root in headless Chromium,
// given what the shell's user script gives the page, with a watch on the page's socket and
// its pictures; the page has connected.
struct ChromiumSession {
  explicit ChromiumSession(const std::vector<std::string>& flags = {}) {
    prefix.start(/*windows=*/false);
    if (!eventually([&] { return fs::exists(prefix.voice_url_file()) || !prefix.running(); }, std::chrono::seconds(120)) ||
        !prefix.running()) {
      failure = "the program did not start\n" + prefix.dump();
      return;
    }
    const std::string url = file_bytes(prefix.voice_url_file().string());
    browser = std::make_unique<Chromium>(prefix.dir.path() / "chromium", flags);
    if (!browser->attach()) {
      failure = "headless Chromium did not open its DevTools socket";
      return;
    }
    const std::string watch =
        "window.__nativeVoiceURL = " + nlohmann::json(url).dump() + ";"
        "window.__seen = {audio: 0, packets: 0, received: [], sent: [], pictures: []};"
        "window.WebSocket = class extends WebSocket {"
        "  constructor(...args) {"
        "    super(...args);"
        "    this.addEventListener('message', (e) => {"
        "      if (typeof e.data === 'string') __seen.received.push(e.data); else __seen.audio++;"
        "    });"
        "  }"
        "  send(data) {"
        "    if (typeof data === 'string') __seen.sent.push(data); else if (data.byteLength === 656) __seen.packets++;"
        "    return super.send(data);"
        "  }"
        "};"
        "window.Image = class extends Image {"
        "  constructor(...args) {"
        "    super(...args);"
        "    this.addEventListener('load', () => __seen.pictures.push(new URL(this.src).pathname));"
        "  }"
        "};";
    browser->call("Page.enable");
    browser->call("Page.addScriptToEvaluateOnNewDocument", {{"source", watch}});
    browser->call("Page.navigate", {{"url", prefix.origin() + "/face/"}});
    std::string link;
    if (!eventually([&] { return (link = browser->evaluate("document.getElementById('link')?.textContent ?? ''")) == "awake"; },
                    std::chrono::seconds(30)))
      failure = "the page did not connect: " + link + "\n" + prefix.dump();
  }

  nlohmann::json seen() {
    auto value = nlohmann::json::parse(browser->evaluate("JSON.stringify(__seen)"), nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
  }
  // Whether the page was sent a message holding `needle`.
  bool received(const std::string& needle) {
    for (const auto& text : seen().value("received", nlohmann::json::array()))
      if (text.get<std::string>().find(needle) != std::string::npos) return true;
    return false;
  }

  ShellPrefix prefix;
  std::unique_ptr<Chromium> browser;
  std::string failure;
};

// The jar page in a browser against the running program: a typed message is answered in
// pieces as it is written, the reply is shown, and its speech arrives as audio frames that
// the page plays and reports.
TEST(ShellProgram, TheJarPageInChromiumGetsAStreamedReplyWithSpeech) {
  ChromiumSession session;
  ASSERT_EQ(session.failure, "");
  ShellPrefix& prefix = session.prefix;
  Chromium& browser = *session.browser;
  const auto submit = [&] {
    browser.evaluate("document.getElementById('words').value = 'hello there';"
                     "document.getElementById('typing').requestSubmit(); ''");
  };
  submit();
  // The tiny model's weights are random and each reply takes a fresh seed: now and then
  // it writes a run of one letter, which the game runtime refuses as unusable. That
  // reply's error is right, so the message is typed again, up to five times.
  nlohmann::json seen;
  std::size_t unusable = 0;
  std::size_t from = 0;  // the first message of the last attempt
  const auto done = [&] {
    seen = session.seen();
    if (seen.empty()) return false;
    bool finished = false;
    std::size_t errors = 0;
    for (std::size_t i = 0; i < seen["received"].size(); ++i) {
      const std::string text = seen["received"][i].get<std::string>();
      finished |= text.find("\"assistant_done\"") != std::string::npos;
      if (text.find("The brain returned an unusable reply.") != std::string::npos && ++errors > unusable) from = i + 1;
    }
    if (errors > unusable && unusable < 4) {
      unusable = errors;
      std::printf("unusable reply, typed again\n");
      submit();
      return false;
    }
    return finished && seen["audio"].get<int>() > 0;
  };
  ASSERT_TRUE(eventually(done, std::chrono::seconds(120))) << seen.dump(1) << prefix.dump();

  // The reply came in pieces before it was done, and the page shows its whole text.
  std::vector<std::string> types;
  std::string final_text;
  for (std::size_t i = from; i < seen["received"].size(); ++i) {
    const auto message = nlohmann::json::parse(seen["received"][i].get<std::string>(), nullptr, false);
    if (!message.is_object()) continue;
    types.push_back(message.value("type", ""));
    if (types.back() == "assistant_done") final_text = message.value("text", "");
  }
  const auto first_delta = std::find(types.begin(), types.end(), "assistant_delta");
  EXPECT_NE(std::find(types.begin(), first_delta, "assistant_start"), first_delta) << seen.dump(1);
  EXPECT_LT(first_delta, std::find(types.begin(), types.end(), "assistant_done")) << seen.dump(1);
  if (!final_text.empty()) {
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#talk p.quorin')].pop()?.textContent ?? ''"), final_text);
  }
  // The speech was played: the page told the core it started.
  EXPECT_TRUE(eventually(
      [&] { return browser.evaluate("String(__seen.sent.some(t => t.includes('\"playback_state\"') && t.includes('\"playing\":true')))") == "true"; },
      std::chrono::seconds(10)))
      << browser.evaluate("JSON.stringify(__seen.sent)");

  EXPECT_EQ(prefix.terminate(), 0) << prefix.dump();
}


// Chromium's fake microphone plays a file of a loud second and a silent one, over and over:
// the page sends it as 656-byte packets and the voice session hears a turn open and end.
TEST(ShellProgram, TheJarPageInChromiumHearsItsMicrophone) {
  TempDir sounds;
  const fs::path wav = sounds.path() / "voice.wav";
  {
    // 16 kHz mono 16-bit: a 200 Hz square wave at a tenth of full scale, then silence.
    std::string samples;
    for (int i = 0; i < 32000; ++i) {
      const std::int16_t v = i >= 16000 ? 0 : (i / 40) % 2 ? 3277 : -3277;
      samples.append(reinterpret_cast<const char*>(&v), 2);
    }
    const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream(wav, std::ios::binary) << "RIFF" << u32(36 + samples.size()) << "WAVEfmt " << u32(16) << u16(1)
                                         << u16(1) << u32(16000) << u32(32000) << u16(2) << u16(16) << "data"
                                         << u32(samples.size()) << samples;
  }
  ChromiumSession session({"--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                           "--use-file-for-fake-audio-capture=" + wav.string()});
  ASSERT_EQ(session.failure, "");
  EXPECT_TRUE(eventually([&] { return session.received("\"type\":\"audio_started\""); }, std::chrono::seconds(20)))
      << session.seen().dump(1);
  EXPECT_TRUE(eventually([&] { return session.received("\"type\":\"turn_open\""); }, std::chrono::seconds(30)))
      << session.seen().dump(1) << session.prefix.dump();
  // The turn ends one way or another once the silent second comes, by which time the loud
  // second has gone up whole.
  const auto turn_ended = [&] {
    for (const auto& text : session.seen().value("received", nlohmann::json::array())) {
      const auto message = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
      const std::string type = message.is_object() ? message.value("type", "") : "";
      if (type.starts_with("turn_") && type != "turn_open") return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(turn_ended, std::chrono::seconds(30))) << session.seen().dump(1);
  // A starved browser can skip some of its fake device's frames; the file plays on in a loop,
  // so a second's worth of packets still goes up soon after.
  EXPECT_TRUE(eventually([&] { return session.seen().value("packets", 0) >= 50; }, std::chrono::seconds(10)))
      << session.seen().dump(1);
  EXPECT_EQ(session.prefix.terminate(), 0) << session.prefix.dump();
}

// A picture chosen in the page goes up to the program, which answers only same-origin
// requests, and the page then loads it from the program for the easel.
TEST(ShellProgram, TheJarPageInChromiumShowsAnUploadedPicture) {
  ChromiumSession session;
  ASSERT_EQ(session.failure, "");
  Chromium& browser = *session.browser;
  // A 4x4 red PNG.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x04"
      "\x08\x02\x00\x00\x00\x26\x93\x09\x29\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\x38\xa1\xa1\x01"
      "\x47\x0c\xc4\x71\x00\xd1\x43\x11\x81\x48\xd2\xc1\xeb\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      73);
  const fs::path picture = session.prefix.dir.path() / "picture.png";
  std::ofstream(picture, std::ios::binary) << png;
  const auto document = browser.call("DOM.getDocument");
  ASSERT_TRUE(document.is_object() && document.contains("result")) << document;
  const auto input = browser.call("DOM.querySelector", {{"nodeId", document["result"]["root"]["nodeId"]},
                                                        {"selector", "#picture-file"}});
  ASSERT_TRUE(input.is_object() && input.contains("result")) << input;
  browser.call("DOM.setFileInputFiles", {{"files", {picture.string()}}, {"nodeId", input["result"]["nodeId"]}});
  nlohmann::json seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = session.seen();
        for (const auto& path : seen.value("pictures", nlohmann::json::array())) {
          const std::string p = path.get<std::string>();
          if (p.starts_with("/api/images/i") && p.ends_with("/file")) return true;
        }
        return false;
      },
      std::chrono::seconds(20)))
      << seen.dump(1) << browser.evaluate("document.getElementById('talk').textContent") << session.prefix.dump();
  // No error line: the upload was taken.
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#talk p.error').length"), "0");

  // The same picture read without same-origin evidence is refused.
  const std::string host = "127.0.0.1:" + std::to_string(session.prefix.port);
  Client stranger(session.prefix.port);
  const std::string shown = seen["pictures"].back().get<std::string>();
  stranger.send(quorin::testing::get(shown, host, "Connection: close\r\n"));
  EXPECT_EQ(stranger.response().rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(session.prefix.terminate(), 0) << session.prefix.dump();
}

}  // namespace
}  // namespace quorin::app
