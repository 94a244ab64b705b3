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
// The binding through which the guard tells the shell, before the browser asks, whether the
// page's own handlers ask to stay: "" (not, so far), "fragt" (they ask), "eigene" (they ask, and
// the page leaves by its own navigation: a link, a form, a script).
inline constexpr const char* kPageAsksBindingName = "__belvantoPageAsks";
// The binding through which the top page tells the shell that a task of its own has started a
// navigation ("belegt") and that the task is done ("frei"): the new document's request waits
// until then (see RequestInterceptor).
inline constexpr const char* kPageBusyBindingName = "__belvantoPageBusy";

// The text of the box that puts the page's own question to the user (German).
inline constexpr const char* kPageQuestionCaption = "Belvanto – Seite verlassen?";
inline constexpr const char* kPageQuestionText =
    "Diese Seite möchte, dass Sie bleiben: Ihre Eingaben sind möglicherweise noch nicht gespeichert.\n\n"
    "Möchten Sie die Seite trotzdem verlassen?";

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
  bool own_refresh_ = false;  // the page's own refresh was asked for; its start announces nothing
};

// What the guard reported of the page's own handlers for the question to come.
struct PageAsks {
  bool asks = false;            // a handler of the page asks to stay
  bool own_navigation = false;  // and the page leaves by its own navigation
  // The binding's payload ("", "fragt", "eigene").
  static PageAsks from_report(std::string_view payload);
};

// What the shell does with a leave question.
enum class LeaveAnswer {
  none,      // not a leave question: left to the page
  leave,     // the navigation's, which the page does not object to: let through
  ask_user,  // a navigation the page itself objects to: the user decides
  close,     // the user's close of the window: kept, and the close request raised
};
LeaveAnswer leave_answer(const json& params, bool navigation, const PageAsks& page);

// Page.javascriptDialogOpening: answers a leave question (let through when it is a navigation's),
// calls close_window for one that no navigation asked, and ask_user for the page's own
// question on a navigation, which answers it later. Other dialogs are left to the page.
void on_leave_question(const json& params, bool navigation, const PageAsks& page, Session& session,
                       const std::function<void()>& close_window, const std::function<void()>& ask_user);

}  // namespace belvanto::webview::devtools
