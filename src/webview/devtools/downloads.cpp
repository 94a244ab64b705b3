// Downloads: the browser saves under a generated name in the profile's download folder; the
// window's download hook chooses the destination (or cancels), and the finished file is moved
// there.
#include <filesystem>

#include "platform/env.h"
#include "platform/fs.h"
#include "webview/devtools/engine.h"
#include "webview/devtools/page_window.h"

namespace belvanto::webview::devtools {

namespace fs = std::filesystem;

namespace {

// The user's download folder, where a download goes that no hook redirects.
fs::path default_download_folder() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    if (auto home = platform::env_get(name); home && !home->native.empty()) return fs::path(home->native) / "Downloads";
  }
  return fs::temp_directory_path();
}

Status move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  fs::rename(from, to, ec);
  if (!ec) return ok();
  // Another volume: copy, then remove the original.
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("Download kann nicht abgelegt werden");
  fs::remove(from, ec);
  return ok();
}

}  // namespace

void Engine::on_download_begin(const std::shared_ptr<Browser>& browser, const json& params) {
  const std::string guid = params.value("guid", std::string());
  std::string name = params.value("suggestedFilename", std::string());
  if (name.empty()) name = "download";
  DownloadEvent event;
  event.kind = DownloadEventKind::requested;
  event.url = params.value("url", std::string());
  event.destination = platform::path_to_utf8(default_download_folder() / platform::path_from_utf8(name));
  auto window = window_for_target(params.value("frameId", std::string()));
  bool allowed = true;
  if (window && window->hooks().on_download) allowed = window->hooks().on_download(*window, event);
  if (!allowed || event.destination.empty()) {
    browser->connection->send("Browser.cancelDownload", {{"guid", guid}});
    return;
  }
  browser->downloads[guid] = {window ? window->label() : std::string(), event.url, event.destination};
}

void Engine::on_download_progress(const std::shared_ptr<Browser>& browser, const json& params) {
  const std::string guid = params.value("guid", std::string());
  auto it = browser->downloads.find(guid);
  if (it == browser->downloads.end()) return;
  const Browser::Download download = it->second;
  browser->downloads.erase(it);
  DownloadEvent event;
  event.kind = DownloadEventKind::finished;
  event.url = download.url;
  event.destination = download.destination;
  event.success = false;
  if (params.value("state", std::string()) == "completed") {
    const fs::path saved = browser->download_folder / platform::path_from_utf8(guid);
    event.success = static_cast<bool>(move_file(saved, platform::path_from_utf8(download.destination)));
  }
  auto window = std::dynamic_pointer_cast<PageWindow>(get_window(download.label));
  if (window && window->hooks().on_download) window->hooks().on_download(*window, event);
}

}  // namespace belvanto::webview::devtools
