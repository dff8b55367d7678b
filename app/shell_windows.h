// What the shell shows the user: the application object, alerts, the first-run download
// window and the application's own run. The windowed form draws them; without a display they
// become diagnostic lines and the download runs without a window.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorin::app {

class InstanceLock;

struct Alert {
  enum class Style { informational, warning, critical };
  Style style = Style::informational;
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // first is the default
};

// How a first-run download ended.
enum class DownloadOutcome {
  installed,  // the destination now holds the model set
  declined,   // the person said not now: at the memory check, the welcome or with Cancel
  failed,     // it did not finish, and nobody chose to try again
};

class ShellWindows {
 public:
  // Answer of run_alert when nobody could choose a button.
  static constexpr int kNoAnswer = -1;

  virtual ~ShellWindows() = default;
  // The application object and its icon, before any alert or window.
  virtual void create_application() = 0;
  // A modal alert; the index of the chosen button, or kNoAnswer.
  virtual int run_alert(const Alert& alert) = 0;
  // The first-run model download into destination.
  virtual DownloadOutcome first_run_download(const std::filesystem::path& destination) = 0;
  // Runs the application over the argument list until it ends; the process's exit code.
  // running is this copy's lock, which model removal asks about other copies.
  virtual int run_application(std::vector<std::string> args, const InstanceLock& running) = 0;
};

// A modal notice with one "OK" button.
void show_notice(ShellWindows& windows, const std::string& message,
                 const std::string& informative = "");

}  // namespace quorin::app
