#pragma once
// Window events for tests: when BELVANTO_TEST_EVENT_LOG names a file, each event is appended
// to it as one line "<event> <label>" (show, hide, focus, restore, close, destroy). Only test
// builds (BELVANTO_TEST_HOOKS) keep the log; in the product the call does nothing.
#include <string_view>

namespace belvanto::webview {

#if BELVANTO_TEST_HOOKS
void log_window_event(std::string_view event, std::string_view label);
#else
inline void log_window_event(std::string_view, std::string_view) {}
#endif

}  // namespace belvanto::webview
