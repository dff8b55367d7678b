// The status item and its menu, the setting toggles and how each reaches the page, the
// microphone status, the drag strip's fade, window placement and opening pages elsewhere.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "app/app_delegate.h"
#include "app/model_removal.h"
#include "app/shell_paths.h"
#include "app/shell_windows.h"
#include "app/update_checks.h"

namespace quorin::app {
namespace {

using Weak = std::weak_ptr<AppDelegate*>;

// The title is the menu label; the value is the word ShellSettings stores and compares.
struct QualityChoice {
  const char* title;
  const char* value;
};
constexpr QualityChoice kQualityChoices[] = {{"Low", "low"}, {"Medium", "medium"}, {"High", "high"}};

// Key under which save_window_origin stores the whole frame, beside the separate origin setting.
constexpr const char* kFrameName = "QuorinJar";

// A menu row whose action reaches the delegate only while it exists.
GtkWidget* add_row(GtkWidget* menu, const std::string& title, const std::shared_ptr<AppDelegate*>& alive,
                   std::function<void(AppDelegate&)> action, int check = -1) {
  // A negative check makes a plain row; 0 or 1 makes a check row in that state.
  GtkWidget* item = check < 0 ? gtk_menu_item_new_with_label(title.c_str())
                              : gtk_check_menu_item_new_with_label(title.c_str());
  // Has to come before the handler is connected: changing the state of a check item emits
  // "activate", which would run the action while the menu is still being built.
  if (check >= 0) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), check != 0);
  if (action) {
    struct Hook {
      Weak weak;
      std::function<void(AppDelegate&)> action;
    };
    // The signal connection owns the hook, and the destroy function frees it when the item goes
    // away. The hook holds a weak pointer, so a row that outlives the delegate does nothing.
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                            auto* hook = static_cast<Hook*>(data);
                            if (auto self = hook->weak.lock()) hook->action(**self);
                          }),
                          new Hook{Weak(alive), std::move(action)},
                          [](gpointer data, GClosure*) { delete static_cast<Hook*>(data); },
                          GConnectFlags(0));
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void add_separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

void set_accelerator(GtkWidget* item, guint key) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  // This sets just the shortcut text shown in the row; no accelerator group is bound here.
  if (GTK_IS_ACCEL_LABEL(label))
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, GDK_CONTROL_MASK);
}

}  // namespace

void AppDelegate::build_status_item() {
  auto* indicator = app_indicator_new("quorin-native-preview", "quorin-paw",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!options_.icons.empty())
    app_indicator_set_icon_theme_path(indicator, options_.icons.c_str());
  app_indicator_set_title(indicator, "Quorin");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Stored before refresh_menu, which hands the menu to the indicator only when this is set.
  indicator_ = indicator;
  refresh_menu();
}

void AppDelegate::schedule_menu_refresh() {
  // Several requests before the idle callback runs end in one rebuild. The flag is cleared ahead
  // of refresh_menu, so a request made during the rebuild queues another.
  if (menu_refresh_scheduled_) return;
  menu_refresh_scheduled_ = true;
  // Rebuilt after the current event, never inside a row's own activation.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        if (auto strong = static_cast<Weak*>(data)->lock()) {
          (*strong)->menu_refresh_scheduled_ = false;
          (*strong)->refresh_menu();
        }
        // Runs once; GLib then calls the destroy function, which frees the weak pointer.
        return G_SOURCE_REMOVE;
      },
      new Weak(alive_), [](gpointer data) { delete static_cast<Weak*>(data); });
}

// Builds a complete new menu from the current settings and flags, gives it to the indicator and
// then destroys the old one. Check marks are therefore taken from the settings, not from the state
// GTK toggled on click. Call it through schedule_menu_refresh from a row's action, because it
// destroys the row that is being activated.
void AppDelegate::refresh_menu() {
  GtkWidget* menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes this object an owner. The matching unref
  // comes at the next rebuild.
  g_object_ref_sink(menu);
  const bool enabled = !removing_models_;
  // Kept as a member so that update_microphone can change the label without a rebuild.
  microphone_menu_status_ = add_row(menu, microphone_status_text(microphone_.state), alive_, {});
  gtk_widget_set_sensitive(microphone_menu_status_, FALSE);
  add_row(menu, "Enable Microphone", alive_, [](AppDelegate& d) { d.toggle_microphone(); },
          settings_.microphone_enabled());
  add_row(menu, "Mute All Sound", alive_, [](AppDelegate& d) { d.toggle_audio_muted(); },
          settings_.audio_muted());
  add_separator(menu);
  GtkWidget* show = add_row(menu, "Show Quorin", alive_, [](AppDelegate& d) { d.show_from_menu(); });
  set_accelerator(add_row(menu, "Reload the jar", alive_, [](AppDelegate& d) { d.reload(); }), GDK_KEY_r);
  add_row(menu, "Begin again (a new summoning)", alive_, [](AppDelegate& d) { d.begin_again(); });
  GtkWidget* rendering = add_row(menu, "Rendering", alive_, {});
  GtkWidget* choices = gtk_menu_new();
  const std::string quality = settings_.quality();
  for (const QualityChoice& choice : kQualityChoices) {
    const std::string value = choice.value;
    GtkWidget* row = add_row(choices, choice.title, alive_,
                             [value](AppDelegate& d) { d.set_quality(value); }, quality == value);
    // Set here because the loop further down visits the top-level rows and not this submenu.
    gtk_widget_set_sensitive(row, enabled);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(rendering), choices);
  add_separator(menu);
  add_row(menu, "Always on Top", alive_, [](AppDelegate& d) { d.toggle_always_on_top(); },
          settings_.always_on_top());
  add_separator(menu);
  const BuildInfo build = this_build_info();
  add_row(menu, "About Quorin (V: " + (build.short_version.empty() ? "?" : build.short_version) + ")",
          alive_, [](AppDelegate& d) { d.open_about(); });
  add_row(menu, "Check for Updates\u2026", alive_, [](AppDelegate& d) { d.check_for_updates(); });
  GtkWidget* remove = add_row(menu, "Remove Downloaded Models\u2026", alive_,
                              [](AppDelegate& d) { d.remove_downloaded_models(); });
  // Quitting is the application's own row: it stays enabled, and terminate refuses it while
  // models are being removed.
  GtkWidget* quit = add_row(menu, "Quit Quorin", alive_, [](AppDelegate& d) { d.terminate(); });
  set_accelerator(quit, GDK_KEY_q);

  GList* rows = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* at = rows; at != nullptr; at = at->next) {
    auto* row = GTK_WIDGET(at->data);
    // The status row stays insensitive and the quit row stays sensitive, whatever the removal
    // state.
    if (row == quit || row == microphone_menu_status_ || GTK_IS_SEPARATOR_MENU_ITEM(row)) continue;
    // While models are being removed these rows are all disabled. Removing models also needs a
    // loaded core, so that row is disabled before loading has finished too.
    gtk_widget_set_sensitive(row, enabled && (row != remove || loaded_));
  }
  g_list_free(rows);
  gtk_widget_show_all(menu);

  if (indicator_ != nullptr) {
    auto* indicator = static_cast<AppIndicator*>(indicator_);
    // The previous target is a row of the menu being replaced. It is dropped before the swap, and
    // the new row is set once its own menu is in place.
    app_indicator_set_secondary_activate_target(indicator, nullptr);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // The indicator has no left click of its own: the middle click shows the window.
    app_indicator_set_secondary_activate_target(indicator, show);
  }
  // The old menu goes last, when the indicator no longer uses it.
  if (menu_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  menu_ = GTK_MENU(menu);
}

// Lists the top-level rows in order with their enabled state. Separators have an empty title, and
// active check rows carry a check mark in front. That mark is not part of the label, so
// activate_menu_row expects the title without it.
std::vector<std::pair<std::string, bool>> AppDelegate::menu_rows() const {
  std::vector<std::pair<std::string, bool>> out;
  if (menu_ == nullptr) return out;
  GList* rows = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* at = rows; at != nullptr; at = at->next) {
    auto* row = GTK_WIDGET(at->data);
    const char* label = GTK_IS_SEPARATOR_MENU_ITEM(row) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(row));
    std::string title = label ? label : "";
    if (GTK_IS_CHECK_MENU_ITEM(row) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(row)))
      title = "\u2713 " + title;
    out.emplace_back(title, gtk_widget_get_sensitive(row) != FALSE);
  }
  g_list_free(rows);
  return out;
}

bool AppDelegate::activate_menu_row(const std::string& title) {
  if (menu_ == nullptr) return false;
  // Look in the menu and its submenu; only enabled rows act, as in the open menu.
  std::vector<GtkWidget*> shells{GTK_WIDGET(menu_)};
  // Submenus are appended while the loop runs, which is why it goes by index: push_back may move
  // the elements. Top-level rows are searched first, so "Low" is found on the second pass, inside
  // "Rendering".
  for (std::size_t i = 0; i < shells.size(); ++i) {
    GList* rows = gtk_container_get_children(GTK_CONTAINER(shells[i]));
    GtkWidget* found = nullptr;
    for (GList* at = rows; at != nullptr && found == nullptr; at = at->next) {
      auto* row = GTK_WIDGET(at->data);
      if (GTK_IS_SEPARATOR_MENU_ITEM(row)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(row));
      if (label != nullptr && title == label) found = row;
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(row))) shells.push_back(sub);
    }
    g_list_free(rows);
    if (found != nullptr) {
      if (gtk_widget_get_sensitive(found)) gtk_menu_item_activate(GTK_MENU_ITEM(found));
      // True means the row exists; a disabled row also gives true although nothing was activated.
      return true;
    }
  }
  return false;
}

void AppDelegate::toggle_paw(bool right_click) {
  if (right_click) {
    if (menu_ != nullptr) gtk_menu_popup_at_pointer(menu_, nullptr);
    return;
  }
  // Hides the window only when it is visible and has the focus. A window that is visible behind
  // others is brought forward instead.
  if (gtk_widget_get_visible(GTK_WIDGET(window_)) && gtk_window_is_active(window_)) {
    gtk_widget_hide(GTK_WIDGET(window_));
    sync_visibility("native");
    return;
  }
  show_from_menu();
}

void AppDelegate::show_from_menu() {
  if (window_ == nullptr) return;
  // No reset and no given origin: the window keeps its position as far as the placement rules
  // allow, and is placed before it is presented.
  place_window(false, std::nullopt);
  gtk_window_present(window_);
  sync_visibility("native");
}

void AppDelegate::toggle_always_on_top() {
  const bool value = !settings_.always_on_top();
  settings_.set_flag("alwaysOnTop", value);
  // During a permission prompt the window floats; the choice waits for the prompt to end.
  if (permission_pending_) permission_level_floating_ = value;
  else set_window_level(value);
  schedule_menu_refresh();
}

void AppDelegate::toggle_audio_muted() {
  settings_.set_flag("audioMuted", !settings_.audio_muted());
  apply_audio_muted();
}

void AppDelegate::toggle_microphone() {
  settings_.set_flag("microphoneEnabled", !settings_.microphone_enabled());
  apply_microphone();
}

void AppDelegate::set_quality(const std::string& value) {
  settings_.set_quality(value);
  // Sends the quality now in force rather than the argument, since the settings ignore an unknown
  // word.
  apply_quality();
  schedule_menu_refresh();
}

void AppDelegate::apply_audio_muted() {
  // The rebuild runs later from the idle queue and reads the settings then, so its place before
  // the script does not matter.
  schedule_menu_refresh();
  evaluate(audio_muted_script(settings_.audio_muted()));
}

void AppDelegate::apply_microphone() {
  schedule_menu_refresh();
  evaluate(microphone_enabled_script(settings_.microphone_enabled()));
}

void AppDelegate::apply_quality() { evaluate(quality_script(settings_.quality())); }

void AppDelegate::apply_text_input() { evaluate(text_input_script(settings_.text_input())); }

void AppDelegate::begin_again() { evaluate(begin_again_script()); }

void AppDelegate::update_microphone(const std::string& state) {
  microphone_.state = state;
  // Hearing makes sense only with the microphone on. A muted hud_ is left alone here;
  // reset_microphone clears it itself.
  if (state != "on") {
    microphone_.hearing = false;
    if (hud_ && !hud_->muted()) hud_->clear();
  }
  tooltip_ = "Quorin \u00b7 " + microphone_status_text(state);
  // The indicator title and the status row are updated in place, so frequent state changes need no
  // menu rebuild.
  if (indicator_ != nullptr) app_indicator_set_title(static_cast<AppIndicator*>(indicator_), tooltip_.c_str());
  if (microphone_menu_status_ != nullptr)
    gtk_menu_item_set_label(GTK_MENU_ITEM(microphone_menu_status_), microphone_status_text(state).c_str());
  // Comes last because it uses the state, the hearing flag and the tooltip text set above.
  update_microphone_tint();
}

void AppDelegate::update_microphone_tint() {
  const bool muted = hud_ && hud_->muted();
  // Grey wins: a muted or switched-off microphone never shows as hearing. The tint is recorded
  // even when there is no indicator to draw it.
  tint_ = (muted || microphone_.state != "on") ? Tint::grey
          : microphone_.hearing                ? Tint::hearing
                                               : Tint::none;
  if (indicator_ == nullptr) return;
  const char* icon = tint_ == Tint::grey      ? "quorin-paw-off"
                     : tint_ == Tint::hearing ? "quorin-paw-hearing"
                                              : "quorin-paw";
  app_indicator_set_icon_full(static_cast<AppIndicator*>(indicator_), icon, tooltip_.c_str());
}

void AppDelegate::reset_microphone() {
  if (hud_) {
    // Ends a mute before the state goes to "off", because update_microphone would not clear a
    // muted hud_.
    if (hud_->muted()) hud_->set_muted(false, content_width());
    hud_->clear();
  }
  update_microphone("off");
}

void AppDelegate::set_controls_hovered(bool hovered, bool force) {
  // An unchanged state is not sent again unless force asks for it.
  if (hovered == controls_hovered_ && !force) return;
  controls_hovered_ = hovered;
  evaluate(controls_hovered_script(hovered));
}

void AppDelegate::show_bar(bool shown) {
  // Without a drag bar the flag stays unchanged, so the same request takes effect once the bar
  // exists.
  if (shown == bar_shown_ || !drag_bar_) return;
  bar_shown_ = shown;
  drag_bar_->fade().to(shown ? 1 : 0, shown ? 0.18 : 0.45);
}

void AppDelegate::place_window(bool reset, std::optional<std::pair<double, double>> origin) {
  if (window_ == nullptr) return;
  const std::vector<Frame> frames = visible_frames();
  const Frame current = window_frame();
  // The qualified name is needed: inside this method the plain name finds the member, not the free
  // function. Without an origin the current position is passed in.
  const auto placed = quorin::app::place_window(
      frames, 0, current.width, current.height, origin ? origin->first : current.x,
      origin ? origin->second : current.y, reset);
  // No placement was found, so the window and the saved origin stay as they are.
  if (!placed) return;
  set_window_frame(*placed);
  save_window_origin();
}

void AppDelegate::save_window_origin() {
  if (window_ == nullptr) return;
  const Frame frame = window_frame();
  const auto saved = settings_.window_origin();
  // Each stored change rewrites the settings file, so equal values are skipped. The origin and the
  // frame are compared separately: a resize that keeps the corner writes only the frame. A missing
  // saved frame counts as different.
  if (!saved || saved->first != frame.x || saved->second != frame.y)
    settings_.set_window_origin(frame.x, frame.y);
  if (settings_.saved_frame(kFrameName) != frame) settings_.set_saved_frame(kFrameName, frame);
}

void AppDelegate::open_game(const std::string& path) {
  const std::string url = allowed_origin_ + path;
  // Copied, with the URL, into the callback, which may run after this method has returned and does
  // not touch the delegate.
  auto open = options_.open_url;
  // The page's client connects first; the game opens in the browser whatever the outcome.
  evaluate(connect_script(), [open, url] {
    if (open) open(url);
  });
}

void AppDelegate::open_about() {
  if (options_.open_url && !options_.about_url.empty()) options_.open_url(options_.about_url);
}

void AppDelegate::check_for_updates() {
  const char* home = g_get_home_dir();
  quorin::app::check_for_updates(*options_.windows, this_build_info(), running_program().string(),
                                 home ? home : "");
}

void AppDelegate::remove_downloaded_models() {
  // The running lock is dereferenced below, so removal cannot start without it.
  if (!loaded_ || removing_models_ || options_.running == nullptr) return;
  // The hooks hold this weak pointer and not the delegate, so each of them does nothing once it is
  // gone.
  Weak weak(alive_);
  ModelRemovalHooks hooks;
  hooks.stop_companion = [weak]() -> std::unique_ptr<Core> {
    auto strong = weak.lock();
    if (!strong) return nullptr;
    AppDelegate& self = **strong;
    // Both flags change before the menu refresh is scheduled, so the rebuilt menu comes up with
    // its rows disabled.
    self.removing_models_ = true;
    self.loaded_ = false;
    self.schedule_menu_refresh();
    // The id is zeroed after removal, so the same source is not removed a second time.
    if (self.binding_timer_ != 0) g_source_remove(self.binding_timer_);
    self.binding_timer_ = 0;
    if (self.hud_) self.hud_->clear();
    if (self.web_ != nullptr) {
      webkit_web_view_stop_loading(self.web_);
      // Ends delivery of the page's messages to "quorin" before the core is given away.
      webkit_user_content_manager_unregister_script_message_handler(
          webkit_web_view_get_user_content_manager(self.web_), "quorin");
      gtk_widget_hide(GTK_WIDGET(self.web_));
    }
    gtk_label_set_text(GTK_LABEL(self.status_),
                       "stopping Quorin and removing downloaded models\u2026");
    gtk_widget_show(self.status_);
    self.show_from_menu();
    // Ownership of the core passes to the caller, which thereby decides when it is destroyed.
    return std::move(self.runtime_);
  };
  hooks.removal_ended = [weak] {
    // Quitting is refused while this flag is set, so this hook has to run before the terminate
    // hook can succeed. loaded_ stays false, because the core was handed over.
    if (auto strong = weak.lock()) (*strong)->removing_models_ = false;
  };
  hooks.terminate = [weak] {
    if (auto strong = weak.lock()) (*strong)->terminate();
  };
  remove_downloaded_models_action(*options_.windows, *options_.running, options_.support,
                                  std::move(hooks));
}

}  // namespace quorin::app
