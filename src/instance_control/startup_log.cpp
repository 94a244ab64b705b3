#include "instance_control/startup_log.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/guarded.h"
#include "instance_control/running_backend.h"
#include "platform/append_file.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/user_folders.h"
#include "records/backend_state.h"

namespace belvanto {

namespace {

namespace fs = std::filesystem;

struct TimingLog {
  std::vector<std::string> pending;
  std::optional<fs::path> folder;
};

Guarded<TimingLog>& timing_log() {
  static Guarded<TimingLog> log;
  return log;
}

std::chrono::steady_clock::time_point start_instant() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

fs::path logs_folder(const std::string& tenant_home) { return platform::path_from_utf8(tenant_home) / "Logs"; }

}  // namespace

std::string timing_line(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::duration elapsed,
                        std::string_view label) {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  const auto since_epoch = wall.time_since_epoch();
  const long long unix_ms = since_epoch.count() < 0 ? 0 : floor<milliseconds>(since_epoch).count();
  const long long elapsed_ms = elapsed.count() < 0 ? 0 : floor<milliseconds>(elapsed).count();
  std::string line = std::to_string(unix_ms);
  line += ' ';
  line += kTimingTag;
  line += " +";
  line += std::to_string(elapsed_ms);
  line += "ms ";
  line += label;
  line += '\n';
  return line;
}

void startup_trace(std::string_view label) {
  const auto start = start_instant();
  const auto wall = std::chrono::system_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string line = timing_line(wall, elapsed, label);
  // A damaged log drops the mark: marks never fail towards their caller.
  (void)timing_log().with([&line](TimingLog& log) {
    log.pending.push_back(line);
    if (!log.folder) return;
    const auto file = platform::open_for_append(*log.folder / kTimingLogName);
    if (!file) return;  // everything stays for the next mark
    for (const std::string& pending : log.pending) {
      // A line whose write fails is lost; the next ones are still tried.
      (void)platform::write_all(*file, pending);
    }
    log.pending.clear();
  });
}

void set_log_root(const std::string& tenant_home) {
  const fs::path folder = logs_folder(tenant_home);
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  (void)timing_log().with([&folder](TimingLog& log) { log.folder = folder; });
  startup_trace("log-root gesetzt");
}

namespace {

// Appends the line to desktop-startup.log in the folder; true when it was written.
bool append_failure_line(const fs::path& folder, bool create_parents, const std::string& line) {
  std::error_code folder_error;
  if (create_parents) {
    fs::create_directories(folder, folder_error);
  } else {
    fs::create_directory(folder, folder_error);
  }
  if (folder_error) return false;
  const auto file = platform::open_for_append(folder / kStartFailureLogName);
  return file && platform::write_all(*file, line + "\n").has_value();
}

// The start-failure line in desktop-startup.log and the error box that points at it. Where the
// tenant home refuses the line (an ordinary user's shell under a data root that only the
// administrator may write), it goes to the user's own "Belvanto/Logs" folder and the box names
// that file, so that the box never points at a file that lacks the line.
void record_and_show_failure(const std::string& tenant_home, const std::string& stage, const std::string& message,
                             bool create_home) {
  const std::string line = "Start fehlgeschlagen (" + stage + "): " + message;
  // The path in the text is joined as text: a home with a trailing separator shows it doubled.
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  std::string details = tenant_home + separator + "Logs" + separator + kStartFailureLogName;
  if (!append_failure_line(logs_folder(tenant_home), create_home, line)) {
    if (const auto user_folder = platform::roaming_app_data_folder()) {
      const fs::path folder = *user_folder / kUserLogsFolder / "Logs";
      if (append_failure_line(folder, true, line)) details = platform::path_to_utf8(folder / kStartFailureLogName);
    }
  }
  const std::string text = "Belvanto konnte nicht gestartet werden.\n\n" + line + "\n\nDetails: " + details;
  platform::show_message_box(kStartFailureCaption, text, platform::kMbOk | platform::kMbIconError);
}

}  // namespace

void report_startup_failure(webview::AppHandle& app, BackendState& backend, const std::string& tenant_home,
                            const std::string& stage, const std::string& message) {
  record_and_show_failure(tenant_home, stage, message, true);
  // The work still running (page requests on their way to the backend) learns of the end before
  // the backend goes, so that it reads the stop as an end, not as a failure of its own.
  app.request_task_stop();
  stop_backend(backend);
  if (!app.request_exit(1)) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

void report_startup_failure_before_app(const std::string& tenant_home, FailureHome home, const std::string& stage,
                                       const std::string& message) {
  record_and_show_failure(tenant_home, stage, message, home == FailureHome::make);
}

}  // namespace belvanto
