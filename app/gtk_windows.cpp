/*
 * Holds the calling thread in a nested loop for as long as an alert, the first-run download or the
 * application lasts, then hands back a plain result. A shared StopRequest can end whichever loop
 * is running: alerts and the application have MainOnStop carry it to the main thread, while the
 * download looks at it between short pumps. The download asks its questions through run_alert, and
 * its window, pulse timer and installer callbacks meet in one shared state. Objects that callbacks
 * point to are released in a set order, so the scopes and teardown steps matter.
 */
#include "app/gtk_windows.h"

#include <gtk/gtk.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "app/app_delegate.h"
#include "app/main_queue.h"
#include "app/model_removal.h"

namespace quorin::app {
namespace {

// std::to_chars ignores the locale, so the decimal mark stays a point whatever language GTK has
// set up. It writes no terminator, which is why the string is built up to result.ptr.
std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

const char* kWelcomeText =
    "Thank you for using this software. You rock!\n\nQuorin thinks, listens and speaks entirely "
    "on this Mac, and that takes a lot of data: several gigabytes, downloaded once. The model is "
    "selected for your Mac\u2019s chip and installed memory.\n\nAfter this, nothing leaves your "
    "machine. No analytics, no pings. Pull the plug and he still works, and you are welcome to "
    "watch the traffic and see for yourself.\n\nPress Download and relax while it arrives.";

// Runs `act` on the main thread once the stop is asked for, unless this watch is gone by then.
class MainOnStop {
 public:
  // The watch holds only a weak pointer, and locks it on the main thread just before acting.
  // alive_ is the one lasting owner, so an action that is still queued when this object goes finds
  // nothing and is dropped. Destroy it on the main thread, or the action could be running at that
  // moment.
  MainOnStop(StopRequest& stop, std::function<void()> act)
      : stop_(stop), alive_(std::make_shared<std::function<void()>>(std::move(act))) {
    id_ = stop_.watch([weak = std::weak_ptr<std::function<void()>>(alive_)] {
      post_to_main([weak] {
        if (auto act = weak.lock()) (*act)();
      });
    });
  }
  ~MainOnStop() { stop_.unwatch(id_); }
  MainOnStop(const MainOnStop&) = delete;
  MainOnStop& operator=(const MainOnStop&) = delete;

 private:
  StopRequest& stop_;
  std::shared_ptr<std::function<void()>> alive_;
  int id_ = 0;
};

}  // namespace

std::string first_run_status_text(const ModelInstallProgress& p) {
  if (p.total_bytes == 0) return "";
  std::string suffix;
  if (p.bytes_per_second > 0) {
    // The inner minimum keeps a done count above the total from giving a negative or wrapped
    // remainder; it gives zero instead.
    const double left = static_cast<double>(p.total_bytes - std::min(p.done_bytes, p.total_bytes)) /
                        p.bytes_per_second;
    if (left > 1) {
      // A tiny rate can make the quotient enormous; the cap keeps the conversion to long long
      // within range.
      const double minutes = std::floor(std::min(left / 60, 1e9));
      suffix = " \u00b7 about " + std::to_string(static_cast<long long>(minutes) + 1) + " min left";
    }
  }
  return fixed(static_cast<double>(p.done_bytes) / 1e9, 2) + " of " +
         fixed(static_cast<double>(p.total_bytes) / 1e9, 2) + " GB \u00b7 " +
         fixed(p.bytes_per_second / 1e6, 1) + " MB/s" + suffix;
}

bool open_display(int* argc, char*** argv) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as unset. With neither display named, GTK is not tried
  // at all; otherwise gtk_init_check reports failure instead of ending the process.
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
  return gtk_init_check(argc, argv) != FALSE;
}

GtkWindows::GtkWindows(Settings settings) : settings_(std::move(settings)) {
  // Filling the default here lets later code call measure_memory without testing for an empty
  // function.
  if (!settings_.measure_memory) settings_.measure_memory = measure_memory;
}

void GtkWindows::create_application() {
  gtk_window_set_default_icon_name("quorin-paw");
  g_set_application_name("Quorin");
}

int GtkWindows::run_alert(const Alert& alert) {
  const GtkMessageType type = alert.style == Alert::Style::critical ? GTK_MESSAGE_ERROR
                              : alert.style == Alert::Style::warning ? GTK_MESSAGE_WARNING
                                                                     : GTK_MESSAGE_INFO;
  // The text goes in as an argument to "%s", so a percent sign in a message is shown as it stands
  // and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                             "%s", alert.message.c_str());
  if (!alert.informative.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informative.c_str());
  // The response id is the button's index, which cannot clash with GTK's own ids because those are
  // negative. For "Download" and "Quit" the answers are 0 and 1.
  for (std::size_t i = 0; i < alert.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
  if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_set_title(GTK_WINDOW(dialog), "Quorin");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  // The watch lives only in the inner block, so it is gone before the dialog is destroyed and a
  // late stop cannot reach a freed widget.
  int response = GTK_RESPONSE_NONE;
  {
    // Nobody answers for a program that was asked to stop.
    const MainOnStop closes(*settings_.stop, [dialog] {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    });
    response = gtk_dialog_run(GTK_DIALOG(dialog));
  }
  gtk_widget_destroy(dialog);
  // Closing the dialog, or a stop, yields a negative GTK response, which becomes kNoAnswer.
  return response >= 0 && response < static_cast<int>(alert.buttons.size()) ? response
                                                                             : kNoAnswer;
}

// The memory question comes before the welcome, and turning down either leaves without a window.
// "Try Again" calls this method anew, so both questions are asked once more.
DownloadOutcome GtkWindows::first_run_download(const std::filesystem::path& destination) {
  if (!confirm_memory_headroom(*this, settings_.measure_memory(), settings_.profile, true))
    return DownloadOutcome::declined;
  const std::string base_url = download_base_url(settings_.models_url.c_str());
  if (run_alert({Alert::Style::informational, "Welcome to Quorin in the jar", kWelcomeText,
                 {"Download", "Quit"}}) != 0)
    return DownloadOutcome::declined;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quorin in the jar");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(window), 460, 140);
  // Closing is what Cancel is for.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, 460, 140);
  GtkWidget* image = gtk_image_new_from_icon_name("quorin-paw", GTK_ICON_SIZE_DIALOG);
  if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "quorin-paw"))
    gtk_image_set_from_icon_name(GTK_IMAGE(image), "application-x-executable", GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(image), 52);
  gtk_widget_set_size_request(image, 52, 52);
  // GtkFixed measures y from the top, while these sums are written from the bottom: height, less
  // the gap below, less the widget's own height. Here 140 - 64 - 52 puts the image at y 24.
  gtk_fixed_put(GTK_FIXED(fixed), image, 20, 140 - 64 - 52);
  GtkWidget* text = gtk_label_new("Downloading. This happens only once.");
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_widget_set_size_request(text, 356, 20);
  gtk_fixed_put(GTK_FIXED(fixed), text, 84, 140 - 96 - 20);
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_widget_set_size_request(bar, 356, 20);
  gtk_fixed_put(GTK_FIXED(fixed), bar, 84, 140 - 70 - 20);
  GtkWidget* status = gtk_label_new("Starting\u2026");
  gtk_widget_set_name(status, "download-status");
  gtk_label_set_xalign(GTK_LABEL(status), 0);
  gtk_widget_set_size_request(status, 356, 18);
  GtkStyleContext* style = gtk_widget_get_style_context(status);
  gtk_style_context_add_class(style, "dim-label");
  PangoAttrList* small = pango_attr_list_new();
  pango_attr_list_insert(small, pango_attr_size_new(11 * PANGO_SCALE));
  gtk_label_set_attributes(GTK_LABEL(status), small);
  // The label keeps its own reference to the list, so the one made here has to be given back.
  pango_attr_list_unref(small);
  gtk_fixed_put(GTK_FIXED(fixed), status, 84, 140 - 46 - 18);
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  gtk_widget_set_size_request(cancel, 90, 28);
  gtk_fixed_put(GTK_FIXED(fixed), cancel, 350, 140 - 8 - 28);
  gtk_container_add(GTK_CONTAINER(window), fixed);

  // The state shared by the Cancel button, the pulse timer and the installer's callbacks. GTK gets
  // it as a raw pointer, which holds because the timer and the window are both gone before this
  // function lets go of it.
  struct Shared {
    bool finished = false;
    bool succeeded = false;
    bool pressed = false;
    bool determinate = false;
    std::string message;
    GtkWidget* bar = nullptr;
    GtkWidget* status = nullptr;
  };
  auto shared = std::make_shared<Shared>();
  shared->bar = bar;
  shared->status = status;
  g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     static_cast<Shared*>(data)->pressed = true;
                   }),
                   shared.get());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  // The bar pulses until the first report with a total.
  const guint pulse = g_timeout_add(
      100,
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<Shared*>(data);
        if (!s->determinate) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(s->bar));
        // The timer stays on after pulsing ends, so that g_source_remove below still finds a live
        // source.
        return G_SOURCE_CONTINUE;
      },
      shared.get());
  {
    ModelInstaller installer(base_url, destination.string(), settings_.profile,
                             reuse_folder_for(destination.string(), settings_.profile));
    // The installer's callbacks own nothing: a report that comes after this function has returned
    // fails to lock and is dropped.
    std::weak_ptr<Shared> weak = shared;
    installer.start(
        [weak](ModelInstallProgress progress) {
          auto s = weak.lock();
          // A report without a total would divide by zero below; skipping it leaves the bar
          // pulsing.
          if (!s || progress.total_bytes == 0) return;
          s->determinate = true;
          gtk_progress_bar_set_fraction(
              GTK_PROGRESS_BAR(s->bar),
              static_cast<double>(progress.done_bytes) / static_cast<double>(progress.total_bytes));
          gtk_label_set_text(GTK_LABEL(s->status), first_run_status_text(progress).c_str());
        },
        [weak](bool succeeded, std::string message) {
          auto s = weak.lock();
          if (!s) return;
          s->finished = true;
          s->succeeded = succeeded;
          s->message = std::move(message);
        });
    bool stopping = false;
    while (!shared->finished) {
      // Short slices let the stop be noticed within about 30 milliseconds, since nothing posts it
      // to this loop.
      pump_main_until([&] { return shared->finished; }, 0.03);
      if ((shared->pressed || settings_.stop->requested()) && !shared->finished) {
        if (!stopping) gtk_widget_set_sensitive(cancel, FALSE);
        stopping = true;
        // Set again on each pass, because a progress report arriving after the cancel overwrites
        // the label. The loop still waits for the installer to report its end.
        gtk_label_set_text(GTK_LABEL(status), "Stopping\u2026");
        installer.cancel();
      }
    }
    // The folders are settled just after the outcome; see HeadlessWindows::first_run_download.
    pump_main_until([&] { return installer.wait_for_end(0) || settings_.stop->requested(); }, ModelInstaller::kSettleSeconds);
  }
  // The timer goes first, as its callback draws on the bar that the window takes down with it.
  g_source_remove(pulse);
  gtk_widget_destroy(window);

  // Success is tested before the cancel, so a download that completed despite a late press still
  // counts as installed.
  if (shared->succeeded) {
    // The folder it replaced held someone's files: say where they went.
    if (!shared->message.empty())
      show_notice(*this, "Your earlier models folder was kept", shared->message);
    return DownloadOutcome::installed;
  }
  if (shared->pressed || settings_.stop->requested()) return DownloadOutcome::declined;
  const std::string reason =
      shared->message.empty() ? std::string("The download was interrupted.") : shared->message;
  if (run_alert({Alert::Style::warning, "The download did not finish",
                 reason + "\n\nNothing was installed, and what already arrived is kept: trying "
                          "again picks up where it stopped.",
                 {"Try Again", "Quit"}}) == 0)
    return first_run_download(destination);
  return DownloadOutcome::failed;
}

int GtkWindows::run_application(std::vector<std::string> args, const InstanceLock& running) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  DelegateOptions options;
  options.args = std::move(args);
  options.load_core = settings_.load_core;
  options.windows = this;
  options.running = &running;
  options.support = settings_.support;
  options.settings_file = settings_.settings_file;
  options.filter_store = settings_.filter_store;
  options.icons = settings_.resources / "icons";
  options.about_url = "file://" + (settings_.resources / "web" / "face" / "about.html").string();
  options.profile = settings_.profile;
  options.measure_memory = settings_.measure_memory;
  options.stop = settings_.stop.get();
  // The delegate's options keep this raw loop pointer, so the loop is released only after the
  // block that holds the delegate has ended.
  options.quit = [loop] { g_main_loop_quit(loop); };
  options.open_url = [](const std::string& url) {
    gtk_show_uri_on_window(nullptr, url.c_str(), GDK_CURRENT_TIME, nullptr);
  };
  int code = 0;
  {
    AppDelegate delegate(std::move(options));
    // Declared after the delegate and so destroyed before it, which keeps the captured reference
    // valid whenever the action runs.
    const MainOnStop quits(*settings_.stop, [&delegate] {
      // A start under way says so itself once it has unwound.
      const bool served = delegate.core_running();
      delegate.terminate();
      if (served && !delegate.core_running()) std::fputs(kStoppedLine, stderr);
    });
    delegate.application_did_finish_launching();
    // Quitting a loop that has not begun has no lasting effect, so a launch that already
    // terminated must not enter it: nothing would end it.
    if (!delegate.terminated()) g_main_loop_run(loop);
    code = delegate.exit_code();
  }
  g_main_loop_unref(loop);
  return code;
}

}  // namespace quorin::app
