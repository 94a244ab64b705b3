// New windows that a page asks for (window.open, links with a target). The browser holds the
// new page before its first line runs; the opener's new-window hook decides: the popup becomes
// a window the hook built, or it is refused. A popup that still waits for the debugger must
// never be closed: its opener would freeze for good.
#include "webview/devtools/engine.h"
#include "webview/devtools/page_window.h"

namespace belvanto::webview::devtools {

void Engine::on_popup(const std::shared_ptr<Browser>& browser, TargetManager::Attached popup, const std::string& opener_id) {
  auto opener = window_for_target(opener_id);
  NewWindowAnswer answer;
  if (opener && !opener->destroyed() && opener->hooks().on_new_window) {
    pending_popup_ = PendingPopup{browser, popup};
    answer = opener->hooks().on_new_window(*opener, opener->take_window_open());
    const bool taken = !pending_popup_;
    pending_popup_.reset();
    auto window = std::dynamic_pointer_cast<PageWindow>(answer.window);
    if (window && !window->destroyed() && window->session() == popup.session) return;  // built on the popup's page
    if (taken) {
      // A window the hook built took the page, and the request was denied all the same: the
      // window stays, without the requested page.
      for (auto& shown : windows()) {
        auto page = std::static_pointer_cast<PageWindow>(shown);
        if (page->session() == popup.session) static_cast<void>(page->navigate("about:blank"));
      }
      return;
    }
  }
  auto window = std::dynamic_pointer_cast<PageWindow>(answer.window);
  if (!window || window->destroyed() || window->browser() != browser) {
    refuse_popup(browser, popup);
    return;
  }
  // The window the hook built gives up its own page and takes the popup's, with the popup's
  // own session and interceptor.
  const std::string old_target = window->target_id();
  if (auto attached = window->attach(popup); !attached) {
    refuse_popup(browser, popup);
    return;
  }
  browser->targets->close_target(old_target);
}

void Engine::refuse_popup(const std::shared_ptr<Browser>& browser, const TargetManager::Attached& popup) {
  // Safe refusal: intercept, let it run, fail its requests, then close it.
  std::weak_ptr<Session> weak = popup.session;
  popup.session->set_event_handler([weak](const std::string& method, json& params) {
    if (method != "Fetch.requestPaused") return;
    if (auto session = weak.lock()) {
      session->send("Fetch.failRequest", {{"requestId", params.value("requestId", std::string())}, {"errorReason", "Aborted"}});
    }
  });
  std::weak_ptr<TargetManager> targets = browser->targets;
  const std::string target_id = popup.session->target_id();
  popup.session->send("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}},
                      [weak, targets, target_id](Result<json>) {
                        auto session = weak.lock();
                        if (!session) return;
                        session->send("Runtime.runIfWaitingForDebugger", json::object(), [targets, target_id](Result<json>) {
                          if (auto strong = targets.lock()) strong->close_target(target_id);
                        });
                      });
}

}  // namespace belvanto::webview::devtools
