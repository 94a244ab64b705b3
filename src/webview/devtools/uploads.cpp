// File uploads. The browser leaves file parts out of a paused request's body, so the layer
// answers the page's file chooser itself, remembers the chosen files, and fills each file part
// from them when the body is read (upload_body.h).
#include <algorithm>

#include "platform/error.h"
#include "platform/file_io.h"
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

Result<std::string> RequestInterceptor::request_body(json& request, std::size_t already_held, ByteLease& lease) const {
  std::vector<ChosenFiles> chosen;
  {
    std::lock_guard lock(mutex_);
    chosen = chosen_files_;
  }
  auto budget = session_->connection()->counted_bodies();
  // What the request holds already: its message, then each file read. The files of one body
  // together stay within the largest body, and so within the budget: a request never waits for
  // room that it holds itself.
  std::size_t held = already_held;
  return assemble_request_body(request, chosen, [&](const std::string& path) -> Result<std::string> {
    const auto file = platform::path_from_utf8(path);
    // A file counts like the bytes of the message, from before it is read: its room first, and
    // a file that would make the body larger than the largest body is refused before a byte of
    // it is read.
    auto size = platform::size_nofollow(file);
    if (!size) return fail(platform::win32_text(size.error().code));
    if (*size > kLargestFilePart || held + static_cast<std::size_t>(*size) > kLargestFilePart) {
      return fail("Datei ist zu groß");
    }
    held += static_cast<std::size_t>(*size);
    if (budget && *size > 0) static_cast<void>(lease.join(budget->take(static_cast<std::size_t>(*size))));
    auto read = platform::read_regular_file(file, static_cast<std::size_t>(*size), platform::LinkRule::follow);
    if (!read) return fail(platform::win32_text(read.error().code));
    if (read->outcome != platform::ReadOutcome::read) return fail("Datei hat sich geändert");
    return std::move(read->bytes);
  });
}

}  // namespace belvanto::webview::devtools
