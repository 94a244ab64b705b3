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

void report_engine_failure(BackendState& backend, const std::string& label, const std::string& detail) {
  // The backend goes first: the box may stay open for long.
  const std::string home = engine_failure_home(backend.active);
  stop_backend(backend);
  const std::string line = "Browser fehlgeschlagen (" + label + "): " + detail;
  std::string where;
  if (!home.empty()) {
    const fs::path folder = platform::path_from_utf8(home) / "Logs";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    if (const auto file = platform::open_for_append(folder / kStartFailureLogName)) {
      (void)platform::write_all(*file, line + "\n");
    }
    where = "\n\nDetails: " + platform::path_to_utf8(folder / kStartFailureLogName);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  platform::show_message_box(kEngineFailureCaption, "Belvanto muss beendet werden.\n\n" + line + where,
                             platform::kMbOk | platform::kMbIconError);
}

}  // namespace belvanto
