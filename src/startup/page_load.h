#pragma once
// The page-load handler of the window that the set-up step builds: it shows and focuses the
// selector after each of its pages, and reacts once to the first page of a directly started
// tenant's origin (a transport failure before it ends the start; in the isolated launch
// context the backend is asked for its backup and "instance-result.json" is written).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "backend_supervision/shell_state.h"
#include "records/backend_state.h"
#include "webview/application.h"

namespace belvanto {

inline constexpr const char* kIsolatedRunResultFile = "instance-result.json";
inline constexpr const char* kIsolatedRunSchema = "norvane.belvanto-smoke/v1";

struct PageLoadContext {
  webview::Application* app = nullptr;
  ShellState* state = nullptr;
  bool selection_required = false;
  std::shared_ptr<std::atomic<bool>> first_load_pending = std::make_shared<std::atomic<bool>>(true);
};

struct IsolatedRunResult {
  bool backend_page_loaded = true;
  std::uint32_t backend_pid = 0;
  bool backup_ok = false;
  bool health_authenticated = true;
  std::string instance_id;
  std::uint16_t port = 0;
  std::string schema = kIsolatedRunSchema;
  std::uint32_t shell_pid = 0;
};

// Compact JSON, members in byte order of their names, no line break.
std::string serialize_isolated_run_result(const IsolatedRunResult& result);

// On the UI thread: shows the selector, or hands the first tenant page to
// react_to_first_tenant_page off the UI thread.
void handle_page_load(const PageLoadContext& context, webview::Window& window, const webview::PageLoadEvent& event);
// The reaction to the first page of a directly started tenant; it waits on the backend and may
// show a box, so never on the UI thread. Quiet once `stop` is requested (the application ends).
void react_to_first_tenant_page(webview::AppHandle& app, ShellState& state, const BackendInstance& instance,
                                webview::Window& window, const std::stop_token& stop);

// The hook the set-up step installs on its window.
std::function<void(webview::Window&, const webview::PageLoadEvent&)> page_load_hook(webview::Application& app,
                                                                                     ShellState& state,
                                                                                     bool selection_required);

}  // namespace belvanto
