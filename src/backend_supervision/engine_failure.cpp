#include "backend_supervision/engine_failure.h"

#include <cstdio>
#include <filesystem>

#include "instance_control/running_backend.h"
#include "instance_control/startup_log.h"
#include "platform/append_file.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "records/backend_state.h"
#include "records/data_root.h"

namespace belvanto {

namespace fs = std::filesystem;

std::string engine_failure_home(ActiveInstance& active) {
  if (auto instance = active_instance(active)) return instance->root;
  if (auto home = tenant_root_path("M1")) return platform::path_to_utf8(*home);
  return {};
}

std::optional<std::string> append_engine_line(ActiveInstance& active, const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  const std::string home = engine_failure_home(active);
  if (home.empty()) return std::nullopt;
  const fs::path folder = platform::path_from_utf8(home) / "Logs";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  if (const auto file = platform::open_for_append(folder / kStartFailureLogName)) {
    (void)platform::write_all(*file, line + "\n");
  }
  return platform::path_to_utf8(folder / kStartFailureLogName);
}

void note_browser_recovered(ActiveInstance& active, const std::string& label, const std::string& why) {
  const std::string line = "Browser wiederhergestellt (" + label + "): " + why;
  const std::string home = engine_failure_home(active);
  std::error_code ignored;
  if (home.empty() || !fs::is_directory(platform::path_from_utf8(home), ignored)) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  (void)append_engine_line(active, line);
}

void report_engine_failure(webview::AppHandle& app, BackendState& backend, const std::string& label,
                           const std::string& detail) {
  const std::string line = "Browser fehlgeschlagen (" + label + "): " + detail;
  std::string where;
  if (const auto file = append_engine_line(backend.active, line)) where = "\n\nDetails: " + *file;
  const std::string text = "Belvanto muss beendet werden.\n\n" + line + where;
  auto show = [text] {
    platform::show_message_box(kEngineFailureCaption, text, platform::kMbOk | platform::kMbIconError);
  };
  // Handed over before the work learns of the end, which the box does not heed: it stays until
  // the user closes it, and the application's end waits for it.
  const bool off_ui = app.run_off_ui([show](std::stop_token) { show(); });
  // The work still running learns of the end before the backend goes, so it reads the stop as
  // an end, not a failure.
  app.request_task_stop();
  stop_backend(backend);
  if (!off_ui) show();
}

}  // namespace belvanto
