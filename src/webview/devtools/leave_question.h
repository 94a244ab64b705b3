#pragma once
// The page's leave question (beforeunload): the close guard makes every top page ask it, and
// the shell answers it in place of the browser. The page's own navigations (links, forms,
// scripts) leave without asking. A question is a navigation's only when the browser puts it
// right after announcing that navigation of the main frame, with nothing of the navigation's
// course between (the browser's reload, going back or forward, the shell's own navigation), or
// while the shell's own navigation is on its way and has not asked for its document yet;
// every other question is the user closing the window (close button, Ctrl+W, Alt+F4), which
// becomes the window's close request. Doubt counts as a close: a wrong close asks a backup
// question after a click, a wrong navigation would lose the window and the user's answer.
#include <functional>
#include <string>
#include <string_view>

#include "webview/devtools/session.h"

namespace belvanto::webview::devtools {

// The binding through which a page hands the shell an address the browser does not load itself
// (mailto: and the like); the browser's own hand-over to the desktop is cancelled.
inline constexpr const char* kHandOnBindingName = "__belvantoHandOn";
// The binding through which the top page tells the shell that its window may have moved or
// changed its size (and when the page goes): the shell then asks the browser where the window
// stands. A window that goes without the user's agreement comes back there.
inline constexpr const char* kPlaceBindingName = "__belvantoPlace";

// Whether the browser loads the address itself (a web address, or one that never leaves the
// browser); any other is for a program of the desktop, which only the shell starts.
bool browser_loads_itself(std::string_view url);

// The injected script that makes the user's close of a window a question to the shell, and
// hands the shell the addresses the browser would give to another program.
std::string close_guard_script();
// Its part that hands addresses on, for a document that was there before the window took its
// page (a popup's first, empty one): it does nothing in a document that has it already.
std::string hand_on_script();

// Whether a leave question is the navigation's: fed with every event of one page session in the
// order the pipe brings them (the pipe's reader). An announcement of a navigation of the main
// frame (its start, or a request for it by the page) ties the question that follows it; any event that may belong to that navigation's
// course or to the page's doing breaks the tie. Only what cannot touch it passes between: the
// main frame's start of loading, the old document's own life (its lifecycle, its frames, its
// subresources, its load events) and the page's console. Nothing is kept past the next such
// event.
class LeaveQuestionTie {
 public:
  // The event `method`; for a leave question, whether it is the navigation's.
  bool observe(std::string_view method, const json& params, std::string_view main_frame_id);

 private:
  std::string announced_;  // loader of the navigation that the last event announced; empty: none
};

// Page.javascriptDialogOpening: answers a leave question (let through when it is a navigation's),
// and calls close_window for one that no navigation asked. Other dialogs are left to the page.
void on_leave_question(const json& params, bool navigation, Session& session, const std::function<void()>& close_window);

}  // namespace belvanto::webview::devtools
