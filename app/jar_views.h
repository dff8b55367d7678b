// The native views over the jar page: the drag strip along the top edge (with the window's
// buttons), the hover watcher, the level dot and the click-through hearing caption. Main
// thread only; each class owns its GTK widget, which its container keeps alive.
#pragma once

#include <functional>
#include <string>

#include "app/jar_geometry.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace quorin::app {

// A widget's opacity taken to a target over a duration, one step per frame.
class Fade {
 public:
  explicit Fade(GtkWidget* widget) : widget_(widget) {}
  ~Fade();
  Fade(const Fade&) = delete;
  Fade& operator=(const Fade&) = delete;
  void to(double alpha, double seconds);
  // At once, without animation.
  void set(double alpha);
  double alpha() const;
  // The alpha being moved to (the current one when nothing moves).
  double target() const { return target_; }

 private:
  static int step(void* self);
  GtkWidget* widget_;
  unsigned source_ = 0;
  double from_ = 0, target_ = 0, seconds_ = 0;
  long long started_ = 0;
};

class LevelDot {
 public:
  LevelDot();
  GtkWidget* widget() const { return area_; }
  void set_level(double level);
  void set_active(bool active);
  double level() const { return level_; }
  bool active() const { return active_; }

 private:
  static int draw(GtkWidget* widget, void* cairo, void* self);
  GtkWidget* area_;
  double level_ = 0;
  bool active_ = false;
};

class HearingHUD {
 public:
  HearingHUD();
  ~HearingHUD();
  GtkWidget* widget() const { return box_; }
  LevelDot& dot() { return dot_; }

  void show(const std::string& text, bool active, double container_width);
  void set_muted(bool muted, double container_width);
  void fade_out_after(double delay, double duration);
  void clear();
  // The label's text replaced, without layout or timer changes.
  void set_text(const std::string& text);

  bool muted() const { return muted_; }
  std::string text() const;
  double alpha() const { return fade_.alpha(); }
  // Visible for the page's text updates: shown or being shown.
  bool visible() const { return fade_.alpha() > 0 || fade_.target() > 0; }
  bool fade_scheduled() const { return hide_timer_ != 0; }
  double width() const { return width_; }

 private:
  void cancel_timer();
  static int hide(void* self);
  GtkWidget* box_;
  GtkWidget* fixed_;
  GtkWidget* label_;
  LevelDot dot_;
  Fade fade_;
  unsigned hide_timer_ = 0;
  double hide_duration_ = 0;
  bool muted_ = false;
  double width_ = 0;
};

class DragBar {
 public:
  struct Actions {
    std::function<void()> close, miniaturize, zoom;
    // The window's frame, minimum size and screen, and the frame to set (Part of the window).
    std::function<void(int click_count)> double_click;
  };
  explicit DragBar(GtkWindow* window);
  GtkWidget* widget() const { return box_; }
  void set_actions(Actions actions) { actions_ = std::move(actions); }
  Fade& fade() { return fade_; }
  RestoreFrame& memory() { return memory_; }
  // A press with its click count: 2 resizes, anything else arms a window drag.
  void press(int click_count, double root_x, double root_y, int button, unsigned time);

 private:
  static int draw(GtkWidget* widget, void* cairo, void* self);
  static int on_button(GtkWidget* widget, void* event, void* self);
  static int on_motion(GtkWidget* widget, void* event, void* self);
  GtkWindow* window_;
  GtkWidget* box_;
  GtkWidget* area_;
  Fade fade_;
  RestoreFrame memory_;
  Actions actions_;
  bool armed_ = false;
  double armed_x_ = 0, armed_y_ = 0;
  int armed_button_ = 0;
};

// Forwards pointer movement over the window (in content coordinates) and its leaving.
class HoverWatcher {
 public:
  std::function<void(double x, double y)> on_move;
  std::function<void()> on_exit;
  // Watches motion on the widget and the pointer leaving the window.
  void watch(GtkWidget* widget, GtkWidget* window);
  void moved(double x, double y) const {
    if (on_move) on_move(x, y);
  }
  void exited() const {
    if (on_exit) on_exit();
  }
};

// The serif face of the shell's titles, or the system face when it is missing.
std::string title_font_family();

}  // namespace quorin::app
