#include "window_host/new_window.h"

#include <atomic>
#include <string_view>

#include "context/app_configuration.h"
#include "instance_control/running_backend.h"
#include "records/backend_state.h"
#include "web_transport/app_origin.h"
#include "web_transport/request_capture.h"
#include "window_host/navigation_policy.h"

namespace belvanto {

namespace {

// The rules both handlers share once a backend runs: the tenant's own pages and "about:blank"
// open in a popup; outside web and mail links go to the default browser; nothing else opens.
bool wants_popup(const std::string& url, const BackendInstance& instance) {
  if (url == "about:blank" || strip_app_origin(url, instance.tenant_id)) return true;
  open_outside_address(url);
  return false;
}

struct PopupSettings {
  ActiveInstance* active = nullptr;
  std::optional<std::filesystem::path> data_folder;
  std::string title;
  DownloadHandler on_download;
};

// Builds the popup window; its number is spent whether or not the build succeeds.
std::shared_ptr<webview::Window> build_popup(webview::Application& app, const PopupSettings& settings,
                                             const webview::NewWindowRequest& request) {
  webview::WindowTemplate tpl;
  tpl.label = kPopupLabelPrefix + std::to_string(next_popup_number());
  tpl.url = "about:blank";
  tpl.title = settings.title;
  if (request.width) tpl.width = *request.width;
  if (request.height) tpl.height = *request.height;
  tpl.data_folder = settings.data_folder;
  webview::WindowHooks hooks;
  hooks.on_navigation = [active = settings.active](webview::Window&, const std::string& url) {
    return navigation_allowed(*active, url);
  };
  hooks.on_download = settings.on_download;
  auto window = app.build_window(tpl, std::move(hooks));
  return window ? *window : nullptr;
}

std::string tenant_popup_title(const std::string& tenant_id) { return std::string(kProductName) + " \u2013 " + tenant_id; }

}  // namespace

std::uint64_t next_popup_number() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

webview::NewWindowAnswer handle_new_window(const TenantNewWindowContext& context, const webview::NewWindowRequest& request) {
  const auto instance = active_instance(*context.active);
  if (!instance) return webview::NewWindowAnswer::deny();
  if (!wants_popup(request.url, *instance)) return webview::NewWindowAnswer::deny();
  auto popup = build_popup(*context.app,
                           {context.active, context.data_folder, tenant_popup_title(instance->tenant_id), context.on_download},
                           request);
  if (!popup) return webview::NewWindowAnswer::deny();
  // A popup whose transport could not be attached is left open but gets no page.
  if (!attach_web_transport(*context.app, *context.transport, *popup, *instance)) return webview::NewWindowAnswer::deny();
  return webview::NewWindowAnswer::create(popup);
}

webview::NewWindowAnswer handle_new_window_main(const MainNewWindowContext& context,
                                                const webview::NewWindowRequest& request) {
  if (const auto instance = active_instance(*context.active); instance) {
    if (!wants_popup(request.url, *instance)) return webview::NewWindowAnswer::deny();
  } else if (request.url != "about:blank") {
    // No backend yet: only outside web and mail links leave the shell, to the default browser.
    if (is_web_or_mail(request.url)) open_external(request.url);
    return webview::NewWindowAnswer::deny();
  }
  auto popup = build_popup(*context.app, {context.active, context.data_folder, context.title, context.on_download}, request);
  if (!popup) return webview::NewWindowAnswer::deny();
  // The backend is looked up again now that the window stands; without one the window stays.
  const auto instance = active_instance(*context.active);
  if (!instance) return webview::NewWindowAnswer::deny();
  if (!attach_web_transport(*context.app, *context.transport, *popup, *instance)) return webview::NewWindowAnswer::deny();
  return webview::NewWindowAnswer::create(popup);
}

}  // namespace belvanto
