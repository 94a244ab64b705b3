#include "webview/devtools/target_manager.h"

#include <chrono>

namespace belvanto::webview::devtools {

std::shared_ptr<TargetManager> TargetManager::open(std::unique_ptr<platform::BrowserProcess> process, Events events) {
  std::shared_ptr<TargetManager> manager(new TargetManager(std::move(events)));
  std::weak_ptr<TargetManager> weak = manager;
  // The browser sends nothing before its first command, so no event comes before this is set.
  manager->connection_ = std::make_shared<Connection>(
      std::move(process), [weak](const std::string& session, const std::string& method, json& params) {
        if (auto strong = weak.lock()) strong->on_event(session, method, params);
      });
  return manager;
}

Status TargetManager::auto_attach() {
  auto attached = connection_->call("Target.setAutoAttach",
                                    {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  TRY(attached);
  return ok();
}

void TargetManager::close_target(const std::string& target_id) const {
  if (!connection_->closed()) connection_->send("Target.closeTarget", {{"targetId", target_id}});
}

void TargetManager::on_event(const std::string& session, const std::string& method, json& params) {
  if (!session.empty()) {
    std::shared_ptr<Session> target;
    {
      std::lock_guard lock(mutex_);
      if (auto it = sessions_.find(session); it != sessions_.end()) target = it->second;
    }
    if (target) target->dispatch(method, params);
    return;
  }
  if (method == "Target.attachedToTarget") {
    on_attached(params);
  } else if (method == "Target.detachedFromTarget" || method == "Target.targetDestroyed") {
    on_detached(params);
  } else if (events_.on_browser_event) {
    events_.on_browser_event(method, params);
  }
}

void TargetManager::on_attached(const json& params) {
  const json& info = params["targetInfo"];
  const std::string id = params.value("sessionId", std::string());
  const std::string target_id = info.value("targetId", std::string());
  const bool waiting = params.value("waitingForDebugger", false);
  if (info.value("type", std::string()) != "page") {
    // Workers and the browser's own targets just run.
    if (waiting) connection_->send("Runtime.runIfWaitingForDebugger", json::object(), id);
    return;
  }
  Attached attached{std::make_shared<Session>(connection_, id, target_id), waiting};
  const std::string opener = info.value("openerId", std::string());
  {
    std::lock_guard lock(mutex_);
    sessions_[id] = attached.session;
    if (!waiting || opener.empty()) unclaimed_[target_id] = attached;
  }
  if (waiting && !opener.empty()) {
    if (events_.on_popup) events_.on_popup(std::move(attached), opener);
    return;
  }
  cv_.notify_all();
}

void TargetManager::on_detached(const json& params) {
  const std::string target_id = params.value("targetId", std::string());
  {
    std::lock_guard lock(mutex_);
    if (params.contains("sessionId")) sessions_.erase(params.value("sessionId", std::string()));
    if (!target_id.empty()) unclaimed_.erase(target_id);
  }
  if (!target_id.empty() && events_.on_target_gone) events_.on_target_gone(target_id);
}

Result<TargetManager::Attached> TargetManager::new_page(bool background, int width, int height) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = unclaimed_.begin(); it != unclaimed_.end(); ++it) {
      if (!it->second.waiting) {
        Attached claimed = it->second;
        unclaimed_.erase(it);
        return claimed;
      }
    }
  }
  auto created = connection_->call("Target.createTarget", {{"url", "about:blank"},
                                                           {"newWindow", true},
                                                           {"background", background},
                                                           {"width", width},
                                                           {"height", height}});
  if (!created) return fail("Fenster kann nicht angelegt werden: " + created.error().text);
  const std::string target_id = created->value("targetId", std::string());
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return unclaimed_.contains(target_id); })) {
    return fail("Fenster kann nicht angelegt werden: keine Sitzung");
  }
  Attached claimed = unclaimed_[target_id];
  unclaimed_.erase(target_id);
  return claimed;
}

}  // namespace belvanto::webview::devtools
