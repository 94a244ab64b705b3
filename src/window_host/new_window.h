#pragma once
// New windows that a page asks for (a link with a target, window.open): the shell builds a
// popup window "local-popup-<n>" of its own with the handlers and the request transport a
// tenant page needs, hands web and mail links to the default browser, or denies. A popup has
// no new-window handler, so a window that a popup asks for is denied.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "records/backend_state.h"
#include "web_transport/transport_failure.h"
#include "webview/application.h"

namespace belvanto {

inline constexpr const char* kPopupLabelPrefix = "local-popup-";

using DownloadHandler = std::function<bool(webview::Window&, webview::DownloadEvent&)>;

// The new-window handler of a tenant window that the selection built.
struct TenantNewWindowContext {
  webview::Application* app = nullptr;
  ActiveInstance* active = nullptr;   // the running backend's instance
  TransportRecord* transport = nullptr;  // the popups' request transport records here
  std::filesystem::path data_folder;  // the tenant window's web data folder
  DownloadHandler on_download;        // the popups' download handler
};

// The new-window handler of the window the set-up step builds.
struct MainNewWindowContext {
  webview::Application* app = nullptr;
  ActiveInstance* active = nullptr;                  // the running backend's instance, once it runs
  TransportRecord* transport = nullptr;              // the popups' request transport records here
  std::optional<std::filesystem::path> data_folder;  // when that window has a folder of its own
  std::string title;                                 // the title the set-up step received
  DownloadHandler on_download;
};

// The next popup number of the process (the first is 1); a number is never handed out twice.
std::uint64_t next_popup_number();

webview::NewWindowAnswer handle_new_window(const TenantNewWindowContext& context, const webview::NewWindowRequest& request);
webview::NewWindowAnswer handle_new_window_main(const MainNewWindowContext& context,
                                                const webview::NewWindowRequest& request);

}  // namespace belvanto
