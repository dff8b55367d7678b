// The shell with windows, on GTK: alerts are message dialogs, the first-run download has its
// progress window, and the application is the jar window with its status item.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/core.h"
#include "app/memory_check.h"
#include "app/model_installer.h"
#include "app/shell_windows.h"
#include "app/stop_request.h"

namespace quorin::app {

// The download window's status line for a progress report; empty when the report carries no
// total (the line then keeps its text).
std::string first_run_status_text(const ModelInstallProgress& progress);

class GtkWindows : public ShellWindows {
 public:
  struct Settings {
    std::string models_url;     // QUORIN_MODELS_URL as set (empty: the built-in address)
    int profile = 0;
    CoreLoader load_core;
    std::filesystem::path support;
    std::filesystem::path settings_file;
    std::filesystem::path filter_store;
    std::filesystem::path resources;  // the bundle's resource folder
    std::function<MemoryFigures()> measure_memory;
    // The run's stop: it answers an open alert with no answer, cancels the download and
    // ends the application (a start-up that is under way first).
    std::shared_ptr<StopRequest> stop = std::make_shared<StopRequest>();
  };

  // gtk_init_check has succeeded before this.
  explicit GtkWindows(Settings settings);

  void create_application() override;
  int run_alert(const Alert& alert) override;
  DownloadOutcome first_run_download(const std::filesystem::path& destination) override;
  int run_application(std::vector<std::string> args, const InstanceLock& running) override;

 private:
  Settings settings_;
};

// True when a display is named and GTK can open it.
bool open_display(int* argc, char*** argv);

}  // namespace quorin::app
