// What the window tests share: a private X server for the test process, a main-context pump,
// an answerer for the shell's message dialogs, page scripts with results, and a core that
// serves pages from a loopback HTTP server.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/main_queue.h"
#include "tests/app/test_http_server.h"

namespace quorin::test {

// Starts Xvfb on a display of its own choosing and opens GTK on it; false when either fails.
bool start_display();

// Pumps the main context until done or the seconds pass.
inline bool pump_until(const std::function<bool()>& done, double seconds = 20) {
  return app::pump_main_until(done, seconds);
}
inline void pump_for(double seconds) {
  app::pump_main_until([] { return false; }, seconds);
}

// Answers the message dialogs that appear, one scripted button index each, and records them.
class DialogAnswerer {
 public:
  struct Seen {
    std::string message;
    std::string informative;
  };
  std::deque<int> answers;
  std::vector<Seen> seen;
  // Runs on every tick while the answerer exists.
  std::function<void()> on_tick;

  DialogAnswerer();
  ~DialogAnswerer();
  DialogAnswerer(const DialogAnswerer&) = delete;
  DialogAnswerer& operator=(const DialogAnswerer&) = delete;

 private:
  static gboolean tick(gpointer self);
  guint source_ = 0;
};

// The page's answer to a script: a string's text, anything else as JSON ("" on failure).
std::string run_script(WebKitWebView* web, const std::string& script);

// A core whose loopback server serves fixed resources.
class PageCore : public app::Core {
 public:
  explicit PageCore(std::shared_ptr<TestHttpServer> server, std::string token = "t0ken")
      : server_(std::move(server)), token_(std::move(token)) {}
  ~PageCore() override {
    // A held core is slow to stop, like one whose engines are still finishing.
    while (hold && !hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *destroyed_ = true;
  }
  std::shared_ptr<std::atomic<bool>> hold;
  std::string voice;  // the voice socket's URL when it is served elsewhere
  std::string origin() const override {
    std::string base = server_->base_url();
    base.pop_back();  // no trailing slash
    return base;
  }
  std::string voice_url() const override {
    if (!voice.empty()) return voice;
    return "ws://127.0.0.1" + origin().substr(std::string("http://127.0.0.1").size()) +
           "/ws/quorin?token=" + token_;
  }
  std::shared_ptr<bool> destroyed() const { return destroyed_; }

 private:
  std::shared_ptr<TestHttpServer> server_;
  std::string token_;
  std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
};

// Every widget under root, depth first.
std::vector<GtkWidget*> widgets_under(GtkWidget* root);

}  // namespace quorin::test
