/*
 * Shows a one-button informational alert and ignores the answer run_alert returns.
 */
#include "app/shell_windows.h"

namespace quorin::app {

void show_notice(ShellWindows& windows, const std::string& message,
                 const std::string& informative) {
  windows.run_alert({Alert::Style::informational, message, informative, {"OK"}});
}

}  // namespace quorin::app
