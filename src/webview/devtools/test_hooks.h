#pragma once
// Test and demo hooks of the engine, each inert unless its environment variable is set. Only
// test builds (BELVANTO_TEST_HOOKS: the Linux build, which the demo uses, and the Windows test
// build) have them; in the product the calls below do nothing.
//
// BELVANTO_TEST_SCRIPT_DIR=<folder>: a process test drives the shell's pages through files.
//   It writes "<name>.<label>.js" (atomically: written elsewhere, then renamed), the engine runs
//   the script in the main frame of the window <label> (a promise is awaited) and answers with
//   "<name>.json": {"ok":true,"value":<result>} or {"ok":false,"error":"<text>"}. A request
//   "<name>.<label>.window" is answered with the window's {"label","title","shown_title"}
//   (shown_title: the title the browser shows for the window's page); a request
//   "<name>.<label>.close" asks to close the window as its close button does (answered null);
//   "<name>.<label>.png", holding a file path, saves a PNG of the window's page there (null).
//   "<name>.<label>.inspect" runs its script as ".js" does, but without the user activation
//   that ".js" gives the page. "<name>.<label>.leave" has the browser close the window's page
//   as its own close does, with the page's leave question under the browser's rules;
//   "<name>.<label>.drop" has it take the page away without asking (both answered null).
// BELVANTO_TEST_CLOSE_FIRST_PAGE=<n>: the start page of each of the first <n> browsers started
//   for a window "main" is closed before the shell takes it, as a user closing it at once.
// BELVANTO_SCREENSHOT=<file.png>: once the first page of the process has loaded and settled,
//   the engine saves a PNG of that window's page to the file.
#include <memory>

#include "webview/application.h"
#include "webview/devtools/connection.h"

namespace belvanto::webview::devtools {

class PageWindow;

#if BELVANTO_TEST_HOOKS

// Starts the script channel's task when BELVANTO_TEST_SCRIPT_DIR is set. It stops touching the
// application once stop_test_script_channel has run; the application joins it.
void start_test_script_channel(Application& app);
// Ends the channel's use of the application; called when the event loop has ended.
void stop_test_script_channel();

// Called for every finished main-frame load; the first one arms the screenshot.
void note_page_loaded(const std::shared_ptr<PageWindow>& window);

// Before the shell takes a new browser's start page for the window `label`: closes that page,
// and waits until it is gone, when BELVANTO_TEST_CLOSE_FIRST_PAGE asks for it.
void close_first_page_for_test(const std::string& label, Connection& connection);

#else

inline void start_test_script_channel(Application&) {}
inline void stop_test_script_channel() {}
inline void note_page_loaded(const std::shared_ptr<PageWindow>&) {}
inline void close_first_page_for_test(const std::string&, Connection&) {}

#endif

}  // namespace belvanto::webview::devtools
