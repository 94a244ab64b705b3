#pragma once
// A window on the tenant's start page with the transport to a fresh stand-in backend.
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend_double_fixture.h"
#include "browser_harness.h"
#include "web_transport/app_origin.h"
#include "web_transport/request_capture.h"

namespace belvanto::test {

struct TenantPage {
  TempDir dir;
  std::optional<RunningDouble> backend = start_double(dir);
  TransportRecord record;  // before the harness, whose application writes into it
  BrowserHarness harness;
  std::shared_ptr<webview::Window> window;
  const std::string origin = tenant_app_origin("M1");

  // hooks_for makes the window's hooks once the backend and the browser run (a popup's window
  // needs the page's transport record and backend); before_browser sees the browser's web data
  // folder before the browser starts.
  explicit TenantPage(const std::function<webview::WindowHooks(TenantPage&)>& hooks_for = {},
                      const std::function<void(const std::filesystem::path&)>& before_browser = {}) {
    if (!backend) throw std::runtime_error("stand-in backend did not start");
    if (before_browser) before_browser(harness.dir() / "web-default");
    harness.start();
    window = harness.build(page_window("main", "about:blank"), hooks_for ? hooks_for(*this) : webview::WindowHooks{});
    if (!attach_web_transport(harness.app(), record, *window, backend->instance)) throw std::runtime_error("transport not attached");
    go_to("/");
  }
  ~TenantPage() { backend->child.kill(); }

  void go_to(const std::string& path) {
    static_cast<void>(window->navigate(origin + path));
    if (!eventually([&] { return harness.loaded(*window, "location.href === " + nlohmann::json(origin + path).dump()); }, std::chrono::seconds(30))) {
      throw std::runtime_error("tenant page did not load");
    }
  }
};

// The backend's log lines of the requests whose address carries "marke=<mark>", in order.
inline std::vector<nlohmann::json> received_with_mark(TenantPage& page, const std::string& mark) {
  std::vector<nlohmann::json> out;
  for (const auto& line : read_request_log(page.backend->log)) {
    if (line.value("path", std::string()).find("marke=" + mark) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A header of a logged request by its lower-case name.
inline std::optional<std::string> header_of(const nlohmann::json& line, const std::string& lowered) {
  for (const auto& header : line.value("headers", nlohmann::json::array())) {
    std::string name = header[0].get<std::string>();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == lowered) return header[1].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace belvanto::test
