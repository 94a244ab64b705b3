// File uploads. The browser leaves file parts out of a paused request's body, so the layer
// answers the page's file chooser itself, remembers the chosen files, and fills each file part
// from them when the body is read (upload_body.h).
#include <algorithm>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/save_dialog.h"
#include "webview/devtools/request_interceptor.h"

namespace belvanto::webview::devtools {

void RequestInterceptor::on_file_chooser(const json& params, AppHandle& app) {
  if (!params.contains("backendNodeId")) return;
  const bool multiple = params.value("mode", std::string()) == "selectMultiple";
  // The dialog waits on the user: every window keeps answering meanwhile. The application
  // joins its dialog runner before it is gone.
  (void)app.run_off_ui([self = shared_from_this(), &app, params, multiple](std::stop_token) {
    auto chosen = platform::show_open_dialog({multiple});
    if (!chosen) return;
    (void)app.post_to_ui([self, params, chosen = std::move(*chosen)] { self->files_chosen(params, chosen); });
  });
}

void RequestInterceptor::files_chosen(const json& params, const std::vector<std::string>& chosen) {
  if (stopped_) return;
  const long long input = params["backendNodeId"].get<long long>();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(chosen_files_, [&](const ChosenFiles& files) { return files.input == input; });
    chosen_files_.push_back({input, chosen});
  }
  session_->send("DOM.setFileInputFiles", {{"files", chosen}, {"backendNodeId", params["backendNodeId"]}});
}

Result<std::string> RequestInterceptor::request_body(json& request) const {
  std::vector<ChosenFiles> chosen;
  {
    std::lock_guard lock(mutex_);
    chosen = chosen_files_;
  }
  return assemble_request_body(request, chosen, [](const std::string& path) -> Result<std::string> {
    auto bytes = platform::read_file(platform::path_from_utf8(path));
    if (!bytes) return fail(platform::win32_text(bytes.error().code));
    return std::move(*bytes);
  });
}

}  // namespace belvanto::webview::devtools
