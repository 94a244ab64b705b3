#pragma once
// Starting the browser for one web data folder: the executable, its command line and the
// profile preferences that must be in place before it starts.
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/browser_process.h"

namespace belvanto::webview::devtools {

// The outer size the browser's first window starts with, before the shell measures its frame.
struct InitialWindowSize {
  int width = 800;
  int height = 600;
};

// The arguments for a browser on the pipe with this profile folder. Extra arguments come
// from BELVANTO_BROWSER_ARGS; headless is added when no display is there. The browser opens its
// start page (titled `title`) in a window of the engine's application mode: title bar and frame
// only, no tab strip, address bar or toolbar. The shell takes that page for its first window
// and navigates it on; further windows are opened from it. Its windows carry `window_class`
// as their class for the desktop (X11), when one is given. The body relay's port on 127.0.0.1,
// when it has one, counts as an address of the public internet for the browser's check of local
// addresses, so that the browser fetches bodies from it with no permission of the page's origin.
// Every other connection of the browser goes to the relay as to a proxy, which closes it, unless
// `direct_network` (a benchmark's direct road, whose pages the network serves).
std::vector<std::string> browser_arguments(const std::filesystem::path& data_folder, bool headless, bool as_root,
                                           const std::string& extra_arguments, InitialWindowSize size = {},
                                           const std::string& title = {}, const std::string& window_class = {},
                                           std::optional<std::uint16_t> body_relay_port = {},
                                           bool direct_network = false);

// What the browser's environment changes: its own texts (validation bubbles, context menu,
// print preview, the leave question) are German, whatever language the user's session speaks.
// The switch --lang=de among the arguments is what counts on Windows; on Linux the browser takes
// its language from LANGUAGE and, for the parts the toolkit draws, from the messages' locale.
platform::BrowserProcess::EnvironmentChanges browser_environment();

// Splits BELVANTO_BROWSER_ARGS at blanks.
std::vector<std::string> split_arguments(const std::string& text);

// Starts the browser for the folder (created when missing), its first window titled `title`,
// its windows of the class `window_class`, for the body relay at `body_relay_port`.
Result<std::unique_ptr<platform::BrowserProcess>> start_browser(const std::filesystem::path& data_folder,
                                                                InitialWindowSize size = {},
                                                                const std::string& title = {},
                                                                const std::string& window_class = {},
                                                                std::optional<std::uint16_t> body_relay_port = {},
                                                                bool direct_network = false);

// Whether the browsers run without windows: no display, or headless asked for in
// BELVANTO_BROWSER_ARGS.
bool browsers_run_headless();

// Opens an application window at `start_url` in the browser that runs on the folder (which
// stays when its last window goes): the browser's executable, started on the same folder, hands
// its command line over to it and ends. Fails when that process has not ended within a few
// seconds (no browser ran on the folder, and it became one of its own: it is ended).
Status open_window_in_running_browser(const std::filesystem::path& data_folder, InitialWindowSize size,
                                      const std::string& start_url, const std::string& window_class = {},
                                      bool direct_network = false);

// Password autosave is a profile preference, read by the browser when it starts: the wish is
// kept in the data folder and written into the profile before every start.
Status remember_password_autosave(const std::filesystem::path& data_folder, bool enabled);
std::optional<bool> remembered_password_autosave(const std::filesystem::path& data_folder);
Status apply_profile_preferences(const std::filesystem::path& data_folder);

}  // namespace belvanto::webview::devtools
