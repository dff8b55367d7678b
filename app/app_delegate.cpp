/*
 * Runs the windowed program on the GTK main thread: a memory check, the status item, the window
 * and its web view, while a worker thread loads the core. The worker's result reaches bound()
 * through the main queue, which adopts the core or ends the run. The page load needs both the core
 * and a settled content-rule state, so whichever comes last starts it. Callbacks hold weak
 * references to alive_, so one that fires after the destructor has begun finds no delegate. Frames
 * use a bottom-left origin and are flipped to GTK's top-left one at the window calls.
 */
#include "app/app_delegate.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <thread>

#include "app/main_queue.h"
#include "app/shell_windows.h"

namespace quorin::app {
namespace {

constexpr const char* kFrameName = "QuorinJar";
constexpr const char* kStartingText = "the beast is being bound\u2026";

// The provider joins this one widget's style context and does not reach its children, so callers
// first name the widget and then select it by that id.
void add_css(GtkWidget* widget, const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so ours can go.
  g_object_unref(provider);
}

using Weak = std::weak_ptr<AppDelegate*>;

// A weak reference to the delegate as GLib user data.
gpointer weak_data(const std::shared_ptr<AppDelegate*>& alive) { return new Weak(alive); }
void free_weak(gpointer data) { delete static_cast<Weak*>(data); }
// The same deletion with the signature that signal closures ask for; free_weak() fits GLib
// sources.
void free_weak_closure(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
// The strong reference ends on return. The raw pointer stays usable because callbacks and
// destructor share the main thread, so no other thread can destroy the delegate meanwhile.
AppDelegate* from_weak(gpointer data) {
  auto strong = static_cast<Weak*>(data)->lock();
  return strong ? *strong : nullptr;
}

}  // namespace

// settings_ reads options_ after the move, which relies on options_ being declared before
// settings_ in the class.
AppDelegate::AppDelegate(DelegateOptions options)
    : options_(std::move(options)),
      settings_(options_.settings_file, options_.profile),
      alive_(std::make_shared<AppDelegate*>(this)) {
  if (!options_.measure_memory) options_.measure_memory = measure_memory;
}

AppDelegate::~AppDelegate() {
  // Goes first: signals raised while the widgets below are destroyed then find an expired
  // reference instead of a half-destroyed delegate.
  alive_.reset();
  // A start that has not reported stops at its next step and leaves its core to the report.
  if (binding_stop_) binding_stop_->request();
  // Destroying a joinable std::thread ends the program, and joining could wait through a long load
  // step. The detached thread still posts its report, which finds the delegate gone.
  if (binding_thread_.joinable()) binding_thread_.detach();
  // bound() sets the id to zero once it has removed the timer, so it is not removed twice.
  if (binding_timer_ != 0) g_source_remove(binding_timer_);
  runtime_.reset();
  if (menu_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void AppDelegate::application_did_finish_launching() {
  if (!confirm_memory_headroom(*options_.windows, options_.measure_memory(), options_.profile,
                               false)) {
    // A stop that closed the warning is a stop; a refusal means the companion did not start.
    if (options_.stop != nullptr && options_.stop->requested()) std::fputs(kStoppedDuringStartUpLine, stderr);
    else exit_code_ = 1;
    // No start-up thread exists yet, so this ends the run at once, after exit_code_ is set.
    terminate();
    return;
  }
  build_status_item();
  update_microphone("off");
  build_window();
  // Must follow build_window(): the timer writes to status_ and bound() uses web_, and both are
  // made there.
  bind_the_beast();
  show_from_menu();
}

// May return with the run still going: a removal of models blocks it, and a start in progress only
// gets a stop request. In that second case bound() calls it again after joining the thread, when
// joinable() is false and the rest runs. terminated_ tells the cases apart.
void AppDelegate::terminate() {
  if (removing_models_) return;
  if (binding_thread_.joinable()) {
    // The start finishes the step it is in and unwinds; bound() then ends the run.
    stopping_start_ = true;
    binding_stop_->request();
    if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
    return;
  }
  // The core's destruction stops the loopback server and joins its thread.
  runtime_.reset();
  terminated_ = true;
  if (options_.quit) options_.quit();
}

// The lowest edge of all monitors, used as the base line for flipping y. A monitor 1080 high at y
// 0 beside one 1024 high at y 200 gives max(1080, 1224) = 1224. Without a display it is 0.
double AppDelegate::screen_height() const {
  GdkDisplay* display = gdk_display_get_default();
  double bottom = 0;
  for (int i = 0; display != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    bottom = std::max(bottom, static_cast<double>(area.y + area.height));
  }
  return bottom;
}

std::vector<Frame> AppDelegate::visible_frames() const {
  std::vector<Frame> frames;
  GdkDisplay* display = gdk_display_get_default();
  const double height = screen_height();
  GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
  for (int i = 0; display != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    // The work area leaves out panels and docks, while screen_height() uses the full geometry; the
    // flip needs the full height.
    gdk_monitor_get_workarea(monitor, &area);
    // With a height of 1080, a work area at y 30 that is 1050 high gets y = 1080 - 30 - 1050 = 0,
    // its distance from the bottom.
    const Frame frame{static_cast<double>(area.x), height - area.y - area.height,
                      static_cast<double>(area.width), static_cast<double>(area.height)};
    // The main screen first.
    if (monitor == primary) frames.insert(frames.begin(), frame);
    else frames.push_back(frame);
  }
  return frames;
}

Frame AppDelegate::window_frame() const {
  // GTK may still report the old geometry just after a move or resize, so a pending request
  // answers in its place.
  if (requested_) return *requested_;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &w, &h);
  // On a screen area 1080 high, a window 800 high at GTK y 100 has its bottom edge at 1080 - 100 -
  // 800 = 180.
  return {static_cast<double>(x), screen_height() - y - h, static_cast<double>(w),
          static_cast<double>(h)};
}

void AppDelegate::set_window_frame(const Frame& frame) {
  // Stays set until a configure event reports this size; window_frame() and window_settled()
  // depend on it.
  requested_ = frame;
  const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
  gtk_window_resize(window_, w, h);
  // The inverse of window_frame(): y 180 and height 800 on 1080 give GTK y 100.
  gtk_window_move(window_, static_cast<int>(frame.x),
                  static_cast<int>(screen_height() - frame.y - frame.height));
}

double AppDelegate::content_width() const {
  return overlay_ ? gtk_widget_get_allocated_width(overlay_) : 0;
}

double AppDelegate::content_height() const {
  return overlay_ ? gtk_widget_get_allocated_height(overlay_) : 0;
}

void AppDelegate::set_window_level(bool floating) {
  // Records what was asked for; the window manager is free to ignore the keep-above hint.
  floating_ = floating;
  gtk_window_set_keep_above(window_, floating ? TRUE : FALSE);
}

void AppDelegate::build_window() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, "Quorin");
  gtk_window_set_default_size(window_, 1280, 800);
  // Nearly chromeless: the drag strip and its buttons stand in for the title bar.
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_skip_taskbar_hint(window_, TRUE);
  gtk_window_set_skip_pager_hint(window_, TRUE);
  GdkGeometry hints{};
  // drag_bar_double_click() passes the same 390 by 440 as its minimum, so the two places must
  // change together.
  hints.min_width = 390;
  hints.min_height = 440;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(GTK_WIDGET(window_), "jar-window");
  add_css(GTK_WIDGET(window_), "#jar-window { background-color: rgb(8, 5, 5); }");
  set_window_level(settings_.always_on_top());
  // Creates the native window without showing it, before the placement below.
  gtk_widget_realize(GTK_WIDGET(window_));

  // Placement: the saved origin, the saved frame, or the top-right corner.
  const auto origin = settings_.window_origin();
  const auto frame = settings_.saved_frame(kFrameName);
  // The saved frame is requested before place_window() runs, and the reset flag is true only if
  // neither an origin nor a frame was saved.
  if (frame) set_window_frame(*frame);
  place_window(!origin && !frame, origin);

  g_signal_connect_data(GTK_WIDGET(window_), "delete-event",
                        G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                          // TRUE keeps the window, FALSE lets GTK destroy it, hence the negation
                          // of window_should_close().
                          if (AppDelegate* self = from_weak(data)) return !self->window_should_close() ? TRUE : FALSE;
                          return FALSE;
                        }),
                        weak_data(alive_), free_weak_closure,
                        GConnectFlags(0));
  g_signal_connect_data(GTK_WIDGET(window_), "configure-event",
                        G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
                          AppDelegate* self = from_weak(data);
                          if (self == nullptr) return FALSE;
                          // Once the window stands where it was asked to, its own frame counts.
                          if (self->requested_) {
                            const Frame& r = *self->requested_;
                            // Only the size is compared, with the same truncation as in
                            // set_window_frame(): a requested width of 1280.7 is met by 1280. A
                            // differing position does not keep the request pending.
                            if (event->width == static_cast<int>(r.width) &&
                                event->height == static_cast<int>(r.height))
                              self->requested_.reset();
                          }
                          self->save_window_origin();
                          // FALSE lets GtkWindow's own handling of the event go on.
                          return FALSE;
                        }),
                        weak_data(alive_), free_weak_closure,
                        GConnectFlags(0));
  // GDK delivers visibility and focus events only to windows whose mask asks for them.
  gtk_widget_add_events(GTK_WIDGET(window_),
                        GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect_data(
      GTK_WIDGET(window_), "window-state-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
        AppDelegate* self = from_weak(data);
        if (self == nullptr) return FALSE;
        // This event also reports maximizing, focus and other states, so changes that leave the
        // iconified bit alone are passed over.
        if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
          self->iconified_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
          self->sync_visibility(self->iconified_ ? "minimize" : "restore");
        }
        return FALSE;
      }),
      weak_data(alive_), free_weak_closure, GConnectFlags(0));
  // The application counts as active while any of its windows has the focus: the jar
  // window's focus change is also the application's when no other window takes over.
  auto focus_changed = +[](GtkWidget*, GdkEventFocus* event, gpointer data) -> gboolean {
    AppDelegate* self = from_weak(data);
    if (self == nullptr) return FALSE;
    const bool focused = event->in != 0;
    // The page hears "app-focus" before "focus". On the way out "blur" is sent at once and
    // "app-blur" only after the delayed check.
    if (focused && !self->app_active_) {
      self->app_active_ = true;
      self->sync_visibility("app-focus");
    }
    self->sync_visibility(focused ? "focus" : "blur");
    if (!focused) self->schedule_app_blur_check();
    return FALSE;
  };
  g_signal_connect_data(GTK_WIDGET(window_), "focus-in-event", G_CALLBACK(focus_changed),
                        weak_data(alive_), free_weak_closure, GConnectFlags(0));
  g_signal_connect_data(GTK_WIDGET(window_), "focus-out-event", G_CALLBACK(focus_changed),
                        weak_data(alive_), free_weak_closure, GConnectFlags(0));
  g_signal_connect_data(
      GTK_WIDGET(window_), "visibility-notify-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventVisibility* event, gpointer data) -> gboolean {
        AppDelegate* self = from_weak(data);
        if (self == nullptr) return FALSE;
        // A partly covered window counts as visible; going from partly covered to uncovered sends
        // nothing.
        const bool occluded = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
        if (occluded != self->occluded_) {
          self->occluded_ = occluded;
          self->sync_visibility("occlusion");
        }
        return FALSE;
      }),
      weak_data(alive_), free_weak_closure, GConnectFlags(0));

  // The web view: loopback page, the "quorin" bridge, the default quality and the voice URL.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect_data(
      content, "script-message-received::quorin",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        AppDelegate* self = from_weak(data);
        if (self == nullptr) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The JSON text belongs to this handler and is released with g_free() after the message is
        // handled.
        char* json = jsc_value_to_json(value, 0);
        if (json != nullptr) {
          self->receive_message(json);
          g_free(json);
        }
      }),
      weak_data(alive_), free_weak_closure, GConnectFlags(0));
  // The signal is connected before the handler is registered, so no early message can be missed.
  webkit_user_content_manager_register_script_message_handler(content, "quorin");
  web_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  // The voice URL is not known until the core is up; bound() replaces these scripts before it
  // loads the page.
  add_user_scripts();
  // Compiling is asynchronous. Starting it here lets it run while the core loads.
  compile_content_rules();

  WebKitSettings* web_settings = webkit_web_view_get_settings(web_);
  webkit_settings_set_media_playback_requires_user_gesture(web_settings, FALSE);
  webkit_settings_set_enable_media_stream(web_settings, TRUE);
  webkit_settings_set_enable_webaudio(web_settings, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  // A transparent view lets the window's dark background show until the page paints.
  webkit_web_view_set_background_color(web_, &clear);
  connect_web_view();

  overlay_ = gtk_overlay_new();
  // The web view is the base layer. The drag bar, the HUD and the label are stacked above it in
  // the order they are added.
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(web_));

  drag_bar_ = std::make_unique<DragBar>(window_);
  DragBar::Actions actions;
  auto weak = Weak(alive_);
  actions.close = [weak] {
    if (auto self = weak.lock()) (*self)->window_should_close();
  };
  actions.miniaturize = [weak] {
    if (auto self = weak.lock()) gtk_window_iconify((*self)->window_);
  };
  actions.zoom = [weak] {
    if (auto self = weak.lock()) {
      GtkWindow* w = (*self)->window_;
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
    }
  };
  actions.double_click = [weak](int) {
    if (auto self = weak.lock()) (*self)->drag_bar_double_click();
  };
  drag_bar_->set_actions(std::move(actions));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), drag_bar_->widget());

  hud_ = std::make_unique<HearingHUD>();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), hud_->widget());
  // Pointer events go through the HUD to the page below; the label gets the same setting.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), hud_->widget(), TRUE);

  status_ = gtk_label_new(kStartingText);
  gtk_widget_set_name(status_, "binding-label");
  const std::string family = title_font_family();
  add_css(status_, "#binding-label { color: rgb(168, 145, 110); font-size: 14pt; "
                   "font-feature-settings: \"smcp\"; " +
                       (family.empty() ? std::string() : "font-family: \"" + family + "\"; ") +
                       "}");
  gtk_widget_set_halign(status_, GTK_ALIGN_FILL);
  gtk_widget_set_valign(status_, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(status_, -1, 20);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), status_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), status_, TRUE);

  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  // Shows the contents but not the window itself, which appears with show_from_menu().
  gtk_widget_show_all(overlay_);

  // The bar shows while the pointer is in the top 44 units: y = 43 shows it, y = 44 hides it.
  hover_.on_move = [weak](double, double y) {
    auto self = weak.lock();
    if (!self) return;
    (*self)->set_controls_hovered(true, false);
    (*self)->show_bar(y < 44);
  };
  hover_.on_exit = [weak] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->show_bar(false);
    (*self)->set_controls_hovered(false, false);
  };
  hover_.watch(GTK_WIDGET(web_), GTK_WIDGET(window_));
  // The bar lies over the web view and takes the pointer there, so it is watched as well.
  hover_.watch(drag_bar_->widget(), GTK_WIDGET(window_));
}

// Each blur starts its own one-shot timer. The first to find the application inactive clears
// app_active_, so later ones send no second "app-blur".
void AppDelegate::schedule_app_blur_check() {
  // Focus moves between windows in two steps; look once the other window had its turn.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      +[](gpointer data) -> gboolean {
        AppDelegate* self = from_weak(data);
        if (self != nullptr && self->app_active_ && !self->app_active()) {
          self->app_active_ = false;
          self->sync_visibility("app-blur");
        }
        return G_SOURCE_REMOVE;
      },
      weak_data(alive_), free_weak);
}

// Adds without replacing, so a caller that wants fresh values must remove the old scripts first.
// Injection at document start puts both scripts ahead of the page's own code, in the top frame
// only.
void AppDelegate::add_user_scripts() {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(web_);
  for (const std::string& source :
       {default_quality_user_script(default_render_quality(options_.profile)),
        voice_url_user_script(voice_url_)}) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
}

void AppDelegate::compile_content_rules() {
  std::error_code ignored;
  std::filesystem::create_directories(options_.filter_store, ignored);
  WebKitUserContentFilterStore* store =
      webkit_user_content_filter_store_new(options_.filter_store.c_str());
  const std::string& rules = loopback_rule_list();
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      store, kLoopbackRuleListName, source, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
        AppDelegate* self = from_weak(data);
        // An async callback has no destroy notify, so it frees its own data, and only after
        // from_weak() has read it.
        free_weak(data);
        if (self != nullptr) {
          if (filter != nullptr)
            webkit_user_content_manager_add_filter(
                webkit_web_view_get_user_content_manager(self->web_), filter);
          self->content_rules_done(filter != nullptr,
                                   error != nullptr && error->message ? error->message : "?");
        }
        // The content manager keeps its own reference to an added filter.
        if (filter != nullptr) webkit_user_content_filter_unref(filter);
        if (error != nullptr) g_error_free(error);
      },
      weak_data(alive_));
  // The running save holds what it needs, so the local references can be dropped before it
  // finishes.
  g_bytes_unref(source);
  g_object_unref(store);
}

// Leaves FilterState::compiling for good. After a failure the page still loads, but behind the
// proxy setting made here.
void AppDelegate::content_rules_done(bool compiled, const std::string& error) {
  if (compiled) {
    filter_state_ = FilterState::ready;
    std::fputs("Native preview: web view limited to the loopback server\n", stderr);
  } else {
    filter_state_ = FilterState::failed;
    std::fprintf(stderr, "Native preview: network block list failed to compile: %s\n",
                 error.c_str());
    // Never open: every load outside the loopback host goes to a proxy that does not answer.
    const char* loopback[] = {"127.0.0.1", nullptr};
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new("http://127.0.0.1:9", loopback);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_view_get_website_data_manager(web_), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  // Set only when the core was ready first; otherwise bound() finds the state settled and loads
  // the page itself.
  if (load_waiting_for_rules_) {
    load_waiting_for_rules_ = false;
    load_page();
  }
}

void AppDelegate::bind_the_beast() {
  binding_start_ = std::chrono::steady_clock::now();
  binding_timer_ = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 1,
      +[](gpointer data) -> gboolean {
        if (AppDelegate* self = from_weak(data)) self->tick_binding_label();
        return G_SOURCE_CONTINUE;
      },
      weak_data(alive_), free_weak);
  binding_stop_ = std::make_shared<StopRequest>();
  // Joined when it reports, so the run never ends under a start that is still loading.
  binding_thread_ = std::thread([weak = Weak(alive_), args = options_.args, load = options_.load_core,
                                 stop = binding_stop_] {
    // A lambda that captures a unique_ptr cannot be copied. The shared holder keeps the posted
    // task copyable and still lets bound() move the core out.
    auto core = std::make_shared<std::unique_ptr<Core>>();
    std::optional<std::string> error;
    try {
      // With no loader the core stays null and no error is set; bound() turns that pair into a
      // message.
      if (load) *core = load(args, *stop);
    } catch (const std::exception& failure) {
      // An exception that left the thread function would end the program, so it travels as text.
      // An empty text is sent as no error and also gets the stock message in bound().
      core->reset();
      if (failure.what()[0] != '\0') error = failure.what();
    }
    post_to_main([weak, core, error] {
      // A delegate that is gone leaves the core here, and it is destroyed with the task.
      if (auto self = weak.lock()) (*self)->bound(std::move(*core), error);
    });
  });
}

void AppDelegate::tick_binding_label() {
  // Measured from the start time, not by counting ticks, so late ticks do not distort it.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - binding_start_).count();
  gtk_label_set_text(GTK_LABEL(status_), binding_label_text(elapsed).c_str());
}

std::string AppDelegate::status_text() const {
  return status_ ? gtk_label_get_text(GTK_LABEL(status_)) : "";
}

bool AppDelegate::status_visible() const { return status_ && gtk_widget_get_visible(status_); }

// Takes one of three ways: a requested stop, a failure with an alert and exit code 1, or adoption
// of the core. The join comes first because terminate() returns early while the thread is
// joinable.
void AppDelegate::bound(std::unique_ptr<Core> core, std::optional<std::string> error) {
  // The thread has posted this report, its last act.
  if (binding_thread_.joinable()) binding_thread_.join();
  binding_stop_.reset();
  if (binding_timer_ != 0) g_source_remove(binding_timer_);
  binding_timer_ = 0;
  if (stopping_start_) {
    // Asked to stop while it started: whatever came up goes down before the page loads.
    core.reset();
    // The text of StartUpStopped is the expected result of the stop, so only a different error is
    // printed.
    if (error && *error != StartUpStopped().what()) std::fprintf(stderr, "Native preview: %s\n", error->c_str());
    std::fputs(kStoppedDuringStartUpLine, stderr);
    stopping_start_ = false;
    terminate();
    return;
  }
  if (!error && !core)
    error = "The companion's core did not start and gave no reason.";
  if (error) {
    std::fprintf(stderr, "Native preview: %s\n", error->c_str());
    options_.windows->run_alert({Alert::Style::critical, "Quorin could not wake", *error, {"Quit"}});
    // Set before terminate(), which may call quit and so end the loop.
    exit_code_ = 1;
    terminate();
    return;
  }
  runtime_.reset();
  runtime_ = std::move(core);
  allowed_origin_ = runtime_->origin();
  voice_url_ = runtime_->voice_url();
  // Without this the scripts from build_window() would stay beside the new ones. It has to precede
  // load_page(), since scripts act on documents loaded afterwards.
  webkit_user_content_manager_remove_all_scripts(webkit_web_view_get_user_content_manager(web_));
  add_user_scripts();
  gtk_widget_hide(status_);
  loaded_ = true;
  schedule_menu_refresh();
  // The loopback-only rules must be in force before the first navigation.
  if (filter_state_ == FilterState::compiling) load_waiting_for_rules_ = true;
  else load_page();
  show_from_menu();
}

void AppDelegate::load_page() {
  webkit_web_view_load_uri(web_, (allowed_origin_ + options_.page).c_str());
}

void AppDelegate::drag_bar_double_click() {
  const std::vector<Frame> frames = visible_frames();
  if (window_ == nullptr || frames.empty()) return;
  // The screen the window is on: the one holding its centre, else the main one.
  const Frame current = window_frame();
  // The main screen stands unless a frame holds the window's centre. Left and bottom edges count
  // as inside, right and top do not: with screens at x 0 to 1920 and 1920 to 3840, a centre at
  // 1920 belongs to the second.
  Frame screen = frames.front();
  for (const Frame& f : frames) {
    const double cx = current.x + current.width / 2, cy = current.y + current.height / 2;
    if (cx >= f.x && cx < f.x + f.width && cy >= f.y && cy < f.y + f.height) screen = f;
  }
  // The qualified name picks the free function over this method of the same name. It works out the
  // new frame and is given the bar's memory().
  set_window_frame(quorin::app::drag_bar_double_click(current, 390, 440, screen, drag_bar_->memory()));
}

}  // namespace quorin::app
