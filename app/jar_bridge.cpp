// The web view's side of the delegate: the page's messages, the page functions, the
// navigation and microphone policies, page loads and the visibility reports.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_delegate.h"

namespace quorin::app {
namespace {

using Weak = std::weak_ptr<AppDelegate*>;

}  // namespace

// `done` runs once in either case: at once when there is no view or no script, otherwise when the
// script has ended, even if it failed. Results and errors are discarded, so a caller can chain on
// `done` but learns nothing of the outcome.
void AppDelegate::evaluate(const std::string& script, std::function<void()> done) {
  if (web_ == nullptr || script.empty()) {
    if (done) done();
    return;
  }
  struct Pending {
    std::function<void()> done;
  };
  // Owned by the pending call and deleted in its callback, after `done` has run.
  auto* pending = new Pending{std::move(done)};
  webkit_web_view_evaluate_javascript(
      web_, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        if (p->done) p->done();
        delete p;
      },
      pending);
}

// Each kind is settled inside the switch except hearing, which breaks out to the code below. The
// unchecked reads of flag and text rely on parse_bridge_message having filled the field that
// belongs to the kind.
void AppDelegate::receive_message(const std::string& json_text) {
  if (overlay_ == nullptr) return;
  const BridgeMessage message = parse_bridge_message(json_text);
  using Kind = BridgeMessage::Kind;
  switch (message.kind) {
    case Kind::ignored: return;
    case Kind::microphone_permission:
      if (*message.flag) begin_microphone_permission();
      else finish_microphone_permission(true);
      return;
    case Kind::microphone: update_microphone(*message.text); return;
    case Kind::microphone_setting:
      settings_.set_flag("microphoneEnabled", *message.flag);
      apply_microphone();
      return;
    case Kind::open_game:
      // An empty path means the name matched no game, and the message is dropped.
      if (const std::string path = game_path(*message.text); !path.empty()) open_game(path);
      return;
    case Kind::client_ready:
      apply_microphone();
      evaluate(connect_script());
      return;
    case Kind::audio_setting:
      settings_.set_flag("audioMuted", *message.flag);
      apply_audio_muted();
      return;
    case Kind::audio_ready: apply_audio_muted(); return;
    case Kind::controls_ready:
      set_controls_hovered(window_showing() && pointer_over_window(), true);
      return;
    case Kind::text_input: settings_.set_flag("textInput", *message.flag); return;
    case Kind::hearing: break;
  }
  // A hearing message that carries a flag is a change of mute. It also ends any hearing in
  // progress, and its other fields are not looked at.
  if (message.flag) {
    hud_->set_muted(*message.flag, content_width());
    microphone_.hearing = false;
    update_microphone_tint();
    return;
  }
  if (hud_->muted() || microphone_.state != "on") return;
  if (message.level) hud_->dot().set_level(*message.level);
  const std::string text = message.text.value_or("");
  // With `active` the text is shown and the tint follows; with text alone, only a HUD already on
  // screen is changed. A message holding just a level has moved the dot above and does nothing
  // here.
  if (message.active) {
    microphone_.hearing = *message.active;
    hud_->show(text, *message.active, content_width());
    update_microphone_tint();
  } else if (message.text && hud_->visible()) {
    hud_->set_text(text);
  }
}

// One active toplevel is enough, so an open dialog counts as well as the jar window. The list is
// freed but its widgets are only borrowed.
bool AppDelegate::app_active() const {
  bool active = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next)
    active = active || gtk_window_is_active(GTK_WINDOW(at->data));
  g_list_free(windows);
  return active;
}

bool AppDelegate::window_showing() const {
  return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)) && !iconified_ &&
         !occluded_;
}

bool AppDelegate::pointer_over_window() const {
  // An unrealized widget has no GdkWindow to compare with.
  if (window_ == nullptr || !gtk_widget_get_realized(GTK_WIDGET(window_))) return false;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  // This may be a child window, so its toplevel is compared. It is null when the pointer is over
  // another program's window.
  GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
  return under != nullptr &&
         gdk_window_get_toplevel(under) == gtk_widget_get_window(GTK_WIDGET(window_));
}

void AppDelegate::sync_visibility(const std::string& source) {
  if (window_ == nullptr) return;
  const bool showing = window_showing();
  set_controls_hovered(showing && pointer_over_window(), false);
  VisibilityReport report;
  report.showing = showing;
  report.source = source;
  report.window_visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  report.miniaturized = iconified_;
  report.occluded = occluded_;
  report.key_window = gtk_window_is_active(window_);
  report.focused = app_active() && report.key_window;
  evaluate(visibility_script(report));
}

// Raises the window while the microphone question is open. Both the page's message and WebKit's
// permission request lead here, and the pending check lets only the first take effect; a second
// would save the raised level as the one to restore. A hidden, iconified or inactive window is
// left alone.
void AppDelegate::begin_microphone_permission() {
  if (permission_pending_ || window_ == nullptr) return;
  if (!gtk_widget_get_visible(GTK_WIDGET(window_)) || iconified_) return;
  if (!gtk_window_is_active(window_) && !app_active()) return;
  permission_pending_ = true;
  // Saved before the level changes: a window that was not floating is raised now and put back to
  // not floating at the end.
  permission_level_floating_ = floating_;
  set_window_level(true);
}

// Does nothing unless a question is pending, so it can be called freely. The page's own message
// asks for the window to be brought forward again; a page load or a lost web process passes false
// and only restores the level.
void AppDelegate::finish_microphone_permission(bool refocus) {
  if (!permission_pending_) return;
  permission_pending_ = false;
  set_window_level(permission_level_floating_);
  if (refocus && gtk_widget_get_visible(GTK_WIDGET(window_)) && !iconified_) {
    gtk_window_present(window_);
    sync_visibility("microphone-permission");
  }
}

// Closing only hides the window: the page is told it is no longer showing, and false tells the
// caller not to close it.
bool AppDelegate::window_should_close() {
  gtk_widget_hide(GTK_WIDGET(window_));
  sync_visibility("native");
  return false;
}

void AppDelegate::reload() {
  reset_microphone();
  if (web_ != nullptr) webkit_web_view_reload(web_);
}

// Each handler gets its own heap-allocated weak pointer, which `release` deletes when the signal's
// closure goes. A signal that arrives after the delegate has gone fails to lock, and the two
// policy handlers then refuse.
void AppDelegate::connect_web_view() {
  auto* weak = new Weak(alive_);
  auto release = +[](gpointer data, GClosure*) { delete static_cast<Weak*>(data); };
  g_signal_connect_data(
      web_, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        auto strong = static_cast<Weak*>(data)->lock();
        // FALSE leaves responses to WebKit's default handling; the other decisions are settled
        // here.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        // Every frame's navigation is held to the loopback origin, so no frame of another
        // origin ever exists in the jar window.
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Requests for a new window fail the type test, so they are ignored even for an address on
        // the allowed origin.
        const bool allowed = strong && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             uri != nullptr &&
                             navigation_allowed((*strong)->allowed_origin(), uri);
        if (allowed) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
      }),
      weak, release, GConnectFlags(0));
  g_signal_connect_data(
      web_, "permission-request",
      G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request,
                     gpointer data) -> gboolean {
        auto strong = static_cast<Weak*>(data)->lock();
        // Requests other than user media, such as notifications or location, are denied here
        // without reaching media_capture_allowed.
        if (!strong || !WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
          webkit_permission_request_deny(request);
          return TRUE;
        }
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        CaptureRequest capture;
        // WebKitGTK names no requesting frame: the request is judged by the main frame's
        // document, and the navigation policy keeps every frame on the loopback origin.
        const char* uri = webkit_web_view_get_uri(view);
        capture.origin = uri ? uri : "";
        capture.main_frame = true;
        capture.audio = webkit_user_media_permission_is_for_audio_device(media);
        capture.video = webkit_user_media_permission_is_for_video_device(media);
        capture.display = webkit_user_media_permission_is_for_display_device(media);
        // The window is raised before the request is allowed, so it is already in front when
        // capture begins.
        if (media_capture_allowed((*strong)->allowed_origin(), capture)) {
          (*strong)->begin_microphone_permission();
          webkit_permission_request_allow(request);
        } else {
          webkit_permission_request_deny(request);
        }
        return TRUE;
      }),
      new Weak(alive_), release, GConnectFlags(0));
  g_signal_connect_data(
      web_, "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto strong = static_cast<Weak*>(data)->lock();
        if (!strong) return;
        AppDelegate* self = *strong;
        // A new load discards the page that could have reported the end of the question, so it is
        // closed here. Once loading finishes, the new document knows none of the native state, and
        // visibility and settings are applied again.
        if (event == WEBKIT_LOAD_STARTED) {
          self->finish_microphone_permission(false);
          self->reset_microphone();
        } else if (event == WEBKIT_LOAD_FINISHED) {
          self->sync_visibility("native");
          self->apply_quality();
          self->apply_text_input();
          self->apply_microphone();
          self->apply_audio_muted();
        }
      }),
      new Weak(alive_), release, GConnectFlags(0));
  g_signal_connect_data(
      web_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        // With the web process gone, no page is left to end a pending question or report on the
        // microphone, so both are cleared from this side.
        auto strong = static_cast<Weak*>(data)->lock();
        if (!strong) return;
        (*strong)->finish_microphone_permission(false);
        (*strong)->reset_microphone();
      }),
      new Weak(alive_), release, GConnectFlags(0));
}

}  // namespace quorin::app
