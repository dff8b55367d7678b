// The shell without windows: alerts become diagnostic lines (and reach the terminal when one
// is attached, never holding the program there), the first-run download runs without a window, and the application runs the
// core and the loopback server only until a stop (SIGINT, SIGTERM, SIGHUP) is asked for, naming
// the address that opens the jar page in the person's own browser. A stop during the start
// ends it at its next step, with nothing left running.
#pragma once

#include <memory>
#include <string>

#include "app/core.h"
#include "app/shell_windows.h"
#include "app/stop_request.h"
#include "app/terminal_lines.h"

namespace quorin::app {

// The jar page in a browser: the page under the origin, with the socket's token in the
// fragment (never sent to the server, never in a Referer); empty without a token.
std::string browser_page_address(const std::string& origin, const std::string& voice_url,
                                 const std::string& page = "/face/");

class HeadlessWindows : public ShellWindows {
 public:
  struct Settings {
    // Where alerts and the jar's address also go; empty: nowhere but standard error.
    std::shared_ptr<TerminalLines> terminal;
    std::string models_url;      // QUORIN_MODELS_URL as set (empty: the built-in address)
    int profile = 0;             // the model profile of the download
    CoreLoader load_core;        // assembles the core for run_application
    // The run's stop: it ends the download, the start-up or the serving.
    std::shared_ptr<StopRequest> stop = std::make_shared<StopRequest>();
  };

  explicit HeadlessWindows(Settings settings);

  void create_application() override;
  int run_alert(const Alert& alert) override;
  DownloadOutcome first_run_download(const std::filesystem::path& destination) override;
  int run_application(std::vector<std::string> args, const InstanceLock& running) override;

 private:
  Settings settings_;
};

}  // namespace quorin::app
