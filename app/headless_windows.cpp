#include "app/headless_windows.h"

#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

#include "app/main_queue.h"
#include "app/model_installer.h"

namespace quorin::app {

std::string browser_page_address(const std::string& origin, const std::string& voice_url,
                                 const std::string& page) {
  constexpr std::string_view kKey = "?token=";
  const auto at = voice_url.find(kKey);
  if (at == std::string::npos || at + kKey.size() == voice_url.size()) return {};
  return origin + page + "#token=" + voice_url.substr(at + kKey.size());
}

HeadlessWindows::HeadlessWindows(Settings settings) : settings_(std::move(settings)) {}

void HeadlessWindows::create_application() {}

int HeadlessWindows::run_alert(const Alert& alert) {
  std::string text = alert.message + "\n";
  if (!alert.informative.empty()) text += alert.informative + "\n";
  std::fputs(text.c_str(), stderr);
  if (settings_.terminal) settings_.terminal->show(text);
  return kNoAnswer;
}

DownloadOutcome HeadlessWindows::first_run_download(const std::filesystem::path& destination) {
  // Nobody can be asked here: being started for the download is the consent.
  ModelInstaller installer(download_base_url(settings_.models_url.c_str()), destination.string(),
                           settings_.profile,
                           reuse_folder_for(destination.string(), settings_.profile));
  // Held by the callback, so a report that arrives late never reaches this frame.
  struct Outcome {
    bool finished = false;
    bool succeeded = false;
    std::string message;
  };
  auto outcome = std::make_shared<Outcome>();
  installer.start({}, [outcome](bool succeeded, std::string message) {
    outcome->finished = true;
    outcome->succeeded = succeeded;
    outcome->message = std::move(message);
  });
  // A stop cancels the download as Cancel would, and what arrived stays for the next run.
  bool cancelled = false;
  pump_main_until(
      [&] {
        if (!cancelled && !outcome->finished && settings_.stop->requested()) {
          installer.cancel();
          cancelled = true;
        }
        return outcome->finished;
      },
      std::numeric_limits<double>::infinity());
  // The folders are settled just after the outcome; a start that went on at once could leave
  // the note of a kept folder behind, to be told again next time.
  pump_main_until([&] { return installer.wait_for_end(0) || settings_.stop->requested(); }, ModelInstaller::kSettleSeconds);
  if (cancelled && !outcome->succeeded) return DownloadOutcome::declined;
  if (outcome->succeeded) {
    if (!outcome->message.empty())
      run_alert({Alert::Style::informational, "Your earlier models folder was kept",
                 outcome->message, {"OK"}});
    return DownloadOutcome::installed;
  }
  run_alert({Alert::Style::warning, "The download did not finish",
             (outcome->message.empty() ? std::string("The download was interrupted.")
                                       : outcome->message) +
                 "\n\nNothing was installed, and what already arrived is kept: trying again picks "
                 "up where it stopped.",
             {"Try Again", "Quit"}});
  return DownloadOutcome::failed;
}

int HeadlessWindows::run_application(std::vector<std::string> args, const InstanceLock&) {
  std::fputs("Native preview: no windows: running the core and the loopback server only\n",
             stderr);
  const StopRequest& stop = *settings_.stop;
  std::unique_ptr<Core> core;
  std::string failure;
  try {
    if (settings_.load_core) core = settings_.load_core(args, stop);
  } catch (const StartUpStopped&) {
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (stop.requested()) {
    // Asked to stop while it started: a core that came up anyway goes down before it serves.
    core.reset();
    if (!failure.empty()) std::fprintf(stderr, "Native preview: %s\n", failure.c_str());
    std::fputs(kStoppedDuringStartUpLine, stderr);
    return 0;
  }
  if (!core) {
    if (failure.empty()) failure = "The companion's core did not start and gave no reason.";
    std::fprintf(stderr, "Native preview: %s\n", failure.c_str());
    run_alert({Alert::Style::critical, "Quorin could not wake", failure, {"Quit"}});
    return 1;
  }
  // The one line that lets the person in: to the terminal, and to the log, which only
  // the user can read (the entry keeps it private).
  const std::string address = browser_page_address(core->origin(), core->voice_url());
  if (!address.empty()) {
    const std::string line = "Native preview: open the jar at " + address + "\n";
    std::fputs(line.c_str(), stderr);
    if (settings_.terminal) settings_.terminal->show(line);
  }
  std::fprintf(stderr, "Native preview: serving %s\n", core->origin().c_str());
  stop.wait();
  // The core's destruction writes what the run left pending.
  core.reset();
  std::fputs(kStoppedLine, stderr);
  return 0;
}

}  // namespace quorin::app
