#include "app/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/core.h"
#include "app/gtk_windows.h"
#include "app/headless_windows.h"
#include "app/model_installer.h"
#include "app/model_removal.h"
#include "app/shell_paths.h"
#include "app/shell_settings.h"
#include "app/terminal_lines.h"

namespace quorin::app {
namespace {

constexpr const char* kVerifyFlag = "--verify-bundle";

bool verify_flag(const std::vector<std::string>& args) {
  return args.size() == 2 && args[1] == kVerifyFlag;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The log, opened for appending only when it is a regular file of this user that nobody
// else can read (it carries the page's token); -1 otherwise. A link, a pipe or a file of
// another user in its place is not written to.
int open_private_log(const std::filesystem::path& log) {
  std::error_code ignored;
  std::filesystem::create_directories(log.parent_path().parent_path(), ignored);
  ::mkdir(log.parent_path().c_str(), 0700);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                      ((info.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
  const int flags = usable ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Standard output goes nowhere; standard error goes to the log, or nowhere when the log cannot
// be opened. False when even that fails.
bool redirect_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return false;
  const bool out_ok = ::dup2(null_fd, STDOUT_FILENO) >= 0;
  int err_fd = open_private_log(log_file());
  if (err_fd < 0) err_fd = null_fd;
  const bool err_ok = ::dup2(err_fd, STDERR_FILENO) >= 0;
  if (err_fd != null_fd) ::close(err_fd);
  ::close(null_fd);
  return out_ok && err_ok;
}

}  // namespace

bool command_line_accepted(const std::vector<std::string>& args) {
  return args.size() == 1 || verify_flag(args) || args.size() == 4 || args.size() == 9;
}

int run_entry(const std::vector<std::string>& process_args, const EntryContext& context,
              ShellWindows& windows) {
  const bool verify = verify_flag(process_args);
  std::vector<std::string> args = process_args;
  std::string missing;
  bool only_models_missing = false;
  std::optional<ModelsFolderChoice> choice;
  const std::string program = process_args.empty() ? std::string() : process_args[0];

  if (process_args.size() == 1 || verify) {
    choice.emplace();
    args = resolve_bundle_arguments(program, context.where, missing, &only_models_missing, &*choice);
    if (verify) return missing.empty() ? 0 : only_models_missing ? 3 : 1;
  } else if (process_args.size() != 4 && process_args.size() != 9) {
    std::fputs(kUsageText, stderr);
    return 2;
  }

  // A stop asked for before the application runs ends the start here, with its line.
  const auto stopped = [&] {
    if (context.stop == nullptr || !context.stop->requested()) return false;
    std::fputs(kStoppedDuringStartUpLine, stderr);
    return true;
  };
  if (stopped()) return 0;
  windows.create_application();

  // Saying "not now" is the person's choice, not a failure; a download that failed is one,
  // also for a script that asked for it alone.
  auto download_exit_code = [](DownloadOutcome outcome) {
    return outcome == DownloadOutcome::failed ? 1 : 0;
  };
  if (context.first_run && !context.first_run->empty()) {
    const DownloadOutcome outcome = windows.first_run_download(*context.first_run);
    return stopped() ? 0 : download_exit_code(outcome);
  }

  // A folder named by QUORIN_MODELS that lacks a file is passed over; this says so.
  if (choice) std::fputs(models_folder_line(*choice).c_str(), stderr);

  // Before anything in the data folder is touched: a second copy leaves every file alone.
  const DataFolderLock data_lock(context.where.support);
  if (data_lock.taken()) {
    std::fprintf(stderr, "Native preview: Quorin is already running on %s; this copy changes nothing\n",
                 context.where.support.c_str());
    windows.run_alert({Alert::Style::critical, "Quorin is already running",
                       "Another copy of Quorin is using " + context.where.support.string() +
                           ". Use that one, or quit it before starting Quorin again.",
                       {"Quit"}});
    return 1;
  }
  // Settling may read a whole download once; a stop ends that read and the start.
  const std::string kept = settle_interrupted_installs(
      context.where.support, [&context] { return context.stop != nullptr && context.stop->requested(); });
  if (stopped()) return 0;
  if (!kept.empty())
    windows.run_alert({Alert::Style::informational, "Your earlier models folder was kept", kept, {"OK"}});
  // Settling may have put a stopped install's verified download in place.
  if (only_models_missing) {
    missing.clear();
    args = resolve_bundle_arguments(program, context.where, missing, &only_models_missing);
  }

  if (!missing.empty()) {
    if (only_models_missing) {
      const std::filesystem::path destination =
          context.where.support / profile_layout(context.where.profile).folder;
      const DownloadOutcome outcome = windows.first_run_download(destination);
      if (stopped()) return 0;
      if (outcome != DownloadOutcome::installed) return download_exit_code(outcome);
      missing.clear();
      args = resolve_bundle_arguments(program, context.where, missing);
    }
    if (!missing.empty()) {
      std::fprintf(stderr, "Native preview: installation incomplete: %s\n", missing.c_str());
      windows.run_alert({Alert::Style::critical, "Quorin is not fully installed",
                         "Missing: " + missing + ".", {"Quit"}});
      return 1;
    }
  }

  if (stopped()) return 0;
  const InstanceLock running(instance_lock_file(context.where.support));
  return windows.run_application(std::move(args), running);
}

int program_main(int argc, char** argv) {
  return program_main(argc, argv, [](const std::vector<std::string>& args, const StopRequest& stop) {
    return load_core(args, stop);
  });
}

int program_main(int argc, char** argv, const CoreLoader& load) {
  // First: from here on SIGINT, SIGTERM and SIGHUP only ask for a stop, which each step of the
  // start and the run looks at.
  const auto stop = std::make_shared<StopRequest>();
  StopSignals signals(*stop);
  std::vector<std::string> args(argv, argv + argc);
  // The log would swallow what the person at the terminal must see there.
  const auto terminal = std::make_shared<TerminalLines>(::isatty(STDERR_FILENO) ? STDERR_FILENO : -1);
  signals.tell_terminal(terminal);
  if (!command_line_accepted(args)) terminal->show(kUsageText);
  if (!redirect_streams()) return 1;

  EntryContext context;
  const std::filesystem::path program = running_program();
  context.where.resources = resource_folder_for(program.empty() ? std::filesystem::path(args[0])
                                                                : program);
  context.where.support = support_folder();
  context.where.models_env = environment("QUORIN_MODELS");
  context.first_run = environment("QUORIN_FIRST_RUN");
  context.where.profile = cached_model_profile();
  context.stop = stop.get();

  // The bundle check and a refused command line never open a display.
  if (command_line_accepted(args) && !verify_flag(args) && open_display(&argc, &argv)) {
    GtkWindows::Settings settings;
    settings.models_url = environment("QUORIN_MODELS_URL").value_or("");
    settings.profile = context.where.profile;
    settings.load_core = load;
    settings.support = context.where.support;
    settings.settings_file = settings_file();
    settings.filter_store = xdg_folder("XDG_CACHE_HOME", ".cache") / kAppFolder / "content-rules";
    settings.resources = context.where.resources;
    settings.stop = stop;
    GtkWindows windows(std::move(settings));
    return run_entry(args, context, windows);
  }
  HeadlessWindows::Settings settings;
  settings.terminal = terminal;
  settings.models_url = environment("QUORIN_MODELS_URL").value_or("");
  settings.profile = context.where.profile;
  settings.load_core = load;
  settings.stop = stop;
  HeadlessWindows windows(std::move(settings));
  return run_entry(args, context, windows);
}

}  // namespace quorin::app
