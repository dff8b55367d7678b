// The program's front door: the command line, the bundle check, the first-run download when
// only the models are missing, the installation-incomplete alert, and the hand-over to the
// running application.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/model_profile.h"
#include "app/shell_windows.h"
#include "app/stop_request.h"

namespace quorin::app {

inline constexpr const char* kUsageText =
    "Usage: QuorinNativePreview [WEB_ROOT QWEN_MODEL_DIR SMART_TURN_ONNX [GEMMA_MODEL DRAFTER "
    "SPEC_JSON POCKET_MODELS POCKET_VOICES]]\n       QuorinNativePreview --verify-bundle\n";

struct EntryContext {
  BundleLocations where;
  std::optional<std::string> first_run;  // QUORIN_FIRST_RUN
  // The run's stop; looked at between the entry's steps. None: nothing stops them.
  const StopRequest* stop = nullptr;
};

// Whether a command line (program path included) has one of the accepted forms.
bool command_line_accepted(const std::vector<std::string>& args);

// Everything after the standard streams are redirected; returns the exit code.
int run_entry(const std::vector<std::string>& args, const EntryContext& context,
              ShellWindows& windows);

// The whole entry of the program: the stop signals (taken from its first moment), streams,
// environment, the shell's windows, run_entry.
int program_main(int argc, char** argv);
// The same with another core loader (test programs over fixture models).
int program_main(int argc, char** argv, const CoreLoader& load);

}  // namespace quorin::app
