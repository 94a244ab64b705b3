#include "webview/devtools/target_manager.h"

#include <chrono>
#include <optional>

namespace belvanto::webview::devtools {

namespace {

// Names of the windows the shell opens by script; a page never learns them.
constexpr std::string_view kShellWindowName = "belvanto-window-";

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

json dedicated_workers_auto_attach() {
  return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", json::array({{{"type", "worker"}}})}};
}

json frames_and_workers_auto_attach() {
  return {{"autoAttach", true},
          {"waitForDebuggerOnStart", true},
          {"flatten", true},
          {"filter", json::array({{{"type", "worker"}}, {{"type", "iframe"}}})}};
}

json network_events_without_bodies() {
  // 0 would mean no limit: every body of more than one byte is left out.
  return {{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}, {"maxPostDataSize", 1}};
}

std::shared_ptr<TargetManager> TargetManager::open(std::unique_ptr<platform::BrowserProcess> process, Events events,
                                                   std::unique_ptr<BodyRelay> relay) {
  std::shared_ptr<TargetManager> manager(new TargetManager(std::move(events)));
  std::weak_ptr<TargetManager> weak = manager;
  // The browser sends nothing before its first command, so no event comes before this is set.
  manager->connection_ = std::make_shared<Connection>(
      std::move(process), [weak](const std::string& session, const std::string& method, json& params) {
        if (auto strong = weak.lock()) strong->on_event(session, method, params);
      },
      std::move(relay));
  return manager;
}

Status TargetManager::auto_attach(bool pause_workers_requests) {
  // Before any target: the requests that no target's own session pauses (a shared worker's)
  // are paused here.
  if (pause_workers_requests) {
    TRY(connection_->call("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}}));
  }
  auto attached = connection_->call("Target.setAutoAttach",
                                    {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  TRY(attached);
  return ok();
}

void TargetManager::close_target(const std::string& target_id) const {
  if (!connection_->closed()) connection_->send("Target.closeTarget", {{"targetId", target_id}});
}

std::shared_ptr<Session> TargetManager::session(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void TargetManager::on_event(const std::string& session, const std::string& method, json& params) {
  // A page's (a frame's, a worker's) own frames and dedicated workers come and go on its session.
  if (!session.empty() && method == "Target.attachedToTarget") {
    if (params["targetInfo"].value("type", std::string()) == "iframe") {
      on_frame_attached(session, params);
    } else {
      on_worker_attached(session, params);
    }
    return;
  }
  if (!session.empty() && method == "Target.detachedFromTarget") {
    on_detached(params);
    return;
  }
  if (!session.empty()) {
    std::shared_ptr<Session> target;
    {
      std::lock_guard lock(mutex_);
      if (auto it = sessions_.find(session); it != sessions_.end()) target = it->second;
      // The opener announces a window the shell opens before the window's page attaches.
      if (target && method == "Page.windowOpen" &&
          starts_with(params.value("windowName", std::string()), kShellWindowName)) {
        announced_[target->target_id()].push_back(params.value("windowName", std::string()));
        return;
      }
    }
    if (target) target->dispatch(method, params);
    return;
  }
  if (method == "Connection.closed") {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  if (method == "Fetch.requestPaused") {
    on_browser_request_paused(params);
  } else if (method == "Target.attachedToTarget") {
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
  if (starts_with(info.value("url", std::string()), "devtools://")) {
    // The developer tools are not for the shell's users, whatever key opened them.
    close_foreign(id, target_id, waiting);
    return;
  }
  const std::string type = info.value("type", std::string());
  if (type == "shared_worker" || type == "service_worker") {
    SharedWorker worker = worker_sessions(params);
    // A service worker would take the requests and navigations of the pages it controls off
    // their own sessions (answered from its cache, or paused on its session as its own reads),
    // past the window's navigation hook: none is let register.
    if (type == "shared_worker" && events_.on_shared_worker) {
      events_.on_shared_worker(std::move(worker));
    } else {
      refuse_worker(worker);
    }
    return;
  }
  if (type != "page") {
    // Dedicated workers, whose requests their page's session pauses, and the browser's own
    // targets just run.
    if (waiting) connection_->send("Runtime.runIfWaitingForDebugger", json::object(), id);
    return;
  }
  Attached attached{std::make_shared<Session>(connection_, id, target_id), waiting};
  const std::string opener = info.value("openerId", std::string());
  enum class Kind { shell, popup, foreign } kind = Kind::shell;
  {
    std::lock_guard lock(mutex_);
    if (opener.empty()) {
      // Only the page of the start comes without an opener from the shell; any later one came
      // from the browser's own keys or menus.
      const bool expected = expected_pages_.erase(info.value("url", std::string())) > 0;
      kind = first_page_seen_ && !expected ? Kind::foreign : Kind::shell;
      first_page_seen_ = true;
      if (kind == Kind::shell) unclaimed_[target_id] = attached;
    } else if (auto it = announced_.find(opener); it != announced_.end() && !it->second.empty()) {
      opened_[it->second.front()] = attached;
      it->second.erase(it->second.begin());
      if (it->second.empty()) announced_.erase(it);
    } else if (waiting) {
      kind = Kind::popup;
    } else {
      unclaimed_[target_id] = attached;
    }
    if (kind != Kind::foreign) sessions_[id] = attached.session;
  }
  if (kind == Kind::foreign) {
    close_foreign(id, target_id, waiting);
  } else if (kind == Kind::popup) {
    if (events_.on_popup) events_.on_popup(std::move(attached), opener);
  } else {
    cv_.notify_all();
  }
}

void TargetManager::close_foreign(const std::string& session, const std::string& target_id, bool waiting) {
  if (!waiting) {
    close_target(target_id);
    return;
  }
  std::weak_ptr<Connection> weak = connection_;
  connection_->send("Runtime.runIfWaitingForDebugger", json::object(), session, [weak, target_id](Result<json>) {
    if (auto connection = weak.lock(); connection && !connection->closed()) {
      connection->send("Target.closeTarget", {{"targetId", target_id}});
    }
  });
}

TargetManager::SharedWorker TargetManager::worker_sessions(const json& params) {
  const json& info = params["targetInfo"];
  const std::string id = params.value("sessionId", std::string());
  const std::string target_id = info.value("targetId", std::string());
  SharedWorker worker{{std::make_shared<Session>(connection_, id, target_id), params.value("waitingForDebugger", false)},
                      std::make_shared<Session>(connection_, std::string(), target_id),
                      info.value("url", std::string())};
  std::lock_guard lock(mutex_);
  sessions_[id] = worker.attached.session;
  worker_requests_[target_id] = worker.requests;
  worker_targets_[id] = target_id;
  return worker;
}

void TargetManager::refuse_worker(const SharedWorker& worker) {
  // No address is reached around the transport, whichever session pauses the request.
  const auto refuse = [](const std::weak_ptr<Session>& weak) {
    return [weak](const std::string& method, json& params) {
      if (method != "Fetch.requestPaused") return;
      if (auto strong = weak.lock()) {
        strong->send("Fetch.failRequest", {{"requestId", params.value("requestId", std::string())}, {"errorReason", "BlockedByClient"}});
      }
    };
  };
  worker.requests->set_event_handler(refuse(worker.requests));
  const auto& own = worker.attached.session;
  own->set_event_handler(refuse(own));
  // The worker's first line runs only once its own session pauses its requests as well: the
  // commands of one session are taken in order.
  own->send("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}});
  if (worker.attached.waiting) own->send("Runtime.runIfWaitingForDebugger", json::object());
}

void TargetManager::on_browser_request_paused(json& params) {
  std::shared_ptr<Session> requests;
  {
    std::lock_guard lock(mutex_);
    // A worker's requests carry its target id as their frame.
    if (auto it = worker_requests_.find(params.value("frameId", std::string())); it != worker_requests_.end()) {
      requests = it->second;
    }
  }
  if (requests) {
    requests->dispatch("Fetch.requestPaused", params);
    return;
  }
  // Paused here only because no session of its own paused it first. Where the windows carry a
  // transport, each of their sessions pauses every request: this one's target ran before its
  // session did (a sandboxed srcdoc frame starts so), and nothing of it passes by the transport.
  // The transport's own way to a body on the relay goes on (a frame in a process of its own
  // takes it past here). Elsewhere a request goes on as it would have.
  const std::string request_id = params.value("requestId", std::string());
  const std::string url = params.contains("request") ? params["request"].value("url", std::string()) : std::string();
  if (!connection_->body_relay().offered(url) && events_.serves_transport && events_.serves_transport()) {
    connection_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}});
    return;
  }
  connection_->send("Fetch.continueRequest", {{"requestId", request_id}});
}

void TargetManager::on_detached(const json& params) {
  const std::string target_id = params.value("targetId", std::string());
  const std::string session_id = params.value("sessionId", std::string());
  std::vector<json> ended;
  std::shared_ptr<Session> page;
  std::shared_ptr<Session> frame;
  bool worker = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = worker_targets_.find(session_id); it != worker_targets_.end()) {
      // A shared or service worker: the session of its requests is told of its end.
      if (auto requests = worker_requests_.find(it->second); requests != worker_requests_.end()) {
        frame = requests->second;
        worker_requests_.erase(requests);
      }
      worker_targets_.erase(it);
    }
    if (frames_.erase(session_id) > 0) {
      if (auto it = sessions_.find(session_id); it != sessions_.end()) frame = it->second;
    }
    const std::string above = page_above(session_id);
    worker = above != session_id;
    // A page's workers go with it, and a worker's with the worker.
    forget_worker(session_id, ended);
    sessions_.erase(session_id);
    if (!target_id.empty() && unclaimed_.erase(target_id) > 0) page_went_unclaimed_ = true;
    if (auto it = sessions_.find(above); worker && it != sessions_.end()) page = it->second;
  }
  // The browser reports no end for the requests of a worker that was ended; they ended with it.
  if (page) {
    for (auto& end : ended) page->dispatch("Network.loadingFailed", end);
  }
  if (frame) {
    json gone = params;
    frame->dispatch("Target.detachedFromTarget", gone);
    frame->set_event_handler({});
    cv_.notify_all();
    return;
  }
  cv_.notify_all();
  if (!worker && !target_id.empty() && events_.on_target_gone) events_.on_target_gone(target_id);
}

void TargetManager::on_frame_attached(const std::string& parent, const json& params) {
  const json& info = params["targetInfo"];
  const std::string id = params.value("sessionId", std::string());
  auto session = std::make_shared<Session>(connection_, id, info.value("targetId", std::string()));
  std::shared_ptr<Session> page;
  {
    std::lock_guard lock(mutex_);
    if (!sessions_.contains(parent)) return;  // its page went meanwhile, and the frame with it
    sessions_[id] = session;
    frames_[id] = parent;
    std::string top = parent;
    for (auto it = frames_.find(top); it != frames_.end(); it = frames_.find(top)) top = it->second;
    if (auto it = sessions_.find(top); it != sessions_.end()) page = it->second;
  }
  json announced = params;
  if (page) page->dispatch("Target.attachedToTarget", announced);
}

std::string TargetManager::page_above(std::string session) const {
  for (auto it = workers_.find(session); it != workers_.end(); it = workers_.find(session)) session = it->second.parent;
  return session;
}

void TargetManager::forget_worker(const std::string& worker, std::vector<json>& ended) {
  if (auto it = workers_.find(worker); it != workers_.end()) {
    for (const auto& id : it->second.open) ended.push_back({{"requestId", id}, {"canceled", true}});
    workers_.erase(it);
    sessions_.erase(worker);
  }
  std::vector<std::string> below;
  for (const auto& [id, w] : workers_) {
    if (w.parent == worker) below.push_back(id);
  }
  for (const auto& id : below) forget_worker(id, ended);
}

void TargetManager::on_worker_attached(const std::string& parent, const json& params) {
  const json& info = params["targetInfo"];
  const std::string id = params.value("sessionId", std::string());
  auto session = std::make_shared<Session>(connection_, id, info.value("targetId", std::string()));
  if (info.value("type", std::string()) != "worker") {
    // Only dedicated workers are asked for; anything else runs on untouched.
    if (params.value("waitingForDebugger", false)) session->send("Runtime.runIfWaitingForDebugger", json::object());
    return;
  }
  std::weak_ptr<TargetManager> weak = weak_from_this();
  session->set_event_handler([weak, id](const std::string& method, json& event) {
    if (auto self = weak.lock()) self->on_worker_network(id, method, event);
  });
  {
    std::lock_guard lock(mutex_);
    if (!sessions_.contains(parent)) return;  // its page went meanwhile, and the worker with it
    sessions_[id] = session;
    workers_[id] = {parent, {}};
  }
  // Before its first line runs: its requests' network events, and the workers it starts.
  session->send("Network.enable", network_events_without_bodies());
  session->send("Target.setAutoAttach", dedicated_workers_auto_attach());
  if (params.value("waitingForDebugger", false)) session->send("Runtime.runIfWaitingForDebugger", json::object());
}

void TargetManager::on_worker_network(const std::string& worker, const std::string& method, json& params) {
  const bool began = method == "Network.requestWillBeSent";
  const bool ended = method == "Network.loadingFinished" || method == "Network.loadingFailed";
  if (!began && !ended) return;
  const std::string request = params.value("requestId", std::string());
  std::shared_ptr<Session> page;
  {
    std::lock_guard lock(mutex_);
    const auto it = workers_.find(worker);
    if (it == workers_.end()) return;
    if (began) {
      it->second.open.insert(request);
      return;
    }
    it->second.open.erase(request);
    if (auto found = sessions_.find(page_above(worker)); found != sessions_.end()) page = found->second;
  }
  // Told at the page as the page's own request's end is.
  if (page) page->dispatch(method, params);
}

bool TargetManager::start_page_taken() {
  std::lock_guard lock(mutex_);
  return start_page_taken_;
}

void TargetManager::expect_page(const std::string& url) {
  std::lock_guard lock(mutex_);
  expected_pages_.insert(url);
}

Result<TargetManager::Attached> TargetManager::new_page(const std::shared_ptr<Session>& opener, int width, int height) {
  std::string name;
  {
    std::unique_lock lock(mutex_);
    // The browser's first page may attach a moment after the browser answers.
    if (!opener) {
      cv_.wait_for(lock, std::chrono::seconds(10),
                   [&] { return !unclaimed_.empty() || page_went_unclaimed_ || ended_; });
    }
    if (!unclaimed_.empty()) {
      auto it = unclaimed_.begin();
      Attached claimed = it->second;
      unclaimed_.erase(it);
      if (!opener) start_page_taken_ = true;
      return claimed;
    }
    if (!opener) {
      const auto kind = page_went_unclaimed_ || ended_ ? Error::Kind::ended : Error::Kind::text;
      return fail(Error(kind, 0, "Fenster kann nicht angelegt werden: keine Seite im Browser"));
    }
    name = std::string(kShellWindowName) + std::to_string(next_window_++);
  }
  // A window opened by script from an application window is one too. The browser lets a page
  // open a window only on a user's gesture, which the evaluation stands in for; the size is
  // the inner size, the place centres the window on the opener's screen. Without an opener
  // the new page shares nothing with the page it was opened from: not its origin, and the page
  // gets no handle to it.
  const std::string script = "(() => { const w = " + std::to_string(width) + ", h = " + std::to_string(height) +
                             ";"
                             " const left = Math.round(screen.availLeft + Math.max(0, (screen.availWidth - w) / 2));"
                             " const top = Math.round(screen.availTop + Math.max(0, (screen.availHeight - h) / 2));"
                             " window.open('about:blank', " + json(name).dump() +
                             ", `noopener,width=${w},height=${h},left=${left},top=${top}`); return true; })()";
  // The opener's script waits in window.open until the new page is let run (attach does
  // that), so its answer is not awaited here: only a refusal ends the wait early.
  auto refused = std::make_shared<std::optional<std::string>>();
  std::weak_ptr<TargetManager> weak = weak_from_this();
  opener->send("Runtime.evaluate", {{"expression", script}, {"userGesture", true}, {"returnByValue", true}},
               [weak, refused](Result<json> answer) {
                 auto self = weak.lock();
                 if (!self) return;
                 const bool opened = answer && (*answer)["result"].value("value", false);
                 if (opened) return;
                 {
                   std::lock_guard lock(self->mutex_);
                   *refused = answer ? std::string("das Fenster wurde nicht geöffnet") : answer.error().text;
                 }
                 self->cv_.notify_all();
               });
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return opened_.contains(name) || refused->has_value(); }) ||
      !opened_.contains(name)) {
    announced_.erase(opener->target_id());
    return fail("Fenster kann nicht angelegt werden: " + refused->value_or("das Fenster wurde nicht geöffnet"));
  }
  Attached claimed = opened_[name];
  opened_.erase(name);
  return claimed;
}

}  // namespace belvanto::webview::devtools
