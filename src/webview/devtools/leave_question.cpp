#include "webview/devtools/leave_question.h"

namespace belvanto::webview::devtools {

std::string close_guard_script() {
  // Closing a window (close button, Ctrl+W, Alt+F4) asks the top page whether it may be left;
  // the guard makes the browser put that question to the shell, which tells a close from a
  // navigation by what came before it.
  //
  // A new window asked for without window features (window.open without them, a link with a
  // target) would be a tab of an ordinary browser window, address bar included; asked for as a
  // popup it is a window like the one it came from. The opener relationship stays as it was.
  return R"JS((() => {
  const open = window.open;
  window.open = function (url, target, features) {
    return open.call(this, url, target, features ? features : 'popup');
  };
  addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link || link.hasAttribute('download')) return;
    const target = (link.getAttribute('target') || '').trim().toLowerCase();
    if (target === '' || target === '_self' || target === '_top' || target === '_parent') return;
    e.preventDefault();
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
  if (window !== window.top) return;
  // The page's own navigations (links, forms, scripts, its history) announce themselves before
  // it is asked to leave, in the same task: those leave without a question, so the browser never
  // shows one of its own. Only the window's close (and the browser's own navigations, which the
  // shell answers) ask.
  let navigating = false;
  if (window.navigation) {
    navigation.addEventListener('navigate', () => {
      navigating = true;
      setTimeout(() => { navigating = false; });
    });
  }
  addEventListener('beforeunload', (e) => {
    if (navigating) return;
    e.preventDefault();
    e.returnValue = '';
  });
})();)JS";
}

void on_leave_question(const json& params, FrameTracker& frames, Session& session,
                       const std::function<void()>& close_window) {
  if (params.value("type", std::string()) != "beforeunload") return;
  if (frames.take_navigation_pending()) {
    session.send("Page.handleJavaScriptDialog", {{"accept", true}});
    return;
  }
  // No navigation asked for it: the user closes the window. It stays until the close request
  // says otherwise.
  session.send("Page.handleJavaScriptDialog", {{"accept", false}});
  close_window();
}

}  // namespace belvanto::webview::devtools
