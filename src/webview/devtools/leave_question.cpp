#include "webview/devtools/leave_question.h"

#include <utility>

#include "common/text.h"

namespace belvanto::webview::devtools {

namespace {

// The schemes the browser loads itself; the script knows them by the same list.
constexpr std::string_view kBrowserSchemes[] = {"http", "https", "about", "data", "blob", "javascript"};

}  // namespace

bool browser_loads_itself(std::string_view url) {
  const std::string lowered = ascii_lower(url_scheme(url));
  for (const auto scheme : kBrowserSchemes) {
    if (lowered == scheme) return true;
  }
  return false;
}

namespace {

// The part of the guard that hands addresses on. Once per document: the guard of a new
// document and the one given to a document that was there before may both reach it.
std::string hand_on_part() {
  std::string schemes;
  for (const auto scheme : kBrowserSchemes) schemes += (schemes.empty() ? "'" : ", '") + std::string(scheme) + ":'";
  // A new window asked for without window features (window.open without them, a link with a
  // target) would be a tab of an ordinary browser window, address bar included; asked for as a
  // popup it is a window like the one it came from. The opener relationship stays as it was.
  return std::string(R"JS(
  const installed = Symbol.for('belvanto.handOn');
  if (!window[installed]) {
  Object.defineProperty(window, installed, { value: true });
  // An address for a program of the desktop (mailto: and the like) goes to the shell, which
  // hands it on; the browser never starts a program of its own for it. Every way there (a link,
  // a form, a script, window.open) passes the page's navigation or one of the handlers below
  // before the browser acts, and is handed on from there alone: once.
  const handOn = globalThis.)JS") + kHandOnBindingName + R"JS(;
  const forDesktop = (url) => {
    if (typeof handOn !== 'function') return null;
    try {
      const address = new URL(String(url), location.href);
      return [)JS" + schemes + R"JS(].includes(address.protocol) ? null : address.href;
    } catch (error) {
      return null;
    }
  };
  const open = window.open;
  window.open = function (url, target, features) {
    const address = url === undefined || url === null || url === '' ? null : forDesktop(url);
    if (address) {
      handOn(address);
      return null;
    }
    return open.call(this, url, target, features ? features : 'popup');
  };
  if (window.navigation) {
    navigation.addEventListener('navigate', (e) => {
      const address = forDesktop(e.destination.url);
      if (!address || !e.cancelable) return;
      e.preventDefault();
      handOn(address);
    });
  }
  addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link || link.hasAttribute('download')) return;
    const target = (link.getAttribute('target') || '').trim().toLowerCase();
    if (target === '' || target === '_self' || target === '_top' || target === '_parent') return;
    e.preventDefault();
    const address = forDesktop(link.href);
    if (address) {
      handOn(address);
      return;
    }
    const features = ['popup'];
    const rel = (link.getAttribute('rel') || '').toLowerCase().split(/\s+/);
    if (!rel.includes('opener')) features.push('noopener');
    if (rel.includes('noreferrer')) features.push('noreferrer');
    open.call(window, link.href, target === '_blank' ? '_blank' : link.getAttribute('target'), features.join(','));
  });
  // A form sent into a new window goes into a popup opened for it under a name of its own.
  let forms = 0;
  addEventListener('submit', (e) => {
    if (e.defaultPrevented) return;
    const form = e.target;
    const submitter = e.submitter;
    const target = ((submitter && submitter.getAttribute('formtarget')) || form.getAttribute('target') || '').trim();
    if (target.toLowerCase() !== '_blank') return;
    const name = 'belvanto-form-' + Date.now() + '-' + (++forms);
    if (!open.call(window, 'about:blank', name, 'popup')) return;
    if (submitter && submitter.hasAttribute('formtarget')) submitter.setAttribute('formtarget', name);
    else form.setAttribute('target', name);
    setTimeout(() => {
      if (submitter && submitter.hasAttribute('formtarget')) submitter.setAttribute('formtarget', target);
      else form.setAttribute('target', target);
    });
  });
  }
)JS";
}

}  // namespace

std::string hand_on_script() { return "(() => {" + hand_on_part() + "})();"; }

std::string close_guard_script() {
  // Closing a window (close button, Ctrl+W, Alt+F4) asks the top page whether it may be left;
  // the guard makes the browser put that question to the shell, which tells a close from a
  // navigation by what came right before it.
  return "(() => {" + hand_on_part() + R"JS(
  if (window !== window.top) return;
  const place = globalThis.)JS" + std::string(kPlaceBindingName) + R"JS(;
  if (typeof place === 'function') {
    let settling = 0;
    addEventListener('resize', () => {
      clearTimeout(settling);
      settling = setTimeout(() => place(''), 250);
    });
    addEventListener('pagehide', () => place(''));
    // A window the user moved gets or gives up the focus on the way, and a navigation may end
    // the page without a question: the place is taken then as well.
    addEventListener('focus', () => place(''));
    addEventListener('blur', () => place(''));
    if (window.navigation) navigation.addEventListener('navigate', () => place(''));
  }
  // The page's own navigations (links, forms, scripts) announce themselves before it is asked
  // to leave, in the same task: those leave without a question, so the browser never shows one
  // of its own. Only the window's close and the browser's own navigations (a reload, going back
  // or forward, the shell's), which the shell answers, ask.
  // The mark lasts as long as that task: the task that starts a navigation is told to the shell
  // as it starts and once it is done, by a message to itself, a task of its own that no timer
  // throttling of a hidden page delays.
  let navigating = false;
  const busy = globalThis.)JS" + std::string(kPageBusyBindingName) + R"JS(;
  const done = new MessageChannel();
  done.port1.onmessage = () => {
    navigating = false;
    if (typeof busy === 'function') busy('frei');
  };
  if (window.navigation) {
    navigation.addEventListener('navigate', (e) => {
      if (e.defaultPrevented) return;
      navigating = true;
      if (typeof busy === 'function') busy('belegt');
      done.port2.postMessage(0);
    });
  }
  // Whether the page's own handlers ask to stay is told to the shell before the browser asks:
  // their question is the user's to answer on a navigation.
  const pageAsks = globalThis.)JS" + std::string(kPageAsksBindingName) + R"JS(;
  const report = (text) => { if (typeof pageAsks === 'function') pageAsks(text); };
  let asked = false;
  let own = false;
  const note = () => {
    if (asked) return;
    asked = true;
    report(own ? 'eigene' : 'fragt');
  };
  // A handler that reached the window past the property below (an attribute of the body, set by
  // the parser or setAttribute, or the body's own property) is taken into it when the question
  // comes, before the browser calls it.
  let adopt = () => {};
  addEventListener('beforeunload', (e) => {
    adopt();
    // The page's own navigation asks in the task that started it, right after announcing
    // itself; the mark is taken here, so that a close that comes while the page is still busy
    // in that task (a loop, a synchronous request) is asked as a close.
    own = navigating;
    navigating = false;
    asked = false;
    report('');
    if (own) return;
    e.preventDefault();
    e.returnValue = '';
  });
  // Each handler of the page sees the event through a view that notes whether it asks.
  const watched = new WeakMap();
  const watch = (listener) => {
    const callable = typeof listener === 'function';
    if (!callable && !(listener && typeof listener === 'object')) return listener;
    if (!watched.has(listener)) {
      watched.set(listener, function (e) {
        const seen = new Proxy(e, {
          get(target, key) {
            if (key === 'preventDefault') return () => { note(); target.preventDefault(); };
            const value = Reflect.get(target, key, target);
            return typeof value === 'function' ? value.bind(target) : value;
          },
          set(target, key, value) {
            if (key === 'returnValue' && value !== '' && value !== undefined && value !== null) note();
            target[key] = value;
            return true;
          },
        });
        if (callable) return listener.call(this, seen);
        if (typeof listener.handleEvent === 'function') return listener.handleEvent(seen);
      });
    }
    return watched.get(listener);
  };
  const isQuestion = (target, type) => target === window && String(type).toLowerCase() === 'beforeunload';
  const add = window.addEventListener;
  const remove = window.removeEventListener;
  window.addEventListener = function (type, listener, options) {
    return add.call(this, type, isQuestion(this, type) ? watch(listener) : listener, options);
  };
  window.removeEventListener = function (type, listener, options) {
    return remove.call(this, type, isQuestion(this, type) && watched.has(listener) ? watched.get(listener) : listener, options);
  };
  const owner = Object.getOwnPropertyDescriptor(window, 'onbeforeunload') ? window : Window.prototype;
  const attribute = Object.getOwnPropertyDescriptor(owner, 'onbeforeunload');
  if (attribute && attribute.set && attribute.configurable) {
    let handler = null;
    let installed = null;
    Object.defineProperty(window, 'onbeforeunload', {
      configurable: true,
      enumerable: attribute.enumerable,
      get() { return handler; },
      set(value) {
        handler = typeof value === 'function' ? value : null;
        const seen = handler ? watch(handler) : null;
        installed = seen ? function (e) {
          const result = seen.call(this, e);
          if (result !== undefined && result !== null) note();
          return result;
        } : null;
        attribute.set.call(window, installed);
      },
    });
    if (attribute.get) {
      adopt = () => {
        const current = attribute.get.call(window);
        if (typeof current === 'function' && current !== installed) window.onbeforeunload = current;
      };
    }
  }
})();)JS";
}

bool LeaveQuestionTie::observe(std::string_view method, const json& params, std::string_view main_frame_id) {
  const std::string announced = std::exchange(announced_, std::string());
  const auto main_frame = [&] { return params.value("frameId", std::string()) == main_frame_id; };
  // A frame of the page that navigates or asks to (one that reloads itself often, say) neither
  // announces the top page's navigation nor takes its announcement away.
  if ((method == "Page.frameStartedNavigating" || method == "Page.frameRequestedNavigation") && !main_frame()) {
    announced_ = announced;
    return false;
  }
  if (method == "Page.frameStartedNavigating") {
    // A refresh the page's own document asked for (a meta refresh, a Refresh header) put its
    // question to the page before the browser heard of it: a question after it is a close's.
    if (std::exchange(own_refresh_, false)) return false;
    // A navigation within the document asks nothing.
    if (params.value("navigationType", std::string()) != "sameDocument") {
      announced_ = params.value("loaderId", std::string());
      if (announced_.empty()) announced_ = "-";
    }
    return false;
  }
  // A frame of the page (one of another origin or process, which the page's own script does
  // not see) asks for the top page's navigation: its question comes before the browser starts it.
  if (method == "Page.frameRequestedNavigation") {
    const std::string reason = params.value("reason", std::string());
    if (reason == "metaTagRefresh" || reason == "httpHeaderRefresh") {
      own_refresh_ = true;
      return false;
    }
    if (params.value("disposition", std::string("currentTab")) == "currentTab") announced_ = "-";
    return false;
  }
  // A refresh called off before it started leaves the next start to announce itself.
  if (method == "Page.frameClearedScheduledNavigation" && main_frame()) own_refresh_ = false;
  if (method == "Page.javascriptDialogOpening") return !announced.empty() && params.value("type", std::string()) == "beforeunload";
  if (announced.empty()) return false;
  // What passes between the announcement and its question without touching the navigation:
  // the page's console, and the old document's own loading (which has no frame or loader of
  // the navigation; the new document's commit clears the main frame's contexts first).
  bool passes = method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown" ||
                method == "Page.domContentEventFired" || method == "Page.loadEventFired";
  // The guard's own reports on the way to the question.
  if (method == "Runtime.bindingCalled") {
    const std::string name = params.value("name", std::string());
    passes = name == kPageAsksBindingName || name == kPlaceBindingName || name == kPageBusyBindingName;
  }
  if (method == "Page.frameStartedLoading") passes = true;  // the main frame's start, or a frame of the old document
  if (method == "Runtime.executionContextCreated") {
    const json context = params.value("context", json::object());
    const std::string frame = context.value("auxData", json::object()).value("frameId", std::string());
    passes = !frame.empty() && frame != main_frame_id;
  }
  if (method == "Page.lifecycleEvent") passes = params.value("loaderId", std::string()) != announced;
  if (method == "Fetch.requestPaused") passes = !(main_frame() && params.value("resourceType", std::string()) == "Document");
  if (method == "Page.frameScheduledNavigation") passes = true;  // the requested navigation's next step
  if (method.starts_with("Page.frame") && method != "Page.frameStartedLoading" && method != "Page.frameScheduledNavigation") {
    passes = params.contains("frameId") && !main_frame();  // a frame of the old document
  }
  // A frame of the old document takes a new document of its own (one that reloads itself
  // often), and its script world goes with its old one: the top page's commit comes only after
  // the question.
  if (method == "Page.frameNavigated") {
    const json frame = params.value("frame", json::object());
    passes = frame.contains("parentId") && frame.value("id", std::string()) != main_frame_id;
  }
  if (method == "Runtime.executionContextDestroyed") passes = true;
  // The page's network: the old document's requests and those of its frames; the main frame's
  // document request is the navigation's own course.
  if (method.starts_with("Network.")) {
    passes = !(main_frame() && params.value("type", std::string()) == "Document");
  }
  if (passes) announced_ = announced;
  return false;
}

PageAsks PageAsks::from_report(std::string_view payload) {
  if (payload == "eigene") return {true, true};
  if (payload == "fragt") return {true, false};
  return {};
}

LeaveAnswer leave_answer(const json& params, bool navigation, const PageAsks& page) {
  if (params.value("type", std::string()) != "beforeunload") return LeaveAnswer::none;
  // The page's own question on a navigation is never answered for the user: on the page's own
  // navigation, and on the browser's (a reload, going back or forward).
  if (page.asks && (navigation || page.own_navigation)) return LeaveAnswer::ask_user;
  return navigation ? LeaveAnswer::leave : LeaveAnswer::close;
}

void on_leave_question(const json& params, bool navigation, const PageAsks& page, Session& session,
                       const std::function<void()>& close_window, const std::function<void()>& ask_user) {
  switch (leave_answer(params, navigation, page)) {
    case LeaveAnswer::none:
      return;
    case LeaveAnswer::leave:
      session.send("Page.handleJavaScriptDialog", {{"accept", true}});
      return;
    case LeaveAnswer::ask_user:
      ask_user();
      return;
    case LeaveAnswer::close:
      // No navigation asked for it: the user closes the window. It stays until the close
      // request says otherwise; a close runs the shell's own dialogue only.
      session.send("Page.handleJavaScriptDialog", {{"accept", false}});
      close_window();
      return;
  }
}

}  // namespace belvanto::webview::devtools
