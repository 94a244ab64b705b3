// New windows that a page asks for (window.open, links with a target). The browser holds the
// new page before its first line runs; the opener's new-window hook decides: the popup becomes
// a window the hook built, or it is refused. A popup that still waits for the debugger must
// never be closed: its opener would freeze for good.
#include "webview/devtools/engine.h"
#include "webview/devtools/page_window.h"

namespace belvanto::webview::devtools {

void Engine::on_popup(const std::shared_ptr<Browser>& browser, const std::string& session, const std::string& target_id,
                      const std::string& opener_id) {
  auto opener = window_for_target(opener_id);
  NewWindowAnswer answer;
  if (opener && !opener->destroyed() && opener->hooks().on_new_window) {
    answer = opener->hooks().on_new_window(*opener, NewWindowRequest{opener->take_window_open_url()});
  }
  auto window = std::dynamic_pointer_cast<PageWindow>(answer.window);
  if (!window || window->destroyed() || window->browser() != browser) {
    refuse_popup(browser, session, target_id);
    return;
  }
  // The window the hook built gives up its own page and takes the popup's.
  const std::string old_target = window->target_id();
  const std::string old_session = window->session();
  if (auto attached = window->attach(session, target_id, true); !attached) {
    refuse_popup(browser, session, target_id);
    return;
  }
  unroute_session(old_session);
  browser->connection->send("Target.closeTarget", {{"targetId", old_target}});
}

void Engine::refuse_popup(const std::shared_ptr<Browser>& browser, const std::string& session, const std::string& target_id) {
  {
    std::lock_guard lock(browser->mutex);
    browser->refused_sessions.insert(session);
  }
  // Safe refusal: intercept, let it run, fail its requests, then close it.
  auto connection = browser->connection;
  std::weak_ptr<Connection> weak = connection;
  connection->send("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}}, session,
                   [weak, session, target_id](Result<json>) {
                     auto strong = weak.lock();
                     if (!strong) return;
                     strong->send("Runtime.runIfWaitingForDebugger", json::object(), session,
                                  [weak, target_id](Result<json>) {
                                    if (auto again = weak.lock()) again->send("Target.closeTarget", {{"targetId", target_id}});
                                  });
                   });
}

}  // namespace belvanto::webview::devtools
