#pragma once
// Windows of the shell: built from a copy of a window template, found by label, commanded
// from any thread. Each window hosts one web view; its handlers run on the UI thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "webview/app_handle.h"
#include "webview/web_resource.h"

namespace belvanto::webview {

// A window's outer bounds on the screen, in the browser's screen pixels.
struct WindowPlace {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowPlace&) const = default;
};

struct WindowTemplate {
  std::string label = "main";
  // A page of the embedded assets ("index.html") or an absolute address.
  std::string url = "about:blank";
  std::string title;
  double width = 800;   // inner size in logical pixels
  double height = 600;
  bool centred = true;
  bool visible = true;
  bool focused = true;
  // The browser profile of the window; none: the application's default folder.
  std::optional<std::filesystem::path> data_folder;
  // Where the window stands and how large it is, when it takes the place of one that was
  // there before (its outer bounds): then neither centred nor sized from width and height.
  std::optional<WindowPlace> place;
};

enum class PageLoadKind { started, finished };

struct PageLoadEvent {
  PageLoadKind kind = PageLoadKind::finished;
  std::string url;
};

struct NewWindowRequest {
  std::string url;
  // The size the page asked for ("width=480,height=360"), where it gave one.
  std::optional<double> width;
  std::optional<double> height;
};

class Window;

// Deny (no window), or create: the given window, built by the handler, becomes the new window.
struct NewWindowAnswer {
  std::shared_ptr<Window> window;
  static NewWindowAnswer deny() { return {}; }
  static NewWindowAnswer create(std::shared_ptr<Window> window) { return {std::move(window)}; }
};

enum class DownloadEventKind { requested, finished };

struct DownloadEvent {
  DownloadEventKind kind = DownloadEventKind::requested;
  std::string url;
  // requested: the proposed path, which the handler may replace; finished: the final path.
  std::string destination;
  // requested: the handler asked the user about replacing a file that exists under the
  // destination (the save-as dialog's overwrite question). Without it an existing file is never
  // replaced: the download then fails and the file stays as it was.
  bool replace_confirmed = false;
  bool success = false;  // finished only
  // finished without success: why the file is not where the user chose (German).
  std::string failure;
};

// The per-window hooks; each runs on the UI thread, but for a requested download, whose answer
// may wait on the user (a save-as dialog): that call runs off the UI thread, so that every
// window keeps answering meanwhile. Missing hooks: navigation allowed,
// new windows denied, downloads saved in the user's download folder under a name no file has
// yet ("name (1).ext" and so on), page loads ignored.
struct WindowHooks {
  std::function<bool(Window&, const std::string& url)> on_navigation;
  std::function<NewWindowAnswer(Window&, const NewWindowRequest&)> on_new_window;
  // requested (off the UI thread): true lets the download go on to event.destination, false
  // cancels it. finished: on the UI thread.
  std::function<bool(Window&, DownloadEvent&)> on_download;
  // The main frame only.
  std::function<void(Window&, const PageLoadEvent&)> on_page_load;
  // The window's page died (its renderer or its whole browser ended) and the window stands on a
  // new, empty page in its place: the hook puts it on its address; `why` says what happened.
  // Without one the window goes back to the address it showed last.
  std::function<void(Window&, const std::string& why)> on_page_back;
};

class Application;

// The commands hold the rules every engine shares: a command given off the UI thread is carried
// out there, a window that is gone refuses it, Close raises the close request first. An engine
// gives only the primitives (the `*_impl` hooks), which run on the UI thread.
class Window : public std::enable_shared_from_this<Window> {
 public:
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual std::string label() const = 0;
  virtual std::string title() const = 0;
  // Commands; each may be given from any thread and fails only when the window is gone or the
  // event loop has ended. Close raises the close request exactly like the window's own close
  // button; Destroy closes without asking.
  Status show();
  Status hide();
  Status close();
  Status destroy();
  Status set_focus();
  Status navigate(const std::string& url);
  // The top-level window for the focus listener.
  virtual std::shared_ptr<NativeWindow> native_window() = 0;
  // Runs step with the window's web view on the UI thread: at once on the UI thread, else
  // posted. Fails when the window is gone or the loop has ended.
  Status with_webview(std::function<void(const std::shared_ptr<WebView>&)> step);
  // True once the window was destroyed (by a command, or because its page went away).
  bool gone() const { return gone_impl(); }
  // The last outer bounds the window was known to have (also after it went), if any.
  virtual std::optional<WindowPlace> last_place() const { return std::nullopt; }
  // True when the browser refuses every command for the window's page (the page is detached
  // from its window), though it never said that the page went. Asks the browser and waits for
  // its answer; a page that is merely busy is not lost. A page whose navigation waits for its
  // busy script is refused as well while the script runs: one refusal is not yet a lost page.
  virtual bool page_lost() const { return false; }

 protected:
  explicit Window(Application& app) : app_(app) {}

  // Primitives of an engine.
  virtual bool gone_impl() const = 0;  // any thread
  // The rest run on the UI thread, only while the window is not gone.
  virtual void show_impl() = 0;
  virtual void hide_impl() = 0;
  virtual void set_focus_impl() = 0;
  virtual void navigate_impl(const std::string& url) = 0;
  // Takes the window down; gone_impl() is true afterwards. The window table is the base's.
  virtual void destroy_impl() = 0;
  virtual std::shared_ptr<WebView> webview_impl() = 0;

 private:
  friend class Application;
  Status run_command(std::function<void(Window&)> step);

  Application& app_;
};

}  // namespace belvanto::webview
