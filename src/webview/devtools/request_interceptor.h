#pragma once
// The paused requests of one session (Fetch): navigations of the main frame ask the navigation
// hook, the asset origin is answered from the asset table, requests that match a filter go to
// the web view's request handlers (answered at once or later through a deferral), and the rest
// continue untouched. Each session has its own interceptor.
//
// A paused request is taken on the pipe's reader thread, where its event arrives, and never
// waits for the UI thread: the handlers run right there and hand what takes time to a worker,
// whose answer goes straight to the pipe's writer. Only a navigation of the main frame visits
// the UI thread, for the window's navigation hook. The frame origins are noted on the reader
// too, so that a request is judged against the document that made it, in the pipe's order.
// The interceptor's lists are shared between those threads under its lock.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/transport_limits.h"
#include "common/result.h"
#include "platform/error.h"
#include "webview/app_handle.h"
#include "webview/asset_table.h"
#include "webview/devtools/session.h"
#include "webview/devtools/spilled_bodies.h"
#include "webview/devtools/upload_body.h"
#include "webview/web_resource.h"

namespace belvanto::webview::devtools {

// While the handlers of a request whose body counts against a budget run on this thread: the
// cookies its own Cookie header carries, when uri is that request's. Such a request's cookie
// lookup is answered from them at once instead of by the browser: an answer through the pipe
// could lie behind a body whose room waits for this request's, and the reader would then wait
// for itself. Nothing otherwise.
std::optional<std::vector<Cookie>> cookies_of_raised_request(const std::string& uri);

// What the page gets when an upload's body cannot be put together: an answer of the shell's
// own (413, 507, or 502 for a chosen file that cannot be read) whose text names the cause.
inline constexpr const char* kUploadTooLarge = "Die Anfrage ist zu groß: Inhalt und gewählte Dateien zusammen über 256 MiB.";
inline constexpr const char* kUploadNotStored = "Die Anfrage konnte nicht zwischengespeichert werden: ";
// kUploadNotStored with the cause a Win32 code names.
std::string upload_scratch_failure(platform::Win32Code code);

// The shell's own answers to an upload it cannot put together, each with its status: 413 for a
// body over the largest, 507 where its bytes found no place to wait, 502 for a chosen file that
// cannot be read or told apart.
enum class UploadRefusal : std::int64_t { too_large, not_stored, unreadable };
constexpr int refusal_status(UploadRefusal refusal) {
  switch (refusal) {
    case UploadRefusal::too_large: return 413;
    case UploadRefusal::not_stored: return 507;
    case UploadRefusal::unreadable: return 502;
  }
  return 502;
}
// The refusal as an error whose text the page gets (kUploadTooLarge for too_large).
Error upload_refused(UploadRefusal refusal, std::string text);
// Which refusal an error is: one made by upload_refused, or else unreadable.
UploadRefusal refusal_of(const Error& error);

class RequestInterceptor : public std::enable_shared_from_this<RequestInterceptor> {
 public:
  // False refuses a navigation of the main frame; it stays where it was. UI thread.
  using NavigationCheck = std::function<bool(const std::string& url)>;
  // Hands a step to the UI thread; false when it cannot.
  using UiPoster = std::function<bool(std::function<void()>)>;
  // Hands a step that may wait (for room in the budget, on the disk) to a worker; false when
  // it cannot.
  using WorkPoster = std::function<bool(TaskBody)>;

  RequestInterceptor(std::shared_ptr<Session> session, const AssetTable& assets, NavigationCheck navigation,
                     UiPoster to_ui, WorkPoster to_worker, std::weak_ptr<WebView> webview);
  RequestInterceptor(const RequestInterceptor&) = delete;
  RequestInterceptor& operator=(const RequestInterceptor&) = delete;

  // The filters and handlers of the interceptor this one replaces (the window took a new page).
  void take_over(const RequestInterceptor& previous);
  // The interceptor of a frame of this page that runs in a process of its own, on the frame's
  // session: the same filters and handlers, now and as they are added, and stopped with this
  // one. Its document requests are judged as the page's frames' are, by the handlers alone.
  std::shared_ptr<RequestInterceptor> for_frame(std::shared_ptr<Session> frame_session);
  // The interceptor of a shared worker this page's handlers serve: the requests paused on
  // `requests` (the browser's session, see TargetManager), judged as made by a document of the
  // worker's script address; stopped with this one, after which each of its requests is refused
  // and those it had handed to the handlers fail (the worker lives on and would wait for them).
  // Its network events come from its own session: see on_session_event.
  std::shared_ptr<RequestInterceptor> for_worker(std::shared_ptr<Session> requests, const std::string& script_url);
  // Whether request handlers take this session's requests (a transport is attached).
  bool serves() const;
  void add_filter(const std::string& uri_pattern);
  void add_handler(WebResourceRequestedHandler handler);
  // Tells the browser which requests to pause.
  void update() const;
  // The pipe's reader thread.
  void on_request_paused(json& params);
  // The events of the session that its requests are taken, ended and judged by: paused
  // requests, the network events of their ends, the frames' documents, and the end of a
  // frame's session (Target.detachedFromTarget), which stops its interceptor. True for those
  // that are the interceptor's alone (paused requests, network events). The pipe's reader
  // thread.
  bool on_session_event(const std::string& method, json& params);
  // The page asks for files: the user chooses (in a dialog run off the UI thread, through the
  // application), and the choice is kept for request bodies.
  void on_file_chooser(const json& params, AppHandle& app);
  // The files chosen in the old document went with it. Any thread.
  void forget_chosen_files();
  // A frame of the page committed a document of this origin (an empty or "://" text for an
  // opaque one) from this address; its requests are judged against it. Any thread (the pipe's
  // reader).
  void note_frame_origin(const std::string& frame_id, const std::string& origin, const std::string& url = {});
  void forget_frame(const std::string& frame_id);
  // Answers still to come are dropped (the window is gone). Any thread.
  void stop();
  // The browser finished or failed the request of this network id, whoever ended it: what is
  // kept for it goes. The pipe's reader thread.
  void request_ended(const std::string& network_id);
  // The browser announced a request of the page (Network.requestWillBeSent): for a read, the
  // document that made it, by its frame and loader. The pipe's reader thread.
  void request_announced(const json& params);
  // A frame took the document of this loader, or went (`loader_id` empty): the reads of its
  // earlier documents have ended, though the browser reports no end for them. The pipe's reader
  // thread, in the pipe's order with the announcements.
  void document_gone(const std::string& frame_id, const std::string& loader_id);

 private:
  // A paused request with its whole body: past the navigation hook, if it asks it.
  void take_paused_request(json& params, std::shared_ptr<ByteLease> body_lease);
  // A main document's request once its page may take it: the window's navigation hook decides.
  void check_navigation(json& params, std::shared_ptr<ByteLease> body_lease);
  // The page's task that started a navigation is done, or the page went: the requests held for
  // it go on. The pipe's reader thread.
  void page_free();
  // A paused request that passed the navigation hook (if it was asked): to the handlers, to the
  // asset table or on to the network. may_wait: on a worker, where the files of its body may
  // be read; elsewhere a body with files goes to a worker first.
  void route_request(json& params, BELVANTO_TRACE(TraceRef trace, ) std::shared_ptr<ByteLease> body_lease,
                     bool may_wait = false);
  // On the UI thread, once the user has chosen.
  void files_chosen(const json& params, const std::vector<std::string>& chosen);
  void serve_asset(const std::string& request_id, const std::string& key) const;
  void raise_request_event(const std::string& request_id, json& params, BELVANTO_TRACE(TraceRef trace, )
                           std::shared_ptr<ByteLease> body_lease);
  // The body, with the chosen files each opened once and read; the room of the whole body is
  // in body_lease first (see take_body_room).
  Result<std::string> request_body(json& request, std::shared_ptr<ByteLease>& body_lease) const;
  // Makes body_lease hold `more` bytes beyond what it holds (spilled bytes, files), for the whole
  // body at once, and puts spilled bytes back into the request. It never waits while it holds
  // room: when the room is not free, the request's bytes in memory go to a scratch file, what it
  // holds is given back and the whole is taken. A whole larger than the largest body is refused
  // at once; a scratch file that cannot take the bytes fails it with the cause.
  Status take_body_room(json& request, std::shared_ptr<SpilledBodies> spilled, std::shared_ptr<ByteLease>& body_lease,
                        std::size_t more) const;
  // Answers the request with a text of the shell's own.
  void refuse_upload(const std::string& request_id, const Error& refusal) const;
  // What the answer of a request is given to the browser by: the request, its kind
  // ("Document", "Fetch", ...) and its method.
  struct Answered {
    std::string request_id;
    std::string network_id;  // the request's id in the browser's network events
    std::string resource_type;
    std::string method;
  };
  void finish_request(const Answered& answered, const std::shared_ptr<WebResourceResponse>& response);
  // A large body goes to the browser through the connection's body relay: the request is sent
  // on to the relay's address, and once the relay has answered, the page gets the response's
  // status and headers with the relay's body.
  void stream_response(const Answered& answered, const std::shared_ptr<WebResourceResponse>& response, json fulfil);
  // The body in the one message that answers the request, once it is complete (at once for a
  // whole body).
  void send_whole_when_complete(const std::string& request_id, const std::shared_ptr<WebResourceResponse>& response,
                                json fulfil);
  // The request's streamed body will not be fetched: let go, and the request failed.
  void drop_streamed(const std::string& request_id);
  // A paused request at its response stage, or again at its request stage on its way to the relay.
  bool on_streamed_request_paused(const std::string& request_id, const json& params);

  const std::shared_ptr<Session> session_;
  const AssetTable& assets_;
  const NavigationCheck navigation_;
  const UiPoster to_ui_;
  const WorkPoster to_worker_;
  const std::weak_ptr<WebView> webview_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;  // guards the lists below
  std::vector<std::string> filters_;
  std::vector<WebResourceRequestedHandler> handlers_;
  // The files the file chooser put into each file input of the current document, the input
  // chosen last at the end.
  std::vector<ChosenFiles> chosen_files_;
  // While the page is busy in the task that started its navigation (its guard tells), the
  // main document's requests wait here, with their bodies' room.
  bool page_busy_ = false;
  std::vector<std::pair<json, std::shared_ptr<ByteLease>>> held_;
  std::map<std::string, std::string> frame_origins_;  // by frame id
  std::map<std::string, std::string> frame_urls_;     // by frame id
  std::vector<std::weak_ptr<RequestInterceptor>> frames_;  // see for_frame
  // A shared worker's (see for_worker): its target outlives the stop.
  std::atomic<bool> outlives_stop_{false};
  // The requests whose body the relay serves, by request id: the relay's address and the
  // status, phrase and headers the page gets.
  struct Streamed {
    std::string address;
    std::string network_id;
    json answer;
  };
  std::map<std::string, Streamed> streamed_;
  // The document a read was made in: its frame and its loader (empty where the browser did not
  // say, as for a worker's read: such a read ends only by its own end or its worker's).
  struct Document {
    std::string frame_id;
    std::string loader_id;
    // The request as its handlers have it (a read announced but not paused yet: none).
    std::weak_ptr<WebResourceRequestedEventArgs> args;
    std::string request_id;  // of its pause (a read announced but not paused yet: none)
  };
  // The page's reads the browser announced and that are not paused yet, by network id.
  std::map<std::string, Document> announced_;
  // The network ids of the page's requests handed to the handlers whose end the browser has not
  // reported yet.
  std::map<std::string, Document> unended_;
  // The network ids whose end the browser reported before their request was paused (a worker
  // that ended while its reads were on their way here): such a pause is failed, never handed
  // on, so that no exchange with the backend starts for a request nobody waits for. The latest
  // kEndsKept only, the oldest first out.
  static constexpr std::size_t kEndsKept = 4096;
  std::unordered_set<std::string> ended_unpaused_;
  std::deque<std::string> ended_unpaused_order_;
  // Under mutex_: the requests that have ended leave unended_, the addresses of their bodies on
  // the relay are added to `withdrawn`, and their requests to `dropped` (to be dropped outside
  // the lock).
  void end_reads(const std::vector<std::string>& network_ids, std::vector<std::string>& withdrawn,
                 std::vector<std::shared_ptr<WebResourceRequestedEventArgs>>& dropped);
  std::vector<std::shared_ptr<RequestInterceptor>> frame_interceptors() const;
};

}  // namespace belvanto::webview::devtools
