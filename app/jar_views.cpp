/*
 * Builds the GTK widgets laid over the page and turns timers and pointer events into opacity
 * changes, window moves and callbacks. The hearing caption combines a level dot, a label and a
 * Fade; the drag strip has its own Fade and passes clicks to the actions it was given. Widgets
 * stay shown in GTK's sense while opacity decides whether they can be seen. Timers and signal
 * handlers hold raw pointers to their objects, so a pending source is tracked by its id, where 0
 * means none, and removed before its object goes.
 */
#include "app/jar_views.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace quorin::app {
namespace {

// Styles this one widget: a provider added to a widget's own style context does not reach its
// children, which is why the caption's pane and label each get their own call.
void add_css(GtkWidget* widget, const char* css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the local one is dropped here.
  g_object_unref(provider);
}

}  // namespace

std::string title_font_family() {
  // A serif display face when the system has one; Pango falls back to the system face.
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoFontFamily** families = nullptr;
  int count = 0;
  pango_font_map_list_families(map, &families, &count);
  std::string chosen;
  // The outer loop runs over the wanted names, so their order decides and not the order in which
  // the system lists its fonts. The comparison ignores case. The result stays empty when none is
  // installed, and callers must handle that.
  for (const char* wanted : {"DejaVu Serif", "Liberation Serif", "Noto Serif", "FreeSerif"}) {
    for (int i = 0; i < count && chosen.empty(); ++i)
      if (g_ascii_strcasecmp(pango_font_family_get_name(families[i]), wanted) == 0)
        chosen = wanted;
    if (!chosen.empty()) break;
  }
  // Only the array belongs to the caller; the families in it belong to the font map.
  g_free(families);
  return chosen;
}

// ---- Fade

Fade::~Fade() {
  // A running step holds a raw pointer to this object and would fire after its destruction.
  if (source_ != 0) g_source_remove(source_);
}

double Fade::alpha() const { return gtk_widget_get_opacity(widget_); }

// Stops a running fade first, as its next step would otherwise overwrite the new opacity.
void Fade::set(double alpha) {
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
  target_ = alpha;
  gtk_widget_set_opacity(widget_, alpha);
}

void Fade::to(double alpha, double seconds) {
  // Taking the immediate path also keeps step from dividing by a zero duration.
  if (seconds <= 0) return set(alpha);
  // Starting from the present opacity lets a fade be redirected midway without a jump: one stopped
  // at 0.4 on its way to 1 goes down from 0.4.
  from_ = this->alpha();
  target_ = alpha;
  seconds_ = seconds;
  started_ = g_get_monotonic_time();
  // A source already running is reused; it reads the new start, target and time at its next step.
  if (source_ == 0) source_ = g_timeout_add(16, reinterpret_cast<GSourceFunc>(&Fade::step), this);
}

int Fade::step(void* self) {
  auto* fade = static_cast<Fade*>(self);
  // Progress comes from the clock in microseconds, not from counting steps, so late timeouts do
  // not lengthen the fade. For a fade of 0.25 s, 100 ms after the start t is 0.4. The cap at 1
  // prevents overshooting the target.
  const double t =
      std::min(1.0, static_cast<double>(g_get_monotonic_time() - fade->started_) / 1e6 /
                        fade->seconds_);
  gtk_widget_set_opacity(fade->widget_, fade->from_ + (fade->target_ - fade->from_) * t);
  if (t < 1) return G_SOURCE_CONTINUE;
  // Returning G_SOURCE_REMOVE destroys the source, so its id must be forgotten, or a later set
  // would remove a stale id and a later to would start no timer.
  fade->source_ = 0;
  return G_SOURCE_REMOVE;
}

// ---- LevelDot

LevelDot::LevelDot() : area_(gtk_drawing_area_new()) {
  gtk_widget_set_size_request(area_, 14, 14);
  g_signal_connect(area_, "draw", G_CALLBACK(&LevelDot::draw), this);
}

void LevelDot::set_level(double level) {
  level_ = std::clamp(level, 0.0, 1.0);
  // NaN passes through the clamp because its comparisons are false; being unequal to itself, it is
  // caught here and becomes 0.
  if (!(level_ == level_)) level_ = 0;
  gtk_widget_queue_draw(area_);
}

void LevelDot::set_active(bool active) {
  active_ = active;
  gtk_widget_queue_draw(area_);
}

int LevelDot::draw(GtkWidget* widget, void* cairo, void* self) {
  auto* dot = static_cast<LevelDot*>(self);
  auto* cr = static_cast<cairo_t*>(cairo);
  const Frame bounds{0, 0, static_cast<double>(gtk_widget_get_allocated_width(widget)),
                     static_cast<double>(gtk_widget_get_allocated_height(widget))};
  const Frame oval = level_dot_oval(bounds, dot->level_);
  cairo_set_source_rgba(cr, 0.98, 0.36, 0.2, level_dot_alpha(dot->level_, dot->active_));
  cairo_save(cr);
  cairo_translate(cr, oval.x + oval.width / 2, oval.y + oval.height / 2);
  // A unit circle is scaled into the oval. The floor of 0.01 matters when the area is 4 or less in
  // a dimension, since a zero scale would put the cairo context into an error state.
  cairo_scale(cr, std::max(oval.width, 0.01) / 2, std::max(oval.height, 0.01) / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
  // The path keeps its shape after the restore, so the fill happens under the normal transform.
  cairo_restore(cr);
  cairo_fill(cr);
  return FALSE;
}

// ---- HearingHUD

HearingHUD::HearingHUD()
    : box_(gtk_event_box_new()), fixed_(gtk_fixed_new()), label_(gtk_label_new("")),
      fade_(box_) {
  gtk_widget_set_name(box_, "hearing-caption");
  // GTK has no blurred material: a dark, slightly clear pane stands in.
  add_css(box_,
          "#hearing-caption { background-color: rgba(22, 16, 14, 0.78); border-radius: 15px; }");
  const std::string family = title_font_family();
  const std::string label_css =
      family.empty() ? "label { color: rgba(230, 212, 168, 0.92); font-size: 15pt; }"
                     : "label { color: rgba(230, 212, 168, 0.92); font-size: 16pt; font-family: \"" +
                           family + "\"; }";
  add_css(label_, label_css.c_str());
  // Cutting at the start keeps the latest words in view when the text outgrows the caption.
  gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_START);
  gtk_label_set_single_line_mode(GTK_LABEL(label_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label_), 0);
  // The offsets centre both children in the 30 high pane: 8 + 14 + 8 for the dot, 5 + 20 + 5 for
  // the label.
  gtk_fixed_put(GTK_FIXED(fixed_), dot_.widget(), 12, 8);
  gtk_fixed_put(GTK_FIXED(fixed_), label_, 34, 5);
  gtk_container_add(GTK_CONTAINER(box_), fixed_);
  gtk_widget_set_halign(box_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box_, GTK_ALIGN_END);
  gtk_widget_set_margin_bottom(box_, 26);
  gtk_widget_set_size_request(box_, 120, 30);
  gtk_widget_show_all(box_);
  // Follows show_all, so the caption is mapped and laid out but transparent until show fades it
  // in.
  fade_.set(0);
}

HearingHUD::~HearingHUD() { cancel_timer(); }

void HearingHUD::cancel_timer() {
  if (hide_timer_ != 0) g_source_remove(hide_timer_);
  hide_timer_ = 0;
}

std::string HearingHUD::text() const { return gtk_label_get_text(GTK_LABEL(label_)); }

void HearingHUD::set_text(const std::string& text) {
  gtk_label_set_text(GTK_LABEL(label_), text.c_str());
}

// Replaces the text, resizes the pane to fit and fades it in. An active caption stays until
// another call hides it; an inactive one schedules its own fade-out.
void HearingHUD::show(const std::string& text, bool active, double container_width) {
  // While muted, only the notice that set_muted itself shows gets through.
  if (muted_ && text != "ear closed") return;
  // A hide left over from the previous caption would cut this one short.
  cancel_timer();
  dot_.set_active(active);
  const std::string shown = !text.empty() ? text : active ? "listening" : "";
  gtk_label_set_text(GTK_LABEL(label_), shown.c_str());
  // A fresh layout measures the full text, free of the label's ellipsis and current width.
  PangoLayout* layout = gtk_widget_create_pango_layout(label_, shown.c_str());
  int text_width = 0;
  pango_layout_get_pixel_size(layout, &text_width, nullptr);
  g_object_unref(layout);
  width_ = hearing_caption_width(container_width, text_width);
  // The label starts at 34, so taking off 46 leaves 12 free on the right. Text 100 wide in a
  // container of 800 gives a pane of 152 and a label of 106. The max guards against very narrow
  // containers, where the difference turns negative.
  gtk_widget_set_size_request(label_, std::max(0, static_cast<int>(width_ - 46)), 20);
  gtk_widget_set_size_request(box_, static_cast<int>(width_), 30);
  fade_.to(1, 0.25);
  if (!active) fade_out_after(2.8, 0.6);
}

void HearingHUD::set_muted(bool muted, double container_width) {
  muted_ = muted;
  cancel_timer();
  dot_.set_active(false);
  dot_.set_level(0);
  if (muted) {
    // Passed as active so that show schedules no fade-out and the notice stays while muted; the
    // dot is dimmed again right after.
    show("ear closed", true, container_width);
    dot_.set_active(false);
  } else {
    // Unmuting leaves the old text in place while it fades away.
    fade_out_after(0.5, 0.4);
  }
}

void HearingHUD::fade_out_after(double delay, double duration) {
  // Keeps at most one hide pending, so the last call decides the delay and duration.
  cancel_timer();
  // The timer callback receives only the object, so the duration travels in this field.
  hide_duration_ = duration;
  hide_timer_ = g_timeout_add(static_cast<unsigned>(delay * 1000),
                              reinterpret_cast<GSourceFunc>(&HearingHUD::hide), this);
}

int HearingHUD::hide(void* self) {
  auto* hud = static_cast<HearingHUD*>(self);
  // The source ends with this call; clearing the id keeps cancel_timer from removing it again and
  // makes fade_scheduled report false.
  hud->hide_timer_ = 0;
  hud->fade_.to(0, hud->hide_duration_);
  return G_SOURCE_REMOVE;
}

// Hides at once instead of fading, and leaves the muted flag as it was.
void HearingHUD::clear() {
  cancel_timer();
  dot_.set_active(false);
  dot_.set_level(0);
  gtk_label_set_text(GTK_LABEL(label_), "");
  fade_.set(0);
}

// ---- DragBar

DragBar::DragBar(GtkWindow* window)
    : window_(window), box_(gtk_overlay_new()), area_(gtk_drawing_area_new()), fade_(box_) {
  gtk_widget_set_size_request(area_, -1, 30);
  // A drawing area gets no button or motion events unless it asks for them.
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                   GDK_POINTER_MOTION_MASK);
  g_signal_connect(area_, "draw", G_CALLBACK(&DragBar::draw), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(&DragBar::on_button), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(&DragBar::on_button), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(&DragBar::on_motion), this);
  gtk_container_add(GTK_CONTAINER(box_), area_);

  // The window's close, miniaturize and zoom buttons live on the strip and fade with it.
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_name(buttons, "window-buttons");
  gtk_widget_set_halign(buttons, GTK_ALIGN_START);
  gtk_widget_set_valign(buttons, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(buttons, 12);
  struct Spec {
    const char* name;
    const char* colour;
    // A pointer to member, not a copy of the function: the action is looked up at the click, so
    // set_actions may be called after construction.
    std::function<void()> Actions::*action;
  };
  const Spec specs[] = {{"close", "#e0614f", &Actions::close},
                        {"miniaturize", "#dfb54a", &Actions::miniaturize},
                        {"zoom", "#67b95a", &Actions::zoom}};
  for (const Spec& spec : specs) {
    GtkWidget* button = gtk_button_new();
    gtk_widget_set_name(button, spec.name);
    gtk_widget_set_size_request(button, 12, 12);
    const std::string css = std::string("button { min-width: 12px; min-height: 12px; padding: 0; "
                                        "border-radius: 6px; border: none; box-shadow: none; "
                                        "background-image: none; background-color: ") +
                            spec.colour + "; }";
    add_css(button, css.c_str());
    struct Hook {
      DragBar* bar;
      std::function<void()> Actions::*action;
    };
    // Owned by the signal connection, whose destroy notify deletes it when the handler goes away.
    auto* hook = new Hook{this, spec.action};
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
          auto* h = static_cast<Hook*>(data);
          // An action that was not set is skipped.
          if (const auto& f = h->bar->actions_.*(h->action)) f();
        }),
        hook, [](gpointer data, GClosure*) { delete static_cast<Hook*>(data); },
        GConnectFlags(0));
    gtk_box_pack_start(GTK_BOX(buttons), button, FALSE, FALSE, 0);
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(box_), buttons);
  gtk_widget_set_valign(box_, GTK_ALIGN_START);
  gtk_widget_show_all(box_);
  fade_.set(0);
}

int DragBar::draw(GtkWidget* widget, void* cairo, void*) {
  auto* cr = static_cast<cairo_t*>(cairo);
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 0, height);
  cairo_pattern_add_color_stop_rgba(gradient, 0, 0, 0, 0, 0.45);
  cairo_pattern_add_color_stop_rgba(gradient, 1, 0, 0, 0, 0);
  cairo_set_source(cr, gradient);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  cairo_pattern_destroy(gradient);
  // The grip: a 46 by 4 pill whose bottom edge lies 12 points below the top.
  const double x = (width - 46) * 0.5, y = 8, w = 46, h = 4, r = 2;
  // Each arc is joined to the previous one by a straight line, which forms the pill's sides. With
  // a radius of 2, half the height, the ends are half circles.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 0.89, 0.77, 0.49, 0.45);
  cairo_fill(cr);
  return FALSE;
}

// GDK reports a double click as a plain second press followed by the double press. The plain one
// arms a drag, and the count of 2 then disarms it before calling the action, so moving the pointer
// afterwards does not drag the window.
void DragBar::press(int click_count, double root_x, double root_y, int button, unsigned time) {
  if (click_count == 2) {
    armed_ = false;
    if (actions_.double_click) actions_.double_click(click_count);
    return;
  }
  // The drag starts once the pointer moves, so a double click is never swallowed by it.
  armed_ = true;
  armed_x_ = root_x;
  armed_y_ = root_y;
  armed_button_ = button;
  (void)time;
}

int DragBar::on_button(GtkWidget*, void* raw, void* self) {
  auto* bar = static_cast<DragBar*>(self);
  auto* event = static_cast<GdkEventButton*>(raw);
  switch (event->type) {
    case GDK_BUTTON_PRESS: bar->press(1, event->x_root, event->y_root, event->button, event->time); break;
    case GDK_2BUTTON_PRESS: bar->press(2, event->x_root, event->y_root, event->button, event->time); break;
    case GDK_3BUTTON_PRESS: bar->press(3, event->x_root, event->y_root, event->button, event->time); break;
    // A release lands here and disarms, so moving the pointer without a button held starts no
    // drag.
    default: bar->armed_ = false; break;
  }
  return TRUE;
}

int DragBar::on_motion(GtkWidget*, void* raw, void* self) {
  auto* bar = static_cast<DragBar*>(self);
  auto* event = static_cast<GdkEventMotion*>(raw);
  if (!bar->armed_) return FALSE;
  // Horizontal and vertical travel are added: a move of 1 and 1 is still a click, 2 and 1 starts
  // the drag.
  if (std::abs(event->x_root - bar->armed_x_) + std::abs(event->y_root - bar->armed_y_) < 3)
    return TRUE;
  // Disarmed before the window manager takes over the pointer, as the release may then not arrive
  // here; further motion must not begin a second move.
  bar->armed_ = false;
  // Uses the point of the press, not the current one, so the grabbed spot stays under the pointer.
  gtk_window_begin_move_drag(bar->window_, bar->armed_button_, static_cast<int>(bar->armed_x_),
                             static_cast<int>(bar->armed_y_), event->time);
  return TRUE;
}

// ---- HoverWatcher

void HoverWatcher::watch(GtkWidget* widget, GtkWidget* window) {
  gtk_widget_add_events(widget, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK);
  auto moved = +[](GtkWidget* w, GdkEvent* event, gpointer self) -> gboolean {
    double x = 0, y = 0;
    gdk_event_get_coords(event, &x, &y);
    GtkWidget* top = gtk_widget_get_toplevel(w);
    int cx = 0, cy = 0;
    // Event positions are relative to the widget; listeners get them relative to the toplevel.
    gtk_widget_translate_coordinates(w, top, static_cast<int>(x), static_cast<int>(y), &cx, &cy);
    static_cast<HoverWatcher*>(self)->moved(cx, cy);
    return FALSE;  // the page still sees the pointer
  };
  g_signal_connect(widget, "motion-notify-event", G_CALLBACK(moved), this);
  // Entering also reports a position, so listeners need not wait for the first motion.
  g_signal_connect(widget, "enter-notify-event", G_CALLBACK(moved), this);
  gtk_widget_add_events(window, GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(window, "leave-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* event, gpointer self) -> gboolean {
                     // An inferior crossing means the pointer went into a child of the window and
                     // is still inside it.
                     if (event->detail != GDK_NOTIFY_INFERIOR)
                       static_cast<HoverWatcher*>(self)->exited();
                     return FALSE;
                   }),
                   this);
}

}  // namespace quorin::app
