// Downloads: the browser saves under a generated name in a folder of the profile; the window's
// download hook chooses the destination (or cancels), and the finished file is moved there.
// The move never replaces a file the user was not asked about. What is refused, cancelled or
// cannot be placed leaves nothing behind in that folder, whichever comes first: the answer or
// the browser's end of the download.
#include <array>
#include <chrono>
#include <filesystem>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "webview/devtools/engine.h"
#include "webview/devtools/page_window.h"

namespace belvanto::webview::devtools {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxFreeNameTries = 1000;

// After a download ended, the browser can still put a file of it in place: a download cancelled
// while the browser determined its target left its file there a moment after "canceled". Its
// files are looked for again after each of these pauses.
constexpr std::array<std::chrono::milliseconds, 3> kLateSweeps = {std::chrono::milliseconds(250),
                                                                   std::chrono::milliseconds(1000),
                                                                   std::chrono::milliseconds(4000)};

// The user's download folder, where a download goes that no hook redirects.
fs::path default_download_folder() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    if (auto home = platform::env_get(name); home && !home->native.empty()) return fs::path(home->native) / "Downloads";
  }
  return fs::temp_directory_path();
}

constexpr const char* kDownloadNotPlaced = "Download kann nicht abgelegt werden: ";

// The system's reason for a failed move in its own words, with its code, as the user's box
// quotes it.
std::string download_move_failure(const Error& error) {
  return kDownloadNotPlaced +
         (error.text.empty() ? platform::system_error_text(error) : error.text);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// "name.ext", then "name (1).ext", "name (2).ext" ...: the first that no file has.
Status move_to_free_name(const fs::path& from, const fs::path& wanted) {
  const fs::path stem = wanted.stem();
  const fs::path extension = wanted.extension();
  Status moved = ok();
  for (int n = 0; n < kMaxFreeNameTries; ++n) {
    fs::path target = wanted;
    if (n > 0) target.replace_filename(stem.native() + platform::path_from_utf8(" (" + std::to_string(n) + ")").native() +
                                       extension.native());
    moved = platform::move_file_to(from, target, false);
    if (moved) return ok();
    if (!entry_exists(target)) break;
  }
  return fail(download_move_failure(moved.error()));
}

// What the browser keeps of one download: the file named by its guid, and whatever it names
// after it while it saves.
void remove_saved(const fs::path& folder, const std::string& guid) {
  if (guid.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (platform::path_to_utf8(it->path().filename()).starts_with(guid)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

Status place_download(const fs::path& saved, const Browser::Download& download) {
  const fs::path target = platform::path_from_utf8(download.destination);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (download.free_name) return move_to_free_name(saved, target);
  if (auto moved = platform::move_file_to(saved, target, download.may_replace); !moved) {
    return fail(download_move_failure(moved.error()));
  }
  return ok();
}

}  // namespace

Status prepare_download_folder(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  // Only a folder of its own will do: a link or a file in its place goes.
  if (!ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::directory) {
    fs::remove(folder, ec);
    if (ec) return fail("Downloadordner kann nicht angelegt werden: " + platform::path_to_utf8(folder));
  }
  fs::create_directories(folder, ec);
  if (ec) return fail("Downloadordner kann nicht angelegt werden: " + platform::path_to_utf8(folder));
  // Downloads wait here for their destination: nobody but the user may read them.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("Downloadordner kann nicht geschützt werden: " + platform::path_to_utf8(folder));
  empty_download_folder(folder);
  return ok();
}

void empty_download_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void Engine::on_download_begin(const std::shared_ptr<Browser>& browser, const json& params) {
  const std::string guid = params.value("guid", std::string());
  std::string name = params.value("suggestedFilename", std::string());
  if (name.empty()) name = "download";
  DownloadEvent event;
  event.kind = DownloadEventKind::requested;
  event.url = params.value("url", std::string());
  event.destination = platform::path_to_utf8(default_download_folder() / platform::path_from_utf8(name));
  auto window = window_for_target(params.value("frameId", std::string()));
  // A download whose window is not known (a subframe's, a page that is gone) has no one to ask.
  if (!window) {
    browser->downloads[guid] = Browser::Download{{}, event.url, {}, false, false, false, true, {}};
    browser->connection->send("Browser.cancelDownload", {{"guid", guid}});
    return;
  }
  if (!window->hooks().on_download) {
    browser->downloads[guid] = Browser::Download{window->label(), event.url, event.destination, false, true, true, false, {}};
    return;
  }
  // The hook may ask the user (the save-as dialog) and the backend: it runs off the UI thread.
  // The browser goes on saving meanwhile; its end waits for the answer.
  browser->downloads[guid] = Browser::Download{window->label(), event.url, {}, false, false, false, false, {}};
  const bool asked = run_off_ui([this, browser, window, guid, event](std::stop_token) mutable {
    const bool allowed = window->hooks().on_download(*window, event);
    post_to_ui([this, browser, guid, allowed, event] { on_download_answered(browser, guid, allowed, event); });
  });
  if (!asked) on_download_answered(browser, guid, false, event);
}

void Engine::on_download_answered(const std::shared_ptr<Browser>& browser, const std::string& guid, bool allowed,
                                  const DownloadEvent& event) {
  auto it = browser->downloads.find(guid);
  if (it == browser->downloads.end()) return;
  if (!allowed || event.destination.empty()) {
    if (!it->second.ended.empty()) {
      // Saved before the answer came: nothing of it stays in the profile.
      discard_download(browser, guid);
      return;
    }
    // The browser may still finish the file after this; its end removes it then.
    it->second.refused = true;
    browser->connection->send("Browser.cancelDownload", {{"guid", guid}});
    return;
  }
  Browser::Download& download = it->second;
  download.destination = event.destination;
  download.may_replace = event.replace_confirmed && entry_exists(platform::path_from_utf8(event.destination));
  download.answered = true;
  if (!download.ended.empty()) finish_download(browser, guid);
}

void Engine::on_download_progress(const std::shared_ptr<Browser>& browser, const json& params) {
  const std::string guid = params.value("guid", std::string());
  auto it = browser->downloads.find(guid);
  if (it == browser->downloads.end()) return;
  it->second.ended = params.value("state", std::string());
  if (it->second.refused) {
    discard_download(browser, guid);
  } else if (it->second.answered) {
    finish_download(browser, guid);
  }
}

void Engine::discard_download(const std::shared_ptr<Browser>& browser, const std::string& guid) {
  browser->downloads.erase(guid);
  remove_saved_now_and_later(browser, guid);
}

void Engine::remove_saved_now_and_later(const std::shared_ptr<Browser>& browser, const std::string& guid) {
  remove_saved(browser->download_folder, guid);
  // Only the download's own files go: a later browser on the folder keeps its downloads. The
  // application's end stops the looking; the folder is emptied after the browser's end anyway.
  (void)spawn("download-leftovers", [folder = browser->download_folder, guid](std::stop_token stop) {
    for (const auto pause : kLateSweeps) {
      if (!sleep_unless_stopped(stop, pause)) return;
      remove_saved(folder, guid);
    }
  });
}

void Engine::finish_download(const std::shared_ptr<Browser>& browser, const std::string& guid) {
  auto it = browser->downloads.find(guid);
  if (it == browser->downloads.end()) return;
  const Browser::Download download = it->second;
  browser->downloads.erase(it);
  DownloadEvent event;
  event.kind = DownloadEventKind::finished;
  event.url = download.url;
  event.destination = download.destination;
  event.success = false;
  const fs::path saved = browser->download_folder / platform::path_from_utf8(guid);
  if (download.ended == "completed") {
    const Status placed = place_download(saved, download);
    event.success = static_cast<bool>(placed);
    if (!placed) event.failure = placed.error().text;
  } else {
    event.failure = "Der Browser hat den Download abgebrochen.";
  }
  // What could not be placed does not stay behind in the profile.
  remove_saved_now_and_later(browser, guid);
  auto window = std::dynamic_pointer_cast<PageWindow>(get_window(download.label));
  if (window && window->hooks().on_download) window->hooks().on_download(*window, event);
}

}  // namespace belvanto::webview::devtools
