// The controller of the windowed application: the memory check, the status item and its menu,
// the jar window with its web view, the start-up of the core on its own thread and its
// adoption, the script bridge and the settings. Main thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "app/jar_views.h"
#include "app/memory_check.h"
#include "app/shell_settings.h"
#include "app/stop_request.h"
#include "app/web_bridge_rules.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkMenu GtkMenu;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace quorin::app {

class InstanceLock;
class ShellWindows;

struct DelegateOptions {
  std::vector<std::string> args;
  CoreLoader load_core;
  ShellWindows* windows = nullptr;        // alerts and notices
  const InstanceLock* running = nullptr;  // for model removal
  std::filesystem::path support;          // the support folder (models, saved state)
  std::filesystem::path settings_file;
  std::filesystem::path filter_store;     // where the compiled content rules are kept
  std::filesystem::path icons;            // the status item's icon folder
  std::string about_url;
  int profile = 0;
  std::function<MemoryFigures()> measure_memory;
  // The run's stop (SIGINT, SIGTERM, SIGHUP), when there is one: a memory check it cut short ends
  // the run as a stop, not as a refusal.
  const StopRequest* stop = nullptr;
  // Asks the application's loop to end; the delegate has already let go of the core.
  std::function<void()> quit;
  // Opens a URL in the user's browser.
  std::function<void(const std::string&)> open_url;
  std::string page = "/face/";
};

struct MicrophoneStatus {
  std::string state = "off";
  bool hearing = false;
};

class AppDelegate {
 public:
  enum class Tint { none, grey, hearing };
  enum class FilterState { compiling, ready, failed };

  explicit AppDelegate(DelegateOptions options);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch sequence: memory check, status item, window, start-up, showing the window.
  void application_did_finish_launching();
  // Ends the run unless models are being removed; the core is destroyed first. While the
  // core is still starting, the start is stopped and the run ends once it has unwound.
  void terminate();
  bool terminated() const { return terminated_; }
  // The exit code the run ends with: 1 after a start-up failure, else 0.
  int exit_code() const { return exit_code_; }

  // The start-up report (main thread): a core, or an error text.
  void bound(std::unique_ptr<Core> core, std::optional<std::string> error);

  // The bridge: one message from the page, as JSON text.
  void receive_message(const std::string& json_text);
  // Scripts to the page; the result is ignored.
  void evaluate(const std::string& script, std::function<void()> done = {});

  // Menu, settings and window.
  void toggle_paw(bool right_click);
  void show_from_menu();
  void toggle_always_on_top();
  void toggle_audio_muted();
  void toggle_microphone();
  void set_quality(const std::string& value);
  void apply_audio_muted();
  void apply_microphone();
  void apply_quality();
  void apply_text_input();
  void begin_again();
  void reload();
  void open_game(const std::string& path);
  void open_about();
  void check_for_updates();
  void remove_downloaded_models();
  void update_microphone(const std::string& state);
  void update_microphone_tint();
  void reset_microphone();
  void set_controls_hovered(bool hovered, bool force);
  void show_bar(bool shown);
  void place_window(bool reset, std::optional<std::pair<double, double>> origin);
  void save_window_origin();
  void sync_visibility(const std::string& source);
  bool window_showing() const;
  bool pointer_over_window() const;
  void begin_microphone_permission();
  void finish_microphone_permission(bool refocus);
  bool window_should_close();
  // A double click on the drag strip.
  void drag_bar_double_click();

  // The window's frame, bottom-left origin on the screen area.
  Frame window_frame() const;
  // True once the window system has placed the window where it was last asked to be.
  bool window_settled() const { return !requested_; }
  void set_window_frame(const Frame& frame);

  // State, for the menu and for tests.
  GtkWindow* window() const { return window_; }
  WebKitWebView* web() const { return web_; }
  GtkMenu* menu() const { return menu_; }
  HearingHUD& hud() { return *hud_; }
  DragBar& drag_bar() { return *drag_bar_; }
  HoverWatcher& hover() { return hover_; }
  ShellSettings& settings() { return settings_; }
  const MicrophoneStatus& microphone() const { return microphone_; }
  const std::string& allowed_origin() const { return allowed_origin_; }
  const std::string& voice_url() const { return voice_url_; }
  bool loaded() const { return loaded_; }
  bool removing_models() const { return removing_models_; }
  bool permission_pending() const { return permission_pending_; }
  bool floating() const { return floating_; }
  bool bar_shown() const { return bar_shown_; }
  bool controls_hovered() const { return controls_hovered_; }
  Tint tint() const { return tint_; }
  std::string tooltip() const { return tooltip_; }
  std::string status_text() const;
  bool status_visible() const;
  FilterState filter_state() const { return filter_state_; }
  bool core_running() const { return runtime_ != nullptr; }
  // The menu rows' titles in order ("" for separators), with their sensitivity.
  std::vector<std::pair<std::string, bool>> menu_rows() const;
  // Activates the top-level row with this title; false when there is none.
  bool activate_menu_row(const std::string& title);

 private:
  void build_window();
  void bind_the_beast();
  void tick_binding_label();
  void load_page();
  void add_user_scripts();
  void compile_content_rules();
  void content_rules_done(bool compiled, const std::string& error);
  void build_status_item();
  void refresh_menu();
  void set_window_level(bool floating);
  void connect_web_view();
  void schedule_menu_refresh();
  bool app_active() const;
  void schedule_app_blur_check();
  std::vector<Frame> visible_frames() const;
  double screen_height() const;
  double content_width() const;
  double content_height() const;

  struct Gtk;
  DelegateOptions options_;
  ShellSettings settings_;
  std::unique_ptr<Core> runtime_;
  MicrophoneStatus microphone_;
  std::chrono::steady_clock::time_point binding_start_{};
  bool loaded_ = false;
  bool bar_shown_ = false;
  bool controls_hovered_ = false;
  bool removing_models_ = false;
  bool permission_pending_ = false;
  bool permission_level_floating_ = false;
  bool floating_ = false;
  bool terminated_ = false;
  bool stopping_start_ = false;  // terminate() came while the start-up thread ran
  // The start-up thread and the stop it looks at, while it runs.
  std::thread binding_thread_;
  std::shared_ptr<StopRequest> binding_stop_;
  bool load_waiting_for_rules_ = false;
  bool iconified_ = false;
  bool app_active_ = false;  // as last reported to the page
  // The frame last asked for, until the window system reports the window's own.
  std::optional<Frame> requested_;
  bool occluded_ = false;
  bool menu_refresh_scheduled_ = false;
  int exit_code_ = 0;
  Tint tint_ = Tint::none;
  std::string tooltip_;
  FilterState filter_state_ = FilterState::compiling;
  GtkWindow* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  WebKitWebView* web_ = nullptr;
  GtkWidget* status_ = nullptr;
  std::unique_ptr<HearingHUD> hud_;
  std::unique_ptr<DragBar> drag_bar_;
  HoverWatcher hover_;
  unsigned binding_timer_ = 0;
  GtkMenu* menu_ = nullptr;
  GtkWidget* microphone_menu_status_ = nullptr;
  void* indicator_ = nullptr;
  std::string allowed_origin_;
  std::string voice_url_;
  std::shared_ptr<AppDelegate*> alive_;
};

}  // namespace quorin::app
