#pragma once
// The targets of one browser: auto-attachment of every new target (held before its first line
// runs), a session for each attached target, page targets for new windows, and the news that
// a target went away. Every event of the pipe passes through here to its session.
//
// Every window of the shell is an application window: the browser's first page (started in
// application mode) and windows opened from a shell window by script with window features,
// which the browser shows without browser controls too. A page that neither the shell opened
// nor a shell window's page asked for (a new tab or window from the browser's keys, a private
// window) and any developer-tools window is closed at once.
//
// A page's frames that run in a process of their own (a sandboxed frame, a frame of another
// site) attach through the page's session (and theirs through the frame's): each is announced
// to the page's session with Target.attachedToTarget while it waits, so that the page's window
// prepares it, and told of its end on its own session with Target.detachedFromTarget.
//
// A shared worker belongs to no window: it may outlive the window that made it, and several
// windows of the browser may share it. It attaches through the browser's session, and its
// requests are paused there too (its own session pauses them only when its interception was
// set up before the browser made the worker's loaders, which it does not wait for): each goes,
// by the worker's target id, to whoever serves the worker's requests, or is refused. A service
// worker's requests are all refused, its script's among them: none registers.
//
// A page's dedicated workers attach through the page's own session (and theirs through the
// worker's). Their requests are paused with the page's, and each carries the network id of its
// worker's network events: the worker's session tells of each request's end as the page's
// session does of the page's own, and when the worker goes, every request it had open has ended.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/browser_process.h"
#include "webview/devtools/connection.h"
#include "webview/devtools/session.h"

namespace belvanto::webview::devtools {

// Target.setAutoAttach for a worker's session: its dedicated workers attach, each held before
// its first line.
json dedicated_workers_auto_attach();
// The same for a page's or a frame's session: its dedicated workers and its frames that run in
// a process of their own.
json frames_and_workers_auto_attach();

// Network.enable for the events that tell a request's start and end: the domain keeps no body,
// and the events carry none of the request's either (a paused request carries it already; an
// upload's bytes would otherwise cross the pipe twice).
json network_events_without_bodies();

class TargetManager : public std::enable_shared_from_this<TargetManager> {
 public:
  struct Attached {
    std::shared_ptr<Session> session;
    bool waiting = false;  // held before its first line until Runtime.runIfWaitingForDebugger
  };
  // A shared or service worker, held before its first line: its own session (for its network events and
  // its end) and the session its paused requests come to (the browser's, bound to the worker's
  // target id; the answers go there too).
  struct SharedWorker {
    Attached attached;
    std::shared_ptr<Session> requests;
    std::string url;  // of its script
  };
  // Each runs on the connection's reader thread.
  struct Events {
    // A shared worker attached: it waits until whoever takes it lets it run (or refuse_worker).
    std::function<void(SharedWorker worker)> on_shared_worker;
    // A page opened a new page (a popup); it waits for its session to be prepared.
    std::function<void(Attached popup, const std::string& opener_id)> on_popup;
    // A target was detached or destroyed.
    std::function<void(const std::string& target_id)> on_target_gone;
    // Whether a window of this browser carries request handlers (a transport): then every
    // request of its targets is paused on their own sessions, and one that no session paused
    // (its target ran before its session paused requests) is refused rather than let go on.
    std::function<bool()> serves_transport;
    // The browser session's other events (downloads), and "Connection.closed" at the end.
    std::function<void(const std::string& method, json& params)> on_browser_event;
  };

  // Takes over the browser's pipe; nothing is attached until auto_attach.
  static std::shared_ptr<TargetManager> open(std::unique_ptr<platform::BrowserProcess> process, Events events,
                                             std::unique_ptr<BodyRelay> relay = {});
  TargetManager(const TargetManager&) = delete;
  TargetManager& operator=(const TargetManager&) = delete;

  const std::shared_ptr<Connection>& connection() const { return connection_; }
  // Attaches every target, the ones there now and the ones to come; new ones wait.
  // pause_workers_requests: see ApplicationOptions.
  Status auto_attach(bool pause_workers_requests);
  // A page for a new window of this inner size: the page the browser opened at its start, else
  // a window opened from `opener` (a page of a shell window of this browser), centred on the
  // screen. Without an opener it fails at once when the start page went before it was taken (or
  // the browser ended), with an error of kind `ended`.
  Result<Attached> new_page(const std::shared_ptr<Session>& opener, int width, int height);
  // Whether the browser's start page was taken by a window: a window without an opener then
  // needs a page the shell asks the browser for (expect_page first).
  bool start_page_taken();
  // A page without an opener at this address, which the shell asked the browser for, is the
  // shell's (new_page without an opener takes it) and not a foreign one.
  void expect_page(const std::string& url);
  void close_target(const std::string& target_id) const;
  // The session of this id, while its target is attached.
  std::shared_ptr<Session> session(const std::string& id);
  // Refuses every request of the worker and lets it run.
  void refuse_worker(const SharedWorker& worker);

 private:
  explicit TargetManager(Events events) : events_(std::move(events)) {}
  void on_event(const std::string& session, const std::string& method, json& params);  // reader thread
  void on_attached(const json& params);
  void on_detached(const json& params);
  // A dedicated worker attached through the session `parent`: its requests' ends go to that
  // session as its own network events; it runs once its network events are on.
  void on_worker_attached(const std::string& parent, const json& params);
  // A frame in a process of its own attached through the session `parent` (a page's or a
  // frame's): the page above is told.
  void on_frame_attached(const std::string& parent, const json& params);
  // The worker's session's network event: a request began or ended.
  void on_worker_network(const std::string& worker, const std::string& method, json& params);
  // The session above this one that is no worker's: the page a worker's requests are paused
  // with (the session itself when it is none). Under mutex_.
  std::string page_above(std::string session) const;
  // The worker of this session went, and every worker below it (below a page's session: all of
  // its workers): the requests they had open have ended, each added to `ended` as the params
  // of its end. Under mutex_.
  void forget_worker(const std::string& worker, std::vector<json>& ended);
  // A worker's session and the session of its paused requests; whoever serves the requests
  // sets the handler of the latter.
  SharedWorker worker_sessions(const json& params);
  // A request paused on the browser's session: to the session of its worker's requests, or on
  // untouched when it is no worker's.
  void on_browser_request_paused(json& params);
  // Lets a target run and closes it; a waiting page must run before it may be closed.
  void close_foreign(const std::string& session, const std::string& target_id, bool waiting);

  std::shared_ptr<Connection> connection_;  // set in open, before the first command
  const Events events_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by session id
  std::map<std::string, Attached> unclaimed_;                 // page targets by id, not yet claimed
  bool first_page_seen_ = false;                              // the page of the start is the shell's
  bool start_page_taken_ = false;
  std::set<std::string> expected_pages_;  // addresses of pages the shell asked for without an opener
  bool page_went_unclaimed_ = false;  // a page of the shell's went before it was taken
  bool ended_ = false;                // the browser closed the pipe
  // Windows the shell opened by script: names announced by each opener's window-open event, in
  // order, and the pages that arrived for them.
  std::map<std::string, std::vector<std::string>> announced_;  // by opener target id
  std::map<std::string, Attached> opened_;                     // by window name
  // The dedicated workers by session id: the session they attached through, and the network
  // ids of their requests that have not ended.
  struct Worker {
    std::string parent;
    std::set<std::string> open;
  };
  std::map<std::string, Worker> workers_;
  std::map<std::string, std::string> frames_;  // frame sessions by id: the session they attached through
  // The sessions of the shared and service workers' paused requests by target id, and their
  // workers' own sessions (by session id) to their target ids.
  std::map<std::string, std::shared_ptr<Session>> worker_requests_;
  std::map<std::string, std::string> worker_targets_;
  int next_window_ = 1;
};

}  // namespace belvanto::webview::devtools
