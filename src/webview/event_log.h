#pragma once
// Window events for tests: when BELVANTO_TEST_EVENT_LOG names a file, each event is appended
// to it as one line "<event> <label>" (show, hide, focus, restore, close, destroy).
#include <string_view>

namespace belvanto::webview {

void log_window_event(std::string_view event, std::string_view label);

}  // namespace belvanto::webview
