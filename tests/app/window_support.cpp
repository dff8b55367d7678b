#include "tests/app/window_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorin::test {
namespace {

pid_t xvfb_pid = -1;

void stop_xvfb() {
  if (xvfb_pid > 0) {
    ::kill(xvfb_pid, SIGTERM);
    ::waitpid(xvfb_pid, nullptr, 0);
    xvfb_pid = -1;
  }
}

}  // namespace

bool start_display() {
  if (xvfb_pid > 0) return true;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  xvfb_pid = ::fork();
  if (xvfb_pid == 0) {
    ::close(pipe_fds[0]);
    // The server ends with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string fd = std::to_string(pipe_fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1440x900x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string number;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(pipe_fds[0]);
  if (number.empty()) {
    stop_xvfb();
    return false;
  }
  std::atexit(stop_xvfb);
  // The web engine's caches and stores go to a folder of this process, not the user's.
  static std::string home = (std::filesystem::temp_directory_path() / "quorin-window-XXXXXX").string();
  if (::mkdtemp(home.data()) != nullptr) {
    for (const char* variable : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
      ::setenv(variable, home.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    });
  }
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // No session bus in a test: the status item must not try to start one.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorin-test-bus", 1);
  // Software drawing on a virtual screen.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("GTK_THEME", "Adwaita:dark", 1);
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

DialogAnswerer::DialogAnswerer() { source_ = g_timeout_add(30, &DialogAnswerer::tick, this); }

DialogAnswerer::~DialogAnswerer() { g_source_remove(source_); }

gboolean DialogAnswerer::tick(gpointer raw) {
  auto* self = static_cast<DialogAnswerer*>(raw);
  if (self->on_tick) self->on_tick();
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) {
    if (!GTK_IS_MESSAGE_DIALOG(at->data) || !gtk_widget_get_visible(GTK_WIDGET(at->data)))
      continue;
    auto* dialog = GTK_MESSAGE_DIALOG(at->data);
    if (g_object_get_data(G_OBJECT(dialog), "answered") != nullptr) continue;
    g_object_set_data(G_OBJECT(dialog), "answered", GINT_TO_POINTER(1));
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    self->seen.push_back({text ? text : "", secondary ? secondary : ""});
    g_free(text);
    g_free(secondary);
    int answer = GTK_RESPONSE_DELETE_EVENT;
    if (!self->answers.empty()) {
      answer = self->answers.front();
      self->answers.pop_front();
    }
    gtk_dialog_response(GTK_DIALOG(dialog), answer);
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

std::string run_script(WebKitWebView* web, const std::string& script) {
  struct Result {
    bool done = false;
    std::string json;
  };
  auto result = std::make_shared<Result>();
  auto* holder = new std::shared_ptr<Result>(result);
  webkit_web_view_evaluate_javascript(
      web, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* async, gpointer data) {
        auto* held = static_cast<std::shared_ptr<Result>*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), async, nullptr);
        if (value != nullptr) {
          // A string comes back as its text; anything else as its JSON.
          char* text = jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                  : jsc_value_to_json(value, 0);
          if (text != nullptr) (*held)->json = text;
          g_free(text);
          g_object_unref(value);
        }
        (*held)->done = true;
        delete held;
      },
      holder);
  pump_until([&] { return result->done; }, 10);
  return result->json;
}

std::vector<GtkWidget*> widgets_under(GtkWidget* root) {
  std::vector<GtkWidget*> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!GTK_IS_CONTAINER(all[i])) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(all[i]));
    for (GList* at = children; at != nullptr; at = at->next) all.push_back(GTK_WIDGET(at->data));
    g_list_free(children);
  }
  return all;
}

}  // namespace quorin::test
